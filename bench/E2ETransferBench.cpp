// End-to-end transfer client: moves one whole file to or from a running
// flkd through one of its three transfer paths and prints how long the
// transfer took and how many bytes it moved.
//
//   flk_e2e_transfer_bench MODE DIRECTION HOST PORT KEY REMOTE_PATH LOCAL_PATH [INFLIGHT]
//     MODE       calls: "download" / "uploadstart" + "uploadpart" remote calls
//                http:  /DOWNLOADEX / "uploadstart" + /UPLOADEX requests,
//                       INFLIGHT parts at once (default 1), one connection each
//                tcp:   "downloadstart" / "uploadstart", then one whole-file
//                       transfer on the TCP transfer channel at PORT + 1
//     DIRECTION  download (REMOTE_PATH to LOCAL_PATH) or upload (LOCAL_PATH to
//                REMOTE_PATH); the copy is created or emptied
//     KEY        the daemon's secure key
//     REMOTE_PATH the daemon's file as a local path (sent in the client's form)
//
// Parts are 4 MiB with MD5 digests: each downloaded part is checked against
// the digest the daemon sent with it, each uploaded part carries its digest
// for the daemon to check. The timed span runs from the first connection
// (logon included) to the last byte confirmed. After it, the SHA-256 of
// source and copy are compared (both paths are on this machine).
//
// Prints "seconds S", "bytes B" and "sha256 HEX"; exits with 1 when the
// transfer failed or the copy differs, 2 on a usage error.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/Base64.h"
#include "base/Exception.h"
#include "base/Stream.h"
#include "config/FLKDCommon.h"
#include "hashing/HashingAlg.h"
#include "hashing/HashThread.h"
#include "net/TcpConnection.h"
#include "rpc/RpcClient.h"
#include "rpc/RpcValue.h"
#include "support/RpcParams.h"

