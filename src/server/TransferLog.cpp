/*
 * Turns transfer events into single info log lines, and keeps a table of transfers in parts that
 * are still open so their bytes and elapsed time can be summed across requests. Start, Part and a
 * channel upload open or grow an entry under a key made of direction and path. A download's last
 * Part, End and Channel take the entry out and pass its totals to WriteLine, which builds the
 * line. The table (open_) and its age list (ages_) are shared state guarded by lock_. Every public
 * method returns at once when its log level is off, so no entries are kept then, and Batch, Modes
 * and Delta format their own lines without touching the table.
 */
#include "server/TransferLog.h"

#include <cstdio>

#include "base/Log.h"

namespace flk {

namespace {

std::string_view DirectionName(TransferLog::Direction aDirection) {
  // Any value other than Upload is named a download.
  return aDirection == TransferLog::Direction::Upload ? "Upload" : "Download";
}

std::string_view RouteName(TransferLog::Route aRoute) {
  return aRoute == TransferLog::Route::Parts ? "parts" : "channel";
}

std::string Seconds(std::chrono::steady_clock::duration aTime) {
  char text[32];
  // Prints the duration as seconds with three decimals, so 1250 ms becomes "1.250 s".
  std::snprintf(text, sizeof text, "%.3f s", std::chrono::duration<double>(aTime).count());
  return text;
}

// The path goes through QuoteForLog with 1024 and the error with 512, while the address is
// appended as it stands. The time part is left out when no time is known. An upload in parts of
// 350 bytes over 1.25 s reads "Upload finished: <path>, 350 bytes in 1.250 s, user <user> from
// <address> (parts)".
void WriteLine(TransferLog::Direction aDirection, TransferLog::Route aRoute, std::string_view aPath,
               std::int64_t aBytes, std::optional<std::chrono::steady_clock::duration> aTime,
               const TransferLog::Peer& aPeer, std::optional<std::string_view> aError) {
  if (!LogEnabled(LogLevel::Info)) return;
  std::string line(DirectionName(aDirection));
  line += aError ? " failed: " : " finished: ";
  line += QuoteForLog(aPath, 1024);
  line += ", " + std::to_string(aBytes) + " bytes";
  if (aTime) line += " in " + Seconds(*aTime);
  line += ", user " + QuoteForLog(aPeer.user) + " from " + std::string(aPeer.address);
  line += " (" + std::string(RouteName(aRoute)) + ")";
  if (aError) line += ": " + QuoteForLog(*aError, 512);
  LogInfo(line);
}

}  // namespace

// The one-letter prefix keeps an upload and a download of the same path apart: uploading "/a" uses
// the key "u/a" and downloading it uses "d/a".
std::string TransferLog::Key(Direction aDirection, std::string_view aPath) {
  std::string key(aDirection == Direction::Upload ? "u" : "d");
  key += aPath;
  return key;
}

// The entry is copied out before erasing so the caller still gets its start and bytes. Erasing
// through the stored age iterator removes its own ages_ node directly, which keeps each key in
// open_ matched by one node in ages_.
std::optional<TransferLog::Entry> TransferLog::TakeLocked(const std::string& aKey) {
  const auto found = open_.find(aKey);
  if (found == open_.end()) return std::nullopt;
  Entry entry = found->second;
  ages_.erase(entry.age);
  open_.erase(found);
  return entry;
}

// When the table is full, the front of ages_ (the oldest opened key) is taken out without a log
// line, so open_ stays within kMaxOpenTransfers. The new entry stores an iterator to its own ages_
// node, and std::list iterators stay valid while other nodes come and go, which is what TakeLocked
// relies on later.
TransferLog::Entry& TransferLog::OpenLocked(const std::string& aKey) {
  if (open_.size() >= kMaxOpenTransfers) TakeLocked(ages_.front());
  ages_.push_back(aKey);
  return open_.emplace(aKey, Entry{Clock::now(), 0, Route::Parts, std::prev(ages_.end())}).first->second;
}

void TransferLog::Start(Direction aDirection, const std::string& aPath) {
  if (!LogEnabled(LogLevel::Info)) return;
  const std::string key = Key(aDirection, aPath);
  std::lock_guard guard(lock_);
  // Taking any old entry first makes a repeated start reset the start time and bytes, and leaves
  // the key free as OpenLocked requires.
  TakeLocked(key);
  OpenLocked(key);
}

void TransferLog::Part(Direction aDirection, const std::string& aPath, std::int64_t aBytes, bool aLast,
                       const Peer& aPeer) {
  if (!LogEnabled(LogLevel::Info)) return;
  const std::string key = Key(aDirection, aPath);
  std::optional<Entry> finished;
  {
    std::lock_guard guard(lock_);
    // The last part closes the entry, and its bytes are added after the lock is released. Other
    // parts grow an existing entry or open one, so a transfer whose start was never seen is still
    // timed from its first part.
    if (aLast) {
      finished = TakeLocked(key);
    } else if (const auto found = open_.find(key); found != open_.end()) {
      found->second.bytes += aBytes;
    } else {
      OpenLocked(key).bytes = aBytes;
    }
  }
  // Only a last part produces a line, and it is formatted with the lock already released.
  if (!aLast) return;
  std::optional<Clock::duration> time;
  std::int64_t bytes = aBytes;
  // Without an entry (dropped for room, or never opened) the line has no time and counts only this
  // part. With an entry that summed 100 and 200, a last part of 50 reports 350 bytes.
  if (finished) {
    time = Clock::now() - finished->start;
    bytes += finished->bytes;
  }
  WriteLine(aDirection, Route::Parts, aPath, bytes, time, aPeer, std::nullopt);
}

void TransferLog::PartFailed(Direction aDirection, const std::string& aPath, const Peer& aPeer,
                             std::string_view aError) {
  if (!LogEnabled(LogLevel::Info)) return;
  std::int64_t bytes = 0;
  std::optional<Clock::duration> time;
  {
    std::lock_guard guard(lock_);
    // The entry stays open so a retried part keeps adding to it. The line reports the bytes summed
    // so far, or 0 bytes and no time when there is no entry.
    if (const auto found = open_.find(Key(aDirection, aPath)); found != open_.end()) {
      bytes = found->second.bytes;
      time = Clock::now() - found->second.start;
    }
  }
  std::string error("part refused: ");
  error += aError;
  WriteLine(aDirection, Route::Parts, aPath, bytes, time, aPeer, error);
}

void TransferLog::End(Direction aDirection, const std::string& aPartsPath, const std::string& aPath,
                      const Peer& aPeer, std::optional<std::string_view> aError) {
  if (!LogEnabled(LogLevel::Info)) return;
  std::optional<Entry> entry;
  {
    std::lock_guard guard(lock_);
    entry = TakeLocked(Key(aDirection, aPartsPath));
    // The plain path is looked up only when no entry sits under the parts path and the two paths
    // differ.
    if (!entry && aPartsPath != aPath) entry = TakeLocked(Key(aDirection, aPath));
  }
  // A success with no entry writes nothing: a channel transfer already wrote its own line, or the
  // entry was dropped.
  if (!entry && !aError) return;
  std::optional<Clock::duration> time;
  if (entry) time = Clock::now() - entry->start;
  // The route comes from the entry, so an upload whose bytes arrived through Channel is reported
  // here as "channel".
  WriteLine(aDirection, entry ? entry->route : Route::Parts, aPath, entry ? entry->bytes : 0, time, aPeer, aError);
}

void TransferLog::Channel(Direction aDirection, const std::string& aPath, std::int64_t aBytes,
                          Clock::duration aTime, const Peer& aPeer, std::optional<std::string_view> aError) {
  if (!LogEnabled(LogLevel::Info)) return;
  {
    std::lock_guard guard(lock_);
    const std::string key = Key(aDirection, aPath);
    // A finished upload with an open entry only adds its bytes, marks the route and returns
    // without a line, so End reports it once under the name it ends with.
    if (aDirection == Direction::Upload && !aError) {
      if (const auto found = open_.find(key); found != open_.end()) {
        found->second.bytes += aBytes;
        found->second.route = Route::Channel;
        return;
      }
    }
    // Every other case writes its own line now with aBytes and aTime. Taking the entry first keeps
    // a later successful End from reporting the transfer again.
    TakeLocked(key);
  }
  WriteLine(aDirection, Route::Channel, aPath, aBytes, aTime, aPeer, aError);
}

void TransferLog::Batch(Direction aDirection, const BatchCounts& aCounts, Clock::duration aTime,
                        const Peer& aPeer, std::optional<std::string_view> aError) {
  if (!LogEnabled(LogLevel::Info)) return;
  const bool upload = aDirection == Direction::Upload;
  std::string line(upload ? "Upload batch" : "Download batch");
  line += aError ? " failed: " : " finished: ";
  line += std::to_string(aCounts.files) + (upload ? " files stored, " : " files read, ");
  line += std::to_string(aCounts.failed) + " failed, ";
  line += std::to_string(aCounts.bytes) + " bytes in " + Seconds(aTime);
  line += ", user " + QuoteForLog(aPeer.user) + " from " + std::string(aPeer.address);
  line += upload ? " (putfiles)" : " (getfiles)";
  if (aError) line += ": " + QuoteForLog(*aError, 512);
  LogInfo(line);
}

void TransferLog::Modes(const BatchCounts& aCounts, Clock::duration aTime, const Peer& aPeer,
                        std::optional<std::string_view> aError) {
  if (!LogEnabled(LogLevel::Info)) return;
  std::string line(aError ? "Mode batch failed: " : "Mode batch finished: ");
  line += std::to_string(aCounts.files) + " modes set, " + std::to_string(aCounts.failed) + " failed in " +
          Seconds(aTime);
  line += ", user " + QuoteForLog(aPeer.user) + " from " + std::string(aPeer.address) + " (setmode)";
  if (aError) line += ": " + QuoteForLog(*aError, 512);
  LogInfo(line);
}

void TransferLog::Delta(std::string_view aFunction, std::string_view aPath, const DeltaCounts& aCounts,
                        Clock::duration aTime, const Peer& aPeer, std::optional<std::string_view> aError) {
  // Only a successful poll drops to debug, while a failed poll stays at info. The level is picked
  // before the check so that polls cost no formatting when debug is off.
  const LogLevel level = aCounts.poll && !aError ? LogLevel::Debug : LogLevel::Info;
  if (!LogEnabled(level)) return;
  std::string line(aError ? "Delta call failed: " : "Delta call finished: ");
  line += QuoteForLog(aPath, 1024);
  line += ", " + std::to_string(aCounts.received) + " bytes received, " + std::to_string(aCounts.sent) +
          " bytes sent, " + std::to_string(aCounts.fileBytes) + " file bytes in " + Seconds(aTime);
  line += ", user " + QuoteForLog(aPeer.user) + " from " + std::string(aPeer.address);
  line += " (" + std::string(aFunction) + ")";
  if (aError) line += ": " + QuoteForLog(*aError, 512);
  LogEvent(level, line);
}

}  // namespace flk
