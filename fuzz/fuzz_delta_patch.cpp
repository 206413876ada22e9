// libFuzzer target: the input as a delta applied to a small fixed basis with
// a small output limit, as the service applies a delta a client sent. Only
// EDeltaError may come out; the output never exceeds the limit.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "DeltaFuzzInput.h"
#include "delta/RsyncDelta.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::vector<std::uint8_t> basis = flk::fuzz::DeltaFuzzBasis();
  flk::delta::Patcher patcher(
      [](std::int64_t offset, std::span<std::uint8_t> into) {
        if (offset < 0 || static_cast<std::size_t>(offset) + into.size() > basis.size()) {
          std::fprintf(stderr, "the patcher read outside the basis\n");
          std::abort();
        }
        std::memcpy(into.data(), basis.data() + offset, into.size());
        return into.size();
      },
      static_cast<std::int64_t>(basis.size()), flk::fuzz::kDeltaFuzzMaxOutput);
  std::int64_t received = 0;
  const flk::delta::Sink sink = [&received](std::span<const std::uint8_t> bytes) {
    received += static_cast<std::int64_t>(bytes.size());
  };
  // Two pieces, so that commands are cut where the input says.
  const std::size_t half = size / 2;
  try {
    patcher.add({data, half}, sink);
    patcher.add({data + half, size - half}, sink);
    patcher.finish(sink);
  } catch (const flk::delta::EDeltaError&) {
  }
  if (received > flk::fuzz::kDeltaFuzzMaxOutput || received != patcher.produced()) {
    std::fprintf(stderr, "output beyond the limit or miscounted\n");
    std::abort();
  }
  return 0;
}
