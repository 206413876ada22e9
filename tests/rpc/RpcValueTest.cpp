/*
 * Tests how RpcValue reads each stored kind as every other kind, its text forms and exact refusal
 * messages, copy and move behaviour, equality, and the RpcRecord and RpcArray containers. The
 * table tests build values with the short builder functions and read them through ReadAs. ReadAs
 * dispatches on the asked kind and wraps the result back into an RpcValue, so one operator==
 * checks every cell. ConvertMessage turns an EConvertError into its text so refusals can be
 * compared. kAllKinds fixes the kind order that the conversion table columns and the type-name
 * list both depend on.
 */
#include "rpc/RpcValue.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/DateTime.h"
#include "base/Exception.h"
#include "support/RpcValuePrinter.h"

namespace flk {

namespace {

using Kind = RpcValue::Kind;
using Expected = std::optional<RpcValue>;

// The order is load-bearing: EveryKindAsEveryKind maps cell i to kAllKinds[i + 1], skipping Null,
// and TypeNames pairs entry i with names[i]. Adding or reordering a kind means updating both
// tables.
constexpr Kind kAllKinds[] = {Kind::Null,      Kind::Boolean,    Kind::Integer,    Kind::LargeInt,
                              Kind::Float,     Kind::DateTime,   Kind::String,     Kind::WideString,
                              Kind::ByteArray, Kind::ByteStream, Kind::Record,     Kind::Array,
                              Kind::Exception};

// `v` read as `asked` through the matching reader, wrapped as a value of that
// kind so that results compare with operator==.
RpcValue ReadAs(const RpcValue& v, Kind asked) {
  // Each case calls exactly one reader and lets its exception propagate, so ConvertMessage and
  // EXPECT_THROW see the raw EConvertError.
  switch (asked) {
    // Null has no reader, so asking for Null never touches v; that is why the conversion table has
    // no Null column.
    case Kind::Null: return RpcValue();
    case Kind::Boolean: return RpcValue::Boolean(v.asBoolean());
    case Kind::Integer: return RpcValue::Integer(v.asInteger());
    case Kind::LargeInt: return RpcValue::LargeInt(v.asLargeInt());
    case Kind::Float: return RpcValue::Float(v.asFloat());
    case Kind::DateTime: return RpcValue::DateTime(v.asDateTime());
    case Kind::String: return RpcValue::String(v.asString());
    case Kind::WideString: return RpcValue::WideString(v.asWideString());
    case Kind::ByteArray: return RpcValue::ByteArray(v.asByteArray());
    case Kind::ByteStream: return RpcValue::ByteStream(v.asByteStream());
    // Record and Array have no value-taking builder here, so an empty container is created with
    // newRecord and the read result is assigned into it.
    case Kind::Record: {
      RpcValue r;
      r.newRecord() = v.asRecord();
      return r;
    }
    case Kind::Array: {
      RpcValue a;
      a.newArray() = v.asArray();
      return a;
    }
    case Kind::Exception: return RpcValue::Exception(v.asException());
  }
  // Reached only for a Kind value outside the listed enumerators; it keeps every path returning.
  return RpcValue();
}

// Short builders for the tables.
RpcValue B(bool b) { return RpcValue::Boolean(b); }
RpcValue I(std::int32_t n) { return RpcValue::Integer(n); }
RpcValue L(std::int64_t n) { return RpcValue::LargeInt(n); }
RpcValue F(double d) { return RpcValue::Float(d); }
RpcValue D(double d) { return RpcValue::DateTime(d); }
RpcValue S(std::string s) { return RpcValue::String(std::move(s)); }
RpcValue W(std::string s) { return RpcValue::WideString(std::move(s)); }
RpcValue BA(TBytes b) { return RpcValue::ByteArray(std::move(b)); }
RpcValue BS(TBytes b) { return RpcValue::ByteStream(std::move(b)); }
RpcValue Ex(std::string s) { return RpcValue::Exception(std::move(s)); }
// An empty record and an empty array are still distinct kinds, and neither equals RpcValue(); the
// Equality test relies on this.
RpcValue EmptyRecord() {
  RpcValue v;
  v.newRecord();
  return v;
}
RpcValue EmptyArray() {
  RpcValue v;
  v.newArray();
  return v;
}
// Returns a fresh value on each call, so a row's input and its expected cell are independent
// objects.
RpcValue RecordA1() {
  RpcValue v;
  v.newRecord().setInteger("a", 1);
  return v;
}
RpcValue Array1() {
  RpcValue v;
  v.newArray().append(I(1));
  return v;
}
// A table cell holding X means the read must throw EConvertError instead of yielding a value.
const Expected X = std::nullopt;  // throws EConvertError

// Returns the EConvertError text, or "(no error)" when the read succeeds, so a missing throw shows
// up as a message mismatch. Exceptions of other types are not caught and fail the test.
std::string ConvertMessage(const RpcValue& v, Kind asked) {
  try {
    ReadAs(v, asked);
  } catch (const EConvertError& e) {
    return e.what();
  }
  return "(no error)";
}

// One sample of every kind read as every kind. Columns in Kind order from
// Boolean to Exception.
TEST(RpcValueConversion, EveryKindAsEveryKind) {
  struct Row {
    const char* label;
    RpcValue value;
    std::vector<Expected> as;  // Boolean .. Exception
  };
  // 2^40 is below 2^53, so it is exact as a double and the Float and DateTime cells compare
  // exactly.
  const double k2p40 = 1099511627776.0;
  // Text form of day number 43845.5 in the DateTime row. EdgeCases shows that day 0 prints as
  // 1899-12-30 and that the fraction is a part of a day, so .5 is noon.
  const std::string noon = "2020-01-15T12:00:00.000Z";
  // Across the rows, null reads as each kind's default value. Bytes convert only between the two
  // byte kinds, and Record and Array read only as themselves. Every kind reads as an empty
  // Exception text, except Exception itself, which also reads as text. WideString "abc" fails the
  // numeric reads because it does not parse, while String "42" parses.
  const std::vector<Row> rows = {
      {"null", RpcValue(),
       {B(false), I(0), L(0), F(0), D(0), S(""), W(""), BA({}), BS({}), EmptyRecord(), EmptyArray(), Ex("")}},
      {"Boolean true", B(true), {B(true), I(1), L(1), F(1), D(1), S("True"), W("True"), X, X, X, X, Ex("")}},
      {"Boolean false", B(false), {B(false), I(0), L(0), F(0), D(0), S("False"), W("False"), X, X, X, X, Ex("")}},
      {"Integer -7", I(-7), {B(true), I(-7), L(-7), F(-7), D(-7), S("-7"), W("-7"), X, X, X, X, Ex("")}},
      {"LargeInt 2^40", L(1099511627776),
       {B(true), X, L(1099511627776), F(k2p40), D(k2p40), S("1099511627776"), W("1099511627776"), X, X, X, X, Ex("")}},
      {"Float -2.75", F(-2.75), {B(true), I(-2), L(-2), F(-2.75), D(-2.75), S("-2.75"), W("-2.75"), X, X, X, X, Ex("")}},
      {"DateTime noon", D(43845.5),
       {B(true), I(43845), L(43845), F(43845.5), D(43845.5), S(noon), W(noon), X, X, X, X, Ex("")}},
      {"String 42", S("42"), {B(true), I(42), L(42), F(42), D(42), S("42"), W("42"), X, X, X, X, Ex("")}},
      {"WideString abc", W("abc"), {X, X, X, X, X, S("abc"), W("abc"), X, X, X, X, Ex("")}},
      {"ByteArray", BA({1, 2}), {X, X, X, X, X, X, X, BA({1, 2}), BS({1, 2}), X, X, Ex("")}},
      {"ByteStream", BS({3}), {X, X, X, X, X, X, X, BA({3}), BS({3}), X, X, Ex("")}},
      {"Record", RecordA1(), {X, X, X, X, X, X, X, X, X, RecordA1(), X, Ex("")}},
      {"Array", Array1(), {X, X, X, X, X, X, X, X, X, X, Array1(), Ex("")}},
      {"Exception", Ex("boom"), {X, X, X, X, X, S("boom"), W("boom"), X, X, X, X, Ex("boom")}},
  };
  for (const Row& row : rows) {
    // A row with too few or too many cells would shift every later cell onto the wrong kind, so
    // the row is stopped before any comparison.
    ASSERT_EQ(row.as.size(), std::size(kAllKinds) - 1) << row.label;
    for (std::size_t i = 0; i < row.as.size(); ++i) {
      // The + 1 skips Null, which has no column.
      const Kind asked = kAllKinds[i + 1];
      SCOPED_TRACE(std::string(row.label) + " as " + std::string(RpcValue::TypeName(asked)));
      if (row.as[i]) {
        EXPECT_EQ(ReadAs(row.value, asked), *row.as[i]);
      } else {
        // Every refusal names the stored kind and the asked kind.
        const std::string message = ConvertMessage(row.value, asked);
        // rfind with position 0 tests for a prefix. The message must start with "Cannot convert "
        // plus the stored kind's name. The quoted value in the middle varies, so only the two ends
        // are checked here.
        EXPECT_EQ(message.rfind("Cannot convert " + std::string(row.value.typeName()), 0), 0u)
            << message;
        const std::string tail = " to " + std::string(RpcValue::TypeName(asked));
        // Checking the size first keeps the compare offset from wrapping around when the message
        // is shorter than the tail.
        EXPECT_TRUE(message.size() >= tail.size() &&
                    message.compare(message.size() - tail.size(), tail.size(), tail) == 0)
            << message;
      }
    }
  }
}

// Ranges, strict parsing, text forms and exact error messages.
TEST(RpcValueConversion, EdgeCases) {
  struct Case {
    const char* label;
    RpcValue value;
    Kind asked;
    Expected expected;
    // Null means only the exception type is checked, because the exact text is not pinned for that
    // case.
    const char* message;  // checked when the read throws and this is set
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::string a70(70, 'a');
  // 63 ASCII bytes come before a two-byte character, so a plain 64-byte cut would split it. The
  // expected message keeps only 63 a's, which shows that the cut backs off to the character
  // boundary.
  const std::string cutInUtf8 = std::string(63, 'a') + "\xC3\xA9" + "zzz";  // é spans bytes 63-64
  // Integer bounds are inclusive: -2147483648 fits and 2147483648 is refused. Floats are
  // range-checked and then truncated toward zero, so 2147483647.9 gives 2147483647, 2147483648.0
  // is refused and -0.99 gives 0. For LargeInt, -2^63 fits but 2^63 does not. Int64 max read as
  // Float rounds up to 2^63. Text must be plain decimal with an optional single sign and no
  // blanks, hex or exponent; leading zeros are allowed. NaN refuses even a Boolean read.
  const std::vector<Case> cases = {
      // Integer ranges; Float truncates toward zero after a range check.
      {"LargeInt 2^40 as Integer", L(1099511627776), Kind::Integer, X,
       "Cannot convert LargeInt 1099511627776 to Integer"},
      {"LargeInt int32 min", L(-2147483648LL), Kind::Integer, I(-2147483647 - 1), nullptr},
      {"LargeInt int32 max + 1", L(2147483648LL), Kind::Integer, X, nullptr},
      {"Float just below 2^31", F(2147483647.9), Kind::Integer, I(2147483647), nullptr},
      {"Float 2^31", F(2147483648.0), Kind::Integer, X, nullptr},
      {"Float just above -2^31-1", F(-2147483648.9), Kind::Integer, I(-2147483647 - 1), nullptr},
      {"Float -2^31-1", F(-2147483649.0), Kind::Integer, X, nullptr},
      {"Float -0.99", F(-0.99), Kind::Integer, I(0), nullptr},
      {"Float -2^63", F(-9223372036854775808.0), Kind::LargeInt,
       L(std::numeric_limits<std::int64_t>::min()), nullptr},
      {"Float 2^63", F(9223372036854775808.0), Kind::LargeInt, X, nullptr},
      {"Float 1e300", F(1e300), Kind::LargeInt, X, "Cannot convert Float 1e+300 to LargeInt"},
      {"Float NaN as LargeInt", F(nan), Kind::LargeInt, X, nullptr},
      {"Float -inf as Integer", F(-inf), Kind::Integer, X, nullptr},
      {"Float NaN as Boolean", F(nan), Kind::Boolean, X, nullptr},
      {"Float 0.25 as Boolean", F(0.25), Kind::Boolean, B(true), nullptr},
      {"DateTime 1e300 as LargeInt", D(1e300), Kind::LargeInt, X, nullptr},
      {"LargeInt max as Float", L(std::numeric_limits<std::int64_t>::max()), Kind::Float,
       F(9223372036854775808.0), nullptr},
      // Strict integer text.
      {"text +12", S("+12"), Kind::Integer, I(12), nullptr},
      {"text -0", W("-0"), Kind::Integer, I(0), nullptr},
      {"text 007", W("007"), Kind::LargeInt, L(7), nullptr},
      {"text int32 max+1 as Integer", W("2147483648"), Kind::Integer, X,
       "Cannot convert WideString \"2147483648\" to Integer"},
      {"text int32 max+1 as LargeInt", W("2147483648"), Kind::LargeInt, L(2147483648LL), nullptr},
      {"text int64 max+1", W("9223372036854775808"), Kind::LargeInt, X, nullptr},
      {"text leading blank", W(" 12"), Kind::Integer, X, nullptr},
      {"text trailing blank", W("12 "), Kind::Integer, X, nullptr},
      {"text hex", W("0x10"), Kind::Integer, X, nullptr},
      {"text empty", W(""), Kind::Integer, X, "Cannot convert WideString \"\" to Integer"},
      {"text sign only", W("-"), Kind::LargeInt, X, nullptr},
      {"text two signs", W("+-1"), Kind::Integer, X, nullptr},
      {"text decimal as Integer", W("1.5"), Kind::Integer, X, nullptr},
      {"text exponent as Integer", W("1e3"), Kind::Integer, X, nullptr},
      {"text abc", W("abc"), Kind::Integer, X, "Cannot convert WideString \"abc\" to Integer"},
      // Strict decimal floating-point text.
      {"text 1.5e3", W("1.5e3"), Kind::Float, F(1500), nullptr},
      {"text -.5", W("-.5"), Kind::Float, F(-0.5), nullptr},
      {"text +2.", W("+2."), Kind::Float, F(2), nullptr},
      {"text 1E-2", W("1E-2"), Kind::Float, F(0.01), nullptr},
      {"text day number", W("43845.5"), Kind::DateTime, D(43845.5), nullptr},
      {"text point only", W("."), Kind::Float, X, nullptr},
      {"text exponent without digits", W("1e"), Kind::Float, X, nullptr},
      {"text inf", W("inf"), Kind::Float, X, nullptr},
      {"text nan", W("nan"), Kind::Float, X, nullptr},
      {"text hex float", W("0x1p3"), Kind::Float, X, nullptr},
      {"text decimal comma", W("1,5"), Kind::Float, X, nullptr},
      {"text too large", W("1e400"), Kind::Float, X, nullptr},
      {"ISO text as DateTime", W("2020-01-15T12:00:00.000Z"), Kind::DateTime, X, nullptr},
      // Text as Boolean.
      {"text TRUE", W("TRUE"), Kind::Boolean, B(true), nullptr},
      {"text fAlSe", S("fAlSe"), Kind::Boolean, B(false), nullptr},
      {"text 0", W("0"), Kind::Boolean, B(false), nullptr},
      {"text -3", W("-3"), Kind::Boolean, B(true), nullptr},
      {"text yes", W("yes"), Kind::Boolean, X, "Cannot convert WideString \"yes\" to Boolean"},
      {"text blank true", W(" true"), Kind::Boolean, X, nullptr},
      {"text 0.0", W("0.0"), Kind::Boolean, X, nullptr},
      // Exception text reads like any text.
      {"Exception 12", Ex("12"), Kind::Integer, I(12), nullptr},
      {"Exception boom", Ex("boom"), Kind::Integer, X, "Cannot convert Exception \"boom\" to Integer"},
      // Float text: shortest form that reads back the same.
      {"Float 0.5", F(0.5), Kind::String, S("0.5"), nullptr},
      {"Float 0.1", F(0.1), Kind::String, S("0.1"), nullptr},
      {"Float 100", F(100), Kind::String, S("100"), nullptr},
      {"Float 1e21", F(1e21), Kind::WideString, W("1e+21"), nullptr},
      {"Float smallest denormal", F(5e-324), Kind::String, S("5e-324"), nullptr},
      {"LargeInt min as text", L(std::numeric_limits<std::int64_t>::min()), Kind::String,
       S("-9223372036854775808"), nullptr},
      // DateTime text.
      {"DateTime 0", D(0), Kind::String, S("1899-12-30T00:00:00.000Z"), nullptr},
      {"DateTime 1.0", D(1.0), Kind::String, S("1899-12-31T00:00:00.000Z"), nullptr},
      {"DateTime leap day", D(45351), Kind::String, S("2024-02-29T00:00:00.000Z"), nullptr},
      {"DateTime 123 ms", D(25569 + 0.123 / 86400), Kind::String, S("1970-01-01T00:00:00.123Z"), nullptr},
      {"DateTime before 1970", D(25569 - 0.25 / 86400), Kind::String, S("1969-12-31T23:59:59.750Z"),
       nullptr},
      {"DateTime rounds to next second", D(25569 + 0.9999996 / 86400), Kind::String,
       S("1970-01-01T00:00:01.000Z"), nullptr},
      {"DateTime year 1", D(-693593.0), Kind::String, S("0001-01-01T00:00:00.000Z"), nullptr},
      {"DateTime year 9999", D(2958465), Kind::WideString, W("9999-12-31T00:00:00.000Z"), nullptr},
      {"DateTime from Unix time", D(UnixToDateTime(1700000000, 987'000'000)), Kind::String,
       S("2023-11-14T22:13:20.987Z"), nullptr},
      {"DateTime beyond 9999", D(1e300), Kind::String, X, "Cannot convert DateTime 1e+300 to String"},
      {"DateTime NaN", D(nan), Kind::WideString, X, nullptr},
      // Quoted text is cut to 64 bytes, never inside a UTF-8 character.
      {"long text", S(a70), Kind::Float, X,
       "Cannot convert String \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa...\" to Float"},
      {"cut before UTF-8 character", S(cutInUtf8), Kind::Integer, X,
       "Cannot convert String \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa...\" to Integer"},
      {"Record as Integer", RecordA1(), Kind::Integer, X, "Cannot convert Record to Integer"},
      {"Boolean as Array", B(true), Kind::Array, X, "Cannot convert Boolean True to Array"},
      {"bytes as LargeInt", BA({1}), Kind::LargeInt, X, "Cannot convert ByteArray to LargeInt"},
  };
  // There are three outcomes: compare the value, compare the exact message when one is set, or
  // check only that EConvertError is thrown.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.expected) {
      EXPECT_EQ(ReadAs(c.value, c.asked), *c.expected);
    } else if (c.message != nullptr) {
      // A read that unexpectedly succeeds yields "(no error)" and fails this comparison.
      EXPECT_EQ(ConvertMessage(c.value, c.asked), c.message);
    } else {
      EXPECT_THROW(ReadAs(c.value, c.asked), EConvertError);
    }
  }
}

// The shortest text of each Float, wrapped as a WideString and parsed back by asFloat, must give
// the identical double. The inputs include the largest finite double and a denormal.
TEST(RpcValueConversion, FloatTextReadsBackExactly) {
  for (double d : {0.1, 1.0 / 3.0, -123456.789e-20, 1.7976931348623157e308, 4.9e-324, 43845.123456789}) {
    SCOPED_TRACE(d);
    EXPECT_EQ(RpcValue::WideString(RpcValue::Float(d).asString()).asFloat(), d);
  }
}

// Checks the static TypeName(kind) against the instance typeName() of built values.
TEST(RpcValue, TypeNames) {
  const char* names[] = {"Null",       "Boolean",   "Integer",    "LargeInt", "Float", "DateTime",
                         "String",     "WideString", "ByteArray", "ByteStream", "Record", "Array",
                         "Exception"};
  // Index i in kAllKinds must name the same kind as names[i].
  for (std::size_t i = 0; i < std::size(kAllKinds); ++i) {
    EXPECT_EQ(RpcValue::TypeName(kAllKinds[i]), names[i]);
  }
  EXPECT_EQ(RpcValue::Exception("x").typeName(), "Exception");
  EXPECT_EQ(RecordA1().typeName(), "Record");
  EXPECT_EQ(RpcValue().typeName(), "Null");
}

// asException returns the stored text only for the Exception kind; a String yields "".
// setException changes the value's kind to Exception.
TEST(RpcValue, ExceptionTextOnlyFromExceptionValues) {
  RpcValue v = S("not an error");
  EXPECT_EQ(v.asException(), "");
  v.setException("Invalid user credentials!");
  EXPECT_TRUE(v.isType(Kind::Exception));
  EXPECT_EQ(v.asException(), "Invalid user credentials!");
}

// record(), array() and mutableBytes() give mutable access only when the value already holds that
// kind; otherwise they throw. The const readers differ, since asRecord() on null yields an empty
// record. newRecord and setByteStream are the calls that change the kind.
TEST(RpcValue, MutableAccessRequiresTheKind) {
  RpcValue v;
  try {
    v.record();
    ADD_FAILURE() << "record() on null did not throw";
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "Cannot convert Null to Record");
  }
  EXPECT_THROW(v.mutableBytes(), EConvertError);

