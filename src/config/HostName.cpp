/*
 * Reads the host name into a zeroed buffer with a spare terminator byte, then cuts it before
 * ".local".
 */
#include "config/HostName.h"

#include <unistd.h>

namespace flk {

std::string StripLocalSuffix(std::string_view aHostName) {
  return std::string(aHostName.substr(0, aHostName.find(".local")));
}

std::string LocalHostName() {
  char buffer[512] = {};
  if (::gethostname(buffer, sizeof buffer - 1) != 0) return {};
  return StripLocalSuffix(buffer);
}

}  // namespace flk
