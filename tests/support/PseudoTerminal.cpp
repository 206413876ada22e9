/*
 * Starts a program on a pseudo-terminal with forkpty, collects what it writes through the
 * controlling side, and turns such output into what a terminal window shows. ReadSome is the
 * single read step: ReadUntil and Wait both loop over it against a deadline. closed_, set once the
 * program's side is gone, stops further reads; waited_, set by Wait, keeps Signal and the
 * destructor away from a process that has been reaped. RenderTerminal stands apart as a pure
 * function over captured text.
 */
#include "support/PseudoTerminal.h"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <thread>

#include "support/Process.h"

namespace flk::test {

PseudoTerminalProcess::PseudoTerminalProcess(const std::string& executable, const std::vector<std::string>& args,
                                             int columns, const std::vector<std::string>& environment) {
  // Everything the child needs is prepared before fork.
  std::vector<std::string> argv{executable};
  argv.insert(argv.end(), args.begin(), args.end());
  // The pointer arrays point into argv and entries, which stay unchanged in the child until
  // execve, so they are built here, before fork.
  std::vector<char*> argvPointers = ExecPointers(argv);
  std::vector<std::string> entries = ChildEnvironment(environment);
  std::vector<char*> entryPointers = ExecPointers(entries);
  struct winsize size {};
  size.ws_col = static_cast<unsigned short>(columns);
  size.ws_row = 24;
  int terminal = -1;
  // The child gets the terminal side as standard input, output and error; the window is always 24
  // rows high and `columns` wide.
  pid_ = ::forkpty(&terminal, nullptr, nullptr, &size);
  if (pid_ < 0) throw std::runtime_error("forkpty failed");
  if (pid_ == 0) {
    ::execve(executable.c_str(), argvPointers.data(), entryPointers.data());
    ::_exit(127);
  }
  terminal_ = UniqueFd(terminal);
}

PseudoTerminalProcess::~PseudoTerminalProcess() {
  // Once Wait has reaped the program its pid may belong to another process, so it is neither
  // killed nor waited for again.
  if (waited_ || pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

void PseudoTerminalProcess::Signal(int signal) const {
  if (!waited_) ::kill(pid_, signal);
}

bool PseudoTerminalProcess::ReadSome(std::chrono::steady_clock::time_point deadline) {
  if (closed_) return false;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  pollfd entry{terminal_.get(), POLLIN, 0};
  // A deadline already past gives a zero time-out, so poll only checks and returns at once.
  const int ready = ::poll(&entry, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
  // A poll time-out or interruption still counts as more output to come; the callers check the
  // deadline themselves. Any other poll error ends reading.
  if (ready <= 0) return ready == 0 || errno == EINTR;
  char buffer[65536];
  const ssize_t got = ::read(terminal_.get(), buffer, sizeof buffer);
  if (got > 0) {
    output_.append(buffer, static_cast<std::size_t>(got));
    return true;
  }
  // Anything else, a read of 0 or an error such as EIO, means the program's side is closed, and no
  // later call reads again.
  if (got < 0 && errno == EINTR) return true;
  // EIO: the program's side of the terminal is closed.
  closed_ = true;
  return false;
}

bool PseudoTerminalProcess::ReadUntil(const std::function<bool(const std::string&)>& done,
                                      std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done(output_)) {
    // Stops at the deadline or at the end of the output, then reports whether what was read so far
    // satisfies `done`.
    if (std::chrono::steady_clock::now() >= deadline || !ReadSome(deadline)) return done(output_);
  }
  return true;
}

int PseudoTerminalProcess::Wait(std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Draining keeps collecting output until the program closes the terminal, which also stops it
  // blocking on a full terminal buffer.
  while (std::chrono::steady_clock::now() < deadline && ReadSome(deadline)) {
  }
  // A program that has not closed its side by the deadline is killed, so the blocking waitpid
  // below always returns.
  if (!closed_) ::kill(pid_, SIGKILL);
  int status = 0;
  const pid_t reaped = ::waitpid(pid_, &status, 0);
  waited_ = true;
  // -1 both when waitpid fails and when the program ended by a signal, including the SIGKILL
  // above.
  return reaped == pid_ && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TerminalScreen RenderTerminal(std::string_view output) {
  // One vector of cells per line, each cell one displayed character, so cursorColumn counts
  // characters, not bytes.
  std::vector<std::vector<std::string>> cells(1);
  TerminalScreen screen;
  std::size_t i = 0;
  while (i < output.size()) {
    const char c = output[i];
    if (c == '\n') {
      cells.emplace_back();
      screen.cursorColumn = 0;
      ++i;
    } else if (c == '\r') {
      screen.cursorColumn = 0;
      ++i;
    } else if (c == '\033') {
      // ESC [ parameters final-byte, or ESC and one more character.
      std::size_t end = i + 1;
      if (end < output.size() && output[end] == '[') {
        ++end;
        while (end < output.size() && !(output[end] >= 0x40 && output[end] <= 0x7E)) ++end;
      }
      // Only the exact three bytes ESC [ K erase; a sequence with parameters, such as ESC [ 0 K,
      // changes nothing.
      if (end < output.size() && output.substr(i, end + 1 - i) == "\033[K") {
        cells.back().resize(std::min(cells.back().size(), static_cast<std::size_t>(screen.cursorColumn)));
      }
      i = end + 1;
    } else {
      std::size_t length = 1;
      while (i + length < output.size() && (static_cast<unsigned char>(output[i + length]) & 0xC0) == 0x80) ++length;
      auto& line = cells.back();
      const auto column = static_cast<std::size_t>(screen.cursorColumn);
      // A write past the line's end pads with spaces. For example, "ab\rX" overwrites cell 0 and
      // leaves "Xb".
      if (line.size() <= column) line.resize(column + 1, " ");
      line[column] = std::string(output.substr(i, length));
      ++screen.cursorColumn;
      // Taken after the cursor moves, so writing "abcde" on a line gives 5.
      screen.widestWrite = std::max(screen.widestWrite, screen.cursorColumn);
      i += length;
    }
  }
  for (const auto& line : cells) {
    std::string text;
    for (const std::string& cell : line) text += cell;
    screen.lines.push_back(text);
  }
  return screen;
}

}  // namespace flk::test
