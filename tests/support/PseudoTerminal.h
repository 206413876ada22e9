#pragma once
// A program run on a pseudo-terminal of a given width, as a person runs it
// in a terminal window, and what such a window shows of its output.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/UniqueFd.h"

namespace flk::test {

// Runs `executable` with standard input, output and error on the terminal
// side of a new pseudo-terminal `columns` wide, in a session of its own
// (the terminal is its controlling terminal). "NAME=value" entries of
// `environment` are added to the environment it inherits. Not thread-safe.
class PseudoTerminalProcess {
 public:
  // Throws std::runtime_error when the terminal or the process cannot be
  // made; a program that cannot be run exits with 127.
  PseudoTerminalProcess(const std::string& executable, const std::vector<std::string>& args, int columns,
                        const std::vector<std::string>& environment = {});
  // Kills the program with SIGKILL unless it has been waited for.
  ~PseudoTerminalProcess();
  PseudoTerminalProcess(const PseudoTerminalProcess&) = delete;
  PseudoTerminalProcess& operator=(const PseudoTerminalProcess&) = delete;

  pid_t pid() const noexcept { return pid_; }
  void Signal(int signal) const;
  // Reads what the program writes until `done(everything so far)` holds or
  // `timeout` passes or the program closes the terminal; whether it held.
  bool ReadUntil(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds timeout);
  // Reads until the program ends (killing it after `timeout`); its exit
  // status, or -1 when it did not exit normally. Call once.
  int Wait(std::chrono::seconds timeout);
  // Everything the program wrote so far, as the terminal passed it on
  // (line feeds as "\r\n").
  const std::string& output() const noexcept { return output_; }

 private:
  // Reads once, waiting until `deadline`; false at the end of the output.
  bool ReadSome(std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  UniqueFd terminal_;  // the controlling side
  std::string output_;
  bool closed_ = false;
  bool waited_ = false;
};

// What a terminal window shows after `output`: "\n" moves to the next line,
// "\r" to the start of the line, "\033[K" erases to the end of the line,
// other escape sequences change nothing; every other character (a UTF-8
// sequence counting once) is written at the cursor and moves it on.
struct TerminalScreen {
  std::vector<std::string> lines;  // the last one is where the cursor is
  int cursorColumn = 0;
  // The furthest a character was ever written, in columns from the line's
  // start: a window that many columns wide (or fewer) would have wrapped.
  int widestWrite = 0;
  // The cursor is at the start of an empty last line.
  bool onCleanLine() const { return cursorColumn == 0 && lines.back().empty(); }
};
TerminalScreen RenderTerminal(std::string_view output);

}  // namespace flk::test
