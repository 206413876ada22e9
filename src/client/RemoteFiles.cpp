/*
 * Wraps the service's file calls on one connection: listing and finding entries, attributes and
 * mode bits, existence checks, folder and file changes, dates, hashing, settings and a marker
 * file. Every path argument is encoded with RemoteName before it is sent, and every listed name is
 * decoded, so callers work with plain names on both sides. Calls that carry several steps (making
 * a folder, setting dates) have their answer checked by ExpectNoStepErrors, which turns a failed
 * step into ERemoteError. Hashing either waits on one call or polls a background hash until it has
 * a value.
 */
#include "client/RemoteFiles.h"

#include <chrono>
#include <thread>
#include <utility>

#include "client/ServerConnection.h"
#include "hashing/HashingAlg.h"
#include "rpc/RpcValue.h"

namespace flk::client {

namespace {

// Text sends its argument unchanged; Name is used for every path, so a path always reaches the
// service in its encoded form.
RpcValue Text(const std::string& aText) { return RpcValue::WideString(aText); }
RpcValue Name(const std::string& aPath) { return RpcValue::WideString(RemoteName(aPath)); }

// Throws ERemoteError when a composite operation reports failed steps.
void ExpectNoStepErrors(const RpcValue& aResult, const std::string& aPath) {
  // An answer that is not a record counts as success; only a record carries step details.
  if (!aResult.isType(RpcValue::Kind::Record)) return;
  TIOResultDetails details;
  details.MoveFromRtcRecord(aResult.asRecord());
  if (details.ErrorsMask == 0) return;
  // The first non-empty step text is thrown, in the order create folder, rename, modified,
  // created, accessed, attributes; when every text is empty the bare mask number goes into the
  // message instead.
  for (const std::string* text : {&details.CreateDirError, &details.RenameError, &details.DateModifiedError,
                                  &details.DateCreatedError, &details.DateAccessedError, &details.SetAttribError}) {
    if (!text->empty()) throw ERemoteError(*text);
  }
  throw ERemoteError("The operation on " + aPath + " failed (errors " + std::to_string(details.ErrorsMask) + ")");
}

RemoteEntry ReadEntry(const RpcRecord& aRecord) {
  RemoteEntry entry;
  // The name is decoded here, so stat compares its argument against decoded names; the link target
  // is kept as the service sent it.
  entry.name = DecodeRemoteFileName(aRecord.get("name").asWideString());
  entry.size = aRecord.get("size").asLargeInt();
  entry.attr = aRecord.get("attr").asLargeInt();
  entry.mod = aRecord.get("mod").asDateTime();
  entry.create = aRecord.get("create").asDateTime();
  entry.access = aRecord.get("access").asDateTime();
  entry.link = aRecord.get("link").asWideString();
  return entry;
}

}  // namespace

std::string RemoteName(const std::string& aPath) { return EncodeRemoteFileName(aPath); }

std::uint32_t PermissionBitsOf(std::int64_t aModeValue) noexcept {
  // The mode value holds others execute (0x10000000) down to owner read
  // (0x100000) in reverse order of the POSIX bits, then set-user-ID,
  // set-group-ID and sticky.
  std::uint32_t bits = 0;
  for (int i = 0; i < 9; ++i) {
    // The tested bit moves up while the result bit moves down: i=0 tests 0x100000 and sets 0400,
    // i=8 tests 0x10000000 and sets 0001; a value of 0x300000 gives 0600.
    if (aModeValue & (std::int64_t{0x100000} << i)) bits |= 0400u >> i;
  }
  if (aModeValue & 0x20000000) bits |= 04000;
  if (aModeValue & 0x40000000) bits |= 02000;
  if (aModeValue & 0x80000000) bits |= 01000;
  return bits;
}

std::pair<std::string, std::string> SplitRemotePath(const std::string& aPath) {
  std::string path = aPath;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

std::string JoinRemotePath(const std::string& aFolder, const std::string& aName) {
  // An empty folder yields the name alone, and a folder that ends in "/" gets no second slash.
  if (aFolder.empty()) return aName;
  return aFolder.back() == '/' ? aFolder + aName : aFolder + "/" + aName;
}

std::optional<std::vector<RemoteEntry>> RemoteFiles::list(const std::string& aPath) {
  const RpcValue result =
      connection_.call("list", RecordOf({{"path", Name(aPath)}, {"ntfssectype", RpcValue::Integer(0)}}));
  // Any answer other than an array is reported as nullopt rather than thrown.
  if (!result.isType(RpcValue::Kind::Array)) return std::nullopt;
  std::vector<RemoteEntry> entries;
  entries.reserve(result.asArray().count());
  for (const RpcValue& item : result.asArray()) entries.push_back(ReadEntry(item.asRecord()));
  return entries;
}

std::optional<RemoteEntry> RemoteFiles::stat(const std::string& aPath) {
  // Costs one listing of the parent folder; the first entry whose decoded name matches exactly is
  // returned.
  const auto [folder, name] = SplitRemotePath(aPath);
  // The root has no parent to list, so it is found as the "." entry of the listing of "/" and
  // renamed to "/".
  if (name.empty() || name == "/") {
    const auto entries = list("/");
    if (!entries) return std::nullopt;
    for (RemoteEntry entry : *entries) {
      if (entry.name == ".") {
        entry.name = "/";
        return entry;
      }
    }
    return std::nullopt;
  }
  const auto entries = list(folder);
  if (!entries) return std::nullopt;
  for (const RemoteEntry& entry : *entries) {
    if (entry.name == name) return entry;
  }
  return std::nullopt;
}

std::int64_t RemoteFiles::mode(const std::string& aPath, bool aIsDirectory) {
  // Folders and files use different calls with different parameter names.
  if (aIsDirectory) return connection_.call("getdirattrs", RecordOf({{"path", Name(aPath)}})).asLargeInt();
  return connection_.call("getattrs", RecordOf({{"filename", Name(aPath)}})).asLargeInt();
}

bool RemoteFiles::ModesOffered(const TFLKDVersionInfo& aInfo) { return aInfo.ListsExtension(kExtensionSetMode); }

std::vector<std::optional<std::string>> RemoteFiles::setModes(std::span<const ModeChange> aChanges) {
  // Too many changes are rejected before anything is sent.
  if (aChanges.size() > kMaxBatchFiles) {
    throw ERemoteError("Too many files for one call: " + std::to_string(aChanges.size()));
  }
  RpcValue params;
  RpcArray& files = params.newRecord().newArray("files");
  files.reserve(aChanges.size());
  for (const ModeChange& change : aChanges) {
    RpcRecord& entry = files.appendRecord();
    entry.append("name", Name(change.path));
    // The mode goes out as a 32-bit integer, so bits above that range are lost.
    entry.append("mode", RpcValue::Integer(static_cast<std::int32_t>(change.mode)));
  }
  const RpcValue answer = connection_.call(kExtensionSetMode, params);
  const RpcValue* results = answer.isType(RpcValue::Kind::Record) ? answer.asRecord().find("results") : nullptr;
  // The answer must hold exactly one result per change; any other shape throws, so results can be
  // matched to changes by position.
  if (results == nullptr || !results->isType(RpcValue::Kind::Array) ||
      results->asArray().count() != aChanges.size()) {
    throw ERemoteError("Malformed answer to \"setmode\"");
  }
  std::vector<std::optional<std::string>> outcome;
  outcome.reserve(aChanges.size());
  for (const RpcValue& result : results->asArray()) {
    // A null result means that change succeeded; otherwise the exception text or string becomes
    // its error.
    if (result.isNull()) {
      outcome.emplace_back();
    } else {
      outcome.emplace_back(result.isType(RpcValue::Kind::Exception) ? result.asException() : result.asWideString());
    }
  }
  return outcome;
}

void RemoteFiles::setMode(const std::string& aPath, std::uint32_t aMode) {
  const ModeChange change{aPath, aMode};
  // Sends a batch of one and throws that single change's error, if there is one.
  if (const auto error = setModes({&change, 1}).front()) throw ERemoteError(*error);
}

bool RemoteFiles::fileExists(const std::string& aPath) {
  return connection_.call("fileexists", RecordOf({{"filename", Name(aPath)}})).asBoolean();
}

bool RemoteFiles::dirExists(const std::string& aPath) {
  return connection_.call("direxists", RecordOf({{"path", Name(aPath)}})).asBoolean();
}

void RemoteFiles::removeFile(const std::string& aPath) {
  connection_.call("delete", RecordOf({{"filename", Name(aPath)}}));
}

void RemoteFiles::makeDir(const std::string& aPath, TDateTime aMod) {
  // Only the modification time is given; created and accessed are sent as 0, attributes as -1 and
  // the security text as empty.
  const RpcValue result = connection_.call("makedir", RecordOf({{"path", Name(aPath)},
                                                                {"mod", RpcValue::DateTime(aMod)},
                                                                {"create", RpcValue::DateTime(0)},
                                                                {"access", RpcValue::DateTime(0)},
                                                                {"attrs", RpcValue::LargeInt(-1)},
                                                                {"ntfssecurity", RpcValue::String("")},
                                                                {"ntfssectype", RpcValue::Integer(0)}}));
  ExpectNoStepErrors(result, aPath);
}

void RemoteFiles::removeDir(const std::string& aPath) { connection_.call("rmdir", RecordOf({{"path", Name(aPath)}})); }

void RemoteFiles::renameFile(const std::string& aOldPath, const std::string& aNewPath) {
  connection_.call("rename", RecordOf({{"oldfilename", Name(aOldPath)}, {"newfilename", Name(aNewPath)}}));
}

void RemoteFiles::moveDir(const std::string& aOldPath, const std::string& aNewPath) {
  connection_.call("movedir", RecordOf({{"oldpath", Name(aOldPath)}, {"newpath", Name(aNewPath)}}));
}

void RemoteFiles::setModified(const std::string& aPath, TDateTime aMod) {
  const RpcValue result = connection_.call("setdates", RecordOf({{"filename", Name(aPath)},
                                                                 {"mod", RpcValue::DateTime(aMod)},
                                                                 {"create", RpcValue::DateTime(0)},
                                                                 {"access", RpcValue::DateTime(0)}}));
  ExpectNoStepErrors(result, aPath);
}

std::string RemoteFiles::hash(const std::string& aPath, EHashMethod aMethod, std::int64_t aSize,
                              const std::atomic<bool>* aCancel, int aPollMilliseconds) {
  // Without async hashing the hash comes from one call that blocks until it is done.
  if (!connection_.versionInfo().SupportsAsyncHashing()) {
    return connection_.call("hash", RecordOf({{"filename", Name(aPath)}, {"hash", RpcValue::Integer(aMethod)}}))
        .asString();
  }
  const RpcValue params = RecordOf(
      {{"filename", Name(aPath)}, {"hash", RpcValue::Integer(aMethod)}, {"filesize", RpcValue::LargeInt(aSize)}});
  for (;;) {
    // Each attempt resends the same parameters, including the size, and only the state
    // EHS_HasValue ends the loop with a value.
    const RpcValue result = connection_.call("hashasync", params);
    const RpcRecord& record = result.asRecord();
    if (record.get("state").asInteger() == EHS_HasValue) return record.get("hashvalue").asString();
    // Hashing, or the service's one background hasher is busy with another
    // file: ask again.
    std::this_thread::sleep_for(std::chrono::milliseconds(aPollMilliseconds));
    // Cancellation is looked at only after the sleep, so a cancelled run still waits one interval;
    // apart from a value, cancellation or a throwing call, the loop does not end.
    if (aCancel && *aCancel) throw EInterrupted(kInterrupted);
  }
}

TFileSystemDetails RemoteFiles::fileSystemDetails() {
  TFileSystemDetails details;
  details.MoveFromRtcRecord(connection_.call("fsdetails").asRecord());
  return details;
}

std::string RemoteFiles::commonDir(ECommonDirectories aDir) {
  const RpcValue result = connection_.call("commondirs", RecordOf({{"dir", RpcValue::Integer(aDir)}}));
  // A null answer, for a folder the service does not report, becomes an empty string.
  return result.isNull() ? std::string() : result.asWideString();
}

std::string RemoteFiles::evalVariable(const std::string& aText) {
  return connection_.call("evalvariable", RecordOf({{"variable", Text(aText)}})).asWideString();
}

RemoteSettings RemoteFiles::settings() {
  const RpcValue result = connection_.call("getsettings");
  const RpcRecord& record = result.asRecord();
  RemoteSettings settings;
  settings.managementAddress = record.get("FLKMaddress").asWideString();
  settings.managementPort = record.get("FLKMport").asInteger();
  settings.servicePort = record.get("FLKDport").asInteger();
  // Only whether a password is set is kept; its text is not stored.
  settings.passwordSet = !record.get("password").asWideString().empty();
  settings.cacheSize = record.get("cachesize").asLargeInt();
  return settings;
}

void RemoteFiles::changeSettings(const SettingsChange& aChange) {
  // The current settings are read first so that every field the change leaves unset is sent back
  // with its current value; this makes two calls.
  const RemoteSettings current = settings();
  connection_.call("setsettings",
                   RecordOf({{"FLKMaddress", Text(aChange.managementAddress.value_or(current.managementAddress))},
                             {"password", Text(aChange.newPassword.value_or(""))},
                             {"resetpasswordtoblank", RpcValue::Boolean(aChange.resetPassword)},
                             {"FLKMport", RpcValue::Integer(aChange.managementPort.value_or(current.managementPort))},
                             {"FLKDport", RpcValue::Integer(aChange.servicePort.value_or(current.servicePort))},
                             {"cachesize", RpcValue::LargeInt(current.cacheSize)}}));
}

void RemoteFiles::initMarker(const std::string& aPath, const TBytes& aData) {
  // The MD5 of the data is computed locally and sent together with the data.
  connection_.call("initransomdetection", RecordOf({{"filename", Name(aPath)},
                                                    {"md5hash", Text(HashBytes(EDigestAlgorithm::MD5, aData))},
                                                    {"data", RpcValue::ByteArray(aData)}}));
}

TRansomDetectionRec RemoteFiles::markerState() {
  TRansomDetectionRec state;
  state.MoveFromRtcRecord(connection_.call("requestransomdetectstate").asRecord());
  return state;
}

}  // namespace flk::client
