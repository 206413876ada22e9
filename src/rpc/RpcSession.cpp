/*
 * Creates sessions with random identifiers, keeps each session's variables under its own mutex,
 * and tracks how many RpcSessionUse holders each session has, with the time it was last used. The
 * table maps upper-case identifiers to shared sessions. open and find hand out uses that raise the
 * count, and release lowers it again and stamps the time. expireIdle and closeAll mark sessions
 * closed and drop them from the map, then call the close handler once both locks are released.
 * Whenever the table lock and a session lock are both taken, the table lock comes first.
 */
#include "rpc/RpcSession.h"

#include <openssl/rand.h>

#include "base/Exception.h"
#include "base/Log.h"
#include "base/Text.h"

namespace flk {

std::string NewSessionId() {
  std::uint8_t bytes[16];
  // RAND_bytes returns 1 only on success; any other result throws before an identifier exists, so
  // open() inserts nothing.
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw Exception("No random bytes for a session identifier");
  return HexUpper(bytes);
}

// ---------------------------------------------------------------- RpcSession

RpcSession::RpcSession(std::string aId) : id_(std::move(aId)), lastUse_(Clock::now()) {}

// An absent name reads through RpcRecord::get's shared Null, and a stored value converts by
// RpcValue's rules: text "12" read by asInteger gives 12, while "abc" throws EConvertError.
std::string RpcSession::asText(std::string_view aName) const {
  std::lock_guard guard(lock_);
  return variables_.get(aName).asString();
}

std::int64_t RpcSession::asInteger(std::string_view aName) const {
  std::lock_guard guard(lock_);
  return variables_.get(aName).asLargeInt();
}

bool RpcSession::asBoolean(std::string_view aName) const {
  std::lock_guard guard(lock_);
  return variables_.get(aName).asBoolean();
}

// Stores the text as a WideString value, replacing whatever kind the name held before.
void RpcSession::setText(std::string_view aName, std::string aValue) {
  std::lock_guard guard(lock_);
  variables_.setWideString(aName, std::move(aValue));
}

void RpcSession::setInteger(std::string_view aName, std::int64_t aValue) {
  std::lock_guard guard(lock_);
  variables_.setLargeInt(aName, aValue);
}

void RpcSession::setBoolean(std::string_view aName, bool aValue) {
  std::lock_guard guard(lock_);
  variables_.setBoolean(aName, aValue);
}

bool RpcSession::closed() const {
  std::lock_guard guard(lock_);
  return closed_;
}

// ---------------------------------------------------------------- RpcSessionUse

RpcSessionUse::RpcSessionUse(std::shared_ptr<RpcSession> session) noexcept
    : session_(std::move(session)) {
  // The table has already counted this use.
}

// The source is left empty, so only one object releases the use and the source's destructor does
// nothing.
RpcSessionUse::RpcSessionUse(RpcSessionUse&& other) noexcept : session_(std::move(other.session_)) {}

// The use held so far is released before the other one is taken over, so the old session's count
// drops.
RpcSessionUse& RpcSessionUse::operator=(RpcSessionUse&& other) noexcept {
  if (this != &other) {
    release();
    session_ = std::move(other.session_);
  }
  return *this;
}

RpcSessionUse::~RpcSessionUse() { release(); }

// Stamping lastUse_ here makes the lifetime count from the end of a use: a transfer of 20 minutes
// under a 600 s lifetime keeps the session until 600 s after it ends.
void RpcSessionUse::release() noexcept {
  if (!session_) return;
  {
    std::lock_guard guard(session_->lock_);
    --session_->activeUses_;
    session_->lastUse_ = RpcSession::Clock::now();
  }
  session_.reset();
}

// ---------------------------------------------------------------- RpcSessionTable

RpcSessionTable::RpcSessionTable(std::chrono::milliseconds aLifetime) : lifetime_(aLifetime) {}

RpcSessionTable::~RpcSessionTable() = default;

RpcSessionUse RpcSessionTable::open() {
  auto session = std::make_shared<RpcSession>(NewSessionId());
  // Counting the caller's use before the session enters the map keeps a concurrent expireIdle from
  // closing it before the caller holds it.
  session->activeUses_ = 1;  // not shared yet, so no lock needed
  {
    std::lock_guard guard(lock_);
    sessions_.emplace(session->id(), session);
  }
  // Runs after the table lock is released, so the handler may call back into the table.
  if (onOpen_) onOpen_(session);
  return RpcSessionUse(std::move(session));
}

RpcSessionUse RpcSessionTable::find(std::string_view aId) {
  std::lock_guard guard(lock_);
  // Keys are upper-case, so "ab12" and "AB12" find the same session.
  const auto it = sessions_.find(AsciiUpperCase(aId));
  if (it == sessions_.end()) return {};
  std::shared_ptr<RpcSession> session = it->second;
  std::lock_guard sessionGuard(session->lock_);
  // A session marked closed yields an empty use even while it is still found in the map.
  if (session->closed_) return {};
  ++session->activeUses_;
  session->lastUse_ = RpcSession::Clock::now();
  return RpcSessionUse(std::move(session));
}

std::size_t RpcSessionTable::expireIdle(Clock::time_point aNow) {
  std::vector<std::shared_ptr<RpcSession>> expired;
  {
    std::lock_guard guard(lock_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      RpcSession& session = *it->second;
      std::lock_guard sessionGuard(session.lock_);
      // The lifetime test uses >=: with a 600 s lifetime, a session last used 600 s before aNow
      // closes and one used 599 s before stays. A session with active uses is never closed here.
      if (session.activeUses_ == 0 && aNow - session.lastUse_ >= lifetime_) {
        session.closed_ = true;
        expired.push_back(it->second);
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
  }
  const std::size_t count = expired.size();
  if (count > 0) {
    LogDebug("Closed " + std::to_string(count) + " session" + (count == 1 ? "" : "s") + " unused for " +
             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(lifetime_).count()) + " s");
  }
  // Handlers run only after both locks are released; the vector's shared pointers keep each
  // session alive through its notification.
  close(std::move(expired));
  return count;
}

// Unlike expireIdle, this closes sessions that still have active uses; their holders then see
// closed() return true.
void RpcSessionTable::closeAll() {
  std::vector<std::shared_ptr<RpcSession>> all;
  {
    std::lock_guard guard(lock_);
    for (auto& [id, session] : sessions_) {
      std::lock_guard sessionGuard(session->lock_);
      session->closed_ = true;
      all.push_back(session);
    }
    sessions_.clear();
  }
  close(std::move(all));
}

std::size_t RpcSessionTable::size() const {
  std::lock_guard guard(lock_);
  return sessions_.size();
}

void RpcSessionTable::close(std::vector<std::shared_ptr<RpcSession>> aSessions) {
  if (!onClose_) return;
  for (const auto& session : aSessions) onClose_(session);
}

}  // namespace flk
