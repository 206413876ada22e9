#pragma once
// RpcValue: the value every remote function receives its parameters in and
// returns its result in. A value is one of the kinds below; Record and Array
// values own their nested values, and copying a value copies all of them.
//
// Reading a value as a kind (asInteger, asString, ...) converts when the
// stored kind allows it:
//   - Null reads as the default: false, 0, 0.0, "", empty bytes, an empty
//     record or array.
//   - Boolean, Integer, LargeInt, Float and DateTime are numbers and convert
//     among themselves: Boolean is 0/1, a number reads as Boolean "not zero",
//     DateTime is its day number, Float and DateTime truncate toward zero
//     when read as an integer kind.
//   - String, WideString and Exception are the same UTF-8 text (an Exception
//     value's text is its error text). Text reads as a number by a strict
//     decimal parse: an optional sign and digits, for Float and DateTime also
//     a decimal point and an exponent; no blanks, no hexadecimal, no "inf" or
//     "nan". Text reads as Boolean from "true" or "false" in any ASCII case or
//     from a strict integer (not zero is true).
//   - Numbers read as text: Boolean "True"/"False", integers in decimal,
//     Float as the shortest text that reads back as the same double ("0.5",
//     "1e+300"), DateTime as ISO 8601 UTC "YYYY-MM-DDTHH:MM:SS.mmmZ".
//   - ByteArray and ByteStream convert to each other and to nothing else.
// Every other combination, and a number outside the range of the kind asked
// for (including NaN and infinities read as an integer or as Boolean, and
// date-times outside the years 1 to 9999 read as text), throws EConvertError
// with a message that names the stored kind and the kind asked for:
//   Cannot convert Record to Integer
//   Cannot convert LargeInt 1099511627776 to Integer
//   Cannot convert WideString "abc" to Integer
// Quoted text is cut to its first 64 bytes (at a UTF-8 character boundary)
// followed by "...".
//
// Thread safety: a value is not synchronised; one thread at a time may use a
// value and everything nested in it. The shared null, empty record, empty
// array and empty bytes that readers return for absent data are immutable
// and may be read from any thread.
//
// Copying, destroying and comparing recurse once per nesting level, so the
// nesting depth is bounded by the thread's stack (some thousands of levels
// are fine; 100,000 are not). The decoder limits nesting to 64 levels.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/DateTime.h"
#include "base/Stream.h"

namespace flk {

class RpcRecord;
class RpcArray;

namespace rpc_detail {
// Owns one T on the heap; copying copies the T. Lets RpcValue hold records
// and arrays by value semantics while they are still incomplete types.
// Only a moved-from box is empty, and RpcValue never keeps one.
template <class T>
class DeepBox {
 public:
  explicit DeepBox(std::unique_ptr<T> p) noexcept : p_(std::move(p)) {}
  DeepBox(const DeepBox& other) : p_(std::make_unique<T>(*other.p_)) {}
  DeepBox(DeepBox&&) noexcept = default;
  DeepBox& operator=(const DeepBox& other) {
    p_ = std::make_unique<T>(*other.p_);
    return *this;
  }
  DeepBox& operator=(DeepBox&&) noexcept = default;
  ~DeepBox() = default;

  T& operator*() const noexcept { return *p_; }

 private:
  std::unique_ptr<T> p_;
};
}  // namespace rpc_detail

class RpcValue {
 public:
  // The order is the storage order; do not reorder.
  enum class Kind : std::uint8_t {
    Null, Boolean, Integer, LargeInt, Float, DateTime, String, WideString,
    ByteArray, ByteStream, Record, Array, Exception
  };

  // A null value.
  RpcValue() noexcept;
  // Deep copy.
  RpcValue(const RpcValue& other);
  // Leaves `other` null.
  RpcValue(RpcValue&& other) noexcept;
  // Deep copy; `other` may be nested inside this value.
  RpcValue& operator=(const RpcValue& other);
  // Leaves `other` null; `other` may be nested inside this value.
  RpcValue& operator=(RpcValue&& other) noexcept;
  ~RpcValue();

