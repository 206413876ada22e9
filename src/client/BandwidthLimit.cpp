#include "client/BandwidthLimit.h"

#include <algorithm>
#include <thread>

#include "client/ServerConnection.h"

namespace flk::client {

namespace {

// The longest sleep between two looks at the cancel flag.
constexpr auto kCancelPoll = std::chrono::milliseconds(50);
// The least burst a limit gets when none is given.
constexpr std::int64_t kLeastBurst = 16 * 1024;

// The time `aBytes` take at `aRate` bytes per second.
BandwidthLimit::Clock::duration TimeFor(std::int64_t aBytes, std::int64_t aRate) {
  const std::chrono::duration<double> seconds(static_cast<double>(aBytes) / static_cast<double>(aRate));
  return std::chrono::duration_cast<BandwidthLimit::Clock::duration>(seconds);
}

}  // namespace

BandwidthLimit::BandwidthLimit(std::int64_t aBytesPerSecond, std::int64_t aBurstBytes)
    : rate_(std::max<std::int64_t>(aBytesPerSecond, 1)),
      burst_(aBurstBytes > 0 ? aBurstBytes : std::max(rate_ / 10, kLeastBurst)),
      paidUntil_(Clock::now()) {}

BandwidthLimit::Clock::time_point BandwidthLimit::reserve(std::int64_t aBytes) {
  const Clock::time_point now = Clock::now();
  std::lock_guard guard(lock_);
  // Time not used before now is not saved up: a full bucket holds the
  // burst and no more.
  paidUntil_ = std::max(paidUntil_, now) + TimeFor(aBytes, rate_);
  // The bytes may move once what is owed fits in the burst.
  return paidUntil_ - TimeFor(burst_, rate_);
}

void BandwidthLimit::take(std::int64_t aBytes, const std::atomic<bool>* aCancel) {
  if (aBytes <= 0) return;
  const Clock::time_point due = reserve(aBytes);
  for (Clock::time_point now = Clock::now(); now < due; now = Clock::now()) {
    if (aCancel && *aCancel) throw EInterrupted(kInterrupted);
    std::this_thread::sleep_for(std::min<Clock::duration>(due - now, kCancelPoll));
  }
}

}  // namespace flk::client
