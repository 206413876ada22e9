// Whole-file digests: Hash and HashAsync.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/Exception.h"
#include "files/AppSrvFunctions.h"
#include "hashing/HashThread.h"
#include "hashing/HashingAlg.h"
#include "rpc/RpcValue.h"
#include "support/DigestOracle.h"
#include "support/FaultyFileSystem.h"
#include "support/RpcValuePrinter.h"
#include "support/ServiceEnvironment.h"
#include "support/TempDir.h"

namespace flk {
namespace {

using namespace std::chrono_literals;

RpcValue AsyncReply(EHasherState state, const std::string& value) {
  RpcValue reply;
  RpcRecord& record = reply.newRecord();
  record.setInteger("state", state);
  record.setString("hashvalue", value);
  return reply;
}

class HashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = dir_.file("data.bin");
    std::string content;
    for (int i = 0; i < 200'000; ++i) content.push_back(static_cast<char>(i % 253));
    test::WriteFile(file_, content);
  }

  RpcValue HashAsync(const std::string& path, EHashMethod method, std::int64_t size) {
    return HashAsync(service_, path, method, size);
  }
  static RpcValue HashAsync(TAppSrvFunctions& service, const std::string& path, EHashMethod method,
                            std::int64_t size) {
    RpcValue result;
    service.HashAsync(path, method, size, result);
    return result;
  }
  RpcValue PollUntilDone(const std::string& path, EHashMethod method) {
    return PollUntilDone(service_, path, method);
  }
  // Polls while the reply is "hashing" (at most 10 s).
  static RpcValue PollUntilDone(TAppSrvFunctions& service, const std::string& path,
                                EHashMethod method) {
    RpcValue reply;
    for (int i = 0; i < 10'000; ++i) {
      reply = HashAsync(service, path, method, -1);
      if (reply.kind() != RpcValue::Kind::Record ||
          reply.asRecord().get("state").asInteger() != EHS_Hashing) {
        return reply;
      }
      std::this_thread::sleep_for(1ms);
    }
    ADD_FAILURE() << "still hashing " << path;
    return reply;
  }

  test::TempDir dir_;
  test::ServiceEnvironment env_;
  TAppSrvFunctions& service_ = env_.functions();
  std::string file_;
};

TEST_F(HashTest, HashDigestsTheWholeFile) {
  for (const EHashMethod method : {EHM_MD5, EHM_SHA1, EHM_SHA256}) {
    RpcValue result;
    service_.Hash(file_, method, result);
    EXPECT_EQ(result, RpcValue::String(test::ToolFileDigest(method, file_))) << method;
  }
  RpcValue none;
  service_.Hash(file_, EHM_None, none);
  EXPECT_EQ(none, RpcValue::String(""));

  const std::string missing = dir_.file("missing");
  RpcValue result;
  EXPECT_THROW(service_.Hash(missing, EHM_MD5, result), EFOpenError);
  EXPECT_THROW(service_.Hash(dir_.path().string(), EHM_None, result), EFOpenError);
}

// Sizes up to the threshold are digested in the call; larger and unknown
// sizes go to the background hasher, whatever the file's real size.
TEST_F(HashTest, AsyncChoosesThePathBySize) {
  const std::string md5 = test::ToolFileDigest(EHM_MD5, file_);
  struct Case {
    std::int64_t size;
    bool inCall;
  };
  const Case cases[] = {
      {0, true},
      {kLargestInCallHashSize, true},
      {-5, true},  // only -1 stands for an unknown size
      {kLargestInCallHashSize + 1, false},
      {-1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const RpcValue first = HashAsync(file_, EHM_MD5, c.size);
    if (c.inCall) {
      EXPECT_EQ(first, AsyncReply(EHS_HasValue, md5));
      continue;
    }
    EXPECT_EQ(first, AsyncReply(EHS_Hashing, ""));
    EXPECT_EQ(PollUntilDone(file_, EHM_MD5), AsyncReply(EHS_HasValue, md5));
    // The digest was handed out; the next poll starts a new one.
    EXPECT_EQ(HashAsync(file_, EHM_MD5, c.size), AsyncReply(EHS_Hashing, ""));
    EXPECT_EQ(PollUntilDone(file_, EHM_MD5), AsyncReply(EHS_HasValue, md5));
  }

  // No digest method: an empty value in the call and from the thread.
  EXPECT_EQ(HashAsync(file_, EHM_None, 10), AsyncReply(EHS_HasValue, ""));
  EXPECT_EQ(HashAsync(file_, EHM_None, -1), AsyncReply(EHS_Hashing, ""));
  EXPECT_EQ(PollUntilDone(file_, EHM_None), AsyncReply(EHS_HasValue, ""));
}

TEST_F(HashTest, AsyncReportsFailuresAsHashExceptions) {
  const std::string missing = dir_.file("missing");
  const RpcValue expected = RpcValue::Exception("Hash Exception: Cannot open file \"" + missing +
                                                "\". No such file or directory");
  EXPECT_EQ(HashAsync(missing, EHM_MD5, 10), expected);

  EXPECT_EQ(HashAsync(missing, EHM_MD5, -1), AsyncReply(EHS_Hashing, ""));
  EXPECT_EQ(PollUntilDone(missing, EHM_MD5), expected);
  EXPECT_EQ(HashAsync(missing, EHM_MD5, -1), expected);  // kept, not retried
  // Another file replaces the failed job.
  EXPECT_EQ(HashAsync(file_, EHM_SHA1, -1), AsyncReply(EHS_Hashing, ""));
  EXPECT_EQ(PollUntilDone(file_, EHM_SHA1),
            AsyncReply(EHS_HasValue, test::ToolFileDigest(EHM_SHA1, file_)));
}

TEST_F(HashTest, AsyncWithoutARunningHasher) {
  test::ServiceEnvironment withoutHasher(nullptr, nullptr);
  TAppSrvFunctions& service = withoutHasher.functions();
  RpcValue result;
  try {
    service.HashAsync(file_, EHM_MD5, -1, result);
    ADD_FAILURE() << "no error";
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()), "The background hasher is not running");
  }
  EXPECT_EQ(HashAsync(service, file_, EHM_MD5, 10),
            AsyncReply(EHS_HasValue, test::ToolFileDigest(EHM_MD5, file_)));
}

