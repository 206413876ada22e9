#pragma once
// The fixture of the attacks: the real daemon, started through a link in a
// temporary folder like an administrator starts it, inside the network
// namespace that main gave the test program. Tests are skipped when the
// program could not get a network of its own: floods and the discovery
// port must not meet other programs.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "TlsHttpClient.h"
#include "config/ServiceSettings.h"
#include "rpc/RpcClient.h"
#include "support/DaemonProcess.h"
#include "support/TempDir.h"

namespace flk::test {

// Set once by main before the tests run: empty when the program runs in a
// network namespace of its own, else why it does not.
void SetPrivateNetworkFailure(std::string aFailure);

// The answer to every request of a session that is not logged on.
inline constexpr char kNotLoggedOn[] = "Invalid user credentials!";

// The session a request names.
enum class SessionKind {
  None,         // no "sid" header
  Unknown,      // a "sid" that names no session
  NotLoggedOn,  // a live session that has not logged on
};
const char* NameOf(SessionKind aKind);

// What a remote call's answer says: "error: TEXT" for an error result,
// "result" for any other result, or why the answer is not a call answer.
std::string CallOutcome(const RawAnswer& aAnswer);

class DaemonAttackTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // Starts the daemon with `aSettingLines` ("Name=value" lines) added to
  // its section of flkd.cfg, under the descriptor limit a service gets
  // (1,024, so the daemon must raise its own), then lets this program open
  // as many descriptors as it may. False, with the reason as a failure,
  // when the daemon does not serve.
  bool Start(const std::string& aSettingLines = {});

  pid_t pid() const noexcept { return daemon_.pid(); }
  std::uint16_t port() const noexcept { return daemon_.port(); }
  // The "sid" to send for a session of `aKind` (empty for None).
  std::string SidOf(SessionKind aKind) const;
  // An attacker's connection to the HTTP port; each wait lasts `aWait`.
  std::unique_ptr<TlsHttpClient> Attacker(std::chrono::milliseconds aWait = std::chrono::seconds(3)) const;
  // Client settings for the daemon; every wait lasts at most `aWait`.
  RpcClientSettings ClientSettings(std::chrono::milliseconds aWait = std::chrono::seconds(5)) const;

  TlsClientContext tls_{kDefaultSecureKey};
  TempDir dir_;
  DaemonProcess daemon_{FLKD_BINARY, dir_.path()};
};

}  // namespace flk::test
