// flk's progress display: the lines it draws at every terminal width, when
// it shows anything at all, and that a message never lands on a bar.

#include <gtest/gtest.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/UniqueFd.h"
#include "cli/Progress.h"
#include "support/PseudoTerminal.h"

namespace flk::client {
namespace {

using namespace std::chrono_literals;
using test::RenderTerminal;

// Sizes are shown in binary units ("120.0 MiB"), while rates are decimal: 85e6 bytes per second
// prints as "85 MB/s".
constexpr std::int64_t kMiB = 1024 * 1024;
// Longer than the display waits between two redraws of a bar.
constexpr auto kPastBarInterval = 150ms;

// At 90 characters, the name is wider than an 80-column terminal, so the truncation cases have to
// cut it.
const std::string kLongName = "backup/2026-12/" + std::string(60, 'x') + "/disk-image.raw";

// A state for one file. Tree builds on it and adds the tree flag and the file counts.
ProgressState Single(std::string aName, std::int64_t aDone, std::int64_t aTotal, double aRate) {
  ProgressState state;
  state.name = std::move(aName);
  state.doneBytes = aDone;
  state.totalBytes = aTotal;
  state.bytesPerSecond = aRate;
  return state;
}

ProgressState Tree(std::string aName, std::int64_t aFilesDone, std::int64_t aFilesTotal, std::int64_t aDone,
                   std::int64_t aTotal, double aRate) {
  ProgressState state = Single(std::move(aName), aDone, aTotal, aRate);
  state.tree = true;
  state.filesDone = aFilesDone;
  state.filesTotal = aFilesTotal;
  return state;
}

// The columns a line takes at most: one for ASCII, two for any other
// character.
int Columns(const std::string& aLine) {
  // Only lead bytes are counted; continuation bytes (10xxxxxx) add nothing. So "é" (C3 A9) counts
  // as 2, and a stray byte such as 0xFF also counts as 2. This gives an upper bound on the width,
  // not an exact one.
  int columns = 0;
  for (const char c : aLine) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      columns += 1;
    } else if ((byte & 0xC0) != 0x80) {
      columns += 2;
    }
  }
  return columns;
}

// 120 of 300 MiB is 40%. The remaining 180 MiB at 85e6 B/s takes about 2.2 s, shown as "0:02
// left". The bar holds at most 40 cells, filled in proportion: 40% of 40 gives 16 '=' and a '>'.
// As the width falls, the bar shrinks and then disappears, then the rate, then the sizes, then the
// name. At 4 columns "40%" still fits in three; at 3 only "40" fits; at 1, nothing does.
TEST(ProgressBarLine, PartsGiveWayInOrderAsTheTerminalNarrows) {
  const ProgressState single = Single("disk.img", 120 * kMiB, 300 * kMiB, 85e6);
  const ProgressState tree = Tree("photos/2026/IMG_2041.jpg", 12, 40, 120 * kMiB, 300 * kMiB, 85e6);
  const struct {
    ProgressState state;
    int columns;
    std::string line;
  } cases[] = {
      {single, 200, "disk.img 40% [================>                       ] 120.0 MiB/300.0 MiB 85 MB/s 0:02 left"},
      {single, 80, "disk.img 40% [==========>               ] 120.0 MiB/300.0 MiB 85 MB/s 0:02 left"},
      {single, 50, "disk.img 40% 120.0 MiB/300.0 MiB 0:02 left"},
      {single, 20, "40% 0:02 left"},
      {single, 4, "40%"},
      {single, 3, "40"},
      {single, 1, ""},
      {single, 0, ""},
      // A long name keeps its end; it goes before the bar grows, and after
      // the bar and the rate.
      {Single(kLongName, 120 * kMiB, 300 * kMiB, 85e6), 200,
       kLongName + " 40% [================>                       ] 120.0 MiB/300.0 MiB 85 MB/s 0:02 left"},
      {Single(kLongName, 120 * kMiB, 300 * kMiB, 85e6), 80,
       "...xxxxxx/disk-image.raw 40% [====>     ] 120.0 MiB/300.0 MiB 85 MB/s 0:02 left"},
      {Single(kLongName, 120 * kMiB, 300 * kMiB, 85e6), 50, "...sk-image.raw 40% 120.0 MiB/300.0 MiB 0:02 left"},
      // A tree: files first, the current file last.
      {tree, 200,
       "12/40 files 40% [================>                       ] 120.0 MiB/300.0 MiB 85 MB/s 0:02 left "
       "photos/2026/IMG_2041.jpg"},
      {tree, 80, "12/40 files 40% [====>     ] 120.0 MiB/300.0 MiB 85 MB/s 0:02 left ..._2041.jpg"},
      {tree, 50, "12/40 files 40% 120.0 MiB/300.0 MiB 0:02 left"},
      {tree, 20, "12/40 files 40%"},
      // Nothing to copy is complete.
      {Single("empty", 0, 0, 0), 80, "empty 100% [========================================] 0 B/0 B"},
      {Single("empty", 0, 0, 0), 20, "empty 100% 0 B/0 B"},
      {Tree("", 0, 0, 0, 0, 0), 50, "0/0 files 100% [========================] 0 B/0 B"},
      // No rate yet: no time left either.
      {Single("disk.img", 120 * kMiB, 300 * kMiB, 0), 80,
       "disk.img 40% [================>                       ] 120.0 MiB/300.0 MiB"},
      {Single("disk.img", 120 * kMiB, 300 * kMiB, 0), 20, "40% 120.0 MiB"},
      // A name cannot move the cursor or clear the screen.
      {Single("evil\r\033[2Jname\n.bin", 120 * kMiB, 300 * kMiB, 85e6), 80,
       "evil??[2Jname?.bin 40% [======>         ] 120.0 MiB/300.0 MiB 85 MB/s 0:02 left"},
  };
  // A mismatch reports the width and the name, so the failing case can be found in the table.
  for (const auto& item : cases) {
    EXPECT_EQ(FormatProgressBar(item.state, item.columns), item.line)
        << item.columns << " columns, " << item.state.name;
  }
}