  // newRecord turns the null value into a record, after which record() succeeds but array() still
  // throws.
  v.newRecord().setInteger("n", 1);
  EXPECT_THROW(v.array(), EConvertError);
  v.record().setInteger("n", 2);
  EXPECT_EQ(v.asRecord().get("n").asInteger(), 2);

  // setByteStream replaces the record with bytes; mutableBytes then edits those bytes in place.
  v.setByteStream({1, 2});
  v.mutableBytes().push_back(3);
  EXPECT_EQ(v, BS({1, 2, 3}));
  EXPECT_THROW(v.record(), EConvertError);
}

// Builds {name:"top", child:{list:[1, {deep:"x"}]}}.
RpcValue Nested() {
  RpcValue v;
  RpcRecord& top = v.newRecord();
  top.setWideString("name", "top");
  // newRecord("child") returns the new child record and newArray("list") returns the array inside
  // it, so one chain creates two levels.
  RpcArray& list = top.newRecord("child").newArray("list");
  list.append(I(1));
  list.appendRecord().setString("deep", "x");
  return v;
}

TEST(RpcValue, CopyIsDeep) {
  const RpcValue original = Nested();
  RpcValue copy = original;
  EXPECT_EQ(copy, original);

  // Edits the innermost record through the copy's mutable accessors. The original must still read
  // "x", which shows no node is shared.
  copy.record().find("child")->record().find("list")->array().at(1).record().setString("deep", "y");
  EXPECT_EQ(original.asRecord().get("child").asRecord().get("list").asArray().at(1).asRecord().get("deep").asString(),
            "x");
  // The copy now differs from the original only at the deepest level, so equality must compare
  // nested contents.
  EXPECT_FALSE(copy == original);

  // Starting as an Integer forces the assignment to change kind as well as copy the whole tree.
  RpcValue assigned = I(5);
  assigned = original;
  EXPECT_EQ(assigned, original);
  assigned.record().remove("name");
  EXPECT_TRUE(original.asRecord().contains("name"));
}

