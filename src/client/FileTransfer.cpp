/*
 * Copies whole files between this machine and the service, choosing per file between a delta copy,
 * one stream on the TCP transfer channel, and /DOWNLOADEX or /UPLOADEX parts spread over several
 * connections. A download fetches part 1 first to learn the size, then gets the rest either on the
 * channel or as parts pulled from a shared counter by workers that write at their own offsets and
 * record size, time and mode under DownloadState's lock. An upload writes to a hidden temporary
 * remote name opened by "uploadstart", sends the content, and lets "uploadfinish" rename it over
 * the target; any failure after the start sends "uploadabort". The open channel lives in channel_
 * across transfers; it is dropped whenever its stream position is in doubt, and channelFailed_
 * turns it off for good once it cannot be opened.
 */
#include "client/FileTransfer.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <mutex>
#include <optional>
#include <thread>

#include "base/Base64.h"
#include "base/Exception.h"
#include "base/FileIO.h"
#include "base/Stream.h"
#include "base/Text.h"
#include "client/BandwidthLimit.h"
#include "client/DeltaCalls.h"
#include "client/DeltaTransfer.h"
#include "client/LocalFiles.h"
#include "client/RemoteFiles.h"
#include "client/ServerConnection.h"
#include "hashing/HashingAlg.h"
#include "net/TcpConnection.h"
#include "rpc/RpcClient.h"
#include "rpc/RpcValue.h"
#include "rpc/TransferLimits.h"

namespace flk::client {

namespace {

// The line the channel sends after a complete transfer; any other line is the service's error
// text.
constexpr char kChannelOk[] = "OK";
// Parts are read, written and digested in blocks of this many bytes, small
// enough to stay in the processor's cache between the two.
constexpr std::size_t kBlockSize = 256 * 1024;

// A local file seen through TStream for the channel's stream I/O, reporting
// progress and stopping when the cancel flag is set.
class ObservedFileStream final : public TStream {
 public:
  // The stream borrows the descriptor and never closes it; its size starts at 0, so reads return
  // nothing until setSize is called.
  ObservedFileStream(int aFd, std::string aPath, TransferObserver* aObserver, const std::atomic<bool>* aCancel,
                     BandwidthLimit* aBandwidth)
      : fd_(aFd), path_(std::move(aPath)), observer_(aObserver), cancel_(aCancel), bandwidth_(aBandwidth) {}

  // A piece read is about to be sent: it waits for the bandwidth limit.
  std::int64_t Read(void* buffer, std::int64_t count) override {
    checkCancelled();
    // A read never passes the size: with size 10, position 8 and count 65536 it reads 2 bytes, and
    // at the end it returns 0.
    const std::int64_t n = std::min(count, size_ - position_);
    if (n <= 0) return 0;
    // The limit is taken before the bytes are read, so the wait happens before this piece is
    // handed to the channel.
    if (bandwidth_) bandwidth_->take(n, cancel_);
    ReadAt(fd_, {static_cast<std::uint8_t*>(buffer), static_cast<std::size_t>(n)}, position_, path_);
    advance(n);
    return n;
  }
  // A piece written was received: the next one waits for the limit.
  void Write(const void* buffer, std::int64_t count) override {
    checkCancelled();
    WriteAt(fd_, {static_cast<const std::uint8_t*>(buffer), static_cast<std::size_t>(count)}, position_, path_);
    advance(count);
    // Writing past the end grows the size, so a download's size follows the bytes received.
    size_ = std::max(size_, position_);
    if (bandwidth_) bandwidth_->take(count, cancel_);
  }
  std::int64_t Seek(std::int64_t offset, Origin origin) override {
    // From End the base is the known size, not the file's length on disk; a result below 0 is
    // clamped to 0.
    const std::int64_t base = origin == Origin::Beginning ? 0 : origin == Origin::Current ? position_ : size_;
    position_ = std::max<std::int64_t>(0, base + offset);
    return position_;
  }
  std::int64_t Size() override { return size_; }
  void setSize(std::int64_t aSize) { size_ = aSize; }

 private:
  void advance(std::int64_t n) {
    position_ += n;
    if (observer_) observer_->advanced(n);
  }
  void checkCancelled() const {
    if (cancel_ && *cancel_) throw EInterrupted(kInterrupted);
  }

