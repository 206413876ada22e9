// TAppSrvFunctions: system information, the service's settings, and the
// shadow-copy, delta and drive functions.

#include "files/FuncInterface.h"

#include <sys/utsname.h>

#include <array>
#include <exception>
#include <string>
#include <string_view>

#include "config/ProductVersion.h"
#include "config/ServiceSettings.h"
#include "files/FilesFMX.h"
#include "management/FLKMClientModule.h"
#include "rpc/RpcValue.h"

namespace flk {

namespace {

// The error text that SetShadowCopyMode and GetShadowCopyState put into every result.
constexpr std::string_view kNotSupported = "This function is not supported on this system!";
// The user name of the reachability probe of SetSettings.
constexpr std::string_view kProbeUser = "pinguser";

// The kernel's version description ("#1 SMP PREEMPT_DYNAMIC ..."); empty
// when uname fails.
std::string KernelVersion() {
  utsname names{};
  // A failed uname call yields the empty text, which FSDetails and GetVersionInfo then report as
  // the platform name.
  if (::uname(&names) != 0) return {};
  return names.version;
}

// The product version split at "." into major, minor, release and build; a
// missing part stays 0, a part that is not a decimal number raises
// EConvertError.
std::array<std::int32_t, 4> VersionNumbers(std::string_view aVersion) {
  std::array<std::int32_t, 4> numbers{};
  std::size_t start = 0;
  for (std::int32_t& number : numbers) {
    const std::size_t dot = aVersion.find('.', start);
    // When no dot is left, dot - start wraps to a huge count, and substr then simply takes the
    // rest of the text.
    number = RpcValue::String(std::string(aVersion.substr(start, dot - start))).asInteger();
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return numbers;
}

}  // namespace

// Describes the local file system with fixed values: "/" as separator, no drive letters, and the
// kernel version text as platform name.
void TAppSrvFunctions::FSDetails(RpcValue& aResult) {
  const TFileSystemDetails details{.Platform = TPlatform::Linux,
                                   .PlatformName = KernelVersion(),
                                   .DriveLetters = false,
                                   .Slash = std::string(1, '/'),
                                   .Volume = std::string(1, '\0'),  // no volume separator: one NUL character
                                   .CaseSensitive = false};
  details.MoveToRtcRecord(aResult.newRecord());
}

// The record is built in a local value and assigned to aResult only once every field is set. A
// failure in ProductVersion or VersionNumbers therefore leaves no half-filled record, only the
// error text.
void TAppSrvFunctions::GetVersionInfo(std::int32_t aTCPServerPort, RpcValue& aResult) {
  try {
    const std::string version = ProductVersion();
    const std::array<std::int32_t, 4> numbers = VersionNumbers(version);
    RpcValue info;
    RpcRecord& fields = info.newRecord();
    fields.setInteger("platform", static_cast<std::int32_t>(TPlatform::Linux));
    fields.setString("platformname", KernelVersion());
    fields.setString("versionasstring", version);
    // The four slots keep the order of the dotted version text: major, minor, release, build.
    fields.setInteger("major", numbers[0]);
    fields.setInteger("minor", numbers[1]);
    fields.setInteger("release", numbers[2]);
    fields.setInteger("build", numbers[3]);
    // The port is echoed from the caller's argument, not read from the settings.
    fields.setInteger("tcptransfersport", aTCPServerPort);
    aResult = std::move(info);
  } catch (const std::exception& e) {
    aResult.setException(e.what());
  }
}

void TAppSrvFunctions::GetSettings(RpcValue& aResult) {
  try {
    TFLKDConfigRecord config;
    // ReadSettings runs before the record is created, so its failure turns aResult straight into
    // an error value.
    ReadSettings(config);
    RpcRecord& fields = aResult.newRecord();
    fields.setWideString("FLKMaddress", config.FLKM_Address);
    fields.setInteger("FLKMport", config.FLKM_Port);
    fields.setInteger("FLKDport", config.FLKD_Port);
    fields.setWideString("password", config.LocalPassword);
    fields.setLargeInt("cachesize", config.MaxHashCacheSize);
  } catch (const std::exception& e) {
    aResult.setException(e.what());
  }
}

void TAppSrvFunctions::SetSettings(const std::string& aFLKMaddress, const std::string& aPassword,
                                   bool aResetPasswordToBlank, std::int32_t aFLKMport,
                                   std::int32_t aFLKDport, std::int64_t aCacheSize,
                                   RpcValue& aResult) {
  try {
    // An empty address skips the probe. Otherwise the probe runs before anything is written, so if
    // LoginOnFLKM raises, WriteSettings is never reached and the old settings stay.
    if (!aFLKMaddress.empty()) {
      // Only reaching the service matters; its verdict on the probe user
      // is of no interest.
      TFLKMClientDM::LoginOnFLKM(aFLKMaddress, aFLKMport, std::string(kProbeUser),
                                 ReadSecureKeys().FLKM_ProbePassword);
    }
    // Every field that matters is taken from the arguments; nothing of the stored settings is
    // merged in.
    TFLKDConfigRecord config;
    config.FLKM_Address = aFLKMaddress;
    config.FLKM_Port = aFLKMport;
    config.FLKD_Port = aFLKDport;
    config.MaxHashCacheSize = aCacheSize;
    config.ResetPasswordToBlank = aResetPasswordToBlank;
    // On a reset the password field keeps its default and only the flag carries the request.
    // Otherwise only the HashLocalPassword value of the given text is stored.
    if (!aResetPasswordToBlank) config.LocalPassword = HashLocalPassword(aPassword);
    WriteSettings(config);
    // A null result is the success answer.
    aResult.setNull();
  } catch (const std::exception& e) {
    aResult.setException(e.what());
  }
}

void TAppSrvFunctions::SetShadowCopyMode(EShadowCopyMode, const std::string&, RpcValue& aResult) {
  aResult.setException(std::string(kNotSupported));
}

void TAppSrvFunctions::GetShadowCopyState(const std::string&, RpcValue& aResult) {
  aResult.setException(std::string(kNotSupported));
}

// Unlike the shadow-copy functions, QueryDelta reports no error; its result stays as the caller
// passed it.
void TAppSrvFunctions::QueryDelta(const std::string&, bool, RpcValue&) {}

void TAppSrvFunctions::RequestDeltaHash(const std::string&, const std::string&, EShadowCopyMode,
                                        RpcValue&) {}

// The boolean argument is ignored. "exists" is true only for a directory, and "nodisk" is always
// false.
void TAppSrvFunctions::DoesDriveExist(const std::string& aPath, bool, RpcValue& aResult) {
  RpcRecord& fields = aResult.newRecord();
  fields.setBoolean("exists", LocalDirectoryExists(aPath));
  fields.setBoolean("nodisk", false);
}

}  // namespace flk
