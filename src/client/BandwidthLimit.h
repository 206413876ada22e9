#pragma once
// BandwidthLimit: the bytes per second that every transfer of one command
// may move together, as a token bucket. Each piece of file content asks for
// its bytes before it is sent or after it was received (take); the bucket
// fills at the rate and holds at most a small burst, so a pause does not
// save up more than that. A take returns once all bytes taken so far,
// its own included, are owed no more than the burst: a piece larger than
// the burst waits for its own time too, so the average rate holds whatever
// the sizes of the pieces.
//
// Thread safety: one object is shared by all connections of a command
// (through std::shared_ptr); take may be called from any number of threads
// at once. Its one lock is held only to reserve the bytes, never while
// waiting.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace flk::client {

class BandwidthLimit {
 public:
  using Clock = std::chrono::steady_clock;

  // `aBytesPerSecond` (at least 1) with a burst of `aBurstBytes`; without
  // one, a tenth of a second's worth of bytes, at least 16 KiB.
  explicit BandwidthLimit(std::int64_t aBytesPerSecond, std::int64_t aBurstBytes = 0);
  BandwidthLimit(const BandwidthLimit&) = delete;
  BandwidthLimit& operator=(const BandwidthLimit&) = delete;

  std::int64_t bytesPerSecond() const noexcept { return rate_; }
  std::int64_t burstBytes() const noexcept { return burst_; }

  // Waits until `aBytes` (0 or less: nothing) may move, then returns. When
  // `aCancel` is set and turns true while waiting, throws EInterrupted
  // (client/ServerConnection.h) within about 50 ms; the bytes stay taken.
  void take(std::int64_t aBytes, const std::atomic<bool>* aCancel = nullptr);

 private:
  // Reserves `aBytes` and returns the time from which they may move.
  Clock::time_point reserve(std::int64_t aBytes);

  const std::int64_t rate_;
  const std::int64_t burst_;
  std::mutex lock_;
  // The time at which everything taken so far has moved at the rate (the
  // bucket is full from then on); guarded by lock_.
  Clock::time_point paidUntil_;
};

}  // namespace flk::client
