#pragma once
// Progress of a transfer on standard error: a bar redrawn in place (bytes,
// rate, time left) when standard error is a terminal, otherwise a plain
// line at most every few seconds. Silent when disabled (--json).

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "client/FileTransfer.h"

namespace flk::client {

class ProgressReporter final : public TransferObserver {
 public:
  // `aEnabled` false: reports nothing. `aTerminal`: draw a bar.
  ProgressReporter(bool aEnabled, bool aTerminal);

  void started(const std::string& aName, std::int64_t aTotalBytes) override;
  void advanced(std::int64_t aBytes) override;
  void finished() override;

 private:
  using Clock = std::chrono::steady_clock;
  // Draws the current state; `aFinal` ends the bar's line.
  void show(bool aFinal);

  const bool enabled_;
  const bool terminal_;
  std::mutex lock_;  // guards everything below
  std::string name_;
  std::int64_t total_ = 0;
  std::int64_t done_ = 0;
  Clock::time_point start_;
  Clock::time_point lastShown_;
  bool shownAny_ = false;
};

}  // namespace flk::client
