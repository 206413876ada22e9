#include "rpc/RequestBody.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <utility>

#include "base/FileIO.h"

namespace flk {

namespace {

// The smallest growth of a body whose final size is not known.
constexpr std::size_t kGrowthStep = 64 * 1024;

}  // namespace

RequestBody::RequestBody(std::size_t aLimit, bool aDeflated, std::optional<std::size_t> aAnnounced,
                         std::vector<MemoryBudget*> aBudgets)
    : limit_(aLimit), announced_(aAnnounced), budgets_(std::move(aBudgets)) {
  if (aDeflated) inflater_.emplace();
}

std::size_t RequestBody::Put(std::span<const std::uint8_t> aBytes) {
  if (state_ != State::Reading) return 0;
  std::size_t consumed = 0;
  if (inflater_) {
    Inflate(aBytes, consumed);
  } else {
    // Appended within the reserved room: copied once, never zero-filled.
    consumed = std::min(aBytes.size(), capacity_ - used_);
    bytes_.insert(bytes_.end(), aBytes.begin(), aBytes.begin() + static_cast<std::ptrdiff_t>(consumed));
    used_ += consumed;
  }
  CheckLimit();
  return consumed;
}

void RequestBody::Inflate(std::span<const std::uint8_t> aInput, std::size_t& aConsumed) {
  try {
    const Inflater::Step step = inflater_->inflate(aInput, std::span(bytes_).subspan(used_));
    aConsumed = step.consumed;
    used_ += step.produced;
  } catch (const std::exception&) {
    // Broken data, or zlib out of memory: the body cannot be had either way.
    state_ = State::Invalid;
  }
}

void RequestBody::CheckLimit() noexcept {
  if (state_ == State::Reading && used_ > limit_) state_ = State::TooLarge;
}

bool RequestBody::NeedsRoom() const noexcept {
  return state_ == State::Reading && used_ == capacity_ && !(inflater_ && inflater_->finished());
}

std::size_t RequestBody::NextCapacity() const noexcept {
  const std::size_t ceiling = limit_ == std::numeric_limits<std::size_t>::max() ? limit_ : limit_ + 1;
  if (announced_ && !inflater_) return std::min(*announced_, ceiling);
  return std::min(ceiling, capacity_ + std::max(kGrowthStep, capacity_));
}

bool RequestBody::TryGrow() {
  const std::size_t next = NextCapacity();
  if (next <= capacity_) {
    // At its ceiling the body holds more than the limit already.
    state_ = State::TooLarge;
    return true;
  }
  const std::size_t growth = next - capacity_;
  if (!budgets_.empty()) {
    std::optional<MemoryBudget::Reservation> reservation;
    for (MemoryBudget* budget : budgets_) {
      if ((reservation = budget->TryAcquire(growth))) break;
    }
    if (!reservation) return false;
    reservations_.push_back(std::move(*reservation));
  }
  ReserveForFill(bytes_, next);
  capacity_ = next;
  if (inflater_) bytes_.resize(capacity_);  // the inflater writes into the room
  if (inflater_ && state_ == State::Reading) {
    std::size_t ignored = 0;
    Inflate({}, ignored);
    CheckLimit();
  }
  return true;
}

bool RequestBody::Finish() {
  if (!inflater_ || state_ != State::Reading || inflater_->finished()) return true;
  if (used_ == capacity_) return false;
  // Room is left, so the inflater holds nothing more: the stream was cut short.
  state_ = State::Invalid;
  return true;
}

TBytes RequestBody::TakeBytes() {
  bytes_.resize(used_);
  used_ = 0;
  capacity_ = 0;
  return std::exchange(bytes_, {});
}

std::vector<MemoryBudget::Reservation> RequestBody::TakeReservations() noexcept {
  return std::exchange(reservations_, {});
}

}  // namespace flk
