// End-to-end transfer by remote calls: moves one whole file to or from a
// running flkd with the "download" call, or "uploadstart" and "uploadpart"
// calls, one part at a time on one connection, and prints how long the
// transfer took and how many bytes it moved. (The client's own transfer
// paths, parts in flight and the TCP channel, are measured through `flk`.)
//
//   flk_e2e_transfer_bench DIRECTION HOST PORT KEY REMOTE_PATH LOCAL_PATH
//     DIRECTION   download (REMOTE_PATH to LOCAL_PATH) or upload (LOCAL_PATH
//                 to REMOTE_PATH); the copy is created or emptied
//     KEY         the daemon's secure key
//     REMOTE_PATH the daemon's file as a local path (sent in the client's form)
//
// Parts are 4 MiB with MD5 digests: each downloaded part is checked against
// the digest the daemon sent with it, each uploaded part carries its digest
// for the daemon to check. The timed span runs from the first connection
// (logon with an empty password included) to the last part confirmed.
// After it, the SHA-256 of source and copy are compared (both paths are on
// this machine).
//
// Prints "seconds S", "bytes B" and "sha256 HEX"; exits with 1 when the
// transfer failed or the copy differs, 2 on a usage error.
//
//   flk_e2e_transfer_bench latency HOST PORT KEY CALLS
//
// Logs on (empty password) and makes CALLS "fileexists" calls of this
// program's file one after another on one keep-alive connection, each
// timed alone; prints "latency_median_us X" and "latency_p90_us Y" (the
// median and the 90th percentile, microseconds).

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/Stream.h"
#include "client/LocalFiles.h"
#include "client/ServerConnection.h"
#include "config/FLKDCommon.h"
#include "hashing/HashingAlg.h"
#include "hashing/HashThread.h"
#include "rpc/RpcValue.h"

