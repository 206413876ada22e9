#pragma once
// Date-times as the wire and the file service see them: a day number since
// 30 December 1899 with the time of day as fraction (TDateTime), always UTC.

#include <cstdint>
#include <optional>

namespace flk {

using TDateTime = double;

// Day number of 1970-01-01T00:00:00Z.
inline constexpr TDateTime kUnixEpochDateTime = 25569.0;
inline constexpr std::int64_t kSecondsPerDay = 86400;

// The day number of an instant given as seconds and nanoseconds since 1970.
TDateTime UnixToDateTime(std::int64_t seconds, std::int64_t nanoseconds = 0) noexcept;

// Whole seconds since 1970 of a day number: rounded to the nearest
// microsecond first, then the fraction of a second dropped (towards the
// earlier second), so 43845.5 is exactly noon and a value that went through
// floating point and back keeps its second. nullopt for NaN, infinities and
// day numbers beyond the years 1 to 9999.
std::optional<std::int64_t> DateTimeToUnix(TDateTime value) noexcept;

}  // namespace flk
