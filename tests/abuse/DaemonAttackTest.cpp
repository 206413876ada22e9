/*
 * Implements the attack fixture's helpers: a process-wide failure text that SetUp reads to skip
 * tests, names for session kinds, and a summary of raw call answers. Start writes the settings
 * file with the daemon's port and starts the daemon under a soft descriptor limit of 1,024 (or the
 * hard limit, if lower). It then raises this program's soft limit to its hard limit. SidOf,
 * Attacker and ClientSettings all aim at the loopback address and the port the daemon reports.
 */
#include "DaemonAttackTest.h"

#include <sys/resource.h>

#include <algorithm>
#include <span>

#include "LegitimateClient.h"
#include "rpc/RpcMessages.h"

namespace flk::test {

namespace {

std::string& PrivateNetworkFailure() {
  // A function-local static, built on first use; until main stores empty text, SetUp skips every
  // test.
  static std::string failure = "the program did not try to get a network of its own";
  return failure;
}

// The descriptor limit a service is started with.
constexpr rlim_t kServiceDescriptorLimit = 1024;

}  // namespace

const char* NameOf(SessionKind aKind) {
  switch (aKind) {
    case SessionKind::None: return "no session";
    case SessionKind::Unknown: return "an unknown session";
    case SessionKind::NotLoggedOn: return "a session that has not logged on";
  }
  return "?";
}

std::string CallOutcome(const RawAnswer& aAnswer) {
  // Answers other than status 200 are reported with their body and are not decoded.
  if (aAnswer.status != 200) return "status " + std::to_string(aAnswer.status) + ": " + aAnswer.body;
  try {
    // Text that does not decode as a call answer throws, and the catch below reports it.
    const RpcValue value = DecodeCallResponse(std::span(reinterpret_cast<const std::uint8_t*>(aAnswer.body.data()),
                                                        aAnswer.body.size()));
    return value.kind() == RpcValue::Kind::Exception ? "error: " + value.asException() : "result";
  } catch (const std::exception& error) {
    return std::string("not a call answer: ") + error.what();
  }
}

void SetPrivateNetworkFailure(std::string aFailure) { PrivateNetworkFailure() = std::move(aFailure); }

void DaemonAttackTest::SetUp() {
  if (!PrivateNetworkFailure().empty()) GTEST_SKIP() << "no network namespace of its own: " << PrivateNetworkFailure();
}

bool DaemonAttackTest::Start(const std::string& aSettingLines) {
  WriteFile(daemon_.settingsFile(), "[FLKD]\nFLKD_Port=" + std::to_string(port()) + "\n" + aSettingLines);
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  rlimit service = limit;
  // The soft limit may not exceed the hard one: with a hard limit of 4096 the daemon gets 1024,
  // with 512 it gets 512.
  service.rlim_cur = std::min(kServiceDescriptorLimit, limit.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &service);
  const bool serving = daemon_.StartServing();
  // The soft limit is raised to the hard limit, not put back to its old value.
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  return serving;
}

std::string DaemonAttackTest::SidOf(SessionKind aKind) const {
  switch (aKind) {
    case SessionKind::None: return {};
    // A well-formed sid that names no session the daemon has handed out.
    case SessionKind::Unknown: return "0123456789ABCDEF0123456789ABCDEF";
    case SessionKind::NotLoggedOn: {
      RpcClient client(ClientSettings());
      // This call gives the client a session id; no logon follows, so the session stays live but
      // not logged on.
      client.call("getversioninfo");
      return client.sessionId();
    }
  }
  return {};
}

std::unique_ptr<TlsHttpClient> DaemonAttackTest::Attacker(std::chrono::milliseconds aWait) const {
  return std::make_unique<TlsHttpClient>(tls_, "127.0.0.1", port(), aWait);
}

RpcClientSettings DaemonAttackTest::ClientSettings(std::chrono::milliseconds aWait) const {
  return LoopbackClientSettings(port(), aWait);
}

}  // namespace flk::test