// Every width from 0 to 220 is tried against awkward states: days left, wide and invalid UTF-8, an
// empty name, more done than planned, and very large tree counts. The line must leave one column
// unused and contain no control bytes. Above 5 columns, it must still show the percentage.
TEST(ProgressBarLine, NeverWiderThanTheTerminalLessOneColumn) {
  const ProgressState states[] = {
      Single("disk.img", 120 * kMiB, 300 * kMiB, 85e6),
      Single(kLongName, 1, 300 * kMiB, 1),  // days left
      Single("Ünïcødé-名前-" + kLongName, 299 * kMiB, 300 * kMiB, 2e9),
      Single("bad\xff\xfe utf-8 \xc3", 5, 10, 1e3),
      Single("", 0, 0, 0),
      Single("more-done-than-planned", 400 * kMiB, 300 * kMiB, 85e6),
      Tree(kLongName, 123456, 7654321, 5'000'000'000'000, 9'000'000'000'000, 3e8),
      Tree("", 0, 0, 0, 0, 0),
  };
  for (const ProgressState& state : states) {
    for (int columns = 0; columns <= 220; ++columns) {
      const std::string line = FormatProgressBar(state, columns);
      // The max keeps a width of 0 from asking for a negative bound; an empty line is the only
      // thing that passes.
      EXPECT_LE(Columns(line), std::max(columns - 1, 0)) << columns << " columns: " << line;
      for (const char c : line) {
        // ASSERT stops at the first control byte, so one bad state does not report every later
        // width.
        ASSERT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7F) << columns << " columns: " << line;
      }
      if (columns > 5) {
        EXPECT_NE(line.find('%'), std::string::npos) << columns << " columns: " << line;
      }
    }
  }
}

// Only what is known is printed. A rate of 0 leaves out both the rate and the time left. A
// finished file (300 of 300 MiB) keeps its rate but has no time left. A tree line puts the counts
// first and the current file last.
TEST(ProgressPlainLine, SaysWhatIsKnown) {
  const struct {
    ProgressState state;
    std::string line;
  } cases[] = {
      {Single("disk.img", 120 * kMiB, 300 * kMiB, 85e6), "disk.img: 120.0 MiB of 300.0 MiB (40%), 85 MB/s, 0:02 left"},
      {Single("disk.img", 120 * kMiB, 300 * kMiB, 0), "disk.img: 120.0 MiB of 300.0 MiB (40%)"},
      {Single("disk.img", 300 * kMiB, 300 * kMiB, 85e6), "disk.img: 300.0 MiB of 300.0 MiB (100%), 85 MB/s"},
      {Single("empty", 0, 0, 0), "empty: 0 B of 0 B (100%)"},
      {Single("line\nbreak", 0, 0, 0), "line?break: 0 B of 0 B (100%)"},
      {Tree("photos/IMG_2041.jpg", 12, 40, 120 * kMiB, 300 * kMiB, 85e6),
       "12/40 files, 120.0 MiB of 300.0 MiB (40%), 85 MB/s, 0:02 left, photos/IMG_2041.jpg"},
      {Tree("", 0, 0, 0, 0, 0), "0/0 files, 0 B of 0 B (100%)"},
  };
  for (const auto& item : cases) EXPECT_EQ(FormatProgressLine(item.state), item.line);
}

