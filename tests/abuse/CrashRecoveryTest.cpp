// A daemon killed in the middle of safe uploads (SIGKILL: no clean-up ran)
// deletes, when it starts again, the temporaries of the uploads that never
// finished, and nothing else.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "DaemonAttackTest.h"
#include "LegitimateClient.h"
#include "config/FLKDCommon.h"
#include "rpc/RpcValue.h"
#include "support/RpcParams.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

namespace flk::test {
namespace {

using namespace std::chrono_literals;

// Remote names travel as a wide string, encoded by EncodeRemoteFileName.
RpcValue Name(const std::string& aPath) { return RpcValue::WideString(EncodeRemoteFileName(aPath)); }

// Starts an upload of `aPath` and writes `aContent` as its first part.
void BeginUpload(RpcClient& aClient, const std::string& aPath, bool aSafeCopy, const std::string& aContent) {
  aClient.call("uploadstart", Params({{"filename", Name(aPath)}, {"safecopy", RpcValue::Boolean(aSafeCopy)}}));
  // The part at position 0 puts the content on disk before anything is killed.
  aClient.call("uploadpart", Params({{"filename", Name(aPath)},
                                     {"data", RpcValue::ByteArray(TBytes(aContent.begin(), aContent.end()))},
                                     {"pos", RpcValue::LargeInt(0)}}));
}

class CrashRecovery : public DaemonAttackTest {};

TEST_F(CrashRecovery, TemporariesOfUnfinishedSafeUploadsGoWhenTheDaemonStartsAgain) {
  ASSERT_TRUE(Start());
  auto first = LoggedOnClient(ClientSettings());
  auto second = LoggedOnClient(ClientSettings());
  const std::string unfinished = dir_.file("unfinished.tmp");
  const std::string growing = dir_.file("growing.tmp");
  const std::string plain = dir_.file("plain");
  const std::string finishedTemporary = dir_.file("finished.tmp");
  const std::string finished = dir_.file("finished");
  // The uploads cover each case: a safe one left unfinished, a plain one left unfinished, a safe
  // one whose uploadfinish moved its temporary to "finished", and a safe one still growing at the
  // kill.
  BeginUpload(*first, unfinished, true, "unfinished");
  BeginUpload(*first, plain, false, "plain");
  BeginUpload(*first, finishedTemporary, true, "finished");
  first->call("uploadfinish", Params({{"safefilename", Name(finishedTemporary)}, {"filename", Name(finished)}}));
  BeginUpload(*second, growing, true, "growing");

  // The kill comes while parts of one of them arrive.
  std::atomic<bool> stop{false};
  // The loop sends 64 KiB parts until a call throws once the daemon is gone; stop ends it should
  // the calls keep returning.
  std::thread uploader([&] {
    const RpcValue part = Params({{"filename", Name(growing)},
                                  {"data", RpcValue::ByteArray(TBytes(64 * 1024, 'g'))},
                                  {"pos", RpcValue::LargeInt(-1)}});
    try {
      while (!stop) second->call("uploadpart", part);
    } catch (const std::exception&) {
      // The daemon is gone.
    }
  });
  // The pause lets parts flow, so the SIGKILL lands in the middle of the growing upload.
  std::this_thread::sleep_for(300ms);
  // The process is reaped before anything is checked, so none of its clean-up can have run.
  const pid_t killed = pid();
  ::kill(killed, SIGKILL);
  ::waitpid(killed, nullptr, 0);
  stop = true;
  uploader.join();
  // Both temporaries must exist after the kill, or their absence later would prove nothing about
  // the new start.
  ASSERT_TRUE(std::filesystem::exists(unfinished));
  ASSERT_TRUE(std::filesystem::exists(growing));

  ASSERT_TRUE(daemon_.StartServing());
  // Removal may come shortly after the start, so the check waits up to five seconds.
  EXPECT_TRUE(WaitUntil([&] { return !std::filesystem::exists(unfinished) && !std::filesystem::exists(growing); }, 5s))
      << "temporaries of unfinished safe uploads are still there after the start";
  // Only temporaries of unfinished safe uploads may go: the plain upload keeps its partial
  // content, and the finished upload keeps its final name and content.
  EXPECT_EQ(ReadFile(plain), "plain");
  EXPECT_EQ(ReadFile(finished), "finished");
  EXPECT_FALSE(std::filesystem::exists(finishedTemporary));
  // The restarted daemon still lets a client log on.
  EXPECT_EQ(TimedLogon(ClientSettings()).failure, "");
}

}  // namespace
}  // namespace flk::test
