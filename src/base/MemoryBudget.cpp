/*
 * Tracks held bytes under one mutex. Each Reservation returns its bytes through Give, which wakes
 * every thread waiting in Acquire so that each tests Fits again. A thread-local pointer names the
 * innermost AnswerMemoryScope of each thread. KeepForAnswer moves a reservation into that scope,
 * or lets it be destroyed, and so released, at once when the thread has none.
 */
#include "base/MemoryBudget.h"

#include <algorithm>
#include <utility>

namespace flk {

namespace {
thread_local AnswerMemoryScope* tCurrentScope = nullptr;
}  // namespace

MemoryBudget::Reservation::Reservation(Reservation&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MemoryBudget::Reservation& MemoryBudget::Reservation::operator=(Reservation&& other) noexcept {
  if (this != &other) {
    Release();
    budget_ = std::exchange(other.budget_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void MemoryBudget::Reservation::Release() noexcept {
  if (budget_ != nullptr) budget_->Give(size_);
  budget_ = nullptr;
  size_ = 0;
}

MemoryBudget::MemoryBudget(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

std::size_t MemoryBudget::Held() const {
  std::lock_guard guard(lock_);
  return held_;
}

bool MemoryBudget::Fits(std::size_t bytes) const noexcept {
  // With capacity 100 and 70 held, 30 fits and 31 does not. The subtraction avoids overflowing
  // held_ + bytes, and held_ <= capacity_ covers one oversize reservation granted alone.
  return held_ == 0 || (held_ <= capacity_ && bytes <= capacity_ - held_);
}

std::optional<MemoryBudget::Reservation> MemoryBudget::TryAcquire(std::size_t bytes) {
  std::lock_guard guard(lock_);
  if (!Fits(bytes)) return std::nullopt;
  held_ += bytes;
  return Reservation(*this, bytes);
}

MemoryBudget::Reservation MemoryBudget::Acquire(std::size_t bytes) {
  std::unique_lock guard(lock_);
  released_.wait(guard, [&] { return Fits(bytes); });
  held_ += bytes;
  return Reservation(*this, bytes);
}

void MemoryBudget::Give(std::size_t bytes) noexcept {
  {
    std::lock_guard guard(lock_);
    held_ -= bytes;
  }
  // Notifies after unlocking and wakes all waiters, since one release can let several smaller
  // reservations fit.
  released_.notify_all();
}

AnswerMemoryScope::AnswerMemoryScope() noexcept : enclosing_(tCurrentScope) { tCurrentScope = this; }

// Assumes scopes on a thread end in the reverse order of their creation. kept_ is destroyed after
// this body and releases what was not taken.
AnswerMemoryScope::~AnswerMemoryScope() { tCurrentScope = enclosing_; }

std::vector<MemoryBudget::Reservation> AnswerMemoryScope::Take() noexcept { return std::exchange(kept_, {}); }

void KeepForAnswer(MemoryBudget::Reservation reservation) {
  if (tCurrentScope != nullptr) tCurrentScope->kept_.push_back(std::move(reservation));
}

}  // namespace flk
