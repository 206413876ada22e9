#include "client/DeltaTransfer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <deque>
#include <future>
#include <memory>
#include <span>
#include <vector>

#include "base/Exception.h"
#include "base/FileIO.h"
#include "base/Text.h"
#include "base/UniqueFd.h"
#include "client/BandwidthLimit.h"
#include "client/DeltaCalls.h"
#include "client/LocalFiles.h"
#include "client/RemoteFiles.h"
#include "client/ServerConnection.h"
#include "delta/RsyncDelta.h"
#include "hashing/HashingAlg.h"
#include "rpc/RpcValue.h"

namespace flk::client {

namespace {

// Local files are read in blocks of this many bytes, each digested and fed
// to the delta while it is still in the cache.
constexpr std::size_t kBlockSize = 256 * 1024;
constexpr std::int64_t kMinWindow = 4096;
// A download asks for ranges of at least this many bytes.
constexpr std::int64_t kMinDownloadRange = 64 * 1024 * 1024;

using Bytes = std::span<const std::uint8_t>;

// The content bytes that cross the wire for one file, each taken from the
// bandwidth limit (when not taken already by the path that moved them).
class WireMeter {
 public:
  explicit WireMeter(const TransferOptions& aOptions) : options_(aOptions) {}
  void take(std::int64_t aBytes) {
    if (options_.bandwidth) options_.bandwidth->take(aBytes, options_.cancel);
    bytes_ += aBytes;
  }
  void taken(std::int64_t aBytes) { bytes_ += aBytes; }
  std::int64_t bytes() const noexcept { return bytes_; }

 private:
  const TransferOptions& options_;
  std::int64_t bytes_ = 0;
};

void CheckCancelled(const TransferOptions& aOptions) {
  if (aOptions.cancel && *aOptions.cancel) throw EInterrupted(kInterrupted);
}

std::int64_t WindowOf(const TransferOptions& aOptions) {
  return std::clamp<std::int64_t>(aOptions.deltaWindow, kMinWindow, kMaxDeltaWindow);
}

std::string Sha256Text(TPieceDigest& aDigest) { return AsciiLowerCase(aDigest.FinalText()); }

TPieceDigest NewSha256() { return TPieceDigest(EDigestAlgorithm::SHA256); }

// Whether two dates are the same whole second (file dates on the wire).
bool SameSecond(TDateTime aOne, TDateTime aOther) {
  return std::llround((aOne - aOther) * static_cast<double>(kSecondsPerDay)) == 0;
}

// Reads `aCount` bytes at `aOffset` of the local file in blocks and hands
// each to `aUse`.
template <class Use>
void ReadBlocks(int aFd, const std::string& aPath, std::int64_t aOffset, std::int64_t aCount, Use&& aUse) {
  TBytes buffer(static_cast<std::size_t>(std::min<std::int64_t>(aCount, kBlockSize)));
  for (std::int64_t done = 0; done < aCount;) {
    const std::span<std::uint8_t> block(buffer.data(),
                                        static_cast<std::size_t>(std::min<std::int64_t>(aCount - done, kBlockSize)));
    ReadAt(aFd, block, aOffset + done, aPath);
    aUse(Bytes(block));
    done += static_cast<std::int64_t>(block.size());
  }
}

// The SHA-256 (lower-case hex) of the first `aCount` bytes of a local file.
std::string PrefixDigest(int aFd, const std::string& aPath, std::int64_t aCount) {
  TPieceDigest digest = NewSha256();
  ReadBlocks(aFd, aPath, 0, aCount, [&](Bytes aBlock) { digest.Add(aBlock); });
  return Sha256Text(digest);
}

std::string WindowMismatch(const std::string& aPath, std::int64_t aPos) {
  return "The data of " + aPath + " at byte " + std::to_string(aPos) + " does not match its digest";
}

// Whether the delta of the next window is worth searching for matches.
// Searching costs far more where nothing matches than sending the bytes
// (librsync scans such data byte by byte), so after two windows in a row
// whose deltas held more than seven eighths of their bytes the windows go
// literal; every eighth window searches again, so that a file rewritten in
// one region still copies the rest by delta. Windows are reported in the
// file's order.
class MatchSearch {
 public:
  // Whether the next window searches; call once per window, in order.
  bool next() {
    ++windows_;
    return mostlyLiteral_ < 2 || windows_ % 8 == 0;
  }
  // Reports a window of `aLength` bytes whose delta holds `aDeltaBytes`.
  void made(std::int64_t aDeltaBytes, std::int64_t aLength, bool aSearched) {
    if (aSearched) mostlyLiteral_ = aDeltaBytes > aLength - aLength / 8 ? mostlyLiteral_ + 1 : 0;
  }

