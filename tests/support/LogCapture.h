#pragma once
// Captures the daemon's log lines in a test: while a LogCapture lives it is
// the process's log sink (every level), and the previous state (no sink) is
// restored when it ends. One capture at a time.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/Log.h"

namespace flk::test {

class LogCapture {
 public:
  struct Line {
    LogLevel level;
    std::string text;
  };

  explicit LogCapture(LogLevel aThreshold = LogLevel::Debug) : sink_(std::make_shared<Sink>()) {
    SetLogSink(sink_, aThreshold);
  }
  ~LogCapture() { SetLogSink(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Line> Lines() const {
    std::lock_guard guard(sink_->lock);
    return sink_->lines;
  }
  // The lines that contain `aPart`.
  std::vector<Line> Matching(std::string_view aPart) const {
    std::vector<Line> found;
    for (Line& line : Lines()) {
      if (line.text.find(aPart) != std::string::npos) found.push_back(std::move(line));
    }
    return found;
  }
  // Everything captured, one line per event, for failure messages.
  std::string Text() const {
    std::string text;
    for (const Line& line : Lines()) text += std::string(LogLevelName(line.level)) + ": " + line.text + "\n";
    return text;
  }

 private:
  struct Sink final : LogSink {
    void Write(LogLevel aLevel, std::string_view aLine) override {
      std::lock_guard guard(lock);
      lines.push_back({aLevel, std::string(aLine)});
    }
    mutable std::mutex lock;
    std::vector<Line> lines;
  };
  std::shared_ptr<Sink> sink_;
};

}  // namespace flk::test
