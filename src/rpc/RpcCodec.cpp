#include "rpc/RpcCodec.h"

#include <msgpack/pack.hpp>
// unpack.hpp defines what parse.hpp uses; it must come first.
#include <msgpack/unpack.hpp>

#include <msgpack/parse.hpp>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/DateTime.h"
#include "base/FileIO.h"
#include "base/Text.h"

namespace flk {

namespace {

using Kind = RpcValue::Kind;

// The MessagePack extension type of timestamps.
constexpr std::int8_t kTimestampExtType = -1;
// Records of at least this many fields get a hash index of their names while
// they are decoded; smaller ones are searched field by field.
constexpr std::size_t kIndexedRecordSize = 16;
constexpr std::int64_t kMicrosPerSecond = 1'000'000;
constexpr std::int64_t kNanosPerMicro = 1'000;
constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;
// Timestamp 64 holds the seconds in its low 34 bits, the nanoseconds above.
constexpr int kTimestamp64SecondBits = 34;
constexpr std::uint64_t kTimestamp64SecondMask = (std::uint64_t{1} << kTimestamp64SecondBits) - 1;

template <class Number>
std::string NumberText(Number value) {
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

// ---------------------------------------------------------------- encoding

// The packer's output: appends to the caller's buffer.
class ByteSink {
 public:
  explicit ByteSink(TBytes& out) noexcept : out_(out) {}
  void write(const char* data, std::size_t size) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
    out_.insert(out_.end(), bytes, bytes + size);
  }

 private:
  TBytes& out_;
};

// `size` as a MessagePack length; EConvertError when it does not fit.
std::uint32_t WireLength(std::size_t size, std::string_view what) {
  if (size > std::numeric_limits<std::uint32_t>::max()) {
    throw EConvertError("Cannot encode " + std::string(what) + " of " + NumberText(size) +
                        " entries: MessagePack takes at most 4294967295");
  }
  return static_cast<std::uint32_t>(size);
}

template <std::size_t N>
void PutBigEndian(std::uint8_t* out, std::uint64_t value) noexcept {
  for (std::size_t i = 0; i < N; ++i)
    out[i] = static_cast<std::uint8_t>(value >> (8 * (N - 1 - i)));
}

// Appends MessagePack to one buffer.
class Encoder {
 public:
  explicit Encoder(TBytes& out) noexcept : sink_(out), packer_(sink_) {}

  // `depth`: the containers `value` sits in.
  void value(const RpcValue& value, int depth);
  void text(std::string_view text);
  void mapHeader(std::uint32_t count) { packer_.pack_map(count); }

 private:
  // Writes `text`, which is well-formed UTF-8, as str.
  void wellFormedText(std::string_view text);
  void bytes(const TBytes& bytes);
  void float64(double value);
  void dateTime(TDateTime value);

