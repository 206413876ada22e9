/*
 * Converts the service's shared records to and from remote-call records, and maps file names
 * between their local form and the service's client form. The version record is filled from the
 * "getversioninfo" answer, and its Supports checks compare the major.minor.release triple, some
 * also the platform. The result records write and read the same keys, and TIOResultDetails drives
 * both directions from one table. EncodeRemoteFileName and DecodeRemoteFileName share one escape
 * table. Both map "/" and "\\", use "|XX" for bytes that are not well-formed UTF-8, and use "%20"
 * only for blanks that end a path component.
 */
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
  // The list is cleared first, so filling the record again replaces the extensions instead of
  // appending to them.
  Extensions.clear();
  for (const RpcValue& name : values.get("extensions").asArray()) Extensions.push_back(name.asWideString());
}

bool TFLKDVersionInfo::AtLeast(std::int32_t major, std::int32_t minor,
                               std::int32_t release) const noexcept {
  // The comparison is lexicographic. For 1.2.0, AtLeast(1,1,1) returns true at the minor number
  // without looking at the release. For 1.1.0 it returns false, since release 0 is less than 1.
  if (Major != major) return Major > major;
  if (Minor != minor) return Minor > minor;
  return Release >= release;
}

bool TFLKDVersionInfo::ListsExtension(std::string_view aExtension) const noexcept {
  for (const std::string& listed : Extensions) {
    if (SameTextAscii(listed, aExtension)) return true;
  }
  return false;
}

bool TFLKDVersionInfo::SupportsImprovedTransfers() const noexcept { return AtLeast(1, 0, 12); }
bool TFLKDVersionInfo::SupportsListsFromSnapshot() const noexcept {
  // Lists from a snapshot need both the Windows platform and 1.0.25, while the folder check below
  // needs only the version.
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
  // A pointer to member, so that one loop can set or read each message field by its step.
  std::string TIOResultDetails::*message;
  const char* key;
};
// Each mask bit is paired with one message field and one key. AddError matches bits by equality,
// so a value that combines two bits is added to the mask but sets no message.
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

// Assigns a value-initialised record, which resets every field, including the mask and all
// messages.
void TIOResultDetails::Init() { *this = TIOResultDetails{}; }

void TIOResultDetails::AddError(std::int32_t aValue, const std::string& aErrMsg) {
  // The mask is ORed, so earlier errors stay set. A repeated bit overwrites its message, so the
  // last text for that step is kept.
  ErrorsMask |= aValue;
  for (const Step& step : kSteps) {
    if (step.bit == aValue) this->*step.message = aErrMsg;
  }
}

