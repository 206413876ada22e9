/*
 * Checks the MessagePack codec of remote-call values and the call request and response envelopes
 * built on it. Values go through EncodeRpcValue and back through DecodeRpcValue, some encodings
 * are compared byte for byte with hand-written hex, and malformed, truncated or oversize input
 * must fail with ERpcDecodeError, whose message starts with the byte offset. Hex, Concat,
 * TextBytes, NestedArrays and SampleRecord build the inputs that several tests share. Every str is
 * checked to be written as well-formed UTF-8 wherever it sits, and a regression corpus on disk is
 * replayed through the fuzz targets' own checks.
 */
#include "rpc/RpcCodec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "RpcFuzzChecks.h"
#include "base/DateTime.h"
#include "base/Exception.h"
#include "base/Text.h"
#include "rpc/RpcMessages.h"
#include "support/RpcValuePrinter.h"

namespace flk {

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Kind = RpcValue::Kind;

// "c7 0c ff" -> bytes.
TBytes Hex(std::string_view text) {
  // Reads two hex digits per byte and skips single spaces; the ++i at the end of the body,
  // together with the loop's ++i, steps past both digits. For "c7 0c": i=0 reads "c7", i reaches 2
  // at the space and skips it, then i=3 reads "0c".
  TBytes bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == ' ') continue;
    bytes.push_back(
        static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    ++i;
  }
  return bytes;
}

