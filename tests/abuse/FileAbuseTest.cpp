// Attacks of logged-on clients through the files: files that are not
// regular, digests that would run for hours, parts nobody reads, names of
// many megabytes and settings out of range. Each is answered at once, the
// daemon stays bounded in memory, and SIGTERM still stops it within five
// seconds.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "DaemonAttackTest.h"
#include "LegitimateClient.h"
#include "ProcessFigures.h"
#include "base/Base64.h"
#include "config/FLKDCommon.h"
#include "rpc/RpcValue.h"
#include "support/RpcParams.h"
#include "support/RpcValuePrinter.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

namespace flk::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kMiB = 1024 * 1024;
constexpr auto kAtOnce = 2s;        // "at once", on a busy machine
constexpr auto kStopLimit = 5s;     // SIGTERM to the end of the daemon
constexpr auto kCallLimit = 1500ms;  // a legitimate call, with slack
// The type name of an error answer.
const std::string_view kError = RpcValue::TypeName(RpcValue::Kind::Exception);

RpcValue Text(const std::string& aText) { return RpcValue::WideString(aText); }
RpcValue Name(const std::string& aPath) { return RpcValue::WideString(EncodeRemoteFileName(aPath)); }

// Opens and closes `aFifo` for reading and writing, so that a daemon thread
// blocked opening it goes on.
void ReleaseFifo(const std::string& aFifo) {
  const int fd = ::open(aFifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
}

// A file of `aSize` bytes that holds no data blocks.
void MakeSparseFile(const std::string& aPath, std::int64_t aSize) {
  WriteFile(aPath, "");
  std::filesystem::resize_file(aPath, static_cast<std::uintmax_t>(aSize));
}

// The names in `aFolder`.
std::set<std::string> EntriesOf(const std::filesystem::path& aFolder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(aFolder)) names.insert(entry.path().filename());
  return names;
}

// The daemon stops on SIGTERM within the limit, with status 0.
void ExpectStopsInTime(DaemonProcess& aDaemon) {
  const auto start = Clock::now();
  EXPECT_EQ(aDaemon.Terminate(), 0) << "the daemon did not end within ten seconds of SIGTERM, or not cleanly";
  EXPECT_LE(Clock::now() - start, kStopLimit);
}

class NonRegularFiles : public DaemonAttackTest {};

