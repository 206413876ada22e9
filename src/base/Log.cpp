/*
 * Keeps one process-wide sink and threshold in a lazily built static state and sends each event
 * through a lock-free threshold check before it takes the lock and writes to the sink. Until
 * SetLogSink gives a sink, the threshold is -1, below every level (0 to 3), so events are dropped
 * before any lock is taken. Two sinks are built here: one writes whole lines to standard error,
 * the other hands them to syslog. QuoteForLog makes peer text safe for one line, and LogRateLimit
 * counts events per interval before passing the ones it keeps to LogEvent.
 */
#include "base/Log.h"

#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <utility>

#include "base/Text.h"

namespace flk {

namespace {

struct LogState {
  std::mutex lock;
  std::shared_ptr<LogSink> sink;  // protected by lock
  // The threshold as an int, or -1 while there is no sink.
  std::atomic<int> threshold{-1};
};

// A function-local static is built on first use, so logging works from any thread whatever the
// order in which static objects of other files are initialized.
LogState& State() {
  static LogState state;
  return state;
}

// Used both by SyslogSink and for the "<N>" prefix of the standard error sink; Info gives
// LOG_INFO, which is 6, hence "<6>".
int SyslogPriority(LogLevel aLevel) noexcept {
  switch (aLevel) {
    case LogLevel::Error:
      return LOG_ERR;
    case LogLevel::Warning:
      return LOG_WARNING;
    case LogLevel::Info:
      return LOG_INFO;
    case LogLevel::Debug:
      return LOG_DEBUG;
  }
  // Reached only for a value outside the four enumerators.
  return LOG_INFO;
}

class StandardErrorSink final : public LogSink {
 public:
  explicit StandardErrorSink(bool aLevelPrefixes) : levelPrefixes_(aLevelPrefixes) {}

  void Write(LogLevel aLevel, std::string_view aLine) override {
    std::string line;
    // The extra 16 bytes cover the longest prefix ("warning: " is 9) plus the newline.
    line.reserve(aLine.size() + 16);
    if (levelPrefixes_) {
      line += '<';
      line += std::to_string(SyslogPriority(aLevel));
      line += '>';
    } else {
      line += LogLevelName(aLevel);
      line += ": ";
    }
    line += aLine;
    line += '\n';
    // One write per line, so that lines of several processes on one stream
    // do not mix; a failed write has nowhere to be reported.
    std::size_t done = 0;
    while (done < line.size()) {
      const ssize_t written = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
      // A failed or zero-byte write ends the loop, and the rest of the line is dropped.
      if (written <= 0) return;
      done += static_cast<std::size_t>(written);
    }
  }

 private:
  const bool levelPrefixes_;
};

class SyslogSink final : public LogSink {
 public:
  // LOG_NDELAY opens the connection to the logger here instead of at the first line.
  explicit SyslogSink(const char* aIdentity) { ::openlog(aIdentity, LOG_PID | LOG_NDELAY, LOG_DAEMON); }
  ~SyslogSink() override { ::closelog(); }

  void Write(LogLevel aLevel, std::string_view aLine) override {
    ::syslog(SyslogPriority(aLevel), "%.*s", static_cast<int>(aLine.size()), aLine.data());
  }
};

// Writes four characters per byte: 0x1B gives "\x1B" (high half 1, low half B).
void AppendHexEscape(std::string& aOut, unsigned char aByte) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  aOut += "\\x";
  aOut += kDigits[aByte >> 4];
  aOut += kDigits[aByte & 0x0F];
}

}  // namespace

std::optional<LogLevel> ParseLogLevel(std::string_view aText) noexcept {
  // Compares the trimmed text with each name LogLevelName gives, so " Warning " yields
  // LogLevel::Warning.
  const std::string_view name = TrimBlanks(aText);
  for (const LogLevel level : {LogLevel::Error, LogLevel::Warning, LogLevel::Info, LogLevel::Debug}) {
    if (SameTextAscii(name, LogLevelName(level))) return level;
  }
  return std::nullopt;
}

std::string_view LogLevelName(LogLevel aLevel) noexcept {
  switch (aLevel) {
    case LogLevel::Error:
      return "error";
    case LogLevel::Warning:
      return "warning";
    case LogLevel::Info:
      return "info";
    case LogLevel::Debug:
      return "debug";
  }
  return "info";
}

