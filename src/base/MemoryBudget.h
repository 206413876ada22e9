#pragma once
// One budget of bytes for the bodies the daemon holds in memory at once
// (request bodies being read, answer bodies waiting to be sent). Whoever is
// about to buffer a body reserves its size first and waits while the budget
// is used up; nothing fails for lack of budget, and nothing is held without
// bound.
//
// Thread safety: every member may be called from any thread.

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

namespace flk {

class MemoryBudget {
 public:
  // Bytes held from a budget; gives them back when destroyed. Move-only; an
  // empty reservation (default or moved from) holds nothing.
  class Reservation {
   public:
    Reservation() noexcept = default;
    Reservation(Reservation&& other) noexcept;
    Reservation& operator=(Reservation&& other) noexcept;
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
    ~Reservation() { Release(); }

    std::size_t Size() const noexcept { return size_; }
    // Gives the bytes back now.
    void Release() noexcept;

   private:
    friend class MemoryBudget;
    Reservation(MemoryBudget& budget, std::size_t size) noexcept : budget_(&budget), size_(size) {}

    MemoryBudget* budget_ = nullptr;
    std::size_t size_ = 0;
  };

  // `capacity` of at least 1 byte.
  explicit MemoryBudget(std::size_t capacity);
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;
  // Every reservation must have been released.
  ~MemoryBudget() = default;

  std::size_t Capacity() const noexcept { return capacity_; }
  std::size_t Held() const;

  // Holds `bytes` when they fit beside what is held, or when nothing is held
  // at all (a reservation larger than the capacity is granted alone, so no
  // size ever waits for ever); otherwise nullopt.
  std::optional<Reservation> TryAcquire(std::size_t bytes);
  // Waits until TryAcquire would succeed, then holds the bytes.
  Reservation Acquire(std::size_t bytes);

 private:
  void Give(std::size_t bytes) noexcept;
  bool Fits(std::size_t bytes) const noexcept;  // under lock_

  const std::size_t capacity_;
  mutable std::mutex lock_;
  std::condition_variable released_;
  std::size_t held_ = 0;  // guarded by lock_
};

// Keeps reservations alive until the answer a thread is building has been
// sent. A server opens a scope on the thread that runs a request; code below
// it that buffers an answer body reserves the bytes and hands the
// reservation to KeepForAnswer, and the server takes the collected
// reservations with the answer and drops them once it is written. Scopes
// nest (the innermost collects); without a scope on the thread,
// KeepForAnswer releases at once.
class AnswerMemoryScope {
 public:
  AnswerMemoryScope() noexcept;
  // Releases what it still holds and restores the enclosing scope.
  ~AnswerMemoryScope();
  AnswerMemoryScope(const AnswerMemoryScope&) = delete;
  AnswerMemoryScope& operator=(const AnswerMemoryScope&) = delete;

  // Hands over what was collected so far; collecting goes on.
  std::vector<MemoryBudget::Reservation> Take() noexcept;

 private:
  friend void KeepForAnswer(MemoryBudget::Reservation reservation);

  AnswerMemoryScope* const enclosing_;
  std::vector<MemoryBudget::Reservation> kept_;
};

void KeepForAnswer(MemoryBudget::Reservation reservation);

}  // namespace flk