TEST_F(NonRegularFiles, SixtyFourDigestsOfAFifoFailAtOnceAndSigtermStillStops) {
  ASSERT_TRUE(Start());
  const std::string fifo = dir_.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string session = LoggedOnClient(ClientSettings())->sessionId();
  std::atomic<int> errors{0};
  std::atomic<Clock::rep> worst{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 64; ++i) {
    callers.emplace_back([&] {
      const auto start = Clock::now();
      try {
        RpcClient client(ClientSettings(4s));
        client.setSessionId(session);
        const RpcValue answer = client.execute("hash", Params({{"filename", Name(fifo)},
                                                               {"hash", RpcValue::Integer(EHM_MD5)}}));
        if (answer.typeName() == kError) ++errors;
      } catch (const std::exception&) {
        // No answer in time: counted as no error answer.
      }
      const Clock::rep took = (Clock::now() - start).count();
      for (Clock::rep seen = worst; took > seen && !worst.compare_exchange_weak(seen, took);) {
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(errors, 64) << "digests of a FIFO answered with an error";
  EXPECT_LE(Clock::duration(worst.load()), kAtOnce);
  ExpectStopsInTime(daemon_);
  EXPECT_TRUE(std::filesystem::exists(fifo));
}

struct ContentCase {
  const char* name;
  const char* function;
  const char* file;  // "fifo" (made in the test folder) or an absolute path
  std::function<RpcValue(const std::string& aPath)> params;
};

TEST_F(NonRegularFiles, EveryOperationOnFileContentRefusesThemAtOnce) {
  ASSERT_TRUE(Start());
  auto client = LoggedOnClient(ClientSettings(3s));
  const auto digest = [](const std::string& aPath) {
    return Params({{"filename", Name(aPath)}, {"hash", RpcValue::Integer(EHM_MD5)}});
  };
  const auto part = [](const std::string& aPath) {
    return Params({{"filename", Name(aPath)}, {"part", RpcValue::LargeInt(1)},
                   {"size", RpcValue::LargeInt(kMiB)}, {"hash", RpcValue::Integer(EHM_MD5)}});
  };
  const ContentCase cases[] = {
      {"digest of a FIFO", "hash", "fifo", digest},
      {"digest within hashasync of a FIFO", "hashasync", "fifo",
       [](const std::string& aPath) {
         return Params({{"filename", Name(aPath)}, {"hash", RpcValue::Integer(EHM_MD5)},
                        {"filesize", RpcValue::LargeInt(0)}});
       }},
      {"download part of a FIFO", "download", "fifo", part},
      {"upload start onto a FIFO", "uploadstart", "fifo",
       [](const std::string& aPath) { return Params({{"filename", Name(aPath)}}); }},
      {"upload part into a FIFO", "uploadpart", "fifo",
       [](const std::string& aPath) {
         return Params({{"filename", Name(aPath)}, {"data", RpcValue::ByteArray(TBytes{'a', 'b', 'c'})},
                        {"pos", RpcValue::LargeInt(0)}});
       }},
      {"download part of a device", "download", "/dev/zero", part},
      // Last: a daemon that reads the device does so for ever.
      {"digest of a device", "hash", "/dev/zero", digest},
  };
  int fifos = 0;
  for (const ContentCase& row : cases) {
    SCOPED_TRACE(row.name);
    std::string path = row.file;
    if (path == "fifo") {
      path = dir_.file("fifo" + std::to_string(++fifos));
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    }
    const auto start = Clock::now();
    RpcValue answer;
    try {
      answer = client->execute(row.function, row.params(path));
    } catch (const std::exception& error) {
      answer = RpcValue::WideString(std::string("no answer: ") + error.what());
    }
    EXPECT_EQ(answer.typeName(), kError) << ::testing::PrintToString(answer);
    EXPECT_LE(Clock::now() - start, kAtOnce);
    if (row.file == std::string("fifo")) {
      ReleaseFifo(path);
      EXPECT_EQ(std::filesystem::status(path).type(), std::filesystem::file_type::fifo);
    }
  }
}

class Stop : public DaemonAttackTest {};

TEST_F(Stop, SigtermEndsABackgroundDigestOfA100GiBSparseFileWithinFiveSeconds) {
  ASSERT_TRUE(Start());
  const std::string huge = dir_.file("huge");
  MakeSparseFile(huge, 100 * 1024 * kMiB);
  auto client = LoggedOnClient(ClientSettings());
  const RpcValue started = client->call("hashasync", Params({{"filename", Name(huge)},
                                                            {"hash", RpcValue::Integer(EHM_MD5)},
                                                            {"filesize", RpcValue::LargeInt(-1)}}));
  EXPECT_EQ(started.asRecord().get("state").asInteger(), EHS_Hashing);
  std::this_thread::sleep_for(500ms);
  ExpectStopsInTime(daemon_);
}

// Clients that ask for parts of 128 MiB and never read them: the parts the
// daemon holds stay within MaxBufferedMiB, and other clients are served.
class BufferedMemory : public DaemonAttackTest {};

TEST_F(BufferedMemory, UnreadDownloadPartsStayWithinTheBudget) {
  constexpr std::int64_t kBudgetMiB = 256;
  ASSERT_TRUE(Start("MaxBufferedMiB=" + std::to_string(kBudgetMiB) + "\n"));
  const std::string file = dir_.file("large");
  MakeSparseFile(file, 128 * kMiB);
  LegitimateClient legitimate(ClientSettings(), dir_.file("probe"));
  const ResidentRise rise(pid());
  {
    std::vector<std::unique_ptr<TlsHttpClient>> readers;
    for (int i = 0; i < 8; ++i) {
      const std::string sid = LoggedOnClient(ClientSettings())->sessionId();
      readers.push_back(Attacker());
      readers.back()->Send(RequestHead("GET", "/DOWNLOADEX",
                                       {{"sid", sid},
                                        {"filename", Base64Encode(EncodeRemoteFileName(file))},
                                        {"part", "1"},
                                        {"size", std::to_string(128 * kMiB)},
                                        {"hash", "0"},
                                        {"ntfssectype", "0"}}));
    }
    std::this_thread::sleep_for(3s);
  }
  EXPECT_TRUE(WaitUntil([&] { return rise.NowKiB() < 128 * 1024; }, 5s))
      << "memory did not come back: still " << rise.NowKiB() << " KiB above the start";
  EXPECT_LT(rise.PeakKiB(), (2 * kBudgetMiB + 64) * 1024) << "KiB held for eight unread parts";
  const ClientFigures figures = legitimate.Figures();
  EXPECT_EQ(figures.failures, 0) << figures.firstFailure;
  EXPECT_LE(figures.worstCall, kCallLimit);
}

// A name of 40 MiB: refused by its length before anything else is done
// with it (decoding, path checks, the disk). The call costs what its body
// costs to carry: no more than a call that ignores the same text.
class FileNames : public DaemonAttackTest {};

TEST_F(FileNames, ANameOverTheLengthLimitIsRefusedBeforeAnyWork) {
  ASSERT_TRUE(Start());
  auto client = LoggedOnClient(ClientSettings(20s));
  const std::set<std::string> before = EntriesOf(dir_.path());
  const RpcValue longName =
      RpcValue::WideString(EncodeRemoteFileName(dir_.path().string()) + "\\" + std::string(40 * kMiB, 'n'));
  // The answer to `aFunction` with the name as `aParameter`, and how long it took.
  const auto call = [&](const char* aFunction, const char* aParameter) {
    const auto start = Clock::now();
    RpcValue answer;
    try {
      answer = client->execute(aFunction, Params({{aParameter, longName}}));
    } catch (const std::exception& error) {
      answer = RpcValue::WideString(std::string("no answer: ") + error.what());
    }
    return std::make_pair(answer, Clock::now() - start);
  };
  const auto [version, carrying] = call("getversioninfo", "filename");
  ASSERT_EQ(version.kind(), RpcValue::Kind::Record) << ::testing::PrintToString(version);
  for (const char* function : {"fileexists", "makedir", "delete", "hash", "getattrs"}) {
    SCOPED_TRACE(function);
    const auto [answer, took] = call(function, std::string(function) == "makedir" ? "path" : "filename");
    EXPECT_EQ(answer.typeName(), kError) << ::testing::PrintToString(answer);
    EXPECT_LE(took, carrying + 1s) << "the body alone took "
                                   << std::chrono::duration_cast<std::chrono::milliseconds>(carrying).count()
                                   << " ms";
  }
  EXPECT_EQ(EntriesOf(dir_.path()), before) << "the folder changed";
}

// Service ports above 65535 are refused and nothing is stored; the
// largest port is taken.
class Settings : public DaemonAttackTest {};

TEST_F(Settings, AServicePortAbove65535IsRefusedAndNothingStored) {
  ASSERT_TRUE(Start());
  auto client = LoggedOnClient(ClientSettings());
  const auto setPort = [&](std::int32_t aPort) {
    return client->execute("setsettings", Params({{"FLKMaddress", Text("")},
                                                  {"password", Text("")},
                                                  {"resetpasswordtoblank", RpcValue::Boolean(false)},
                                                  {"FLKMport", RpcValue::Integer(0)},
                                                  {"FLKDport", RpcValue::Integer(aPort)},
                                                  {"cachesize", RpcValue::LargeInt(0)}}));
  };
  const std::string settings = ReadFile(daemon_.settingsFile());
  for (const std::int32_t refused : {65536, 70000, 2147483647}) {
    SCOPED_TRACE(refused);
    EXPECT_EQ(setPort(refused).typeName(), kError);
    EXPECT_EQ(ReadFile(daemon_.settingsFile()), settings);
    EXPECT_EQ(client->call("getsettings").asRecord().get("FLKDport").asInteger(), port());
  }
  EXPECT_TRUE(setPort(65535).isNull());
  EXPECT_EQ(client->call("getsettings").asRecord().get("FLKDport").asInteger(), 65535);
}

}  // namespace
}  // namespace flk::test