 private:
  std::int64_t windows_ = 0;
  int mostlyLiteral_ = 0;
};

// ---------------------------------------------------------------- uploads

// The windows of one upload from a position to the end. The deltas of the
// next windows are made on worker threads, one per signature given (each
// worker its own copy, as a signature's index is not shared between
// threads), while the previous window is applied on the service.
class UploadWindows {
 public:
  UploadWindows(RemoteDelta& aCalls, const TransferOptions& aOptions, WireMeter& aWire, TransferObserver* aObserver)
      : calls_(aCalls), options_(aOptions), wire_(aWire), observer_(aObserver) {}

  // Sends the bytes [aFrom, aSize) of the local file, feeding them to
  // `aWhole` too, in order.
  void send(int aFd, const std::string& aLocalPath, const std::string& aRemotePath, std::int64_t aFrom,
            std::int64_t aSize, const std::vector<std::shared_ptr<const delta::Signature>>& aSignatures,
            const std::optional<DeltaBasis>& aBasis, TPieceDigest& aWhole) {
    // One window's delta and the SHA-256 of its bytes.
    struct Made {
      TBytes delta;
      std::string hash;
      std::int64_t pos = 0;
      std::int64_t length = 0;
      bool searched = false;
    };
    struct Pending {
      std::future<std::string> hash;
      std::string expected;
      std::int64_t pos;
      std::int64_t length;
    };
    const auto make = [&aFd, &aLocalPath](std::int64_t aPos, std::int64_t aLength,
                                          std::shared_ptr<const delta::Signature> aSignature) {
      Made made{{}, {}, aPos, aLength, aSignature->blockCount() > 0};
      // A literal window's delta holds its bytes and a few command bytes:
      // room for them is set aside at once.
      if (aSignature->blockCount() == 0) ReserveForFill(made.delta, static_cast<std::size_t>(aLength) + kBlockSize);
      TPieceDigest digest = NewSha256();
      delta::DeltaMaker maker(std::move(aSignature));
      const delta::Sink sink = [&](Bytes aOut) { made.delta.insert(made.delta.end(), aOut.begin(), aOut.end()); };
      ReadBlocks(aFd, aLocalPath, aPos, aLength, [&](Bytes aBlock) {
        digest.Add(aBlock);
        maker.add(aBlock, sink);
      });
      maker.finish(sink);
      made.hash = Sha256Text(digest);
      return made;
    };
    // Declared after what their calls use: windows being made or in flight
    // are waited for (the futures' ends) before they go, also on a throw.
    std::optional<Pending> pending;
    std::deque<std::future<Made>> making;  // in the file's order
    // Waits for the window in flight and checks what the service wrote.
    const auto settle = [&] {
      if (!pending) return;
      Pending window = std::move(*pending);
      pending.reset();
      if (!SameTextAscii(window.hash.get(), window.expected)) {
        throw ETransferError(WindowMismatch(aRemotePath, window.pos));
      }
      if (observer_) observer_->advanced(window.length);
    };
    const std::int64_t window = WindowOf(options_);
    std::int64_t next = aFrom;
    std::size_t searching = 0;
    MatchSearch search;
    // Starts the next windows while a worker is free. The windows that
    // search take the workers' signatures in turn, and at most as many
    // windows as workers are made at once, so no signature is used by two
    // makers at once.
    const auto launch = [&] {
      while (next < aSize && making.size() < aSignatures.size()) {
        const std::int64_t length = std::min(window, aSize - next);
        std::shared_ptr<const delta::Signature> signature =
            search.next() ? aSignatures[searching++ % aSignatures.size()] : delta::Signature::Empty();
        making.push_back(std::async(std::launch::async, make, next, length, std::move(signature)));
        next += length;
      }
    };
    launch();
    while (!making.empty()) {
      CheckCancelled(options_);
      Made made = making.front().get();
      making.pop_front();
      search.made(static_cast<std::int64_t>(made.delta.size()), made.length, made.searched);
      launch();
      ReadBlocks(aFd, aLocalPath, made.pos, made.length, [&](Bytes aBlock) { aWhole.Add(aBlock); });
      settle();
      wire_.take(static_cast<std::int64_t>(made.delta.size()));
      pending.emplace(Pending{std::async(std::launch::async,
                                         [this, &aRemotePath, &aBasis, pos = made.pos, length = made.length,
                                          bytes = std::move(made.delta)]() mutable {
                                           return calls_.patch(aRemotePath, pos, length, std::move(bytes), aBasis);
                                         }),
                              std::move(made.hash), made.pos, made.length});
    }
    settle();
  }