// Background digests come from the hasher the service was given.
TEST_F(HashTest, AsyncUsesTheHasherItIsGiven) {
  const auto hasher = std::make_shared<TAsyncHasher>(
      [](const std::string& name, EHashMethod method) {
        return "digest of " + name + " by " + std::to_string(method);
      });
  test::ServiceEnvironment withHasher(nullptr, hasher);
  TAppSrvFunctions& service = withHasher.functions();
  EXPECT_EQ(HashAsync(service, file_, EHM_SHA1, -1), AsyncReply(EHS_Hashing, ""));
  EXPECT_EQ(PollUntilDone(service, file_, EHM_SHA1),
            AsyncReply(EHS_HasValue, "digest of " + file_ + " by 2"));
}

// A disk that fails while the file is read (EIO): the whole-file digest
// raises the read error; the digest answer carries it as a hash exception,
// in the call and from the background hasher, which reads through the
// service's file system too.
TEST_F(HashTest, ReadErrorsOfTheDisk) {
  test::FaultyFileSystem disk;
  test::ServiceEnvironment faulty(&disk);
  TAppSrvFunctions& service = faulty.functions();
  disk.failReads(true);

  RpcValue result = RpcValue::String("untouched");
  try {
    service.Hash(file_, EHM_MD5, result);
    ADD_FAILURE() << "no error";
  } catch (const EReadError& e) {
    EXPECT_EQ(std::string(e.what()), "Stream read error");
  }
  EXPECT_EQ(result, RpcValue::String("untouched"));

  const RpcValue expected = RpcValue::Exception("Hash Exception: Stream read error");
  EXPECT_EQ(HashAsync(service, file_, EHM_MD5, 10), expected);
  EXPECT_EQ(HashAsync(service, file_, EHM_MD5, -1), AsyncReply(EHS_Hashing, ""));
  EXPECT_EQ(PollUntilDone(service, file_, EHM_MD5), expected);
}

// Stopping the service ends the digests that run, in the call and in the
// background, between two blocks (a digest of this file takes seconds);
// afterwards digests and part reads fail at once.
TEST_F(HashTest, StopEndsRunningDigestsAndRefusesLaterOnes) {
  const std::string sparse = dir_.file("sparse.bin");
  test::WriteFile(sparse, "");
  std::filesystem::resize_file(sparse, std::uintmax_t{4} << 30);
  FileService& service = env_.service();
  const std::string stopped(kOperationStoppedText);

  ASSERT_EQ(HashAsync(sparse, EHM_MD5, -1), AsyncReply(EHS_Hashing, ""));
  std::string inCall;
  std::jthread caller([&] {
    try {
      service.Hash(sparse, EHM_MD5);
    } catch (const EOperationStopped& e) {
      inCall = e.message();
    }
  });
  std::this_thread::sleep_for(200ms);
  const auto start = std::chrono::steady_clock::now();
  service.Stop();
  caller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(inCall, stopped);
  EXPECT_EQ(HashAsync(sparse, EHM_MD5, -1), RpcValue::Exception("Hash Exception: " + stopped));

  const struct {
    const char* operation;
    std::function<void()> call;
  } later[] = {
      {"hash", [&] { service.Hash(file_, EHM_MD5); }},
      {"download", [&] { service.Download(file_, 1, 100, EHM_MD5, ESC_Never, true); }},
      {"upload read-back", [&] { service.UploadPart(file_, TBytes{1}, 0, "00", EHM_MD5); }},
  };
  for (const auto& c : later) {
    try {
      c.call();
      ADD_FAILURE() << c.operation << " gave no error";
    } catch (const EOperationStopped& e) {
      EXPECT_EQ(e.message(), stopped) << c.operation;
    }
  }
}

}  // namespace
}  // namespace flk
