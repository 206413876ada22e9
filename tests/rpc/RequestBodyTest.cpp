// How the HTTP server buffers a request body: the plain or inflated bytes,
// the limit, and the memory reserved for them before they are held.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "rpc/Deflate.h"
#include "rpc/RequestBody.h"

namespace flk {
namespace {

TBytes Bytes(const std::string& aText) { return TBytes(aText.begin(), aText.end()); }

// Puts `aBytes` in pieces of at most `aPiece`, growing the body whenever it
// asks for room; stops when it fails. Returns how many bytes it took.
std::size_t PutAll(RequestBody& aBody, const TBytes& aBytes, std::size_t aPiece = 4096) {
  std::size_t taken = 0;
  while (taken < aBytes.size() && aBody.state() == RequestBody::State::Reading) {
    if (aBody.NeedsRoom()) {
      EXPECT_TRUE(aBody.TryGrow());
      continue;
    }
    taken += aBody.Put(std::span(aBytes).subspan(taken, std::min(aPiece, aBytes.size() - taken)));
  }
  return taken;
}

// Finishes the body, growing it while it asks for room.
void FinishAll(RequestBody& aBody) {
  while (!aBody.Finish()) ASSERT_TRUE(aBody.TryGrow());
}

TEST(RequestBody, HoldsWhatItReservedAndNoMore) {
  MemoryBudget budget(64 << 20);
  {
    // Announced plain bodies are reserved whole, up front.
    RequestBody body(1 << 20, false, 300000, {&budget});
    EXPECT_EQ(PutAll(body, TBytes(300000, 'a')), 300000u);
    EXPECT_EQ(budget.Held(), 300000u);
    FinishAll(body);
    EXPECT_EQ(body.TakeBytes(), TBytes(300000, 'a'));
    EXPECT_EQ(budget.Held(), 300000u);  // held until the reservations go
    const auto kept = body.TakeReservations();
  }
  EXPECT_EQ(budget.Held(), 0u);
  {
    // Other bodies grow by doubling from 64 KiB.
    RequestBody body(1 << 20, false, std::nullopt, {&budget});
    PutAll(body, TBytes(300000, 'b'));
    EXPECT_EQ(budget.Held(), 512u * 1024);
    EXPECT_EQ(body.state(), RequestBody::State::Reading);
  }
  EXPECT_EQ(budget.Held(), 0u);
}

// The plain bytes come out as they went in, whatever the pieces and the
// steps the body grew in: announced or not, small or of several MiB.
TEST(RequestBody, KeepsPlainBytesAcrossPiecesAndSteps) {
  TBytes input(3 * 1024 * 1024 + 17);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<std::uint8_t>((i * 131) ^ (i >> 11));
  struct Case {
    const char* name;
    std::size_t length;
    bool announced;
    std::size_t piece;
  };
  const Case cases[] = {
      {"announced, large", input.size(), true, 65536},
      {"announced, odd pieces", 300001, true, 4097},
      {"grown step by step", input.size(), false, 65536},
      {"grown, odd pieces", 300001, false, 777},
      {"one byte", 1, false, 1},
  };
  for (const Case& c : cases) {
    const TBytes expected(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(c.length));
    MemoryBudget budget(64 << 20);
    RequestBody body(8 << 20, false, c.announced ? std::optional(c.length) : std::nullopt, {&budget});
    EXPECT_EQ(PutAll(body, expected, c.piece), c.length) << c.name;
    FinishAll(body);
    EXPECT_EQ(body.state(), RequestBody::State::Reading) << c.name;
    EXPECT_TRUE(body.TakeBytes() == expected) << c.name;
  }
}

TEST(RequestBody, StopsAtTheLimitAndAtBrokenDeflateData) {
  const TBytes plain = Bytes(std::string(5000, 'x') + "end");
  const TBytes deflated = DeflateBytes(plain);
  TBytes trailing = deflated;
  trailing.push_back('!');
  const TBytes cut(deflated.begin(), deflated.end() - 1);
  struct Case {
    const char* name;
    std::size_t limit;
    bool deflate;
    TBytes input;
    RequestBody::State state;
  };
  const Case cases[] = {
      {"plain at the limit", plain.size(), false, plain, RequestBody::State::Reading},
      {"plain over the limit", plain.size() - 1, false, plain, RequestBody::State::TooLarge},
      {"deflate at the limit", plain.size(), true, deflated, RequestBody::State::Reading},
      {"deflate over the limit", plain.size() - 1, true, deflated, RequestBody::State::TooLarge},
      {"deflate bomb", 100000, true, DeflateBytes(TBytes(8 << 20, 0)), RequestBody::State::TooLarge},
      {"bytes after the deflate stream", 100000, true, trailing, RequestBody::State::Invalid},
      {"deflate stream cut short", 100000, true, cut, RequestBody::State::Invalid},
      {"not zlib data", 100000, true, Bytes("plain text"), RequestBody::State::Invalid},
  };
  for (const Case& c : cases) {
    MemoryBudget budget(1 << 30);
    RequestBody body(c.limit, c.deflate, std::nullopt, {&budget});
    PutAll(body, c.input, 7);
    FinishAll(body);
    EXPECT_EQ(body.state(), c.state) << c.name;
    // A body never holds much more than its limit, whatever it inflates to.
    EXPECT_LE(budget.Held(), 2 * c.limit + 64 * 1024) << c.name;
    if (c.state == RequestBody::State::Reading) {
      EXPECT_EQ(body.TakeBytes(), plain) << c.name;
    }
  }
}

TEST(RequestBody, GrowsOnlyWhenTheBudgetHasRoom) {
  MemoryBudget budget(100000);
  std::optional<MemoryBudget::Reservation> other = budget.TryAcquire(60000);
  RequestBody body(1 << 20, false, 50000, {&budget});
  ASSERT_TRUE(body.NeedsRoom());
  EXPECT_FALSE(body.TryGrow());
  EXPECT_TRUE(body.NeedsRoom());
  EXPECT_EQ(budget.Held(), 60000u);
  other.reset();
  EXPECT_TRUE(body.TryGrow());
  EXPECT_FALSE(body.NeedsRoom());
  EXPECT_EQ(budget.Held(), 50000u);
}

TEST(RequestBody, TakesEachStepFromTheFirstBudgetWithRoom) {
  MemoryBudget large(100000);
  MemoryBudget small(70000);
  std::optional<MemoryBudget::Reservation> other = large.TryAcquire(60000);
  RequestBody body(1 << 20, false, 50000, {&large, &small});
  EXPECT_TRUE(body.TryGrow());
  EXPECT_EQ(large.Held(), 60000u);
  EXPECT_EQ(small.Held(), 50000u);
  std::vector<MemoryBudget::Reservation> held = body.TakeReservations();
  held.clear();
  EXPECT_EQ(small.Held(), 0u);
}

TEST(Inflate, RefusesBytesAfterTheStream) {
  const TBytes plain = Bytes("some text, some text, some text");
  TBytes data = DeflateBytes(plain);
  EXPECT_EQ(InflateBytes(data, 1000), plain);
  EXPECT_EQ(InflateBytes(data, plain.size() - 1), std::nullopt);
  data.push_back(0);
  EXPECT_THROW(InflateBytes(data, 1000), EInvalidCompressedData);
}

}  // namespace
}  // namespace flk
