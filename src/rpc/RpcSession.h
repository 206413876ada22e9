#pragma once
// Sessions: the server's per-client state between requests.
//
// A session has an identifier of 32 upper-case hexadecimal characters made
// from 16 random bytes, and named variables (text, integers, Booleans; names
// match without regard to ASCII case). Each session has its own lock, so
// variables can be read and written from any request thread.
//
// The table closes a session once it has gone unused for the session
// lifetime; a request, a raw transfer or a TCP-channel transfer that names a
// session counts as use. A session held through RpcSessionUse is never
// closed while it is held, however long the use lasts.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "rpc/RpcValue.h"

namespace flk {

class RpcSession {
 public:
  explicit RpcSession(std::string aId);
  RpcSession(const RpcSession&) = delete;
  RpcSession& operator=(const RpcSession&) = delete;

  const std::string& id() const noexcept { return id_; }

  // Variables; an absent variable reads as empty text, 0 or false.
  std::string asText(std::string_view aName) const;
  std::int64_t asInteger(std::string_view aName) const;
  bool asBoolean(std::string_view aName) const;
  void setText(std::string_view aName, std::string aValue);
  void setInteger(std::string_view aName, std::int64_t aValue);
  void setBoolean(std::string_view aName, bool aValue);

  // Whether the table has closed this session (it expired or the server
  // stopped). A closed session is no longer found by its identifier.
  bool closed() const;

 private:
  friend class RpcSessionTable;
  friend class RpcSessionUse;
  using Clock = std::chrono::steady_clock;

  const std::string id_;
  mutable std::mutex lock_;
  // Guarded by lock_.
  RpcRecord variables_;
  Clock::time_point lastUse_;
  int activeUses_ = 0;
  bool closed_ = false;
};

class RpcSessionTable;

// Keeps a session open while it is used (for example during a long TCP
// transfer) and marks it used again when the use ends.
class RpcSessionUse {
 public:
  RpcSessionUse() = default;
  RpcSessionUse(RpcSessionUse&& other) noexcept;
  RpcSessionUse& operator=(RpcSessionUse&& other) noexcept;
  ~RpcSessionUse();

  explicit operator bool() const noexcept { return session_ != nullptr; }
  RpcSession& operator*() const noexcept { return *session_; }
  RpcSession* operator->() const noexcept { return session_.get(); }
  const std::shared_ptr<RpcSession>& get() const noexcept { return session_; }

 private:
  friend class RpcSessionTable;
  explicit RpcSessionUse(std::shared_ptr<RpcSession> session) noexcept;
  void release() noexcept;

  std::shared_ptr<RpcSession> session_;
};

// The open sessions of one server. Thread-safe. The open and close
// notifications run on the thread that opened or closed the session, outside
// the table's lock.
class RpcSessionTable {
 public:
  using Clock = std::chrono::steady_clock;
  using Notification = std::function<void(const std::shared_ptr<RpcSession>&)>;

  explicit RpcSessionTable(std::chrono::milliseconds aLifetime);
  ~RpcSessionTable();
  RpcSessionTable(const RpcSessionTable&) = delete;
  RpcSessionTable& operator=(const RpcSessionTable&) = delete;

  // Set before the table is used.
  void setOnOpen(Notification aHandler) { onOpen_ = std::move(aHandler); }
  void setOnClose(Notification aHandler) { onClose_ = std::move(aHandler); }

  // A new session with a fresh identifier, in use until the result is
  // released. Throws Exception when no random bytes can be had.
  RpcSessionUse open();
  // The live session with this identifier (letter case ignored), marked in
  // use; an empty use when there is none.
  RpcSessionUse find(std::string_view aId);
  // Closes every session that has not been used for the lifetime and is not
  // in use at `aNow`, and logs how many at debug. Returns how many were
  // closed.
  std::size_t expireIdle(Clock::time_point aNow = Clock::now());
  // Closes every session.
  void closeAll();
  std::size_t size() const;
  std::chrono::milliseconds lifetime() const noexcept { return lifetime_; }

 private:
  void close(std::vector<std::shared_ptr<RpcSession>> aSessions);

  const std::chrono::milliseconds lifetime_;
  Notification onOpen_;
  Notification onClose_;
  mutable std::mutex lock_;
  // Guarded by lock_; keyed by the upper-case identifier.
  std::unordered_map<std::string, std::shared_ptr<RpcSession>> sessions_;
};

// 32 upper-case hexadecimal characters from 16 bytes of OpenSSL's random
// source. Throws Exception when the source fails.
std::string NewSessionId();

}  // namespace flk
