#pragma once
// The service's file and system operations as typed calls. Paths are the
// service's own local paths ("/srv/data/x"); they travel in the client's
// form and come back decoded. Every operation throws ERemoteError when the
// service answers with an error and ERpcTransportError when the transport
// fails. Same thread rule as ServerConnection.

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/DateTime.h"
#include "base/Stream.h"
#include "config/FLKDCommon.h"

namespace flk::client {

class ServerConnection;

// One entry of a folder listing.
struct RemoteEntry {
  // Attribute bits of a listing entry.
  static constexpr std::int64_t kReadOnly = 1;
  static constexpr std::int64_t kHidden = 2;
  static constexpr std::int64_t kDirectory = 16;
  static constexpr std::int64_t kSymbolicLink = 0x20000;

  std::string name;  // the entry's own name, decoded
  std::int64_t size = 0;
  std::int64_t attr = 0;  // -1 when the service could not read them
  TDateTime mod = 0;      // UTC; 1.0 when the service could not read it
  TDateTime create = 0;
  TDateTime access = 0;
  std::string link;  // a symbolic link's target text, when it exists

  bool isDirectory() const noexcept { return attr >= 0 && (attr & kDirectory); }
  bool isSymbolicLink() const noexcept { return attr >= 0 && (attr & kSymbolicLink); }
  // "." and "..", which every listing holds.
  bool isDotEntry() const noexcept { return name == "." || name == ".."; }
};

// The service's settings as "getsettings" shows them.
struct RemoteSettings {
  std::string managementAddress;  // empty: logons use the local password
  std::int32_t managementPort = 0;
  std::int32_t servicePort = 0;
  bool passwordSet = false;
  std::int64_t cacheSize = 0;
};

// Permission bits to give one path ("setmode").
struct ModeChange {
  std::string path;
  std::uint32_t mode = 0;  // 0 to 0777
};

// A change of settings for "setsettings": each field left empty keeps the
// service's current value (read first).
struct SettingsChange {
  std::optional<std::string> managementAddress;
  std::optional<std::int32_t> managementPort;
  std::optional<std::int32_t> servicePort;
  std::optional<std::string> newPassword;
  bool resetPassword = false;
};

class RemoteFiles {
 public:
  explicit RemoteFiles(ServerConnection& aConnection) : connection_(aConnection) {}

  // The entries of a folder in the order the service read them ("." and ".."
  // included); nullopt when `aPath` is not a folder.
  std::optional<std::vector<RemoteEntry>> list(const std::string& aPath);
  // The listing entry of `aPath` itself (found in its parent's listing);
  // nullopt when nothing of that name exists. "/" gives a folder entry.
  std::optional<RemoteEntry> stat(const std::string& aPath);
  // The mode value (type and permission bits) of a file or folder.
  std::int64_t mode(const std::string& aPath, bool aIsDirectory);

  // True when the service sets permission bits: it lists "setmode" (and
  // then also takes a "mode" in "putfiles" and answers one in "getfiles").
  static bool ModesOffered(const TFLKDVersionInfo& aInfo);
  // Gives each path its permission bits in one "setmode" call (at most
  // kMaxBatchFiles changes; links are followed by the service) and returns
  // one element per change, in order: nullopt when set, else the service's
  // error text. Throws ERemoteError when the call failed as a whole.
  std::vector<std::optional<std::string>> setModes(std::span<const ModeChange> aChanges);
  // setModes of one path; throws ERemoteError with its error text.
  void setMode(const std::string& aPath, std::uint32_t aMode);

  bool fileExists(const std::string& aPath);
  bool dirExists(const std::string& aPath);
  void removeFile(const std::string& aPath);
  // Creates the folder and its missing parents; a folder that exists counts
  // as created. A modification time above 1.0 is applied to it.
  void makeDir(const std::string& aPath, TDateTime aMod = 0);
  void removeDir(const std::string& aPath);
  void renameFile(const std::string& aOldPath, const std::string& aNewPath);
  void moveDir(const std::string& aOldPath, const std::string& aNewPath);
  // Sets the modification time of a file; throws ERemoteError when it failed.
  void setModified(const std::string& aPath, TDateTime aMod);

  // The digest of a whole file as the service computes it (upper-case hex).
  // Files larger than the service's in-call limit are digested in the
  // background and polled every `aPollMilliseconds` until done, or until
  // `aCancel` turns true (EInterrupted).
  std::string hash(const std::string& aPath, EHashMethod aMethod, std::int64_t aSize,
                   const std::atomic<bool>* aCancel = nullptr, int aPollMilliseconds = 200);

  TFileSystemDetails fileSystemDetails();
  // A well-known folder; empty when it is not configured on the service.
  std::string commonDir(ECommonDirectories aDir);
  std::string evalVariable(const std::string& aText);
  RemoteSettings settings();
  // Applies `aChange` on top of the current settings (administrators only).
  void changeSettings(const SettingsChange& aChange);
  // Stores `aData` as the marker file `aPath` with its MD5 digest.
  void initMarker(const std::string& aPath, const TBytes& aData);
  TRansomDetectionRec markerState();

 private:
  ServerConnection& connection_;
};

// The POSIX permission bits (up to 07777) of a service's mode value
// ("getattrs", "attrs"; protocol.md 7.2).
std::uint32_t PermissionBitsOf(std::int64_t aModeValue) noexcept;

// The client form of a service path.
std::string RemoteName(const std::string& aPath);
// The folder part and the last component of a service path ("/a/b" gives
// "/a" and "b", "/b" gives "/" and "b").
std::pair<std::string, std::string> SplitRemotePath(const std::string& aPath);
// `aFolder` joined with `aName` by one "/".
std::string JoinRemotePath(const std::string& aFolder, const std::string& aName);

}  // namespace flk::client
