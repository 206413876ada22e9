// The bandwidth limit: the token bucket on its own (rate, burst, sharing
// between threads, cancelling a wait), and every path that moves file
// content honouring it against a server module in this process.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "client/BandwidthLimit.h"
#include "client/BatchCopy.h"
#include "client/FileTransfer.h"
#include "client/ServerConnection.h"
#include "client/ClientFixture.h"
#include "support/RawTcpClient.h"
#include "support/TempDir.h"

namespace flk::client {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kKiB = 1024;
constexpr std::int64_t kMiB = 1024 * kKiB;

double SecondsSince(Clock::time_point aStart) {
  return std::chrono::duration<double>(Clock::now() - aStart).count();
}

// Takes `aTotal` bytes in pieces of `aPiece`.
void TakeInPieces(BandwidthLimit& aLimit, std::int64_t aTotal, std::int64_t aPiece) {
  for (std::int64_t done = 0; done < aTotal; done += aPiece) aLimit.take(std::min(aPiece, aTotal - done));
}

TEST(BandwidthLimit, HoldsTheRateWhateverThePieceSizes) {
  // 4 MiB at 1 MiB/s: about 4 s less the burst, in small pieces and in
  // pieces larger than the burst.
  for (const std::int64_t piece : {64 * kKiB, kMiB}) {
    SCOPED_TRACE(piece);
    BandwidthLimit limit(kMiB);
    const auto start = Clock::now();
    TakeInPieces(limit, 4 * kMiB, piece);
    const double least = static_cast<double>(4 * kMiB - limit.burstBytes()) / kMiB;
    EXPECT_GE(SecondsSince(start), least - 0.05);
    EXPECT_LT(SecondsSince(start), least + 8);
  }
}

TEST(BandwidthLimit, ABurstMovesAtOnceAndPausesAreNotSavedUp) {
  BandwidthLimit limit(kMiB, 256 * kKiB);
  EXPECT_EQ(limit.burstBytes(), 256 * kKiB);
  auto start = Clock::now();
  limit.take(256 * kKiB);
  EXPECT_LT(SecondsSince(start), 0.2);
  // A pause fills the bucket up to the burst only.
  std::this_thread::sleep_for(600ms);
  start = Clock::now();
  TakeInPieces(limit, 256 * kKiB + kMiB, 64 * kKiB);
  EXPECT_GE(SecondsSince(start), 0.85);
  // Without a burst given: a tenth of a second's worth, at least 16 KiB.
  EXPECT_EQ(BandwidthLimit(10 * kMiB).burstBytes(), kMiB);
  EXPECT_EQ(BandwidthLimit(1000).burstBytes(), 16 * kKiB);
  EXPECT_EQ(BandwidthLimit(0).bytesPerSecond(), 1);
}

TEST(BandwidthLimit, ThreadsShareOneRate) {
  BandwidthLimit limit(2 * kMiB);
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { TakeInPieces(limit, kMiB, 64 * kKiB); });
  for (std::thread& thread : threads) thread.join();
  // 4 MiB together at 2 MiB/s.
  EXPECT_GE(SecondsSince(start), 1.6);
  EXPECT_LT(SecondsSince(start), 10);
}

TEST(BandwidthLimit, AWaitEndsSoonAfterTheCancelFlagTurns) {
  BandwidthLimit limit(kMiB);
  std::atomic<bool> cancel{false};
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    cancel = true;
  });
  const auto start = Clock::now();
  EXPECT_THROW(limit.take(30 * kMiB, &cancel), EInterrupted);
  canceller.join();
  EXPECT_LT(SecondsSince(start), 2.0);
  // Nothing to wait for: no error even when cancelled.
  BandwidthLimit idle(kMiB);
  EXPECT_NO_THROW(idle.take(kKiB, &cancel));
}

// Every path of file content counts against the limit of its options.
class LimitedTransfers : public test::LoggedOnClientTest {
 protected:
  TransferOptions Limited(bool aChannel) const {
    TransferOptions options;
    options.partSize = 64 * kKiB;
    options.useChannel = aChannel;
    options.bandwidth = std::make_shared<BandwidthLimit>(kMiB);
    return options;
  }

};

TEST_F(LimitedTransfers, PartsChannelAndBatchesWaitForTheLimit) {
  // 768 KiB at 1 MiB/s: about 0.65 s each way (the time less a burst).
  const std::string content = test::RandomBytes(768 * kKiB, 5);
  test::WriteFile(Path("local/source"), content);
  for (const bool channel : {true, false}) {
    SCOPED_TRACE(channel ? "channel" : "parts");
    FileTransfer transfer(*connection_, Limited(channel));
    auto start = Clock::now();
    EXPECT_EQ(transfer.upload(Path("local/source"), Path("remote/copy")).path,
              channel ? TransferPath::Channel : TransferPath::Parts);
    EXPECT_GE(SecondsSince(start), 0.55);
    start = Clock::now();
    transfer.download(Path("remote/copy"), Path("local/back"));
    EXPECT_GE(SecondsSince(start), 0.55);
    EXPECT_EQ(test::ReadFile(Path("local/back")), content);
  }

  std::vector<BatchFile> files;
  for (int i = 0; i < 8; ++i) {
    const std::string name = "small" + std::to_string(i);
    test::WriteFile(Path("local/" + name), content.substr(static_cast<std::size_t>(i) * 96 * kKiB, 96 * kKiB));
    files.push_back({Path("local/" + name), Path("remote/" + name)});
  }
  BatchCopier batches(*connection_, kMiB, Limited(false));
  auto start = Clock::now();
  for (const BatchOutcome& outcome : batches.push(files)) EXPECT_EQ(outcome.error, "");
  EXPECT_GE(SecondsSince(start), 0.55);
  start = Clock::now();
  for (const BatchOutcome& outcome : batches.pull(files, 0)) EXPECT_EQ(outcome.error, "");
  EXPECT_GE(SecondsSince(start), 0.55);
}

}  // namespace
}  // namespace flk::client
