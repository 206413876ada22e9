#pragma once
// What a running process costs, read from /proc: resident memory, its peak,
// open descriptors and threads. Each reading is -1 when the process is gone
// or the figure cannot be read.

#include <sys/types.h>

#include <cstdint>

namespace flk::test {

// VmRSS: resident memory now, in KiB.
std::int64_t ResidentKiB(pid_t aPid);
// VmHWM: the highest resident memory since the start or the last
// ResetPeakResident, in KiB.
std::int64_t PeakResidentKiB(pid_t aPid);
// Makes the peak start again from the resident memory now (needs the right
// to write the process's clear_refs: the same user, or root). False when
// it could not.
bool ResetPeakResident(pid_t aPid);
// Entries of /proc/PID/fd.
int OpenDescriptors(pid_t aPid);
// Entries of /proc/PID/task.
int Threads(pid_t aPid);

}  // namespace flk::test

namespace flk::test {

// How far a process's resident memory rises over a span that starts at
// construction (the peak is made to start there too). Not thread-safe.
class ResidentRise {
 public:
  explicit ResidentRise(pid_t aPid);

  std::int64_t BeforeKiB() const noexcept { return before_; }
  // The highest resident memory since the start, less the memory then.
  std::int64_t PeakKiB() const;
  // The resident memory now, less the memory at the start.
  std::int64_t NowKiB() const;

 private:
  pid_t pid_;
  std::int64_t before_;
};

}  // namespace flk::test
