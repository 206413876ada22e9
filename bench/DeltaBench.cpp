// The delta engine alone, in memory: the signature of a file of random bytes,
// a delta of the same file with 1 % changed in scattered 4 KiB blocks, its
// patch, a literal-only delta (no basis) and a delta of new bytes against the
// signature (nothing matches). Prints sizes and the throughput of each step
// in MB/s of the file's bytes, by processor time (the machine may be shared)
// and by wall time.
// Usage: flk_delta_bench [MiB]   (default 256)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <functional>
#include <random>
#include <vector>

#include "delta/RsyncDelta.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using flk::delta::Sink;

constexpr std::size_t kPiece = 4 * 1024 * 1024;  // bytes handed to a job at a time
constexpr std::size_t kChangedBlock = 4096;

Bytes RandomBytes(std::size_t size, std::mt19937_64& random) {
  Bytes bytes(size);
  for (std::size_t at = 0; at < size; at += 8) {
    const std::uint64_t value = random();
    std::memcpy(bytes.data() + at, &value, std::min<std::size_t>(8, size - at));
  }
  return bytes;
}

// Feeds `input` to `job` in pieces and finishes it.
template <class Job>
void Feed(Job& job, const Bytes& input, const Sink& out) {
  for (std::size_t at = 0; at < input.size(); at += kPiece) {
    job.add(std::span(input).subspan(at, std::min(kPiece, input.size() - at)), out);
  }
  job.finish(out);
}

Sink AppendTo(Bytes& bytes) {
  return [&bytes](std::span<const std::uint8_t> piece) {
    bytes.insert(bytes.end(), piece.begin(), piece.end());
  };
}

double ProcessorSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Runs `step` and prints its throughput over `bytes` bytes.
void Timed(const char* name, std::size_t bytes, const std::function<void()>& step) {
  const double processorStart = ProcessorSeconds();
  const auto wallStart = std::chrono::steady_clock::now();
  step();
  const double processor = ProcessorSeconds() - processorStart;
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - wallStart;
  const double megabytes = static_cast<double>(bytes) / 1e6;
  std::printf("%-28s %8.0f MB/s processor %8.0f MB/s wall\n", name, megabytes / processor,
              megabytes / wall.count());
}

}  // namespace

int main(int argc, char** argv) {
  const long mebibytes = argc > 1 ? std::atol(argv[1]) : 256;
  if (mebibytes <= 0) {
    std::fprintf(stderr, "usage: %s [MiB]\n", argv[0]);
    return 2;
  }
  try {
    const std::size_t size = static_cast<std::size_t>(mebibytes) << 20;
    std::mt19937_64 random(1);
    const Bytes oldFile = RandomBytes(size, random);
    Bytes newFile = oldFile;
    const std::size_t blocks = size / kChangedBlock;
    for (std::size_t block = 37; block < blocks; block += 100) {
      const Bytes fresh = RandomBytes(kChangedBlock, random);
      std::memcpy(newFile.data() + block * kChangedBlock, fresh.data(), kChangedBlock);
    }
    const Bytes unrelated = RandomBytes(size, random);

    Bytes signatureBytes;
    Timed("signature", size, [&] {
      flk::delta::SignatureMaker maker(
          static_cast<std::int64_t>(size),
          flk::delta::ChooseBlockLength(static_cast<std::int64_t>(size)), true);
      Feed(maker, oldFile, AppendTo(signatureBytes));
    });
    std::shared_ptr<const flk::delta::Signature> signature;
    Timed("parse (of signature bytes)", signatureBytes.size(),
          [&] { signature = flk::delta::Signature::Parse(signatureBytes); });
    Bytes delta;
    delta.reserve(size / 20);
    Timed("delta (1 % changed)", size, [&] {
      flk::delta::DeltaMaker maker(signature);
      Feed(maker, newFile, AppendTo(delta));
    });
    bool same = true;
    Timed("patch", size, [&] {
      std::size_t at = 0;
      flk::delta::Patcher patcher(
          [&oldFile](std::int64_t offset, std::span<std::uint8_t> into) {
            std::memcpy(into.data(), oldFile.data() + offset, into.size());
            return into.size();
          },
          static_cast<std::int64_t>(size), static_cast<std::int64_t>(size));
      Feed(patcher, delta, [&](std::span<const std::uint8_t> piece) {
        same = same && std::memcmp(piece.data(), newFile.data() + at, piece.size()) == 0;
        at += piece.size();
      });
      same = same && at == size;
    });
    std::size_t literalBytes = 0;
    const Sink countLiteral = [&literalBytes](std::span<const std::uint8_t> piece) {
      literalBytes += piece.size();
    };
    Timed("literal delta (no basis)", size, [&] {
      flk::delta::DeltaMaker maker(flk::delta::Signature::Empty());
      Feed(maker, newFile, countLiteral);
    });
    std::size_t unmatchedBytes = 0;
    Timed("delta (nothing matches)", size, [&] {
      flk::delta::DeltaMaker maker(signature);
      Feed(maker, unrelated, [&unmatchedBytes](std::span<const std::uint8_t> piece) {
        unmatchedBytes += piece.size();
      });
    });
    std::printf(
        "file %zu bytes, signature %zu bytes (%.2f %%), delta %zu bytes (%.2f %%), "
        "patched %s\n",
        size, signatureBytes.size(), 100.0 * static_cast<double>(signatureBytes.size()) / size,
        delta.size(), 100.0 * static_cast<double>(delta.size()) / size,
        same ? "equal" : "DIFFERENT");
    return same ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
