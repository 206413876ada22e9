// Times the chunked transfers of the file service the way a client drives
// them, in parts of 4 MiB with MD5 digests, and prints the seconds the
// transfer took.
//   flk_transfer_bench download FILE
//     Download parts 1, 2, ... until the last one (stream output, as the
//     remote function "download" asks for them).
//   flk_transfer_bench digests SOURCE DIGESTS
//     Writes the MD5 digest text of each part of SOURCE to DIGESTS, one a
//     line: the client's work, done before the upload is timed.
//   flk_transfer_bench upload SOURCE TARGET DIGESTS
//     UploadStart TARGET, then UploadPart of each part of SOURCE at its
//     position with the part's digest from DIGESTS, which the service
//     verifies by reading the written range back. Reading SOURCE is timed.
//   flk_transfer_bench rewrite SOURCE TARGET DIGESTS
//     The same parts written over the existing TARGET without UploadStart,
//     so no new file pages are needed.
// bench/run-transfer-bench drives it against md5sum and dd.

#include <chrono>
#include <cstdio>
#include <exception>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/Stream.h"
#include "config/ServiceSettings.h"
#include "files/AppSrvFunctions.h"
#include "files/FileService.h"
#include "files/PosixFileSystem.h"
#include "files/SafeFilesList.h"
#include "hashing/HashingAlg.h"
#include "rpc/RpcValue.h"

namespace {

constexpr std::int64_t kPartSize = 4 * 1024 * 1024;

// The remote functions of a file service on this machine's disk, without a
// background hasher (the transfers need none). The settings folder is the
// program's own; the transfers never read it.
class BenchService {
 public:
  explicit BenchService(const std::string& settingsFolder)
      : settings_(settingsFolder),
        functions_(std::make_shared<flk::FileService>(flk::FileServiceEnvironment{
            disk_, settings_, std::make_shared<flk::TSafeFilesList>(disk_), nullptr})) {}

  flk::TAppSrvFunctions& functions() { return functions_; }

 private:
  flk::PosixFileSystem disk_;
  flk::SettingsStore settings_;
  flk::TAppSrvFunctions functions_;
};

std::string gSettingsFolder;

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

int Download(const std::string& file) {
  BenchService bench(gSettingsFolder);
  flk::TAppSrvFunctions& service = bench.functions();
  std::int64_t bytes = 0;
  const auto start = Clock::now();
  for (std::int64_t part = 1;; ++part) {
    flk::RpcValue result;
    service.Download(file, part, kPartSize, flk::EHM_MD5, flk::ESC_Never, "", 0, false, result);
    const flk::RpcRecord& record = result.asRecord();
    bytes += record.get("partsize").asLargeInt();
    if (record.get("remaining").asLargeInt() <= 0) break;
  }
  const double seconds = SecondsSince(start);
  std::printf("%.6f %lld\n", seconds, static_cast<long long>(bytes));
  return 0;
}

int Digests(const std::string& sourceName, const std::string& digestsName) {
  flk::TFileStream source(sourceName, flk::TFileStream::Mode::OpenRead);
  std::ofstream digests(digestsName);
  flk::TBytes part(static_cast<std::size_t>(kPartSize));
  while (const std::int64_t n = source.Read(part.data(), kPartSize)) {
    digests << flk::TMD5Hash::Hash(std::span(part.data(), static_cast<std::size_t>(n))) << "\n";
  }
  return digests ? 0 : 1;
}

int Upload(const std::string& sourceName, const std::string& target,
           const std::string& digestsName, bool startUpload) {
  std::vector<std::string> digests;
  std::ifstream digestsFile(digestsName);
  for (std::string line; std::getline(digestsFile, line);) digests.push_back(line);
  flk::TFileStream source(sourceName, flk::TFileStream::Mode::OpenRead);
  flk::TBytes part(static_cast<std::size_t>(kPartSize));

  BenchService bench(gSettingsFolder);
  flk::TAppSrvFunctions& service = bench.functions();
  const auto start = Clock::now();
  flk::RpcValue result;
  if (startUpload) {
    service.UploadStart(target, false, flk::EDM_None, "", "", flk::ESC_Never, 0, result);
  }
  std::int64_t position = 0;
  for (const std::string& digest : digests) {
    part.resize(static_cast<std::size_t>(kPartSize));
    part.resize(static_cast<std::size_t>(source.Read(part.data(), kPartSize)));
    service.UploadPart(target, part, position, digest, flk::EHM_MD5, result);
    if (!result.isNull()) {
      std::fprintf(stderr, "part at %lld: %s\n", static_cast<long long>(position),
                   result.asException().c_str());
      return 1;
    }
    position += static_cast<std::int64_t>(part.size());
  }
  const double seconds = SecondsSince(start);
  std::printf("%.6f %lld\n", seconds, static_cast<long long>(position));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  gSettingsFolder = flk::SettingsFolderOf(argc > 0 ? argv[0] : "");
  try {
    if (mode == "download" && argc == 3) return Download(argv[2]);
    if (mode == "digests" && argc == 4) return Digests(argv[2], argv[3]);
    if (mode == "upload" && argc == 5) return Upload(argv[2], argv[3], argv[4], true);
    if (mode == "rewrite" && argc == 5) return Upload(argv[2], argv[3], argv[4], false);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "usage: %s download FILE | digests SOURCE DIGESTS | upload SOURCE TARGET DIGESTS\n", argv[0]);
  return 2;
}