  int fd_;
  std::string path_;
  TransferObserver* observer_;
  const std::atomic<bool>* cancel_;
  BandwidthLimit* bandwidth_;
  std::int64_t position_ = 0;
  std::int64_t size_ = 0;
};

// Accepts only a whole decimal integer: "-5" gives -5, while "", "12a" and values outside int64
// give nullopt.
std::optional<std::int64_t> ParseInt64(std::string_view aText) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(aText.data(), aText.data() + aText.size(), value);
  if (aText.empty() || error != std::errc() || end != aText.data() + aText.size()) return std::nullopt;
  return value;
}

// A header whose text is not a whole integer fails the transfer with ETransferError quoting that
// text.
std::int64_t HeaderInt64(const HttpResponse& aResponse, const char* aName) {
  const std::string text = aResponse.headers.get(aName);
  const auto value = ParseInt64(text);
  if (!value) throw ETransferError(std::string("Malformed \"") + aName + "\" header in the answer: \"" + text + "\"");
  return *value;
}

// Unlike HeaderInt64 this never throws: a missing or unparsable date gives nullopt.
std::optional<TDateTime> HeaderDate(const HttpResponse& aResponse, const char* aName) {
  const std::optional<std::string> text = aResponse.headers.find(aName);
  if (!text) return std::nullopt;
  double value = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
  // The header's 15 significant digits put a day number a few microseconds
  // off; file times are whole seconds, so the nearest second is the time.
  const double seconds = std::round((value - kUnixEpochDateTime) * static_cast<double>(kSecondsPerDay));
  // Rejects NaN, infinities and times so far off that the cast to int64 could not hold them.
  if (!std::isfinite(seconds) || std::abs(seconds) > 1e15) return std::nullopt;
  return UnixToDateTime(static_cast<std::int64_t>(seconds));
}

void ExpectNoException(const HttpResponse& aResponse) {
  if (const std::optional<std::string> error = aResponse.headers.find("exception")) {
    // The error text comes Base64-encoded; if it does not decode, the raw header text is reported
    // instead.
    throw ERemoteError(Base64Decode(*error).value_or(*error));
  }
}

// Writes a received part at `aOffset` of the local file in blocks, each
// digested while it is still in the cache, and checks the digest at the
// end; a part that does not match fails the transfer, which then removes
// the temporary file it was written to.
void WriteCheckedPart(int aFd, const std::string& aPath, std::span<const std::uint8_t> aData, std::int64_t aOffset,
                      EHashMethod aMethod, const std::string& aExpected) {
  TPieceDigest digest = TPieceDigest::ForMethod(aMethod);
  for (std::size_t done = 0; done < aData.size();) {
    // Example: a 600 KiB part is handled as blocks of 256, 256 and 88 KiB.
    const std::span<const std::uint8_t> block = aData.subspan(done, std::min(kBlockSize, aData.size() - done));
    digest.Add(block);
    WriteAt(aFd, block, aOffset + static_cast<std::int64_t>(done), aPath);
    done += block.size();
  }
  // The bytes are already on disk when this check fails; only the thrown error keeps them from
  // being committed.
  if (!SameTextAscii(digest.FinalText(), aExpected)) {
    throw ETransferError("The part at byte " + std::to_string(aOffset) + " does not match its digest");
  }
}

// Reads `aCount` bytes at `aOffset` of the local file as a part's body, in
// blocks, each digested while it is still in the cache; returns the digest.
std::string ReadDigestedPart(int aFd, const std::string& aPath, std::int64_t aOffset, std::size_t aCount,
                             EHashMethod aMethod, TBytes& aBody) {
  TPieceDigest digest = TPieceDigest::ForMethod(aMethod);
  // The body grows one block at a time; a count of 0 reads nothing and returns the digest of no
  // bytes.
  ReserveForFill(aBody, aCount);
  while (aBody.size() < aCount) {
    const std::size_t done = aBody.size();
    aBody.resize(done + std::min(kBlockSize, aCount - done));
    const std::span<std::uint8_t> block = std::span(aBody).subspan(done);
    ReadAt(aFd, block, aOffset + static_cast<std::int64_t>(done), aPath);
    digest.Add(block);
  }
  return digest.FinalText();
}

// The temporary name of an upload, beside its target.
std::string RemoteTemporaryName(const std::string& aRemotePath) {
  const auto [folder, name] = SplitRemotePath(aRemotePath);
  // Example: "dir/a.txt" becomes "dir/.a.txt.flk-" followed by 12 random hex digits, hidden and
  // unlikely to clash with another upload.
  return JoinRemotePath(folder, "." + name + ".flk-" + RandomHex().substr(0, 12));
}

// The mode an upload's temporary file gets before its content, for a target
// of mode `aMode`: never more for group and others than the target gets,
// and read and write for its owner, so the service can write it.
std::uint32_t ModeOnTheWay(std::uint32_t aMode) { return aMode | 0600; }

// Rounds up: 10 MiB in 4 MiB parts gives 3, and a size of 0 gives 0.
std::int64_t PartCount(std::int64_t aSize, std::int64_t aPartSize) { return (aSize + aPartSize - 1) / aPartSize; }

}  // namespace