  ByteSink sink_;
  msgpack::packer<ByteSink> packer_;
};

void Encoder::value(const RpcValue& value, int depth) {
  const auto checkDepth = [depth] {
    if (depth >= kMaxRpcNestingDepth) {
      throw EConvertError("Cannot encode a value nested deeper than " +
                          NumberText(kMaxRpcNestingDepth) + " records and arrays");
    }
  };
  switch (value.kind()) {
    case Kind::Null: packer_.pack_nil(); return;
    case Kind::Boolean:
      if (value.asBoolean()) {
        packer_.pack_true();
      } else {
        packer_.pack_false();
      }
      return;
    case Kind::Integer: packer_.pack_int32(value.asInteger()); return;
    case Kind::LargeInt: packer_.pack_int64(value.asLargeInt()); return;
    case Kind::Float: float64(value.asFloat()); return;
    case Kind::DateTime: dateTime(value.asDateTime()); return;
    case Kind::String:
    case Kind::WideString: text(value.storedTextView()); return;
    case Kind::ByteArray:
    case Kind::ByteStream: bytes(value.asByteArray()); return;
    case Kind::Record: {
      checkDepth();
      const RpcRecord& record = value.asRecord();
      packer_.pack_map(WireLength(record.count(), "a Record"));
      for (const RpcRecord::Field& field : record) {
        text(field.name);
        this->value(field.value, depth + 1);
      }
      return;
    }
    case Kind::Array: {
      checkDepth();
      const RpcArray& array = value.asArray();
      packer_.pack_array(WireLength(array.count(), "an Array"));
      for (const RpcValue& item : array) this->value(item, depth + 1);
      return;
    }
    case Kind::Exception:
      throw EConvertError(
          "Cannot encode an Exception value: an error travels only as a response's \"error\"");
  }
}

void Encoder::text(std::string_view text) {
  if (!IsValidUtf8(text)) {
    const std::string valid = ToValidUtf8(text);
    wellFormedText(valid);
    return;
  }
  wellFormedText(text);
}

void Encoder::wellFormedText(std::string_view text) {
  const std::uint32_t size = WireLength(text.size(), "a text");
  packer_.pack_str(size);
  packer_.pack_str_body(text.data(), size);
}

void Encoder::bytes(const TBytes& bytes) {
  const std::uint32_t size = WireLength(bytes.size(), "a byte array");
  packer_.pack_bin(size);
  packer_.pack_bin_body(reinterpret_cast<const char*>(bytes.data()), size);
}

// Always float 64: the packer's pack_double writes doubles without a
// fraction as int, which would come back as Integer.
void Encoder::float64(double value) {
  constexpr std::uint8_t kFloat64Type = 0xcb;
  std::uint8_t encoded[9] = {kFloat64Type};
  PutBigEndian<8>(encoded + 1, std::bit_cast<std::uint64_t>(value));
  sink_.write(reinterpret_cast<const char*>(encoded), sizeof encoded);
}

// The instant rounded to the microsecond, in the shortest timestamp format
// that holds it.
void Encoder::dateTime(TDateTime value) {
  const std::optional<std::int64_t> checked = DateTimeToUnix(value);
  if (!checked) {
    throw EConvertError("Cannot encode DateTime " + NumberText(value) +
                        ": outside the years 1 to 9999");
  }
  // The same rounding as DateTimeToUnix, kept to the microsecond.
  const auto micros = static_cast<std::int64_t>(std::round(
      (value - kUnixEpochDateTime) * static_cast<double>(kSecondsPerDay) * kMicrosPerSecond));
  std::int64_t seconds = micros / kMicrosPerSecond;
  if (micros % kMicrosPerSecond < 0) --seconds;  // floor: nanoseconds are never negative
  const auto nanos =
      static_cast<std::uint32_t>((micros - seconds * kMicrosPerSecond) * kNanosPerMicro);

  std::uint8_t body[12];
  std::size_t size;
  if (seconds >= 0 && static_cast<std::uint64_t>(seconds) <= kTimestamp64SecondMask) {
    if (nanos == 0 && seconds <= std::numeric_limits<std::uint32_t>::max()) {
      PutBigEndian<4>(body, static_cast<std::uint64_t>(seconds));
      size = 4;
    } else {
      PutBigEndian<8>(body, (std::uint64_t{nanos} << kTimestamp64SecondBits) |
                                static_cast<std::uint64_t>(seconds));
      size = 8;
    }
  } else {
    PutBigEndian<4>(body, nanos);
    PutBigEndian<8>(body + 4, static_cast<std::uint64_t>(seconds));
    size = 12;
  }
  packer_.pack_ext(size, kTimestampExtType);
  packer_.pack_ext_body(reinterpret_cast<const char*>(body), static_cast<std::uint32_t>(size));
}

// ---------------------------------------------------------------- decoding

template <std::size_t N>
std::uint64_t GetBigEndian(const std::uint8_t* in) noexcept {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < N; ++i) value = value << 8 | in[i];
  return value;
}

// Builds the value while msgpack's parser walks the input. Containers under
// construction sit on an explicit stack, so nothing recurses. A callback
// that finds the input unacceptable records why and returns false, which
// stops the parser.
class ValueBuilder {
 public:
  // `inputSize`: the bytes given to the parser, at least 1.
  // `maxItems`: the most values the input may hold in all.
  ValueBuilder(std::size_t inputSize, std::size_t maxItems) noexcept
      : inputSize_(inputSize), itemBudget_(std::min<std::uint64_t>(inputSize - 1, maxItems)) {}

  // Why the input was refused: empty unless a callback refused it.
  const std::string& failure() const noexcept { return failure_; }
  // Where, when the callback knows better than the parser's stopping point.
  std::optional<std::size_t> failureOffset() const noexcept { return failureOffset_; }
  RpcValue takeValue() noexcept { return std::move(root_); }

