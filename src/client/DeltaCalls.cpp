/*
 * Turns each RemoteDelta method into one call, or a series of calls, to the service. Each method
 * builds a record of parameters, sends it on `connection_` or on `slow()`, and reads the answer
 * through helpers. Those helpers turn a non-record answer, or a missing, null or unconvertible
 * field, into ERemoteError. Only `info` and `commit` go through `slow()`; every other call uses
 * the connection given. `signature` polls the service's job until it reports "done", then fetches
 * the signature piece by piece.
 */
#include "client/DeltaCalls.h"

#include <algorithm>
#include <string_view>
#include <thread>

#include "base/Text.h"
#include "client/RemoteFiles.h"
#include "client/ServerConnection.h"
#include "delta/RsyncDelta.h"
#include "rpc/RpcValue.h"

namespace flk::client {

namespace {

// The long calls' time-out: the usual two minutes and one more second for
// every 25 MB the service digests (a slow disk's pace). Digests of up to
// 1 GiB fit the usual time-out, so their calls use the connection given.
constexpr std::int64_t kSlowBytesPerSecond = 25'000'000;
// Example: a 3,000,000,000-byte file is above kQuickDigestBytes (1,073,741,824), so it gets 120 s
// + 3e9 / 25e6 = 120 s, making 240 s in all.
constexpr std::chrono::seconds kBaseTimeout{120};
constexpr std::int64_t kQuickDigestBytes = std::int64_t{1} << 30;

// Always throws. [[noreturn]] lets `Required` end in its catch handler without returning a value.
[[noreturn]] void Malformed(std::string_view aFunction, std::string_view aField) {
  throw ERemoteError("Malformed answer to \"" + std::string(aFunction) + "\": no valid \"" + std::string(aField) +
                     "\"");
}

// A non-record answer names no field in its message, since no field could be read.
const RpcRecord& AnswerRecord(const RpcValue& aAnswer, std::string_view aFunction) {
  if (!aAnswer.isType(RpcValue::Kind::Record)) throw ERemoteError("Malformed answer to \"" + std::string(aFunction) + "\"");
  return aAnswer.asRecord();
}

// A field that must be there, read by `aRead`; its conversion errors become
// a malformed answer.
template <class Read>
auto Required(const RpcRecord& aRecord, std::string_view aFunction, std::string_view aField, Read&& aRead) {
  // A field that is absent and one sent as null are both treated as missing.
  const RpcValue* value = aRecord.find(aField);
  if (!value || value->isNull()) Malformed(aFunction, aField);
  // Only conversion errors are rewritten; any other exception from `aRead` passes through
  // unchanged.
  try {
    return aRead(*value);
  } catch (const EConvertError&) {
    Malformed(aFunction, aField);
  }
}

std::int64_t RequiredInt(const RpcRecord& aRecord, std::string_view aFunction, std::string_view aField) {
  return Required(aRecord, aFunction, aField, [](const RpcValue& aValue) { return aValue.asLargeInt(); });
}

TDateTime RequiredDate(const RpcRecord& aRecord, std::string_view aFunction, std::string_view aField) {
  return Required(aRecord, aFunction, aField, [](const RpcValue& aValue) { return aValue.asDateTime(); });
}

// Absent or null gives "", which callers such as `info` read as "not answered".
std::string OptionalText(const RpcRecord& aRecord, std::string_view aField) {
  const RpcValue* value = aRecord.find(aField);
  return value && !value->isNull() ? value->asWideString() : std::string();
}

// The bytes of a bin field, moved out of the answer.
TBytes TakeBytes(RpcValue& aAnswer, std::string_view aFunction, std::string_view aField) {
  // Needs the answer as a mutable value, which is why `signature` and `make` keep their `answer`
  // non-const. Either of the two binary kinds is accepted.
  RpcValue* value = aAnswer.record().find(aField);
  if (!value || !(value->isType(RpcValue::Kind::ByteArray) || value->isType(RpcValue::Kind::ByteStream))) {
    Malformed(aFunction, aField);
  }
  // The bytes leave the answer rather than being copied; the answer must not be read for this
  // field again.
  return std::move(value->mutableBytes());
}

// Waits `aTime` in short steps; EInterrupted when `aCancel` turns true.
void SleepUnlessCancelled(std::chrono::milliseconds aTime, const std::atomic<bool>* aCancel) {
  // Measured on the steady clock, so a change of the wall clock neither stretches nor shortens the
  // wait.
  const auto until = std::chrono::steady_clock::now() + aTime;
  for (;;) {
    // Checked before the first sleep as well, so an already set flag throws even when `aTime` is
    // zero.
    if (aCancel && *aCancel) throw EInterrupted(kInterrupted);
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return;
    // Sleeps are capped at 50 ms, so a cancel is noticed within about that long.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(50)));
  }
}

}  // namespace

// One extension missing from the service's list is enough to give false.
bool DeltaOffered(const TFLKDVersionInfo& aInfo) {
  return std::all_of(std::begin(kDeltaExtensions), std::end(kDeltaExtensions),
                     [&](std::string_view aName) { return aInfo.ListsExtension(aName); });
}

// A zero time-out is the marker that `slow()` should return `connection_`. A file of exactly 1 GiB
// still gets zero.
RemoteDelta::RemoteDelta(ServerConnection& aConnection, std::int64_t aFileSize)
    : connection_(aConnection),
      slowTimeout_(aFileSize > kQuickDigestBytes ? kBaseTimeout + std::chrono::seconds(aFileSize / kSlowBytesPerSecond)
                                                 : std::chrono::milliseconds(0)) {}

RemoteDelta::~RemoteDelta() = default;

ServerConnection& RemoteDelta::slow() {
  if (slowTimeout_.count() == 0) return connection_;
  // The joined connection is made once, on first use, and then reused until the object is
  // destroyed.
  if (!slow_) slow_ = connection_.joiner(slowTimeout_)();
  return *slow_;
}

DeltaInfo RemoteDelta::info(const std::string& aPath, std::optional<std::int64_t> aPrefix) {
  constexpr std::string_view kFunction = kExtensionDeltaInfo;
  RpcValue params;
  RpcRecord& record = params.newRecord();
  record.set("name", RpcValue::WideString(RemoteName(aPath)));
  // "prefix" is sent only when asked for; without it the answer's "prefixhash" stays "".
  if (aPrefix) record.set("prefix", RpcValue::LargeInt(*aPrefix));
  const RpcValue answer = slow().call(kFunction, params);
  const RpcRecord& fields = AnswerRecord(answer, kFunction);
  DeltaInfo info;
  // A null "size" means the file does not exist; its "mod" and "mode" are then not read, and
  // `info.size` stays empty.
  if (const RpcValue& size = fields.get("size"); !size.isNull()) {
    info.size = RequiredInt(fields, kFunction, "size");
    info.mod = RequiredDate(fields, kFunction, "mod");
    if (const RpcValue& mode = fields.get("mode"); !mode.isNull()) {
      // Only the permission bits survive the mask with 0777.
      info.mode = static_cast<std::uint32_t>(RequiredInt(fields, kFunction, "mode") & 0777);
    }
  }
  info.prefixHash = OptionalText(fields, "prefixhash");
  // "partialname" is required even when the file does not exist.
  info.partialName = DecodeRemoteFileName(Required(fields, kFunction, "partialname",
                                                   [](const RpcValue& aValue) { return aValue.asWideString(); }));
  if (const RpcValue& partial = fields.get("partialsize"); !partial.isNull()) {
    info.partialSize = RequiredInt(fields, kFunction, "partialsize");
  }
  info.partialHash = OptionalText(fields, "partialhash");
  return info;
}

RemoteSignature RemoteDelta::signature(const std::string& aPath, std::uint32_t aBlockLength,
                                       const std::atomic<bool>* aCancel,
                                       const std::function<void(std::int64_t, std::int64_t)>& aProgress,
                                       std::chrono::milliseconds aPoll) {
  constexpr std::string_view kFunction = kExtensionDeltaSignature;
  const std::string name = RemoteName(aPath);
  RemoteSignature signature;
  // Set from the first "done" answer; every later piece must report the same total.
  std::int64_t expected = -1;  // the signature's size, once done
  for (;;) {
    // "pos" is the count of bytes already received, so each call after "done" asks for the next
    // piece. While the job runs, "pos" stays 0.
    const auto params = RecordOf({{"name", RpcValue::WideString(name)},
                                  {"blocklen", RpcValue::Integer(static_cast<std::int32_t>(aBlockLength))},
                                  {"pos", RpcValue::LargeInt(static_cast<std::int64_t>(signature.bytes.size()))}});
    RpcValue answer = connection_.call(kFunction, params);
    const RpcRecord& fields = AnswerRecord(answer, kFunction);
    // A missing "state" reads as "", which is neither "running" nor "done", so it is rejected as
    // malformed below.
    const std::string state = OptionalText(fields, "state");
    if (state == "running") {
      if (aProgress) aProgress(RequiredInt(fields, kFunction, "done"), RequiredInt(fields, kFunction, "size"));
      try {
        SleepUnlessCancelled(aPoll, aCancel);
      } catch (const EInterrupted&) {
        // On a cancel, the job is asked to stop. A failure of that request is swallowed, so the
        // caller always sees the original EInterrupted.
        try {
          connection_.call(kFunction, RecordOf({{"name", RpcValue::WideString(name)},
                                                {"blocklen", RpcValue::Integer(static_cast<std::int32_t>(aBlockLength))},
                                                {"stop", RpcValue::Boolean(true)}}));
        } catch (const std::exception&) {
          // The service drops a job nobody asks for when it stops.
        }
        throw;
      }
      continue;
    }
    if (state != "done") Malformed(kFunction, "state");
    const std::int64_t total = RequiredInt(fields, kFunction, "sigsize");
    // The total must lie between 0 and `delta::kMaxSignatureBytes`, and must not change between
    // pieces.
    if (total < 0 || total > static_cast<std::int64_t>(delta::kMaxSignatureBytes) ||
        (expected >= 0 && total != expected)) {
      Malformed(kFunction, "sigsize");
    }
    expected = total;
    signature.size = RequiredInt(fields, kFunction, "size");
    signature.mod = RequiredDate(fields, kFunction, "mod");
    const TBytes piece = TakeBytes(answer, kFunction, "data");
    // A piece may not overrun the total. An empty piece before the total is reached would repeat
    // the same "pos" forever, so it is rejected too. A total of 0 with an empty first piece
    // returns an empty signature.
    if (static_cast<std::int64_t>(signature.bytes.size() + piece.size()) > total ||
        (piece.empty() && static_cast<std::int64_t>(signature.bytes.size()) < total)) {
      Malformed(kFunction, "data");
    }
    signature.bytes.insert(signature.bytes.end(), piece.begin(), piece.end());
    if (static_cast<std::int64_t>(signature.bytes.size()) == total) return signature;
  }
}

std::string RemoteDelta::patch(const std::string& aPath, std::int64_t aPos, std::int64_t aSize, TBytes aDelta,
                               const std::optional<DeltaBasis>& aBasis) {
  constexpr std::string_view kFunction = kExtensionDeltaPatch;
  RpcValue params;
  RpcRecord& record = params.newRecord();
  record.set("name", RpcValue::WideString(RemoteName(aPath)));
  record.set("pos", RpcValue::LargeInt(aPos));
  record.set("size", RpcValue::LargeInt(aSize));
  record.set("delta", RpcValue::ByteArray(std::move(aDelta)));
  // Without a basis, "basis" is still sent, as an explicit null.
  if (aBasis) {
    record.set("basis", RecordOf({{"size", RpcValue::LargeInt(aBasis->size)}, {"mod", RpcValue::DateTime(aBasis->mod)}}));
  } else {
    record.set("basis", RpcValue());
  }
  const RpcValue answer = connection_.call(kFunction, params);
  return Required(AnswerRecord(answer, kFunction), kFunction, "hash",
                  [](const RpcValue& aValue) { return aValue.asWideString(); });
}

void RemoteDelta::commit(const std::string& aPath, std::int64_t aSize, const std::optional<std::string>& aHash,
                         TDateTime aMod, std::optional<std::uint32_t> aMode) {
  RpcValue params;
  RpcRecord& record = params.newRecord();
  record.set("name", RpcValue::WideString(RemoteName(aPath)));
  record.set("size", RpcValue::LargeInt(aSize));
  // The hash is left out when none is given, as after a channel upload in DeltaUpload::run.
  if (aHash) record.set("hash", RpcValue::WideString(*aHash));
  record.set("mod", RpcValue::DateTime(aMod));
  // Sent only when modes are kept; masked so only the bits 0 to 0777 go out.
  if (aMode) record.set("mode", RpcValue::Integer(static_cast<std::int32_t>(*aMode & 0777)));
  slow().call(kExtensionDeltaCommit, params);
}

MadeDelta RemoteDelta::make(const std::string& aPath, std::span<const std::uint8_t> aSignature, std::int64_t aPos,
                            std::int64_t aMaxBytes, std::int64_t aLength) {
  constexpr std::string_view kFunction = kExtensionDeltaMake;
  // The signature span is copied into a new byte array for the request.
  RpcValue answer = connection_.call(
      kFunction, RecordOf({{"name", RpcValue::WideString(RemoteName(aPath))},
                           {"signature", RpcValue::ByteArray(TBytes(aSignature.begin(), aSignature.end()))},
                           {"pos", RpcValue::LargeInt(aPos)},
                           {"maxbytes", RpcValue::LargeInt(aMaxBytes)},
                           {"length", RpcValue::LargeInt(aLength)}}));
  const RpcRecord& fields = AnswerRecord(answer, kFunction);
  MadeDelta made;
  made.end = RequiredInt(fields, kFunction, "end");
  made.size = RequiredInt(fields, kFunction, "size");
  made.mod = RequiredDate(fields, kFunction, "mod");
  // Unlike `info`, this answer must carry "mode".
  made.mode = static_cast<std::uint32_t>(RequiredInt(fields, kFunction, "mode") & 0777);
  made.hash = Required(fields, kFunction, "hash", [](const RpcValue& aValue) { return aValue.asWideString(); });
  // `end` must lie within [aPos, size]. An `end` equal to `aPos` passes here; DownloadWindows
  // rejects such a reply as making no progress.
  if (made.end < aPos || made.end > made.size) Malformed(kFunction, "end");
  made.delta = TakeBytes(answer, kFunction, "delta");
  return made;
}

}  // namespace flk::client
