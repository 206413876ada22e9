#include "cli/Progress.h"

#include <cstdio>

#include "cli/Output.h"

namespace flk::client {

namespace {

constexpr auto kTerminalInterval = std::chrono::milliseconds(100);
constexpr auto kLineInterval = std::chrono::seconds(5);
constexpr int kBarWidth = 24;

std::string Duration(double aSeconds) {
  const auto whole = static_cast<long long>(aSeconds + 0.5);
  char text[32];
  std::snprintf(text, sizeof text, "%lld:%02lld", whole / 60, whole % 60);
  return text;
}

}  // namespace

ProgressReporter::ProgressReporter(bool aEnabled, bool aTerminal) : enabled_(aEnabled), terminal_(aTerminal) {}

void ProgressReporter::started(const std::string& aName, std::int64_t aTotalBytes) {
  if (!enabled_) return;
  std::lock_guard guard(lock_);
  name_ = aName;
  total_ = aTotalBytes;
  done_ = 0;
  start_ = lastShown_ = Clock::now();
  shownAny_ = false;
}

void ProgressReporter::advanced(std::int64_t aBytes) {
  if (!enabled_) return;
  std::lock_guard guard(lock_);
  done_ += aBytes;
  const auto now = Clock::now();
  if (now - lastShown_ >= (terminal_ ? std::chrono::duration_cast<Clock::duration>(kTerminalInterval)
                                     : std::chrono::duration_cast<Clock::duration>(kLineInterval))) {
    lastShown_ = now;
    show(false);
  }
}

void ProgressReporter::finished() {
  if (!enabled_) return;
  std::lock_guard guard(lock_);
  // A bar that was drawn is completed; plain output needs no closing line
  // (the command prints its result).
  if (terminal_ && shownAny_) show(true);
}

void ProgressReporter::show(bool aFinal) {
  const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
  const double rate = seconds > 0 ? static_cast<double>(done_) / seconds : 0;
  const double fraction = total_ > 0 ? static_cast<double>(done_) / static_cast<double>(total_) : 1.0;
  const std::string left =
      rate > 0 && total_ > done_ ? Duration(static_cast<double>(total_ - done_) / rate) + " left" : "";
  if (terminal_) {
    const int filled = static_cast<int>(fraction * kBarWidth);
    std::string bar(static_cast<std::size_t>(filled), '=');
    bar.resize(kBarWidth, ' ');
    std::fprintf(stderr, "\r%3d%% [%s] %s / %s  %s  %s\033[K%s", static_cast<int>(fraction * 100), bar.c_str(),
                 HumanBytes(done_).c_str(), HumanBytes(total_).c_str(), HumanRate(rate).c_str(), left.c_str(),
                 aFinal ? "\n" : "");
  } else {
    std::fprintf(stderr, "%s: %s of %s, %s, %s\n", name_.c_str(), HumanBytes(done_).c_str(), HumanBytes(total_).c_str(),
                 HumanRate(rate).c_str(), left.c_str());
  }
  std::fflush(stderr);
  shownAny_ = true;
}

}  // namespace flk::client