  // msgpack visitor interface.
  bool visit_nil() { return place(RpcValue()); }
  bool visit_boolean(bool value) { return place(RpcValue::Boolean(value)); }
  bool visit_positive_integer(std::uint64_t value) {
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return fail("integer " + NumberText(value) + " is above the LargeInt range");
    }
    return placeInteger(static_cast<std::int64_t>(value));
  }
  // The parser reports every signed int format here, positive values too.
  bool visit_negative_integer(std::int64_t value) { return placeInteger(value); }
  bool visit_float32(float value) { return place(RpcValue::Float(value)); }
  bool visit_float64(double value) { return place(RpcValue::Float(value)); }
  // `data` is null when `size` is 0.
  bool visit_str(const char* data, std::uint32_t size) {
    std::string text = size == 0 ? std::string() : std::string(data, size);
    if (keyPosition()) {
      frames_.back().key = std::move(text);
      frames_.back().expectingKey = false;
      return true;
    }
    return place(RpcValue::WideString(std::move(text)));
  }
  bool visit_bin(const char* data, std::uint32_t size) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
    TBytes copy;
    ReserveForFill(copy, size);  // a large part is copied into room set aside at once
    copy.assign(bytes, bytes + size);
    return place(RpcValue::ByteArray(std::move(copy)));
  }
  // `data` holds the type byte, then size - 1 bytes of content.
  bool visit_ext(const char* data, std::uint32_t size);
  bool start_array(std::uint32_t count) { return open(Kind::Array, count, count); }
  bool start_array_item() noexcept { return true; }
  bool end_array_item() noexcept { return true; }
  bool end_array() { return close(); }
  bool start_map(std::uint32_t count) {
    return open(Kind::Record, count, std::uint64_t{2} * count);
  }
  bool start_map_key() noexcept {
    frames_.back().expectingKey = true;
    return true;
  }
  bool end_map_key() noexcept { return true; }
  bool start_map_value() noexcept { return true; }
  bool end_map_value() noexcept { return true; }
  bool end_map() { return close(); }
  void parse_error(std::size_t /*parsedOffset*/, std::size_t /*errorOffset*/) {
    failure_ = "0xC1 is not a MessagePack type";
  }
  void insufficient_bytes(std::size_t /*parsedOffset*/, std::size_t /*errorOffset*/) {
    failure_ = "the input ends inside a value";
    failureOffset_ = inputSize_;
  }
  bool referenced() const noexcept { return false; }
  void set_referenced(bool /*referenced*/) noexcept {}

 private:
  struct Frame {
    RpcValue container;  // a Record or an Array
    std::string key;     // of the map value being read
    bool expectingKey = false;
    // A large Record's field positions by lower-case name, so that a large
    // map decodes in linear time; small records are searched directly.
    std::unordered_map<std::string, std::size_t> fieldIndex;
  };

  bool fail(std::string what) {
    failure_ = std::move(what);
    return false;
  }
  bool keyPosition() const noexcept { return !frames_.empty() && frames_.back().expectingKey; }

  bool placeInteger(std::int64_t value) {
    if (value >= std::numeric_limits<std::int32_t>::min() &&
        value <= std::numeric_limits<std::int32_t>::max()) {
      return place(RpcValue::Integer(static_cast<std::int32_t>(value)));
    }
    return place(RpcValue::LargeInt(value));
  }

  bool place(RpcValue value) {
    if (frames_.empty()) {
      root_ = std::move(value);
      return true;
    }
    Frame& top = frames_.back();
    if (top.container.isType(Kind::Array)) {
      top.container.array().append(std::move(value));
      return true;
    }
    if (top.expectingKey) return fail("a map key is not a str");
    RpcRecord& record = top.container.record();
    // A repeated name: the last value wins.
    if (record.count() < kIndexedRecordSize) {
      if (RpcValue* existing = record.find(top.key)) {
        *existing = std::move(value);
      } else {
        record.append(std::move(top.key), std::move(value));
      }
      return true;
    }
    if (top.fieldIndex.empty()) {
      for (std::size_t i = 0; i < record.count(); ++i) {
        top.fieldIndex.emplace(AsciiLowerCase(record.nameAt(i)), i);
      }
    }
    const auto [position, added] = top.fieldIndex.try_emplace(AsciiLowerCase(top.key), record.count());
    if (added) {
      record.append(std::move(top.key), std::move(value));
    } else {
      record.valueAt(position->second) = std::move(value);
    }
    return true;
  }

  // `items`: the values the container announces (twice the entries of a map).
  bool open(Kind kind, std::uint32_t entries, std::uint64_t items) {
    const char* name = kind == Kind::Array ? "an array" : "a map";
    if (keyPosition()) return fail("a map key is not a str");
    if (frames_.size() >= static_cast<std::size_t>(kMaxRpcNestingDepth)) {
      return fail("more than " + NumberText(kMaxRpcNestingDepth) + " nested arrays and maps");
    }
    // Every announced item takes at least one byte of its own, so a valid
    // input announces fewer items in all than it has bytes. Checking that
    // before reserving keeps a forged length from allocating.
    if (items > itemBudget_) {
      return fail(std::string(name) + " of " + NumberText(entries) +
                  " entries is longer than the input or more than it may hold");
    }
    itemBudget_ -= items;
    Frame& frame = frames_.emplace_back();
    if (kind == Kind::Array) {
      frame.container.newArray().reserve(entries);
    } else {
      frame.container.newRecord().reserve(entries);
    }
    return true;
  }

  bool close() {
    RpcValue done = std::move(frames_.back().container);
    frames_.pop_back();
    return place(std::move(done));
  }

  bool decodeTimestamp(const std::uint8_t* body, std::size_t size);

  const std::size_t inputSize_;
  std::vector<Frame> frames_;
  RpcValue root_;
  // Items the input could still hold; see open().
  std::uint64_t itemBudget_;
  std::string failure_;
  std::optional<std::size_t> failureOffset_;
};