namespace {

using namespace flk;
using Clock = std::chrono::steady_clock;
using test::Params;

constexpr std::int64_t kPartSize = 4 * 1024 * 1024;
constexpr int kMaxInFlight = 64;
// What the TCP channel's secret line must echo.
constexpr char kTransferSecret[] = "e2e-transfer-bench";

enum class Mode { Calls, Http, Tcp };
enum class Direction { Download, Upload };

struct Options {
  Mode mode = Mode::Calls;
  Direction direction = Direction::Download;
  std::string host;
  std::uint16_t port = 0;
  std::string key;
  std::string remotePath;
  std::string localPath;
  int inFlight = 1;
};

std::optional<Options> ParseOptions(int argc, char** argv) {
  if (argc != 8 && argc != 9) return std::nullopt;
  Options options;
  const std::string mode = argv[1];
  const std::string direction = argv[2];
  if (mode == "calls") {
    options.mode = Mode::Calls;
  } else if (mode == "http") {
    options.mode = Mode::Http;
  } else if (mode == "tcp") {
    options.mode = Mode::Tcp;
  } else {
    return std::nullopt;
  }
  if (direction == "download") {
    options.direction = Direction::Download;
  } else if (direction == "upload") {
    options.direction = Direction::Upload;
  } else {
    return std::nullopt;
  }
  options.host = argv[3];
  const int port = std::atoi(argv[4]);
  if (port < 1 || port > 65534) return std::nullopt;
  options.port = static_cast<std::uint16_t>(port);
  options.key = argv[5];
  options.remotePath = argv[6];
  options.localPath = argv[7];
  if (argc == 9) {
    options.inFlight = std::atoi(argv[8]);
    if (options.inFlight < 1 || options.inFlight > kMaxInFlight) return std::nullopt;
    if (options.inFlight > 1 && options.mode != Mode::Http) return std::nullopt;
  }
  return options;
}

// ---------------------------------------------------------------- local files

// Reads exactly `aSize` bytes at `aOffset`, or throws.
void ReadAt(int aFd, std::uint8_t* aTarget, std::size_t aSize, std::int64_t aOffset) {
  while (aSize > 0) {
    const ssize_t n = ::pread(aFd, aTarget, aSize, aOffset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("cannot read the local file: " + SystemErrorText(n < 0 ? errno : EIO));
    aTarget += n;
    aSize -= static_cast<std::size_t>(n);
    aOffset += n;
  }
}

void WriteAt(int aFd, std::span<const std::uint8_t> aBytes, std::int64_t aOffset) {
  while (!aBytes.empty()) {
    const ssize_t n = ::pwrite(aFd, aBytes.data(), aBytes.size(), aOffset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error("cannot write the local file: " + SystemErrorText(errno));
    aBytes = aBytes.subspan(static_cast<std::size_t>(n));
    aOffset += n;
  }
}

TBytes ReadPart(int aFd, std::int64_t aOffset, std::int64_t aFileSize) {
  TBytes part(static_cast<std::size_t>(std::min(kPartSize, aFileSize - aOffset)));
  ReadAt(aFd, part.data(), part.size(), aOffset);
  return part;
}

std::int64_t PartCount(std::int64_t aFileSize) { return (aFileSize + kPartSize - 1) / kPartSize; }

// ---------------------------------------------------------------- the daemon

// A client with its own connection. The first one logs on (the daemon has no
// password set); the others join its session.
std::unique_ptr<RpcClient> Client(const Options& aOptions, const std::string& aSessionId = {}) {
  RpcClientSettings settings;
  settings.host = aOptions.host;
  settings.port = aOptions.port;
  settings.secureKey = aOptions.key;
  auto client = std::make_unique<RpcClient>(settings);
  if (!aSessionId.empty()) {
    client->setSessionId(aSessionId);
    client->connect();
    return client;
  }
  const RpcValue loggedOn = client->call(
      "logon", Params({{"password", RpcValue::WideString("")}, {"action", RpcValue::WideString("LOGIN")}}));
  if (!loggedOn.asBoolean()) throw std::runtime_error("the daemon refused the logon with an empty password");
  return client;
}

std::string RemoteName(const Options& aOptions) { return EncodeRemoteFileName(aOptions.remotePath); }

void ExpectDigest(const std::string& aExpected, std::span<const std::uint8_t> aPart, std::int64_t aPartNumber) {
  if (TMD5Hash::Hash(aPart) != aExpected) {
    throw std::runtime_error("part " + std::to_string(aPartNumber) + " does not match its digest " + aExpected);
  }
}

std::int64_t HeaderInt64(const HttpResponse& aResponse, const char* aName) {
  const std::string text = aResponse.headers.get(aName);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
    throw std::runtime_error(std::string("malformed \"") + aName + "\" header: \"" + text + "\"");
  }
  return value;
}

// ---------------------------------------------------------------- remote calls

std::int64_t DownloadByCalls(const Options& aOptions, int aTarget) {
  auto client = Client(aOptions);
  const std::string name = RemoteName(aOptions);
  std::int64_t bytes = 0;
  std::int64_t lastPart = std::numeric_limits<std::int64_t>::max();
  for (std::int64_t part = 1; part <= lastPart; ++part) {
    const RpcValue result = client->call(
        "download", Params({{"filename", RpcValue::WideString(name)},
                            {"part", RpcValue::LargeInt(part)},
                            {"size", RpcValue::LargeInt(kPartSize)},
                            {"hash", RpcValue::Integer(EHM_MD5)}}));
    const RpcRecord& record = result.asRecord();
    const TBytes& data = record.get("data").asByteArray();
    ExpectDigest(record.get("hash").asString(), data, part);
    WriteAt(aTarget, data, (part - 1) * kPartSize);
    bytes += static_cast<std::int64_t>(data.size());
    if (record.get("remaining").asLargeInt() <= 0) break;
    lastPart = std::max<std::int64_t>(1, PartCount(record.get("filesize").asLargeInt()));
  }
  return bytes;
}

std::int64_t UploadByCalls(const Options& aOptions, int aSource, std::int64_t aSize) {
  auto client = Client(aOptions);
  const std::string name = RemoteName(aOptions);
  client->call("uploadstart", Params({{"filename", RpcValue::WideString(name)}}));
  for (std::int64_t offset = 0; offset < aSize; offset += kPartSize) {
    TBytes part = ReadPart(aSource, offset, aSize);
    std::string digest = TMD5Hash::Hash(part);
    client->call("uploadpart", Params({{"filename", RpcValue::WideString(name)},
                                       {"data", RpcValue::ByteArray(std::move(part))},
                                       {"pos", RpcValue::LargeInt(offset)},
                                       {"hash", RpcValue::String(std::move(digest))},
                                       {"hashmethod", RpcValue::Integer(EHM_MD5)}}));
  }
  return aSize;
}

// ---------------------------------------------------------------- raw HTTP requests

void ExpectNoException(const HttpResponse& aResponse) {
  if (const std::optional<std::string> error = aResponse.headers.find("exception")) {
    throw std::runtime_error("the daemon answered: " + Base64Decode(*error).value_or(*error));
  }
}

// Runs `aWork(client, failed)` on `aOptions.inFlight` threads, each with its
// own client (the first thread uses `aFirst`, the others join its session),
// and rethrows the first failure; `failed` tells the others to stop early.
template <class Work>
void InFlight(const Options& aOptions, RpcClient& aFirst, Work aWork) {
  const std::string session = aFirst.sessionId();
  std::mutex failureLock;
  std::exception_ptr failure;
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < aOptions.inFlight; ++i) {
    threads.emplace_back([&, i] {
      try {
        const std::unique_ptr<RpcClient> own = i == 0 ? nullptr : Client(aOptions, session);
        aWork(own ? *own : aFirst, failed);
      } catch (...) {
        failed = true;
        std::lock_guard lock(failureLock);
        if (!failure) failure = std::current_exception();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  if (failure) std::rethrow_exception(failure);
}

std::int64_t DownloadByRequests(const Options& aOptions, int aTarget) {
  const std::string name = Base64Encode(RemoteName(aOptions));
  std::atomic<std::int64_t> nextPart{1};
  // Unknown until the first answer tells the file size; claims stop there.
  std::atomic<std::int64_t> lastPart{std::numeric_limits<std::int64_t>::max()};
  std::atomic<std::int64_t> bytes{0};
  std::atomic<std::int64_t> fileSize{-1};
  const auto first = Client(aOptions);
  InFlight(aOptions, *first, [&](RpcClient& aClient, const std::atomic<bool>& aFailed) {
    for (std::int64_t part = nextPart++; part <= lastPart && !aFailed; part = nextPart++) {
      HttpHeaders headers;
      headers.set("filename", name);
      headers.set("part", std::to_string(part));
      headers.set("size", std::to_string(kPartSize));
      headers.set("hash", std::to_string(EHM_MD5));
      headers.set("ntfssectype", "0");
      const HttpResponse response = aClient.request("GET", "/DOWNLOADEX", headers);
      ExpectNoException(response);
      const std::int64_t size = HeaderInt64(response, "filesize");
      if (HeaderInt64(response, "partsize") != static_cast<std::int64_t>(response.body.size())) {
        throw std::runtime_error("part " + std::to_string(part) + ": the body is not as long as partsize says");
      }
      ExpectDigest(response.headers.get("hash"), response.body, part);
      WriteAt(aTarget, response.body, (part - 1) * kPartSize);
      bytes += static_cast<std::int64_t>(response.body.size());
      fileSize = size;
      lastPart = std::max<std::int64_t>(1, PartCount(size));
    }
  });
  if (bytes != fileSize) throw std::runtime_error("the parts do not add up to the file size");
  return bytes;
}

std::int64_t UploadByRequests(const Options& aOptions, int aSource, std::int64_t aSize) {
  const std::string name = RemoteName(aOptions);
  const auto first = Client(aOptions);
  first->call("uploadstart", Params({{"filename", RpcValue::WideString(name)}}));
  const std::string encodedName = Base64Encode(name);
  const std::int64_t parts = PartCount(aSize);
  std::atomic<std::int64_t> nextPart{0};
  InFlight(aOptions, *first, [&](RpcClient& aClient, const std::atomic<bool>& aFailed) {
    for (std::int64_t part = nextPart++; part < parts && !aFailed; part = nextPart++) {
      const std::int64_t offset = part * kPartSize;
      TBytes body = ReadPart(aSource, offset, aSize);
      HttpHeaders headers;
      headers.set("filename", encodedName);
      headers.set("pos", std::to_string(offset));
      headers.set("hash", TMD5Hash::Hash(body));
      headers.set("hashmethod", std::to_string(EHM_MD5));
      ExpectNoException(aClient.request("PUT", "/UPLOADEX", headers, std::move(body)));
    }
  });
  return aSize;
}

// ---------------------------------------------------------------- TCP channel

// Opens the channel, sends the command and the session, checks the secret
// and names the file.
std::unique_ptr<net::TcpConnection> BeginTransfer(RpcClient& aClient, const Options& aOptions,
                                                  const char* aCommand) {
  auto channel = aClient.openTransferChannel(static_cast<std::uint16_t>(aOptions.port + 1));
  channel->WriteLn(aCommand);
  channel->WriteLn(aClient.sessionId());
  const std::string secret = channel->ReadLn();
  if (secret != kTransferSecret) throw std::runtime_error("the transfer channel answered: " + secret);
  channel->WriteLn(Base64Encode(RemoteName(aOptions)));
  return channel;
}

void ExpectOk(net::TcpConnection& aChannel) {
  const std::string reply = aChannel.ReadLn();
  if (reply != "OK") throw std::runtime_error("the transfer channel answered: " + reply);
}

std::int64_t DownloadByChannel(const Options& aOptions, TFileStream& aTarget) {
  auto client = Client(aOptions);
  client->call("downloadstart", Params({{"secret", RpcValue::WideString(kTransferSecret)},
                                        {"filename", RpcValue::WideString(RemoteName(aOptions))}}));
  auto channel = BeginTransfer(*client, aOptions, "/DOWNLOADEX");
  channel->ReadStream(aTarget);
  ExpectOk(*channel);
  return aTarget.Size();
}

std::int64_t UploadByChannel(const Options& aOptions, TFileStream& aSource) {
  auto client = Client(aOptions);
  client->call("uploadstart", Params({{"secret", RpcValue::WideString(kTransferSecret)},
                                      {"filename", RpcValue::WideString(RemoteName(aOptions))}}));
  auto channel = BeginTransfer(*client, aOptions, "/UPLOADEX");
  const std::int64_t size = aSource.Size();
  channel->WriteInt64(size);
  channel->WriteStream(aSource, size);
  ExpectOk(*channel);
  return size;
}

// ---------------------------------------------------------------- main

// Runs the transfer and returns the bytes it moved.
std::int64_t Transfer(const Options& aOptions) {
  if (aOptions.direction == Direction::Download) {
    TFileStream target(aOptions.localPath, TFileStream::Mode::Create);
    if (aOptions.mode == Mode::Calls) return DownloadByCalls(aOptions, target.Handle());
    if (aOptions.mode == Mode::Http) return DownloadByRequests(aOptions, target.Handle());
    return DownloadByChannel(aOptions, target);
  }
  TFileStream source(aOptions.localPath, TFileStream::Mode::OpenRead);
  if (aOptions.mode == Mode::Calls) return UploadByCalls(aOptions, source.Handle(), source.Size());
  if (aOptions.mode == Mode::Http) return UploadByRequests(aOptions, source.Handle(), source.Size());
  return UploadByChannel(aOptions, source);
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Options> options = ParseOptions(argc, argv);
  if (!options) {
    std::fprintf(stderr,
                 "usage: %s calls|http|tcp download|upload HOST PORT KEY REMOTE_PATH LOCAL_PATH [INFLIGHT]\n"
                 "  INFLIGHT (http only): parts at once, 1 to %d\n",
                 argv[0], kMaxInFlight);
    return 2;
  }
  try {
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
