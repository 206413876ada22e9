/*
 * Maps each remote function name to a handler that reads the call's named parameters, converts
 * them and calls the file service, turning any raised error into the call's error result. Most
 * entries are built by Adapt from a body function: Adapt wraps a TParams over the call's
 * parameters and traps std::exception. Transfer entries also write transfer log lines through
 * WithOutcome. WithOutcome reports a raised error, an error value left in the result, or success,
 * before a raised error goes on to the trap. Upload and download starts store the call's secret in
 * the session, and batch entries keep each entry's decoding error with that entry.
 */
#include "server/FunctionCatalogue.h"

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/Exception.h"
#include "rpc/RpcValue.h"
#include "server/AppServer_Module.h"
#include "server/LogonControl.h"

namespace flk {

namespace {

// Reads the named parameters of one call. Each read converts the parameter
// to the kind asked for and throws EConvertError when it cannot.
class TParams {
 public:
  // The record is held by reference, not copied. Adapt builds each TParams as a temporary that
  // lives only while the body runs.
  explicit TParams(const RpcRecord& aParams) : FParams(aParams) {}

  std::string Text(std::string_view aName) const { return FParams.get(aName).asWideString(); }
  std::string String(std::string_view aName) const { return FParams.get(aName).asString(); }
  // A text parameter holding a file name in the client's form, as a local
  // path. A text is decoded where it is stored, so a name over the length
  // limit is refused before it is copied.
  std::string Name(std::string_view aName) const {
    const RpcValue& value = FParams.get(aName);
    // Both text kinds are passed to MakeFilename as their stored view, so no converted string is
    // built first. A name the module refuses is refused from the stored text.
    if (value.isType(RpcValue::Kind::WideString) || value.isType(RpcValue::Kind::String)) {
      return TAppSrv_Module::MakeFilename(value.storedTextView());
    }
    // Any other kind is converted first. A value that cannot become text throws from asWideString
    // and never reaches MakeFilename.
    return TAppSrv_Module::MakeFilename(value.asWideString());
  }
  std::int32_t Int(std::string_view aName) const { return FParams.get(aName).asInteger(); }
  // An enumeration travels as its ordinal; only the low byte counts.
  template <class E>
  E Enum(std::string_view aName) const {
    // Higher bits are dropped before the cast. For example, an ordinal of 259 (0x103) reads as 3,
    // and -1 reads as 255.
    return static_cast<E>(Int(aName) & 0xFF);
  }
  std::int64_t Int64(std::string_view aName) const { return FParams.get(aName).asLargeInt(); }
  bool Bool(std::string_view aName) const { return FParams.get(aName).asBoolean(); }
  TDateTime Date(std::string_view aName) const { return FParams.get(aName).asDateTime(); }
  const TBytes& Bytes(std::string_view aName) const { return FParams.get(aName).asByteArray(); }
  bool IsNull(std::string_view aName) const { return FParams.get(aName).isNull(); }
  // The parameter as it was sent.
  const RpcValue& Value(std::string_view aName) const { return FParams.get(aName); }