// The part digest is chosen once from the service's version, and the channel secret is copied for
// the handshake checks.
FileTransfer::FileTransfer(ServerConnection& aConnection, TransferOptions aOptions)
    : connection_(aConnection),
      options_(aOptions),
      partDigest_(aConnection.versionInfo().SupportsSHA256Hashing() ? EHM_SHA256 : EHM_MD5),
      secret_(aConnection.channelSecret()) {
  // A part size of at least 1 keeps PartCount from dividing by zero; at most 64 parts are ever in
  // flight.
  options_.partSize = std::clamp<std::int64_t>(options_.partSize, 1, kMaxClientPartSize);
  options_.partsInFlight = std::clamp(options_.partsInFlight, 1, 64);
}

FileTransfer::~FileTransfer() = default;

void FileTransfer::checkCancelled() const {
  if (options_.cancel && *options_.cancel) throw EInterrupted(kInterrupted);
}

void FileTransfer::throttle(std::int64_t aBytes) const {
  if (options_.bandwidth) options_.bandwidth->take(aBytes, options_.cancel);
}

std::optional<std::uint32_t> FileTransfer::modeToSend(const struct stat& aStatus) const {
  if (!options_.keepModes || !RemoteFiles::ModesOffered(connection_.versionInfo())) return std::nullopt;
  // Only the permission bits are sent; the file-type, setuid, setgid and sticky bits are masked
  // off.
  return static_cast<std::uint32_t>(aStatus.st_mode & 0777);
}

// The lambdas capture this, so the returned WholeChannel must not outlive the object; its first
// test uses the same rule as whole copies: larger than one part, offered and reachable.
WholeChannel FileTransfer::wholeChannel() {
  return WholeChannel{
      [this](std::int64_t aSize) { return aSize > options_.partSize && channelOffered() && channelReachable(); },
      [this](int aFd, std::int64_t aSize, const std::string& aLocalPath, const std::string& aRemotePath,
             TransferObserver* aObserver) { channelUpload(aFd, aSize, aLocalPath, aRemotePath, aObserver); },
      [this](const std::string& aRemotePath, int aFd, const std::string& aLocalPath, TransferObserver* aObserver) {
        return channelDownload(aRemotePath, aFd, aLocalPath, aObserver);
      }};
}

bool FileTransfer::deltaOffered() const {
  return options_.allowDelta && DeltaOffered(connection_.versionInfo());
}

bool FileTransfer::channelOffered() const {
  const TFLKDVersionInfo& info = connection_.versionInfo();
  // The port range check keeps the cast to uint16_t in channel() from truncating the port.
  return options_.useChannel && !channelFailed_ && info.SupportsTCPTransfers() && info.TCPTransfersPort > 0 &&
         info.TCPTransfersPort <= 65535;
}

net::TcpConnection& FileTransfer::channel() {
  // An open channel is reused across transfers; a dropped one is released before a new one is
  // opened on the service's port.
  if (!channel_ || !channel_->Connected()) {
    channel_.reset();
    channel_ =
        connection_.rpc().openTransferChannel(static_cast<std::uint16_t>(connection_.versionInfo().TCPTransfersPort));
  }
  return *channel_;
}

