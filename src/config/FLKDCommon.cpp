#include "config/FLKDCommon.h"

#include "base/Text.h"
#include "rpc/RpcValue.h"

namespace flk {

// ---------------------------------------------------------------- TFLKDVersionInfo

void TFLKDVersionInfo::PopulateFieldsFromRTC(const RpcValue& aValues) {
  const RpcRecord& values = aValues.asRecord();
  Platform = static_cast<TPlatform>(values.get("platform").asInteger());
  PlatformName = values.get("platformname").asWideString();
  VersionAsString = values.get("versionasstring").asWideString();
  Major = values.get("major").asInteger();
  Minor = values.get("minor").asInteger();
  Release = values.get("release").asInteger();
  Build = values.get("build").asInteger();
  GCMID = values.get("gcmid").asWideString();
  UniqueID = values.get("uniqueid").asWideString();
  TCPTransfersPort = values.get("tcptransfersport").asInteger();
  LoginMethod = static_cast<ELoginMethod>(values.get("loginmethod").asInteger());
}

bool TFLKDVersionInfo::AtLeast(std::int32_t major, std::int32_t minor,
                               std::int32_t release) const noexcept {
  if (Major != major) return Major > major;
  if (Minor != minor) return Minor > minor;
  return Release >= release;
}

bool TFLKDVersionInfo::SupportsImprovedTransfers() const noexcept { return AtLeast(1, 0, 12); }
bool TFLKDVersionInfo::SupportsListsFromSnapshot() const noexcept {
  return Platform == TPlatform::Windows && AtLeast(1, 0, 25);
}
bool TFLKDVersionInfo::SupportsListsFolderCheck() const noexcept { return AtLeast(1, 0, 25); }
bool TFLKDVersionInfo::SupportsAsyncHashing() const noexcept { return AtLeast(1, 0, 30); }
bool TFLKDVersionInfo::SupportsMultipartTransfers() const noexcept { return AtLeast(1, 1, 1); }
bool TFLKDVersionInfo::SupportsSHA1Hashing() const noexcept { return AtLeast(1, 2, 4); }
bool TFLKDVersionInfo::SupportsSHA256Hashing() const noexcept { return AtLeast(1, 3, 10); }
bool TFLKDVersionInfo::SupportsShutdown() const noexcept {
  return Platform == TPlatform::Android && AtLeast(1, 3, 11);
}
bool TFLKDVersionInfo::SupportsDeltaCopy() const noexcept {
  return Platform == TPlatform::Windows && AtLeast(1, 3, 11);
}
bool TFLKDVersionInfo::SupportsRansomDetection() const noexcept { return AtLeast(1, 3, 21); }
bool TFLKDVersionInfo::SupportsTCPTransfers() const noexcept { return AtLeast(1, 5, 0); }
bool TFLKDVersionInfo::SupportsDriveExistCheck() const noexcept { return AtLeast(1, 7, 0); }

// ---------------------------------------------------------------- TIOResultDetails

namespace {

// The steps: mask bit, message field and record key, in the order the
// record is written.
struct Step {
  std::int32_t bit;
  std::string TIOResultDetails::*message;
  const char* key;
};
constexpr Step kSteps[] = {
    {TIOResultDetails::kRename, &TIOResultDetails::RenameError, "rename"},
    {TIOResultDetails::kDateCreated, &TIOResultDetails::DateCreatedError, "setcreated"},
    {TIOResultDetails::kDateModified, &TIOResultDetails::DateModifiedError, "setmodified"},
    {TIOResultDetails::kDateAccessed, &TIOResultDetails::DateAccessedError, "setaccessed"},
    {TIOResultDetails::kSetAttrib, &TIOResultDetails::SetAttribError, "setattrib"},
    {TIOResultDetails::kSetNTFS, &TIOResultDetails::SetNTFSError, "setntfs"},
    {TIOResultDetails::kCreateHash, &TIOResultDetails::CreateHashError, "createhash"},
    {TIOResultDetails::kCreateDir, &TIOResultDetails::CreateDirError, "createdir"},
};

}  // namespace

void TIOResultDetails::Init() { *this = TIOResultDetails{}; }

void TIOResultDetails::AddError(std::int32_t aValue, const std::string& aErrMsg) {
  ErrorsMask |= aValue;
  for (const Step& step : kSteps) {
    if (step.bit == aValue) this->*step.message = aErrMsg;
  }
}

void TIOResultDetails::MoveToRtcRecord(RpcRecord& aRTCrec) const {
  aRTCrec.setInteger("errors", ErrorsMask);
  for (const Step& step : kSteps) aRTCrec.setWideString(step.key, this->*step.message);
}

void TIOResultDetails::MoveFromRtcRecord(const RpcRecord& aRTCrec) {
  ErrorsMask = aRTCrec.get("errors").asInteger();
  for (const Step& step : kSteps) this->*step.message = aRTCrec.get(step.key).asWideString();
}

// ---------------------------------------------------------------- result records

void TFileSystemDetails::MoveToRtcRecord(RpcRecord& aRTCrec) const {
  aRTCrec.setInteger("platform", static_cast<std::int32_t>(Platform));
  aRTCrec.setString("platformname", PlatformName);
  aRTCrec.setBoolean("driveletters", DriveLetters);
  aRTCrec.setString("slash", Slash);
  aRTCrec.setString("volume", Volume);
  aRTCrec.setBoolean("casesensitive", CaseSensitive);
}

void TFileSystemDetails::MoveFromRtcRecord(const RpcRecord& aRTCrec) {
  Platform = static_cast<TPlatform>(aRTCrec.get("platform").asInteger());
  PlatformName = aRTCrec.get("platformname").asWideString();
  DriveLetters = aRTCrec.get("driveletters").asBoolean();
  Slash = aRTCrec.get("slash").asWideString();
  Volume = aRTCrec.get("volume").asWideString();
  CaseSensitive = aRTCrec.get("casesensitive").asBoolean();
}

void TRansomDetectionRec::MoveToRtcRecord(RpcRecord& aRTCrec) const {
  aRTCrec.setInteger("state", State);
  aRTCrec.setInteger("reason", Reason);
  aRTCrec.setWideString("error", Error);
  aRTCrec.setWideString("filename", Filename);
  aRTCrec.setString("md5hash", MD5HashValue);
}

void TRansomDetectionRec::MoveFromRtcRecord(const RpcRecord& aRTCrec) {
  State = static_cast<ERansomDetectState>(aRTCrec.get("state").asInteger());
  Reason = static_cast<ERansomDetectUnsafeReason>(aRTCrec.get("reason").asInteger());
  Error = aRTCrec.get("error").asWideString();
  Filename = aRTCrec.get("filename").asWideString();
  MD5HashValue = aRTCrec.get("md5hash").asString();
}

// ---------------------------------------------------------------- file names

namespace {

// Scanning from the end, replaces every run of `from` characters that ends a
// path component (directly before a `separator` or at the very end) by `to`.
// Returns whether anything was replaced.
bool ReplaceAtComponentEnds(std::string& text, char from, char to, char separator) {
  bool atComponentEnd = true;
  bool marked = false;
  for (auto it = text.rbegin(); it != text.rend(); ++it) {
    if (atComponentEnd) {
      if (*it == from) {
        *it = to;
        marked = true;
      } else if (*it != separator) {
        atComponentEnd = false;
      }
    } else if (*it == separator) {
      atComponentEnd = true;
    }
  }
  return marked;
}

// The escapes that both directions share, in decoding order.
struct Escape {
  char character;
  const char* code;
};
constexpr Escape kEscapes[] = {
    {':', "%3A"}, {'*', "%2A"}, {'?', "%3F"}, {'"', "%22"}, {'<', "%3C"}, {'>', "%3E"}, {'|', "%7C"},
};

}  // namespace

std::string EncodeRemoteFileName(std::string_view aName) {
  std::string out;
  out.reserve(aName.size());
  for (const char c : aName) {
    if (c == '/') {
      out.push_back('\\');
      continue;
    }
    if (c == '\\') {
      out.append("%5C");
      continue;
    }
    const char* code = nullptr;
    for (const Escape& escape : kEscapes) {
      if (escape.character == c) code = escape.code;
    }
    if (code) {
      out.append(code);
    } else {
      out.push_back(c);
    }
  }
  // "*" cannot be left in the text after escaping, so it marks the blanks.
  if (ReplaceAtComponentEnds(out, ' ', '*', '\\')) out = ReplaceAll(out, "*", "%20");
  return out;
}

std::string DecodeRemoteFileName(std::string_view aName) {
  std::string text(aName);
  for (const Escape& escape : kEscapes) text = ReplaceAll(text, escape.code, std::string(1, escape.character));
  text = ReplaceAll(text, "\\", "/");
  // No backslash is left, so it marks every "%20" while the component ends
  // are worked out; the ones that do not end a component become "%20" again.
  text = ReplaceAll(text, "%20", "\\");
  ReplaceAtComponentEnds(text, '\\', ' ', '/');
  text = ReplaceAll(text, "\\", "%20");
  return ReplaceAll(text, "%5C", "\\");
}

}  // namespace flk
