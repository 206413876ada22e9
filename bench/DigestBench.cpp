// Digests a file with the stream form of the digest helpers, the way the
// whole-file hash operations do (open, seek to the start, size -1, leave the
// position), and prints the digest text and the seconds it took.
// Usage: flk_digest_bench FILE md5|sha1|sha256
// bench/run-digest-bench drives it against `openssl dgst`.

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>

#include "base/Stream.h"
#include "hashing/HashingAlg.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s FILE md5|sha1|sha256\n", argv[0]);
    return 2;
  }
  const std::string name = argv[2];
  const int ordinal = name == "md5" ? 1 : name == "sha1" ? 2 : name == "sha256" ? 3 : 0;
  if (ordinal == 0) {
    std::fprintf(stderr, "unknown digest \"%s\"\n", argv[2]);
    return 2;
  }
  try {
    const auto start = std::chrono::steady_clock::now();
    flk::TFileStream file(argv[1], flk::TFileStream::Mode::OpenRead);
    file.SetPosition(0);
    const std::string text = flk::HashStreamWith(ordinal, file, -1, true);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    std::printf("%s %.6f\n", text.c_str(), elapsed.count());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
