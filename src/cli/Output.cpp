#include "cli/Output.h"

#include <cstdio>
#include <ctime>
#include <iostream>

namespace flk::client {

std::string IsoTime(TDateTime aTime) {
  if (aTime <= 1.0) return {};
  const auto seconds = DateTimeToUnix(aTime);
  if (!seconds) return {};
  const std::time_t time = static_cast<std::time_t>(*seconds);
  std::tm parts{};
  if (::gmtime_r(&time, &parts) == nullptr) return {};
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

std::string HumanBytes(std::int64_t aBytes) {
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
  if (aBytes < 1024) return std::to_string(aBytes) + " B";
  double value = static_cast<double>(aBytes);
  int unit = 0;
  while (value >= 1024 && unit < 5) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  return text;
}

std::string HumanRate(double aBytesPerSecond) {
  char text[32];
  if (aBytesPerSecond >= 1e9) {
    std::snprintf(text, sizeof text, "%.2f GB/s", aBytesPerSecond / 1e9);
  } else if (aBytesPerSecond >= 1e6) {
    std::snprintf(text, sizeof text, "%.0f MB/s", aBytesPerSecond / 1e6);
  } else {
    std::snprintf(text, sizeof text, "%.0f kB/s", aBytesPerSecond / 1e3);
  }
  return text;
}

void PrintJson(const Json& aDocument) {
  std::cout << aDocument.dump(2, ' ', false, Json::error_handler_t::replace) << '\n';
}

}  // namespace flk::client