bool ValueBuilder::visit_ext(const char* data, std::uint32_t size) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
  if (size == 0) return fail("an extension without a type");
  const auto type = static_cast<std::int8_t>(bytes[0]);
  if (type != kTimestampExtType) {
    return fail("extension type " + NumberText(static_cast<int>(type)) + " is not supported");
  }
  return decodeTimestamp(bytes + 1, size - 1);
}

bool ValueBuilder::decodeTimestamp(const std::uint8_t* body, std::size_t size) {
  std::int64_t seconds;
  std::uint64_t nanos;
  switch (size) {
    case 4:
      seconds = static_cast<std::int64_t>(GetBigEndian<4>(body));
      nanos = 0;
      break;
    case 8: {
      const std::uint64_t packed = GetBigEndian<8>(body);
      seconds = static_cast<std::int64_t>(packed & kTimestamp64SecondMask);
      nanos = packed >> kTimestamp64SecondBits;
      break;
    }
    case 12:
      nanos = GetBigEndian<4>(body);
      seconds = static_cast<std::int64_t>(GetBigEndian<8>(body + 4));
      break;
    default: return fail("a timestamp of " + NumberText(size) + " bytes (4, 8 or 12 expected)");
  }
  if (nanos >= kNanosPerSecond) {
    return fail("timestamp nanoseconds " + NumberText(nanos) + " exceed 999999999");
  }
  const TDateTime value = UnixToDateTime(seconds, static_cast<std::int64_t>(nanos));
  // Refused for the same reason the encoder refuses it, so that every decoded
  // value can be sent back.
  if (!DateTimeToUnix(value)) {
    return fail("timestamp " + NumberText(seconds) + " s is outside the years 1 to 9999");
  }
  return place(RpcValue::DateTime(value));
}

[[noreturn]] void ThrowDecodeError(std::size_t offset, std::string_view what) {
  throw ERpcDecodeError("Undecodable MessagePack at byte " + NumberText(offset) + ": " +
                        std::string(what));
}

}  // namespace

void AppendRpcValue(TBytes& aOut, const RpcValue& aValue, int aEnclosingDepth) {
  Encoder(aOut).value(aValue, aEnclosingDepth);
}

void AppendRpcMapHeader(TBytes& aOut, std::uint32_t aCount) { Encoder(aOut).mapHeader(aCount); }

void AppendRpcString(TBytes& aOut, std::string_view aText) { Encoder(aOut).text(aText); }

TBytes EncodeRpcValue(const RpcValue& aValue) {
  TBytes out;
  AppendRpcValue(out, aValue);
  return out;
}

RpcValue DecodeRpcValue(std::span<const std::uint8_t> aBytes, std::size_t aMaxItems) {
  if (aBytes.empty()) ThrowDecodeError(0, "the input is empty");
  ValueBuilder builder(aBytes.size(), aMaxItems);
  std::size_t offset = 0;
  const bool complete =
      msgpack::parse(reinterpret_cast<const char*>(aBytes.data()), aBytes.size(), offset, builder);
  if (!complete) {
    if (builder.failure().empty()) ThrowDecodeError(offset, "undecodable input");
    ThrowDecodeError(builder.failureOffset().value_or(offset), builder.failure());
  }
  if (offset != aBytes.size()) {
    ThrowDecodeError(offset, "the value ends before the input (" +
                                 NumberText(aBytes.size() - offset) + " more bytes)");
  }
  return builder.takeValue();
}

}  // namespace flk