TEST(RpcValue, AssignFromOwnChild) {
  RpcValue v = Nested();
  // The source lives inside the value being overwritten, so the child must survive while the old
  // contents are released.
  v = v.asRecord().get("child");  // copy out of the value being replaced
  ASSERT_TRUE(v.isType(Kind::Record));
  EXPECT_EQ(v.asRecord().get("list").asArray().count(), 2u);

  // valueAt(0) is "list", the child record's only field, moved out of the record that the
  // assignment replaces.
  v = std::move(v.record().valueAt(0));  // move out of the value being replaced
  ASSERT_TRUE(v.isType(Kind::Array));
  EXPECT_EQ(v.asArray().at(1).asRecord().get("deep").asString(), "x");
}

// Both move construction and move assignment must leave the source null.
TEST(RpcValue, MovedFromValueIsNull) {
  RpcValue source = Nested();
  RpcValue target(std::move(source));
  EXPECT_TRUE(source.isNull());
  EXPECT_EQ(target, Nested());

  source = S("text");
  target = std::move(source);
  EXPECT_TRUE(source.isNull());
  EXPECT_EQ(target, S("text"));
}

// Equality depends on kind, so Integer 1 differs from LargeInt 1. Field names compare without
// regard to case, but field order matters. NaN equals NaN.
TEST(RpcValue, Equality) {
  struct Case {
    const char* label;
    RpcValue a, b;
    bool equal;
  };
  RpcValue upper, lower, reordered, nested1, nested2;
  {
    RpcRecord& r = upper.newRecord();
    r.setInteger("Size", 1);
    r.setString("Name", "a");
  }
  {
    RpcRecord& r = lower.newRecord();
    r.setInteger("size", 1);
    r.setString("NAME", "a");
  }
  {
    RpcRecord& r = reordered.newRecord();
    r.setString("Name", "a");
    r.setInteger("Size", 1);
  }
  nested1 = Nested();
  nested2 = Nested();
  // Swaps the nested Integer 1 for LargeInt 1: the number is the same but the kind differs, so the
  // trees must be unequal.
  nested2.record().find("child")->record().find("list")->array().at(0) = L(1);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Case> cases = {
      {"nulls", RpcValue(), RpcValue(), true},
      {"Integer vs LargeInt", I(1), L(1), false},
      {"String vs WideString", S("a"), W("a"), false},
      {"ByteArray vs ByteStream", BA({1}), BS({1}), false},
      {"Float vs DateTime", F(1), D(1), false},
      {"Exception texts", Ex("a"), Ex("b"), false},
      {"NaN equals NaN", F(nan), F(nan), true},
      {"names differ in case only", upper, lower, true},
      {"fields reordered", upper, reordered, false},
      {"record vs empty record", upper, EmptyRecord(), false},
      {"empty record vs empty array", EmptyRecord(), EmptyArray(), false},
      {"nested kind differs", nested1, nested2, false},
      {"array length differs", Array1(), EmptyArray(), false},
  };
  // Both operand orders are checked so that equality is symmetric.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.a == c.b, c.equal);
    EXPECT_EQ(c.b == c.a, c.equal);
  }
}

