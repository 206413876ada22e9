/*
 * Digests whole files in the call and runs a one-job background hasher. HashFileName and the
 * hasher thread (Execute) share the job fields under FLock. A poll hands a job over by setting
 * FWakeUpSignalled and notifying FWakeUp. Execute copies the name and method, digests without the
 * lock, then stores the value and state. Stop sets FTerminated, requests FStop, wakes the thread
 * and joins it.
 */
#include "hashing/HashThread.h"

#include <mutex>
#include <utility>

#include "base/Stream.h"
#include "hashing/HashingAlg.h"

namespace flk {

std::string HashWholeFile(const std::string& aFilename, EHashMethod aHashMethod,
                          std::stop_token aStop) {
  TFileStream file(aFilename, TFileStream::Mode::OpenRead);
  // -1 with true digests from here to the end and skips the restoring seek, since the stream is
  // closed right after.
  file.SetPosition(0);
  return HashStreamWith(aHashMethod, file, -1, true, std::move(aStop));
}

TAsyncHasher::TAsyncHasher(TDigestFunction aDigest)
    : FDigest(std::move(aDigest)), FThread([this] { Execute(); }) {}

// The stop token is ignored, so Stop must wait for such a digest to end.
TAsyncHasher::TAsyncHasher(TPlainDigestFunction aDigest)
    : TAsyncHasher([digest = std::move(aDigest)](const std::string& aFilename,
                                                 EHashMethod aHashMethod, std::stop_token) {
        return digest(aFilename, aHashMethod);
      }) {}

TAsyncHasher::~TAsyncHasher() { Stop(); }

void TAsyncHasher::Stop() {
  {
    std::lock_guard lock(FLock);
    FTerminated = true;
    // Without this the wait predicate stays false and the join below would never return.
    FWakeUpSignalled = true;
  }
  FStop.request_stop();
  FWakeUp.notify_all();
  // call_once makes a second Stop, or the destructor after Stop, skip the join; joining twice
  // would throw.
  std::call_once(FJoined, [this] { FThread.join(); });
}

TAsyncHasher::TPollResult TAsyncHasher::HashFileName(const std::string& aFilename,
                                                     EHashMethod aHashMethod) {
  std::unique_lock lock(FLock);
  if (aFilename != FFileName) {
    if (FTerminated) return {EHS_Error, std::string(kOperationStoppedText)};
    if (FState == EHS_Hashing) return {EHS_OtherFile, {}};
    FFileName = aFilename;
    FHashMethod = aHashMethod;
    FValue.clear();
    FState = EHS_Hashing;
    FWakeUpSignalled = true;
    // Unlocking first lets the woken thread take FLock at once.
    lock.unlock();
    FWakeUp.notify_one();
    return {EHS_Hashing, {}};
  }
  TPollResult result{FState, FValue};
  if (FState == EHS_HasValue) {
    FState = EHS_Ready;
    FFileName.clear();
    FValue.clear();
  }
  return result;
}

void TAsyncHasher::Execute() {
  std::unique_lock lock(FLock);
  for (;;) {
    FWakeUp.wait(lock, [this] { return FWakeUpSignalled; });
    FWakeUpSignalled = false;
    // Checked after waking, so a job handed over but not yet started is dropped on Stop.
    if (FTerminated) return;

    // Nobody changes the job while it is EHS_Hashing, so the copies stay
    // the job's name and method until the result is stored.
    FState = EHS_Hashing;
    const std::string fileName = FFileName;
    const EHashMethod method = FHashMethod;
    lock.unlock();
    std::string value;
    EHasherState state = EHS_HasValue;
    try {
      value = FDigest(fileName, method, FStop.get_token());
    } catch (const std::exception& e) {
      value = e.what();
      state = EHS_Error;
    }
    lock.lock();
    FValue = std::move(value);
    FState = state;
  }
}

}  // namespace flk
