#pragma once
// The settings store: the file "flkd.cfg" beside the program, section "FLKD".
// The file is read afresh on every call and never kept open; every
// operation holds the store's lock for its whole run, so a read never sees a
// half-written file and two writes never interleave. A write replaces
// the file atomically (a temporary file in the same folder, flushed, then
// renamed over it): a crash or a full disk leaves the previous file intact.
// A new file gets mode 0600 (it holds the password digest and the keys); an
// existing file keeps its mode and owner. Keys, sections and comment lines
// the program does not write survive every write.

#include <string>
#include <string_view>
#include <vector>

#include "base/FixedCriticalSection.h"
#include "base/Log.h"
#include "config/FLKDCommon.h"

namespace flk {

// The settings folder for a program started by `aArgumentZero`: its text up
// to and including the last "/"; "/" when it has none. A relative folder is
// used relative to the working directory.
std::string SettingsFolderOf(std::string_view aArgumentZero);

struct TMarkerSettings {
  std::string MarkerFile;
  std::string MarkerFileHash;
};

// The service's port and secure key when the settings name none; clients
// use the same defaults.
inline constexpr std::int32_t kDefaultFLKDPort = 8080;
inline constexpr std::string_view kDefaultSecureKey = "495C275E1EC09D695ABBE8B8A75676BC";

// The keys of the encrypted channels and the password of the management
// service's probe user. Read from the file with built-in defaults (an
// absent or empty value gives the default); never written by the program.
struct TSecureKeys {
  std::string SecureKey;
  std::string FLKM_SecureKey;
  std::string FLKM_ProbePassword;
};

// The setting PartialFileDays: partial files of resumable copies unchanged
// for longer than this many days are deleted (files/PartialFiles.h).
inline constexpr std::int32_t kDefaultPartialFileDays = 7;
inline constexpr std::int32_t kMaxPartialFileDays = 3650;

// Options the daemon reads once when it starts; no remote function changes
// them.
struct TStartOptions {
  LogLevel Level = kDefaultLogLevel;     // "LogLevel": error, warning, info, debug
  // "ServeRoots": absolute folders separated by ";" (blanks around an entry
  // and empty entries ignored); empty: the whole machine is served.
  std::vector<std::string> ServeRoots;
  bool ReadOnly = false;                 // "ReadOnly": 1 refuses every change
  // "PartialFileDays": whole days, 0 to kMaxPartialFileDays (0: partial
  // files go at the next sweep).
  std::int32_t PartialFileDays = kDefaultPartialFileDays;
  // One line for each value that was not understood and replaced by its
  // default where the default is safe.
  std::vector<std::string> Problems;
};

// The settings store of one settings folder. The host creates one store and
// hands it to everything that reads or writes settings; tests make one on a
// temporary folder.
//
// When flkd.cfg in the given folder is a symbolic link (an installed flkd
// keeps a link to /etc/ferrolink/flkd.cfg beside itself), the settings
// folder is the folder the link leads to, whether or not the file exists
// yet: the file is read and written there, and the journals kept beside it
// go there too. The link is followed once, when the store is made.
//
// Thread safety: every operation holds the store's lock for
// its whole run.
class SettingsStore {
 public:
  // `aFolder` ends in "/" (SettingsFolderOf gives such a folder).
  explicit SettingsStore(const std::string& aFolder);
  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;

  // The folder holding flkd.cfg, its link followed; ends in "/".
  const std::string& SettingsFolder() const noexcept { return folder_; }
  // SettingsFolder() + "flkd.cfg".
  std::string SettingsFileName() const;

  // Fills FLKM_Address, FLKM_Port (default 8100), LocalPassword, FLKD_Port
  // (default 8080) from the file and sets MaxHashCacheSize to 0; other
  // fields keep what the caller put there. A missing file, section or key
  // gives the default; a value that is not an integer (decimal or "0x"
  // hexadecimal) gives the default. Creates a missing settings folder
  // (EOSError on failure); throws Exception "Failed to read Ferrolink
  // settings!" when the file cannot be read.
  void ReadSettings(TFLKDConfigRecord& aConfig);

  // Fills MaxConnections, MaxChannelConnections and MaxBufferedMiB from the
  // file; a missing key or a value that is not an integer above 0 keeps
  // what the caller put there. Throws Exception "Failed to read Ferrolink
  // settings!".
  void ReadServiceLimits(TConfigRTCSettings& aSettings);

  // Reads LogLevel, ServeRoots, ReadOnly and PartialFileDays. A LogLevel
  // that is not one of the four names, and a PartialFileDays that is not an
  // integer from 0 to kMaxPartialFileDays, give the default and a line in
  // Problems. Throws
  // Exception "Failed to read Ferrolink settings!" when the file cannot be
  // read, and Exception "Invalid setting NAME=\"VALUE\": WHY" for a
  // ServeRoots entry that is not an absolute path or a ReadOnly value other
  // than 0 or 1, where a default would serve more than was asked for.
  TStartOptions ReadStartOptions();

  // Writes FLKM_Hostname always, FLKM_Port and FLKD_Port when above 0, and
  // LocalHash when LocalPassword is not empty or ResetPasswordToBlank is
  // set. Returns true. Creates a missing settings folder (EOSError on
  // failure); throws Exception "Failed to write Ferrolink settings!" when
  // the file cannot be read or stored, leaving the previous file as it was.
  bool WriteSettings(const TFLKDConfigRecord& aConfig);

  // The marker file's path and digest ("MarkerFile", "MarkerFileHash";
  // empty when absent). Throws Exception "Failed to read Ferrolink
  // ransomware detection settings!".
  TMarkerSettings ReadMarkerSettings();
  // Writes both values, empty ones included; returns true. Throws Exception
  // "Failed to write Ferrolink ransomware detection settings!".
  bool WriteMarkerSettings(const std::string& aMarkerFile, const std::string& aMarkerFileHash);

  // Throws Exception "Failed to read Ferrolink settings!".
  TSecureKeys ReadSecureKeys();

 private:
  // Runs `aWork` on the parsed file under the lock, after making sure the
  // folder exists. Errors of the folder pass unchanged; every error of the
  // file work becomes Exception(aFailureMessage).
  template <typename Work>
  auto WithSettingsFile(const char* aFailureMessage, Work&& aWork);

  // Constant after construction.
  const std::string folder_;
  TFixedCriticalSection settingsLock_;
};

// The stored form of a password: empty for empty text; otherwise the MD5
// digest, as 32 upper-case hexadecimal digits, of the text's UTF-16 code
// units each reduced to one byte (units above 127 become "?").
std::string HashLocalPassword(std::string_view aPassword);

}  // namespace flk