 private:
  // The parameters of the call in progress. Every read goes back to this record.
  const RpcRecord& FParams;
};

// The body of an adapter: reads the parameters and calls the file service.
using TAdapterBody = void (*)(IFLKDSrvFunctions& aFunctions, const TParams& aParams,
                              RpcCallContext& aCall, const TCatalogueServices& aServices);

// Runs `aStep`; any error it raises becomes the call's error result.
template <class Step>
void Trapped(RpcCallContext& aCall, Step&& aStep) {
  try {
    aStep();
  } catch (const std::exception& error) {
    // SetErrorResult clears whatever the step had already written, so a partly filled result never
    // reaches the client alongside the error.
    SetErrorResult(aCall.result, error);
  }
}

// The common frame of the adapters: `Body` reads the parameters and calls
// the file service; any error becomes the error result.
template <TAdapterBody Body>
void Adapt(const TCatalogueServices& aServices, RpcCallContext& aCall) {
  // Errors in reading a parameter and errors from the service both surface inside Body. Each one
  // is trapped the same way and becomes the error result.
  Trapped(aCall, [&] { Body(aServices.Functions, TParams(aCall.params), aCall, aServices); });
}

// The transfer log's view of the call's client.
TransferLog::Peer PeerOf(const RpcCallContext& aCall, const std::string& aUser) { return {aUser, aCall.peerAddress}; }

// The message of the call's result when it is an error value.
std::optional<std::string> ResultError(const RpcCallContext& aCall) {
  // Only an Exception-kind result counts as an error. A null result or any other kind is success
  // and gives nullopt.
  if (!aCall.result.isType(RpcValue::Kind::Exception)) return std::nullopt;
  return aCall.result.asException();
}

// Runs `aStep` (one call of the file service) and hands its outcome to
// `aReport`: the message of an error raised (which then goes on to the
// trap) or of an error value, or nothing when it succeeded.
template <class Step, class Report>
void WithOutcome(RpcCallContext& aCall, Step&& aStep, Report&& aReport) {
  try {
    aStep();
  } catch (const std::exception& error) {
    // The report runs before the rethrow, so the log sees the failure. The rethrown exception then
    // reaches Trapped, which makes it the error result.
    aReport(std::optional<std::string>(error.what()));
    throw;
  }
  // Reached only when the step returned normally. A service that signals failure by leaving an
  // error value in the result is reported with that value's message.
  aReport(ResultError(aCall));
}

// Stores the call's "secret" in the session for the transfer channel.
void StoreSecret(const TParams& aParams, RpcCallContext& aCall) {
  // Called first in both start bodies. The secret is therefore in the session even when a later
  // parameter fails to read or the start fails.
  aCall.session.setText("secret", aParams.String("secret"));
}

// The shared body of "uploadstart" and "uploadstartwithquery"; aWithQuery only picks which service
// call is made. Both calls pass an empty string and ESC_Never in the same positions.
void UploadStartBody(IFLKDSrvFunctions& f, const TParams& p, RpcCallContext& c, const TCatalogueServices& s,
                     bool aWithQuery) {
  StoreSecret(p, c);
  const std::string filename = p.Name("filename");
  const bool safeCopy = p.Bool("safecopy");
  const auto deltaMethod = p.Enum<EDeltaMethod>("deltamethod");
  const std::string modifiedHash = p.String("modifiedhashvalue");
  const std::int64_t maxPatchFileSize = p.Int64("maxpatchfilesize");
  if (aWithQuery) {
    f.UploadStartWithQuery(filename, safeCopy, deltaMethod, modifiedHash, "", ESC_Never,
                           maxPatchFileSize, c.result);
  } else {
    f.UploadStart(filename, safeCopy, deltaMethod, modifiedHash, "", ESC_Never, maxPatchFileSize,
                  c.result);
  }
  // Logged as started only when the service left no error value. A raised error skips this line
  // and goes to the trap, so no start is logged.
  if (!ResultError(c)) s.Transfers.Start(TransferLog::Direction::Upload, filename);
}

// Reads "mod", "create" and "access" in that order.
struct TDates {
  TDateTime Mod, Create, Access;
};
// Reading each date in its own statement fixes the order. The first date that is missing or cannot
// be converted is always "mod" before "create" before "access".
TDates ReadDates(const TParams& p) {
  TDates dates{};
  dates.Mod = p.Date("mod");
  dates.Create = p.Date("create");
  dates.Access = p.Date("access");
  return dates;
}

void SetSettingsBody(IFLKDSrvFunctions& f, const TParams& p, RpcCallContext& c,
                     const TCatalogueServices&) {
  // Each parameter is read into a local in argument order. The order in which C++ evaluates
  // function arguments is unspecified, so reads inside the call could report a different bad
  // parameter first. Only "cachesize", the last, is read in the call.
  const std::string address = p.Text("FLKMaddress");
  const std::string password = p.Text("password");
  const bool resetPassword = p.Bool("resetpasswordtoblank");
  const std::int32_t managementPort = p.Int("FLKMport");
  const std::int32_t servicePort = p.Int("FLKDport");
  f.SetSettings(address, password, resetPassword, managementPort, servicePort, p.Int64("cachesize"),
                c.result);
}

// The entries of a batch parameter `aFiles`; EConvertError "Invalid
// parameter: files must be an array of WHAT" when it is absent or not an
// Array.
const RpcArray& BatchEntries(const RpcValue& aFiles, std::string_view aWhat) {
  // The kind is checked before asArray so that a wrong kind gets this message naming what the
  // entries must be.
  if (!aFiles.isType(RpcValue::Kind::Array)) {
    throw EConvertError("Invalid parameter: files must be an array of " + std::string(aWhat));
  }
  return aFiles.asArray();
}

// Every entry of `aEntries` read by `aRead`, once their count is known to be
// within one request's (CheckBatchFileCount), so that a request of too many
// entries costs no decoding.
template <class Read>
auto ReadBatchEntries(const RpcArray& aEntries, Read&& aRead) {
  // Throws before the reserve and before any entry is read, so an oversized request allocates and
  // decodes nothing.
  CheckBatchFileCount(aEntries.count());
  // The element type is whatever aRead returns, for example TPutFileItem for ReadPutFile.
  std::vector<decltype(aRead(std::declval<const RpcValue&>()))> items;
  items.reserve(aEntries.count());
  // Entries are read in order, so item i always comes from entry i. PutFilesCounts depends on that
  // index match between the items and the service's results.
  for (const RpcValue& entry : aEntries) items.push_back(aRead(entry));
  return items;
}

// A text of a batch entry decoded as a client-form name into `aLocal`,
// keeping the name as sent in `aSent`.
void ReadEntryName(const RpcValue& aName, std::string& aSent, std::string& aLocal) {
  // aSent is set before MakeFilename runs. An entry whose name is refused therefore still carries
  // the name as sent, and the messages below quote that form.
  aSent = aName.asWideString();
  aLocal = TAppSrv_Module::MakeFilename(aSent);
}

// One entry of "putfiles"; what cannot be read is kept as its error.
TPutFileItem ReadPutFile(const RpcValue& aEntry) {
  TPutFileItem item;
  try {
    // The kind is checked first, so a non-record entry gets its own message instead of a lookup
    // failure.
    if (!aEntry.isType(RpcValue::Kind::Record)) {
      throw EConvertError("Invalid parameter: an entry of files is not a record");
    }
    const RpcRecord& entry = aEntry.asRecord();
    ReadEntryName(entry.get("name"), item.Name, item.Filename);
    const RpcValue& data = entry.get("data");
    // Either bytes kind is accepted and read through asByteArray. Any other kind is refused with
    // the entry's sent name in the message.
    if (!data.isType(RpcValue::Kind::ByteArray) && !data.isType(RpcValue::Kind::ByteStream)) {
      throw EConvertError("Invalid parameter: the data of " + item.Name + " is not bytes");
    }
    item.Data = data.asByteArray();
    const RpcValue& mod = entry.get("mod");
    // A nil modification date is refused with EOperationRefused rather than EConvertError. It is
    // still kept as the entry's error, not raised to the call.
    if (mod.isNull()) throw EOperationRefused("Missing modification date");
    item.Mod = mod.asDateTime();
    item.Hash = entry.get("hash").asString();
    // "mode" is optional. When find gives no field, or the field is nil, item.Mode keeps its
    // default.
    if (const RpcValue* mode = entry.find("mode"); mode != nullptr && !mode->isNull()) {
      item.Mode = mode->asLargeInt();
    }
  } catch (const std::exception&) {
    // Any std::exception is captured, so one bad entry does not stop the batch. The item goes to
    // the service with Unreadable set and its fields filled only up to the failure.
    item.Unreadable = std::current_exception();
  }
  return item;
}

// One entry of "setmode"; what cannot be read is kept as its error.
TSetModeItem ReadSetMode(const RpcValue& aEntry) {
  TSetModeItem item;
  try {
    if (!aEntry.isType(RpcValue::Kind::Record)) {
      throw EConvertError("Invalid parameter: an entry of files is not a record");
    }
    const RpcRecord& entry = aEntry.asRecord();
    ReadEntryName(entry.get("name"), item.Name, item.Filename);
    const RpcValue& mode = entry.get("mode");
    // Unlike "putfiles", the missing-mode message names the entry, because the name has already
    // been read.
    if (mode.isNull()) throw EOperationRefused("Missing mode for " + item.Name);
    item.Mode = mode.asLargeInt();
  } catch (const std::exception&) {
    item.Unreadable = std::current_exception();
  }
  return item;
}

// One entry of "getfiles"; a name that cannot be read is kept as its error.
TGetFileItem ReadGetFile(const RpcValue& aEntry) {
  TGetFileItem item;
  try {
    // A "getfiles" entry is the name itself, not a record, so there is no kind check beyond the
    // text conversion.
    ReadEntryName(aEntry, item.Name, item.Filename);
  } catch (const std::exception&) {
    item.Unreadable = std::current_exception();
  }
  return item;
}

// The files stored by "putfiles" (a nil result) and their bytes, the
// entries that failed.
TransferLog::BatchCounts PutFilesCounts(std::span<const TPutFileItem> aFiles, const RpcValue& aResult) {
  TransferLog::BatchCounts counts;
  const RpcArray& results = aResult.asRecord().get("results").asArray();
  // Stops at the shorter of the results and the entries. For example, files of 10, 20 and 30 bytes
  // with results [nil, error, nil] give files 2, bytes 40 and failed 1.
  for (std::size_t i = 0; i < results.count() && i < aFiles.size(); ++i) {
    if (results.at(i).isNull()) {
      ++counts.files;
      counts.bytes += static_cast<std::int64_t>(aFiles[i].Data.size());
    } else {
      ++counts.failed;
    }
  }
  return counts;
}

// The files "getfiles" answered with their content and their bytes, the
// entries answered with an error.
TransferLog::BatchCounts GetFilesCounts(const RpcValue& aResult) {
  TransferLog::BatchCounts counts;
  // Only the presence of "data" decides. For example, answers [{data: 5 bytes}, {error}, {data: 0
  // bytes}] give files 2, bytes 5 and failed 1.
  for (const RpcValue& file : aResult.asRecord().get("files").asArray()) {
    const RpcValue* data = file.asRecord().find("data");
    if (data == nullptr) {
      ++counts.failed;
    } else {
      ++counts.files;
      counts.bytes += static_cast<std::int64_t>(data->asByteArray().size());
    }
  }
  return counts;
}

// The entries "setmode" changed (a nil result) and those that failed.
TransferLog::BatchCounts SetModeCounts(const RpcValue& aResult) {
  TransferLog::BatchCounts counts;
  for (const RpcValue& result : aResult.asRecord().get("results").asArray()) {
    // The conditional picks which counter to increment: nil counts as changed, anything else as
    // failed. For example, [nil, "denied", nil] gives files 2 and failed 1.
    ++(result.isNull() ? counts.files : counts.failed);
  }
  return counts;
}

// Runs the batch `aStep` and writes its one transfer line: the counts that
// `aCount` reads from the result, or the whole call's error.
template <class Step, class Count>
void LoggedBatch(RpcCallContext& aCall, const TCatalogueServices& aServices, TransferLog::Direction aDirection,
                 Step&& aStep, Count&& aCount) {
  // The clock starts before the step, so the logged duration covers entry decoding as well as the
  // service call.
  const auto started = std::chrono::steady_clock::now();
  // Read once before the step, and captured by the report, which runs after it.
  const std::string user = aCall.session.asText("user");
  WithOutcome(aCall, aStep, [&](const std::optional<std::string>& aError) {
    // On an error, aCount is not called, because the result then holds an error rather than the
    // record the count reads. The line carries zero counts and the message.
    const TransferLog::BatchCounts counts = aError ? TransferLog::BatchCounts{} : aCount();
    aServices.Transfers.Batch(aDirection, counts, std::chrono::steady_clock::now() - started, PeerOf(aCall, user),
                              aError);
  });
}

// Runs the "setmode" `aStep` and writes its one line.
template <class Step>
void LoggedModes(RpcCallContext& aCall, const TCatalogueServices& aServices, Step&& aStep) {
  const auto started = std::chrono::steady_clock::now();
  const std::string user = aCall.session.asText("user");
  WithOutcome(aCall, aStep, [&](const std::optional<std::string>& aError) {
    // Same pattern as LoggedBatch, but the counts are fixed to SetModeCounts and the line is
    // written by Modes, which takes no direction.
    const TransferLog::BatchCounts counts = aError ? TransferLog::BatchCounts{} : SetModeCounts(aCall.result);
    aServices.Transfers.Modes(counts, std::chrono::steady_clock::now() - started, PeerOf(aCall, user), aError);
  });
}

// The file a delta call names in "name", as sent and as a local path.
TDeltaFile ReadDeltaFile(const TParams& p) {
  TDeltaFile file;
  // Read with Text and kept as sent, then decoded separately. This differs from TParams::Name,
  // which decodes the stored view directly.
  file.Name = p.Text("name");
  file.Filename = TAppSrv_Module::MakeFilename(file.Name);
  return file;
}

// The "basis" of "deltapatch": nil for none, else a record of "size" and
// "mod".
std::optional<TDeltaBasis> ReadDeltaBasis(const RpcValue& aBasis) {
  // Nil means no basis. Any other value must be a record.
  if (aBasis.isNull()) return std::nullopt;
  const RpcRecord& record = aBasis.asRecord();
  // Once a basis is given, both fields are required. For example, {size: 10} with no "mod" throws
  // before either field is converted.
  if (record.get("size").isNull() || record.get("mod").isNull()) {
    throw EConvertError("Invalid parameter: basis must hold size and mod");
  }
  return TDeltaBasis{record.get("size").asLargeInt(), record.get("mod").asDateTime()};
}

// An optional parameter: nullopt when absent or nil.
template <class Read>
auto Optional(const TParams& aParams, std::string_view aName, Read&& aRead)
    -> std::optional<decltype(aRead(aParams, aName))> {
  // The null check comes first, so an absent or nil parameter never reaches the conversion. A
  // present value that cannot convert still throws from aRead.
  if (aParams.IsNull(aName)) return std::nullopt;
  return aRead(aParams, aName);
}

// Runs the delta call `aStep` on `aFile` and writes its one line: the
// counts `aCount` reads from the answered record, with `aReceived` bytes
// of delta or signature sent by the client.
template <class Step, class Count>
void LoggedDelta(RpcCallContext& aCall, const TCatalogueServices& aServices, std::string_view aFunction,
                 const TDeltaFile& aFile, std::int64_t aReceived, Step&& aStep, Count&& aCount) {
  const auto started = std::chrono::steady_clock::now();
  const std::string user = aCall.session.asText("user");
  WithOutcome(aCall, aStep, [&](const std::optional<std::string>& aError) {
    // Starts from defaults. On an error only "received" is filled below.
    TransferLog::DeltaCounts counts;
    if (!aError) counts = aCount(aCall.result.asRecord());
    // Set after aCount, so it holds even on error: the bytes the client sent were received whether
    // or not the call succeeded.
    counts.received = aReceived;
    aServices.Transfers.Delta(aFunction, aFile.Filename, counts, std::chrono::steady_clock::now() - started,
                              PeerOf(aCall, user), aError);
  });
}

// The size of the bytes field `aName` of `aRecord` (0 when absent).
std::int64_t BytesIn(const RpcRecord& aRecord, std::string_view aName) {
  const RpcValue* value = aRecord.find(aName);
  // An absent field counts as 0. A present field goes through asByteArray, whatever its kind.
  return value == nullptr ? 0 : static_cast<std::int64_t>(value->asByteArray().size());
}

// A LargeInt field of `aRecord` (0 when absent or nil).
std::int64_t IntIn(const RpcRecord& aRecord, std::string_view aName) {
  const RpcValue* value = aRecord.find(aName);
  // Absent and nil both give 0. For example, "partialsize" missing from a DeltaInfo answer adds
  // nothing.
  return value == nullptr || value->isNull() ? 0 : value->asLargeInt();
}

using TServices = TCatalogueServices;

// Each entry pairs a function name with a handler taking the services and the call. The count 52
// must equal the initializers below: more fails to compile, fewer leaves trailing entries
// value-initialised.
const std::array<TCatalogueEntry, 52> kCatalogue{{
    {"list", Adapt<[](IFLKDSrvFunctions& f, const TParams& p, RpcCallContext& c, const TServices&) {
       // The file name is read before "ntfssectype" so a bad path is always the error reported
       // first.
       const std::string path = p.Name("path");
       f.List(path, p.Int("ntfssectype"), c.result);
     }>},
    {"listex", Adapt<[](IFLKDSrvFunctions& f, const TParams& p, RpcCallContext& c, const TServices&) {
       const std::string path = p.Name("path");
       f.ListEx(path, p.Int("ntfssectype"), ESC_Never, "", c.result);
     }>},
    {"delete", Adapt<[](IFLKDSrvFunctions& f, const TParams& p, RpcCallContext& c, const TServices&) {
       f.Delete(p.Name("filename"), c.result);
     }>},
    {"rename", Adapt<[](IFLKDSrvFunctions& f, const TParams& p, RpcCallContext& c, const TServices&) {
       const std::string oldName = p.Name("oldfilename");
       // Old then new: only the new name is read inside the call, so the order of reads is fixed.
       f.Rename(oldName, p.Name("newfilename"), c.result);
     }>},
    {"getattrs", Adapt<[](IFLKDSrvFunctions& f, const TParams& p, RpcCallContext& c, const TServices&) {
       f.GetAttrs(p.Name("filename"), c.result);
     }>},
    {"getntfssecurity",
     Adapt<[](IFLKDSrvFunctions& f, const TParams& p, RpcCallContext& c, const TServices&) {
       const std::string name = p.Name("filenameorpath");
       f.GetNTFSSecurity(name, p.Int("ntfssectype"), c.result);
     }>},
    {"setntfssecurity",
     Adapt<[](IFLKDSrvFunctions& f, const TParams& p, RpcCallContext& c, const TServices&) {
       const std::string name = p.Name("filenameorpath");
       const std::string security = p.String("ntfssecurity");
       f.SetNTFSSecurity(name, security, p.Int("ntfssectype"), c.result);
     }>},
    {"getdirattrs", Adapt<[](IFLKDSrvFunctions& f, const TParams& p, RpcCallContext& c, const TServices&) {
       f.GetDirAttrs(p.Name("path"), c.result);
     }>},
    {"setattrs", Adapt<[](IFLKDSrvFunctions& f, const TParams& p, RpcCallContext& c, const TServices&) {
       const std::string name = p.Name("filename");
       f.SetAttrs(name, p.Int64("attrs"), c.result);
     }>},
    {"setdirattrs", Adapt<[](IFLKDSrvFunctions& f, const TParams& p, RpcCallContext& c, const TServices&) {
       const std::string path = p.Name("path");
       f.SetDirAttrs(path, p.Int64("attrs"), c.result);
     }>},
    {"uploadstart", Adapt<[](IFLKDSrvFunctions& f, const TParams& p, RpcCallContext& c, const TServices& s) {
       // Same body as "uploadstartwithquery", differing only in which service call it reaches.
       UploadStartBody(f, p, c, s, false);
     }>},
    {"uploadstartwithquery",
     Adapt<[](IFLKDSrvFunctions& f, const TParams& p, RpcCallContext& c, const TServices& s) {
       UploadStartBody(f, p, c, s, true);
     }>},
    {"uploadpart", Adapt<[](IFLKDSrvFunctions& f, const TParams& p, RpcCallContext& c, const TServices& s) {
       // Without a position the part is appended at the end of the file.
       const std::int64_t pos = p.IsNull("pos") ? -1 : p.Int64("pos");
       // The reads before WithOutcome are outside the logged step. A bad name, data or hash is
       // trapped as the call's error but writes no transfer line.
       const std::string name = p.Name("filename");
       const TBytes& data = p.Bytes("data");
       const std::string hash = p.String("hash");
       // Read before the step for the log line.
       const std::string user = c.session.asText("user");
       WithOutcome(
           c, [&] { f.UploadPart(name, data, pos, hash, p.Enum<EHashMethod>("hashmethod"), c.result); },
           [&](const std::optional<std::string>& aError) {
             if (aError) {
               s.Transfers.PartFailed(TransferLog::Direction::Upload, name, PeerOf(c, user), *aError);
             } else {
               // Logs the size of the data sent. The flag that download sets from "remaining" is
               // always false for an upload part.
               s.Transfers.Part(TransferLog::Direction::Upload, name, static_cast<std::int64_t>(data.size()), false,
                                PeerOf(c, user));
             }
           });
     }>},
    {"uploadfinish", Adapt<[](IFLKDSrvFunctions& f, const TParams& p, RpcCallContext& c, const TServices& s) {
       // The safe name is read before the target name, and all parameters are read before the
       // step, so read errors write no end line.
       const std::string safeName = p.Name("safefilename");
       const std::string name = p.Name("filename");
       const std::string security = p.String("ntfssecurity");
       const std::int64_t attrs = p.Int64("attrs");
       const TDates dates = ReadDates(p);
       const std::string user = c.session.asText("user");
       WithOutcome(
           c,
           [&] {
             f.UploadFinish(safeName, name, security, attrs, dates.Mod, dates.Create, dates.Access,
                            p.Int("ntfssectype"), c.result);
           },
           [&](std::optional<std::string> aError) {
             // The upload failed when its file did not reach its name.
             if (!aError && c.result.isType(RpcValue::Kind::Record)) {
               // Only a record result is examined. A success of any other kind is logged as
               // success.
               TIOResultDetails details;
               details.MoveFromRtcRecord(c.result.asRecord());
               // aError is taken by value so it can be replaced here. A set rename bit logs the
               // upload as failed even though the call's result is not an error value.
               if ((details.ErrorsMask & TIOResultDetails::kRename) != 0) aError = details.RenameError;
             }
             // The log key is the safe name when one was given, else the target. For example,
             // safefilename "" and filename "a.txt" end the transfer logged under "a.txt".
             s.Transfers.End(TransferLog::Direction::Upload, safeName.empty() ? name : safeName, name,
                             PeerOf(c, user), aError);
           });
     }>},
    {"uploadabort", Adapt<[](IFLKDSrvFunctions& f, const TParams& p, RpcCallContext& c, const TServices& s) {
       const std::string name = p.Name("filename");
       // If UploadAbort raises, the end line below is skipped and the error is trapped. Otherwise
       // the transfer is always ended as aborted, whatever the result holds.
       f.UploadAbort(name, c.result);
       s.Transfers.End(TransferLog::Direction::Upload, name, name, PeerOf(c, c.session.asText("user")),
                       "aborted by the client");
     }>},
    {"download", Adapt<[](IFLKDSrvFunctions& f, const TParams& p, RpcCallContext& c, const TServices& s) {
       const std::string name = p.Name("filename");
       const std::int64_t part = p.Int64("part");
       const std::int64_t size = p.Int64("size");
       const auto method = p.Enum<EHashMethod>("hash");
       const std::string user = c.session.asText("user");
       // "ntfssectype" is read inside the step, so its conversion error is logged as a failed
       // part.
       WithOutcome(
           c, [&] { f.Download(name, part, size, method, ESC_Never, "", p.Int("ntfssectype"), false, c.result); },
           [&](const std::optional<std::string>& aError) {
             if (aError) {
               s.Transfers.PartFailed(TransferLog::Direction::Download, name, PeerOf(c, user), *aError);
             } else if (c.result.isType(RpcValue::Kind::Record)) {
               const RpcRecord& record = c.result.asRecord();
               // The part is marked last when "remaining" is zero or below. For example, partsize
               // 4096 with remaining 0 closes the download in the log. A non-record success writes
               // no line.
               s.Transfers.Part(TransferLog::Direction::Download, name, record.get("partsize").asLargeInt(),
                                record.get("remaining").asLargeInt() <= 0, PeerOf(c, user));
             }
           });
     }>},
    {"downloadstart", Adapt<[](IFLKDSrvFunctions& f, const TParams& p, RpcCallContext& c, const TServices& s) {
       // The secret is stored before the file name is read, as in the upload start.
       StoreSecret(p, c);
       const std::string name = p.Name("filename");
       f.DownloadStart(name, ESC_Never, "", p.Int("ntfssectype"), c.result);
       // As in UploadStartBody, a start is logged only when no error value was left.
       if (!ResultError(c)) s.Transfers.Start(TransferLog::Direction::Download, name);
     }>},
    {"downloaddeltafinish",
     Adapt<[](IFLKDSrvFunctions& f, const TParams& p, RpcCallContext& c, const TServices&) {
       f.DownloadDeltaFinish(p.Name("filename"), c.result);
     }>},
    {"getdates", Adapt<[](IFLKDSrvFunctions& f, const TParams& p, RpcCallContext& c, const TServices&) {
       f.GetDates(p.Name("filename"), c.result);
     }>},
    {"setdates", Adapt<[](IFLKDSrvFunctions& f, const TParams& p, RpcCallContext& c, const TServices&) {
       const std::string name = p.Name("filename");
       const TDates dates = ReadDates(p);
       f.SetDates(name, dates.Mod, dates.Create, dates.Access, c.result);
     }>},
    {"commondirs", Adapt<[](IFLKDSrvFunctions& f, const TParams& p, RpcCallContext& c, const TServices&) {
       // Only the low byte of "dir" selects the directory.
       f.CommonDirs(p.Enum<ECommonDirectories>("dir"), c.result);
     }>},
    {"evalvariable", Adapt<[](IFLKDSrvFunctions& f, const TParams& p, RpcCallContext& c, const TServices&) {
       f.EvalVariable(p.Text("variable"), c.result);
     }>},
    {"makedir", Adapt<[](IFLKDSrvFunctions& f, const TParams& p, RpcCallContext& c, const TServices&) {
       const std::string path = p.Name("path");
       const TDates dates = ReadDates(p);
       const std::int64_t attrs = p.Int64("attrs");
       const std::string security = p.String("ntfssecurity");
       f.MakeDir(path, dates.Mod, dates.Create, dates.Access, attrs, security, p.Int("ntfssectype"),
                 c.result);
     }>},
    {"rmdir", Adapt<[](IFLKDSrvFunctions& f, const TParams& p, RpcCallContext& c, const TServices&) {
       f.RmDir(p.Name("path"), c.result);
     }>},
    {"movedir", Adapt<[](IFLKDSrvFunctions& f, const TParams& p, RpcCallContext& c, const TServices&) {
       const std::string oldPath = p.Name("oldpath");
       f.MoveDir(oldPath, p.Name("newpath"), c.result);
     }>},
    {"fileexists", Adapt<[](IFLKDSrvFunctions& f, const TParams& p, RpcCallContext& c, const TServices&) {
       f.FileExists(p.Name("filename"), c.result);
     }>},
    {"direxists", Adapt<[](IFLKDSrvFunctions& f, const TParams& p, RpcCallContext& c, const TServices&) {
       f.DirExists(p.Name("path"), c.result);
     }>},
    {"getdirdates", Adapt<[](IFLKDSrvFunctions& f, const TParams& p, RpcCallContext& c, const TServices&) {
       f.GetDirDates(p.Name("path"), c.result);
     }>},
    {"setdirdates", Adapt<[](IFLKDSrvFunctions& f, const TParams& p, RpcCallContext& c, const TServices&) {
       const std::string path = p.Name("path");
       const TDates dates = ReadDates(p);
       f.SetDirDates(path, dates.Mod, dates.Create, dates.Access, c.result);
     }>},
    {"fsdetails", Adapt<[](IFLKDSrvFunctions& f, const TParams&, RpcCallContext& c, const TServices&) {
       f.FSDetails(c.result);
     }>},
    {"hash", Adapt<[](IFLKDSrvFunctions& f, const TParams& p, RpcCallContext& c, const TServices&) {
       const std::string name = p.Name("filename");
       f.Hash(name, p.Enum<EHashMethod>("hash"), c.result);
     }>},
    {"hashasync", Adapt<[](IFLKDSrvFunctions& f, const TParams& p, RpcCallContext& c, const TServices&) {
       const std::string name = p.Name("filename");
       const auto method = p.Enum<EHashMethod>("hash");
       f.HashAsync(name, method, p.Int64("filesize"), c.result);
     }>},
    // Logon needs no file service; it has its own frame.
    {"logon",
     [](const TServices& s, RpcCallContext& c) { Trapped(c, [&] { Logon(c, s.Settings); }); }},
    {"getsettings", Adapt<[](IFLKDSrvFunctions& f, const TParams&, RpcCallContext& c, const TServices&) {
       f.GetSettings(c.result);
       // A record result always has "impersonation" overwritten to false. A result of another kind
       // is left as the service wrote it.
       if (c.result.isType(RpcValue::Kind::Record)) c.result.record().setBoolean("impersonation", false);
     }>},
    // The administrator check comes before anything else, even before the
    // file service is looked at.
    {"setsettings",
     [](const TServices& s, RpcCallContext& c) {
       Trapped(c, [&] {
         CheckIsAdmin(c.session);
         // Built before the change and reported after it. If SetSettingsBody raises, Report is
         // skipped and the error is trapped.
         const TSettingsChangeLog changeLog(s.Settings, c);
         SetSettingsBody(s.Functions, TParams(c.params), c, s);
         changeLog.Report();
       });
     }},
    {"setshadowcopymode",
     [](const TServices& s, RpcCallContext& c) {
       Trapped(c, [&] {
         const std::int32_t mode = TParams(c.params).Int("mode");
         // The session keeps the full integer, but the service gets only the low byte. For
         // example, 258 is stored as 258 and passed as mode 2. The session value stays set even
         // when the service then fails.
         c.session.setInteger("shadowcopymode", mode);
         s.Functions.SetShadowCopyMode(static_cast<EShadowCopyMode>(mode & 0xFF),
                                       c.session.asText("user"), c.result);
       });
     }},
    {"getshadowcopystate",
     Adapt<[](IFLKDSrvFunctions& f, const TParams&, RpcCallContext& c, const TServices&) {
       // The user comes from the session, not from a parameter.
       f.GetShadowCopyState(c.session.asText("user"), c.result);
     }>},
    {"getversioninfo",
     Adapt<[](IFLKDSrvFunctions& f, const TParams&, RpcCallContext& c, const TServices& s) {
       f.GetVersionInfo(s.TransferPort, c.result);
       const ELoginMethod method = CurrentLoginMethod(s.Settings);
       // "loginmethod" is added only to a record result.
       if (c.result.isType(RpcValue::Kind::Record)) c.result.record().setInteger("loginmethod", method);
     }>},
    // Accepted for compatibility; the service is not stopped by a client.
    {"shutdownrequest", [](const TServices&, RpcCallContext& c) { c.result.setNull(); }},
    {"querydelta", Adapt<[](IFLKDSrvFunctions& f, const TParams& p, RpcCallContext& c, const TServices&) {
       const std::string name = p.Name("filename");
       f.QueryDelta(name, p.Bool("abort"), c.result);
     }>},
    {"requestdeltahash",
     Adapt<[](IFLKDSrvFunctions& f, const TParams& p, RpcCallContext& c, const TServices&) {
       f.RequestDeltaHash(p.Name("filename"), "", ESC_Never, c.result);
     }>},
    {"requestransomdetectstate",
     Adapt<[](IFLKDSrvFunctions& f, const TParams&, RpcCallContext& c, const TServices&) {
       f.RequestRansomDetectState(c.result);
     }>},
    {"initransomdetection",
     Adapt<[](IFLKDSrvFunctions& f, const TParams& p, RpcCallContext& c, const TServices&) {
       const std::string name = p.Name("filename");
       const std::string digest = p.Text("md5hash");
       f.InitRansomDetection(name, digest, p.Bytes("data"), c.result);
     }>},
    {"doesdriveexist", Adapt<[](IFLKDSrvFunctions& f, const TParams& p, RpcCallContext& c, const TServices&) {
       const std::string path = p.Name("path");
       f.DoesDriveExist(path, p.Bool("flushdrive"), c.result);
     }>},
    // Extensions for many small files.
    {kExtensionPutFiles, Adapt<[](IFLKDSrvFunctions& f, const TParams& p, RpcCallContext& c, const TServices& s) {
       // Checked before LoggedBatch, so a "files" value that is not an array is trapped without a
       // transfer line. The same holds for "makefolders".
       const RpcArray& entries = BatchEntries(p.Value("files"), "records");
       const bool makeFolders = p.Bool("makefolders");
       // Declared outside the step so that the count lambda can reach the decoded entries after
       // the step has run.
       std::vector<TPutFileItem> files;
       LoggedBatch(
           c, s, TransferLog::Direction::Upload,
           [&] {
             // The count check and decoding run inside the logged step, so too many entries gives
             // a batch line with the error.
             files = ReadBatchEntries(entries, ReadPutFile);
             f.PutFiles(files, makeFolders, c.result);
           },
           [&] { return PutFilesCounts(files, c.result); });
     }>},
    {kExtensionGetFiles, Adapt<[](IFLKDSrvFunctions& f, const TParams& p, RpcCallContext& c, const TServices& s) {
       const RpcArray& entries = BatchEntries(p.Value("files"), "names");
       const std::int64_t maxBytes = p.Int64("maxbytes");
       // The decoded entries are a temporary handed straight to GetFiles. The counts come from the
       // result alone.
       LoggedBatch(
           c, s, TransferLog::Direction::Download,
           [&] { f.GetFiles(ReadBatchEntries(entries, ReadGetFile), maxBytes, c.result); },
           [&] { return GetFilesCounts(c.result); });
     }>},
    // Extension for permission bits.
    {kExtensionSetMode, Adapt<[](IFLKDSrvFunctions& f, const TParams& p, RpcCallContext& c, const TServices& s) {
       const RpcArray& entries = BatchEntries(p.Value("files"), "records");
       // As in "putfiles", the count check and decoding run inside the logged step.
       LoggedModes(c, s, [&] { f.SetModes(ReadBatchEntries(entries, ReadSetMode), c.result); });
     }>},
    // Extensions of delta transfers and resumable copies.
    {kExtensionDeltaInfo, Adapt<[](IFLKDSrvFunctions& f, const TParams& p, RpcCallContext& c, const TServices& s) {
       // Parameters read before LoggedDelta fail without a delta line.
       const TDeltaFile file = ReadDeltaFile(p);
       const std::int64_t prefix = p.Int64("prefix");
       LoggedDelta(
           c, s, kExtensionDeltaInfo, file, 0, [&] { f.DeltaInfo(file, prefix, c.result); },
           [&](const RpcRecord& aAnswer) {
             TransferLog::DeltaCounts counts;
             // A hash in the answer counts the bytes it covers. For example, prefix 4096 with both
             // hashes present and partialsize 1000 gives fileBytes 5096.
             if (aAnswer.find("prefixhash") != nullptr) counts.fileBytes += prefix;
             if (aAnswer.find("partialhash") != nullptr) counts.fileBytes += IntIn(aAnswer, "partialsize");
             return counts;
           });
     }>},
    {kExtensionDeltaSignature,
     Adapt<[](IFLKDSrvFunctions& f, const TParams& p, RpcCallContext& c, const TServices& s) {
       const TDeltaFile file = ReadDeltaFile(p);
       const std::int64_t blockLength = p.Int64("blocklen");
       const std::int64_t pos = p.Int64("pos");
       const bool stop = p.Bool("stop");
       LoggedDelta(
           c, s, kExtensionDeltaSignature, file, 0, [&] { f.DeltaSignature(file, blockLength, pos, stop, c.result); },
           [&](const RpcRecord& aAnswer) {
             TransferLog::DeltaCounts counts;
             // While the state is "running" the answer is a poll. Only the bytes of "data" count,
             // and "size" is not read.
             counts.poll = aAnswer.get("state").asString() == "running";
             counts.sent = BytesIn(aAnswer, "data");
             if (!counts.poll) counts.fileBytes = IntIn(aAnswer, "size");
             return counts;
           });
     }>},
    {kExtensionDeltaPatch, Adapt<[](IFLKDSrvFunctions& f, const TParams& p, RpcCallContext& c, const TServices& s) {
       const TDeltaFile file = ReadDeltaFile(p);
       const std::int64_t pos = p.Int64("pos");
       const std::int64_t size = p.Int64("size");
       const TBytes& delta = p.Bytes("delta");
       const std::optional<TDeltaBasis> basis = ReadDeltaBasis(p.Value("basis"));
       LoggedDelta(
           c, s, kExtensionDeltaPatch, file, static_cast<std::int64_t>(delta.size()),
           [&] { f.DeltaPatch(file, pos, size, delta, basis, c.result); },
           [&](const RpcRecord&) { return TransferLog::DeltaCounts{.fileBytes = size}; });
     }>},
    {kExtensionDeltaCommit, Adapt<[](IFLKDSrvFunctions& f, const TParams& p, RpcCallContext& c, const TServices& s) {
       const TDeltaFile file = ReadDeltaFile(p);
       const std::int64_t size = p.Int64("size");
       const std::string hash = p.String("hash");
       // Absent or nil "mod" and "mode" are passed as nullopt. Present values that cannot convert
       // are trapped as the call's error before the step.
       const std::optional<TDateTime> mod = Optional(p, "mod", [](const TParams& q, std::string_view n) { return q.Date(n); });
       const std::optional<std::int64_t> mode =
           Optional(p, "mode", [](const TParams& q, std::string_view n) { return q.Int64(n); });
       LoggedDelta(
           c, s, kExtensionDeltaCommit, file, 0, [&] { f.DeltaCommit(file, size, hash, mod, mode, c.result); },
           [&](const RpcRecord&) { return TransferLog::DeltaCounts{.fileBytes = size}; });
       // A whole upload on the channel into the partial file (opened by an
       // "uploadstart" of it) ends here.
       if (!ResultError(c)) {
         // Ends the upload under the partial file's path, the name its "uploadstart" logged, with
         // the committed file as the target.
         s.Transfers.End(TransferLog::Direction::Upload, PartialFilePath(file.Filename), file.Filename,
                         PeerOf(c, c.session.asText("user")), std::nullopt);
       }
     }>},
    {kExtensionDeltaMake, Adapt<[](IFLKDSrvFunctions& f, const TParams& p, RpcCallContext& c, const TServices& s) {
       const TDeltaFile file = ReadDeltaFile(p);
       const TBytes& signature = p.Bytes("signature");
       const std::int64_t pos = p.Int64("pos");
       const std::int64_t maxBytes = p.Int64("maxbytes");
       const std::int64_t length = p.Int64("length");
       LoggedDelta(
           c, s, kExtensionDeltaMake, file, static_cast<std::int64_t>(signature.size()),
           [&] { f.DeltaMake(file, signature, pos, maxBytes, length, c.result); },
           [&](const RpcRecord& aAnswer) {
             // fileBytes is how far the answer's "end" moved past "pos". For example, pos 8192 and
             // end 9000 give 808.
             return TransferLog::DeltaCounts{.sent = BytesIn(aAnswer, "delta"),
                                             .fileBytes = IntIn(aAnswer, "end") - pos};
           });
     }>},
}};

}  // namespace

// A span over the static array, valid for the whole run of the program.
std::span<const TCatalogueEntry> FunctionCatalogue() { return kCatalogue; }

void SetErrorResult(RpcValue& aResult, const std::exception& aError) {
  // The text is built before the result is touched, so the result is unchanged if building the
  // text raises.
  std::string text = ErrorResultText(aError);
  // Clears any value the step had written before the exception value is stored.
  aResult.setNull();
  aResult.setException(std::move(text));
}

}  // namespace flk