void TIOResultDetails::MoveToRtcRecord(RpcRecord& aRTCrec) const {
  aRTCrec.setInteger("errors", ErrorsMask);
  // Every step's key is written, with empty text for steps without an error, so the reader finds
  // all eight keys.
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

constexpr char kPathTooLong[] = "The specified path is too long";
// Leads the escape of a byte that is not part of well-formed UTF-8.
constexpr char kByteEscape = '|';
constexpr char kHexDigits[] = "0123456789ABCDEF";

// Scanning from the end, replaces every run of `from` characters that ends a
// path component (directly before a `separator` or at the very end) by `to`.
// Returns whether anything was replaced.
bool ReplaceAtComponentEnds(std::string& text, char from, char to, char separator) {
  // Trace with from ' ', to '*' and separator '\\': "ab \\c " becomes "ab*\\c*". The final blank
  // is replaced, then 'c' ends the end state, '\\' starts it again and the blank before it is
  // replaced. A blank inside a component, as in "a b", is left alone.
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

// The escapes that both directions share.
struct Escape {
  char character;
  std::string_view code;
};
// '|' is escaped as "%7C", so any '|' left in the client form can only lead a byte escape.
constexpr Escape kEscapes[] = {
    {':', "%3A"}, {'*', "%2A"}, {'?', "%3F"}, {'"', "%22"}, {'<', "%3C"}, {'>', "%3E"}, {'|', "%7C"},
    {'\\', "%5C"},
};
constexpr std::string_view kBlankCode = "%20";

// The escape of `c`, or null.
const Escape* EscapeOf(char c) {
  for (const Escape& escape : kEscapes) {
    if (escape.character == c) return &escape;
  }
  return nullptr;
}

// The escape whose code starts `text`, or null.
const Escape* EscapeAt(std::string_view text) {
  for (const Escape& escape : kEscapes) {
    if (text.starts_with(escape.code)) return &escape;
  }
  return nullptr;
}

// The value of an upper-case hexadecimal digit, or -1.
int HexValue(char c) {
  // Only upper-case digits count, matching kHexDigits used by the encoder, so "|c3" is copied as
  // plain text.
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte 80 to FF that a byte escape ("|" and two upper-case hexadecimal
// digits) at the start of `text` stands for, or -1.
int EscapedByteAt(std::string_view text) {
  if (text.size() < 3 || text[0] != kByteEscape) return -1;
  const int high = HexValue(text[1]);
  const int low = HexValue(text[2]);
  // A high digit below 8 is rejected, so "|41" stays the three characters "|41"; only bytes 80 to
  // FF are decoded.
  if (high < 8 || low < 0) return -1;
  return high * 16 + low;
}

// A run of "%20" in the client form: how many, and whether the run ends a
// path component (the next "\\" or the end follows it).
struct BlankRun {
  std::size_t count = 0;
  bool endsComponent = false;
};

// The run of "%20" that starts `text`.
BlankRun BlankRunAt(std::string_view text) {
  BlankRun run;
  // For example, "%20%20\\x" gives count 2 and endsComponent true, while "%20b" gives count 1 and
  // endsComponent false.
  for (; text.starts_with(kBlankCode); text.remove_prefix(kBlankCode.size())) ++run.count;
  run.endsComponent = text.empty() || text.front() == '\\';
  return run;
}

}  // namespace

std::string EncodeRemoteFileName(std::string_view aName) {
  std::string out;
  out.reserve(aName.size());
  for (std::size_t pos = 0; pos < aName.size();) {
    const char c = aName[pos];
    // A length of 0 means the byte does not start well-formed UTF-8. That single byte is escaped
    // and the scan moves on by one, so a lone 0xC3 becomes "|C3".
    const std::size_t length = Utf8SequenceLength(aName.substr(pos));
    if (length == 0) {
      const auto byte = static_cast<unsigned char>(c);
      out.push_back(kByteEscape);
      out.push_back(kHexDigits[byte >> 4]);
      out.push_back(kHexDigits[byte & 0xF]);
    } else if (c == '/') {
      out.push_back('\\');
    } else if (const Escape* escape = EscapeOf(c)) {
      out.append(escape->code);
    } else {
      out.append(aName.substr(pos, length));
    }
    pos += length == 0 ? 1 : length;
  }
  // "*" cannot be left in the text after escaping, so it marks the blanks.
  if (ReplaceAtComponentEnds(out, ' ', '*', '\\')) out = ReplaceAll(out, "*", kBlankCode);
  return out;
}

std::string DecodeRemoteFileName(std::string_view aName) {
  // Input longer than kMaxClientFileNameBytes throws before any decoding, so no partial result is
  // returned.
  if (aName.size() > kMaxClientFileNameBytes) throw EPathTooLongException(kPathTooLong);
  std::string out;
  out.reserve(aName.size());
  for (std::size_t pos = 0; pos < aName.size();) {
    const std::string_view rest = aName.substr(pos);
    const char c = rest.front();
    // A run of "%20" becomes blanks only when it ends a component, the inverse of the encoder.
    // "a%20%20\\b" decodes to "a  /b", while "a%20b" stays "a%20b".
    if (c == '%' && rest.starts_with(kBlankCode)) {
      const BlankRun run = BlankRunAt(rest);
      for (std::size_t i = 0; i < run.count; ++i) {
        out.append(run.endsComponent ? std::string_view(" ") : kBlankCode);
      }
      pos += run.count * kBlankCode.size();
    } else if (const Escape* escape = c == '%' ? EscapeAt(rest) : nullptr) {
      out.push_back(escape->character);
      pos += escape->code.size();
    } else if (const int byte = c == kByteEscape ? EscapedByteAt(rest) : -1; byte >= 0) {
      out.push_back(static_cast<char>(byte));
      pos += 3;
    } else {
      out.push_back(c == '\\' ? '/' : c);
      ++pos;
    }
  }
  return out;
}

}  // namespace flk