 private:
  RemoteDelta& calls_;
  const TransferOptions& options_;
  WireMeter& wire_;
  TransferObserver* const observer_;
};

// The deltas of an upload's windows are made on this many threads.
constexpr std::size_t kDeltaWorkers = 2;

// One parsed copy of `aSignature` per worker.
std::vector<std::shared_ptr<const delta::Signature>> WorkerSignatures(const TBytes& aSignature) {
  std::vector<std::shared_ptr<const delta::Signature>> copies;
  for (std::size_t i = 0; i < kDeltaWorkers; ++i) copies.push_back(delta::Signature::Parse(aSignature));
  return copies;
}

// Literal windows need no index: one worker makes them.
std::vector<std::shared_ptr<const delta::Signature>> LiteralSignatures() { return {delta::Signature::Empty()}; }

}  // namespace

DeltaUpload::DeltaUpload(ServerConnection& aConnection, const TransferOptions& aOptions, WholeChannel aChannel)
    : connection_(aConnection), options_(aOptions), channel_(std::move(aChannel)) {}

TransferResult DeltaUpload::run(int aFd, const struct stat& aStatus, const std::string& aLocalPath,
                                const std::string& aRemotePath, TransferObserver* aObserver) {
  const std::int64_t size = aStatus.st_size;
  const TDateTime mod = ModifiedOf(aStatus);
  RemoteDelta calls(connection_, size);
  WireMeter wire(options_);
  const DeltaInfo info = calls.info(aRemotePath);

  // The whole file's digest, fed as the file is read.
  TPieceDigest whole = NewSha256();
  std::int64_t resume = 0;
  if (info.partialSize && *info.partialSize > 0 && *info.partialSize <= size && !info.partialHash.empty()) {
    TPieceDigest prefix = NewSha256();
    ReadBlocks(aFd, aLocalPath, 0, *info.partialSize, [&](Bytes aBlock) {
      prefix.Add(aBlock);
      whole.Add(aBlock);
    });
    if (SameTextAscii(Sha256Text(prefix), info.partialHash)) {
      resume = *info.partialSize;
    } else {
      whole = NewSha256();
    }
  }
  const bool differs = info.size && *info.size > kDeltaThreshold && size > kDeltaThreshold &&
                       (*info.size != size || !SameSecond(info.mod, mod));

  TransferResult result;
  result.bytes = size;
  result.method = resume > 0 ? CopyMethod::Resumed : CopyMethod::Whole;
  std::optional<std::string> digest;
  UploadWindows windows(calls, options_, wire, aObserver);
  if (differs) {
    const RemoteSignature signature = calls.signature(
        aRemotePath, delta::ChooseBlockLength(*info.size), options_.cancel, [&](std::int64_t aDone, std::int64_t aOf) {
          if (aObserver) aObserver->signing(aDone, aOf);
        });
    wire.take(static_cast<std::int64_t>(signature.bytes.size()));
    if (aObserver) aObserver->started(aLocalPath, size);
    if (aObserver && resume > 0) aObserver->advanced(resume);
    windows.send(aFd, aLocalPath, aRemotePath, resume, size, WorkerSignatures(signature.bytes),
                 DeltaBasis{signature.size, signature.mod}, whole);
    if (resume == 0) result.method = CopyMethod::Delta;
    digest = Sha256Text(whole);
  } else if (resume > 0) {
    if (aObserver) aObserver->advanced(resume);
    windows.send(aFd, aLocalPath, aRemotePath, resume, size, LiteralSignatures(), std::nullopt, whole);
    digest = Sha256Text(whole);
  } else {
    calls.patch(aRemotePath, 0, 0, {}, std::nullopt);  // the partial file, new and empty
    if (channel_.usable(size)) {
      // The channel answers the secret the session's last transfer start
      // named; this start names the partial file, which it leaves empty.
      connection_.call("uploadstart", RecordOf({{"filename", RpcValue::WideString(RemoteName(info.partialName))},
                                                {"safecopy", RpcValue::Boolean(false)},
                                                {"secret", RpcValue::WideString(connection_.channelSecret())}}));
      channel_.upload(aFd, size, aLocalPath, info.partialName, aObserver);
      wire.taken(size);  // the channel took it from the limit
      result.path = TransferPath::Channel;
    } else {
      windows.send(aFd, aLocalPath, aRemotePath, 0, size, LiteralSignatures(), std::nullopt, whole);
      digest = Sha256Text(whole);
    }
  }
  CheckCancelled(options_);
  std::optional<std::uint32_t> mode;
  if (options_.keepModes) mode = static_cast<std::uint32_t>(aStatus.st_mode & 0777);
  calls.commit(aRemotePath, size, digest, mod, mode);
  result.sent = wire.bytes();
  return result;
}

// ---------------------------------------------------------------- downloads

namespace {

// How a download ends: the file's date and permission bits.
struct Ending {
  TDateTime mod = 0;
  std::optional<std::uint32_t> mode;
};

// The windows of one download from a position to the end. The file is
// asked for in ranges (a quarter of what is left, from 64 MiB to the most
// one call reads), one range in flight per connection given, so that the
// service makes the deltas of two ranges at once; each answer is applied
// to the basis and appended to the partial file in the file's order while
// the next ranges are made.
class DownloadWindows {
 public:
  DownloadWindows(std::vector<RemoteDelta*> aCalls, const TransferOptions& aOptions, WireMeter& aWire,
                  TransferObserver* aObserver)
      : calls_(std::move(aCalls)), options_(aOptions), wire_(aWire), observer_(aObserver) {}

