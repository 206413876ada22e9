// FileService: system information and the service's settings.

#include <sys/utsname.h>

#include <charconv>
#include <system_error>
#include <string>
#include <string_view>

#include "base/Exception.h"
#include "config/ProductVersion.h"
#include "files/FileService.h"
#include "management/FLKMClientModule.h"

namespace flk {

namespace {

// The largest TCP port number.
constexpr std::int32_t kMaxPort = 65535;

// The user name of the reachability probe of SetSettings.
constexpr std::string_view kProbeUser = "pinguser";

// The kernel's version description ("#1 SMP PREEMPT_DYNAMIC ..."); empty
// when uname fails.
std::string KernelVersion() {
  utsname names{};
  if (::uname(&names) != 0) return {};
  return names.version;
}

// A part of the product version as a number; EConvertError when it is not
// a decimal number.
std::int32_t VersionNumber(std::string_view text) {
  std::int32_t number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc() || end != text.data() + text.size()) {
    throw EConvertError("Invalid product version part \"" + std::string(text) + "\"");
  }
  return number;
}

}  // namespace

TFileSystemDetails FileService::FSDetails() {
  return TFileSystemDetails{.Platform = TPlatform::Linux,
                            .PlatformName = KernelVersion(),
                            .DriveLetters = false,
                            .Slash = std::string(1, '/'),
                            .Volume = std::string(1, '\0'),  // no volume separator: one NUL character
                            .CaseSensitive = false};
}

// The product version split at "." into major, minor, release and build; a
// missing part stays 0.
TFLKDVersionInfo FileService::GetVersionInfo(std::int32_t tcpServerPort) {
  TFLKDVersionInfo info;
  info.Platform = TPlatform::Linux;
  info.PlatformName = KernelVersion();
  info.VersionAsString = ProductVersion();
  std::int32_t* const numbers[] = {&info.Major, &info.Minor, &info.Release, &info.Build};
  const std::string_view version = info.VersionAsString;
  std::size_t start = 0;
  for (std::int32_t* number : numbers) {
    const std::size_t dot = version.find('.', start);
    *number = VersionNumber(version.substr(start, dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  info.TCPTransfersPort = tcpServerPort;
  info.Extensions = {std::string(kExtensionPutFiles), std::string(kExtensionGetFiles),
                     std::string(kExtensionSetMode)};
  for (const std::string_view extension : kDeltaExtensions) info.Extensions.emplace_back(extension);
  return info;
}

TFLKDConfigRecord FileService::GetSettings() {
  TFLKDConfigRecord config;
  settings_.ReadSettings(config);
  return config;
}

void FileService::SetSettings(const std::string& flkmAddress, const std::string& password,
                              bool resetPasswordToBlank, std::int32_t flkmPort,
                              std::int32_t flkdPort, std::int64_t cacheSize) {
  CheckWritable();
  if (flkdPort > kMaxPort) {
    throw EOperationRefused("Invalid service port " + std::to_string(flkdPort) +
                            ": a port is at most " + std::to_string(kMaxPort));
  }
  if (!flkmAddress.empty()) {
    // Only reaching the service matters; its verdict on the probe user is
    // of no interest.
    const TSecureKeys keys = settings_.ReadSecureKeys();
    TFLKMClientDM::LoginOnFLKM(flkmAddress, flkmPort, std::string(kProbeUser),
                               keys.FLKM_ProbePassword, keys.FLKM_SecureKey);
  }
  TFLKDConfigRecord config;
  config.FLKM_Address = flkmAddress;
  config.FLKM_Port = flkmPort;
  config.FLKD_Port = flkdPort;
  config.MaxHashCacheSize = cacheSize;
  config.ResetPasswordToBlank = resetPasswordToBlank;
  if (!resetPasswordToBlank) config.LocalPassword = HashLocalPassword(password);
  settings_.WriteSettings(config);
}

bool FileService::DoesDriveExist(const std::string& path) {
  return LocalDirectoryExists(fileSystem_, path);
}

}  // namespace flk
