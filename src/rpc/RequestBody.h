#pragma once
// The body of one request as the HTTP server buffers it: the plain bytes
// (inflated as they arrive when the request is deflate-coded) up to a size
// limit, in memory reserved from a budget before it is allocated.
//
// The buffer grows in steps, each reserved first: a plain body of announced
// length to that length at once, any other body by doubling it (by at
// least 64 KiB), never past one byte over the limit. A plain body's bytes
// are copied once into the room set aside (ReserveForFill), never
// zero-filled first. When the budget has
// no room the caller tries again later (TryGrow), so nothing fails for want
// of memory. Each step comes from the first of the body's budgets that has
// room. The reservations are handed over with the bytes, to be held until
// the answer to the request has been sent.
//
// Not thread-safe: one connection uses it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/MemoryBudget.h"
#include "base/Stream.h"
#include "rpc/Deflate.h"

namespace flk {

class RequestBody {
 public:
  enum class State {
    Reading,   // takes more bytes
    TooLarge,  // the plain bytes passed the limit
    Invalid,   // the deflate coding is broken: not zlib data, cut short, or bytes after its end
  };

  // `aAnnounced`: the length the request announced (at most `aLimit`), if
  // any. `aBudgets`: tried in this order for each step; none: no budget.
  // They must outlive the body's reservations.
  RequestBody(std::size_t aLimit, bool aDeflated, std::optional<std::size_t> aAnnounced,
              std::vector<MemoryBudget*> aBudgets);

  // Takes arriving body bytes; returns how many it took. It takes fewer
  // when it runs out of room (see NeedsRoom) or when it fails (see state).
  std::size_t Put(std::span<const std::uint8_t> aBytes);
  // Whether the buffer is full and must grow before it takes more.
  bool NeedsRoom() const noexcept;
  // Reserves the next step from the budget and grows (a deflate body then
  // inflates what the inflater still holds). False, with nothing changed,
  // when the budget cannot give the step now.
  bool TryGrow();
  // To be called once every byte of the body has been put: false while a
  // deflate body needs room for what the inflater still holds (grow and call
  // again); true once done, the state Invalid when the deflate stream did
  // not end.
  bool Finish();

  State state() const noexcept { return state_; }
  // The plain bytes; the body is empty afterwards.
  TBytes TakeBytes();
  // What the body holds of the budget.
  std::vector<MemoryBudget::Reservation> TakeReservations() noexcept;

 private:
  std::size_t NextCapacity() const noexcept;
  void Inflate(std::span<const std::uint8_t> aInput, std::size_t& aConsumed);
  void CheckLimit() noexcept;

  const std::size_t limit_;
  const std::optional<std::size_t> announced_;
  const std::vector<MemoryBudget*> budgets_;
  std::optional<Inflater> inflater_;  // deflate bodies only
  // The plain bytes: as many as were put, or for a deflate body the whole
  // room (the inflater writes into it); used_ counts the bytes put.
  TBytes bytes_;
  std::size_t capacity_ = 0;  // the room reserved from the budget
  std::size_t used_ = 0;
  std::vector<MemoryBudget::Reservation> reservations_;
  State state_ = State::Reading;
};

}  // namespace flk