  // Receives the bytes [aFrom, size) of the service's file (of `aInfo`'s
  // size and date) into `aPartial`, by deltas against `aSignature` (empty:
  // literal bytes) of the basis `aBasisFd` of `aBasisSize` bytes (-1: none).
  // Returns nullopt when the file changed on the way.
  std::optional<Ending> receive(const std::string& aRemotePath, const DeltaInfo& aInfo, std::int64_t aFrom,
                                LocalPartialFile& aPartial, const TBytes& aSignature, int aBasisFd,
                                std::int64_t aBasisSize, const std::string& aBasisPath) {
    const std::int64_t size = *aInfo.size;
    Ending ending{aInfo.mod, aInfo.mode};
    const std::int64_t window = WindowOf(options_);
    const std::int64_t range =
        std::clamp<std::int64_t>((size - aFrom) / 4, std::max(window, kMinDownloadRange), kMaxDeltaMakeRead);
    // A range asked for on a connection: its answer covers [pos, end) or
    // stops early (at the most bytes one answer holds).
    struct Asked {
      std::int64_t pos;
      std::int64_t end;
      RemoteDelta* calls;
      bool searched;  // sent with the signature
      std::future<MadeDelta> made;
    };
    MatchSearch search;
    const TBytes noSignature;
    const auto ask = [&](RemoteDelta* aCalls, std::int64_t aPos, std::int64_t aEnd) {
      const bool searched = !aSignature.empty() && search.next();
      const TBytes* signature = searched ? &aSignature : &noSignature;
      return Asked{aPos, aEnd, aCalls, searched, std::async(std::launch::async, [&, aCalls, aPos, aEnd, signature] {
                                                    return aCalls->make(aRemotePath, *signature, aPos, window,
                                                                        aEnd - aPos);
                                                  })};
    };
    const delta::BasisReader basis = [&](std::int64_t aOffset, std::span<std::uint8_t> aInto) -> std::size_t {
      std::size_t done = 0;
      while (done < aInto.size()) {
        const ssize_t n = ::pread(aBasisFd, aInto.data() + done, aInto.size() - done, aOffset + static_cast<std::int64_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw SystemError<EReadError>(errno, "Cannot read file", aBasisPath);
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
      }
      return done;
    };
    // In the file's order; their futures end before what they use goes.
    std::deque<Asked> asked;
    std::int64_t unasked = aFrom;
    const auto askNext = [&](RemoteDelta* aCalls) {
      if (unasked >= size) return;
      const std::int64_t end = std::min(size, unasked + range);
      asked.push_back(ask(aCalls, unasked, end));
      unasked = end;
    };
    for (RemoteDelta* calls : calls_) askNext(calls);
    for (std::int64_t pos = aFrom; pos < size;) {
      Asked answered = std::move(asked.front());
      asked.pop_front();
      MadeDelta made = answered.made.get();
      wire_.take(static_cast<std::int64_t>(made.delta.size() + (answered.searched ? aSignature.size() : 0)));
      search.made(static_cast<std::int64_t>(made.delta.size()), made.end - answered.pos, answered.searched);
      if (made.size != size || !SameSecond(made.mod, aInfo.mod)) return std::nullopt;
      if (made.end <= pos || made.end > answered.end) {
        throw ETransferError("The service sent no bytes of " + aRemotePath + " at byte " + std::to_string(pos));
      }
      CheckCancelled(options_);
      // The rest of a range that stopped early comes first.
      if (made.end < answered.end) {
        asked.push_front(ask(answered.calls, made.end, answered.end));
      } else {
        askNext(answered.calls);
      }
      TPieceDigest digest = NewSha256();
      std::int64_t at = pos;
      const delta::Sink sink = [&](Bytes aOut) {
        WriteAt(aPartial.fd(), aOut, at, aPartial.path());
        digest.Add(aOut);
        at += static_cast<std::int64_t>(aOut.size());
      };
      delta::Patcher patcher(aBasisSize >= 0 ? basis : delta::BasisReader(), std::max<std::int64_t>(aBasisSize, 0),
                             made.end - pos);
      patcher.add(made.delta, sink);
      patcher.finish(sink);
      if (at != made.end || !SameTextAscii(Sha256Text(digest), made.hash)) {
        throw ETransferError(WindowMismatch(aRemotePath, pos));
      }
      if (observer_) observer_->advanced(made.end - pos);
      ending.mode = made.mode;
      pos = made.end;
    }
    return ending;
  }

 private:
  const std::vector<RemoteDelta*> calls_;
  const TransferOptions& options_;
  WireMeter& wire_;
  TransferObserver* const observer_;
};

// The size of the partial file of a download to `aLocalPath` (0 when
// there is none).
std::int64_t PartialSizeOf(const std::string& aLocalPath) {
  struct stat status {};
  const std::string path = LocalPartialFile::PathFor(aLocalPath);
  return ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) ? status.st_size : 0;
}

// The local signature of the basis `aFd` of `aSize` bytes, its halves on
// two threads.
TBytes LocalSignature(int aFd, const std::string& aPath, std::int64_t aSize, TransferObserver* aObserver,
                      const TransferOptions& aOptions) {
  const std::uint32_t blockLength = delta::ChooseBlockLength(aSize);
  std::atomic<std::int64_t> done = 0;
  return delta::SignWholeFile(aSize, blockLength, [&](std::int64_t aOffset, std::int64_t aCount, bool aFirst) {
    TBytes signature;
    delta::SignatureMaker maker(aSize, blockLength, aFirst);
    const delta::Sink sink = [&](Bytes aOut) { signature.insert(signature.end(), aOut.begin(), aOut.end()); };
    ReadBlocks(aFd, aPath, aOffset, aCount, [&](Bytes aBlock) {
      CheckCancelled(aOptions);
      maker.add(aBlock, sink);
      const std::int64_t now = done += static_cast<std::int64_t>(aBlock.size());
      // The observer hears from the first window's thread only.
      if (aObserver && aFirst) aObserver->signing(now, aSize);
    });
    maker.finish(sink);
    return signature;
  });
}

}  // namespace

DeltaDownload::DeltaDownload(ServerConnection& aConnection, const TransferOptions& aOptions, WholeChannel aChannel)
    : connection_(aConnection), options_(aOptions), channel_(std::move(aChannel)) {}

std::optional<TransferResult> DeltaDownload::run(const std::string& aRemotePath, const std::string& aLocalPath,
                                                 TransferObserver* aObserver) {
  std::int64_t have = PartialSizeOf(aLocalPath);
  RemoteDelta calls(connection_, have);
  DeltaInfo info = calls.info(aRemotePath, have > 0 ? std::optional(have) : std::nullopt);
  if (!info.size || *info.size <= kDeltaThreshold) return std::nullopt;

  std::optional<LocalPartialFile> opened;
  try {
    opened.emplace(aLocalPath);
  } catch (const EFCreateError& error) {
    throw EFCreateError("Cannot download to " + aLocalPath + ": " + error.what());
  }
  LocalPartialFile& partial = *opened;
  try {
    // A file that changes between windows is copied again once from nothing.
    for (int attempt = 0;; ++attempt) {
      have = partial.size();
      const std::int64_t size = *info.size;
      std::int64_t resume = 0;
      if (have > 0 && have <= size && !info.prefixHash.empty() &&
          SameTextAscii(PrefixDigest(partial.fd(), partial.path(), have), info.prefixHash)) {
        resume = have;
      }
      if (resume == 0 && have > 0) partial.truncate(0);
      if (aObserver) aObserver->started(aRemotePath, size);

      struct stat target {};
      UniqueFd basis;
      if (::stat(aLocalPath.c_str(), &target) == 0 && S_ISREG(target.st_mode) && target.st_size > kDeltaThreshold &&
          (target.st_size != size || !SameSecond(ModifiedOf(target), info.mod))) {
        basis = UniqueFd(::open(aLocalPath.c_str(), O_RDONLY | O_CLOEXEC));
      }
      TransferResult result;
      result.bytes = size;
      result.method = resume > 0 ? CopyMethod::Resumed : CopyMethod::Whole;
      WireMeter wire(options_);
      // A second connection of the session for a file of several ranges.
      std::unique_ptr<ServerConnection> joined;
      std::optional<RemoteDelta> joinedCalls;
      std::vector<RemoteDelta*> connections{&calls};
      if (size - resume > 2 * kMinDownloadRange) {
        joined = connection_.joiner()();
        connections.push_back(&joinedCalls.emplace(*joined, size));
      }
      DownloadWindows windows(std::move(connections), options_, wire, aObserver);
      std::optional<Ending> ending;
      if (basis.get() >= 0) {
        const TBytes signature = LocalSignature(basis.get(), aLocalPath, target.st_size, aObserver, options_);
        if (aObserver) aObserver->started(aRemotePath, size);
        if (aObserver && resume > 0) aObserver->advanced(resume);
        ending = windows.receive(aRemotePath, info, resume, partial, signature, basis.get(), target.st_size, aLocalPath);
        if (resume == 0) result.method = CopyMethod::Delta;
      } else if (resume > 0 || !channel_.usable(size)) {
        if (aObserver && resume > 0) aObserver->advanced(resume);
        ending = windows.receive(aRemotePath, info, resume, partial, {}, -1, -1, aLocalPath);
      } else {
        const RpcValue start = connection_.call(
            "downloadstart", RecordOf({{"secret", RpcValue::WideString(connection_.channelSecret())},
                                       {"filename", RpcValue::WideString(RemoteName(aRemotePath))},
                                       {"ntfssectype", RpcValue::Integer(0)}}));
        const std::int64_t length = channel_.download(aRemotePath, partial.fd(), partial.path(), aObserver);
        wire.taken(length);  // the channel took it from the limit
        result.bytes = length;
        result.path = TransferPath::Channel;
        ending = Ending{start.asRecord().get("mod").asDateTime(),
                        PermissionBitsOf(start.asRecord().get("attrs").asLargeInt()) & 0777};
      }
      if (!ending) {
        if (attempt > 0) throw ETransferError(aRemotePath + " changed during the transfer");
        partial.truncate(0);
        info = calls.info(aRemotePath);
        if (!info.size) throw ERemoteError("No such file: " + aRemotePath);
        continue;
      }
      CheckCancelled(options_);
      partial.commit(ending->mod, options_.keepModes ? ending->mode : std::nullopt);
      result.sent = wire.bytes();
      return result;
    }
  } catch (const ETransferError&) {
    partial.discard();
    throw;
  } catch (const delta::EDeltaError&) {
    partial.discard();
    throw;
  }
}

}  // namespace flk::client