// The order is fixed: command, session id, then the service's line, which must equal the secret;
// anything else is its error, and the channel is dropped because its state is unknown.
void FileTransfer::beginChannelTransfer(const char* aCommand, const std::string& aRemotePath) {
  net::TcpConnection& link = channel();
  link.WriteLn(aCommand);
  link.WriteLn(connection_.rpc().sessionId());
  const std::string secret = link.ReadLn();
  if (secret != secret_) {
    channel_.reset();
    throw ETransferError("The transfer channel answered: " + secret);
  }
  link.WriteLn(Base64Encode(RemoteName(aRemotePath)));
}

// ---------------------------------------------------------------- downloads

TransferResult FileTransfer::download(const std::string& aRemotePath, const std::string& aLocalPath,
                                      TransferObserver* aObserver) {
  checkCancelled();
  // DeltaDownload gives nullopt when it declines the file, and the whole copy below runs instead.
  if (deltaOffered()) {
    if (const std::optional<TransferResult> copied =
            DeltaDownload(connection_, options_, wholeChannel()).run(aRemotePath, aLocalPath, aObserver)) {
      if (aObserver) aObserver->finished();
      return *copied;
    }
  }
  std::optional<LocalTemporaryFile> created;
  try {
    // The temporary file is created beside the target; a failure is reported with the target's
    // path.
    created.emplace(aLocalPath);
  } catch (const EFCreateError& error) {
    throw EFCreateError("Cannot download to " + aLocalPath + ": " + error.what());
  }
  LocalTemporaryFile& target = *created;
  checkCancelled();
  DownloadState state;
  state.encodedName = Base64Encode(RemoteName(aRemotePath));
  state.remotePath = aRemotePath;
  state.fd = target.fd();
  state.localPath = target.path();
  // The first part tells the size; small files are done with it. A file
  // that goes over the channel is sent whole again (one part more in all).
  fetchPart(connection_.rpc(), state, 1);
  // fetchPart always records the file size, so the value is present here.
  const std::int64_t size = *state.fileSize;
  if (aObserver) aObserver->started(aRemotePath, size);
  TransferResult result;
  result.bytes = size;
  result.path = TransferPath::Parts;
  result.sent = size;
  // The channel carries no time or attributes, so "downloadstart" supplies them; the channel's
  // content then overwrites part 1's bytes from offset 0.
  if (size > options_.partSize && channelOffered() && channelReachable()) {
    const RpcValue start =
        connection_.call("downloadstart", RecordOf({{"secret", RpcValue::WideString(secret_)},
                                                    {"filename", RpcValue::WideString(RemoteName(aRemotePath))},
                                                    {"ntfssectype", RpcValue::Integer(0)}}));
    state.mod = start.asRecord().get("mod").asDateTime();
    state.attrs = start.asRecord().get("attrs").asLargeInt();
    result.bytes = channelDownload(aRemotePath, target.fd(), target.path(), aObserver);
    result.sent = result.bytes;
    result.path = TransferPath::Channel;
  } else {
    // Part 1 is already written and counted. Example: 10 MiB in 4 MiB parts gives 3 parts and
    // min(4, 2) = 2 workers for parts 2 and 3.
    if (aObserver) aObserver->advanced(std::min(size, options_.partSize));
    // An empty file still counts as one part, so no further part is asked for.
    const std::int64_t parts = std::max<std::int64_t>(1, PartCount(size, options_.partSize));
    // Each worker takes next++, so every part from 2 to parts is fetched exactly once whatever the
    // number of workers.
    std::atomic<std::int64_t> next{2};
    RunOnConnections(connection_, static_cast<int>(std::min<std::int64_t>(options_.partsInFlight, parts - 1)), joined_,
                     [&](ServerConnection& aConnection, const std::atomic<bool>& aFailed) {
                       // A worker also stops once aFailed is set, so one failed part ends the
                       // other workers early.
                       for (std::int64_t part = next++; part <= parts && !aFailed; part = next++) {
                         checkCancelled();
                         fetchPart(aConnection.rpc(), state, part);
                         if (aObserver)
                           aObserver->advanced(std::min(options_.partSize, size - (part - 1) * options_.partSize));
                       }
                     });
  }
  std::optional<std::uint32_t> mode;
  // Attributes come from the last part or from "downloadstart"; without them the temporary file
  // keeps its own mode.
  if (options_.keepModes && state.attrs) mode = PermissionBitsOf(*state.attrs) & 0777;
  target.commit(state.mod, mode);
  if (aObserver) aObserver->finished();
  return result;
}

