// Lists one folder the way the "list" operation does and prints the number
// of entries and the seconds the listing took.
// Usage: flk_listing_bench FOLDER
// bench/run-listing-bench drives it against `ls -lU`.

#include <chrono>
#include <cstdio>
#include <exception>

#include "files/FilesFMX.h"
#include "rpc/RpcValue.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  try {
    const auto start = std::chrono::steady_clock::now();
    flk::RpcValue listing;
    flk::ListFolder(argv[1], listing);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    if (!listing.isType(flk::RpcValue::Kind::Array)) {
      std::fprintf(stderr, "%s is no readable folder (%s)\n", argv[1],
                   listing.asException().c_str());
      return 1;
    }
    std::printf("%zu %.6f\n", listing.asArray().count(), elapsed.count());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
