#pragma once
// Progress of copies on standard error, and the one way for a command to
// print lines while progress may be shown.
//
// ProgressDisplay owns the progress line. On a terminal (ProgressMode::Bar)
// it is one line redrawn in place ("\r", the line, "\033[K") at most ten
// times a second, fitted to the terminal's width as it is at each redraw
// (so a resized window is followed), and cleared when the copy ends or the
// display goes away: a command that throws leaves a clean line for the
// error main prints. Elsewhere, when asked for (ProgressMode::Lines), it is
// a plain line every five seconds and one when the copy ends. printLine
// prints a message (a result, a -v line, an error) on a line of its own: a
// bar that is up is cleared first and drawn again after it.
//
// ProgressReporter feeds it from one file's copy (TransferObserver),
// MirrorProgress from a tree's (MirrorObserver): files and bytes of the
// whole run, and the name of the file being copied.
//
// Thread safety: every member function may be called from any thread. An
// observer holds its own lock while it hands a state to the display, which
// takes the display's lock (in that order only); the display's lock is held
// while it writes, so lines never interleave.

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cli/CommandLine.h"
#include "cli/ProgressLine.h"
#include "client/FileTransfer.h"
#include "client/Mirror.h"

namespace flk::client {

enum class ProgressMode {
  Off,    // nothing shown
  Bar,    // a line redrawn in place on a terminal
  Lines,  // a plain line now and then
};

// --json and -q: Off; standard error a terminal: Bar; --progress: Lines;
// otherwise Off.
ProgressMode ChooseProgressMode(const GlobalOptions& aOptions, bool aStandardErrorIsTerminal);
// The same for this process's standard error.
ProgressMode ProgressModeFor(const GlobalOptions& aOptions);

// The columns of the terminal on `aFd`; where it has none (not a terminal,
// or a size of 0), the positive number in COLUMNS, else 80.
int TerminalColumns(int aFd);

class ProgressDisplay {
 public:
  enum class Stream { Output, Error };
  using Columns = std::function<int()>;

  // Writes the bar and plain lines to `aError`; printLine writes to
  // `aOutput` or `aError`. `aColumns` gives the terminal's width at each
  // redraw.
  explicit ProgressDisplay(ProgressMode aMode);
  ProgressDisplay(ProgressMode aMode, std::ostream& aError, std::ostream& aOutput, Columns aColumns);
  // Clears a bar that is up.
  ~ProgressDisplay();
  ProgressDisplay(const ProgressDisplay&) = delete;
  ProgressDisplay& operator=(const ProgressDisplay&) = delete;

  ProgressMode mode() const noexcept { return mode_; }

  // `aLine` and a line feed on its own line of `aStream`, whatever the mode.
  void printLine(Stream aStream, std::string_view aLine);
  // Shows `aState` if the last showing (or the display's start) is long
  // enough ago: 100 ms for a bar, 5 s for plain lines. Nothing after end()
  // or stop().
  void show(const ProgressState& aState);
  // The copy is over: a bar is cleared, plain lines end with `aState`.
  // Later calls of show, end and stop do nothing.
  void end(const ProgressState& aState);
  // The same without a closing line (nothing was copied).
  void stop();

 private:
  using Clock = std::chrono::steady_clock;

  // Under lock_.
  void finish(const ProgressState* aFinal);
  void draw(const ProgressState& aState);
  void clearBar();

  const ProgressMode mode_;
  std::ostream& error_;
  std::ostream& output_;
  const Columns columns_;
  std::mutex lock_;  // guards everything below and the writes to both streams
  Clock::time_point lastShown_;
  ProgressState last_;  // what the bar shows
  bool barUp_ = false;
  bool ended_ = false;
};

// The progress of one file's copy.
class ProgressReporter final : public ProgressDisplay, public TransferObserver {
 public:
  using ProgressDisplay::ProgressDisplay;

  void started(const std::string& aName, std::int64_t aTotalBytes) override;
  void advanced(std::int64_t aBytes) override;
  // Shown as the file's name with " (signature)" and the bytes signed.
  void signing(std::int64_t aDone, std::int64_t aTotal) override;
  void finished() override;

 private:
  using Clock = std::chrono::steady_clock;

  // Under stateLock_.
  ProgressState state() const;

  std::mutex stateLock_;  // guards everything below
  std::string name_;      // as started
  ProgressState state_;
  Clock::time_point start_ = Clock::now();
};

// The progress of a mirror run: files and bytes done of those planned, the
// rate, the time left and the file being copied (the latest started of
// those under way). It ends when the last planned file is done, or at
// finished(); silently when nothing was planned (a dry run, nothing to
// copy).
class MirrorProgress final : public ProgressDisplay, public MirrorObserver {
 public:
  using ProgressDisplay::ProgressDisplay;

  void planned(std::int64_t aFiles, std::int64_t aBytes) override;
  void copying(const std::string& aPath, std::int64_t aSize) override;
  void advanced(std::int64_t aBytes) override;
  void fileDone(const std::string& aPath) override;
  // The run is over (for one that stopped before all its files were done).
  void finished();

 private:
  using Clock = std::chrono::steady_clock;

  // Under stateLock_.
  ProgressState state() const;

  std::mutex stateLock_;  // guards everything below
  bool planned_ = false;
  ProgressState state_;
  std::vector<std::string> underWay_;  // in the order they were started
  Clock::time_point start_ = Clock::now();
};

}  // namespace flk::client
