#pragma once
// TFixedCriticalSection: the lock of the program's own shared state (the
// settings file, the session table, the safe-files list). A plain mutex,
// aligned and padded to a whole cache line so that two locks never share one
// and a busy lock does not slow its neighbours. Use it with std::lock_guard
// or std::unique_lock only.

#include <mutex>

namespace flk {

class alignas(64) TFixedCriticalSection {
 public:
  void lock() { mutex_.lock(); }
  bool try_lock() { return mutex_.try_lock(); }
  void unlock() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

static_assert(sizeof(TFixedCriticalSection) % 64 == 0);

}  // namespace flk
