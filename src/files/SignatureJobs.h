#pragma once
// TSignatureJobs: signatures of large files made in the background.
//
// "deltasignature" makes the signature of a large file on a thread of its
// own while the client polls for its progress, then hands the finished
// signature out in pieces. There is one job per file at a time: a poll for
// a file whose job runs joins it (with another block length it is
// refused), and at most kMaxSignatureJobs jobs exist at once. A finished
// job keeps its signature until it is dropped: by the caller once the last
// byte was handed out (Drop), or, as a job that nobody polled for within
// the idle limit (running or finished), by the next poll of any file.
//
// Each job runs on a thread of its own (std::jthread, owned by the job).
// The thread sees only its job (path, block length, progress, outcome),
// never the table, and never owns the job: a job leaves the table under
// the lock and is stopped and joined by whoever took it out, after letting
// go of the lock (Drop, Stop, the idle limit, the poll that hands out an
// error).
//
// Thread safety: every operation may be called from any number of threads
// at once; the table has one lock, never held while a signature is made
// or a job's thread is joined; each job's outcome has a lock of its own.
// Stop (also from the destructor) tells every running job to stop (it ends
// after the block it is reading) and waits for their threads; from then on
// PollJob raises EOperationStopped.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "base/DateTime.h"

namespace flk {

inline constexpr std::size_t kMaxSignatureJobs = 4;

class TSignatureJobs {
 public:
  // A finished signature and the state of the file it describes.
  struct Made {
    std::vector<std::uint8_t> signature;
    std::int64_t size = 0;
    TDateTime mod = 0;
  };
  // Makes the signature of the file `path` with `blockLength`, adding the
  // bytes it has read to `done` as it goes, and ending between two blocks
  // with EOperationStopped once `stop` is requested.
  using MakeFunction = std::function<Made(const std::string& path, std::uint32_t blockLength,
                                          std::atomic<std::int64_t>& done, std::stop_token stop)>;

  struct Poll {
    bool finished = false;
    std::int64_t done = 0;  // bytes read so far (while running)
    std::int64_t size = 0;  // the file's size when the job began
    std::shared_ptr<const Made> result;  // when finished
  };

  explicit TSignatureJobs(MakeFunction make, std::chrono::seconds idleLimit = std::chrono::seconds(600));
  ~TSignatureJobs();
  TSignatureJobs(const TSignatureJobs&) = delete;
  TSignatureJobs& operator=(const TSignatureJobs&) = delete;

  void Stop();

  // Starts the job of `path` (whose size is `size`) or polls the one that
  // runs. Raises the job's error once (the job is dropped with it),
  // EOperationRefused "A signature of PATH with another block length is
  // being made" and "Too many signatures are being made at once (at most
  // 4); try again later", and EOperationStopped after Stop.
  Poll PollJob(const std::string& path, std::uint32_t blockLength, std::int64_t size);
  // Drops the job of `path`, stopping it if it runs.
  void Drop(const std::string& path);

 private:
  struct Job;
  using JobList = std::vector<std::shared_ptr<Job>>;
  // Takes the jobs unpolled for longer than the idle limit out of the
  // table, for the caller to stop and join once it let go of lock_. With
  // lock_ held.
  JobList TakeIdle(std::chrono::steady_clock::time_point now);
  // Stops every job of `jobs`, then waits for their threads. Without lock_.
  static void StopAndJoin(JobList& jobs) noexcept;

  const MakeFunction make_;
  const std::chrono::seconds idleLimit_;
  std::mutex lock_;
  bool stopped_ = false;                              // guarded by lock_
  std::map<std::string, std::shared_ptr<Job>> jobs_;  // guarded by lock_
};

}  // namespace flk