namespace {

using namespace flk;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kPartSize = 4 * 1024 * 1024;

enum class Direction { Download, Upload, Latency };

struct Options {
  Direction direction = Direction::Download;
  client::ConnectionSettings connection;
  std::string remotePath;
  std::string localPath;
  std::int64_t calls = 0;  // latency: calls to time
};

// A whole decimal number in [aLow, aHigh], or nullopt.
std::optional<std::int64_t> ParseNumber(std::string_view aText, std::int64_t aLow, std::int64_t aHigh) {
  std::int64_t number = 0;
  const auto [end, error] = std::from_chars(aText.data(), aText.data() + aText.size(), number);
  if (error != std::errc() || end != aText.data() + aText.size() || number < aLow || number > aHigh) {
    return std::nullopt;
  }
  return number;
}

std::optional<Options> ParseOptions(int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  Options options;
  const std::string_view direction = argv[1];
  if (direction == "download") {
    options.direction = Direction::Download;
  } else if (direction == "upload") {
    options.direction = Direction::Upload;
  } else if (direction == "latency") {
    options.direction = Direction::Latency;
  } else {
    return std::nullopt;
  }
  if (argc != (options.direction == Direction::Latency ? 6 : 7)) return std::nullopt;
  options.connection.host = argv[2];
  const std::optional<std::int64_t> port = ParseNumber(argv[3], 1, 65535);
  if (!port) return std::nullopt;
  options.connection.port = static_cast<std::uint16_t>(*port);
  options.connection.secureKey = argv[4];
  if (options.direction == Direction::Latency) {
    const std::optional<std::int64_t> calls = ParseNumber(argv[5], 1, 100000000);
    if (!calls) return std::nullopt;
    options.calls = *calls;
    return options;
  }
  options.remotePath = argv[5];
  options.localPath = argv[6];
  return options;
}

std::int64_t PartCount(std::int64_t aFileSize) { return (aFileSize + kPartSize - 1) / kPartSize; }

// A connection logged on with an empty password (the bench daemon has none).
std::unique_ptr<client::ServerConnection> LoggedOn(const Options& aOptions) {
  auto connection = std::make_unique<client::ServerConnection>(aOptions.connection);
  if (!connection->logOn("")) throw std::runtime_error("the daemon refused the logon with an empty password");
  return connection;
}

void ExpectDigest(const std::string& aExpected, std::span<const std::uint8_t> aPart, std::int64_t aPartNumber) {
  if (TMD5Hash::Hash(aPart) != aExpected) {
    throw std::runtime_error("part " + std::to_string(aPartNumber) + " does not match its digest " + aExpected);
  }
}

std::int64_t Download(const Options& aOptions, TFileStream& aTarget) {
  const auto connection = LoggedOn(aOptions);
  const std::string name = EncodeRemoteFileName(aOptions.remotePath);
  std::int64_t bytes = 0;
  std::int64_t lastPart = std::numeric_limits<std::int64_t>::max();
  for (std::int64_t part = 1; part <= lastPart; ++part) {
    const RpcValue result = connection->call(
        "download", RecordOf({{"filename", RpcValue::WideString(name)},
                              {"part", RpcValue::LargeInt(part)},
                              {"size", RpcValue::LargeInt(kPartSize)},
                              {"hash", RpcValue::Integer(EHM_MD5)}}));
    const RpcRecord& record = result.asRecord();
    const TBytes& data = record.get("data").asByteArray();
    ExpectDigest(record.get("hash").asString(), data, part);
    client::WriteAt(aTarget.Handle(), data, (part - 1) * kPartSize, aTarget.FileName());
    bytes += static_cast<std::int64_t>(data.size());
    if (record.get("remaining").asLargeInt() <= 0) break;
    lastPart = std::max<std::int64_t>(1, PartCount(record.get("filesize").asLargeInt()));
  }
  return bytes;
}

std::int64_t Upload(const Options& aOptions, TFileStream& aSource) {
  const auto connection = LoggedOn(aOptions);
  const std::string name = EncodeRemoteFileName(aOptions.remotePath);
  const std::int64_t size = aSource.Size();
  connection->call("uploadstart", RecordOf({{"filename", RpcValue::WideString(name)}}));
  for (std::int64_t offset = 0; offset < size; offset += kPartSize) {
    TBytes part(static_cast<std::size_t>(std::min(kPartSize, size - offset)));
    client::ReadAt(aSource.Handle(), part, offset, aSource.FileName());
    std::string digest = TMD5Hash::Hash(part);
    connection->call("uploadpart", RecordOf({{"filename", RpcValue::WideString(name)},
                                             {"data", RpcValue::ByteArray(std::move(part))},
                                             {"pos", RpcValue::LargeInt(offset)},
                                             {"hash", RpcValue::String(std::move(digest))},
                                             {"hashmethod", RpcValue::Integer(EHM_MD5)}}));
  }
  return size;
}

// Times `aOptions.calls` sequential "fileexists" calls of a file that is
// there (this program); prints their median and 90th percentile.
void Latency(const Options& aOptions) {
  const auto connection = LoggedOn(aOptions);
  const std::string self = std::filesystem::canonical("/proc/self/exe").string();
  const RpcValue params = RecordOf({{"filename", RpcValue::WideString(EncodeRemoteFileName(self))}});
  std::vector<double> micros;
  micros.reserve(static_cast<std::size_t>(aOptions.calls));
  for (std::int64_t i = 0; i < aOptions.calls; ++i) {
    const auto start = Clock::now();
    const RpcValue found = connection->call("fileexists", params);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!found.asBoolean()) throw std::runtime_error("fileexists did not find this program's file");
  }
  std::sort(micros.begin(), micros.end());
  const auto at = [&](double aShare) {
    return micros[static_cast<std::size_t>(aShare * static_cast<double>(micros.size() - 1))];
  };
  std::printf("latency_median_us %.1f\nlatency_p90_us %.1f\n", at(0.5), at(0.9));
}

// Runs the transfer and returns the bytes it moved.
std::int64_t Transfer(const Options& aOptions) {
  if (aOptions.direction == Direction::Download) {
    TFileStream target(aOptions.localPath, TFileStream::Mode::Create);
    return Download(aOptions, target);
  }
  TFileStream source(aOptions.localPath, TFileStream::Mode::OpenRead);
  return Upload(aOptions, source);
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Options> options = ParseOptions(argc, argv);
  if (!options) {
    std::fprintf(stderr,
                 "usage: %s download|upload HOST PORT KEY REMOTE_PATH LOCAL_PATH\n"
                 "       %s latency HOST PORT KEY CALLS\n",
                 argv[0], argv[0]);
    return 2;
  }
  try {
    if (options->direction == Direction::Latency) {
      Latency(*options);
      return 0;
    }
    const auto start = Clock::now();
    const std::int64_t bytes = Transfer(*options);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

    const bool download = options->direction == Direction::Download;
    const std::string source = HashWholeFile(download ? options->remotePath : options->localPath, EHM_SHA256);
    const std::string copy = HashWholeFile(download ? options->localPath : options->remotePath, EHM_SHA256);
    if (source != copy) {
      std::fprintf(stderr, "the copy differs from the source (SHA-256 %s, not %s)\n", copy.c_str(), source.c_str());
      return 1;
    }
    std::printf("seconds %.6f\nbytes %lld\nsha256 %s\n", seconds, static_cast<long long>(bytes), copy.c_str());
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
}
