/*
 * Chooses how copy progress is shown and shows it on standard error, with one mutex in the display
 * ordering every progress write and every line a command prints. ProgressReporter (one file) and
 * MirrorProgress (a tree) keep their own state under their own lock. They stamp it with a rate
 * measured from their start time and hand it to show, end or stop of the display they inherit. The
 * display drops shows that come too soon for its mode and remembers the last bar state so
 * printLine can draw it again after a message. Once finish has run, it ignores every later show,
 * end or stop.
 */
#include "cli/Progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>

namespace flk::client {

namespace {

constexpr auto kBarInterval = std::chrono::milliseconds(100);
constexpr auto kLineInterval = std::chrono::seconds(5);
constexpr int kFallbackColumns = 80;
constexpr std::int64_t kMostColumns = 10000;

// "\r" and erase to the end of the line.
constexpr const char* kClearLine = "\r\033[K";

// Average rate since aStart. It is 0 when no time has passed or no bytes are done, which the
// formatters read as a rate not known. Example: 50000000 bytes after 2.0 s gives 25000000.
double BytesPerSecond(std::int64_t aBytes, std::chrono::steady_clock::time_point aStart) {
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - aStart).count();
  return seconds > 0 && aBytes > 0 ? static_cast<double>(aBytes) / seconds : 0;
}

}  // namespace

// JSON or quiet output turns progress off even on a terminal. --progress only decides the case
// where standard error is not a terminal, because a terminal gets the bar either way.
ProgressMode ChooseProgressMode(const GlobalOptions& aOptions, bool aStandardErrorIsTerminal) {
  if (aOptions.json || aOptions.verbosity == Verbosity::Quiet) return ProgressMode::Off;
  if (aStandardErrorIsTerminal) return ProgressMode::Bar;
  return aOptions.progress ? ProgressMode::Lines : ProgressMode::Off;
}

ProgressMode ProgressModeFor(const GlobalOptions& aOptions) {
  return ChooseProgressMode(aOptions, ::isatty(STDERR_FILENO) == 1);
}

