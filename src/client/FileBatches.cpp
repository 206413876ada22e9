/*
 * Packs whole small files into the "putfiles" and "getfiles" remote calls and unpacks their
 * answers. SplitIntoBatches groups sizes into ranges a caller can send call by call. put builds
 * one call from all its files, waits on the bandwidth limit for their bytes, then maps each result
 * to success or error text. get asks again from the first unanswered path and reads each entry
 * through ReadAnswerEntry, which checks size and SHA-256 digest. It takes the received bytes from
 * the limit afterwards.
 */
#include "client/FileBatches.h"

#include <algorithm>

#include "base/Text.h"
#include "client/BandwidthLimit.h"
#include "client/RemoteFiles.h"
#include "client/ServerConnection.h"
#include "hashing/HashingAlg.h"
#include "rpc/RpcValue.h"

namespace flk::client {

namespace {

// Lower-cased SHA-256 digest text, the form put sends as "hash"; answers are compared with ASCII
// case ignored.
std::string Digest(std::span<const std::uint8_t> aData) {
  return AsciiLowerCase(HashBytes(EDigestAlgorithm::SHA256, aData));
}

// The entries of an answer's array field `aField`; ERemoteError when it has
// none.
RpcArray& AnswerArray(RpcValue& aAnswer, const char* aFunction, const char* aField) {
  // The returned array lives inside aAnswer, which must outlive its use; a non-record answer, or a
  // field of another kind, fails the same way as a missing field.
  if (aAnswer.isType(RpcValue::Kind::Record)) {
    if (RpcValue* field = aAnswer.record().find(aField); field && field->isType(RpcValue::Kind::Array)) {
      return field->array();
    }
  }
  throw ERemoteError(std::string("Malformed answer to \"") + aFunction + "\": no \"" + aField + "\" array");
}

// Every failure becomes the entry's error text rather than a throw, so one bad file does not lose
// the rest of the batch.
FileGot ReadAnswerEntry(RpcValue& aEntry, const std::string& aPath) {
  FileGot got;
  if (!aEntry.isType(RpcValue::Kind::Record)) {
    got.error = "Malformed answer for " + aPath;
    return got;
  }
  RpcRecord& record = aEntry.record();
  if (const RpcValue* error = record.find("error"); error && !error->isNull()) {
    got.error = error->asWideString();
    return got;
  }
  RpcValue* data = record.find("data");
  if (!data || !(data->isType(RpcValue::Kind::ByteArray) || data->isType(RpcValue::Kind::ByteStream))) {
    got.error = "Malformed answer for " + aPath;
    return got;
  }
  // The bytes are moved out of the answer rather than copied.
  got.data = std::move(data->mutableBytes());
  if (record.get("size").asLargeInt() != static_cast<std::int64_t>(got.data.size()) ||
      !SameTextAscii(record.get("hash").storedTextView(), Digest(got.data))) {
    // Content that fails the size or digest check is dropped, so the caller never holds unverified
    // data beside the error.
    got.data.clear();
    got.error = "The data of " + aPath + " does not match its digest";
    return got;
  }
  got.modified = record.get("mod").asDateTime();
  if (const RpcValue* mode = record.find("mode"); mode && !mode->isNull()) {
    // Only the permission bits are kept: 0100644 becomes 0644.
    got.mode = static_cast<std::uint32_t>(mode->asLargeInt() & 0777);
  }
  return got;
}

}  // namespace

std::vector<std::pair<std::size_t, std::size_t>> SplitIntoBatches(std::span<const std::int64_t> aSizes,
                                                                   std::size_t aMaxEntries, std::int64_t aMaxBytes) {
  std::vector<std::pair<std::size_t, std::size_t>> batches;
  // A limit of 0 is raised to 1; otherwise the check below would hold at i == first and emit an
  // empty range.
  const std::size_t maxEntries = std::max<std::size_t>(aMaxEntries, 1);
  std::size_t first = 0;
  std::int64_t bytes = 0;
  for (std::size_t i = 0; i < aSizes.size(); ++i) {
    // "i > first" always admits a range's first item, even one larger than aMaxBytes alone.
    // Example: sizes {3, 4, 5}, 2 entries, 8 bytes: at i = 2 the range already holds two items, so
    // (0, 2) is closed, and the end adds (2, 3).
    const bool full = i - first == maxEntries || (i > first && bytes + aSizes[i] > aMaxBytes);
    if (full) {
      batches.emplace_back(first, i);
      first = i;
      bytes = 0;
    }
    bytes += aSizes[i];
  }
  // Closes the last open range; empty input yields no ranges.
  if (first < aSizes.size()) batches.emplace_back(first, aSizes.size());
  return batches;
}

void RemoteFileBatches::throttle(std::int64_t aBytes) {
  if (bandwidth_) bandwidth_->take(aBytes, cancel_);
}

bool RemoteFileBatches::Offered(const TFLKDVersionInfo& aInfo) {
  const auto listed = [&](std::string_view aName) {
    return std::any_of(aInfo.Extensions.begin(), aInfo.Extensions.end(),
                       [&](const std::string& aListed) { return SameTextAscii(aListed, aName); });
  };
  return listed(kExtensionPutFiles) && listed(kExtensionGetFiles);
}

std::vector<std::optional<std::string>> RemoteFileBatches::put(std::span<const FileToPut> aFiles, bool aMakeFolders) {
  // The count is checked before anything is built or sent, so a batch that is too large costs no
  // bandwidth.
  if (aFiles.size() > kMaxBatchFiles) {
    throw ERemoteError("Too many files for one call: " + std::to_string(aFiles.size()));
  }
  const bool sendModes = RemoteFiles::ModesOffered(connection_.versionInfo());
  RpcValue params;
  RpcRecord& record = params.newRecord();
  RpcArray& files = record.newArray("files");
  files.reserve(aFiles.size());
  std::int64_t bytes = 0;
  for (const FileToPut& file : aFiles) {
    RpcRecord& entry = files.appendRecord();
    entry.reserve(5);
    entry.append("name", RpcValue::WideString(RemoteName(file.path)));
    entry.append("data", RpcValue::ByteArray(file.data));
    entry.append("mod", RpcValue::DateTime(file.modified));
    entry.append("hash", RpcValue::WideString(Digest(file.data)));
    if (sendModes && file.mode) entry.append("mode", RpcValue::Integer(static_cast<std::int32_t>(*file.mode & 0777)));
    bytes += static_cast<std::int64_t>(file.data.size());
  }
  if (aMakeFolders) record.setBoolean("makefolders", true);
  // The whole batch is taken from the limit before the call, so a limited connection waits before
  // sending.
  throttle(bytes);
  RpcValue answer = connection_.call(kExtensionPutFiles, params);
  const RpcArray& results = AnswerArray(answer, "putfiles", "results");
  // Results pair with files by position, so their count must equal the number of files.
  if (results.count() != aFiles.size()) {
    throw ERemoteError("Malformed answer to \"putfiles\": " + std::to_string(results.count()) + " results for " +
                       std::to_string(aFiles.size()) + " files");
  }
  std::vector<std::optional<std::string>> outcome;
  outcome.reserve(aFiles.size());
  for (const RpcValue& result : results) {
    // Null means stored; an exception or any other value becomes that file's error text.
    if (result.isNull()) {
      outcome.emplace_back();
    } else if (result.isType(RpcValue::Kind::Exception)) {
      outcome.emplace_back(result.asException());
    } else {
      outcome.emplace_back(result.asWideString());
    }
  }
  return outcome;
}

std::vector<FileGot> RemoteFileBatches::get(std::span<const std::string> aPaths, std::int64_t aMaxBytes) {
  std::vector<FileGot> got;
  got.reserve(aPaths.size());
  while (got.size() < aPaths.size()) {
    // Each pass asks for at most kMaxBatchFiles of the paths not yet answered, starting at the
    // first missing one.
    const std::span<const std::string> asked =
        aPaths.subspan(got.size(), std::min(aPaths.size() - got.size(), kMaxBatchFiles));
    RpcValue params;
    RpcRecord& record = params.newRecord();
    RpcArray& names = record.newArray("files");
    names.reserve(asked.size());
    for (const std::string& path : asked) names.append(RpcValue::WideString(RemoteName(path)));
    if (aMaxBytes > 0) record.setLargeInt("maxbytes", aMaxBytes);
    RpcValue answer = connection_.call(kExtensionGetFiles, params);
    RpcArray& files = AnswerArray(answer, "getfiles", "files");
    // At least the first entry is always answered; never more than asked.
    if (files.empty() || files.count() > asked.size()) {
      throw ERemoteError("Malformed answer to \"getfiles\": " + std::to_string(files.count()) + " files for " +
                         std::to_string(asked.size()) + " asked");
    }
    std::int64_t bytes = 0;
    // Entries pair with the asked paths by position; since an answer is never empty, got.size()
    // grows on every pass, which ends the outer loop.
    for (std::size_t i = 0; i < files.count(); ++i) {
      got.push_back(ReadAnswerEntry(files.at(i), asked[i]));
      bytes += static_cast<std::int64_t>(got.back().data.size());
    }
    // Counted after the answer arrives, from the accepted content; data dropped by a failed check
    // counts as nothing.
    throttle(bytes);
  }
  return got;
}

}  // namespace flk::client