// Opening the channel is the test; a transport error turns the channel off for the rest of this
// object's life.
bool FileTransfer::channelReachable() {
  try {
    channel();
    return true;
  } catch (const ERpcTransportError&) {
    channelFailed_ = true;  // no channel on this network: parts from now on
    return false;
  }
}

std::int64_t FileTransfer::channelDownload(const std::string& aRemotePath, int aFd, const std::string& aLocalPath,
                                           TransferObserver* aObserver) {
  try {
    beginChannelTransfer("/DOWNLOADEX", aRemotePath);
    net::TcpConnection& link = *channel_;
    // The length, or an error line whose first eight bytes were read as one.
    const auto length = static_cast<std::uint64_t>(link.ReadInt64());
    if ((length >> 56) == 'E') {
      std::string line;
      // The bytes are rebuilt most significant first, which gives the error line's first eight
      // characters in the order they arrived.
      for (int shift = 56; shift >= 0; shift -= 8) line += static_cast<char>((length >> shift) & 0xFF);
      throw ERemoteError(line + link.ReadLn());
    }
    // A length with either of its top two bits set is refused, so the cast to int64 below is
    // always positive.
    if (length >> 62) throw ETransferError("The transfer channel announced a length of " + std::to_string(length));
    ObservedFileStream stream(aFd, aLocalPath, aObserver, options_.cancel, options_.bandwidth.get());
    link.ReadStream(stream, static_cast<std::int64_t>(length));
    const std::string reply = link.ReadLn();
    if (reply != kChannelOk) {
      channel_.reset();  // the service closes the channel after a failed download
      throw ERemoteError(reply);
    }
    // Truncating to the received length removes bytes past it, such as part 1's bytes when the
    // file has since shrunk below part 1's length.
    if (::ftruncate(aFd, static_cast<off_t>(length)) != 0) {
      throw SystemError<EWriteError>(errno, "Cannot write file", aLocalPath);
    }
    return static_cast<std::int64_t>(length);
  } catch (const ERemoteError&) {
    // An error line before the length: the channel carries on.
    throw;
  } catch (...) {
    // Any other failure leaves the stream at an unknown point, so the channel is dropped and the
    // next use reconnects.
    channel_.reset();
    throw;
  }
}

void FileTransfer::fetchPart(RpcClient& aClient, DownloadState& aState, std::int64_t aPart) {
  const std::int64_t partSize = options_.partSize;
  HttpHeaders headers;
  headers.set("filename", aState.encodedName);
  headers.set("part", std::to_string(aPart));
  // The part size is sent with every request because the service cuts the file by it; the offset
  // below relies on the same value.
  headers.set("size", std::to_string(partSize));
  headers.set("hash", std::to_string(partDigest_));
  headers.set("ntfssectype", "0");
  const HttpResponse response = aClient.request("GET", "/DOWNLOADEX", headers);
  ExpectNoException(response);
  const std::int64_t size = HeaderInt64(response, "filesize");
  // Parts are numbered from 1: part 3 of 4 MiB parts starts at byte 8 MiB.
  const std::int64_t offset = (aPart - 1) * partSize;
  // A body shorter or longer than its "partsize" header fails the transfer before anything is
  // written.
  if (HeaderInt64(response, "partsize") != static_cast<std::int64_t>(response.body.size())) {
    throw ETransferError("The part at byte " + std::to_string(offset) + " is not as long as announced");
  }
  WriteCheckedPart(aState.fd, aState.localPath, response.body, offset, partDigest_, response.headers.get("hash"));
  // Only the last part, with nothing remaining, supplies the time and attributes.
  const bool last = HeaderInt64(response, "remaining") <= 0;
  {
    // Workers write at disjoint offsets without the lock; only the shared size, time and
    // attributes need it.
    std::lock_guard guard(aState.lock);
    // Every part must report the size the first part did, which catches a file that changes during
    // the download.
    if (aState.fileSize && *aState.fileSize != size) {
      throw ETransferError(aState.remotePath + " changed during the transfer");
    }
    aState.fileSize = size;
    if (last) {
      // A missing or malformed time becomes 0.
      aState.mod = HeaderDate(response, "mod").value_or(0);
      aState.attrs = ParseInt64(response.headers.get("attrs"));
    }
  }
  // A downloaded part counts against the limit once received, after it is written.
  throttle(static_cast<std::int64_t>(response.body.size()));
}

