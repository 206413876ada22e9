// Transport benchmark: small remote calls, large raw bodies through TLS, and
// the server's memory per idle TLS connection. Prints one "name value unit"
// line per figure; run-transport-bench puts them beside their baselines.
//
//   flk_transport_bench calls   [seconds]
//   flk_transport_bench bodies  [seconds]
//   flk_transport_bench idle    [connections]

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rpc/RpcClient.h"
#include "rpc/RpcServer.h"

namespace {

using namespace flk;
using Clock = std::chrono::steady_clock;

// Server and client both take this key as secureKey, so each connection the benchmark opens uses
// the same key on both ends.
constexpr const char* kKey = "0123456789ABCDEF0123456789ABCDEF";
// Both directions move this many bytes per request; measure in Bodies adds exactly this much to
// its byte count after each timed request.
constexpr std::size_t kBodySize = 8 * 1024 * 1024;

// Serves "/UP" (takes a body, answers nothing) and "/DOWN" (answers 8 MiB).
class BodyProvider final : public RpcDataProvider {
 public:
  // Only these two paths are accepted by this provider; it answers false for any other path.
  bool checkRequest(const HttpRequest& aRequest) override {
    return aRequest.path == "/UP" || aRequest.path == "/DOWN";
  }
  void dataReceived(RpcRequestContext& aContext) override {
    // For "/UP" the response body is left as it is, so the upload measures only the request body's
    // trip.
    if (aContext.request().path == "/DOWN") aContext.response().body = body_;
  }

 private:
  // Filled once with 0x5A when the provider is built, so each "/DOWN" answer reuses it.
  const TBytes body_ = TBytes(kBodySize, 0x5A);
};

// The members are declared in this order so that functions and provider exist before the server
// that is given them is built, and outlive it when Service is destroyed in reverse order.
struct Service {
  RpcFunctionGroup functions;
  BodyProvider provider;
  std::unique_ptr<RpcServer> server;

  Service() {
    functions.registerFunction("ping", [](RpcCallContext& c) { c.result.setInteger(1); });
    RpcServerSettings settings;
    settings.bindAddress = "127.0.0.1";
    settings.secureKey = kKey;
    server = std::make_unique<RpcServer>(settings, functions, std::vector<RpcDataProvider*>{&provider});
    // No port is set in the settings, so callers ask server->port() after listen() for the port to
    // connect to.
    server->listen();
  }
};

RpcClientSettings ClientSettings(std::uint16_t aPort) {
  RpcClientSettings settings;
  settings.host = "127.0.0.1";
  settings.port = aPort;
  settings.secureKey = kKey;
  return settings;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void Calls(double aSeconds) {
  Service service;
  const auto port = service.server->port();
  {
    RpcClient client(ClientSettings(port));
    // One call before timing, so connecting and the TLS handshake stay outside the measured
    // interval.
    client.call("ping");
    std::uint64_t calls = 0;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(aSeconds);
    while (Clock::now() < end) {
      client.call("ping");
      ++calls;
    }
    const double elapsed = Seconds(Clock::now() - start);
    std::printf("calls_one_client %.0f calls/s\n", calls / elapsed);
    // The mean time per call: with 3 s and 60000 calls this prints 50.0 us.
    std::printf("call_round_trip %.1f us\n", elapsed / calls * 1e6);
  }
  {
    constexpr int kClients = 16;
    std::atomic<std::uint64_t> calls{0};
    std::vector<std::thread> threads;
    // The clock starts before the threads exist, so each thread's client setup falls inside the
    // interval that calls_16_clients divides by.
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(aSeconds);
    for (int i = 0; i < kClients; ++i) {
      threads.emplace_back([&] {
        RpcClient client(ClientSettings(port));
        while (Clock::now() < end) {
          client.call("ping");
          ++calls;
        }
      });
    }
    for (auto& thread : threads) thread.join();
    std::printf("calls_16_clients %.0f calls/s\n", calls / Seconds(Clock::now() - start));
  }
}

void Bodies(double aSeconds) {
  Service service;
  RpcClient client(ClientSettings(service.server->port()));
  const TBytes body(kBodySize, 0xA5);
  // Each measurement makes one untimed request first, then repeats requests until the deadline;
  // the rate uses 1e6 bytes per MB.
  const auto measure = [&](const char* aName, auto&& aRequest) {
    aRequest();
    std::uint64_t bytes = 0;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(aSeconds);
    while (Clock::now() < end) {
      aRequest();
      bytes += kBodySize;
    }
    std::printf("%s %.0f MB/s\n", aName, bytes / Seconds(Clock::now() - start) / 1e6);
  };
  measure("body_upload", [&] { client.request("PUT", "/UP", HttpHeaders(), body); });
  measure("body_download", [&] {
    // A short or long download ends the program rather than counting bytes that did not arrive.
    if (client.request("GET", "/DOWN", HttpHeaders()).body.size() != kBodySize) std::abort();
  });
}

// Reads the VmRSS line of the process's /proc status; stol skips the spaces after the label and
// stops at the unit, giving KiB, and -1 means no such line was found.
long ResidentKiB(pid_t aPid) {
  std::ifstream status("/proc/" + std::to_string(aPid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// The server runs in a forked child so that its resident memory can be read apart from the
// clients' memory; toParent carries the port up, and toChild holds the child in read() until the
// parent writes one byte, after which _Exit ends it without running destructors.
void Idle(int aConnections) {
  int toParent[2];
  int toChild[2];
  if (::pipe(toParent) != 0 || ::pipe(toChild) != 0) std::abort();
  const pid_t child = ::fork();
  if (child == 0) {
    Service service;
    const std::uint16_t port = service.server->port();
    if (::write(toParent[1], &port, sizeof port) != sizeof port) std::_Exit(1);
    char done;
    if (::read(toChild[0], &done, 1) < 0) std::_Exit(1);
    std::_Exit(0);
  }
  std::uint16_t port = 0;
  if (::read(toParent[0], &port, sizeof port) != sizeof port) std::abort();
  {
    // A first connection before the baseline, so one-time allocations of the server count in the
    // "before" figure.
    RpcClient warm(ClientSettings(port));
    warm.call("ping");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long before = ResidentKiB(child);
  std::vector<std::unique_ptr<RpcClient>> clients;
  for (int i = 0; i < aConnections; ++i) {
    clients.push_back(std::make_unique<RpcClient>(ClientSettings(port)));
    clients.back()->connect();  // TLS handshake done, then idle
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long after = ResidentKiB(child);
  std::printf("idle_connections %d\n", aConnections);
  std::printf("server_rss_before %ld KiB\n", before);
  std::printf("server_rss_after %ld KiB\n", after);
  // For example, 10000 KiB before and 30000 KiB after with 1000 connections prints 20.0 KiB.
  std::printf("memory_per_idle_connection %.1f KiB\n", static_cast<double>(after - before) / aConnections);
  // The connections are closed before the child is released.
  clients.clear();
  if (::write(toChild[1], "x", 1) != 1) std::abort();
  ::waitpid(child, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const double seconds = argc > 2 ? std::atof(argv[2]) : 3.0;
  if (mode == "calls") {
    Calls(seconds);
  } else if (mode == "bodies") {
    Bodies(seconds);
  } else if (mode == "idle") {
    // In this mode argv[2] is a connection count, 1000 when absent, not seconds.
    Idle(argc > 2 ? std::atoi(argv[2]) : 1000);
  } else {
    std::cerr << "usage: flk_transport_bench calls|bodies [seconds] | idle [connections]\n";
    return 2;
  }
  return 0;
}
