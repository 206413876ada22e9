#pragma once
// Which connections a server keeps when peers open more than it wants to
// hold. A connection is "untrusted" until it has carried work of a
// logged-on session (a request on the HTTP port, a transfer on the
// channel); only untrusted connections are ever closed to make room, the
// oldest first, so a flood of silent connections can never keep a real
// client from connecting and logging on.
//
// Two caps: all open connections of the server, and the untrusted
// connections of one client address (an IPv4 address; an IPv6 address
// counted by its /64 prefix; an IPv4-mapped IPv6 address as IPv4).
//
// Every connection closed to make room, and every one refused, is logged
// at warning, through a rate limit shared by all tables (a flood from many
// addresses writes a few lines a minute and a count of the rest).
//
// Thread safety: every member may be called from any thread. The close
// callbacks run outside the table's lock, on the thread of the Admit that
// needed the room, at most once per connection.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace flk::net {

inline constexpr std::size_t kMaxUntrustedPerAddress = 64;

// The key under which a peer's address is counted: the IPv4 address, or
// the /64 prefix of an IPv6 address, as text; the text itself when it is
// not an address.
std::string AddressGroupOf(std::string_view peerAddress);

// Whether `peerAddress` (as text) is a loopback address: 127.0.0.0/8, ::1,
// or an IPv4-mapped ::ffff:127.x.y.z. False for anything else, text that is
// not an address included.
bool IsLoopbackAddress(std::string_view peerAddress);

class ConnectionAdmission {
 public:
  struct Limits {
    std::size_t maxConnections = 1'024;
    std::size_t maxUntrustedPerAddress = kMaxUntrustedPerAddress;
    // The server's name in log lines ("HTTP server", "transfer channel").
    std::string serverName = "server";
  };

  // One admitted connection's place in the table; leaves it when destroyed.
  // Move-only. An empty ticket (refused, default or moved from) holds no place.
  class Ticket {
   public:
    Ticket() noexcept = default;
    Ticket(Ticket&& other) noexcept;
    Ticket& operator=(Ticket&& other) noexcept;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() { Leave(); }

    // False when the connection was refused: close it at once.
    explicit operator bool() const noexcept { return table_ != nullptr; }
    // The connection carried work of a logged-on session: it is never
    // closed to make room from now on. Idempotent.
    void MarkTrusted() noexcept;
    // Gives the place up (also done by the destructor).
    void Leave() noexcept;

   private:
    friend class ConnectionAdmission;
    Ticket(ConnectionAdmission& table, std::uint64_t id) noexcept : table_(&table), id_(id) {}

    ConnectionAdmission* table_ = nullptr;
    std::uint64_t id_ = 0;
  };

  explicit ConnectionAdmission(Limits limits);
  ConnectionAdmission(const ConnectionAdmission&) = delete;
  ConnectionAdmission& operator=(const ConnectionAdmission&) = delete;
  // Every ticket must have left.
  ~ConnectionAdmission() = default;

  // Admits a new connection from `peerAddress`. When its address already
  // has the most untrusted connections, the oldest of them is closed; when
  // the server holds the most connections, the oldest untrusted one is
  // closed, and when every one is trusted the new connection is refused
  // (an empty ticket). `close` ends the new connection when it is later
  // closed to make room: it must be callable from any thread until the
  // ticket leaves, and closing may finish after it returns (the place is
  // freed at once).
  Ticket Admit(std::string_view peerAddress, std::function<void()> close);

  std::size_t Count() const;
  std::size_t UntrustedCount(std::string_view peerAddress) const;

 private:
  struct Entry {
    std::uint64_t id;
    std::string group;
    bool trusted = false;
    std::function<void()> close;
  };
  using Order = std::list<Entry>;  // oldest first

  void Trust(std::uint64_t id) noexcept;
  void Remove(std::uint64_t id) noexcept;
  // The oldest untrusted entry, of `group` when given; end() when none.
  Order::iterator OldestUntrusted(const std::string* group);  // under lock_
  // Takes the entry out of the table and returns its close callback.
  std::function<void()> Evict(Order::iterator entry);  // under lock_

  // Logs a connection of `group` closed to make room (`aReason`: which cap).
  void LogEviction(const Entry& aEntry, std::string_view aReason) const;  // under lock_

  const Limits limits_;
  mutable std::mutex lock_;
  // Guarded by lock_.
  Order order_;
  std::unordered_map<std::uint64_t, Order::iterator> byId_;
  std::unordered_map<std::string, std::size_t> untrustedByGroup_;
  std::uint64_t nextId_ = 1;
};

}  // namespace flk::net
