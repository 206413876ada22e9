// What attacks by peers without a logon cost a running flkd, measured from
// one run against a daemon started by run-abuse-bench, with a legitimate
// client logged on beside them the whole time:
//   1. 16 pre-logon deflate bombs at once (100 MiB each once inflated), and
//      8 raw uploads of 128 MiB declared without a session: the rise of the
//      daemon's resident memory at its peak;
//   2. a silent flood: 4,200 connections from 70 loopback addresses on the
//      HTTP port and 1,100 on the channel port: how long the daemon takes to
//      close what is beyond its caps (4,096 and 1,024 by default), what the
//      flood costs, and, while it is held, how long a new client takes to
//      connect and log on, and the 16 bombs again;
//   3. the flood closed: resident memory and descriptors against before it.
// The legitimate client calls "fileexists" every 150 ms; its worst answer
// time covers the whole run.
//
//   flk_abuse_bench PID PORT KEY FOLDER
//     PID     the daemon's process id (its /proc figures are read, and its
//             peak memory reset: same user or root)
//     PORT    its HTTP port; the channel port is PORT + 1
//     KEY     its secure key
//     FOLDER  a folder of the daemon's machine for the probe's file name
//
// Prints one "name value unit" line per figure; exits with 1 when the
// daemon could not be reached, 2 on a usage error.

#include <sys/resource.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "AttackBodies.h"
#include "LegitimateClient.h"
#include "ProcessFigures.h"
#include "SilentFlood.h"
#include "TlsHttpClient.h"
#include "base/Base64.h"
#include "config/FLKDCommon.h"

