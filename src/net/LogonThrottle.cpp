/*
 * Keeps, per address group, a failure wait and the time of the next allowed turn, in a table
 * capped by dropping the least recently touched group. Entries live in the list order_, and
 * byGroup_ maps each group to its node, so both change together under lock_.
 */
#include "net/LogonThrottle.h"

#include <algorithm>

#include "net/ConnectionAdmission.h"

namespace flk::net {

LogonThrottle::LogonThrottle(Limits aLimits) : limits_(aLimits) {}

std::optional<LogonThrottle::Clock::time_point> LogonThrottle::TakeTurn(std::string_view aPeer,
                                                                        Clock::time_point aNow) {
  // The group is worked out before the lock is taken, so the lock covers only the table work.
  const std::string group = AddressGroupOf(aPeer);
  std::lock_guard guard(lock_);
  Entry& entry = Touch(group);
  if (aNow < entry.nextTurn) return entry.nextTurn;
  // The turn is claimed at once. With a delay of 400 ms, a turn at t holds others off until t +
  // 400 ms; with no failures yet, first still spaces the turns apart.
  entry.nextTurn = aNow + std::max(entry.delay, limits_.first);
  return std::nullopt;
}

void LogonThrottle::Succeeded(std::string_view aPeer) {
  const std::string group = AddressGroupOf(aPeer);
  std::lock_guard guard(lock_);
  const auto found = byGroup_.find(group);
  if (found == byGroup_.end()) return;
  order_.erase(found->second);
  byGroup_.erase(found);
}

void LogonThrottle::Failed(std::string_view aPeer, Clock::time_point aNow) {
  const std::string group = AddressGroupOf(aPeer);
  std::lock_guard guard(lock_);
  Entry& entry = Touch(group);
  // The wait starts at first and then doubles. With limits of 100 ms and 30 s it runs 100, 200,
  // 400 ms and on up to 30 s; the max below keeps a later turn that TakeTurn already claimed.
  entry.delay = entry.delay == Clock::duration::zero() ? limits_.first : std::min(entry.delay * 2, limits_.longest);
  entry.nextTurn = std::max(entry.nextTurn, aNow + entry.delay);
}

LogonThrottle::Clock::duration LogonThrottle::Delay(std::string_view aPeer) const {
  std::lock_guard guard(lock_);
  const auto found = byGroup_.find(AddressGroupOf(aPeer));
  return found == byGroup_.end() ? Clock::duration::zero() : found->second->delay;
}

std::size_t LogonThrottle::Size() const {
  std::lock_guard guard(lock_);
  return order_.size();
}

LogonThrottle::Entry& LogonThrottle::Touch(const std::string& aGroup) {
  if (const auto found = byGroup_.find(aGroup); found != byGroup_.end()) {
    // splice relinks the node, so the iterator held in byGroup_ stays valid.
    order_.splice(order_.end(), order_, found->second);
    return *found->second;
  }
  // The max with 1 makes room even when maxAddresses is 0.
  if (order_.size() >= std::max<std::size_t>(1, limits_.maxAddresses)) {
    byGroup_.erase(order_.front().group);
    order_.pop_front();
  }
  order_.push_back(Entry{aGroup, {}, {}});
  byGroup_.emplace(aGroup, std::prev(order_.end()));
  return order_.back();
}

}  // namespace flk::net
