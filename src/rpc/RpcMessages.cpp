/*
 * Builds and reads the two remote-call bodies on top of the MessagePack codec: a request map of
 * "function" and "params", and a response map holding exactly one of "result" or "error". The
 * encoders write the map headers and keys directly with the Append functions, so parameters and
 * results are encoded in place without building a wrapping Record. The decoders decode the whole
 * body, require a map, then check the expected entries and their kinds, throwing ERpcDecodeError
 * prefixed "Remote call request" or "Remote call response".
 */
#include "rpc/RpcMessages.h"

#include <limits>
#include <string>
#include <utility>

#include "base/Exception.h"
#include "base/FileIO.h"
#include "rpc/RpcCodec.h"

namespace flk {

namespace {

using Kind = RpcValue::Kind;

constexpr std::string_view kFunctionEntry = "function";
constexpr std::string_view kParamsEntry = "params";
constexpr std::string_view kResultEntry = "result";
constexpr std::string_view kErrorEntry = "error";

[[noreturn]] void ThrowMalformed(std::string_view body, std::string_view what) {
  throw ERpcDecodeError("Remote call " + std::string(body) + ": " + std::string(what));
}

// The body decoded as a record; ERpcDecodeError when it is anything else.
RpcValue DecodeBodyRecord(std::span<const std::uint8_t> body, std::string_view name,
                          std::size_t maxItems = std::numeric_limits<std::size_t>::max()) {
  RpcValue value = DecodeRpcValue(body, maxItems);
  if (!value.isType(Kind::Record)) {
    ThrowMalformed(name, "the body is " + std::string(value.typeName()) + ", not a map");
  }
  return value;
}

// About the size of the encoded parameters: their byte arrays and a little
// for the rest.
std::size_t EncodedSizeHint(const RpcValue& aParams) {
  constexpr std::size_t kRoomForTheRest = 4096;
  std::size_t bytes = kRoomForTheRest;
  // Null or non-Record params get only the fixed allowance. Only top-level fields of kind
  // ByteArray are counted, each with 8 extra bytes, which is enough for a bin header. Example: one
  // 1 MiB byte array gives 4096 + 1048576 + 8 = 1052680.
  if (!aParams.isType(Kind::Record)) return bytes;
  for (const auto& field : aParams.asRecord()) {
    if (field.value.isType(Kind::ByteArray)) bytes += field.value.asByteArray().size() + 8;
  }
  return bytes;
}

}  // namespace

TBytes EncodeCallRequest(std::string_view aFunction, const RpcValue& aParams) {
  if (!aParams.isNull() && !aParams.isType(Kind::Record)) {
    throw EConvertError("Cannot encode remote call parameters of kind " +
                        std::string(aParams.typeName()) + ": a Record is expected");
  }
  TBytes body;
  // The bytes of large parameters are copied once into room set aside for
  // them, never into storage that grows (or faults in) piece by piece.
  ReserveForFill(body, EncodedSizeHint(aParams));
  // The map always announces two entries. Null params are written as an empty map, so the receiver
  // always finds a map. Other params are appended at depth 1 because they sit inside the body map,
  // so the nesting limit counts that map too.
  AppendRpcMapHeader(body, 2);
  AppendRpcString(body, kFunctionEntry);
  AppendRpcString(body, aFunction);
  AppendRpcString(body, kParamsEntry);
  if (aParams.isNull()) {
    AppendRpcMapHeader(body, 0);
  } else {
    AppendRpcValue(body, aParams, 1);
  }
  return body;
}

RpcCallRequest DecodeCallRequest(std::span<const std::uint8_t> aBody) {
  RpcValue value = DecodeBodyRecord(aBody, "request", kMaxCallRequestItems);
  RpcRecord& record = value.record();
  RpcValue* function = record.find(kFunctionEntry);
  if (function == nullptr) ThrowMalformed("request", "\"function\" is missing");
  // Decoding turns every str into WideString, so this is the only text kind a decoded "function"
  // can have.
  if (!function->isType(Kind::WideString)) {
    ThrowMalformed("request",
                   "\"function\" is " + std::string(function->typeName()) + ", not a str");
  }
  RpcCallRequest request;
  request.function = function->asString();
  RpcValue* params = record.find(kParamsEntry);
  // Both a missing "params" and a nil one become an empty Record, which matches what the encoder
  // writes for null params.
  if (params == nullptr || params->isNull()) {
    request.params.newRecord();
  } else if (params->isType(Kind::Record)) {
    request.params = std::move(*params);
  } else {
    ThrowMalformed("request", "\"params\" is " + std::string(params->typeName()) + ", not a map");
  }
  return request;
}

TBytes EncodeCallResult(const RpcValue& aResult) {
  TBytes body;
  AppendRpcMapHeader(body, 1);
  // An Exception result is sent as its text under "error", because the codec refuses to encode
  // Exception values.
  if (aResult.isType(Kind::Exception)) {
    AppendRpcString(body, kErrorEntry);
    AppendRpcString(body, aResult.asException());
  } else {
    AppendRpcString(body, kResultEntry);
    AppendRpcValue(body, aResult, 1);
  }
  return body;
}

RpcValue DecodeCallResponse(std::span<const std::uint8_t> aBody) {
  RpcValue value = DecodeBodyRecord(aBody, "response");
  RpcRecord& record = value.record();
  if (record.count() != 1) {
    ThrowMalformed("response",
                   "the body has " + std::to_string(record.count()) + " entries, not exactly one");
  }
  // A "result" entry is returned as it is, whatever its kind, null included.
  if (RpcValue* result = record.find(kResultEntry)) return std::move(*result);
  RpcValue* error = record.find(kErrorEntry);
  if (error == nullptr) {
    ThrowMalformed("response", "the entry is neither \"result\" nor \"error\"");
  }
  if (!error->isType(Kind::WideString)) {
    ThrowMalformed("response", "\"error\" is " + std::string(error->typeName()) + ", not a str");
  }
  return RpcValue::Exception(error->asString());
}

}  // namespace flk
