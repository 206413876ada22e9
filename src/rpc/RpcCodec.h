#pragma once
// MessagePack form of RpcValue, the encoding of every remote-call body.
//
//   null                  nil
//   Boolean               bool
//   Integer, LargeInt     int in its shortest encoding
//   Float                 float 64
//   DateTime              timestamp extension (type -1): the UTC instant
//                         (d - 25569) * 86400 s, rounded to the microsecond,
//                         in the shortest of timestamp 32/64/96 that holds it
//   String, WideString    str: the stored bytes when they are well-formed
//                         UTF-8, else ToValidUtf8 of them
//   ByteArray, ByteStream bin
//   Record                map with str keys, in field order
//   Array                 array
//   Exception             not a value: only a response's "error" entry
//                         (see RpcMessages.h)
//
// Decoding gives: str -> WideString; int -> Integer when it fits 32 bits,
// else LargeInt; bin -> ByteArray; float 32/64 -> Float; timestamp ->
// DateTime d = 25569 + (seconds + nanoseconds / 1e9) / 86400. A map becomes
// a Record: its field names keep their case, and a key that repeats an
// earlier one (compared without regard to ASCII case, as records match
// names) replaces that field's value in place: the last value wins.
//
// Both directions refuse what the other could not take back: nesting deeper
// than kMaxRpcNestingDepth containers, and date-times outside the years 1 to
// 9999.
//
// Thread safety: the functions share no state; any number of threads may
// call them at once on different values.

#include <cstdint>
#include <limits>
#include <span>
#include <string_view>

#include "base/Exception.h"
#include "base/Stream.h"
#include "rpc/RpcValue.h"

namespace flk {

// Input that is not exactly one decodable value. The message says what is
// wrong and where decoding stopped: the byte offset of the last byte read
// of the offending item, or the input's length when it ends too early:
//   Undecodable MessagePack at byte 6: the input ends inside a value
//   Undecodable MessagePack at byte 3: extension type 5 is not supported
FLK_DECLARE_EXCEPTION(ERpcDecodeError, Exception);

// Most containers (records and arrays) a value may nest, the outermost one
// included: 64 nested arrays decode, 65 do not.
inline constexpr int kMaxRpcNestingDepth = 64;

// The MessagePack encoding of `aValue`, written into one growing buffer.
// Throws EConvertError, and writes nothing, when the value holds an
// Exception value, a DateTime that is NaN, infinite or outside the years 1
// to 9999, more than kMaxRpcNestingDepth nested containers, or a text,
// byte array, record or array too long for MessagePack (2^32 - 1 bytes or
// entries). Only lack of memory throws anything else.
TBytes EncodeRpcValue(const RpcValue& aValue);

// Appends the encoding of `aValue` to `aOut` for a value that sits inside
// `aEnclosingDepth` containers of a larger body (0 for a whole body); the
// depth limit counts those containers too. Failures as EncodeRpcValue; on
// failure `aOut` may hold a partial encoding after its previous content.
void AppendRpcValue(TBytes& aOut, const RpcValue& aValue, int aEnclosingDepth = 0);

// Appends a map header announcing `aCount` entries; the caller appends that
// many str keys, each followed by its value. Never throws except for lack of
// memory.
void AppendRpcMapHeader(TBytes& aOut, std::uint32_t aCount);

// Appends `aText` as str (ToValidUtf8 of it when it is not well-formed
// UTF-8). Throws EConvertError for text of 2^32 bytes or more.
void AppendRpcString(TBytes& aOut, std::string_view aText);

// ---------------------------------------------------------------- UTF-8 on the wire
//
// Every str the codec writes is well-formed UTF-8 (no overlong forms, no
// surrogates, nothing above U+10FFFF), whatever bytes a text holds (a file
// name or a message quoting one): it writes texts through ToValidUtf8
// (base/Text.h), which whoever puts a text on the wire outside the codec
// (the raw transfers' "exception" header) uses too.

// The one value that `aBytes` encodes, as the table above maps it. Throws
// ERpcDecodeError for empty or truncated input, bytes after the value,
// the byte 0xC1, an int above INT64_MAX, an extension other than a
// well-formed timestamp (type -1 of 4, 8 or 12 bytes, nanoseconds below
// 10^9) within the years 1 to 9999, a map key that is not a str, nesting
// deeper than kMaxRpcNestingDepth, and arrays and maps announcing more
// entries than the input could hold or, counting every value in the input,
// more than `aMaxItems` values in all. A length is checked against the
// input size before anything is reserved for it; memory grows with the
// input, at most about 80 bytes per input byte or per allowed item (for
// input made of empty maps). A bin is copied once, straight from `aBytes`.
// Decoding takes time linear in the input. Only lack of memory throws
// anything else.
RpcValue DecodeRpcValue(std::span<const std::uint8_t> aBytes,
                        std::size_t aMaxItems = std::numeric_limits<std::size_t>::max());

}  // namespace flk
