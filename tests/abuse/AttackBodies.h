#pragma once
// Request bodies of the attacks: remote calls that carry one large byte
// array, plain or as a deflate stream that is small on the wire and large
// once inflated.

#include <cstddef>
#include <string>
#include <string_view>

namespace flk::test {

// The MessagePack bytes of a call of `aFunction` whose parameters hold the
// field `aField`: a bin of `aBinSize` bytes, of which only the header is
// written; the caller sends the `aBinSize` bytes after it.
std::string CallWithBinHeader(std::string_view aFunction, std::string_view aField, std::size_t aBinSize);

// The MessagePack bytes of a call of `aFunction` (its bytes as given) with
// the one parameter `aField` = `aText` (a str of the bytes as given, valid
// UTF-8 or not).
std::string CallWithText(std::string_view aFunction, std::string_view aField, std::string_view aText);

// The zlib stream (the HTTP "deflate" coding, at the best compression) of
// `aPrefix` followed by `aZeros` zero bytes.
std::string DeflateWithZeros(std::string_view aPrefix, std::size_t aZeros);

// A call of `aFunction` whose parameter "data" holds zeros, `aInflatedSize`
// bytes in all once inflated, as a zlib stream.
std::string DeflateBomb(std::string_view aFunction, std::size_t aInflatedSize);

}  // namespace flk::test
