#pragma once
// Threads taken on demand: a task goes to a thread that waits for work, or
// to a new thread when none waits. A thread that finds no task for
// `linger` ends. So there are never more threads than tasks running at once,
// plus those that finished a task within the last `linger`; with no work
// there are none. Internal to src/net.
//
// Thread safety: Run may be called from any thread, a task included; Join
// must not be called from a task. All members are guarded by mutex_.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace flk::net::detail {

class TaskThreads {
 public:
  explicit TaskThreads(std::chrono::milliseconds linger);
  // Joins.
  ~TaskThreads();
  TaskThreads(const TaskThreads&) = delete;
  TaskThreads& operator=(const TaskThreads&) = delete;

  // Runs `task` (which must not throw) on a waiting thread or a new one.
  // Throws ENetError "Cannot start a thread: REASON" when no thread waits
  // and none can be started; the task does not run then.
  void Run(std::function<void()> task);
  // Waits until every task given has run and every thread has ended
  // (threads stop lingering meanwhile). Run may be called again afterwards.
  void Join();

 private:
  void Work();
  // Joins the threads that have ended; call without the lock.
  void ReapEnded();

  const std::chrono::milliseconds linger_;
  std::mutex mutex_;
  std::condition_variable queued_;  // a task came, or Join began
  std::condition_variable ended_;   // a thread ended
  std::deque<std::function<void()>> tasks_;
  std::size_t waiting_ = 0;  // threads waiting for a task
  bool joining_ = false;
  std::unordered_map<std::thread::id, std::thread> threads_;  // alive
  std::vector<std::thread> endedThreads_;                       // to be joined
};

}  // namespace flk::net::detail
