#include "RpcFuzzChecks.h"

#include <cmath>
#include <exception>
#include <limits>

#include "rpc/RpcCodec.h"
#include "rpc/RpcMessages.h"

namespace flk::fuzz {

namespace {

using Kind = RpcValue::Kind;

// How far a date-time may move through encoding and decoding: the encoding
// rounds to the microsecond, and each direction's arithmetic on day numbers
// may be a few units in the last place off.
bool CloseDateTimes(TDateTime a, TDateTime b) {
  constexpr double kMicrosecondInDays = 1e-6 / 86400;
  constexpr int kArithmeticUlps = 8;
  const double larger = std::fmax(std::fabs(a), std::fabs(b));
  const double ulp = std::nextafter(larger, std::numeric_limits<double>::infinity()) - larger;
  return std::fabs(a - b) <= kMicrosecondInDays + kArithmeticUlps * ulp;
}

// Equality that also requires field names in the same case, which
// operator== does not look at.
bool SameValue(const RpcValue& a, const RpcValue& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::DateTime: return CloseDateTimes(a.asDateTime(), b.asDateTime());
    case Kind::Record: {
      const RpcRecord& x = a.asRecord();
      const RpcRecord& y = b.asRecord();
      if (x.count() != y.count()) return false;
      for (std::size_t i = 0; i < x.count(); ++i) {
        if (x.nameAt(i) != y.nameAt(i) || !SameValue(x.valueAt(i), y.valueAt(i))) return false;
      }
      return true;
    }
    case Kind::Array: {
      const RpcArray& x = a.asArray();
      const RpcArray& y = b.asArray();
      if (x.count() != y.count()) return false;
      for (std::size_t i = 0; i < x.count(); ++i) {
        if (!SameValue(x.at(i), y.at(i))) return false;
      }
      return true;
    }
    default: return a == b;
  }
}

// Runs `decode` on the input and, when it gives a result, `roundTrip` on
// that. ERpcDecodeError from the first decoding is a pass; any other
// exception, anywhere, is a failure.
template <class Decode, class RoundTrip>
std::string Check(const char* what, std::span<const std::uint8_t> input, Decode decode,
                  RoundTrip roundTrip) {
  try {
    auto decoded = decode(input);
    try {
      return roundTrip(decoded) ? std::string()
                                : std::string(what) + ": round trip changed the value";
    } catch (const std::exception& e) {
      return std::string(what) + ": round trip threw: " + e.what();
    }
  } catch (const ERpcDecodeError&) {
    return {};
  } catch (const std::exception& e) {
    return std::string(what) + ": decoding threw something other than ERpcDecodeError: " + e.what();
  }
}

}  // namespace

// The round trips below compare the second pass with the first: encoding
// writes every text as valid UTF-8, so a decoded text with stray bytes comes
// back once changed and from then on unchanged.
std::string CheckValueInput(std::span<const std::uint8_t> aInput) {
  const auto decode = [](std::span<const std::uint8_t> bytes) { return DecodeRpcValue(bytes); };
  return Check("DecodeRpcValue", aInput, decode, [](const RpcValue& value) {
    const RpcValue once = DecodeRpcValue(EncodeRpcValue(value));
    return SameValue(DecodeRpcValue(EncodeRpcValue(once)), once);
  });
}

std::string CheckCallInput(std::span<const std::uint8_t> aInput) {
  std::string failure =
      Check("DecodeCallRequest", aInput, DecodeCallRequest, [](const RpcCallRequest& call) {
        const RpcCallRequest once = DecodeCallRequest(EncodeCallRequest(call.function, call.params));
        const RpcCallRequest again = DecodeCallRequest(EncodeCallRequest(once.function, once.params));
        return again.function == once.function && SameValue(again.params, once.params);
      });
  if (!failure.empty()) return failure;
  return Check("DecodeCallResponse", aInput, DecodeCallResponse, [](const RpcValue& result) {
    const RpcValue once = DecodeCallResponse(EncodeCallResult(result));
    return SameValue(DecodeCallResponse(EncodeCallResult(once)), once);
  });
}

}  // namespace flk::fuzz
