#include "server/ModuleFixture.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "config/ServiceSettings.h"
#include "files/FuncInterface.h"

namespace flk::test {

namespace {

// Binds [::]:port (IPv4 too) and returns the descriptor, or -1.
int BindAnyAddress(std::uint16_t aPort) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int off = 0;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(aPort);
  address.sin6_addr = in6addr_any;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::uint16_t BoundPort(int aFd) {
  sockaddr_in6 address{};
  socklen_t length = sizeof address;
  ::getsockname(aFd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin6_port);
}

}  // namespace

std::uint16_t FreeTcpPortPair() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int first = BindAnyAddress(0);
    if (first < 0) break;
    const std::uint16_t port = BoundPort(first);
    const int second = port < 65535 ? BindAnyAddress(static_cast<std::uint16_t>(port + 1)) : -1;
    ::close(first);
    if (second >= 0) {
      ::close(second);
      return port;
    }
  }
  ADD_FAILURE() << "no free pair of TCP ports";
  return 0;
}

RpcValue Params(std::initializer_list<std::pair<std::string, RpcValue>> aFields) {
  RpcValue value;
  RpcRecord& record = value.newRecord();
  for (const auto& [name, field] : aFields) record.set(name, field);
  return value;
}

void ModuleTest::SetUp() {
  SetProgramPath(dir_.file("flkd"));
  port_ = FreeTcpPortPair();
}

void ModuleTest::TearDown() { module_.reset(); }

TConfigRTCSettings ModuleTest::ModuleSettings() const {
  TConfigRTCSettings settings;
  settings.Encrypt = true;
  settings.Compress = true;
  settings.RTCTimeouts = true;
  settings.SocketTimeouts = true;
  settings.Port = port_;
  settings.Blocking = true;
  settings.MultiThreaded = true;
  settings.Threads = 8;
  settings.SecureKey = kTestSecureKey;
  return settings;
}

void ModuleTest::StartModule() {
  module_ = std::make_unique<TAppSrv_Module>(ModuleSettings(), nullptr,
                                             std::make_shared<TAppSrvFunctions>());
  module_->Start();
}

std::unique_ptr<RpcClient> ModuleTest::NewClient() const {
  RpcClientSettings settings;
  settings.host = "127.0.0.1";
  settings.port = port_;
  settings.encrypt = true;
  settings.secureKey = kTestSecureKey;
  settings.compress = true;
  return std::make_unique<RpcClient>(settings);
}

void ModuleTest::LogOn(RpcClient& aClient, const std::string& aPassword) const {
  const RpcValue result = aClient.call(
      "logon", Params({{"username", RpcValue::WideString("admin")},
                       {"password", RpcValue::WideString(aPassword)},
                       {"action", RpcValue::WideString("LOGIN")}}));
  ASSERT_TRUE(result.asBoolean()) << "logon failed";
}

std::string ModuleTest::ClientName(const std::string& aLocalPath) {
  return EncodeRemoteFileName(aLocalPath);
}

}  // namespace flk::test
