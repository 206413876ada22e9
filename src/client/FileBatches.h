#pragma once
// Many whole small files in one remote call each way: "putfiles" stores a
// batch of files on the service (each as a safe copy: a temporary file
// renamed over its target, the modification time given), "getfiles" reads
// a batch back. A service offers both only when it lists them among the
// extensions of its version information (`Offered`).
//
// A service that also lists "setmode" (RemoteFiles::ModesOffered) takes a
// file's permission bits in "putfiles" and answers them in "getfiles".
//
// File content counts against a bandwidth limit when one is given: the
// bytes of a "putfiles" call before it is sent, those of a "getfiles"
// answer once it is received.
//
// Each entry succeeds or fails on its own; a failure of the whole call
// (transport, a refused call) is thrown. Paths are the service's own local
// paths, as in RemoteFiles. Same thread rule as ServerConnection: one
// object per connection and thread.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/DateTime.h"
#include "base/Stream.h"
#include "config/FLKDCommon.h"

namespace flk::client {

class BandwidthLimit;
class ServerConnection;

// Consecutive ranges [first, last) of items of `aSizes`, in order, each of
// at most `aMaxEntries` items whose sizes add up to at most `aMaxBytes`; an
// item larger than `aMaxBytes` gets a range of its own.
std::vector<std::pair<std::size_t, std::size_t>> SplitIntoBatches(std::span<const std::int64_t> aSizes,
                                                                   std::size_t aMaxEntries, std::int64_t aMaxBytes);

// One file to store.
struct FileToPut {
  std::string path;  // the target on the service
  TBytes data;
  TDateTime modified = 0;
  // The permission bits (0 to 0777) to give it; none: those of a new file.
  // Sent only to a service that lists "setmode".
  std::optional<std::uint32_t> mode;
};

// One file read: its content, time and permission bits, or the service's
// reason why not.
struct FileGot {
  std::optional<std::string> error;  // set: the file was not read
  TBytes data;
  TDateTime modified = 0;
  std::optional<std::uint32_t> mode;  // none when the service did not say
};

class RemoteFileBatches {
 public:
  // `aBandwidth` (may be null: unlimited) is the limit the content counts
  // against; `aCancel`, when set and true, ends a wait for it with
  // EInterrupted.
  explicit RemoteFileBatches(ServerConnection& aConnection, BandwidthLimit* aBandwidth = nullptr,
                             const std::atomic<bool>* aCancel = nullptr)
      : connection_(aConnection), bandwidth_(aBandwidth), cancel_(aCancel) {}

  // True when the service lists both functions.
  static bool Offered(const TFLKDVersionInfo& aInfo);

  // Stores `aFiles` (at most kMaxBatchFiles; in order, the last of equal
  // names wins) and returns one element per file: nullopt when it was
  // stored, else the error text. A file's mode is sent only when the
  // service lists "setmode". `aMakeFolders`: missing parent folders are
  // created first. Throws ERemoteError when the call failed as a whole.
  std::vector<std::optional<std::string>> put(std::span<const FileToPut> aFiles, bool aMakeFolders = false);

  // Reads the files `aPaths` (any number), asking again for those an answer
  // left out, with at most `aMaxBytes` of file bytes per answer (0: the
  // service's most). Each file's content is checked against the digest sent
  // with it; a mismatch is that file's error. A "mode" the service answers
  // is kept (masked to 0777). Throws ERemoteError when a
  // call failed as a whole or an answer is malformed.
  std::vector<FileGot> get(std::span<const std::string> aPaths, std::int64_t aMaxBytes = 0);

 private:
  // Takes `aBytes` from the bandwidth limit, if there is one.
  void throttle(std::int64_t aBytes);

  ServerConnection& connection_;
  BandwidthLimit* const bandwidth_;
  const std::atomic<bool>* const cancel_;
};

}  // namespace flk::client