void SetLogSink(std::shared_ptr<LogSink> aSink, LogLevel aThreshold) {
  LogState& state = State();
  std::lock_guard guard(state.lock);
  // The threshold and the sink change together under the lock, so the lock-free check in
  // LogEnabled is only a fast filter; LogEvent decides again under the same lock.
  state.threshold.store(aSink ? static_cast<int>(aThreshold) : -1, std::memory_order_release);
  state.sink = std::move(aSink);
}

bool LogEnabled(LogLevel aLevel) noexcept {
  // With a threshold of Info (2), Error (0) passes and Debug (3) is refused; -1 refuses every
  // level.
  return static_cast<int>(aLevel) <= State().threshold.load(std::memory_order_acquire);
}

void LogEvent(LogLevel aLevel, std::string_view aMessage) {
  if (!LogEnabled(aLevel)) return;
  LogState& state = State();
  std::lock_guard guard(state.lock);
  // The second check covers a sink removed or replaced between LogEnabled and taking the lock.
  if (state.sink && static_cast<int>(aLevel) <= state.threshold.load(std::memory_order_relaxed)) {
    state.sink->Write(aLevel, aMessage);
  }
}

std::string QuoteForLog(std::string_view aText, std::size_t aMaxBytes) {
  // The limit counts input bytes, not output: each escaped byte becomes four characters, so the
  // quoted text can be about four times aMaxBytes long.
  const bool cut = aText.size() > aMaxBytes;
  if (cut) aText = aText.substr(0, aMaxBytes);
  std::string quoted;
  quoted.reserve(aText.size() + 2);
  quoted += '"';
  while (!aText.empty()) {
    const auto byte = static_cast<unsigned char>(aText.front());
    if (byte >= 0x80) {
      // A byte from 0x80 up starts a sequence that is copied whole when Utf8SequenceLength accepts
      // it; otherwise only that byte is escaped, and the scan goes on at the next byte.
      const std::size_t length = Utf8SequenceLength(aText);
      if (length == 0) {
        AppendHexEscape(quoted, byte);
        aText.remove_prefix(1);
      } else {
        quoted.append(aText.substr(0, length));
        aText.remove_prefix(length);
      }
      continue;
    }
    // A newline becomes "\x0A", so peer text can never end the line.
    if (byte < 0x20 || byte == 0x7F) {
      AppendHexEscape(quoted, byte);
    } else {
      if (byte == '"' || byte == '\\') quoted += '\\';
      quoted += static_cast<char>(byte);
    }
    aText.remove_prefix(1);
  }
  quoted += '"';
  if (cut) quoted += "...";
  return quoted;
}

std::shared_ptr<LogSink> MakeStandardErrorLogSink(bool aLevelPrefixes) {
  return std::make_shared<StandardErrorSink>(aLevelPrefixes);
}

std::shared_ptr<LogSink> MakeSyslogLogSink(const char* aIdentity) {
  return std::make_shared<SyslogSink>(aIdentity);
}

void LogRateLimit::Write(LogLevel aLevel, std::string_view aMessage) {
  // Checked first, so events that would not be written neither use up the interval's lines nor
  // count as left out.
  if (!LogEnabled(aLevel)) return;
  std::size_t leftOut = 0;
  {
    std::lock_guard guard(lock_);
    const auto now = std::chrono::steady_clock::now();
    // The window is fixed, not sliding. With 3 lines per second, events 4 and 5 of a second are
    // counted, and the first event of the next window is written with "(2 similar events not
    // logged)".
    if (now - intervalStart_ >= interval_) {
      intervalStart_ = now;
      written_ = 0;
    }
    if (written_ >= lines_) {
      ++suppressed_;
      return;
    }
    ++written_;
    leftOut = std::exchange(suppressed_, 0);
  }
  // LogEvent runs after this lock is released, so a slow sink does not hold up other threads that
  // only count.
  if (leftOut == 0) {
    LogEvent(aLevel, aMessage);
    return;
  }
  std::string line(aMessage);
  line += " (" + std::to_string(leftOut) + " similar events not logged)";
  LogEvent(aLevel, line);
}

}  // namespace flk