// Durations are rounded to the nearest second, so 7.4 gives 0:07 and 59.6 gives 1:00. They show
// m:ss below an hour and h:mm:ss from an hour on: 3723 s is 1:02:03. Negative values clamp to
// 0:00, while huge values and NaN cap at 99:59:59.
TEST(ProgressPlainLine, DurationsInMinutesOrHoursAndBounded) {
  const struct {
    double seconds;
    std::string text;
  } cases[] = {{0, "0:00"},          {7.4, "0:07"},        {59.6, "1:00"},
               {723, "12:03"},       {3723, "1:02:03"},    {-5, "0:00"},
               {1e300, "99:59:59"},  {std::nan(""), "99:59:59"}};
  for (const auto& item : cases) EXPECT_EQ(FormatDuration(item.seconds), item.text) << item.seconds;
}

// JSON output or Quiet turns progress off whatever else is set. Otherwise, a terminal always gets
// the bar, with or without the progress option. Without a terminal, plain lines appear only when
// progress is asked for.
TEST(ProgressMode, ShownOnATerminalOrWhenAskedButNeverWithJsonOrQuiet) {
  const struct {
    bool json;
    Verbosity verbosity;
    bool progress;
    bool terminal;
    ProgressMode mode;
  } cases[] = {
      {false, Verbosity::Normal, false, true, ProgressMode::Bar},
      {false, Verbosity::Verbose, false, true, ProgressMode::Bar},
      {false, Verbosity::Normal, true, true, ProgressMode::Bar},
      {false, Verbosity::Normal, false, false, ProgressMode::Off},
      {false, Verbosity::Normal, true, false, ProgressMode::Lines},
      {true, Verbosity::Normal, true, true, ProgressMode::Off},
      {true, Verbosity::Normal, true, false, ProgressMode::Off},
      {false, Verbosity::Quiet, true, true, ProgressMode::Off},
      {false, Verbosity::Quiet, true, false, ProgressMode::Off},
  };
  for (const auto& item : cases) {
    GlobalOptions options;
    options.json = item.json;
    options.verbosity = item.verbosity;
    options.progress = item.progress;
    EXPECT_EQ(ChooseProgressMode(options, item.terminal), item.mode)
        << "json " << item.json << ", progress " << item.progress << ", terminal " << item.terminal;
  }
}

// A display writing into strings, on a terminal whose width a test sets.
struct Captured {
  // An atomic, so a test can narrow the width while whichever thread redraws reads it through
  // width().
  std::ostringstream error;
  std::ostringstream output;
  std::atomic<int> columns{50};
  // The callable captures this, so the Captured object must outlive the display it is given to.
  // Each test declares it first for that reason.
  ProgressDisplay::Columns width() {
    return [this] { return columns.load(); };
  }
};

// Progress and messages share one stream here, as on a real terminal. The sleep passes the redraw
// interval, so advanced() draws the bar at 10%. printLine then has to leave the message on its own
// line with the bar redrawn below it: two rendered lines.
TEST(ProgressDisplayBar, MessagesLandOnCleanLinesAndTheBarComesBack) {
  Captured captured;
  {
    ProgressReporter progress(ProgressMode::Bar, captured.error, captured.error, captured.width());
    progress.started("disk.img", 100 * kMiB);
    std::this_thread::sleep_for(kPastBarInterval);
    progress.advanced(10 * kMiB);
    ASSERT_NE(captured.error.str().find("10%"), std::string::npos) << captured.error.str();
    progress.printLine(ProgressDisplay::Stream::Error, "flk: get: a warning");
    const test::TerminalScreen during = RenderTerminal(captured.error.str());
    ASSERT_EQ(during.lines.size(), 2u) << captured.error.str();
    EXPECT_EQ(during.lines[0], "flk: get: a warning");
    EXPECT_EQ(during.lines[1].substr(0, 12), "disk.img 10%");
    // The window narrows: the next redraw follows it.
    captured.columns = 20;
    std::this_thread::sleep_for(kPastBarInterval);
    progress.advanced(10 * kMiB);
    // rfind('\r') keeps only the last redraw, which must fit in 19 columns once the width is 20.
    EXPECT_LE(RenderTerminal(captured.error.str().substr(captured.error.str().rfind('\r'))).widestWrite, 19);
  }
  // Gone with the display, as when a command throws.
  const test::TerminalScreen after = RenderTerminal(captured.error.str());
  // Leaving the block destroys the reporter without finished(), yet the screen still ends on a
  // clean line and no write went past 49 columns.
  EXPECT_TRUE(after.onCleanLine()) << captured.error.str();
  EXPECT_EQ(after.lines.size(), 2u);
  EXPECT_LE(after.widestWrite, 49);
}

