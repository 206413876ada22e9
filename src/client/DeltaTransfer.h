#pragma once
// Copies of large files by delta and from partial files, on the service's
// delta functions (client/DeltaCalls.h). FileTransfer hands a file here
// when it is larger than kDeltaThreshold, the service lists the functions
// and TransferOptions::allowDelta holds.
//
// Upload (DeltaUpload), in this order:
// - "deltainfo" of the target. When the service holds a partial file of it
//   whose content is the prefix of the local file (same SHA-256), the copy
//   continues after that prefix ("resumed").
// - When the target exists, both are larger than kDeltaThreshold and size
//   or modification time differ: the service signs the target
//   ("deltasignature", polled), and the local file goes in windows of
//   TransferOptions::deltaWindow bytes, each a delta against that signature
//   ("deltapatch" with the target's size and date as the basis).
// - Resuming otherwise: the rest in windows of literal bytes.
// - Otherwise the whole content goes into the service's partial file: on
//   the channel where it is used, else in literal windows.
// - "deltacommit" renames the partial file over the target with the local
//   file's date (and mode with keepModes), checked against the whole file's
//   SHA-256 (by size alone after the channel, which carries no digest).
// Each window's SHA-256 is checked against the one the service answers
// (ETransferError when they differ). The next window's delta is made while
// the previous one is being applied. An interruption leaves the service's
// partial file for the next copy.
//
// Download (DeltaDownload): the local partial file (LocalPartialFile) is
// continued when the service confirms its content as the file's prefix;
// when the local target exists, both are larger than kDeltaThreshold and
// differ, a local signature of it goes with "deltamake" windows, whose
// deltas are applied to the target here; otherwise windows of literal
// bytes, or the whole file on the channel. The next window is asked for
// while the previous one is applied. The file must keep its size and date
// from window to window: else the copy starts again once from nothing. At
// the end the partial file gets the date (and mode) and replaces the
// target. Interrupted or failed, the partial file stays; one whose content
// failed a check (a digest, a malformed delta) is removed.
//
// Every byte of signature, delta and literal content counts against the
// options' bandwidth limit; the cancel flag is obeyed between windows and
// while the service signs. Not thread-safe: one copy at a time per object;
// the connection must stay logged on and outlive it.

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "client/FileTransfer.h"

namespace flk::client {

// Files up to this size are always copied whole.
inline constexpr std::int64_t kDeltaThreshold = 1024 * 1024;

// The whole-file channel of a FileTransfer, for the whole content of a
// large file.
struct WholeChannel {
  // True when the channel is to be used for a file of `aSize` bytes.
  std::function<bool(std::int64_t aSize)> usable;
  // Sends the `aSize` bytes of `aFd` into the service's file `aRemotePath`
  // (which the service creates or empties).
  std::function<void(int aFd, std::int64_t aSize, const std::string& aLocalPath, const std::string& aRemotePath,
                     TransferObserver* aObserver)>
      upload;
  // Receives the whole of `aRemotePath` into `aFd` (after "downloadstart");
  // returns its length.
  std::function<std::int64_t(const std::string& aRemotePath, int aFd, const std::string& aLocalPath,
                             TransferObserver* aObserver)>
      download;
};

class DeltaUpload {
 public:
  DeltaUpload(ServerConnection& aConnection, const TransferOptions& aOptions, WholeChannel aChannel);

  // Copies the open local file `aFd` (of status `aStatus`) to `aRemotePath`.
  TransferResult run(int aFd, const struct stat& aStatus, const std::string& aLocalPath,
                     const std::string& aRemotePath, TransferObserver* aObserver);

 private:
  ServerConnection& connection_;
  const TransferOptions& options_;
  WholeChannel channel_;
};

class DeltaDownload {
 public:
  DeltaDownload(ServerConnection& aConnection, const TransferOptions& aOptions, WholeChannel aChannel);

  // Copies `aRemotePath` to `aLocalPath`; nullopt (and nothing done here)
  // when the service's file is not larger than kDeltaThreshold or does
  // not exist, for the caller to copy it as before.
  std::optional<TransferResult> run(const std::string& aRemotePath, const std::string& aLocalPath,
                                    TransferObserver* aObserver);

 private:
  ServerConnection& connection_;
  const TransferOptions& options_;
  WholeChannel channel_;
};

}  // namespace flk::client
