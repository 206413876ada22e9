/*
 * Keeps a list of admitted connections, oldest first, and counts the untrusted ones per address
 * group. Admit works out the peer's group, evicts entries under the lock, appends an entry and
 * hands back a Ticket that later calls Trust or Remove by id. byId_ maps each id to its list
 * iterator, so those calls need no scan; std::list iterators stay valid when other entries are
 * erased. Close callbacks of evicted entries are gathered under the lock and run after it is
 * released.
 */
#include "net/ConnectionAdmission.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>
#include <vector>

#include "base/Log.h"

namespace flk::net {

namespace {

// Refused and closed connections are what a flood causes: a few lines a
// minute, then a count.
LogRateLimit gAdmissionLog(10, std::chrono::minutes(1));

}  // namespace

std::string AddressGroupOf(std::string_view peerAddress) {
  const std::string text(peerAddress);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return text;
  std::array<unsigned char, 16> v6{};
  if (inet_pton(AF_INET6, text.c_str(), v6.data()) != 1) return text;
  constexpr std::array<unsigned char, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  char buffer[INET6_ADDRSTRLEN] = {};
  if (std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), v6.begin())) {
    inet_ntop(AF_INET, v6.data() + 12, buffer, sizeof buffer);
    return buffer;
  }
  std::fill(v6.begin() + 8, v6.end(), 0);
  inet_ntop(AF_INET6, v6.data(), buffer, sizeof buffer);
  return std::string(buffer) + "/64";
}

bool IsLoopbackAddress(std::string_view peerAddress) {
  const std::string text(peerAddress);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  // Byte 12 is the first octet of the embedded IPv4 address.
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

// The moved-from ticket gets a null table, so its destructor removes nothing.
ConnectionAdmission::Ticket::Ticket(Ticket&& other) noexcept
    : table_(std::exchange(other.table_, nullptr)), id_(std::exchange(other.id_, 0)) {}

ConnectionAdmission::Ticket& ConnectionAdmission::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    // The place this ticket held is given up before it takes over the other's.
    Leave();
    table_ = std::exchange(other.table_, nullptr);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void ConnectionAdmission::Ticket::MarkTrusted() noexcept {
  if (table_ != nullptr) table_->Trust(id_);
}

void ConnectionAdmission::Ticket::Leave() noexcept {
  if (table_ != nullptr) table_->Remove(id_);
  table_ = nullptr;
  id_ = 0;
}

ConnectionAdmission::ConnectionAdmission(Limits limits) : limits_(limits) {}

ConnectionAdmission::Ticket ConnectionAdmission::Admit(std::string_view peerAddress, std::function<void()> close) {
  std::string group = AddressGroupOf(peerAddress);
  std::vector<std::function<void()>> evicted;
  Ticket ticket;
  {
    std::lock_guard guard(lock_);
    // operator[] may insert a zero count for a new group; the refusal branch erases it again, so
    // the map keeps no zero counts.
    if (untrustedByGroup_[group] >= limits_.maxUntrustedPerAddress) {
      if (const auto oldest = OldestUntrusted(&group); oldest != order_.end()) {
        LogEviction(*oldest, "the most untrusted connections of one address");
        evicted.push_back(Evict(oldest));
      }
    }
    // This sees the table after any per-address eviction, so one eviction can satisfy both caps.
    if (order_.size() >= limits_.maxConnections) {
      if (const auto oldest = OldestUntrusted(nullptr); oldest != order_.end()) {
        LogEviction(*oldest, "the most connections of the server");
        evicted.push_back(Evict(oldest));
      }
    }
    // Rechecked because an eviction may have found no untrusted entry, e.g. when every open
    // connection is trusted.
    if (order_.size() < limits_.maxConnections && untrustedByGroup_[group] < limits_.maxUntrustedPerAddress) {
      const std::uint64_t id = nextId_++;
      ++untrustedByGroup_[group];
      order_.push_back(Entry{id, std::move(group), false, std::move(close)});
      byId_.emplace(id, std::prev(order_.end()));
      ticket = Ticket(*this, id);
    } else {
      gAdmissionLog.Write(LogLevel::Warning, limits_.serverName + ": refused a connection from " + group +
                                                 ": all " + std::to_string(order_.size()) +
                                                 " open connections carry logged-on work");
      if (untrustedByGroup_[group] == 0) untrustedByGroup_.erase(group);
    }
  }
  // Run after the lock is released: a callback that ends its connection can reach Remove, which
  // locks the same non-recursive mutex and then finds the id gone.
  for (const auto& closeEvicted : evicted) {
    if (closeEvicted) closeEvicted();
  }
  return ticket;
}

std::size_t ConnectionAdmission::Count() const {
  std::lock_guard guard(lock_);
  return order_.size();
}

std::size_t ConnectionAdmission::UntrustedCount(std::string_view peerAddress) const {
  std::lock_guard guard(lock_);
  const auto found = untrustedByGroup_.find(AddressGroupOf(peerAddress));
  return found == untrustedByGroup_.end() ? 0 : found->second;
}

void ConnectionAdmission::Trust(std::uint64_t id) noexcept {
  std::lock_guard guard(lock_);
  const auto found = byId_.find(id);
  // An unknown or already trusted id returns early, which makes repeated MarkTrusted calls no-ops.
  if (found == byId_.end() || found->second->trusted) return;
  Entry& entry = *found->second;
  entry.trusted = true;
  if (--untrustedByGroup_[entry.group] == 0) untrustedByGroup_.erase(entry.group);
}

void ConnectionAdmission::Remove(std::uint64_t id) noexcept {
  std::function<void()> close;  // destroyed outside the lock
  std::lock_guard guard(lock_);
  const auto found = byId_.find(id);
  if (found == byId_.end()) return;  // closed to make room before
  close = Evict(found->second);
}

ConnectionAdmission::Order::iterator ConnectionAdmission::OldestUntrusted(const std::string* group) {
  // Linear scan from the oldest, skipping trusted entries.
  for (auto it = order_.begin(); it != order_.end(); ++it) {
    if (!it->trusted && (group == nullptr || it->group == *group)) return it;
  }
  return order_.end();
}

void ConnectionAdmission::LogEviction(const Entry& aEntry, std::string_view aReason) const {
  gAdmissionLog.Write(LogLevel::Warning, limits_.serverName + ": closed the oldest untrusted connection from " +
                                             aEntry.group + " to make room (" + std::string(aReason) + ")");
}

std::function<void()> ConnectionAdmission::Evict(Order::iterator entry) {
  std::function<void()> close = std::move(entry->close);
  // Trust has already taken trusted entries out of the count, so only untrusted ones are
  // decremented here.
  if (!entry->trusted && --untrustedByGroup_[entry->group] == 0) untrustedByGroup_.erase(entry->group);
  byId_.erase(entry->id);
  order_.erase(entry);
  return close;
}

}  // namespace flk::net