TEST(ProgressDisplayBar, FinishedCopyLeavesNoBarAndResultsGoToTheirStream) {
  Captured captured;
  ProgressReporter progress(ProgressMode::Bar, captured.error, captured.output, captured.width());
  progress.started("disk.img", 100 * kMiB);
  std::this_thread::sleep_for(kPastBarInterval);
  progress.advanced(100 * kMiB);
  progress.printLine(ProgressDisplay::Stream::Output, "copied disk.img");
  // A result line goes to the output stream untouched, with a newline and no bar codes mixed in.
  EXPECT_EQ(captured.output.str(), "copied disk.img\n");
  EXPECT_FALSE(RenderTerminal(captured.error.str()).onCleanLine()) << "the bar is drawn again";
  // finished() erases the bar, which printLine had just drawn again.
  progress.finished();
  EXPECT_TRUE(RenderTerminal(captured.error.str()).onCleanLine()) << captured.error.str();
  // Nothing more once the copy is over.
  const std::string ended = captured.error.str();
  std::this_thread::sleep_for(kPastBarInterval);
  progress.advanced(1);
  // After finished(), even a later advance past the redraw interval writes nothing.
  EXPECT_EQ(captured.error.str(), ended);
}

// There is no sleep here, so no redraw interval passes between start and finish. The screen ends
// clean, with a single line.
TEST(ProgressDisplayBar, ShortCopyLeavesNothingBehind) {
  Captured captured;
  {
    ProgressReporter progress(ProgressMode::Bar, captured.error, captured.output, captured.width());
    progress.started("small", 10);
    progress.advanced(10);
    progress.finished();
  }
  const test::TerminalScreen screen = RenderTerminal(captured.error.str());
  EXPECT_TRUE(screen.onCleanLine());
  EXPECT_EQ(screen.lines.size(), 1u);
}

TEST(ProgressDisplayLines, OneLineAtTheEndOfAShortCopyAndNoneWhenOff) {
  for (const ProgressMode mode : {ProgressMode::Lines, ProgressMode::Off}) {
    Captured captured;
    {
      ProgressReporter progress(mode, captured.error, captured.output, captured.width());
      progress.started("disk.img", 3 * kMiB);
      progress.advanced(kMiB);
      progress.printLine(ProgressDisplay::Stream::Error, "a message");
      progress.advanced(2 * kMiB);
      progress.finished();
    }
    const std::string error = captured.error.str();
    if (mode == ProgressMode::Lines) {
      // rfind with position 0 tests that the stream starts with the message, followed by the one
      // final progress line.
      EXPECT_EQ(error.rfind("a message\ndisk.img: 3.0 MiB of 3.0 MiB (100%)", 0), 0u) << error;
      // Two newlines in all: the message and the final line. No intermediate progress lines are
      // printed.
      EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), 2) << error;
    } else {
      EXPECT_EQ(captured.error.str(), "a message\n");
    }
    // Neither mode ever returns the cursor with '\r'; that only happens when a bar is redrawn.
    EXPECT_EQ(captured.error.str().find('\r'), std::string::npos);
  }
}

