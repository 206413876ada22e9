// Remote calls per second: "fileexists" and "list" on a folder of 1,000
// files, called through the rpc client over TLS on loopback against a server
// module started in this process (each client logged on in its own
// session), and the same operations called directly on the file service.
// Each runs with 1 and with 16 callers at once for a fixed time. Then the
// latency of one caller's sequential "fileexists" calls (median and 90th
// percentile). Prints one
// "name value unit" line per figure; run-calls-bench puts them in tables.
//
//   flk_calls_bench [seconds per measurement]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/FLKDCommon.h"
#include "files/AppSrvFunctions.h"
#include "rpc/RpcClient.h"
#include "server/AppServer_Module.h"
#include "support/Ports.h"
#include "support/ServiceEnvironment.h"
#include "support/TempDir.h"

namespace {

using namespace flk;
using Clock = std::chrono::steady_clock;

constexpr char kKey[] = "0123456789ABCDEF0123456789ABCDEF";
constexpr int kFiles = 1000;
constexpr int kCallerCounts[] = {1, 16};

// One remote function and the file-service operation behind it.
struct Operation {
  std::string name;
  RpcValue params;  // in the client's form
  std::function<void(TAppSrvFunctions&, RpcValue&)> direct;
  // Throws when a result is not what the folder must give.
  std::function<void(const RpcValue&)> check;
};

std::vector<Operation> Operations(const std::string& aFolder) {
  const std::string file = aFolder + "/file-0500.dat";
  Operation fileExists{"fileexists", RpcValue(),
                       [file](TAppSrvFunctions& aFunctions, RpcValue& aResult) { aFunctions.FileExists(file, aResult); },
                       [](const RpcValue& aResult) {
                         if (!aResult.isType(RpcValue::Kind::Boolean) || !aResult.asBoolean())
                           throw std::runtime_error("fileexists did not find the file");
                       }};
  fileExists.params.newRecord().setWideString("filename", EncodeRemoteFileName(file));

  Operation list{"list", RpcValue(),
                 [aFolder](TAppSrvFunctions& aFunctions, RpcValue& aResult) { aFunctions.List(aFolder, 0, aResult); },
                 [](const RpcValue& aResult) {
                   if (!aResult.isType(RpcValue::Kind::Array) || aResult.asArray().count() < kFiles)
                     throw std::runtime_error("list did not give the folder's " + std::to_string(kFiles) +
                                              " files");
                 }};
  RpcRecord& listParams = list.params.newRecord();
  listParams.setWideString("path", EncodeRemoteFileName(aFolder));
  listParams.setInteger("ntfssectype", 0);
  return {std::move(fileExists), std::move(list)};
}

// Runs `aCallers` threads. Each first gets its call from `aPrepare` (not
// timed); then all make calls until `aSeconds` have passed. Returns the
// calls per second of all threads together; throws the first error any
// thread met.
double CallsPerSecond(int aCallers, double aSeconds, const std::function<std::function<void()>()>& aPrepare) {
  std::latch ready(aCallers);
  std::latch go(1);
  Clock::time_point end;  // written before `go` opens
  std::atomic<std::uint64_t> calls{0};
  std::mutex errorLock;
  std::string error;
  const auto fail = [&](const std::exception& aError) {
    std::lock_guard lock(errorLock);
    if (error.empty()) error = aError.what();
  };

  std::vector<std::thread> threads;
  for (int i = 0; i < aCallers; ++i) {
    threads.emplace_back([&] {
      std::function<void()> call;
      try {
        call = aPrepare();
      } catch (const std::exception& e) {
        fail(e);
      }
      ready.count_down();
      go.wait();
      if (!call) return;
      std::uint64_t made = 0;
      try {
        while (Clock::now() < end) {
          call();
          ++made;
        }
      } catch (const std::exception& e) {
        fail(e);
      }
      calls += made;
    });
  }
  ready.wait();
  const auto start = Clock::now();
  end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(aSeconds));
  go.count_down();
  for (auto& thread : threads) thread.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  if (!error.empty()) throw std::runtime_error(error);
  return static_cast<double>(calls) / elapsed;
}

