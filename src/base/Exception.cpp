#include "base/Exception.h"

#include <cstring>

namespace flk {

std::string SystemErrorText(int errorNumber) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not be in buffer.
  return ::strerror_r(errorNumber, buffer, sizeof buffer);
}

}  // namespace flk
