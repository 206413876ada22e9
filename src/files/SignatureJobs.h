#pragma once
// TSignatureJobs: signatures of large files made in the background.
//
// "deltasignature" makes the signature of a large file on a thread of its
// own while the client polls for its progress, then hands the finished
// signature out in pieces. There is one job per file at a time: a poll for
// a file whose job runs joins it (with another block length it is
// refused), and at most kMaxSignatureJobs jobs exist at once. A job whose
// result nobody polls for within the idle limit is dropped, and so is one
// whose last byte was handed out (Drop).
//
// Thread safety: every operation may be called from any number of threads
// at once; the table has one lock, never held while a signature is made.
// Stop (also from the destructor) tells every running job to stop (it ends
// after the block it is reading) and waits for their threads.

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
  void DropIdle(std::chrono::steady_clock::time_point now);  // with lock_ held

  const MakeFunction make_;
  const std::chrono::seconds idleLimit_;
  std::mutex lock_;
  bool stopped_ = false;                              // guarded by lock_
  std::map<std::string, std::shared_ptr<Job>> jobs_;  // guarded by lock_
};

}  // namespace flk