// Makes `aCall` one after another for `aSeconds` and returns the median
// and the 90th percentile of the times one call took, in microseconds.
std::pair<double, double> LatencyMicroseconds(double aSeconds, const std::function<void()>& aCall) {
  std::vector<double> times;
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(aSeconds));
  for (auto now = Clock::now(); now < end;) {
    aCall();
    const auto after = Clock::now();
    times.push_back(std::chrono::duration<double, std::micro>(after - now).count());
    now = after;
  }
  std::sort(times.begin(), times.end());
  const auto at = [&](double aShare) {
    return times[static_cast<std::size_t>(aShare * static_cast<double>(times.size() - 1))];
  };
  return {at(0.5), at(0.9)};
}

void LogOn(RpcClient& aClient) {
  RpcValue params;
  RpcRecord& record = params.newRecord();
  record.setWideString("username", "x");
  record.setWideString("password", "");
  record.setWideString("action", "LOGIN");
  if (!aClient.call("logon", params).asBoolean()) throw std::runtime_error("logon refused");
}

void Run(double aSeconds) {
  test::TempDir scratch;
  // A settings store on a folder of its own, without a password (the empty
  // password logs on), the real file system, and the file service on them
  // with the remote functions' façade, built as the server module builds its
  // own: the in-process calls go to this one.
  test::ServiceEnvironment service;
  const std::string folder = scratch.file("files");
  std::filesystem::create_directory(folder);
  for (int i = 0; i < kFiles; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/file-%04d.dat", i);
    std::ofstream(folder + name) << "content of file " << i << '\n';
  }

  TConfigRTCSettings moduleSettings;
  moduleSettings.Encrypt = true;
  moduleSettings.Compress = true;
  moduleSettings.RTCTimeouts = true;
  moduleSettings.SocketTimeouts = true;
  moduleSettings.Port = test::FreeTcpPortPair();
  if (moduleSettings.Port == 0) throw std::runtime_error("no free pair of TCP ports");
  moduleSettings.Blocking = true;
  moduleSettings.MultiThreaded = true;
  moduleSettings.Threads = 64;
  moduleSettings.SecureKey = kKey;
  TAppSrv_Module module(moduleSettings, nullptr, service.settings(), service.fileSystem());
  module.Start();

  RpcClientSettings clientSettings;
  clientSettings.host = "127.0.0.1";
  clientSettings.port = module.ServerPort();
  clientSettings.encrypt = true;
  clientSettings.secureKey = kKey;

  std::printf("files %d\n", kFiles);
  for (const Operation& op : Operations(folder)) {
    for (const int callers : kCallerCounts) {
      const double network = CallsPerSecond(callers, aSeconds, [&] {
        auto client = std::make_shared<RpcClient>(clientSettings);
        LogOn(*client);
        op.check(client->call(op.name, op.params));  // warm: connection and first listing made
        return std::function<void()>([client, &op] { op.check(client->call(op.name, op.params)); });
      });
      const double inProcess = CallsPerSecond(callers, aSeconds, [&] {
        return std::function<void()>([&] {
          RpcValue result;
          op.direct(service.functions(), result);
          op.check(result);
        });
      });
      std::printf("network_%s_%d %.0f calls/s\n", op.name.c_str(), callers, network);
      std::printf("inprocess_%s_%d %.0f calls/s\n", op.name.c_str(), callers, inProcess);
      std::fflush(stdout);
    }
  }

  const std::vector<Operation> operations = Operations(folder);
  const Operation& fileExists = operations.front();
  RpcClient client(clientSettings);
  LogOn(client);
  const auto [median, p90] =
      LatencyMicroseconds(aSeconds, [&] { fileExists.check(client.call(fileExists.name, fileExists.params)); });
  std::printf("latency_fileexists_median_us %.1f us\n", median);
  std::printf("latency_fileexists_p90_us %.1f us\n", p90);
  std::fflush(stdout);
  module.Stop();
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  if (argc > 2 || !(seconds > 0)) {
    std::fprintf(stderr, "usage: flk_calls_bench [seconds per measurement]\n");
    return 2;
  }
  try {
    Run(seconds);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "flk_calls_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
