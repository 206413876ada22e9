// flk's progress display as a person sees it: in a narrow terminal window,
// when a copy is interrupted, and (not) in a pipe or a cron job's mail.

#include <signal.h>

#include <filesystem>

#include "cli/FlkEndToEnd.h"
#include "support/PseudoTerminal.h"

namespace flk {
namespace {

using namespace std::chrono_literals;
using test::FlkE2EServed;
using test::FlkResult;
using test::PseudoTerminalProcess;
using test::RenderTerminal;
using test::TerminalScreen;

namespace fs = std::filesystem;

constexpr std::int64_t kMiB = 1024 * 1024;
constexpr int kColumns = 50;
constexpr auto kRunLimit = 60s;

// A sparse file: made at once, yet long enough to copy that the bar is
// drawn many times.
void MakeSparseFile(const std::string& aPath, std::int64_t aSize) {
  test::WriteFile(aPath, "");
  fs::resize_file(aPath, static_cast<std::uintmax_t>(aSize));
}

// The lines the bar was drawn as: every "\r" LINE "\033[K" with a LINE.
std::vector<std::string> BarDraws(const std::string& aOutput) {
  std::vector<std::string> draws;
  std::size_t start = aOutput.find('\r');
  while (start != std::string::npos) {
    const std::size_t end = aOutput.find_first_of("\r\n", start + 1);
    const std::string segment = aOutput.substr(start + 1, end == std::string::npos ? end : end - start - 1);
    const std::size_t clear = segment.find("\033[K");
    if (clear != std::string::npos && clear > 0) draws.push_back(segment.substr(0, clear));
    start = end == std::string::npos ? end : aOutput.find('\r', end);
  }
  return draws;
}

// Characters as a terminal counts them (a UTF-8 sequence once); a draw has
// no escape sequences of its own.
int Width(const std::string& aText) {
  int width = 0;
  for (const char c : aText) width += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return width;
}

// Checks that a bar was drawn in `aOutput` and that every draw fits the
// terminal and holds `aPart`.
void ExpectBarDrawsFit(const std::string& aOutput, const std::string& aPart) {
  const std::vector<std::string> draws = BarDraws(aOutput);
  EXPECT_FALSE(draws.empty()) << "no bar drawn: " << aOutput;
  for (const std::string& draw : draws) {
    EXPECT_LE(Width(draw), kColumns - 1) << draw;
    EXPECT_NE(draw.find(aPart), std::string::npos) << draw;
  }
}

class FlkProgressE2E : public FlkE2EServed {
 protected:
  // flk on a terminal kColumns wide whose COLUMNS says otherwise: the
  // terminal's own width must win.
  std::unique_ptr<PseudoTerminalProcess> StartOnTerminal(const std::vector<std::string>& aArgs) const {
    std::vector<std::string> line = {"--host", "127.0.0.1", "--port", std::to_string(daemon_.port())};
    line.insert(line.end(), aArgs.begin(), aArgs.end());
    return std::make_unique<PseudoTerminalProcess>(FLK_BINARY, line, kColumns,
                                                   std::vector<std::string>{"COLUMNS=200", "TERM=xterm"});
  }
};

TEST_F(FlkProgressE2E, BarFitsANarrowTerminalAndLeavesACleanLine) {
  const std::string remote = Remote("a-file-with-a-name-longer-than-the-window-is-wide.bin");
  MakeSparseFile(remote, 512 * kMiB);
  const auto flk = StartOnTerminal({"--no-channel", "get", remote, Local("copy.bin")});
  const int status = flk->Wait(std::chrono::duration_cast<std::chrono::seconds>(kRunLimit));
  const std::string& output = flk->output();
  ASSERT_EQ(status, 0) << output;

  ExpectBarDrawsFit(output, "%");
  // The bar is gone: nothing of it is left on the screen, and the result
  // stands on lines of its own.
  const TerminalScreen screen = RenderTerminal(output);
  EXPECT_TRUE(screen.onCleanLine()) << output;
  for (const std::string& line : screen.lines) EXPECT_EQ(line.find("/512.0 MiB"), std::string::npos) << line;
  EXPECT_EQ(fs::file_size(Local("copy.bin")), static_cast<std::uintmax_t>(512 * kMiB));
}

TEST_F(FlkProgressE2E, MirrorShowsTheWholeRunAndItsLinesStandAlone) {
  constexpr int kFiles = 4;
  fs::create_directories(Local("tree/sub"));
  for (int i = 0; i < kFiles; ++i) MakeSparseFile(Local("tree/sub/part-" + std::to_string(i) + ".bin"), 128 * kMiB);
  const auto flk = StartOnTerminal({"-v", "--no-channel", "mirror", Local("tree"), Remote("tree")});
  const int status = flk->Wait(std::chrono::duration_cast<std::chrono::seconds>(kRunLimit));
  const std::string& output = flk->output();
  ASSERT_EQ(status, 0) << output;

  ExpectBarDrawsFit(output, "/4 files");
  // Every line printed while the bar was up starts where a line starts.
  const TerminalScreen screen = RenderTerminal(output);
  EXPECT_TRUE(screen.onCleanLine()) << output;
  int copied = 0;
  for (const std::string& line : screen.lines) {
    EXPECT_EQ(line.find(" files "), std::string::npos) << line;
    if (line.find("copied sub/") != std::string::npos) {
      EXPECT_EQ(line.rfind("copied sub/part-", 0), 0u) << line;
      ++copied;
    }
  }
  EXPECT_EQ(copied, kFiles) << output;
}

TEST_F(FlkProgressE2E, InterruptedCopyPrintsItsErrorOnALineOfItsOwn) {
  const std::string remote = Remote("big.bin");
  MakeSparseFile(remote, 2048 * kMiB);
  const auto flk = StartOnTerminal({"--no-channel", "get", remote, Local("copy.bin")});
  ASSERT_TRUE(flk->ReadUntil([](const std::string& aOutput) { return !BarDraws(aOutput).empty(); }, kRunLimit))
      << flk->output();
  flk->Signal(SIGINT);
  const int status = flk->Wait(std::chrono::duration_cast<std::chrono::seconds>(kRunLimit));
  const std::string& output = flk->output();
  EXPECT_NE(status, 0) << output;

  const TerminalScreen screen = RenderTerminal(output);
  EXPECT_TRUE(screen.onCleanLine()) << output;
  ASSERT_GE(screen.lines.size(), 2u) << output;
  const std::string& last = screen.lines[screen.lines.size() - 2];
  EXPECT_EQ(last.rfind("flk: get: ", 0), 0u) << output;
  for (const std::string& line : screen.lines) EXPECT_EQ(line.find('%'), std::string::npos) << line;
}

TEST_F(FlkProgressE2E, NoProgressInAPipeUnlessAskedFor) {
  const std::string remote = Remote("file.bin");
  MakeSparseFile(remote, 64 * kMiB);
  const struct {
    std::vector<std::string> options;
    bool progress;
  } cases[] = {
      {{}, false},
      {{"--progress"}, true},
      {{"--progress", "--json"}, false},
      {{"--progress", "-q"}, false},
  };
  for (const auto& item : cases) {
    std::vector<std::string> args = item.options;
    args.insert(args.end(), {"--no-channel", "get", remote, Local("copy.bin")});
    const FlkResult run = Flk(args);
    const std::string what = testing::PrintToString(item.options);
    EXPECT_EQ(run.status, 0) << what << ": " << run.err;
    EXPECT_EQ(run.err.find('\r'), std::string::npos) << what << ": " << run.err;
    EXPECT_EQ(run.err.find('\033'), std::string::npos) << what << ": " << run.err;
    if (item.progress) {
      EXPECT_NE(run.err.find("file.bin: 64.0 MiB of 64.0 MiB (100%)"), std::string::npos) << what << ": " << run.err;
    } else {
      EXPECT_EQ(run.err, "") << what;
    }
  }
}

}  // namespace
}  // namespace flk
