#include "files/SignatureJobs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "base/Exception.h"
#include "hashing/HashingAlg.h"

namespace flk {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kSize = 1000;
constexpr std::uint32_t kBlockLength = 2048;

// A make function whose jobs report some progress, then wait until the
// test releases them (or they are stopped), and either fail or make a
// signature that names their path and block length.
class FakeMaker {
 public:
  TSignatureJobs::MakeFunction Function() {
    return [this](const std::string& path, std::uint32_t blockLength, std::atomic<std::int64_t>& done,
                  std::stop_token stop) {
      {
        std::lock_guard lock(lock_);
        ++started_;
      }
      changed_.notify_all();
      done += 100;
      std::unique_lock lock(lock_);
      changed_.wait(lock, stop, [this] { return released_; });
      if (stop.stop_requested()) {
        ++stopped_;
        throw EOperationStopped(std::string(kOperationStoppedText));
      }
      if (failure_) throw EReadError("Cannot read file \"" + path + "\"");
      done += kSize - 100;
      const std::string text = path + "/" + std::to_string(blockLength);
      return TSignatureJobs::Made{{text.begin(), text.end()}, kSize, 42};
    };
  }

  void Release(bool fail = false) {
    {
      std::lock_guard lock(lock_);
      released_ = true;
      failure_ = fail;
    }
    changed_.notify_all();
  }
  // The jobs started so far, once there are at least `least` (or after
  // 10 s): a job starts on its own thread after the poll that made it.
  int Started(int least) {
    std::unique_lock lock(lock_);
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return started_ >= least; });
    return started_;
  }
  int Stopped() {
    std::lock_guard lock(lock_);
    return stopped_;
  }

 private:
  std::mutex lock_;
  std::condition_variable_any changed_;
  bool released_ = false;
  bool failure_ = false;
  int started_ = 0;
  int stopped_ = 0;
};

std::string SignatureText(const TSignatureJobs::Poll& poll) {
  return poll.result ? std::string(poll.result->signature.begin(), poll.result->signature.end()) : "";
}

// Polls until `done` says so (at most about 10 s); the last poll.
TSignatureJobs::Poll PollUntil(TSignatureJobs& jobs, const std::string& path,
                               const std::function<bool(const TSignatureJobs::Poll&)>& done) {
  TSignatureJobs::Poll poll;
  for (int i = 0; i < 1000; ++i) {
    poll = jobs.PollJob(path, kBlockLength, kSize);
    if (done(poll)) return poll;
    std::this_thread::sleep_for(10ms);
  }
  ADD_FAILURE() << "the job of " << path << " did not get there";
  return poll;
}

template <typename E>
std::string ErrorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const E& error) {
    return error.what();
  }
  return "(nothing raised)";
}

class SignatureJobsTest : public ::testing::Test {
 protected:
  FakeMaker maker_;
  // Declared last: its jobs use the maker.
  TSignatureJobs jobs_{maker_.Function()};
};

TEST_F(SignatureJobsTest, ProgressThenTheSignatureUntilDropped) {
  TSignatureJobs::Poll poll = jobs_.PollJob("/a", kBlockLength, kSize);
  EXPECT_FALSE(poll.finished);
  EXPECT_EQ(poll.size, kSize);
  poll = PollUntil(jobs_, "/a", [](const auto& p) { return p.done == 100; });
  EXPECT_FALSE(poll.finished);
  EXPECT_EQ(poll.result, nullptr);

  maker_.Release();
  poll = PollUntil(jobs_, "/a", [](const auto& p) { return p.finished; });
  EXPECT_EQ(poll.done, kSize);
  EXPECT_EQ(SignatureText(poll), "/a/2048");
  EXPECT_EQ(poll.result->size, kSize);
  EXPECT_EQ(poll.result->mod, 42);
  // The result stays for the pieces that follow.
  EXPECT_EQ(SignatureText(jobs_.PollJob("/a", kBlockLength, kSize)), "/a/2048");
  EXPECT_EQ(maker_.Started(1), 1);

  jobs_.Drop("/a");
  EXPECT_FALSE(jobs_.PollJob("/a", kBlockLength, kSize).finished);
  PollUntil(jobs_, "/a", [](const auto& p) { return p.finished; });
  EXPECT_EQ(maker_.Started(2), 2);
}