// `a` is taken by value, so the result is built in that copy and the caller's buffer is left
// alone.
TBytes Concat(TBytes a, const TBytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The raw characters with no length prefix, used to spell a str's payload after a hand-written
// header.
TBytes TextBytes(std::string_view text) { return TBytes(text.begin(), text.end()); }

// `levels` arrays nested in each other, the innermost empty.
RpcValue NestedArrays(int levels) {
  // Starts from one empty array and wraps it in a new outer array on each pass, so levels=1 gives
  // [] and levels=3 gives [[[]]]; zero or a negative count still yields one empty array.
  RpcValue value;
  value.newArray();
  for (int i = 1; i < levels; ++i) {
    RpcValue outer;
    outer.newArray().append(std::move(value));
    value = std::move(outer);
  }
  return value;
}

// Covers field order that is not sorted ("Zeta" before "alpha"), names with upper case and a
// space, an array mixing a boolean, a record and a null, a DateTime with a fraction, the byte
// values 0 and 255, and an empty nested record. The round-trip, truncation and call tests all
// reuse it.
RpcValue SampleRecord() {
  RpcValue value;
  RpcRecord& record = value.newRecord();
  record.setWideString("Zeta", "last letter first");
  record.setInteger("alpha", 1);
  RpcArray& list = record.newArray("Mixed Case");
  list.append(RpcValue::Boolean(true));
  RpcRecord& item = list.appendRecord();
  item.setDateTime("MTime", 45000.25);
  item.setByteArray("Data", TBytes{0, 1, 255});
  list.append(RpcValue());
  record.newRecord("empty");
  return value;
}

TEST(RpcCodec, RoundTripsEveryKind) {
  struct Case {
    const char* name;
    RpcValue value;
    RpcValue decoded;  // what the other side reads back
  };
  // Builds a case that expects the value back unchanged; the cases written out in full list the
  // kinds that read back as another kind (LargeInt as Integer, String as WideString, ByteStream as
  // ByteArray).
  const auto same = [](const char* name, RpcValue v) { return Case{name, v, v}; };
  const std::string longText(70'000, 'x');  // str 32
  RpcValue longArray;                       // array 32
  RpcArray& items = longArray.newArray();
  for (int i = 0; i < 70'000; ++i) items.append(RpcValue::Integer(i));

  const Case cases[] = {
      same("null", RpcValue()),
      same("true", RpcValue::Boolean(true)),
      same("false", RpcValue::Boolean(false)),
      same("int 0", RpcValue::Integer(0)),
      same("int -1", RpcValue::Integer(-1)),
      same("int -33", RpcValue::Integer(-33)),
      // Each side of every int width's boundary.
      same("int 127", RpcValue::Integer(127)),
      same("int 128", RpcValue::Integer(128)),
      same("int 255", RpcValue::Integer(255)),
      same("int 256", RpcValue::Integer(256)),
      same("int 65535", RpcValue::Integer(65535)),
      same("int 65536", RpcValue::Integer(65536)),
      same("int -128", RpcValue::Integer(-128)),
      same("int -129", RpcValue::Integer(-129)),
      same("int -32768", RpcValue::Integer(-32768)),
      same("int -32769", RpcValue::Integer(-32769)),
      same("int32 min", RpcValue::Integer(std::numeric_limits<std::int32_t>::min())),
      same("int32 max", RpcValue::Integer(std::numeric_limits<std::int32_t>::max())),
      same("int64 min", RpcValue::LargeInt(std::numeric_limits<std::int64_t>::min())),
      same("int64 max", RpcValue::LargeInt(std::numeric_limits<std::int64_t>::max())),
      same("uint32 max", RpcValue::LargeInt(4294967295)),
      same("below int32", RpcValue::LargeInt(-2147483649LL)),
      {"small LargeInt reads as Integer", RpcValue::LargeInt(5), RpcValue::Integer(5)},
      same("float", RpcValue::Float(0.1)),
      same("float huge", RpcValue::Float(-1e300)),
      // Doubles without a fraction stay Float, not int.
      same("float 1.0", RpcValue::Float(1.0)),
      same("float -0.0", RpcValue::Float(-0.0)),
      same("float -1734822272", RpcValue::Float(-1734822272.0)),
      same("float 2^64", RpcValue::Float(18446744073709551616.0)),
      same("float infinity", RpcValue::Float(std::numeric_limits<double>::infinity())),
      same("float NaN", RpcValue::Float(std::numeric_limits<double>::quiet_NaN())),
      same("date placeholder 0.0", RpcValue::DateTime(0.0)),
      same("date placeholder 1.0", RpcValue::DateTime(1.0)),
      same("date epoch", RpcValue::DateTime(kUnixEpochDateTime)),
      same("date noon", RpcValue::DateTime(43845.5)),
      same("date microseconds", RpcValue::DateTime(UnixToDateTime(1'700'000'000, 123'456'000))),
      same("date before 1970 with fraction", RpcValue::DateTime(UnixToDateTime(-1, 250'000'000))),
      same("date 1601", RpcValue::DateTime(UnixToDateTime(-11'644'473'600, 0))),
      same("date past timestamp 64", RpcValue::DateTime(UnixToDateTime(20'000'000'000, 0))),
      same("date year 1", RpcValue::DateTime(-693593.0)),
      same("date end of year 9999", RpcValue::DateTime(2958466.0)),
      {"String reads as WideString", RpcValue::String("abc"), RpcValue::WideString("abc")},
      same("UTF-8 text", RpcValue::WideString("Gr\xC3\xBC\xC3\x9F"
                                              "e \xE2\x82\xAC")),
      same("empty text", RpcValue::WideString("")),
      same("long text", RpcValue::WideString(longText)),
      same("bytes", RpcValue::ByteArray(TBytes{0, 1, 255})),
      same("empty bytes", RpcValue::ByteArray(TBytes{})),
      {"ByteStream reads as ByteArray", RpcValue::ByteStream(TBytes{7}),
       RpcValue::ByteArray(TBytes{7})},
      same("long bytes", RpcValue::ByteArray(TBytes(70'000, 0xAB))),
      same("record: nesting, field order and case", SampleRecord()),
      same("empty array", NestedArrays(1)),
      same("long array", longArray),
      same("64 nested arrays", NestedArrays(kMaxRpcNestingDepth)),
  };
  // Each case is compared twice: as values, and as re-encoded bytes, which also catch differences
  // the value comparison may let through.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TBytes bytes = EncodeRpcValue(c.value);
    const RpcValue decoded = DecodeRpcValue(bytes);
    EXPECT_EQ(decoded, c.decoded);
    // Equal bytes also show that field names kept their case.
    EXPECT_EQ(EncodeRpcValue(decoded), EncodeRpcValue(c.decoded));
  }
}

// Pins the wire form. Integers take the smallest form the cases name, a Float is always float 64
// even without a fraction, String is written as str, ByteStream as bin, and DateTime as timestamp
// 32, 64 or 96; the placeholder dates 0.0 and 1.0 and times before 1970 need timestamp 96.
TEST(RpcCodec, EncodesExactBytes) {
  struct Case {
    const char* name;
    RpcValue value;
    TBytes bytes;
  };
  // A record holding one null field and an array holding one true, for the fixmap and fixarray
  // cases.
  RpcValue record;
  record.newRecord().set("a", RpcValue());
  RpcValue array;
  array.newArray().append(RpcValue::Boolean(true));
  const Case cases[] = {
      {"nil", RpcValue(), Hex("c0")},
      {"false", RpcValue::Boolean(false), Hex("c2")},
      {"positive fixint", RpcValue::Integer(127), Hex("7f")},
      {"uint 8", RpcValue::Integer(128), Hex("cc 80")},
      {"uint 16", RpcValue::Integer(256), Hex("cd 01 00")},
      {"uint 32", RpcValue::LargeInt(65536), Hex("ce 00 01 00 00")},
      {"uint 64", RpcValue::LargeInt(4294967296), Hex("cf 00 00 00 01 00 00 00 00")},
      {"negative fixint", RpcValue::Integer(-32), Hex("e0")},
      {"int 8", RpcValue::Integer(-33), Hex("d0 df")},
      {"int 32", RpcValue::Integer(std::numeric_limits<std::int32_t>::min()),
       Hex("d2 80 00 00 00")},
      {"int 64", RpcValue::LargeInt(std::numeric_limits<std::int64_t>::min()),
       Hex("d3 80 00 00 00 00 00 00 00")},
      {"float 64", RpcValue::Float(1.5), Hex("cb 3f f8 00 00 00 00 00 00")},
      {"float 64 without a fraction", RpcValue::Float(1.0), Hex("cb 3f f0 00 00 00 00 00 00")},
      {"fixstr", RpcValue::String("abc"), Hex("a3 61 62 63")},
      {"bin 8", RpcValue::ByteStream(TBytes{1, 2}), Hex("c4 02 01 02")},
      {"fixmap", record, Hex("81 a1 61 c0")},
      {"fixarray", array, Hex("91 c3")},
      {"timestamp 32", RpcValue::DateTime(kUnixEpochDateTime), Hex("d6 ff 00 00 00 00")},
      {"timestamp 64", RpcValue::DateTime(UnixToDateTime(1, 500'000'000)),
       Hex("d7 ff 77 35 94 00 00 00 00 01")},
      {"timestamp 96, placeholder 1.0", RpcValue::DateTime(1.0),
       Hex("c7 0c ff 00 00 00 00 ff ff ff ff 7c 54 30 00")},
      {"timestamp 96, placeholder 0.0", RpcValue::DateTime(0.0),
       Hex("c7 0c ff 00 00 00 00 ff ff ff ff 7c 52 de 80")},
      {"timestamp 96, half a second before 1970",
       RpcValue::DateTime(UnixToDateTime(-1, 500'000'000)),
       Hex("c7 0c ff 1d cd 65 00 ff ff ff ff ff ff ff ff")},
  };
  // The cases only encode; their decoding is covered by the round-trip test.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EncodeRpcValue(c.value), c.bytes);
  }
}

// Every str is written as well-formed UTF-8: each byte that is not part of
// a well-formed sequence becomes U+FFFD, wherever the text sits (a value, a
// field name, a call's function name, an error); well-formed text keeps
// its bytes.
TEST(RpcCodec, WritesEveryStrAsUtf8) {
  // The UTF-8 encoding of U+FFFD, the replacement character.
  const std::string kFFFD = "\xEF\xBF\xBD";
  // Each byte that cannot begin or continue a well-formed sequence becomes one U+FFFD of its own:
  // the cut-off "a\xE2\x82" gives two replacements, not one, and a NUL byte is kept as it is.
  const struct {
    const char* name;
    std::string text;
    std::string written;
  } cases[] = {
      {"ASCII", "plain", "plain"},
      {"two-, three- and four-byte characters", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"a Latin-1 byte", "f\xE9o", "f" + kFFFD + "o"},
      {"bytes that begin nothing", "\xFF\xFE\xFD\xFC", kFFFD + kFFFD + kFFFD + kFFFD},
      {"a sequence cut off at the end", "a\xE2\x82", "a" + kFFFD + kFFFD},
      {"an overlong form", "\xC0\xAF", kFFFD + kFFFD},
      {"a surrogate", "\xED\xA0\x80", kFFFD + kFFFD + kFFFD},
      {"above U+10FFFF", "\xF4\x90\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD},
      {"a NUL byte", std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  // The same text goes through every path that writes a str: ToValidUtf8 itself, WideString and
  // String values, a record field name, AppendRpcString, a call's function name, and the text of
  // an Exception inside a call result.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToValidUtf8(c.text), c.written);

    EXPECT_EQ(DecodeRpcValue(EncodeRpcValue(RpcValue::WideString(c.text))).asWideString(), c.written);
    EXPECT_EQ(DecodeRpcValue(EncodeRpcValue(RpcValue::String(c.text))).asString(), c.written);
    RpcValue record;
    record.newRecord().set(c.text, RpcValue::Integer(1));
    EXPECT_EQ(DecodeRpcValue(EncodeRpcValue(record)).asRecord().nameAt(0), c.written);
    TBytes appended;
    // AppendRpcString writes a lone str into a byte buffer, so the buffer decodes by itself as a
    // WideString.
    AppendRpcString(appended, c.text);
    EXPECT_EQ(DecodeRpcValue(appended).asWideString(), c.written);

    EXPECT_EQ(DecodeCallRequest(EncodeCallRequest(c.text, RpcValue())).function, c.written);
    // An Exception cannot be a plain value, so it is carried in the response envelope and read
    // back through DecodeCallResponse.
    const RpcValue error = DecodeCallResponse(
        EncodeCallResult(RpcValue::Exception("Function \"" + c.text + "\" not found.")));
    EXPECT_EQ(error.asException(), "Function \"" + c.written + "\" not found.");
  }
  // Well-formed text is written byte for byte.
  EXPECT_EQ(EncodeRpcValue(RpcValue::WideString("\xC3\xA9")), Hex("a2 c3 a9"));
}

// Forms this encoder never writes but other writers may.
TEST(RpcCodec, DecodesLongerFormsAndRepeatedKeys) {
  // Decoding must accept any valid form and yield the same value as the shortest form would; the
  // second check shows that re-encoding then uses this encoder's own shortest form.
  struct Case {
    const char* name;
    TBytes bytes;
    RpcValue value;
  };
  RpcValue record;
  record.newRecord().set("a", RpcValue());
  RpcValue array;
  array.newArray().append(RpcValue());
  // Expected result of the repeated-key case: one field with the first spelling "Key" and the
  // second value, so map keys are matched without regard to case.
  RpcValue repeated;
  repeated.newRecord().set("Key", RpcValue::Integer(2));
  const Case cases[] = {
      {"int 64 holding 5", Hex("d3 00 00 00 00 00 00 00 05"), RpcValue::Integer(5)},
      {"uint 64 holding 2^31", Hex("cf 00 00 00 00 80 00 00 00"), RpcValue::LargeInt(2147483648)},
      {"float 32", Hex("ca 3f c0 00 00"), RpcValue::Float(1.5)},
      {"str 8", Hex("d9 03 61 62 63"), RpcValue::WideString("abc")},
      {"bin 32", Hex("c6 00 00 00 01 09"), RpcValue::ByteArray(TBytes{9})},
      {"map 32", Hex("df 00 00 00 01 a1 61 c0"), record},
      {"array 32", Hex("dd 00 00 00 01 c0"), array},
      {"timestamp 96 of the epoch", Hex("c7 0c ff 00 00 00 00 00 00 00 00 00 00 00 00"),
       RpcValue::DateTime(kUnixEpochDateTime)},
      {"timestamp 64 with nanoseconds",
       Hex("d7 ff 00 00 00 04 00 00 00 00"),  // 1 ns after the epoch
       RpcValue::DateTime(UnixToDateTime(0, 1))},
      // The last value wins and the first spelling of the name stays.
      {"repeated key", Hex("82 a3 4b 65 79 01 a3 6b 45 59 02"), repeated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RpcValue decoded = DecodeRpcValue(c.bytes);
    EXPECT_EQ(decoded, c.value);
    EXPECT_EQ(EncodeRpcValue(decoded), EncodeRpcValue(c.value));
  }
}

// A large map keeps every distinct name once and the last value of a name
// that repeats in another case, whatever its size.
TEST(RpcCodec, DecodesLargeMapsWithRepeatedNames) {
  // 50,000 fields are more than fixmap holds and fewer than 65,536, so the encoder writes a map 16
  // header; the ASSERT on the marker byte guards the header surgery below.
  constexpr int kFields = 50000;
  RpcValue value;
  RpcRecord& record = value.newRecord();
  for (int i = 0; i < kFields; ++i) record.append("f" + std::to_string(i), RpcValue::Integer(i));
  TBytes bytes = EncodeRpcValue(value);
  // One more entry, "F7" in upper case: the map 16 header counts 50,001.
  ASSERT_EQ(bytes[0], 0xde);
  // Swaps the three-byte map 16 header (marker and 16-bit count) for one whose count is one higher
  // and keeps every encoded entry after it.
  bytes = Concat(Hex("de c3 51"), TBytes(bytes.begin() + 3, bytes.end()));
  // Appends the extra entry: key "F7" as a two-byte fixstr and a uint 16 value, the 999 checked
  // below.
  bytes = Concat(bytes, Concat(Hex("a2"), Concat(TextBytes("F7"), Hex("cd 03 e7"))));
  const RpcValue decoded = DecodeRpcValue(bytes);
  // The count stays at 50,000 because "F7" is taken as the existing "f7", not as a new field.
  ASSERT_EQ(decoded.asRecord().count(), static_cast<std::size_t>(kFields));
  // The field keeps its place and its first spelling; only its value is replaced by the later one.
  EXPECT_EQ(decoded.asRecord().nameAt(7), "f7");
  EXPECT_EQ(decoded.asRecord().get("f7").asInteger(), 999);
  EXPECT_EQ(decoded.asRecord().get("f49999").asInteger(), 49999);
}

// Encoding refuses, with EConvertError, an Exception value at any depth, a DateTime that is NaN,
// infinite or outside the years 1 to 9999, and nesting beyond kMaxRpcNestingDepth. The year bounds
// sit just outside the dates the round-trip test accepts: -693594.0 against -693593.0 and
// 2958467.0 against 2958466.0.
TEST(RpcCodec, RefusesValuesItCannotEncode) {
  RpcValue nestedError;
  nestedError.newRecord().set("e", RpcValue::Exception("boom"));
  const struct {
    const char* name;
    RpcValue value;
    const char* message;
  } cases[] = {
      {"Exception", RpcValue::Exception("boom"), "Cannot encode an Exception value"},
      {"nested Exception", nestedError, "Cannot encode an Exception value"},
      {"NaN date", RpcValue::DateTime(std::nan("")),
       "Cannot encode DateTime nan: outside the years 1 to 9999"},
      {"infinite date", RpcValue::DateTime(std::numeric_limits<double>::infinity()),
       "outside the years"},
      {"year 0", RpcValue::DateTime(-693594.0), "outside the years"},
      {"year 10000", RpcValue::DateTime(2958467.0), "outside the years"},
      {"65 nested arrays", NestedArrays(kMaxRpcNestingDepth + 1), "nested deeper than 64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Any exception other than EConvertError leaves the loop and fails the test.
    try {
      EncodeRpcValue(c.value);
      ADD_FAILURE() << "encoded";
    } catch (const EConvertError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
  }
}

// Returns the decoder's message, or "(decoded)", which never starts with the expected prefix, so
// input that decodes fails the caller's check; other exception types propagate.
std::string DecodeFailure(const TBytes& bytes) {
  try {
    DecodeRpcValue(bytes);
  } catch (const ERpcDecodeError& e) {
    return e.what();
  }
  return "(decoded)";
}

TEST(RpcCodec, RefusesUndecodableInput) {
  // kMaxRpcNestingDepth one-element array headers around one empty array make 65 levels, one past
  // the limit.
  const TBytes deepArrays = Concat(TBytes(kMaxRpcNestingDepth, 0x91), Hex("90"));
  TBytes deepMaps;
  // Each level is a one-entry map whose value is the next level, with an empty map innermost, so
  // maps count toward the same depth as arrays.
  for (int i = 0; i < kMaxRpcNestingDepth; ++i) deepMaps = Concat(deepMaps, Hex("81 a0"));
  deepMaps.push_back(0x80);
  // An outer two-element array followed by eight array 32 headers that each announce the largest
  // count; the refusal comes from weighing an announced count against the input left, not from
  // reading entries.
  TBytes nestedHugeArrays = Hex("92");
  for (int i = 0; i < 8; ++i) nestedHugeArrays = Concat(nestedHugeArrays, Hex("dd ff ff ff ff"));

  const struct {
    const char* name;
    TBytes bytes;
    const char* message;  // the whole message, or the part after the offset
  } cases[] = {
      {"empty", {}, "Undecodable MessagePack at byte 0: the input is empty"},
      {"0xC1", Hex("c1"), "Undecodable MessagePack at byte 0: 0xC1 is not a MessagePack type"},
      {"0xC1 inside", Hex("92 01 c1"),
       "Undecodable MessagePack at byte 2: 0xC1 is not a MessagePack type"},
      {"truncated", Hex("a5 61"),
       "Undecodable MessagePack at byte 2: the input ends inside a value"},
      {"array longer than the input", Hex("92 01"),
       "Undecodable MessagePack at byte 0: an array of 2 entries is longer than the input"},
      {"trailing byte", Hex("c0 c0"),
       "Undecodable MessagePack at byte 1: the value ends before the input (1 more bytes)"},
      {"uint 64 above int 64", Hex("cf ff ff ff ff ff ff ff ff"),
       "integer 18446744073709551615 is above the LargeInt range"},
      {"extension type 5", Hex("d4 05 00"), "extension type 5 is not supported"},
      {"extension without content", Hex("c7 00 05"), "extension type 5 is not supported"},
      {"timestamp of 2 bytes", Hex("d5 ff 00 00"), "a timestamp of 2 bytes (4, 8 or 12 expected)"},
      {"timestamp of 0 bytes", Hex("c7 00 ff"), "a timestamp of 0 bytes"},
      {"timestamp nanoseconds 10^9", Hex("d7 ff ee 6b 28 00 00 00 00 00"),
       "timestamp nanoseconds 1000000000 exceed 999999999"},
      {"timestamp in year 0", Hex("c7 0c ff 00 00 00 00 ff ff ff f1 84 97 52 00"),
       "outside the years 1 to 9999"},
      {"timestamp in year 10000", Hex("c7 0c ff 00 00 00 00 00 00 00 3a ff f4 41 81"),
       "outside the years 1 to 9999"},
      {"int key", Hex("81 01 02"), "a map key is not a str"},
      {"nil key", Hex("81 c0 02"), "a map key is not a str"},
      {"bin key", Hex("81 c4 01 61 02"), "a map key is not a str"},
      {"array key", Hex("81 90 02"), "a map key is not a str"},
      {"map key", Hex("81 80 02"), "a map key is not a str"},
      {"65 nested arrays", deepArrays, "more than 64 nested arrays and maps"},
      {"65 nested maps", deepMaps, "more than 64 nested arrays and maps"},
      {"array of 2^32-1", Hex("dd ff ff ff ff"),
       "an array of 4294967295 entries is longer than the input"},
      {"map of 2^32-1", Hex("df ff ff ff ff"),
       "a map of 4294967295 entries is longer than the input"},
      {"nested huge arrays", nestedHugeArrays,
       "an array of 4294967295 entries is longer than the input"},
      {"str of 2^32-1", Hex("db ff ff ff ff"), "the input ends inside a value"},
      {"bin of 2^32-1", Hex("c6 ff ff ff ff"), "the input ends inside a value"},
      {"ext of 2^32-1", Hex("c9 ff ff ff ff ff"), "the input ends inside a value"},
  };
  // Every message must start with the offset prefix; the case text is only matched as a substring,
  // so it may give just the part after the offset.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string message = DecodeFailure(c.bytes);
    EXPECT_THAT(message, StartsWith("Undecodable MessagePack at byte "));
    EXPECT_THAT(message, HasSubstr(c.message));
  }
}

// Every proper prefix of a valid encoding, the empty one included, must be refused; none may
// decode to a partial value.
TEST(RpcCodec, RefusesEveryTruncation) {
  const TBytes whole = EncodeRpcValue(SampleRecord());
  for (std::size_t size = 0; size < whole.size(); ++size) {
    SCOPED_TRACE(size);
    // The cast turns the unsigned size into the iterator's difference type.
    const TBytes prefix(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size));
    EXPECT_THAT(DecodeFailure(prefix), StartsWith("Undecodable MessagePack at byte "));
  }
}

TEST(RpcMessages, CallRequestRoundTrips) {
  // Wire form of a request: a two-entry map with "function" first and "params" second, where null
  // parameters are written as an empty map.
  EXPECT_EQ(EncodeCallRequest("f", RpcValue()),
            Concat(Concat(Hex("82 a8"), TextBytes("function")),
                   Concat(Concat(Hex("a1 66 a6"), TextBytes("params")), Hex("80"))));

  const RpcValue params = SampleRecord();
  const RpcCallRequest call = DecodeCallRequest(EncodeCallRequest("getfilelist", params));
  EXPECT_EQ(call.function, "getfilelist");
  // The parameters are compared as encodings so that field order and name case count too.
  EXPECT_EQ(EncodeRpcValue(call.params), EncodeRpcValue(params));

  // Null parameters come back as an empty Record, never as null.
  const RpcCallRequest none = DecodeCallRequest(EncodeCallRequest("logon", RpcValue()));
  EXPECT_TRUE(none.params.isType(Kind::Record));
  EXPECT_TRUE(none.params.asRecord().empty());

  // Parameters must be a Record (or null, as above); any other kind is refused with its kind named
  // in the message.
  try {
    EncodeCallRequest("f", RpcValue::Integer(1));
    ADD_FAILURE() << "encoded";
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(),
                 "Cannot encode remote call parameters of kind Integer: a Record is expected");
  }
}

TEST(RpcMessages, DecodesCallRequestVariants) {
  // Building blocks of hand-made bodies: the keys "function" and "params" as str, and the function
  // name "x" that the accepted cases expect.
  const TBytes function = Concat(Hex("a8"), TextBytes("function"));
  const TBytes params = Concat(Hex("a6"), TextBytes("params"));
  const TBytes nameX = Hex("a1 78");
  const struct {
    const char* name;
    TBytes body;
    const char* error;  // nullptr: decodes to function "x" without parameters
  } cases[] = {
      {"params absent", Concat(Concat(Hex("81"), function), nameX), nullptr},
      {"params nil", Concat(Concat(Concat(Concat(Hex("82"), function), nameX), params), Hex("c0")),
       nullptr},
      {"entry names in another case", Concat(Concat(Hex("81 a8"), TextBytes("FUNCTION")), nameX),
       nullptr},
      {"other entries ignored", Concat(Concat(Concat(Hex("82"), function), nameX), Hex("a1 7a c3")),
       nullptr},
      {"not a map", Hex("91 a1 78"), "Remote call request: the body is Array, not a map"},
      {"no function", Concat(Hex("81"), Concat(params, Hex("80"))),
       "Remote call request: \"function\" is missing"},
      {"function not a str", Concat(Concat(Hex("81"), function), Hex("01")),
       "Remote call request: \"function\" is Integer, not a str"},
      {"params an array",
       Concat(Concat(Concat(Concat(Hex("82"), function), nameX), params), Hex("90")),
       "Remote call request: \"params\" is Array, not a map"},
      {"params a str",
       Concat(Concat(Concat(Concat(Hex("82"), function), nameX), params), Hex("a0")),
       "Remote call request: \"params\" is WideString, not a map"},
      {"undecodable", Hex("81 c1 c0 c0"), "Undecodable MessagePack at byte 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A case that decodes must expect no error; one that throws must expect one, and the ASSERT
    // prints the unexpected message. Only the start is compared because refusals may add details.
    try {
      const RpcCallRequest call = DecodeCallRequest(c.body);
      EXPECT_EQ(c.error, nullptr);
      EXPECT_EQ(call.function, "x");
      EXPECT_TRUE(call.params.isType(Kind::Record));
      EXPECT_TRUE(call.params.asRecord().empty());
    } catch (const ERpcDecodeError& e) {
      ASSERT_NE(c.error, nullptr) << e.what();
      EXPECT_THAT(e.what(), StartsWith(c.error));
    }
  }
}

TEST(RpcMessages, RefusesCallRequestsWithTooManyValues) {
  RpcValue params;
  RpcArray& list = params.newRecord().newArray("list");
  // Exactly kMaxCallRequestItems null entries in the list.
  for (std::size_t i = 0; i < kMaxCallRequestItems; ++i) list.append(RpcValue());
  const TBytes body = EncodeCallRequest("x", params);
  // A plain value decode accepts the body, so the limit belongs to DecodeCallRequest alone and
  // counts more than the list's own entries.
  EXPECT_EQ(DecodeRpcValue(body).asRecord().get("params").asRecord().get("list").asArray().count(),
            kMaxCallRequestItems);
  try {
    DecodeCallRequest(body);
    FAIL() << "no error";
  } catch (const ERpcDecodeError& e) {
    EXPECT_THAT(e.what(), HasSubstr("more than it may hold"));
  }
}

// Results and Exceptions both come back from the response envelope; an Exception travels as the
// "error" entry.
TEST(RpcMessages, CallResponseRoundTrips) {
  const RpcValue results[] = {RpcValue(), RpcValue::Integer(7), SampleRecord(),
                              RpcValue::Exception("Invalid user credentials!")};
  for (const RpcValue& result : results) {
    SCOPED_TRACE(::testing::PrintToString(result));
    const RpcValue decoded = DecodeCallResponse(EncodeCallResult(result));
    EXPECT_EQ(decoded, result);
    // EncodeRpcValue refuses Exceptions, so only the other results are compared as bytes.
    if (!result.isType(Kind::Exception)) {
      EXPECT_EQ(EncodeRpcValue(decoded), EncodeRpcValue(result));
    }
  }
  // Wire forms of the envelope: a one-entry map whose key is "error" with the text as str, or
  // "result" with the value.
  EXPECT_EQ(EncodeCallResult(RpcValue::Exception("bad")),
            Concat(Concat(Hex("81 a5"), TextBytes("error")), Hex("a3 62 61 64")));
  EXPECT_EQ(EncodeCallResult(RpcValue::Integer(1)),
            Concat(Concat(Hex("81 a6"), TextBytes("result")), Hex("01")));
  // The envelope counts as one level: a result may nest one level less.
  EXPECT_NO_THROW(EncodeCallResult(NestedArrays(kMaxRpcNestingDepth - 1)));
  EXPECT_THROW(EncodeCallResult(NestedArrays(kMaxRpcNestingDepth)), EConvertError);
  // The request envelope and the params record are two levels, so kMaxRpcNestingDepth - 1 arrays
  // under "deep" go one past the limit.
  EXPECT_THROW(EncodeCallRequest("f",
                                 [] {
                                   RpcValue params;
                                   params.newRecord().set("deep",
                                                          NestedArrays(kMaxRpcNestingDepth - 1));
                                   return params;
                                 }()),
               EConvertError);
}

// A response body must be a map of exactly one entry, named "result" or "error", with "error"
// holding a str.
TEST(RpcMessages, RefusesMalformedResponses) {
  const TBytes result = Concat(Hex("a6"), TextBytes("result"));
  const TBytes error = Concat(Hex("a5"), TextBytes("error"));
  const struct {
    const char* name;
    TBytes body;
    const char* message;
  } cases[] = {
      {"not a map", Hex("01"), "Remote call response: the body is Integer, not a map"},
      {"no entry", Hex("80"), "Remote call response: the body has 0 entries, not exactly one"},
      {"two entries",
       Concat(Concat(Concat(Concat(Hex("82"), result), Hex("01")), error), Hex("a0")),
       "Remote call response: the body has 2 entries, not exactly one"},
      {"unknown entry", Hex("81 a1 78 01"),
       "Remote call response: the entry is neither \"result\" nor \"error\""},
      {"error not a str", Concat(Concat(Hex("81"), error), Hex("05")),
       "Remote call response: \"error\" is Integer, not a str"},
      {"undecodable", Concat(Concat(Hex("81"), result), Hex("c1")),
       "Undecodable MessagePack at byte 8: 0xC1 is not a MessagePack type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      DecodeCallResponse(c.body);
      ADD_FAILURE() << "decoded";
    } catch (const ERpcDecodeError& e) {
      // Whole messages are compared here, offsets included: the offending byte sits at 8, after
      // one map byte and the seven bytes of the "result" key.
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

// Every file of the fuzzers' regression corpus goes through the same checks
// as in fuzzing: decoded or refused with ERpcDecodeError, and whatever
// decodes survives a round trip.
TEST(RpcCodec, ReplaysFuzzCorpus) {
  namespace fs = std::filesystem;
  // Each check returns an empty string when the input passes and a description of what went wrong
  // otherwise.
  const struct {
    const char* target;
    std::string (*check)(std::span<const std::uint8_t>);
  } targets[] = {{"fuzz_rpc_value", fuzz::CheckValueInput},
                 {"fuzz_call_request", fuzz::CheckCallInput}};
  for (const auto& t : targets) {
    // FLK_FUZZ_CORPUS_DIR comes from the build; each target has a folder of its own under it.
    const fs::path folder = fs::path(FLK_FUZZ_CORPUS_DIR) / t.target;
    int files = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
      std::ifstream in(entry.path(), std::ios::binary);
      // The whole file, read as binary.
      const TBytes input{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      EXPECT_EQ(t.check(input), "") << entry.path();
      ++files;
    }
    // Keeps an empty folder from passing unnoticed; a missing folder already throws from
    // directory_iterator.
    EXPECT_GT(files, 0) << folder;
  }
}

}  // namespace
}  // namespace flk