// Lookups ignore case. Setting a field under a differently cased name replaces its value but keeps
// the first spelling and its position. "File_Name" differs by more than case, so it does not
// match.
TEST(RpcRecord, LookupIgnoresCaseAndKeepsFirstName) {
  RpcRecord r;
  r.setWideString("FileName", "a.txt");
  EXPECT_TRUE(r.contains("filename"));
  EXPECT_EQ(r.get("FILENAME").asString(), "a.txt");
  ASSERT_NE(r.find("fileNAME"), nullptr);

  r.setLargeInt("FILENAME", 7);
  ASSERT_EQ(r.count(), 1u);
  EXPECT_EQ(r.nameAt(0), "FileName");
  EXPECT_EQ(r.valueAt(0), L(7));
  EXPECT_FALSE(r.contains("File_Name"));
}

// setString("b") replaces "B" in place, and newArray("A") puts an array in place of "a" at
// position 0, so the count stays at 3. remove reports whether a field was removed, and later
// fields move down one position.
TEST(RpcRecord, ReplacingKeepsPosition) {
  RpcRecord r;
  r.setInteger("a", 1);
  r.setInteger("B", 2);
  r.setInteger("c", 3);
  r.setString("b", "two");
  r.newArray("A").append(I(10));

  ASSERT_EQ(r.count(), 3u);
  EXPECT_EQ(r.nameAt(0), "a");
  EXPECT_EQ(r.nameAt(1), "B");
  EXPECT_EQ(r.nameAt(2), "c");
  EXPECT_TRUE(r.valueAt(0).isType(Kind::Array));
  EXPECT_EQ(r.valueAt(1), S("two"));

  EXPECT_TRUE(r.remove("B"));
  EXPECT_FALSE(r.remove("B"));
  ASSERT_EQ(r.count(), 2u);
  EXPECT_EQ(r.nameAt(1), "c");
}