  static RpcValue Boolean(bool value);
  static RpcValue Integer(std::int32_t value);
  static RpcValue LargeInt(std::int64_t value);
  static RpcValue Float(double value);
  static RpcValue DateTime(TDateTime value);
  static RpcValue String(std::string value);
  static RpcValue WideString(std::string value);
  static RpcValue ByteArray(TBytes value);
  static RpcValue ByteStream(TBytes value);
  // An error result carrying `text` as its error text.
  static RpcValue Exception(std::string text);

  Kind kind() const noexcept { return static_cast<Kind>(data_.index()); }
  bool isNull() const noexcept { return kind() == Kind::Null; }
  bool isType(Kind k) const noexcept { return kind() == k; }
  // The kind's name as clients see it: "Null", "Boolean", ..., "Exception".
  std::string_view typeName() const noexcept { return TypeName(kind()); }
  static std::string_view TypeName(Kind k) noexcept;

  // Reads with the conversions described at the top of this file; each
  // throws EConvertError when the stored value does not convert.
  bool asBoolean() const;
  std::int32_t asInteger() const;
  std::int64_t asLargeInt() const;
  double asFloat() const;
  TDateTime asDateTime() const;
  std::string asString() const;
  std::string asWideString() const;  // same result as asString
  // The stored bytes of a ByteArray or ByteStream (either kind for either
  // call), an empty shared array for null. The reference lives as long as
  // this value is neither destroyed nor changed.
  const TBytes& asByteArray() const;
  const TBytes& asByteStream() const;
  // The stored text of a String, WideString or Exception value, without a
  // copy; empty for every other kind. Valid as long as this value is
  // neither destroyed nor changed.
  std::string_view storedTextView() const noexcept {
    const std::string* text = storedText();
    return text ? std::string_view(*text) : std::string_view();
  }
  // The error text of an Exception value; empty for every other kind.
  // Never throws except for lack of memory.
  std::string asException() const;
  // The stored record or array; a shared empty one for null. Valid as long as
  // this value is neither destroyed nor changed.
  const RpcRecord& asRecord() const;
  const RpcArray& asArray() const;

  // Writes replace the whole value (nested values are destroyed).
  void setNull() noexcept;
  void setBoolean(bool value);
  void setInteger(std::int32_t value);
  void setLargeInt(std::int64_t value);
  void setFloat(double value);
  void setDateTime(TDateTime value);
  void setString(std::string value);
  void setWideString(std::string value);
  void setByteArray(TBytes value);
  void setByteStream(TBytes value);
  void setException(std::string text);
  // This value becomes an empty record (array); returns it.
  RpcRecord& newRecord();
  RpcArray& newArray();

  // Mutable access to the stored record or array; EConvertError for any
  // other kind, null included (use newRecord/newArray to create one).
  RpcRecord& record();
  RpcArray& array();
  // Mutable access to the bytes of a ByteArray or ByteStream; EConvertError
  // for any other kind.
  TBytes& mutableBytes();

 private:
  using Data = std::variant<std::monostate, bool, std::int32_t, std::int64_t, double, double,
                            std::string, std::string, TBytes, TBytes,
                            rpc_detail::DeepBox<RpcRecord>, rpc_detail::DeepBox<RpcArray>,
                            std::string>;
  template <Kind K, class... Args>
  static RpcValue Make(Args&&... args);
  // Text of a text kind (String, WideString, Exception); nullptr otherwise.
  const std::string* storedText() const noexcept;
  // asString and asWideString; `asked` names the kind in the error.
  std::string toText(Kind asked) const;

  Data data_;
};

// Deep, kind-exact equality: Integer 1 differs from LargeInt 1 and String
// from WideString. Float and DateTime compare by value, except that NaN
// equals NaN so that every value equals its copy. Records are equal when they
// hold the same field names (compared without regard to ASCII case) in the
// same order with equal values.
bool operator==(const RpcValue& a, const RpcValue& b);

// Named fields in the order they were first written. Names are matched
// without regard to ASCII case and keep the case they were first written
// with. Lookup is linear; records are small. Same thread rule as RpcValue.
class RpcRecord {
 public:
  struct Field {
    std::string name;
    RpcValue value;
  };

