/*
 * Keeps the service's settings in one INI-style file whose folder is fixed when a SettingsStore is
 * made, after following any symbolic link at the file's place. Every operation goes through
 * WithSettingsFile, which takes the store's lock, creates the folder, parses the file afresh and
 * runs a lambda on it. Readers copy values out with fallbacks; writers change the parsed text and
 * replace the file before the lock is released. HashLocalPassword gives the stored form of a
 * password.
 */
#include "config/ServiceSettings.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>

#include "base/Exception.h"
#include "base/FileIO.h"
#include "base/Text.h"
#include "base/FixedCriticalSection.h"
#include "config/IniFile.h"

namespace flk {

namespace {

// Every key below is read and written in this one section.
constexpr std::string_view kSection = "FLKD";
constexpr std::string_view kFileName = "flkd.cfg";
// Octal: read and write for the owner only; passed to ReplaceFileAtomically for the file it
// writes.
constexpr unsigned kNewFileMode = 0600;

constexpr std::string_view kKeyFLKMHostname = "FLKM_Hostname";
constexpr std::string_view kKeyFLKMPort = "FLKM_Port";
constexpr std::string_view kKeyLocalHash = "LocalHash";
constexpr std::string_view kKeyFLKDPort = "FLKD_Port";
constexpr std::string_view kKeyMarkerFile = "MarkerFile";
constexpr std::string_view kKeyMarkerFileHash = "MarkerFileHash";
constexpr std::string_view kKeySecureKey = "SecureKey";
constexpr std::string_view kKeyFLKMSecureKey = "FLKM_SecureKey";
constexpr std::string_view kKeyFLKMProbePassword = "FLKM_ProbePassword";
constexpr std::string_view kKeyMaxConnections = "MaxConnections";
constexpr std::string_view kKeyMaxChannelConnections = "MaxChannelConnections";
constexpr std::string_view kKeyMaxBufferedMiB = "MaxBufferedMiB";
constexpr std::string_view kKeyLogLevel = "LogLevel";
constexpr std::string_view kKeyServeRoots = "ServeRoots";
constexpr std::string_view kKeyReadOnly = "ReadOnly";
constexpr std::string_view kKeyPartialFileDays = "PartialFileDays";

constexpr std::int32_t kDefaultFLKMPort = 8100;
// Used by ReadSecureKeys when the stored value is absent or empty, as is the next one.
constexpr std::string_view kDefaultFLKMSecureKey = "oe9e0sfrJNa1uwlqtgfQzuChHz5afAO9";
constexpr std::string_view kDefaultFLKMProbePassword = "qzmxwvtp";

// These texts replace whatever the underlying exception said, so the caller sees only which kind
// of operation failed.
constexpr const char* kReadFailed = "Failed to read Ferrolink settings!";
constexpr const char* kWriteFailed = "Failed to write Ferrolink settings!";
constexpr const char* kMarkerReadFailed = "Failed to read Ferrolink ransomware detection settings!";
constexpr const char* kMarkerWriteFailed = "Failed to write Ferrolink ransomware detection settings!";

// Creates the settings folder with any missing parents.
void ForceSettingsFolder(const std::string& folder) {
  std::error_code ec;
  // The error_code overload turns failure into a SystemError that names the folder; a folder that
  // already exists is not an error.
  std::filesystem::create_directories(folder, ec);
  if (ec) throw SystemError(ec.value(), "Cannot create folder", folder);
}

void Store(const IniFile& ini, const std::string& fileName) {
  ReplaceFileAtomically(fileName, ini.Text(), kNewFileMode);
}

// A key that is present but empty gives "", not the fallback.
std::string ReadText(const IniFile& ini, std::string_view key, std::string_view fallback = {}) {
  return ini.Read(kSection, key).value_or(std::string(fallback));
}

std::int32_t ReadInteger(const IniFile& ini, std::string_view key, std::int32_t fallback) {
  const auto text = ini.Read(kSection, key);
  if (!text) return fallback;
  // An absent key and text ParseInt32 rejects (for example "abc") both give the fallback.
  return ParseInt32(*text).value_or(fallback);
}

[[noreturn]] void ThrowInvalidSetting(std::string_view aKey, std::string_view aValue, std::string_view aWhy) {
  throw Exception("Invalid setting " + std::string(aKey) + "=\"" + std::string(aValue) + "\": " +
                  std::string(aWhy));
}

std::vector<std::string> ParseServeRoots(std::string_view aText) {
  std::vector<std::string> roots;
  while (!aText.empty()) {
    // With no ";" left, find gives npos and min clamps it to the size, so the last entry is taken
    // whole.
    const std::size_t end = std::min(aText.find(';'), aText.size());
    const std::string_view entry = TrimBlanks(aText.substr(0, end));
    // Skips the separator as well; min keeps the prefix in range when no ";" followed. Example:
    // "/a; ;/b;" yields "/a" and "/b", the blank entry and the trailing empty one skipped.
    aText.remove_prefix(std::min(end + 1, aText.size()));
    if (entry.empty()) continue;
    // A relative entry such as "data" throws instead of being dropped.
    if (entry.front() != '/') ThrowInvalidSetting(kKeyServeRoots, entry, "a served folder must be an absolute path");
    roots.emplace_back(entry);
  }
  return roots;
}

}  // namespace

std::string SettingsFolderOf(std::string_view aArgumentZero) {
  const auto slash = aArgumentZero.rfind('/');
  // Example: "/usr/bin/flkd" gives "/usr/bin/", "./flkd" gives "./", and "flkd" gives "/".
  return slash == std::string_view::npos ? std::string("/") : std::string(aArgumentZero.substr(0, slash + 1));
}

namespace {

// `aFolder`, or, when its settings file is a symbolic link, the folder of
// the file the link leads to, which need not exist (a link to a link is
// followed up to the system's limit of 40).
std::string FollowSettingsLink(const std::string& aFolder) {
  constexpr int kMostLinks = 40;
  std::filesystem::path file = aFolder + std::string(kFileName);
  std::error_code ec;
  int links = 0;
  // An error from symlink_status makes is_symlink false and ends the walk.
  for (; links < kMostLinks && std::filesystem::is_symlink(std::filesystem::symlink_status(file, ec)); ++links) {
    const std::filesystem::path target = std::filesystem::read_symlink(file, ec);
    if (ec) return aFolder;
    // A relative target is resolved against the folder of the link that holds it.
    file = target.is_absolute() ? target : file.parent_path() / target;
  }
  // No link: the folder is returned as given, not canonicalised.
  if (links == 0) return aFolder;
  // weakly_canonical accepts a path whose tail does not exist, so a link to a file not yet made
  // still yields its folder.
  const std::filesystem::path folder = std::filesystem::weakly_canonical(file.parent_path(), ec);
  if (ec) return aFolder;
  return folder.string() + "/";
}

}  // namespace

SettingsStore::SettingsStore(const std::string& aFolder) : folder_(FollowSettingsLink(aFolder)) {}

std::string SettingsStore::SettingsFileName() const { return folder_ + std::string(kFileName); }

template <typename Work>
auto SettingsStore::WithSettingsFile(const char* aFailureMessage, Work&& aWork) {
  // The lock covers read, work and store together, so a write's read-modify-replace is never
  // interleaved with another operation of this store.
  std::lock_guard guard(settingsLock_);
  // Outside the try, so a folder failure reaches the caller as the SystemError, not as
  // aFailureMessage.
  ForceSettingsFolder(folder_);
  const std::string fileName = SettingsFileName();
  try {
    // An absent result from ReadWholeFile is parsed as an empty file, so every key takes its
    // fallback.
    IniFile ini(ReadWholeFile(fileName).value_or(std::string()));
    // The return type follows the lambda: the readers return values, the writers return nothing.
    return aWork(ini, fileName);
  } catch (const std::exception&) {
    throw Exception(aFailureMessage);
  }
}

void SettingsStore::ReadSettings(TFLKDConfigRecord& aConfig) {
  WithSettingsFile(kReadFailed, [&](const IniFile& ini, const std::string&) {
    aConfig.FLKM_Address = ReadText(ini, kKeyFLKMHostname);
    aConfig.FLKM_Port = ReadInteger(ini, kKeyFLKMPort, kDefaultFLKMPort);
    aConfig.LocalPassword = ReadText(ini, kKeyLocalHash);
    aConfig.FLKD_Port = ReadInteger(ini, kKeyFLKDPort, kDefaultFLKDPort);
    // Always reset, whatever the file holds.
    aConfig.MaxHashCacheSize = 0;
  });
}

void SettingsStore::ReadServiceLimits(TConfigRTCSettings& aSettings) {
  WithSettingsFile(kReadFailed, [&](const IniFile& ini, const std::string&) {
    const auto readLimit = [&](std::string_view key, std::int32_t& value) {
      // The caller's value is the fallback, and a stored 0 or negative number also keeps it.
      const std::int32_t stored = ReadInteger(ini, key, value);
      if (stored > 0) value = stored;
    };
    readLimit(kKeyMaxConnections, aSettings.MaxConnections);
    readLimit(kKeyMaxChannelConnections, aSettings.MaxChannelConnections);
    readLimit(kKeyMaxBufferedMiB, aSettings.MaxBufferedMiB);
  });
}

TStartOptions SettingsStore::ReadStartOptions() {
  struct StoredTexts {
    std::optional<std::string> level, roots, readOnly, partialFileDays;
  };
  // Only the raw texts are taken under the lock; the checks below run after it, so their "Invalid
  // setting" errors reach the caller unreplaced.
  const StoredTexts stored = WithSettingsFile(kReadFailed, [](const IniFile& ini, const std::string&) {
    return StoredTexts{ini.Read(kSection, kKeyLogLevel), ini.Read(kSection, kKeyServeRoots),
                       ini.Read(kSection, kKeyReadOnly), ini.Read(kSection, kKeyPartialFileDays)};
  });
  TStartOptions options;
  // A blank value counts as absent.
  if (stored.level && !TrimBlanks(*stored.level).empty()) {
    if (const auto level = ParseLogLevel(*stored.level)) {
      options.Level = *level;
    } else {
      options.Problems.push_back("Invalid setting LogLevel=\"" + *stored.level + "\": using " +
                                 std::string(LogLevelName(kDefaultLogLevel)) +
                                 " (the levels are error, warning, info and debug)");
    }
  }
  // A present but blank ServeRoots gives an empty list.
  if (stored.roots) options.ServeRoots = ParseServeRoots(*stored.roots);
  if (stored.readOnly && !TrimBlanks(*stored.readOnly).empty()) {
    const std::string_view value = TrimBlanks(*stored.readOnly);
    // Values such as "true" or "yes" throw.
    if (value != "0" && value != "1") ThrowInvalidSetting(kKeyReadOnly, value, "use 0 or 1");
    options.ReadOnly = value == "1";
  }
  if (stored.partialFileDays && !TrimBlanks(*stored.partialFileDays).empty()) {
    const std::optional<std::int32_t> days = ParseInt32(*stored.partialFileDays);
    // For example "-1" or "4000" is rejected, and PartialFileDays keeps 7.
    if (days && *days >= 0 && *days <= kMaxPartialFileDays) {
      options.PartialFileDays = *days;
    } else {
      options.Problems.push_back("Invalid setting PartialFileDays=\"" + *stored.partialFileDays + "\": using " +
                                 std::to_string(kDefaultPartialFileDays) + " (whole days from 0 to " +
                                 std::to_string(kMaxPartialFileDays) + ")");
    }
  }
  return options;
}

bool SettingsStore::WriteSettings(const TFLKDConfigRecord& aConfig) {
  WithSettingsFile(kWriteFailed, [&](IniFile& ini, const std::string& fileName) {
    ini.Write(kSection, kKeyFLKMHostname, aConfig.FLKM_Address);
    // A port of 0 or below leaves the stored value untouched, as on the next line.
    if (aConfig.FLKM_Port > 0) ini.Write(kSection, kKeyFLKMPort, std::to_string(aConfig.FLKM_Port));
    if (aConfig.FLKD_Port > 0) ini.Write(kSection, kKeyFLKDPort, std::to_string(aConfig.FLKD_Port));
    // An empty LocalPassword without ResetPasswordToBlank keeps the stored digest; with it, an
    // empty LocalHash is written.
    if (!aConfig.LocalPassword.empty() || aConfig.ResetPasswordToBlank) {
      ini.Write(kSection, kKeyLocalHash, aConfig.LocalPassword);
    }
    // Stored inside the lambda, so a failed store is also reported as kWriteFailed.
    Store(ini, fileName);
  });
  // Always true; failures throw instead.
  return true;
}

TMarkerSettings SettingsStore::ReadMarkerSettings() {
  return WithSettingsFile(kMarkerReadFailed, [](const IniFile& ini, const std::string&) {
    return TMarkerSettings{ReadText(ini, kKeyMarkerFile), ReadText(ini, kKeyMarkerFileHash)};
  });
}

bool SettingsStore::WriteMarkerSettings(const std::string& aMarkerFile,
                                        const std::string& aMarkerFileHash) {
  WithSettingsFile(kMarkerWriteFailed, [&](IniFile& ini, const std::string& fileName) {
    ini.Write(kSection, kKeyMarkerFile, aMarkerFile);
    ini.Write(kSection, kKeyMarkerFileHash, aMarkerFileHash);
    Store(ini, fileName);
  });
  return true;
}

TSecureKeys SettingsStore::ReadSecureKeys() {
  return WithSettingsFile(kReadFailed, [](const IniFile& ini, const std::string&) {
    // An empty stored value, not only an absent one, gives the built-in key.
    const auto readKey = [&](std::string_view key, std::string_view fallback) {
      std::string value = ReadText(ini, key);
      return value.empty() ? std::string(fallback) : value;
    };
    return TSecureKeys{readKey(kKeySecureKey, kDefaultSecureKey),
                       readKey(kKeyFLKMSecureKey, kDefaultFLKMSecureKey),
                       readKey(kKeyFLKMProbePassword, kDefaultFLKMProbePassword)};
  });
}

std::string HashLocalPassword(std::string_view aPassword) {
  // Empty text stays empty instead of becoming the digest of no bytes.
  if (aPassword.empty()) return {};
  std::string bytes;
  for (const char16_t unit : Utf8ToUtf16(aPassword)) {
    bytes.push_back(unit < 128 ? static_cast<char>(unit) : '?');
  }
  // Sized for any digest; EVP_Digest sets length to 16 for MD5.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr) != 1) {
    throw Exception("MD5 digest failed");
  }
  return HexUpper({digest, length});
}

}  // namespace flk
