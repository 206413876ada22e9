#pragma once
// The daemon's log: one line per event, at one of four levels, written to
// one process-wide sink.
//
// The host chooses the sink and the level once at start (standard error
// under the service manager, syslog when detached). Until then, and in
// tests that set none, events go nowhere. Every message is one line: text
// that came from a peer (user names, file names, addresses read from a
// request) goes in through QuoteForLog, so that it can neither break the
// line nor pass for a field of its own. Never log a password, digest, key,
// secret or session identifier.
//
// Thread safety: every function may be called from any thread. The sink is
// replaced and written under one lock, so lines never interleave; LogEnabled
// is a lock-free check for messages that cost something to build.

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace flk {

// Ordered from the most to the least severe: a threshold of Info writes
// Error, Warning and Info.
enum class LogLevel { Error, Warning, Info, Debug };

inline constexpr LogLevel kDefaultLogLevel = LogLevel::Info;

// "error", "warning", "info" or "debug" (ASCII case ignored, blanks around
// allowed); nullopt for anything else.
std::optional<LogLevel> ParseLogLevel(std::string_view aText) noexcept;
// The lower-case name ParseLogLevel reads.
std::string_view LogLevelName(LogLevel aLevel) noexcept;

// Where lines go. Write is called under the log's lock, one line at a time,
// without a line end.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void Write(LogLevel aLevel, std::string_view aLine) = 0;
};

// Makes `aSink` the process's sink (null: lines go nowhere) and writes the
// events of `aThreshold` and the levels above it.
void SetLogSink(std::shared_ptr<LogSink> aSink, LogLevel aThreshold = kDefaultLogLevel);
// Whether an event of `aLevel` would be written.
bool LogEnabled(LogLevel aLevel) noexcept;

void LogEvent(LogLevel aLevel, std::string_view aMessage);
inline void LogError(std::string_view aMessage) { LogEvent(LogLevel::Error, aMessage); }
inline void LogWarning(std::string_view aMessage) { LogEvent(LogLevel::Warning, aMessage); }
inline void LogInfo(std::string_view aMessage) { LogEvent(LogLevel::Info, aMessage); }
inline void LogDebug(std::string_view aMessage) { LogEvent(LogLevel::Debug, aMessage); }

// `aText` in double quotes, with `"` and `\` escaped by a backslash and
// every control character, DEL and byte that is not part of well-formed
// UTF-8 written as \xHH; at most `aMaxBytes` bytes of the text are shown,
// followed by "..." when it was longer.
std::string QuoteForLog(std::string_view aText, std::size_t aMaxBytes = 256);

// Lines to standard error. With `aLevelPrefixes` each line starts with the
// syslog priority in angle brackets ("<6>"), which the journal reads as the
// line's level (for a service whose standard error is the journal); without
// them each line starts with the level's name and ": ".
std::shared_ptr<LogSink> MakeStandardErrorLogSink(bool aLevelPrefixes);
// Lines to syslog, facility daemon, with identity `aIdentity` and the
// process id.
std::shared_ptr<LogSink> MakeSyslogLogSink(const char* aIdentity);

// Bounds the lines of one kind of event that a peer can cause in numbers
// (refused connections, refused bodies): at most `aLines` per `aInterval`.
// Events beyond that are counted, and the next line written says how many
// were left out. Thread safe.
class LogRateLimit {
 public:
  LogRateLimit(std::size_t aLines, std::chrono::steady_clock::duration aInterval) noexcept
      : lines_(aLines), interval_(aInterval) {}

  // Writes the message unless this interval's lines are used up.
  void Write(LogLevel aLevel, std::string_view aMessage);

 private:
  const std::size_t lines_;
  const std::chrono::steady_clock::duration interval_;
  std::mutex lock_;
  std::chrono::steady_clock::time_point intervalStart_{};  // protected by lock_
  std::size_t written_ = 0;                                 // protected by lock_
  std::size_t suppressed_ = 0;                              // protected by lock_
};

}  // namespace flk