// get on an absent name returns a reference to a null value, which reads as every kind's default,
// including a nested record lookup.
TEST(RpcRecord, MissingFieldReadsAsDefault) {
  RpcRecord r;
  r.setInteger("present", 5);
  const RpcValue& missing = r.get("absent");
  EXPECT_TRUE(missing.isNull());
  EXPECT_FALSE(r.contains("absent"));
  EXPECT_EQ(r.find("absent"), nullptr);
  EXPECT_EQ(missing.asString(), "");
  EXPECT_EQ(missing.asInteger(), 0);
  EXPECT_FALSE(missing.asBoolean());
  EXPECT_EQ(missing.asDateTime(), 0.0);
  EXPECT_TRUE(missing.asByteArray().empty());
  EXPECT_EQ(missing.asRecord().get("inner").asLargeInt(), 0);
  EXPECT_EQ(missing.asArray().count(), 0u);
  EXPECT_EQ(r.count(), 1u);  // reading never adds a field
  // nameAt is bounds-checked: index 1 of a one-field record throws std::out_of_range.
  EXPECT_THROW(r.nameAt(1), std::out_of_range);
}

TEST(RpcArray, GrowsWithNulls) {
  RpcValue v;
  RpcArray& a = v.newArray();
  // The non-const at grows the array to index + 1 and fills the gap with nulls, so at(2) gives a
  // count of 3.
  a.at(2) = I(3);
  ASSERT_EQ(a.count(), 3u);
  EXPECT_TRUE(a.at(0).isNull());
  EXPECT_TRUE(a.at(1).isNull());

  const RpcArray& constA = a;
  // The const overload returns null past the end without growing the array.
  EXPECT_TRUE(constA.at(100).isNull());
  EXPECT_EQ(a.count(), 3u);  // reading past the end does not grow

  // newRecord(5) also grows the array, leaving index 4 null; the field lookup through asRecord
  // ignores case.
  a.newRecord(5).setString("k", "v");
  ASSERT_EQ(a.count(), 6u);
  EXPECT_TRUE(a.at(4).isNull());
  EXPECT_EQ(a.at(5).asRecord().get("K").asString(), "v");

  // At an existing index, newRecord replaces the old value with an empty record.
  a.newRecord(2);  // replaces the Integer
  EXPECT_TRUE(a.at(2).isType(Kind::Record));
  EXPECT_EQ(a.at(2).asRecord().count(), 0u);

  a.appendRecord().setBoolean("last", true);
  // append returns a reference to the new element, so assigning through it changes what the array
  // stores.
  a.append(S("tail")) = S("changed");
  ASSERT_EQ(a.count(), 8u);
  EXPECT_TRUE(a.at(6).asRecord().get("last").asBoolean());
  EXPECT_EQ(a.at(7), S("changed"));
}

}  // namespace
}  // namespace flk
