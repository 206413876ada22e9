#pragma once
// Why the daemon's servers did not start.

#include <cstdint>
#include <string>

namespace flk {

struct TStartFailure {
  // The port that could not be bound (HTTP, channel or discovery); 0 when
  // the start failed for another reason (a setting refused, settings
  // unreadable, a thread that could not start).
  std::int32_t Port = 0;
  // The error's message; for a port it names the port and the reason.
  std::string Reason;
};

}  // namespace flk
