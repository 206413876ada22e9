// libFuzzer target: the input parsed as a signature, as the service parses
// one a client sent; when it parses, a delta of a small buffer against it,
// which must apply to a basis of the size the signature describes and give
// back the buffer's length. Only EDeltaError may come out of parsing.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "DeltaFuzzInput.h"
#include "delta/RsyncDelta.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::shared_ptr<const flk::delta::Signature> signature;
  try {
    signature = flk::delta::Signature::Parse({data, size});
  } catch (const flk::delta::EDeltaError&) {
    return 0;
  }
  // The buffer holds the fixed basis and the input itself, so that forged
  // sums of either can match.
  std::vector<std::uint8_t> buffer = flk::fuzz::DeltaFuzzBasis();
  buffer.insert(buffer.end(), data, data + std::min<std::size_t>(size, 16384));

  std::vector<std::uint8_t> delta;
  const flk::delta::Sink toDelta = [&delta](std::span<const std::uint8_t> bytes) {
    delta.insert(delta.end(), bytes.begin(), bytes.end());
  };
  flk::delta::DeltaMaker maker(signature);
  maker.add(buffer, toDelta);
  maker.finish(toDelta);

  // A copy names a block of the signature; what the basis holds is not
  // known here, so it reads as zeros.
  const std::int64_t basisSize = signature->blockCount() * signature->blockLength();
  flk::delta::Patcher patcher(
      [](std::int64_t, std::span<std::uint8_t> into) {
        std::memset(into.data(), 0, into.size());
        return into.size();
      },
      basisSize, static_cast<std::int64_t>(buffer.size()));
  const flk::delta::Sink drop = [](std::span<const std::uint8_t>) {};
  patcher.add(delta, drop);
  patcher.finish(drop);
  if (patcher.produced() != static_cast<std::int64_t>(buffer.size())) {
    std::fprintf(stderr, "the delta makes %lld bytes, not %zu\n",
                 static_cast<long long>(patcher.produced()), buffer.size());
    std::abort();
  }
  return 0;
}
