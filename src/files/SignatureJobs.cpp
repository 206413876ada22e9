#include "files/SignatureJobs.h"

#include <exception>
#include <thread>
#include <utility>

#include "base/Exception.h"
#include "hashing/HashingAlg.h"

namespace flk {

struct TSignatureJobs::Job {
  Job(std::string aPath, std::uint32_t aBlockLength, std::int64_t aSize, const MakeFunction& make,
      std::chrono::steady_clock::time_point now)
      : path(std::move(aPath)),
        blockLength(aBlockLength),
        size(aSize),
        lastPoll(now),
        thread([this, make](std::stop_token stop) { Run(make, std::move(stop)); }) {}

  // The job's thread: makes the signature and stores the outcome.
  void Run(const MakeFunction& make, std::stop_token stop) noexcept {
    std::shared_ptr<const Made> made;
    std::exception_ptr failure;
    try {
      made = std::make_shared<const Made>(make(path, blockLength, done, std::move(stop)));
    } catch (...) {
      failure = std::current_exception();
    }
    std::lock_guard lock(outcomeLock);
    result = std::move(made);
    error = std::move(failure);
    finished = true;
  }

  // Constant after construction.
  const std::string path;
  const std::uint32_t blockLength;
  const std::int64_t size;
  // Bytes read so far; the make function adds to it.
  std::atomic<std::int64_t> done{0};
  // Guarded by the table's lock_.
  std::chrono::steady_clock::time_point lastPoll;

  std::mutex outcomeLock;
  bool finished = false;                // guarded by outcomeLock
  std::shared_ptr<const Made> result;   // guarded by outcomeLock: set when made
  std::exception_ptr error;             // guarded by outcomeLock: set when failed

  // Last member: started once everything above exists; its destruction
  // asks the thread to stop and joins it.
  std::jthread thread;
};

TSignatureJobs::TSignatureJobs(MakeFunction make, std::chrono::seconds idleLimit)
    : make_(std::move(make)), idleLimit_(idleLimit) {}

TSignatureJobs::~TSignatureJobs() { Stop(); }

void TSignatureJobs::Stop() {
  JobList stopping;
  {
    std::lock_guard lock(lock_);
    stopped_ = true;
    for (auto& [path, job] : jobs_) stopping.push_back(std::move(job));
    jobs_.clear();
  }
  StopAndJoin(stopping);
}

TSignatureJobs::Poll TSignatureJobs::PollJob(const std::string& path, std::uint32_t blockLength,
                                             std::int64_t size) {
  const auto now = std::chrono::steady_clock::now();
  JobList dropped;
  // Dropped jobs are stopped and joined after the lock is let go, also
  // when this call raises.
  struct JoinOnExit {
    JobList& jobs;
    ~JoinOnExit() { StopAndJoin(jobs); }
  } joinOnExit{dropped};

  std::lock_guard lock(lock_);
  if (stopped_) throw EOperationStopped(std::string(kOperationStoppedText));
  dropped = TakeIdle(now);

  if (const auto found = jobs_.find(path); found != jobs_.end()) {
    const std::shared_ptr<Job> job = found->second;
    if (job->blockLength != blockLength) {
      throw EOperationRefused("A signature of " + path + " with another block length is being made");
    }
    job->lastPoll = now;
    std::lock_guard outcome(job->outcomeLock);
    if (job->error) {
      dropped.push_back(job);
      jobs_.erase(found);
      std::rethrow_exception(job->error);
    }
    return Poll{job->finished, job->done.load(), job->size, job->result};
  }

  if (jobs_.size() >= kMaxSignatureJobs) {
    throw EOperationRefused("Too many signatures are being made at once (at most " +
                            std::to_string(kMaxSignatureJobs) + "); try again later");
  }
  auto job = std::make_shared<Job>(path, blockLength, size, make_, now);
  jobs_.emplace(path, job);
  return Poll{false, 0, size, nullptr};
}

void TSignatureJobs::Drop(const std::string& path) {
  JobList dropped;
  {
    std::lock_guard lock(lock_);
    const auto found = jobs_.find(path);
    if (found == jobs_.end()) return;
    dropped.push_back(std::move(found->second));
    jobs_.erase(found);
  }
  StopAndJoin(dropped);
}

TSignatureJobs::JobList TSignatureJobs::TakeIdle(std::chrono::steady_clock::time_point now) {
  JobList idle;
  std::erase_if(jobs_, [&](auto& entry) {
    if (now - entry.second->lastPoll <= idleLimit_) return false;
    idle.push_back(std::move(entry.second));
    return true;
  });
  return idle;
}

void TSignatureJobs::StopAndJoin(JobList& jobs) noexcept {
  // All are told first, so that they end together.
  for (const auto& job : jobs) job->thread.request_stop();
  // The last owner is here: destroying the job joins its thread.
  jobs.clear();
}

}  // namespace flk
