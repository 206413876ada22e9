#include "client/RemoteNames.h"

#include <algorithm>
#include <string>

#include "config/FLKDCommon.h"

namespace flk::client {

bool CanNameOnService(std::string_view aPath) {
  try {
    return DecodeRemoteFileName(EncodeRemoteFileName(aPath)) == aPath;
  } catch (const EPathCheckError&) {
    return false;  // too long to be named at all
  }
}

bool HasEscapedForm(std::string_view aName) {
  // Escapes are the only "%" the encoding adds. (Bytes that are not UTF-8
  // become "|XX", which no other name's client form holds.)
  const std::string encoded = EncodeRemoteFileName(aName);
  return std::count(encoded.begin(), encoded.end(), '%') != std::count(aName.begin(), aName.end(), '%');
}

}  // namespace flk::client
