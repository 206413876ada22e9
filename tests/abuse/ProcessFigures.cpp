/*
 * Reads a process's resident memory, its peak, open descriptors and threads from files under
 * /proc/PID, and measures how far resident memory rises from a starting point. ResidentRise
 * records VmRSS when it is built and then resets VmHWM, so PeakKiB and NowKiB subtract that
 * starting figure from the later peak and current readings.
 */
#include "ProcessFigures.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace flk::test {

namespace {

std::filesystem::path ProcFile(pid_t aPid, std::string_view aName) {
  return std::filesystem::path("/proc") / std::to_string(aPid) / aName;
}

// The number after "NAME:" in /proc/PID/status.
std::int64_t StatusFigure(pid_t aPid, std::string_view aName) {
  std::ifstream status(ProcFile(aPid, "status"));
  std::string line;
  while (std::getline(status, line)) {
    // Matches only a line whose name is followed at once by a colon, so asking for "VmRSS" cannot
    // match a longer name that starts the same way; stoll skips the blanks and stops at the " kB"
    // unit.
    if (line.size() > aName.size() && line.compare(0, aName.size(), aName) == 0 && line[aName.size()] == ':') {
      return std::stoll(line.substr(aName.size() + 1));
    }
  }
  // -1 when the file cannot be opened, for example because the process is gone, or when no such
  // line exists.
  return -1;
}

int Entries(const std::filesystem::path& aFolder) {
  std::error_code error;
  int count = 0;
  // Any error while opening or advancing the iterator ends the loop and makes the result -1
  // instead of a partial count.
  for (std::filesystem::directory_iterator it(aFolder, error), end; !error && it != end; it.increment(error)) ++count;
  return error ? -1 : count;
}

}  // namespace

std::int64_t ResidentKiB(pid_t aPid) { return StatusFigure(aPid, "VmRSS"); }

std::int64_t PeakResidentKiB(pid_t aPid) { return StatusFigure(aPid, "VmHWM"); }

bool ResetPeakResident(pid_t aPid) {
  std::ofstream clearRefs(ProcFile(aPid, "clear_refs"));
  // Writing 5 to clear_refs makes the kernel reset the peak resident size (VmHWM) to the current
  // resident size.
  clearRefs << "5\n";
  clearRefs.flush();
  return static_cast<bool>(clearRefs);
}

int OpenDescriptors(pid_t aPid) { return Entries(ProcFile(aPid, "fd")); }

int Threads(pid_t aPid) { return Entries(ProcFile(aPid, "task")); }

}  // namespace flk::test

namespace flk::test {

// before_ is read before the peak is reset, and the result of ResetPeakResident is not checked.
ResidentRise::ResidentRise(pid_t aPid) : pid_(aPid), before_(ResidentKiB(aPid)) { ResetPeakResident(aPid); }

std::int64_t ResidentRise::PeakKiB() const { return PeakResidentKiB(pid_) - before_; }

std::int64_t ResidentRise::NowKiB() const { return ResidentKiB(pid_) - before_; }

}  // namespace flk::test