TEST_F(SignatureJobsTest, PollsOfOneFileShareItsJob) {
  jobs_.PollJob("/a", kBlockLength, kSize);
  jobs_.PollJob("/a", kBlockLength, kSize);
  EXPECT_EQ(ErrorOf<EOperationRefused>([&] { jobs_.PollJob("/a", kBlockLength * 2, kSize); }),
            "A signature of /a with another block length is being made");
  maker_.Release();
  PollUntil(jobs_, "/a", [](const auto& p) { return p.finished; });
  EXPECT_EQ(maker_.Started(1), 1);
}

TEST_F(SignatureJobsTest, FifthJobIsRefusedUntilOneIsDropped) {
  for (const char* path : {"/1", "/2", "/3", "/4"}) jobs_.PollJob(path, kBlockLength, kSize);
  EXPECT_EQ(ErrorOf<EOperationRefused>([&] { jobs_.PollJob("/5", kBlockLength, kSize); }),
            "Too many signatures are being made at once (at most 4); try again later");
  // Polling the four goes on.
  EXPECT_FALSE(jobs_.PollJob("/4", kBlockLength, kSize).finished);

  jobs_.Drop("/2");
  EXPECT_EQ(maker_.Stopped(), 1);
  EXPECT_FALSE(jobs_.PollJob("/5", kBlockLength, kSize).finished);
}

TEST_F(SignatureJobsTest, ErrorIsRaisedOnceThenTheFileStartsAnew) {
  jobs_.PollJob("/a", kBlockLength, kSize);
  maker_.Release(true);
  std::string error;
  for (int i = 0; i < 1000 && error.empty(); ++i) {
    try {
      EXPECT_FALSE(jobs_.PollJob("/a", kBlockLength, kSize).finished);
      std::this_thread::sleep_for(10ms);
    } catch (const EReadError& e) {
      error = e.what();
    }
  }
  EXPECT_EQ(error, "Cannot read file \"/a\"");
  // The next poll starts a new job, which fails the same way.
  EXPECT_FALSE(jobs_.PollJob("/a", kBlockLength, kSize).finished);
  EXPECT_EQ(maker_.Started(2), 2);
}

TEST_F(SignatureJobsTest, DropStopsARunningJob) {
  jobs_.PollJob("/a", kBlockLength, kSize);
  PollUntil(jobs_, "/a", [](const auto& p) { return p.done > 0; });
  jobs_.Drop("/a");
  EXPECT_EQ(maker_.Stopped(), 1);
  jobs_.Drop("/a");  // nothing left to drop
  EXPECT_FALSE(jobs_.PollJob("/a", kBlockLength, kSize).finished);
  EXPECT_EQ(maker_.Started(2), 2);
}

TEST_F(SignatureJobsTest, StopEndsRunningJobsAndLaterPolls) {
  jobs_.PollJob("/a", kBlockLength, kSize);
  jobs_.PollJob("/b", kBlockLength, kSize);
  PollUntil(jobs_, "/a", [](const auto& p) { return p.done > 0; });
  PollUntil(jobs_, "/b", [](const auto& p) { return p.done > 0; });
  const auto start = std::chrono::steady_clock::now();
  jobs_.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(maker_.Stopped(), 2);
  EXPECT_EQ(ErrorOf<EOperationStopped>([&] { jobs_.PollJob("/a", kBlockLength, kSize); }),
            kOperationStoppedText);
  EXPECT_EQ(ErrorOf<EOperationStopped>([&] { jobs_.PollJob("/c", kBlockLength, kSize); }),
            kOperationStoppedText);
  jobs_.Stop();
}

// Jobs nobody polls for within the idle limit, running or finished, go at
// the next poll of any file.
TEST(SignatureJobsIdleTest, UnpolledJobsExpire) {
  FakeMaker maker;
  TSignatureJobs jobs(maker.Function(), 1s);
  jobs.PollJob("/running", kBlockLength, kSize);
  PollUntil(jobs, "/running", [](const auto& p) { return p.done > 0; });
  std::this_thread::sleep_for(1500ms);
  jobs.PollJob("/finished", kBlockLength, kSize);
  EXPECT_EQ(maker.Stopped(), 1);

  maker.Release();
  PollUntil(jobs, "/finished", [](const auto& p) { return p.finished; });
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(jobs.PollJob("/running", kBlockLength, kSize).finished);
  EXPECT_FALSE(jobs.PollJob("/finished", kBlockLength, kSize).finished);
  EXPECT_EQ(maker.Started(4), 4);
}

}  // namespace
}  // namespace flk
