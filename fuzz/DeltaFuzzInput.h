#pragma once
// The fixed data the delta fuzz targets work against, shared with nothing
// else: the seed corpus in fuzz/corpus/fuzz_delta_patch/ holds deltas of
// files made from this basis.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace flk::fuzz {

// 8 KiB with little repetition, so that a delta copies from chosen places.
inline std::vector<std::uint8_t> DeltaFuzzBasis() {
  std::vector<std::uint8_t> basis(8192);
  std::uint32_t state = 2463534242u;
  for (auto& byte : basis) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    byte = static_cast<std::uint8_t>(state);
  }
  return basis;
}

// The most bytes a fuzzed delta may make.
inline constexpr std::int64_t kDeltaFuzzMaxOutput = 64 * 1024;

}  // namespace flk::fuzz
