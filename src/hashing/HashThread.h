#pragma once
// Whole-file digests and the background hasher.
//
// HashWholeFile digests a file within the call. TAsyncHasher digests one
// large file at a time on its own thread while request threads poll it with
// HashFileName; it holds exactly one job, and a finished job's digest is
// handed out once. The server module owns the service's hasher and lends it
// to the file service.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "config/FLKDCommon.h"
#include "base/FixedCriticalSection.h"

namespace flk {

// Files of at most this many bytes are digested on the request thread;
// larger ones (and files of unknown size) go to the background hasher.
inline constexpr std::int64_t kLargestInCallHashSize = 419'430'400;

// Digest text (upper-case hexadecimal) of the whole file `aFilename`, read
// from its start. The file is opened read-only without a lock and closed
// before returning, also on error. EHM_None and values outside the known
// methods give "" without reading, but the file is still opened. Throws
// EFOpenError "Cannot open file "<path>". <reason>" when it cannot be opened
// (a folder included), the stream errors (EReadError, ...) of a failed read
// and EOperationStopped once `aStop` is requested. Safe to call from any
// number of threads at once. It opens the path as it is, so it serves the
// client's own files; the service digests through its file system
// (files/FileService.h), which refuses what is not a regular file.
std::string HashWholeFile(const std::string& aFilename, EHashMethod aHashMethod,
                          std::stop_token aStop = {});

// The background hasher: one thread, one job.
//
// The job is a file name F, a method, a state S (initially EHS_Ready, F
// empty) and a value (the digest text or an error message). HashFileName
// polls for a file and starts a job when the hasher is free:
//
//   S before        poll for           reply                     S after
//   not Hashing     another file       Hashing, ""               Hashing (job handed over)
//   Hashing         another file       OtherFile, ""             Hashing (job undisturbed)
//   Hashing         F                  Hashing, ""               Hashing
//   HasValue        F                  HasValue, digest          Ready, F emptied (handed out once)
//   Error           F                  Error, message            Error (repeated, never retried)
//   Ready           F (only "")        Ready, ""                 Ready
//
// Names are compared exactly. A poll for F returns F's value whatever method
// it names. A failed job keeps its error until a poll for another file
// starts a new job.
//
// Once the hasher has been stopped, a poll for another file answers
// EHS_Error with kOperationStoppedText and starts nothing.
//
// Thread safety: HashFileName may be called from any number of threads at
// once; each call and each change the hasher thread makes acts on the job as
// one step under one lock, so a poll for a file just handed over answers
// EHS_Hashing even before the thread has picked the job up. Stop may be
// called from any thread, also more than once.
class TAsyncHasher {
 public:
  // Computes a digest for the hasher thread: the digest text of the whole
  // file, or an exception whose message becomes the job's error. The stop
  // token is requested when the hasher stops; the digest passes it on to
  // its read loop (HashStream) so that it ends between two blocks.
  using TDigestFunction =
      std::function<std::string(const std::string&, EHashMethod, std::stop_token)>;
  // A digest that cannot be told to stop: Stop waits until it ends.
  using TPlainDigestFunction = std::function<std::string(const std::string&, EHashMethod)>;

  struct TPollResult {
    EHasherState State = EHS_Ready;
    // The digest with EHS_HasValue, the message with EHS_Error, else "".
    std::string Value;
  };

  // Starts the hasher thread at once; the job is empty and EHS_Ready.
  // `aDigest` computes each job's digest (the service digests its files
  // through its file system; a test may control when a digest ends).
  // Throws std::system_error when the thread cannot be started.
  explicit TAsyncHasher(TDigestFunction aDigest);
  explicit TAsyncHasher(TPlainDigestFunction aDigest);
  // Stops as Stop does.
  ~TAsyncHasher();
  TAsyncHasher(const TAsyncHasher&) = delete;
  TAsyncHasher& operator=(const TAsyncHasher&) = delete;

  // Stops the thread and waits for it: a digest in progress is told to
  // stop (it ends after the block it is reading; its job fails with the
  // digest's error) and a job handed over but not yet started is dropped.
  void Stop();

  // Polls for `aFilename` and starts a job for it when the hasher is free,
  // as the table above says. Never throws except for lack of memory.
  TPollResult HashFileName(const std::string& aFilename, EHashMethod aHashMethod);

 private:
  void Execute();

  // Constant after construction.
  const TDigestFunction FDigest;
  // Requested by Stop; thread-safe by itself.
  std::stop_source FStop;
  std::once_flag FJoined;

  TFixedCriticalSection FLock;
  // Protected by FLock.
  std::condition_variable_any FWakeUp;
  bool FWakeUpSignalled = false;  // the auto-reset wake-up event
  bool FTerminated = false;
  std::string FFileName;
  EHashMethod FHashMethod = EHM_None;
  EHasherState FState = EHS_Ready;
  std::string FValue;

  // Last member: started once everything above is initialised.
  std::thread FThread;
};

}  // namespace flk
