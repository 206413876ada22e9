#pragma once
// LogonThrottle: slows down the guessing of passwords from one client
// address.
//
// Each failed logon from an address doubles the wait before that address's
// next logon is checked (the first failure waits `first`, then twice as
// long each time, at most `longest`); a successful logon ends the wait.
// Logons are checked one at a time per address: taking a turn moves the
// address's next turn on by its current wait (by `first` at least, while
// the turn is being checked), so parallel connections get no more guesses
// than one. Addresses are counted as AddressGroupOf counts them (an
// IPv6 address by its /64 prefix); loopback addresses are no exception.
//
// The table holds at most `maxAddresses` addresses; one more drops the
// address that was asked about least recently.
//
// Times are passed in, so that tests need not wait. Thread safety: every
// member may be called from any thread; one lock guards the table.

#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace flk::net {

struct LogonThrottleLimits {
  std::chrono::steady_clock::duration first = std::chrono::milliseconds(100);
  std::chrono::steady_clock::duration longest = std::chrono::seconds(30);
  std::size_t maxAddresses = 4096;
};

class LogonThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  using Limits = LogonThrottleLimits;

  explicit LogonThrottle(Limits aLimits = {});
  LogonThrottle(const LogonThrottle&) = delete;
  LogonThrottle& operator=(const LogonThrottle&) = delete;

  // Whether a logon from `aPeer` may be checked at `aNow`: nullopt when it
  // may (the turn is taken), else the time from which to ask again.
  std::optional<Clock::time_point> TakeTurn(std::string_view aPeer, Clock::time_point aNow = Clock::now());
  // The logon whose turn `aPeer` took succeeded: the address waits no more.
  void Succeeded(std::string_view aPeer);
  // The logon whose turn `aPeer` took failed at `aNow`: the wait grows.
  void Failed(std::string_view aPeer, Clock::time_point aNow = Clock::now());

  // The wait a failure set for `aPeer`'s next logon (zero when none).
  Clock::duration Delay(std::string_view aPeer) const;
  // The addresses the table holds.
  std::size_t Size() const;

 private:
  struct Entry {
    std::string group;
    Clock::duration delay{};
    Clock::time_point nextTurn{};
  };
  using Order = std::list<Entry>;  // least recently asked first

  // The entry of `aGroup`, made (dropping the oldest when full) or moved to
  // the end of the order.
  Entry& Touch(const std::string& aGroup);  // under lock_

  const Limits limits_;
  mutable std::mutex lock_;
  // Guarded by lock_.
  Order order_;
  std::unordered_map<std::string, Order::iterator> byGroup_;
};

}  // namespace flk::net
