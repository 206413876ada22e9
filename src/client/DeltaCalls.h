#pragma once
// The service's five delta functions ("deltainfo", "deltasignature",
// "deltapatch", "deltacommit", "deltamake"; protocol.md) as typed calls.
// Paths are the service's local paths, as in RemoteFiles. Every call throws
// ERemoteError when the service answers with an error or an answer lacks a
// field, ERpcTransportError when the transport fails.
//
// "deltainfo" and "deltacommit" digest whole files on the service and may
// take long: for a file above 1 GiB they go on a connection of the same
// session whose request time-out grows with the file's size (opened on
// first use, kept for the object's life). The other calls, and these for
// smaller files, use the connection given (its time-out covers them).
//
// Not thread-safe: one call at a time per object (the connection's rule).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/DateTime.h"
#include "base/Stream.h"
#include "config/FLKDCommon.h"

namespace flk::client {

class ServerConnection;

// Whether the service lists all five delta functions among its extensions.
bool DeltaOffered(const TFLKDVersionInfo& aInfo);

// What "deltainfo" tells of a file and its partial file.
struct DeltaInfo {
  std::optional<std::int64_t> size;  // none: the file does not exist
  TDateTime mod = 0;
  std::optional<std::uint32_t> mode;  // permission bits (0 to 0777)
  std::string prefixHash;             // of the first `prefix` bytes asked for; "" when not answered
  std::string partialName;            // the partial file's path on the service
  std::optional<std::int64_t> partialSize;  // none: there is no partial file
  std::string partialHash;                  // of the partial's content; "" when not answered
};

// A whole signature of a file on the service, and the state of the file it
// was made of.
struct RemoteSignature {
  TBytes bytes;
  std::int64_t size = 0;
  TDateTime mod = 0;
};

// The basis a delta's copies read from: the target as its signature saw it.
struct DeltaBasis {
  std::int64_t size = 0;
  TDateTime mod = 0;
};

// One "deltamake" answer: a delta of the file's bytes [pos, end).
struct MadeDelta {
  TBytes delta;
  std::int64_t end = 0;
  std::int64_t size = 0;
  TDateTime mod = 0;
  std::uint32_t mode = 0;  // permission bits
  std::string hash;        // SHA-256 of the bytes [pos, end)
};

class RemoteDelta {
 public:
  // `aFileSize`: the largest file the object's calls digest, for the
  // time-out of the long calls.
  RemoteDelta(ServerConnection& aConnection, std::int64_t aFileSize);
  ~RemoteDelta();
  RemoteDelta(const RemoteDelta&) = delete;
  RemoteDelta& operator=(const RemoteDelta&) = delete;

  // "deltainfo"; with `aPrefix`, the digest of the file's first bytes.
  DeltaInfo info(const std::string& aPath, std::optional<std::int64_t> aPrefix = std::nullopt);
  // "deltasignature" with block length `aBlockLength`: polls the service's
  // job every `aPoll` and tells `aProgress(done, size)` meanwhile, then
  // fetches the signature in pieces. When `aCancel` turns true while the
  // job runs, it is stopped and EInterrupted is thrown.
  RemoteSignature signature(const std::string& aPath, std::uint32_t aBlockLength, const std::atomic<bool>* aCancel,
                            const std::function<void(std::int64_t, std::int64_t)>& aProgress,
                            std::chrono::milliseconds aPoll = std::chrono::milliseconds(200));
  // "deltapatch": returns the digest of the `aSize` bytes written at `aPos`
  // of the partial file.
  std::string patch(const std::string& aPath, std::int64_t aPos, std::int64_t aSize, TBytes aDelta,
                    const std::optional<DeltaBasis>& aBasis);
  // "deltacommit".
  void commit(const std::string& aPath, std::int64_t aSize, const std::optional<std::string>& aHash, TDateTime aMod,
              std::optional<std::uint32_t> aMode);
  // "deltamake" of at most `aLength` of the file's bytes from `aPos`
  // against `aSignature` (empty: literal bytes only), the delta at most
  // about `aMaxBytes`.
  MadeDelta make(const std::string& aPath, std::span<const std::uint8_t> aSignature, std::int64_t aPos,
                 std::int64_t aMaxBytes, std::int64_t aLength);

 private:
  ServerConnection& slow();

  ServerConnection& connection_;
  const std::chrono::milliseconds slowTimeout_;  // 0: the long calls use connection_
  std::unique_ptr<ServerConnection> slow_;
};

}  // namespace flk::client
