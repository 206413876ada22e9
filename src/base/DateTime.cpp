#include "base/DateTime.h"

#include <cmath>

namespace flk {

namespace {
// Day numbers of 0001-01-01 and 9999-12-31 (end of day).
constexpr TDateTime kMinDateTime = -693593.0;
constexpr TDateTime kMaxDateTime = 2958466.0;
constexpr std::int64_t kMicrosPerSecond = 1'000'000;
}  // namespace

TDateTime UnixToDateTime(std::int64_t seconds, std::int64_t nanoseconds) noexcept {
  return kUnixEpochDateTime +
         (static_cast<double>(seconds) + static_cast<double>(nanoseconds) / 1e9) / kSecondsPerDay;
}

std::optional<std::int64_t> DateTimeToUnix(TDateTime value) noexcept {
  if (!std::isfinite(value) || value < kMinDateTime || value > kMaxDateTime) return std::nullopt;
  const double micros = std::round((value - kUnixEpochDateTime) * kSecondsPerDay * kMicrosPerSecond);
  const auto whole = static_cast<std::int64_t>(micros);
  // Floor division: an instant before 1970 belongs to the earlier second.
  std::int64_t seconds = whole / kMicrosPerSecond;
  if (whole % kMicrosPerSecond < 0) --seconds;
  return seconds;
}

}  // namespace flk
