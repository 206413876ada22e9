#pragma once
// The bodies of a remote call, in the MessagePack form of RpcCodec.h:
//   request   {"function": str, "params": map}
//   response  {"result": value}  or  {"error": str}
//
// Decoding matches the entry names without regard to ASCII case, as records
// match field names. Failures of the body's own MessagePack are the
// ERpcDecodeError of DecodeRpcValue; a body that decodes but is not the
// expected map throws ERpcDecodeError too, naming what is wrong, e.g.
//   Remote call request: "function" is missing
//
// Thread safety: the functions share no state.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/Stream.h"
#include "rpc/RpcValue.h"

namespace flk {

// Most values a call request may hold in all. No remote function takes more
// than a few parameters; the limit keeps a small body from costing the
// server much memory.
inline constexpr std::size_t kMaxCallRequestItems = 65536;

struct RpcCallRequest {
  std::string function;
  RpcValue params;  // always a Record, empty when the request had none
};

// The request body calling `aFunction` with the named parameters of
// `aParams`, a Record (null stands for no parameters). Throws EConvertError
// when `aParams` is any other kind, and for what EncodeRpcValue refuses
// (the parameters count as nested in the body's map).
TBytes EncodeCallRequest(std::string_view aFunction, const RpcValue& aParams);

// The call a request body asks for. Throws ERpcDecodeError unless the body
// is a map with a str "function" holding at most kMaxCallRequestItems
// values; "params" that is absent or nil gives an
// empty Record, any other kind but a map is refused. Other entries are
// ignored.
RpcCallRequest DecodeCallRequest(std::span<const std::uint8_t> aBody);

// The response body of a call that produced `aResult`: {"error": text} for
// an Exception value, {"result": value} for every other kind. Throws as
// EncodeRpcValue for a result it refuses.
TBytes EncodeCallResult(const RpcValue& aResult);

// What a response body carries: its "result" value, or an Exception value
// holding the text of its "error". Throws ERpcDecodeError unless the body is
// a map with exactly one entry, "result" or a str "error".
RpcValue DecodeCallResponse(std::span<const std::uint8_t> aBody);

}  // namespace flk
