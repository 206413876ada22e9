/*
 * Implements a tagged value whose variant alternative index is its kind, together with name-keyed
 * records and index-addressed arrays of such values. Readers convert between kinds through strict
 * text parsers and range-checked truncation, and each failed conversion throws EConvertError with
 * the stored kind, a short form of the value and the kind asked for. Assignments copy or take the
 * source before replacing the target, because the source may sit inside the target's own record or
 * array. A moved-from value is reset to Null. Equality needs the same kind on both sides. Record
 * names match regardless of ASCII case, and a record's fields keep their insertion order.
 */
#include "rpc/RpcValue.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/Exception.h"
#include "base/Text.h"

namespace flk {

using Kind = RpcValue::Kind;

namespace {

// The variant's alternative index is the kind.
constexpr std::size_t Index(Kind k) noexcept { return static_cast<std::size_t>(k); }

// TypeName picks a name by the kind's index; the static_asserts in TypeName tie this count to the
// variant's alternatives.
constexpr std::array<std::string_view, 13> kTypeNames = {
    "Null",       "Boolean",   "Integer",    "LargeInt", "Float",  "DateTime", "String",
    "WideString", "ByteArray", "ByteStream", "Record",   "Array",  "Exception"};

// Longest piece of text quoted in a conversion error.
constexpr std::size_t kMaxQuotedBytes = 64;

// A single static Null returned by reference for absent record fields and out-of-range array
// reads, so those readers need no storage and their references never dangle.
const RpcValue& SharedNull() noexcept {
  static const RpcValue value;
  return value;
}

bool IsNumberKind(Kind k) noexcept {
  return k == Kind::Boolean || k == Kind::Integer || k == Kind::LargeInt || k == Kind::Float ||
         k == Kind::DateTime;
}

// to_chars without a precision writes the shortest text that reads back to the same double; 64
// bytes is more than any double needs.
std::string FloatText(double value) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

template <class Int>
std::string IntText(Int value) {
  // 24 bytes hold the longest 64-bit integer text, 20 characters with the sign.
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

// `text` cut to at most kMaxQuotedBytes without splitting a UTF-8 sequence,
// in double quotes, with "..." before the closing quote when cut.
std::string QuoteForMessage(std::string_view text) {
  // Entered only when text is longer than 64 bytes, so text[cut] is in range. If byte 64 continues
  // a two-byte character that starts at byte 63, cut becomes 63.
  if (text.size() <= kMaxQuotedBytes) return "\"" + std::string(text) + "\"";
  std::size_t cut = kMaxQuotedBytes;
  // Back up over continuation bytes so the cut lands on a character start.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return "\"" + std::string(text.substr(0, cut)) + "...\"";
}

// Strict decimal integer: optional sign, then one or more digits, nothing
// else. nullopt when malformed or out of range of Int.
template <class Int>
std::optional<Int> ParseDecimal(std::string_view text) noexcept {
  std::string_view digits = text;
  // Only '+' is stripped here; a leading '-' is left for from_chars, so "-5" parses while "+-1"
  // and "+" alone return nullopt.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // from_chars takes a leading '-' but never '+'; require a digit after the
  // sign we removed so "+-1" stays malformed.
  if (digits.size() != text.size() && (digits.empty() || digits.front() < '0' || digits.front() > '9')) {
    return std::nullopt;
  }
  Int value{};
  const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The whole text must be used, so "12a" and " 12" are malformed; a value outside Int makes
  // from_chars report an error, e.g. "2147483648" for int32.
  if (result.ec != std::errc() || result.ptr != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// Strict decimal floating point: [+-] digits [. digits] [(e|E) [+-] digits],
// with at least one digit before or after the point. nullopt when malformed
// or when the value is too large for a double.
std::optional<double> ParseDecimalFloat(std::string_view text) noexcept {
  // The grammar is checked by hand first so that forms from_chars would take, such as "inf", "nan"
  // or hexadecimal, are refused. Example: "1." and ".5" pass, while "." and "1e" fail.
  const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t pos = 0;
  std::size_t start = 0;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    // start skips a leading '+', which from_chars refuses; a '-' stays in the text for from_chars
    // to read.
    if (text[pos] == '+') start = 1;
    ++pos;
  }
  std::size_t mantissaDigits = 0;
  while (pos < text.size() && isDigit(text[pos])) ++pos, ++mantissaDigits;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    while (pos < text.size() && isDigit(text[pos])) ++pos, ++mantissaDigits;
  }
  if (mantissaDigits == 0) return std::nullopt;
  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    ++pos;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
    std::size_t exponentDigits = 0;
    while (pos < text.size() && isDigit(text[pos])) ++pos, ++exponentDigits;
    if (exponentDigits == 0) return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;
  double value = 0;
  const char* first = text.data() + start;
  const char* last = text.data() + text.size();
  const auto result = std::from_chars(first, last, value, std::chars_format::general);
  // A value too large for a double, such as "1e400", makes from_chars fail, which gives nullopt.
  if (result.ec != std::errc() || result.ptr != last) return std::nullopt;
  return value;
}

// The integer toward zero from `value`, or nullopt for NaN, infinities and
// values whose truncation lies outside Int. The bounds are powers of two,
// exact in a double, so the comparisons are exact.
template <class Int>
std::optional<Int> TruncateToInt(double value) noexcept {
  // For int64 the bounds are -2^63 and 2^63: 9.3e18 truncates to a value not below 2^63 and gives
  // nullopt, -3.9 gives -3, and NaN fails both comparisons.
  constexpr double kUpper = -static_cast<double>(std::numeric_limits<Int>::min());  // 2^(N-1)
  constexpr double kLower = static_cast<double>(std::numeric_limits<Int>::min());   // -2^(N-1)
  const double truncated = std::trunc(value);
  if (!(truncated >= kLower && truncated < kUpper)) return std::nullopt;
  return static_cast<Int>(truncated);
}

// ISO 8601 UTC text of a day number, or nullopt outside the years 1 to 9999.
std::optional<std::string> DateTimeText(TDateTime value) {
  // DateTimeToUnix gives nullopt outside the years 1 to 9999, which toText then reports as a
  // conversion error.
  const std::optional<std::int64_t> unixSeconds = DateTimeToUnix(value);
  if (!unixSeconds) return std::nullopt;
  // Same rounding as DateTimeToUnix: to the microsecond, then the
  // milliseconds below the second it chose.
  const double micros =
      std::round((value - kUnixEpochDateTime) * static_cast<double>(kSecondsPerDay) * 1e6);
  std::int64_t fraction = static_cast<std::int64_t>(micros) - *unixSeconds * 1'000'000;
  // The clamp keeps the fraction within one second, from 0 to 999999 microseconds, so millis is
  // always 0 to 999.
  if (fraction < 0) fraction = 0;
  if (fraction > 999'999) fraction = 999'999;
  const int millis = static_cast<int>(fraction / 1000);

  std::int64_t days = *unixSeconds / kSecondsPerDay;
  std::int64_t secondOfDay = *unixSeconds % kSecondsPerDay;
  // Division truncates toward zero, so times before 1970 are moved down a day: unixSeconds -1
  // gives days 0 and secondOfDay -1, then 86399 and day -1, which formats as 1969-12-31T23:59:59.
  if (secondOfDay < 0) {
    secondOfDay += kSecondsPerDay;
    --days;
  }
  const std::chrono::year_month_day date{
      std::chrono::sys_days{std::chrono::days{static_cast<int>(days)}}};
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<int>(secondOfDay / 3600),
                static_cast<int>(secondOfDay / 60 % 60), static_cast<int>(secondOfDay % 60),
                millis);
  return std::string(buffer);
}

}  // namespace

// --- RpcValue: construction --------------------------------------------------

static_assert(std::is_nothrow_move_constructible_v<RpcValue>);
static_assert(std::is_nothrow_move_assignable_v<RpcValue>);

RpcValue::RpcValue() noexcept = default;
RpcValue::RpcValue(const RpcValue& other) = default;
// Resetting the source to Null keeps a moved-from Record or Array from keeping its kind while its
// pointer is empty.
RpcValue::RpcValue(RpcValue&& other) noexcept : data_(std::move(other.data_)) { other.setNull(); }
RpcValue::~RpcValue() = default;

RpcValue& RpcValue::operator=(const RpcValue& other) {
  // Copy first: `other` may live inside the value being replaced.
  Data copy(other.data_);
  data_ = std::move(copy);
  return *this;
}

RpcValue& RpcValue::operator=(RpcValue&& other) noexcept {
  // Without this check, a self-move would take the data out, null the value and then move the data
  // back through a second handle.
  if (this == &other) return *this;
  // Take `other` out first: it may live inside the value being replaced.
  Data taken(std::move(other.data_));
  other.setNull();
  data_ = std::move(taken);
  return *this;
}

template <Kind K, class... Args>
RpcValue RpcValue::Make(Args&&... args) {
  RpcValue v;
  // Builds the alternative in place by the kind's index.
  v.data_.emplace<Index(K)>(std::forward<Args>(args)...);
  return v;
}

RpcValue RpcValue::Boolean(bool value) { return Make<Kind::Boolean>(value); }
RpcValue RpcValue::Integer(std::int32_t value) { return Make<Kind::Integer>(value); }
RpcValue RpcValue::LargeInt(std::int64_t value) { return Make<Kind::LargeInt>(value); }
RpcValue RpcValue::Float(double value) { return Make<Kind::Float>(value); }
RpcValue RpcValue::DateTime(TDateTime value) { return Make<Kind::DateTime>(value); }
RpcValue RpcValue::String(std::string value) { return Make<Kind::String>(std::move(value)); }
RpcValue RpcValue::WideString(std::string value) { return Make<Kind::WideString>(std::move(value)); }
RpcValue RpcValue::ByteArray(TBytes value) { return Make<Kind::ByteArray>(std::move(value)); }
RpcValue RpcValue::ByteStream(TBytes value) { return Make<Kind::ByteStream>(std::move(value)); }
RpcValue RpcValue::Exception(std::string text) { return Make<Kind::Exception>(std::move(text)); }

std::string_view RpcValue::TypeName(Kind k) noexcept {
  static_assert(std::variant_size_v<Data> == kTypeNames.size());
  static_assert(Index(Kind::Exception) + 1 == kTypeNames.size());
  const auto i = Index(k);
  // A kind outside the table gives "Unknown" rather than an out-of-range read.
  return i < kTypeNames.size() ? kTypeNames[i] : std::string_view("Unknown");
}

// --- RpcValue: reading -------------------------------------------------------

namespace {

// "Cannot convert <stored kind> [<value>] to <asked kind>".
[[noreturn]] void ThrowConvert(const RpcValue& v, Kind asked, const std::string* text) {
  // Example: an Integer 300 read as Boolean cannot fail, but a Record read as Float gives "Cannot
  // convert Record to Float".
  std::string message = "Cannot convert ";
  message += v.typeName();
  if (text != nullptr) {
    message += ' ';
    message += QuoteForMessage(*text);
  } else if (IsNumberKind(v.kind())) {
    // A DateTime shows its day number: its ISO text may be what failed.
    message += ' ';
    // asString on a DateTime outside the years 1 to 9999 would throw back into ThrowConvert, so
    // the day number is printed instead.
    message += v.kind() == Kind::DateTime ? FloatText(v.asFloat()) : v.asString();
  }
  message += " to ";
  message += RpcValue::TypeName(asked);
  throw EConvertError(message);
}

}  // namespace

// Null for every kind that does not store text; readers use it both to parse text and to quote it
// in errors.
const std::string* RpcValue::storedText() const noexcept {
  switch (kind()) {
    case Kind::String: return &std::get<Index(Kind::String)>(data_);
    case Kind::WideString: return &std::get<Index(Kind::WideString)>(data_);
    case Kind::Exception: return &std::get<Index(Kind::Exception)>(data_);
    default: return nullptr;
  }
}

bool RpcValue::asBoolean() const {
  switch (kind()) {
    case Kind::Null: return false;
    case Kind::Boolean: return std::get<Index(Kind::Boolean)>(data_);
    case Kind::Integer: return std::get<Index(Kind::Integer)>(data_) != 0;
    case Kind::LargeInt: return std::get<Index(Kind::LargeInt)>(data_) != 0;
    case Kind::Float:
    case Kind::DateTime: {
      const double d = asFloat();
      // NaN is neither true nor false and throws. Any other number is true when it is not zero.
      if (std::isnan(d)) break;
      return d != 0.0;
    }
    case Kind::String:
    case Kind::WideString:
    case Kind::Exception: {
      const std::string& s = *storedText();
      // Text accepts "true" or "false" in any ASCII case, or a strict decimal integer: "TRUE"
      // gives true and "0" false, while "1.5" and "yes" throw.
      if (SameTextAscii(s, "true")) return true;
      if (SameTextAscii(s, "false")) return false;
      if (const auto n = ParseDecimal<std::int64_t>(s)) return *n != 0;
      break;
    }
    default: break;
  }
  ThrowConvert(*this, Kind::Boolean, storedText());
}

std::int64_t RpcValue::asLargeInt() const {
  switch (kind()) {
    case Kind::Null: return 0;
    case Kind::Boolean: return std::get<Index(Kind::Boolean)>(data_) ? 1 : 0;
    case Kind::Integer: return std::get<Index(Kind::Integer)>(data_);
    case Kind::LargeInt: return std::get<Index(Kind::LargeInt)>(data_);
    case Kind::Float:
    case Kind::DateTime:
      // Truncates toward zero: 3.9 gives 3, -3.9 gives -3. NaN, infinities and values at or beyond
      // 2^63 throw.
      if (const auto n = TruncateToInt<std::int64_t>(asFloat())) return *n;
      break;
    case Kind::String:
    case Kind::WideString:
    case Kind::Exception:
      // Text must be a strict decimal integer: "12" gives 12, while "12.0" and "1e3" throw.
      if (const auto n = ParseDecimal<std::int64_t>(*storedText())) return *n;
      break;
    default: break;
  }
  ThrowConvert(*this, Kind::LargeInt, storedText());
}

std::int32_t RpcValue::asInteger() const {
  switch (kind()) {
    case Kind::Null: return 0;
    case Kind::Boolean: return std::get<Index(Kind::Boolean)>(data_) ? 1 : 0;
    case Kind::Integer: return std::get<Index(Kind::Integer)>(data_);
    case Kind::LargeInt: {
      const std::int64_t n = std::get<Index(Kind::LargeInt)>(data_);
      // A LargeInt that does not fit in 32 bits, for example 2^31, throws rather than wrapping.
      if (n >= std::numeric_limits<std::int32_t>::min() &&
          n <= std::numeric_limits<std::int32_t>::max()) {
        return static_cast<std::int32_t>(n);
      }
      break;
    }
    case Kind::Float:
    case Kind::DateTime:
      if (const auto n = TruncateToInt<std::int32_t>(asFloat())) return *n;
      break;
    case Kind::String:
    case Kind::WideString:
    case Kind::Exception:
      if (const auto n = ParseDecimal<std::int32_t>(*storedText())) return *n;
      break;
    default: break;
  }
  ThrowConvert(*this, Kind::Integer, storedText());
}

double RpcValue::asFloat() const {
  switch (kind()) {
    case Kind::Null: return 0.0;
    case Kind::Boolean: return std::get<Index(Kind::Boolean)>(data_) ? 1.0 : 0.0;
    case Kind::Integer: return std::get<Index(Kind::Integer)>(data_);
    // A LargeInt beyond 2^53 in magnitude may round to the nearest double.
    case Kind::LargeInt: return static_cast<double>(std::get<Index(Kind::LargeInt)>(data_));
    case Kind::Float: return std::get<Index(Kind::Float)>(data_);
    case Kind::DateTime: return std::get<Index(Kind::DateTime)>(data_);
    case Kind::String:
    case Kind::WideString:
    case Kind::Exception:
      if (const auto d = ParseDecimalFloat(*storedText())) return *d;
      break;
    default: break;
  }
  ThrowConvert(*this, Kind::Float, storedText());
}

TDateTime RpcValue::asDateTime() const {
  if (const std::string* s = storedText()) {
    // Text must be a decimal day number such as "45000.5". The ISO text that toText writes for a
    // DateTime does not parse here and throws.
    if (const auto d = ParseDecimalFloat(*s)) return *d;
    ThrowConvert(*this, Kind::DateTime, s);
  }
  // Numbers and Booleans become day numbers through asFloat, and Null becomes 0. Bytes, records
  // and arrays throw.
  if (IsNumberKind(kind()) || isNull()) return asFloat();
  ThrowConvert(*this, Kind::DateTime, nullptr);
}

std::string RpcValue::toText(Kind asked) const {
  switch (kind()) {
    case Kind::Null: return {};
    // Booleans read as "True" and "False", with capitals, while asBoolean takes either case when
    // the text is read back.
    case Kind::Boolean: return std::get<Index(Kind::Boolean)>(data_) ? "True" : "False";
    case Kind::Integer: return IntText(std::get<Index(Kind::Integer)>(data_));
    case Kind::LargeInt: return IntText(std::get<Index(Kind::LargeInt)>(data_));
    case Kind::Float: return FloatText(std::get<Index(Kind::Float)>(data_));
    case Kind::DateTime:
      if (auto s = DateTimeText(std::get<Index(Kind::DateTime)>(data_))) return std::move(*s);
      break;
    case Kind::String:
    case Kind::WideString:
    case Kind::Exception: return *storedText();
    default: break;
  }
  // Reached for a DateTime outside the years 1 to 9999 and for bytes, records and arrays. The
  // error names the kind that was asked for.
  ThrowConvert(*this, asked, nullptr);
}

std::string RpcValue::asString() const { return toText(Kind::String); }
std::string RpcValue::asWideString() const { return toText(Kind::WideString); }

const TBytes& RpcValue::asByteArray() const {
  // The reference points into this value, or to a static empty buffer for Null. It stays valid
  // only while the value keeps its kind and content.
  static const TBytes kEmpty;
  switch (kind()) {
    case Kind::Null: return kEmpty;
    case Kind::ByteArray: return std::get<Index(Kind::ByteArray)>(data_);
    case Kind::ByteStream: return std::get<Index(Kind::ByteStream)>(data_);
    default: ThrowConvert(*this, Kind::ByteArray, storedText());
  }
}

const TBytes& RpcValue::asByteStream() const {
  // Takes the same kinds as asByteArray and only differs in the kind named by the error.
  if (isNull() || isType(Kind::ByteArray) || isType(Kind::ByteStream)) return asByteArray();
  ThrowConvert(*this, Kind::ByteStream, storedText());
}

std::string RpcValue::asException() const {
  // Never throws: every kind other than Exception gives empty text.
  return isType(Kind::Exception) ? std::get<Index(Kind::Exception)>(data_) : std::string();
}

const RpcRecord& RpcValue::asRecord() const {
  static const RpcRecord kEmpty;
  // Null reads as a shared empty record; record() below throws for Null instead.
  if (isNull()) return kEmpty;
  if (isType(Kind::Record)) return *std::get<Index(Kind::Record)>(data_);
  ThrowConvert(*this, Kind::Record, storedText());
}

const RpcArray& RpcValue::asArray() const {
  static const RpcArray kEmpty;
  if (isNull()) return kEmpty;
  if (isType(Kind::Array)) return *std::get<Index(Kind::Array)>(data_);
  ThrowConvert(*this, Kind::Array, storedText());
}

// --- RpcValue: writing -------------------------------------------------------

void RpcValue::setNull() noexcept { data_.emplace<Index(Kind::Null)>(); }
// Each setter builds a complete new value and move-assigns it, so the old alternative, including a
// nested record or array, is destroyed and the kind changes.
void RpcValue::setBoolean(bool value) { *this = Boolean(value); }
void RpcValue::setInteger(std::int32_t value) { *this = Integer(value); }
void RpcValue::setLargeInt(std::int64_t value) { *this = LargeInt(value); }
void RpcValue::setFloat(double value) { *this = Float(value); }
void RpcValue::setDateTime(TDateTime value) { *this = DateTime(value); }
void RpcValue::setString(std::string value) { *this = String(std::move(value)); }
void RpcValue::setWideString(std::string value) { *this = WideString(std::move(value)); }
void RpcValue::setByteArray(TBytes value) { *this = ByteArray(std::move(value)); }
void RpcValue::setByteStream(TBytes value) { *this = ByteStream(std::move(value)); }
void RpcValue::setException(std::string text) { *this = Exception(std::move(text)); }

RpcRecord& RpcValue::newRecord() {
  *this = Make<Kind::Record>(std::make_unique<RpcRecord>());
  return *std::get<Index(Kind::Record)>(data_);
}

RpcArray& RpcValue::newArray() {
  *this = Make<Kind::Array>(std::make_unique<RpcArray>());
  return *std::get<Index(Kind::Array)>(data_);
}

RpcRecord& RpcValue::record() {
  // Unlike asRecord, a Null value is not treated as an empty record and throws; use newRecord to
  // create one.
  if (!isType(Kind::Record)) ThrowConvert(*this, Kind::Record, storedText());
  return *std::get<Index(Kind::Record)>(data_);
}

RpcArray& RpcValue::array() {
  if (!isType(Kind::Array)) ThrowConvert(*this, Kind::Array, storedText());
  return *std::get<Index(Kind::Array)>(data_);
}

// Gives write access to either byte kind. Null and every other kind throw, naming ByteArray.
TBytes& RpcValue::mutableBytes() {
  if (isType(Kind::ByteArray)) return std::get<Index(Kind::ByteArray)>(data_);
  if (isType(Kind::ByteStream)) return std::get<Index(Kind::ByteStream)>(data_);
  ThrowConvert(*this, Kind::ByteArray, storedText());
}

// --- Equality ----------------------------------------------------------------

namespace {

// NaN equals NaN here so that a value compares equal to its copy; 0.0 and -0.0 also compare equal.
bool SameFloat(double a, double b) noexcept { return a == b || (std::isnan(a) && std::isnan(b)); }

bool SameRecord(const RpcRecord& a, const RpcRecord& b) {
  // The fields must match in order and count, with names compared by ASCII case and values by
  // operator==. The same fields in a different order are unequal.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const RpcRecord::Field& x, const RpcRecord::Field& y) {
                      return SameTextAscii(x.name, y.name) && x.value == y.value;
                    });
}

bool SameArray(const RpcArray& a, const RpcArray& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

bool operator==(const RpcValue& a, const RpcValue& b) {
  // The kinds must match exactly: Integer 1 and LargeInt 1, or String and WideString holding the
  // same text, are unequal.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::Null: return true;
    case Kind::Boolean: return a.asBoolean() == b.asBoolean();
    case Kind::Integer:
    case Kind::LargeInt: return a.asLargeInt() == b.asLargeInt();
    case Kind::Float:
    case Kind::DateTime: return SameFloat(a.asFloat(), b.asFloat());
    case Kind::String:
    case Kind::WideString: return a.asString() == b.asString();
    case Kind::Exception: return a.asException() == b.asException();
    case Kind::ByteArray:
    case Kind::ByteStream: return a.asByteArray() == b.asByteArray();
    case Kind::Record: return SameRecord(a.asRecord(), b.asRecord());
    case Kind::Array: return SameArray(a.asArray(), b.asArray());
  }
  return false;
}

// --- RpcRecord ---------------------------------------------------------------

const std::string& RpcRecord::nameAt(std::size_t index) const { return fields_.at(index).name; }
const RpcValue& RpcRecord::valueAt(std::size_t index) const { return fields_.at(index).value; }
RpcValue& RpcRecord::valueAt(std::size_t index) { return fields_.at(index).value; }

const RpcValue* RpcRecord::find(std::string_view name) const noexcept {
  // A linear scan that returns the first match. A name added twice through append is only ever
  // found at its first entry.
  for (const Field& field : fields_) {
    if (SameTextAscii(field.name, name)) return &field.value;
  }
  return nullptr;
}

RpcValue* RpcRecord::find(std::string_view name) noexcept {
  return const_cast<RpcValue*>(std::as_const(*this).find(name));
}

const RpcValue& RpcRecord::get(std::string_view name) const noexcept {
  const RpcValue* value = find(name);
  return value != nullptr ? *value : SharedNull();
}

RpcValue& RpcRecord::set(std::string_view name, RpcValue value) {
  // An existing field is replaced in place, keeping its position and the spelling of its original
  // name. Otherwise the field is added at the end.
  if (RpcValue* existing = find(name)) {
    *existing = std::move(value);
    return *existing;
  }
  return fields_.emplace_back(Field{std::string(name), std::move(value)}).value;
}

RpcValue& RpcRecord::append(std::string name, RpcValue value) {
  // Adds a field without looking for an existing one, so a name can appear twice.
  return fields_.emplace_back(Field{std::move(name), std::move(value)}).value;
}

// Any earlier value under the name is replaced by a new empty record, or by an empty array in
// newArray.
RpcRecord& RpcRecord::newRecord(std::string_view name) { return set(name, RpcValue()).newRecord(); }
RpcArray& RpcRecord::newArray(std::string_view name) { return set(name, RpcValue()).newArray(); }

bool RpcRecord::remove(std::string_view name) {
  // Only the first field with a matching name is erased; a later duplicate stays.
  for (auto it = fields_.begin(); it != fields_.end(); ++it) {
    if (SameTextAscii(it->name, name)) {
      fields_.erase(it);
      return true;
    }
  }
  return false;
}

// --- RpcArray ----------------------------------------------------------------

const RpcValue& RpcArray::at(std::size_t index) const noexcept {
  // Reading past the end returns the shared Null and never grows the array.
  return index < items_.size() ? items_[index] : SharedNull();
}

RpcValue& RpcArray::at(std::size_t index) {
  // Writing past the end grows the array with Null items: with 2 items, at(5) leaves 6, and items
  // 2 to 4 are Null.
  if (index >= items_.size()) items_.resize(index + 1);
  return items_[index];
}

RpcValue& RpcArray::append(RpcValue value) { return items_.emplace_back(std::move(value)); }
RpcRecord& RpcArray::appendRecord() { return items_.emplace_back().newRecord(); }
RpcRecord& RpcArray::newRecord(std::size_t index) { return at(index).newRecord(); }

RpcValue RecordOf(std::initializer_list<RpcField> fields) {
  RpcValue value;
  RpcRecord& record = value.newRecord();
  record.reserve(fields.size());
  // Uses set, so a name listed twice keeps the first entry's position and the last entry's value.
  for (const RpcField& field : fields) record.set(field.name, field.value);
  return value;
}

}  // namespace flk
