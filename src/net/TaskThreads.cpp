/*
 * Runs each task on a pooled thread. Run queues the task, then either wakes a waiting thread or
 * starts a new one. Work takes tasks under mutex_ until a linger-long wait finds none; it then
 * moves its own std::thread into endedThreads_, and ReapEnded joins those outside the lock. Join
 * sets joining_ so waiters stop lingering, waits for threads_ to empty, then reaps.
 */
#include "net/TaskThreads.h"

#include <string>
#include <system_error>
#include <utility>

#include "net/NetError.h"

namespace flk::net::detail {

TaskThreads::TaskThreads(std::chrono::milliseconds linger) : linger_(linger) {}

TaskThreads::~TaskThreads() { Join(); }

void TaskThreads::Run(std::function<void()> task) {
  ReapEnded();
  std::lock_guard lock(mutex_);
  tasks_.push_back(std::move(task));
  // Every queued task needs a waiting thread of its own.
  if (tasks_.size() <= waiting_) {
    queued_.notify_one();
    return;
  }
  try {
    std::thread thread(&TaskThreads::Work, this);
    const std::thread::id id = thread.get_id();
    // Keyed by id so that the ending thread can find and extract its own handle.
    threads_.emplace(id, std::move(thread));
  } catch (const std::system_error& error) {
    // Under the lock the last task is this one, so removing it means no waiting thread can run it.
    tasks_.pop_back();
    throw ENetError(std::string("Cannot start a thread: ") + error.what());
  }
}

void TaskThreads::Work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++waiting_;
    queued_.wait_for(lock, linger_, [this] { return !tasks_.empty() || joining_; });
    --waiting_;
    // An empty queue here means the linger passed, or Join began with nothing queued. While
    // joining, queued tasks are still taken, so Join drains the queue before threads end.
    if (tasks_.empty()) break;
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // what the task holds goes before the thread waits again
    lock.lock();
  }
  // A thread cannot join itself, so it hands its handle to the next Run or Join to join.
  auto self = threads_.extract(std::this_thread::get_id());
  endedThreads_.push_back(std::move(self.mapped()));
  ended_.notify_all();
}

void TaskThreads::ReapEnded() {
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(mutex_);
    ended.swap(endedThreads_);
  }
  for (std::thread& thread : ended) thread.join();
}

void TaskThreads::Join() {
  {
    std::unique_lock lock(mutex_);
    joining_ = true;
    queued_.notify_all();
    ended_.wait(lock, [this] { return threads_.empty(); });
    joining_ = false;
  }
  ReapEnded();
}

}  // namespace flk::net::detail