TEST(MirrorProgressDisplay, CountsFilesAndBytesFromManyThreadsAndEndsWithTheLastFile) {
  constexpr int kThreads = 4;
  constexpr int kFilesEach = 50;
  constexpr std::int64_t kFileSize = 3 * 4096;
  Captured captured;
  MirrorProgress progress(ProgressMode::Lines, captured.error, captured.output, captured.width());
  progress.planned(kThreads * kFilesEach, kThreads * kFilesEach * kFileSize);
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      for (int f = 0; f < kFilesEach; ++f) {
        const std::string path = "t" + std::to_string(t) + "/f" + std::to_string(f);
        progress.copying(path, kFileSize);
        for (int block = 0; block < 3; ++block) progress.advanced(kFileSize / 3);
        if (f % 10 == 0) progress.printLine(ProgressDisplay::Stream::Output, "copy " + path);
        progress.fileDone(path);
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  const std::string error = captured.error.str();
  const std::string output = captured.output.str();
  EXPECT_EQ(error.rfind("200/200 files, 2.3 MiB of 2.3 MiB (100%)", 0), 0u) << error;
  // In Lines mode the many concurrent updates yield a single line, written when the last file is
  // done.
  EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), 1) << error;
  EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), kThreads * kFilesEach / 10);
  // The count reached its planned total at the last fileDone, so a later finished() adds nothing.
  progress.finished();  // after the end: nothing more
  EXPECT_EQ(captured.error.str(), error);
}

// Not planning and planning zero files both end without any line.
TEST(MirrorProgressDisplay, NothingPlannedSaysNothing) {
  // A dry run is never planned; a tree that is up to date plans nothing.
  for (const bool plan : {false, true}) {
    Captured captured;
    MirrorProgress progress(ProgressMode::Lines, captured.error, captured.output, captured.width());
    if (plan) progress.planned(0, 0);
    progress.finished();
    EXPECT_EQ(captured.error.str(), "") << plan;
  }
}

TEST(MirrorProgressDisplay, BarShowsTheFileUnderWayAndClearsWhenDone) {
  Captured captured;
  captured.columns = 80;
  MirrorProgress progress(ProgressMode::Bar, captured.error, captured.output, captured.width());
  progress.planned(2, 2 * kMiB);
  progress.copying("a/first.bin", kMiB);
  progress.copying("b/second.bin", kMiB);
  progress.advanced(kMiB);
  progress.fileDone("b/second.bin");
  std::this_thread::sleep_for(kPastBarInterval);
  progress.advanced(kMiB / 2);
  const test::TerminalScreen during = RenderTerminal(captured.error.str());
  EXPECT_EQ(during.lines.back().rfind("1/2 files 75%", 0), 0u) << during.lines.back();
  EXPECT_NE(during.lines.back().find("a/first.bin"), std::string::npos) << during.lines.back();
  progress.fileDone("a/first.bin");
  // The last planned file being done is enough to clear the bar; finished() is not called.
  EXPECT_TRUE(RenderTerminal(captured.error.str()).onCleanLine()) << captured.error.str();
}

// A pseudo-terminal reporting 77 columns stands for a terminal, and a pipe for anything that is
// not one.
TEST(TerminalWidth, FromTheTerminalElseColumnsElseEighty) {
  struct winsize size {};
  size.ws_col = 77;
  size.ws_row = 24;
  int controller = -1;
  int terminal = -1;
  ASSERT_EQ(::openpty(&controller, &terminal, nullptr, nullptr, &size), 0);
  const UniqueFd controllerFd(controller);
  const UniqueFd terminalFd(terminal);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const UniqueFd readEnd(fds[0]);
  const UniqueFd writeEnd(fds[1]);
  // The value is copied, because setenv may overwrite the storage that getenv's pointer refers to.
  const char* const saved = std::getenv("COLUMNS");
  const std::string savedColumns = saved ? saved : "";

  ::setenv("COLUMNS", "123", 1);
  // A terminal's own size wins over COLUMNS; a pipe falls back to COLUMNS, and then to 80 when
  // COLUMNS is not a number or is unset.
  EXPECT_EQ(TerminalColumns(terminalFd.get()), 77);
  EXPECT_EQ(TerminalColumns(readEnd.get()), 123);
  ::setenv("COLUMNS", "wide", 1);
  EXPECT_EQ(TerminalColumns(readEnd.get()), 80);
  ::unsetenv("COLUMNS");
  EXPECT_EQ(TerminalColumns(readEnd.get()), 80);
  // A terminal that does not know its size.
  size.ws_col = 0;
  ASSERT_EQ(::ioctl(terminalFd.get(), TIOCSWINSZ, &size), 0);
  // A terminal that reports 0 columns is treated as having no size, giving 80.
  EXPECT_EQ(TerminalColumns(terminalFd.get()), 80);

  // If COLUMNS was unset before the test, it stays unset, since it was already removed above.
  if (saved != nullptr) ::setenv("COLUMNS", savedColumns.c_str(), 1);
}

}  // namespace
}  // namespace flk::client
