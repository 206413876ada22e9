// libFuzzer target: the remote-call body decoders (request and response)
// on any input, and a round trip of whatever they decode.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "RpcFuzzChecks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string failure = flk::fuzz::CheckCallInput({data, size});
  if (!failure.empty()) {
    std::fprintf(stderr, "%s\n", failure.c_str());
    std::abort();
  }
  return 0;
}
