// Files that are not regular files (a FIFO, a device) wherever the service
// reads or writes file content: every operation refuses them at once with
// "Not a regular file", and none waits for a FIFO's peer.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "base/Exception.h"
#include "files/AppSrvFunctions.h"
#include "files/FileService.h"
#include "rpc/RpcValue.h"
#include "support/ServiceEnvironment.h"
#include "support/TempDir.h"

namespace flk {
namespace {

using namespace std::chrono_literals;

// How long a refusal may take; an open that waited would take much longer.
constexpr auto kPrompt = 1s;
// When the watchdog starts opening the FIFO's other end.
constexpr auto kWatchdogDelay = 3s;

// Ends any wait to open `fifo` once `kWatchdogDelay` has passed, by opening
// and closing its other end again and again until destroyed, so that a test
// of an open that wrongly waits fails instead of hanging.
class FifoWatchdog {
 public:
  explicit FifoWatchdog(const std::string& fifo)
      : thread_([this, fifo](std::stop_token stop) {
          std::unique_lock lock(mutex_);
          wake_.wait_for(lock, stop, kWatchdogDelay, [] { return false; });
          while (!stop.stop_requested()) {
            const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
            wake_.wait_for(lock, stop, 10ms, [] { return false; });
          }
        }) {}

 private:
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::jthread thread_;  // last: started once the members above exist
};

// The message of what `call` raises, "" when it raises nothing; fails the
// test when the call is not prompt.
std::string RaisedMessage(const std::string& fifo, const std::function<void()>& call) {
  FifoWatchdog watchdog(fifo);
  const auto start = std::chrono::steady_clock::now();
  std::string message;
  try {
    call();
  } catch (const Exception& e) {
    message = std::string(e.className()) + ": " + e.message();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, kPrompt) << message;
  return message;
}

class SpecialFilesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0); }

  test::TempDir dir_;
  const std::string fifo_ = dir_.file("fifo");
  test::ServiceEnvironment env_;
  FileService& service_ = env_.service();
};

// Each operation that reads or writes content, on a FIFO nobody opens and
// on two devices.
TEST_F(SpecialFilesTest, ContentOperationsRefuseAtOnce) {
  const auto open = [](const std::string& path) {
    return "EFOpenError: Cannot open file \"" + path + "\". Not a regular file";
  };
  const auto create = [](const std::string& path) {
    return "EFCreateError: Cannot create file \"" + path + "\". Not a regular file";
  };
  struct Case {
    const char* operation;
    std::function<void(FileService&, const std::string&)> call;
    std::function<std::string(const std::string&)> expected;
  };
  const Case cases[] = {
      {"hash", [](FileService& s, const std::string& p) { s.Hash(p, EHM_MD5); }, open},
      {"hashasync of a small file",
       [](FileService& s, const std::string& p) { s.HashAsync(p, EHM_MD5, 10); },
       [&](const std::string& p) {
         return "EOperationRefused: Hash Exception: " + open(p).substr(sizeof "EFOpenError: " - 1);
       }},
      {"download", [](FileService& s, const std::string& p) {
         s.Download(p, 1, 1024, EHM_MD5, ESC_Never, true);
       }, open},
      {"uploadstart", [](FileService& s, const std::string& p) { s.UploadStart(p, false); }, create},
      {"uploadpart",
       [](FileService& s, const std::string& p) { s.UploadPart(p, TBytes{1, 2, 3}, 0, "", EHM_MD5); },
       [&](const std::string& p) {
         return "EOperationRefused: The file cannot be uploaded because the upload was not started "
                "correctly: " +
                open(p).substr(sizeof "EFOpenError: " - 1);
       }},
      {"channel download", [](FileService& s, const std::string& p) { s.OpenForSending(p); }, open},
      {"channel upload", [](FileService& s, const std::string& p) { s.CreateForReceiving(p); },
       create},
  };
  for (const std::string& path : {fifo_, std::string("/dev/null"), std::string("/dev/zero")}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(path + ": " + c.operation);
      EXPECT_EQ(RaisedMessage(fifo_, [&] { c.call(service_, path); }), c.expected(path));
    }
  }
}

// The background hasher digests through the same file system: the job
// fails at once.
TEST_F(SpecialFilesTest, BackgroundDigestFailsAtOnce) {
  FifoWatchdog watchdog(fifo_);
  ASSERT_EQ(service_.HashAsync(fifo_, EHM_MD5, -1).State, EHS_Hashing);
  const auto start = std::chrono::steady_clock::now();
  std::string message;
  while (message.empty() && std::chrono::steady_clock::now() - start < 2 * kWatchdogDelay) {
    try {
      service_.HashAsync(fifo_, EHM_MD5, -1);
      std::this_thread::sleep_for(1ms);
    } catch (const EOperationRefused& e) {
      message = e.message();
    }
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, kPrompt);
  EXPECT_EQ(message, "Hash Exception: Cannot open file \"" + fifo_ + "\". Not a regular file");
}

// A marker replaced by a FIFO is reported as unreadable, at once.
TEST_F(SpecialFilesTest, MarkerCheckRefusesAFifo) {
  env_.settings().WriteMarkerSettings(fifo_, "00112233445566778899AABBCCDDEEFF");
  TRansomDetectionRec state;
  EXPECT_EQ(RaisedMessage(fifo_, [&] { state = service_.RequestRansomDetectState(); }), "");
  EXPECT_EQ(state.State, ERS_Error);
  EXPECT_EQ(state.Error, "Cannot open file \"" + fifo_ + "\". Not a regular file");
}

}  // namespace
}  // namespace flk
