#pragma once
// Copies a batch of small whole files between this machine and the service
// in one "putfiles" or "getfiles" call (RemoteFileBatches), each file kept
// intact on failure: the service stores each as a safe copy; a file read
// from the service is checked against its digest, written to a temporary
// file beside its local target, given its modification time and renamed
// over the target, so a failed file leaves its target as it was. Each file
// succeeds or fails on its own. With TransferOptions::keepModes the
// permission bits (0 to 0777) go along both ways where the service lists
// "setmode": a push sends each local file's bits, a pull gives the local
// file the bits the service answered before it is renamed over its target.
// The content counts against the options' bandwidth limit.
//
// Same thread rule as ServerConnection. The connection must be logged on
// and outlive the object.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "client/FileTransfer.h"

namespace flk::client {

class ServerConnection;

// One file of a batch: the same file on both sides.
struct BatchFile {
  std::string local;
  std::string remote;
};

// What became of one file of a batch.
struct BatchOutcome {
  enum class State {
    Copied,
    Failed,    // `error` says why
    TooLarge,  // a local file grew beyond the batch limit: copy it on its own
  };
  State state = State::Copied;
  std::string error;
};

class BatchCopier {
 public:
  // `aLargestFile`: the largest local file a push sends in a batch. Of
  // `aOptions` it uses keepModes, bandwidth and cancel (when set and true,
  // it stops a batch between files, or a wait for the bandwidth, with
  // EInterrupted).
  BatchCopier(ServerConnection& aConnection, std::int64_t aLargestFile, TransferOptions aOptions)
      : connection_(aConnection), largestFile_(aLargestFile), options_(std::move(aOptions)) {}

  // Reads the local files and stores them on the service in one call, with
  // the local modification times. Returns one outcome per file, in order.
  // Throws EInterrupted; a failure of the call is every file's failure.
  std::vector<BatchOutcome> push(std::span<const BatchFile> aFiles);
  // Reads the files from the service, at most `aMaxAnswerBytes` of file
  // bytes per answer, and replaces the local targets. Same outcomes and
  // errors as push; never TooLarge.
  std::vector<BatchOutcome> pull(std::span<const BatchFile> aFiles, std::int64_t aMaxAnswerBytes);

 private:
  void checkCancelled() const;

  ServerConnection& connection_;
  const std::int64_t largestFile_;
  const TransferOptions options_;
};

}  // namespace flk::client