namespace {

using namespace flk;
using namespace flk::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMiB = 1024 * 1024;
// The daemon's connection caps by default (MaxConnections,
// MaxChannelConnections).
constexpr std::size_t kMaxConnections = 4096;
constexpr std::size_t kMaxChannelConnections = 1024;

std::size_t Beyond(std::size_t aCount, std::size_t aCap) { return aCount > aCap ? aCount - aCap : 0; }

struct Options {
  pid_t pid = 0;
  std::uint16_t port = 0;
  std::string key;
  std::string folder;
};

template <typename Number>
bool ParseNumber(std::string_view aText, Number& aValue) {
  const auto [end, error] = std::from_chars(aText.data(), aText.data() + aText.size(), aValue);
  return error == std::errc() && end == aText.data() + aText.size();
}

std::optional<Options> ParseOptions(int argc, char** argv) {
  Options options;
  int port = 0;
  if (argc != 5 || !ParseNumber(argv[1], options.pid) || options.pid <= 0 || !ParseNumber(argv[2], port) ||
      port < 1 || port > 65534) {
    return std::nullopt;
  }
  options.port = static_cast<std::uint16_t>(port);
  options.key = argv[3];
  options.folder = argv[4];
  return options;
}

void Print(const char* aName, std::int64_t aValue, const char* aUnit) {
  std::printf("%s %lld %s\n", aName, static_cast<long long>(aValue), aUnit);
  std::fflush(stdout);
}

RpcClientSettings Settings(const Options& aOptions) {
  RpcClientSettings settings = LoopbackClientSettings(aOptions.port, 10s);
  settings.secureKey = aOptions.key;
  return settings;
}

// Runs `aCount` attackers at once, each sending `aRequest` on its own
// connection and reading the answer; returns the peak rise of the daemon's
// memory meanwhile, in KiB.
std::int64_t PeakRiseUnder(const Options& aOptions, const TlsClientContext& aTls, int aCount,
                           const std::string& aRequest) {
  const ResidentRise rise(aOptions.pid);
  std::vector<std::thread> attackers;
  for (int i = 0; i < aCount; ++i) {
    attackers.emplace_back([&] {
      try {
        TlsHttpClient attacker(aTls, "127.0.0.1", aOptions.port, 10s);
        attacker.Send(aRequest);
        attacker.ReadAnswer();
      } catch (const std::exception&) {
        // A refused connection costs the daemon nothing more.
      }
    });
  }
  for (std::thread& attacker : attackers) attacker.join();
  return rise.PeakKiB();
}

std::string BombRequest() {
  const std::string bomb = DeflateBomb("fileexists", 100 * kMiB);
  return RequestHead("POST", "/TEST",
                     {{"Content-Encoding", "deflate"}, {"Content-Length", std::to_string(bomb.size())}}) +
         bomb;
}

std::string DeclaredUploadRequest(const Options& aOptions) {
  return RequestHead("PUT", "/UPLOADEX",
                     {{"filename", Base64Encode(EncodeRemoteFileName(aOptions.folder + "/abuse-bench-upload"))},
                      {"pos", "0"},
                      {"hashmethod", "0"},
                      {"Content-Length", std::to_string(128 * kMiB)}}) +
         std::string(64 * 1024, 'u');
}

void RaiseDescriptorLimit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

void Run(const Options& aOptions) {
  RaiseDescriptorLimit();
  const TlsClientContext tls(aOptions.key);
  const std::string bombs = BombRequest();
  LegitimateClient legitimate(Settings(aOptions), aOptions.folder + "/abuse-bench-probe");
  Print("legitimate_logon", legitimate.Figures().logon.count(), "ms");

  Print("prelogon_bombs_rise", PeakRiseUnder(aOptions, tls, 16, bombs), "KiB");
  Print("prelogon_uploads_rise", PeakRiseUnder(aOptions, tls, 8, DeclaredUploadRequest(aOptions)), "KiB");

  const std::int64_t residentBefore = ResidentKiB(aOptions.pid);
  const int descriptorsBefore = OpenDescriptors(aOptions.pid);
  const int threadsBefore = Threads(aOptions.pid);
  Print("resident_before_flood", residentBefore, "KiB");
  Print("descriptors_before_flood", descriptorsBefore, "count");
  {
    const ResidentRise floodRise(aOptions.pid);
    const auto opening = Clock::now();
    SilentFlood http("127.0.0.1", aOptions.port, LoopbackSources(4200, 60), 10s);
    SilentFlood channel("127.0.0.1", static_cast<std::uint16_t>(aOptions.port + 1),
                        LoopbackSources(1100, 55), 10s);
    Print("flood_open_time",
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - opening).count(), "ms");
    Print("flood_http_established", static_cast<std::int64_t>(http.Established()), "count");
    Print("flood_channel_established", static_cast<std::int64_t>(channel.Established()), "count");
    // The daemon sheds what is beyond its caps (the legitimate client holds
    // one place on the HTTP port).
    const std::size_t httpExcess = Beyond(http.Established() + 1, kMaxConnections);
    const std::size_t channelExcess = Beyond(channel.Established(), kMaxChannelConnections);
    const auto shedding = Clock::now();
    while (http.ClosedByPeer() < httpExcess || channel.ClosedByPeer() < channelExcess) {
      if (Clock::now() - shedding > 10s) break;
      std::this_thread::sleep_for(50ms);
    }
    const bool shed = http.ClosedByPeer() >= httpExcess && channel.ClosedByPeer() >= channelExcess;
    Print("flood_shed_time",
          shed ? std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - shedding).count() : -1, "ms");
    Print("flood_http_closed_by_daemon", static_cast<std::int64_t>(http.ClosedByPeer()), "count");
    Print("flood_channel_closed_by_daemon", static_cast<std::int64_t>(channel.ClosedByPeer()), "count");
    Print("flood_rise", floodRise.PeakKiB(), "KiB");
    Print("flood_descriptors", OpenDescriptors(aOptions.pid), "count");
    Print("flood_threads_added", Threads(aOptions.pid) - threadsBefore, "count");
    const LogonOutcome newcomer = TimedLogon(Settings(aOptions));
    Print("flood_newcomer_logon", newcomer.failure.empty() ? newcomer.took.count() : -1, "ms");
    if (!newcomer.failure.empty()) std::fprintf(stderr, "new client during the flood: %s\n", newcomer.failure.c_str());
    Print("prelogon_bombs_with_flood_rise", PeakRiseUnder(aOptions, tls, 16, bombs), "KiB");
  }
  std::this_thread::sleep_for(3s);
  Print("resident_after_flood", ResidentKiB(aOptions.pid), "KiB");
  Print("descriptors_after_flood", OpenDescriptors(aOptions.pid), "count");

  const ClientFigures figures = legitimate.Figures();
  Print("legitimate_calls", figures.calls, "count");
  Print("legitimate_failures", figures.failures, "count");
  if (figures.failures > 0) std::fprintf(stderr, "legitimate client: %s\n", figures.firstFailure.c_str());
  Print("legitimate_worst_call", figures.worstCall.count(), "ms");
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Options> options = ParseOptions(argc, argv);
  if (!options) {
    std::fprintf(stderr, "usage: %s PID PORT KEY FOLDER\n", argv[0]);
    return 2;
  }
  try {
    Run(*options);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
}
