#include "hashing/HashThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/Exception.h"
#include "hashing/HashingAlg.h"
#include "support/Process.h"
#include "support/TempDir.h"

namespace flk {
namespace {

using namespace std::chrono_literals;

// A digest function for the hasher whose runs end only when the test opens
// the gate (it cannot be told to stop). It answers "D:<name>:<method>" and
// fails for names that begin with "missing".
class TGatedDigest {
 public:
  TAsyncHasher::TPlainDigestFunction Function() {
    return [this](const std::string& name, EHashMethod method) { return Run(name, method); };
  }

  void Open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  void Close() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  // Waits (at most 10 s) until `count` runs have started; false on time-out.
  bool WaitStarted(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return started_ >= count; });
  }
  int started() {
    std::lock_guard lock(mutex_);
    return started_;
  }
  int finished() {
    std::lock_guard lock(mutex_);
    return finished_;
  }

 private:
  std::string Run(const std::string& name, EHashMethod method) {
    std::unique_lock lock(mutex_);
    ++started_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    ++finished_;
    if (name.starts_with("missing")) throw Exception("cannot open " + name);
    return "D:" + name + ":" + std::to_string(method);
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int started_ = 0;
  int finished_ = 0;
};

// The digest of a file on disk that the hasher can stop.
std::string DiskDigest(const std::string& name, EHashMethod method, std::stop_token stop) {
  return HashWholeFile(name, method, std::move(stop));
}

// Polls `name` until the reply is no longer EHS_Hashing (at most 10 s).
TAsyncHasher::TPollResult PollWhileHashing(TAsyncHasher& hasher, const std::string& name,
                                           EHashMethod method = EHM_MD5) {
  TAsyncHasher::TPollResult reply;
  for (int i = 0; i < 10'000; ++i) {
    reply = hasher.HashFileName(name, method);
    if (reply.State != EHS_Hashing) return reply;
    std::this_thread::sleep_for(1ms);
  }
  ADD_FAILURE() << "still hashing " << name;
  return reply;
}

void ExpectReply(const TAsyncHasher::TPollResult& reply, EHasherState state,
                 const std::string& value, const char* step) {
  EXPECT_EQ(reply.State, state) << step;
  EXPECT_EQ(reply.Value, value) << step;
}

// Walks every row of the hasher's state table with a digest that ends only
// when the test says so.
TEST(AsyncHasherTest, StateTable) {
  TGatedDigest digest;
  TAsyncHasher hasher(digest.Function());

  ExpectReply(hasher.HashFileName("", EHM_MD5), EHS_Ready, "", "empty name on an idle hasher");

  // Handed over: counts as hashing before the thread has picked it up.
  ExpectReply(hasher.HashFileName("a", EHM_MD5), EHS_Hashing, "", "start a");
  ExpectReply(hasher.HashFileName("a", EHM_MD5), EHS_Hashing, "", "poll a at once");
  ExpectReply(hasher.HashFileName("b", EHM_SHA1), EHS_OtherFile, "", "other file at once");
  ASSERT_TRUE(digest.WaitStarted(1));
  ExpectReply(hasher.HashFileName("b", EHM_SHA1), EHS_OtherFile, "", "other file while running");
  ExpectReply(hasher.HashFileName("a", EHM_MD5), EHS_Hashing, "", "poll a while running");

  // The result is handed out once; the method of the poll does not matter.
  digest.Open();
  ExpectReply(PollWhileHashing(hasher, "a", EHM_SHA256), EHS_HasValue, "D:a:1", "a done");
  ExpectReply(hasher.HashFileName("a", EHM_SHA256), EHS_Hashing, "", "a again starts anew");
  ExpectReply(PollWhileHashing(hasher, "a"), EHS_HasValue, "D:a:3", "second digest of a");
  EXPECT_EQ(digest.started(), 2);  // "b" never ran

  // A failure repeats on every poll and is not retried.
  ExpectReply(hasher.HashFileName("missing", EHM_MD5), EHS_Hashing, "", "start missing");
  ExpectReply(PollWhileHashing(hasher, "missing"), EHS_Error, "cannot open missing", "failed");
  ExpectReply(hasher.HashFileName("missing", EHM_MD5), EHS_Error, "cannot open missing",
              "error repeated");
  EXPECT_EQ(digest.started(), 3);

  // A new job replaces the error; its first polls never see the old state.
  digest.Close();
  ExpectReply(hasher.HashFileName("c", EHM_MD5), EHS_Hashing, "", "start c after error");
  ExpectReply(hasher.HashFileName("c", EHM_MD5), EHS_Hashing, "", "poll c at once");
  ExpectReply(hasher.HashFileName("missing", EHM_MD5), EHS_OtherFile, "", "old file refused");
  ASSERT_TRUE(digest.WaitStarted(4));
  digest.Open();
  ExpectReply(PollWhileHashing(hasher, "c"), EHS_HasValue, "D:c:1", "c done");

  // A finished digest that nobody collected is dropped by the next job.
  ExpectReply(hasher.HashFileName("d", EHM_MD5), EHS_Hashing, "", "start d");
  for (int i = 0; i < 10'000 && digest.finished() < 5; ++i) std::this_thread::sleep_for(1ms);
  digest.Close();
  TAsyncHasher::TPollResult startE;
  for (int i = 0; i < 10'000; ++i) {
    startE = hasher.HashFileName("e", EHM_MD5);
    if (startE.State != EHS_OtherFile) break;
    std::this_thread::sleep_for(1ms);
  }
  ExpectReply(startE, EHS_Hashing, "", "start e after d finished");
  ExpectReply(hasher.HashFileName("e", EHM_MD5), EHS_Hashing, "", "e before its run");
  ExpectReply(hasher.HashFileName("d", EHM_MD5), EHS_OtherFile, "", "d's value is gone");
  digest.Open();
}

// Many request threads poll at once: while the job runs every poll for it
// answers EHS_Hashing with no value and every poll for another file
// EHS_OtherFile; once it ends, each digest is handed out at most once.
TEST(AsyncHasherTest, ConcurrentPollsSeeOneConsistentJob) {
  TGatedDigest digest;
  TAsyncHasher hasher(digest.Function());
  ASSERT_EQ(hasher.HashFileName("job", EHM_MD5).State, EHS_Hashing);

  constexpr int kThreads = 4;
  constexpr int kPolls = 500;
  std::atomic<int> wrongWhileRunning{0};
  {
    std::vector<std::jthread> pollers;
    for (int t = 0; t < kThreads; ++t) {
      pollers.emplace_back([&, t] {
        const bool ownFile = t % 2 == 0;
        for (int i = 0; i < kPolls; ++i) {
          const auto reply = hasher.HashFileName(ownFile ? "job" : "other", EHM_MD5);
          const EHasherState expected = ownFile ? EHS_Hashing : EHS_OtherFile;
          if (reply.State != expected || !reply.Value.empty()) ++wrongWhileRunning;
        }
      });
    }
  }
  EXPECT_EQ(wrongWhileRunning, 0);
  // The hasher thread may start the job only after the polls (a slow machine).
  EXPECT_TRUE(digest.WaitStarted(1));
  EXPECT_EQ(digest.started(), 1);

  digest.Open();
  std::atomic<int> handedOut{0};
  std::atomic<int> wrongAfterwards{0};
  {
    std::vector<std::jthread> pollers;
    for (int t = 0; t < kThreads; ++t) {
      pollers.emplace_back([&] {
        for (int i = 0; i < kPolls; ++i) {
          const auto reply = hasher.HashFileName("job", EHM_MD5);
          if (reply.State == EHS_HasValue && reply.Value == "D:job:1") {
            ++handedOut;
          } else if (reply.State != EHS_Hashing || !reply.Value.empty()) {
            ++wrongAfterwards;
          }
        }
      });
    }
  }
  EXPECT_EQ(wrongAfterwards, 0);
  // Wait for a job that the last polls may have started, then collect it.
  if (PollWhileHashing(hasher, "job").State == EHS_HasValue) ++handedOut;
  EXPECT_GE(handedOut, 1);
  EXPECT_EQ(handedOut, digest.finished());
}

// A digest that cannot be told to stop is waited for.
TEST(AsyncHasherTest, DestructionFinishesTheRunningDigest) {
  TGatedDigest digest;
  auto hasher = std::make_unique<TAsyncHasher>(digest.Function());
  ASSERT_EQ(hasher->HashFileName("big", EHM_MD5).State, EHS_Hashing);
  ASSERT_TRUE(digest.WaitStarted(1));

  std::jthread opener([&] {
    std::this_thread::sleep_for(100ms);
    digest.Open();
  });
  hasher.reset();
  EXPECT_EQ(digest.finished(), 1);
}

// Stopping tells a digest of a large file to end between two blocks: the
// hasher stops at once instead of reading on to the end (several seconds
// for this file), the job fails with the stop text, and later polls for
// another file start nothing.
TEST(AsyncHasherTest, StopEndsADigestOfALargeFileBetweenBlocks) {
  test::TempDir dir;
  const std::string file = dir.file("sparse.bin");
  constexpr std::uintmax_t kSparseSize = std::uintmax_t{4} << 30;
  test::WriteFile(file, "");
  std::filesystem::resize_file(file, kSparseSize);

  std::atomic<bool> digestStarted{false};
  std::atomic<bool> digestEnded{false};
  std::string digestError;
  TAsyncHasher hasher([&](const std::string& name, EHashMethod method, std::stop_token stop) {
    digestStarted = true;
    try {
      return DiskDigest(name, method, std::move(stop));
    } catch (const std::exception& e) {
      digestError = e.what();
      digestEnded = true;
      throw;
    }
  });
  ASSERT_EQ(hasher.HashFileName(file, EHM_MD5).State, EHS_Hashing);
  for (int i = 0; i < 10'000 && !digestStarted; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(digestStarted);
  std::this_thread::sleep_for(100ms);

  const auto start = std::chrono::steady_clock::now();
  hasher.Stop();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 1s);
  EXPECT_TRUE(digestEnded);
  EXPECT_EQ(digestError, kOperationStoppedText);
  ExpectReply(hasher.HashFileName(file, EHM_MD5), EHS_Error, std::string(kOperationStoppedText),
              "the stopped job");
  ExpectReply(hasher.HashFileName("other", EHM_MD5), EHS_Error, std::string(kOperationStoppedText),
              "a poll after the stop");
  hasher.Stop();  // a second stop does nothing
}

// The digest of the whole file against the system's tools, in the call and
// on the hasher thread.
TEST(AsyncHasherTest, WholeFileDigestsMatchTheSystemTools) {
  test::TempDir dir;
  const std::string file = dir.file("data.bin");
  std::string content;
  for (int i = 0; i < 300'000; ++i) content.push_back(static_cast<char>(i * 131 % 251));
  test::WriteFile(file, content);

  struct Case {
    EHashMethod method;
    const char* tool;
  };
  const Case cases[] = {{EHM_MD5, "/usr/bin/md5sum"},
                        {EHM_SHA1, "/usr/bin/sha1sum"},
                        {EHM_SHA256, "/usr/bin/sha256sum"}};
  TAsyncHasher hasher(DiskDigest);
  for (const Case& c : cases) {
    const test::ProcessResult tool = test::RunProcess(c.tool, {file});
    ASSERT_EQ(tool.exitStatus, 0) << c.tool << ": " << tool.output;
    std::string expected = tool.output.substr(0, tool.output.find(' '));
    for (char& ch : expected) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

    EXPECT_EQ(HashWholeFile(file, c.method), expected) << c.tool;
    ASSERT_EQ(hasher.HashFileName(file, c.method).State, EHS_Hashing);
    ExpectReply(PollWhileHashing(hasher, file), EHS_HasValue, expected, c.tool);
  }
  EXPECT_EQ(HashWholeFile(file, EHM_None), "");
  EXPECT_EQ(HashWholeFile(file, static_cast<EHashMethod>(9)), "");
}

TEST(AsyncHasherTest, WholeFileDigestErrors) {
  test::TempDir dir;
  const std::string missing = dir.file("missing");
  struct Case {
    std::string path;
    EHashMethod method;
    std::string message;
  };
  const Case cases[] = {
      {missing, EHM_MD5, "Cannot open file \"" + missing + "\". No such file or directory"},
      // The file is opened even when no digest is asked for.
      {missing, EHM_None, "Cannot open file \"" + missing + "\". No such file or directory"},
      {dir.path().string(), EHM_SHA1,
       "Cannot open file \"" + dir.path().string() + "\". Is a directory"},
  };
  for (const Case& c : cases) {
    try {
      HashWholeFile(c.path, c.method);
      ADD_FAILURE() << c.path << " gave no error";
    } catch (const EFOpenError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }

  // On the hasher thread the same message becomes the job's error.
  TAsyncHasher hasher(DiskDigest);
  ASSERT_EQ(hasher.HashFileName(missing, EHM_MD5).State, EHS_Hashing);
  ExpectReply(PollWhileHashing(hasher, missing), EHS_Error, cases[0].message, "missing file");
}

}  // namespace
}  // namespace flk
