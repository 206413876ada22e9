#pragma once
// Whole-file copies between this machine and the service.
//
// The path is chosen per file: files larger than one part travel on the
// service's TCP transfer channel when it offers one (one stream, TLS-keyed
// like the calls); smaller files, and every file when the channel is off or
// cannot be reached, travel as /DOWNLOADEX and /UPLOADEX parts, several in
// flight on connections that share the session, each part checked against
// its digest (SHA-256 when the service supports it, else MD5).
//
// Neither direction leaves a half-written target: a download is written to
// a temporary file beside the target and renamed over it at the end; an
// upload goes to a temporary name beside the remote target, listed by the
// service as a safe copy, and is renamed over the target by "uploadfinish".
// On failure the temporary file is removed (on the service by
// "uploadabort"; if this process dies, the service deletes it when it
// stops). Both directions give the copy the source's modification time,
// and with TransferOptions::keepModes its permission bits (0 to 0777):
// a download gives the temporary file the mode the service reported before
// the rename; an upload to a service that lists "setmode" gives the remote
// temporary file the bits (with owner read and write added, so the service
// can still write it) before any content is written, and the exact bits
// after the rename when they differ. A service without "setmode" leaves
// an upload's mode as it makes new files.
//
// Files larger than kDeltaThreshold (1 MiB) go another way when the
// service lists the delta functions (DeltaOffered) and
// TransferOptions::allowDelta holds: through a partial file beside the
// target on the receiving side, which survives an interruption so the next
// copy continues from its verified prefix, and as a delta against the
// target when it exists and differs (client/DeltaTransfer.h).
//
// With a bandwidth limit every byte of file content counts against it in
// both directions: each /UPLOADEX part before it is sent, each /DOWNLOADEX
// part once received, the channel's content in its 64 KiB pieces, and
// every signature, delta and literal window of a delta copy.
//
// Not thread-safe; one transfer at a time per object. The connection must
// be logged on and outlive the object.

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/DateTime.h"
#include "base/Exception.h"
#include "client/ServerConnection.h"
#include "config/FLKDCommon.h"

namespace flk::net {
class TcpConnection;
}

namespace flk {
class RpcClient;
}

namespace flk::client {

class BandwidthLimit;
struct WholeChannel;

// The service or the channel reported a failed transfer, or the data did
// not match its digest.
FLK_DECLARE_EXCEPTION(ETransferError, Exception);

// Receives the progress of one transfer; `advanced` may be called from
// several threads at once. A delta copy first tells how far the signature
// of the target is made (`signing`, bytes of the target signed of its
// size), then calls `started` again and counts the file's bytes from 0.
class TransferObserver {
 public:
  virtual ~TransferObserver() = default;
  virtual void started(const std::string& aName, std::int64_t aTotalBytes) = 0;
  virtual void advanced(std::int64_t aBytes) = 0;
  virtual void signing(std::int64_t /*aDone*/, std::int64_t /*aTotal*/) {}
  virtual void finished() = 0;
};

struct TransferOptions {
  std::int64_t partSize = 4 * 1024 * 1024;
  int partsInFlight = 4;
  bool useChannel = true;  // use the TCP channel where it is offered
  // Copy the permission bits (0 to 0777) with the content; false: a new
  // file gets the mode new files get, a replaced one keeps its own.
  bool keepModes = true;
  // When set and true, a transfer stops soon with EInterrupted.
  const std::atomic<bool>* cancel = nullptr;
  // The limit all transfers of one command share; null: unlimited.
  std::shared_ptr<BandwidthLimit> bandwidth;
  // Large files by delta and resumable where the service offers it; false:
  // whole files as services without the delta functions get them.
  bool allowDelta = true;
  // The bytes of the file one delta window covers (one "deltapatch" call,
  // or the delta bytes one "deltamake" answer holds); 4 KiB to 64 MiB.
  std::int64_t deltaWindow = 32 * 1024 * 1024;
};

enum class TransferPath { Channel, Parts };

// How a file's content was copied: whole, as a delta against the target,
// or continued from a partial file of an earlier copy.
enum class CopyMethod { Whole, Delta, Resumed };

struct TransferResult {
  std::int64_t bytes = 0;  // the file's size
  TransferPath path = TransferPath::Parts;
  // The bytes of content that crossed the wire, both ways: signature,
  // delta and literal bytes (the whole file for a whole copy).
  std::int64_t sent = 0;
  CopyMethod method = CopyMethod::Whole;
};

class FileTransfer {
 public:
  FileTransfer(ServerConnection& aConnection, TransferOptions aOptions);
  ~FileTransfer();
  FileTransfer(const FileTransfer&) = delete;
  FileTransfer& operator=(const FileTransfer&) = delete;

  // Copies the service's file `aRemotePath` to `aLocalPath`.
  TransferResult download(const std::string& aRemotePath, const std::string& aLocalPath,
                          TransferObserver* aObserver = nullptr);
  // Copies the local file `aLocalPath` to the service's `aRemotePath`.
  TransferResult upload(const std::string& aLocalPath, const std::string& aRemotePath,
                        TransferObserver* aObserver = nullptr);

 private:
  // What the parts of one download share.
  struct DownloadState {
    std::string encodedName;  // Base64 of the client-form name
    std::string remotePath;
    int fd = -1;
    std::string localPath;
    std::mutex lock;  // guards the three fields below
    std::optional<std::int64_t> fileSize;
    TDateTime mod = 0;                 // from the last part
    std::optional<std::int64_t> attrs;  // the mode value, from the last part
  };

  // The channel as delta copies use it for whole content.
  WholeChannel wholeChannel();
  // Large files go by delta and resumable (client/DeltaTransfer.h).
  bool deltaOffered() const;
  bool channelOffered() const;
  net::TcpConnection& channel();
  // Opens a channel transfer: command, session, secret check, name.
  void beginChannelTransfer(const char* aCommand, const std::string& aRemotePath);
  // False (and parts from then on) when the channel cannot be opened.
  bool channelReachable();
  // Returns the length received.
  std::int64_t channelDownload(const std::string& aRemotePath, int aFd, const std::string& aLocalPath,
                               TransferObserver* aObserver);
  // Fetches, checks and writes one /DOWNLOADEX part.
  void fetchPart(RpcClient& aClient, DownloadState& aState, std::int64_t aPart);
  void channelUpload(int aFd, std::int64_t aSize, const std::string& aLocalPath, const std::string& aRemotePath,
                     TransferObserver* aObserver);
  void partsUpload(int aFd, std::int64_t aSize, const std::string& aLocalPath, const std::string& aRemotePath,
                   TransferObserver* aObserver);
  // After an upload on the channel failed on this side: lets the service
  // see the end of the content and waits until it has closed the channel,
  // so that its handler is done with the file (it creates it when it reads
  // the name) before the caller deletes it.
  void endFailedChannelUpload() noexcept;
  void checkCancelled() const;
  // Takes `aBytes` of file content from the bandwidth limit, if any.
  void throttle(std::int64_t aBytes) const;
  // The permission bits an upload of a file with `aStatus` gives its
  // target; none when modes are not kept or the service cannot set them.
  std::optional<std::uint32_t> modeToSend(const struct stat& aStatus) const;

  ServerConnection& connection_;
  TransferOptions options_;
  EHashMethod partDigest_;
  std::string secret_;
  std::unique_ptr<net::TcpConnection> channel_;
  bool channelFailed_ = false;
  JoinedConnections joined_;  // the connections of parts in flight
};

}  // namespace flk::client