// The window size from ioctl comes first. A width of 0 falls through to COLUMNS, and a COLUMNS
// that is missing or not accepted by ParseNumber within 1 to kMostColumns falls through to 80.
int TerminalColumns(int aFd) {
  struct winsize size {};
  if (::ioctl(aFd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  const char* columns = std::getenv("COLUMNS");
  if (columns != nullptr) {
    if (const auto number = ParseNumber(columns, 1, kMostColumns)) return static_cast<int>(*number);
  }
  return kFallbackColumns;
}

// ---------------------------------------------------------------- display

ProgressDisplay::ProgressDisplay(ProgressMode aMode)
    : ProgressDisplay(aMode, std::cerr, std::cout, [] { return TerminalColumns(STDERR_FILENO); }) {}

// lastShown_ starts at construction, so the first show is held back until one interval after the
// display was made.
ProgressDisplay::ProgressDisplay(ProgressMode aMode, std::ostream& aError, std::ostream& aOutput, Columns aColumns)
    : mode_(aMode), error_(aError), output_(aOutput), columns_(std::move(aColumns)), lastShown_(Clock::now()) {}

// Only clears the bar. A Lines display writes no closing line here, so end must be called to get
// one.
ProgressDisplay::~ProgressDisplay() {
  std::lock_guard guard(lock_);
  if (barUp_) clearBar();
}

// The bar is cleared first so the message starts on a clean line, and it is drawn again from last_
// afterwards. The other stream is flushed before the write so that output sharing the terminal
// keeps its order.
void ProgressDisplay::printLine(Stream aStream, std::string_view aLine) {
  std::lock_guard guard(lock_);
  const bool barWasUp = barUp_;
  if (barWasUp) clearBar();
  std::ostream& target = aStream == Stream::Output ? output_ : error_;
  std::ostream& other = aStream == Stream::Output ? error_ : output_;
  other.flush();
  target << aLine << '\n';
  target.flush();
  if (barWasUp) draw(last_);
}

void ProgressDisplay::show(const ProgressState& aState) {
  if (mode_ == ProgressMode::Off) return;
  std::lock_guard guard(lock_);
  const auto now = Clock::now();
  const Clock::duration interval = mode_ == ProgressMode::Bar ? Clock::duration(kBarInterval) : kLineInterval;
  // After end or stop nothing more is shown. A call that comes too soon is dropped, not queued, so
  // its state is seen only if a later call carries it.
  if (ended_ || now - lastShown_ < interval) return;
  lastShown_ = now;
  if (mode_ == ProgressMode::Bar) {
    // last_ is kept only in Bar mode, for printLine to draw again.
    last_ = aState;
    draw(aState);
  } else {
    // Standard output is flushed first so the progress line does not overtake output still
    // buffered there.
    output_.flush();
    error_ << FormatProgressLine(aState) << '\n';
    error_.flush();
  }
}

void ProgressDisplay::end(const ProgressState& aState) { finish(&aState); }

void ProgressDisplay::stop() { finish(nullptr); }

// Shared by end and stop. It sets ended_ before anything else so concurrent show calls return. It
// clears a bar, and in Lines mode it writes a closing line only when a final state is given.
void ProgressDisplay::finish(const ProgressState* aFinal) {
  if (mode_ == ProgressMode::Off) return;
  std::lock_guard guard(lock_);
  if (ended_) return;
  ended_ = true;
  if (barUp_) clearBar();
  if (mode_ == ProgressMode::Lines && aFinal != nullptr) {
    output_.flush();
    error_ << FormatProgressLine(*aFinal) << '\n';
    error_.flush();
  }
}

void ProgressDisplay::draw(const ProgressState& aState) {
  output_.flush();
  // "\r" goes back to column 0 and "\033[K" erases whatever a longer earlier bar left. columns_ is
  // asked at every draw so a resized window is followed.
  error_ << '\r' << FormatProgressBar(aState, columns_()) << "\033[K";
  error_.flush();
  barUp_ = true;
}

void ProgressDisplay::clearBar() {
  error_ << kClearLine;
  error_.flush();
  barUp_ = false;
}

// ---------------------------------------------------------------- one file

void ProgressReporter::started(const std::string& aName, std::int64_t aTotalBytes) {
  // Resets the bytes done and the start time. name_ is kept apart from state_.name because signing
  // rewrites state_.name.
  std::lock_guard guard(stateLock_);
  name_ = aName;
  state_.name = aName;
  state_.totalBytes = aTotalBytes;
  state_.doneBytes = 0;
  start_ = Clock::now();
  show(state());
}

void ProgressReporter::advanced(std::int64_t aBytes) {
  std::lock_guard guard(stateLock_);
  state_.doneBytes += aBytes;
  show(state());
}

void ProgressReporter::signing(std::int64_t aDone, std::int64_t aTotal) {
  std::lock_guard guard(stateLock_);
  // While signing, the counts describe the signature rather than the content, but the rate still
  // uses the time since started.
  state_.name = name_ + " (signature)";
  state_.totalBytes = aTotal;
  state_.doneBytes = aDone;
  show(state());
}

void ProgressReporter::finished() {
  std::lock_guard guard(stateLock_);
  // end takes the display's lock while stateLock_ is held, the one order in which the two locks
  // are taken.
  end(state());
}

ProgressState ProgressReporter::state() const {
  ProgressState state = state_;
  state.bytesPerSecond = BytesPerSecond(state.doneBytes, start_);
  return state;
}

// ---------------------------------------------------------------- a tree

void MirrorProgress::planned(std::int64_t aFiles, std::int64_t aBytes) {
  // The start time is reset here so the rate covers only the planned run. A plan of zero files
  // stops the display with no closing line.
  std::lock_guard guard(stateLock_);
  planned_ = true;
  state_.tree = true;
  state_.filesTotal = aFiles;
  state_.totalBytes = aBytes;
  start_ = Clock::now();
  if (aFiles == 0) {
    stop();
  } else {
    show(state());
  }
}

void MirrorProgress::copying(const std::string& aPath, std::int64_t) {
  std::lock_guard guard(stateLock_);
  // Before planned, copying and advanced only collect state; nothing is shown until the totals are
  // known.
  underWay_.push_back(aPath);
  state_.name = aPath;
  if (planned_) show(state());
}

void MirrorProgress::advanced(std::int64_t aBytes) {
  std::lock_guard guard(stateLock_);
  state_.doneBytes += aBytes;
  if (planned_) show(state());
}

void MirrorProgress::fileDone(const std::string& aPath) {
  std::lock_guard guard(stateLock_);
  ++state_.filesDone;
  // Removes the last matching entry by searching from the back; std::next(found).base() is the
  // forward iterator to that same element. The shown name falls back to the newest file still
  // under way, or to the finished one when none remain. Example: with a, b, c under way,
  // fileDone(b) leaves a, c and shows c.
  const auto found = std::find(underWay_.rbegin(), underWay_.rend(), aPath);
  if (found != underWay_.rend()) underWay_.erase(std::next(found).base());
  state_.name = underWay_.empty() ? aPath : underWay_.back();
  if (!planned_) return;
  // Reaching the planned count ends the display, so a later finished changes nothing on screen.
  if (state_.filesDone >= state_.filesTotal) {
    end(state());
  } else {
    show(state());
  }
}

void MirrorProgress::finished() {
  std::lock_guard guard(stateLock_);
  // A run that never planned, or planned zero files, stops without a closing line.
  if (planned_ && state_.filesTotal > 0) {
    end(state());
  } else {
    stop();
  }
}

ProgressState MirrorProgress::state() const {
  ProgressState state = state_;
  state.tree = true;
  state.bytesPerSecond = BytesPerSecond(state.doneBytes, start_);
  return state;
}

}  // namespace flk::client