// ---------------------------------------------------------------- uploads

TransferResult FileTransfer::upload(const std::string& aLocalPath, const std::string& aRemotePath,
                                    TransferObserver* aObserver) {
  TFileStream source(aLocalPath, TFileStream::Mode::OpenRead);  // refuses folders
  struct stat status {};
  if (::fstat(source.Handle(), &status) != 0) {
    throw SystemError<EFOpenError>(errno, "Cannot open file", aLocalPath);
  }
  const std::int64_t size = status.st_size;
  if (aObserver) aObserver->started(aLocalPath, size);
  // Only files larger than kDeltaThreshold go by delta; smaller ones always take the whole-file
  // path.
  if (size > kDeltaThreshold && deltaOffered()) {
    const TransferResult result =
        DeltaUpload(connection_, options_, wholeChannel()).run(source.Handle(), status, aLocalPath, aRemotePath, aObserver);
    if (aObserver) aObserver->finished();
    return result;
  }
  const std::optional<std::uint32_t> mode = modeToSend(status);
  const std::string temporary = RemoteTemporaryName(aRemotePath);
  const RpcValue start = RecordOf({{"filename", RpcValue::WideString(RemoteName(temporary))},
                                   {"safecopy", RpcValue::Boolean(true)},
                                   {"secret", RpcValue::WideString(secret_)}});
  TransferResult result;
  result.bytes = size;
  result.sent = size;
  // True while the service holds a safe copy, which the catch below must then abort.
  bool started = false;
  try {
    // The path is chosen before "uploadstart", so a channel that cannot be opened fails before any
    // safe copy exists.
    const bool useChannel = size > options_.partSize && channelOffered() && channelReachable();
    try {
      connection_.call("uploadstart", start);
    } catch (const ERemoteError& error) {
      throw ERemoteError("Cannot upload to " + aRemotePath + ": " + error.what());
    }
    started = true;
    // The mode is set before any content is written, so the content is never readable beyond the
    // owner and the target's own bits.
    if (mode) RemoteFiles(connection_).setMode(temporary, ModeOnTheWay(*mode));
    if (useChannel) {
      channelUpload(source.Handle(), size, aLocalPath, temporary, aObserver);
      result.path = TransferPath::Channel;
    } else {
      partsUpload(source.Handle(), size, aLocalPath, temporary, aObserver);
      result.path = TransferPath::Parts;
    }
    // A cancel that arrives after the content is sent still aborts the upload instead of renaming
    // it.
    checkCancelled();
    const RpcValue finish =
        connection_.call("uploadfinish", RecordOf({{"safefilename", RpcValue::WideString(RemoteName(temporary))},
                                                   {"filename", RpcValue::WideString(RemoteName(aRemotePath))},
                                                   {"ntfssecurity", RpcValue::String("")},
                                                   {"attrs", RpcValue::LargeInt(-1)},
                                                   {"mod", RpcValue::DateTime(ModifiedOf(status))},
                                                   {"create", RpcValue::DateTime(0)},
                                                   {"access", RpcValue::DateTime(0)},
                                                   {"ntfssectype", RpcValue::Integer(0)}}));
    TIOResultDetails details;
    details.MoveFromRtcRecord(finish.asRecord());
    // After a rename error the temporary file still exists, so started stays true and the catch
    // aborts it.
    if (details.HasRenameError()) throw ERemoteError("Cannot replace " + aRemotePath + ": " + details.RenameError);
    started = false;  // renamed: nothing left to clean up
    // A date error comes after the rename: the new content is in place, and nothing is aborted.
    if (details.HasDateModifiedError()) throw ERemoteError(details.DateModifiedError);
    if (mode && ModeOnTheWay(*mode) != *mode) RemoteFiles(connection_).setMode(aRemotePath, *mode);
  } catch (...) {
    // An abort that fails is ignored so the original error reaches the caller.
    if (started) {
      try {
        connection_.call("uploadabort", RecordOf({{"filename", RpcValue::WideString(RemoteName(temporary))}}));
      } catch (const std::exception&) {
        // The service deletes listed safe copies when it stops.
      }
    }
    throw;
  }
  if (aObserver) aObserver->finished();
  return result;
}