  std::size_t count() const noexcept { return fields_.size(); }
  bool empty() const noexcept { return fields_.empty(); }
  void reserve(std::size_t n) { fields_.reserve(n); }
  // Fields by position, 0 <= index < count(); std::out_of_range otherwise.
  const std::string& nameAt(std::size_t index) const;
  const RpcValue& valueAt(std::size_t index) const;
  RpcValue& valueAt(std::size_t index);
  // Iteration over the fields in order.
  std::vector<Field>::const_iterator begin() const noexcept { return fields_.begin(); }
  std::vector<Field>::const_iterator end() const noexcept { return fields_.end(); }

  bool contains(std::string_view name) const noexcept { return find(name) != nullptr; }
  // The field's value, or a shared null value when there is no such field
  // (it reads as empty, 0, false and tests isNull()).
  const RpcValue& get(std::string_view name) const noexcept;
  // The field's value, or nullptr. The pointer stays valid until a field is
  // added or removed.
  const RpcValue* find(std::string_view name) const noexcept;
  RpcValue* find(std::string_view name) noexcept;

  // Replaces the value of an existing field in place (position and name case
  // stay) or appends a new field; returns the stored value. References into
  // the record are invalidated when a field is appended.
  RpcValue& set(std::string_view name, RpcValue value);
  // Appends a field without looking for an existing one of that name; for
  // builders that already know the name is new (a record must not hold two
  // fields of one name). Returns the stored value.
  RpcValue& append(std::string name, RpcValue value);
  // set(name, <empty record/array>) and returns the new record or array.
  RpcRecord& newRecord(std::string_view name);
  RpcArray& newArray(std::string_view name);

  void setBoolean(std::string_view name, bool value) { set(name, RpcValue::Boolean(value)); }
  void setInteger(std::string_view name, std::int32_t value) { set(name, RpcValue::Integer(value)); }
  void setLargeInt(std::string_view name, std::int64_t value) { set(name, RpcValue::LargeInt(value)); }
  void setFloat(std::string_view name, double value) { set(name, RpcValue::Float(value)); }
  void setDateTime(std::string_view name, TDateTime value) { set(name, RpcValue::DateTime(value)); }
  void setString(std::string_view name, std::string value) {
    set(name, RpcValue::String(std::move(value)));
  }
  void setWideString(std::string_view name, std::string value) {
    set(name, RpcValue::WideString(std::move(value)));
  }
  void setByteArray(std::string_view name, TBytes value) {
    set(name, RpcValue::ByteArray(std::move(value)));
  }
  void setByteStream(std::string_view name, TBytes value) {
    set(name, RpcValue::ByteStream(std::move(value)));
  }

  // Removes the field; the others keep their order. False when there was no
  // such field.
  bool remove(std::string_view name);

 private:
  std::vector<Field> fields_;
};

// Values by index 0..count()-1. Same thread rule as RpcValue.
class RpcArray {
 public:
  std::size_t count() const noexcept { return items_.size(); }
  bool empty() const noexcept { return items_.empty(); }
  void reserve(std::size_t n) { items_.reserve(n); }
  // Iteration over the values in order.
  std::vector<RpcValue>::const_iterator begin() const noexcept { return items_.begin(); }
  std::vector<RpcValue>::const_iterator end() const noexcept { return items_.end(); }

  // The value at `index`, or a shared null value past the end.
  const RpcValue& at(std::size_t index) const noexcept;
  // The value at `index`; the array first grows with null values up to it.
  // Growing invalidates references into the array.
  RpcValue& at(std::size_t index);
  // Appends and returns the stored value.
  RpcValue& append(RpcValue value);
  // Appends an empty record and returns it.
  RpcRecord& appendRecord();
  // The value at `index` (grown as at()) becomes an empty record; returns it.
  RpcRecord& newRecord(std::size_t index);

 private:
  std::vector<RpcValue> items_;
};

// One named field of RecordOf.
struct RpcField {
  std::string name;
  RpcValue value;
};
// A Record value holding `fields` in the given order (the named parameters
// of a remote call, for example).
RpcValue RecordOf(std::initializer_list<RpcField> fields);

}  // namespace flk