void FileTransfer::channelUpload(int aFd, std::int64_t aSize, const std::string& aLocalPath,
                                 const std::string& aRemotePath, TransferObserver* aObserver) {
  try {
    beginChannelTransfer("/UPLOADEX", aRemotePath);
    net::TcpConnection& link = *channel_;
    ObservedFileStream stream(aFd, aLocalPath, aObserver, options_.cancel, options_.bandwidth.get());
    // The size is set first so reads stop at it; the length sent next tells the service how many
    // bytes follow.
    stream.setSize(aSize);
    link.WriteInt64(aSize);
    link.WriteStream(stream, aSize);
    const std::string reply = link.ReadLn();
    if (reply != kChannelOk) {
      channel_.reset();  // the service closes the channel after a failed upload
      throw ERemoteError(reply);
    }
  } catch (const ERemoteError&) {
    throw;
  } catch (...) {
    // A failure on this side leaves the service mid-stream; endFailedChannelUpload waits for it to
    // finish before the temporary file is aborted.
    endFailedChannelUpload();
    throw;
  }
}

void FileTransfer::endFailedChannelUpload() noexcept {
  try {
    if (channel_ && channel_->Connected()) {
      channel_->CloseSending();
      // The loop ends only when ReadLn throws, which happens once the service closes its side.
      for (;;) channel_->ReadLn();  // an error line, then the service closes
    }
  } catch (const std::exception&) {
    // The service has closed the channel: its side of the upload is over.
  }
  // The channel is dropped in every case, so the next transfer opens a new one.
  channel_.reset();
}

void FileTransfer::partsUpload(int aFd, std::int64_t aSize, const std::string& aLocalPath,
                               const std::string& aRemotePath, TransferObserver* aObserver) {
  const std::string name = Base64Encode(RemoteName(aRemotePath));
  const std::int64_t partSize = options_.partSize;
  // Parts are numbered from 0 here, unlike downloads: 10 MiB in 4 MiB parts sends offsets 0, 4 and
  // 8 MiB, the last 2 MiB long.
  const std::int64_t parts = PartCount(aSize, partSize);
  std::atomic<std::int64_t> next{0};
  RunOnConnections(connection_, static_cast<int>(std::min<std::int64_t>(options_.partsInFlight, parts)), joined_,
                   [&](ServerConnection& aConnection, const std::atomic<bool>& aFailed) {
                     for (std::int64_t part = next++; part < parts && !aFailed; part = next++) {
                       checkCancelled();
                       const std::int64_t offset = part * partSize;
                       TBytes body;
                       // The part is read and digested before the limit is taken, so no wait
                       // delays the disk read.
                       const std::string digest =
                           ReadDigestedPart(aFd, aLocalPath, offset,
                                            static_cast<std::size_t>(std::min(partSize, aSize - offset)),
                                            partDigest_, body);
                       HttpHeaders headers;
                       headers.set("filename", name);
                       headers.set("pos", std::to_string(offset));
                       headers.set("hash", digest);
                       headers.set("hashmethod", std::to_string(partDigest_));
                       const auto length = static_cast<std::int64_t>(body.size());
                       // The limit is taken before the part is sent, as the bandwidth rule for
                       // uploads requires.
                       throttle(length);
                       // The body is moved into the request; an "exception" header in the answer
                       // fails this worker and, through aFailed, stops the others.
                       ExpectNoException(aConnection.rpc().request("PUT", "/UPLOADEX", headers, std::move(body)));
                       if (aObserver) aObserver->advanced(length);
                     }
                   });
}

}  // namespace flk::client
