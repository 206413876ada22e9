// The raw part transfers /DOWNLOADEX and /UPLOADEX through the real client
// over TLS on loopback, and the download answer's headers on their own.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <clocale>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <locale>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/Base64.h"
#include "base/Text.h"
#include "config/FLKDCommon.h"
#include "hashing/HashingAlg.h"
#include "rpc/TransferLimits.h"
#include "server/HttpTransferEndpoints.h"
#include "server/ModuleFixture.h"
#include "support/Process.h"

namespace flk {
namespace {

using namespace std::string_literals;

constexpr std::size_t kMiB = 1024 * 1024;

// Draws eight bytes at a time from a 64-bit Mersenne Twister seeded with aSeed, so the same size
// and seed always give the same bytes. The last draw is cut to what is left: a size of 300 takes
// 38 draws, and the last one copies only 4 bytes.
TBytes RandomBytes(std::size_t aSize, std::uint64_t aSeed) {
  std::mt19937_64 random(aSeed);
  TBytes bytes(aSize);
  for (std::size_t i = 0; i < aSize; i += 8) {
    const std::uint64_t word = random();
    std::memcpy(bytes.data() + i, &word, std::min<std::size_t>(8, aSize - i));
  }
  return bytes;
}

// Copies the characters as they are into a byte buffer. Zero bytes inside the view are kept, which
// matters for the "s" literals further down.
TBytes Bytes(std::string_view aText) { return TBytes(aText.begin(), aText.end()); }

// Creates the file or truncates it, so reusing a path leaves no old tail behind. A failed write is
// a fatal gtest failure, but the return it causes ends only this helper and not the calling test.
void WriteBytes(const std::string& aPath, const TBytes& aBytes) {
  std::ofstream file(aPath, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(aBytes.data()), static_cast<std::streamsize>(aBytes.size()));
  ASSERT_TRUE(file.good()) << aPath;
}

// Runs the system sha256sum tool and keeps the first 64 characters of its output, which are the
// hex digest before the file name. A nonzero exit is recorded as a failure, but the substring is
// still returned. Comparing digests this way avoids holding two large files in memory for the
// comparison.
std::string Sha256Sum(const std::string& aPath) {
  const test::ProcessResult result = test::RunProcess("/usr/bin/sha256sum", {aPath});
  EXPECT_EQ(result.exitStatus, 0) << result.output;
  return result.output.substr(0, 64);
}

// The decoded "exception" header; empty when the answer has none.
std::string ExceptionText(const HttpResponse& aResponse) {
  const std::optional<std::string> header = aResponse.headers.find("exception");
  if (!header) return {};
  // A value that is not Base64 gives readable marker text holding the raw header instead of an
  // error, so the comparison fails and shows what the server sent.
  return Base64Decode(*header).value_or("<not Base64: " + *header + ">");
}

// Builds a complete, valid /DOWNLOADEX header set. The name is put into client form by
// EncodeRemoteFileName and then Base64-encoded, part and size are sent in decimal, the hash method
// as its enum number, and ntfssectype is fixed at 0. Tests start from this set and override or
// remove one field.
HttpHeaders DownloadHeaders(const std::string& aLocalPath, std::int64_t aPart, std::int64_t aSize,
                            EHashMethod aHash = EHM_None) {
  HttpHeaders headers;
  headers.set("filename", Base64Encode(EncodeRemoteFileName(aLocalPath)));
  headers.set("part", std::to_string(aPart));
  headers.set("size", std::to_string(aSize));
  headers.set("hash", std::to_string(aHash));
  headers.set("ntfssectype", "0");
  return headers;
}

// Builds the /UPLOADEX header set. By default it sends an empty digest with EHM_None, so no check
// of the written bytes is asked for.
HttpHeaders UploadHeaders(const std::string& aLocalPath, std::int64_t aPos, const std::string& aHash = "",
                          EHashMethod aMethod = EHM_None) {
  HttpHeaders headers;
  headers.set("filename", Base64Encode(EncodeRemoteFileName(aLocalPath)));
  headers.set("pos", std::to_string(aPos));
  headers.set("hash", aHash);
  headers.set("hashmethod", std::to_string(aMethod));
  return headers;
}

// A download sends no body; everything travels in the headers.
HttpResponse Download(RpcClient& aClient, const std::string& aLocalPath, std::int64_t aPart,
                      std::int64_t aSize, EHashMethod aHash = EHM_None) {
  return aClient.request("GET", "/DOWNLOADEX", DownloadHeaders(aLocalPath, aPart, aSize, aHash));
}

// Uploads `aBody` at `aPos` with its digest when `aMethod` names one.
HttpResponse Upload(RpcClient& aClient, const std::string& aLocalPath, TBytes aBody, std::int64_t aPos,
                    EHashMethod aMethod = EHM_None) {
  // The digest is taken before the next line moves the body into the request, so it covers exactly
  // the bytes that are sent.
  const std::string hash = aMethod == EHM_None ? "" : HashBytesWith(aMethod, aBody);
  return aClient.request("PUT", "/UPLOADEX", UploadHeaders(aLocalPath, aPos, hash, aMethod), std::move(aBody));
}

// These are the four headers that forbid caching. aCase only labels failures so that loop
// iterations can be told apart.
void ExpectCacheHeaders(const HttpResponse& aResponse, const std::string& aCase) {
  EXPECT_EQ(aResponse.headers.get("Cache-Control"), "no-cache, no-store, must-revalidate") << aCase;
  EXPECT_EQ(aResponse.headers.get("Pragma"), "no-cache") << aCase;
  EXPECT_EQ(aResponse.headers.get("Expires"), "0") << aCase;
  EXPECT_EQ(aResponse.headers.get("Vary"), "*") << aCase;
}

// Runs `aWork(client, index)` on one thread per client and waits for all.
void InParallel(const std::vector<std::unique_ptr<RpcClient>>& aClients,
                const std::function<void(RpcClient&, std::size_t)>& aWork) {
  // Each thread captures aWork and aClients by reference. This is sound only because every thread
  // is joined before this function returns.
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < aClients.size(); ++i) {
    threads.emplace_back([&, i] {
      // An exception escaping a std::thread would call std::terminate and kill the whole test
      // binary, so each one is recorded as a failure for its client instead. A gtest ASSERT inside
      // aWork returns only from that thread's call.
      try {
        aWork(*aClients[i], i);
      } catch (const std::exception& error) {
        ADD_FAILURE() << "client " << i << ": " << error.what();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
}

// One or more decimal digits and nothing else.
bool IsDigits(std::string_view aText) {
  // The empty text is rejected first, so callers may read front() after a true result.
  return !aText.empty() && aText.find_first_not_of("0123456789") == std::string_view::npos;
}

// A positive decimal number without exponent or leading zero: digits, then
// optionally a point and more digits.
bool IsPlainDecimal(std::string_view aText) {
  // For example, "43846.5" splits into "43846" and "5" and passes. "0.5" fails on the leading
  // zero, "43846,5" fails because the comma stays inside the whole part, and "43846." fails
  // because its fraction is empty. The front() check is reached only after IsDigits has rejected
  // an empty whole part.
  const std::size_t point = aText.find('.');
  const std::string_view whole = aText.substr(0, point);
  if (!IsDigits(whole) || whole.front() == '0') return false;
  return point == std::string_view::npos || IsDigits(aText.substr(point + 1));
}

// While it lives, the global C++ locale writes numbers with a decimal comma,
// and so does the C library where a locale with a comma is installed.
class CommaLocale {
 public:
  // The locale keeps the classic facets and swaps in only a numpunct that returns ',', and the
  // locale takes ownership of the new facet. std::locale::global returns the locale it replaces,
  // which is kept for the destructor.
  CommaLocale() : previous_(std::locale::global(std::locale(std::locale::classic(), new CommaPoint))) {
    // Tries several named C locales and stops at the first one that is installed. If none is
    // installed, the C library keeps its point and only C++ streams use the comma.
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "ru_RU.UTF-8"}) {
      if (std::setlocale(LC_NUMERIC, name) != nullptr) break;
    }
  }
  // LC_NUMERIC is set to "C" rather than to whatever it was before. The C++ global locale gets
  // back the exact locale that was saved.
  ~CommaLocale() {
    std::setlocale(LC_NUMERIC, "C");
    std::locale::global(previous_);
  }
  // Copying is forbidden so that the global state is put back only once.
  CommaLocale(const CommaLocale&) = delete;
  CommaLocale& operator=(const CommaLocale&) = delete;

 private:
  struct CommaPoint : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
  };
  std::locale previous_;
};

// SetUp starts the module before the first client connects and logs that client on, so every test
// begins with one ready session in client_. Further sessions come from LoggedOnClient or
// LoggedOnClients.
class HttpTransfer : public test::ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    StartModule();
    client_ = LoggedOnClient();
  }

  std::unique_ptr<RpcClient> LoggedOnClient() const {
    std::unique_ptr<RpcClient> client = NewClient();
    LogOn(*client);
    return client;
  }

  std::vector<std::unique_ptr<RpcClient>> LoggedOnClients(std::size_t aCount) const {
    std::vector<std::unique_ptr<RpcClient>> clients;
    for (std::size_t i = 0; i < aCount; ++i) clients.push_back(LoggedOnClient());
    return clients;
  }

  // Uploading to a file that does not exist needs this "uploadstart" call first.
  // UploadToAFileThatWasNotStartedFails shows the error that follows without it.
  void StartUpload(RpcClient& aClient, const std::string& aLocalPath) const {
    aClient.call("uploadstart", test::Params({{"filename", RpcValue::WideString(ClientName(aLocalPath))}}));
  }

  std::unique_ptr<RpcClient> client_;
};

// The path match ignores case, the method and any query string. An extra segment, a trailing slash
// or a longer name gives 404.
TEST_F(HttpTransfer, TakesBothPathsInAnyCaseWithAnyMethodAndQuery) {
  struct Case {
    const char* method;
    const char* target;
    bool taken;
  };
  const Case cases[] = {
      {"GET", "/DOWNLOADEX", true},       {"POST", "/downloadex", true},
      {"DELETE", "/DownLoadEx?part=1", true}, {"PUT", "/UPLOADEX", true},
      {"GET", "/uploadex", true},         {"OPTIONS", "/UpLoadEx?x", true},
      {"GET", "/DOWNLOADEX/x", false},    {"GET", "/DOWNLOADEXX", false},
      {"PUT", "/UPLOADEX/", false},       {"GET", "/", false},
  };
  for (const Case& c : cases) {
    const std::string name = std::string(c.method) + " " + c.target;
    // The request carries no headers at all, so any request that is taken stops at the first
    // header it checks.
    const HttpResponse response = client_->request(c.method, c.target, {});
    EXPECT_EQ(response.status, c.taken ? 200 : 404) << name;
    // A taken request passes the session check and then misses its headers.
    EXPECT_EQ(ExceptionText(response), c.taken ? R"(Missing request header "filename")" : "") << name;
  }
}

// For 300 bytes in parts of 128, part 1 covers bytes 0 to 127 and leaves 300 - 128 = 172. Part 3
// starts at byte 256, so it holds 44 bytes and leaves 0.
TEST_F(HttpTransfer, DownloadSendsThePartWithItsResultHeaders) {
  const TBytes content = RandomBytes(300, 1);
  const std::string path = Path("file.bin");
  WriteBytes(path, content);

  const HttpResponse first = Download(*client_, path, 1, 128, EHM_MD5);
  EXPECT_EQ(ExceptionText(first), "");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, TBytes(content.begin(), content.begin() + 128));
  EXPECT_EQ(first.headers.get("Content-Length"), "128");
  EXPECT_EQ(first.headers.get("shadowcopymode"), "2");
  EXPECT_EQ(first.headers.get("hash"), HashBytesWith(EHM_MD5, first.body));
  EXPECT_EQ(first.headers.get("filesize"), "300");
  EXPECT_EQ(first.headers.get("partsize"), "128");
  EXPECT_EQ(first.headers.get("remaining"), "172");
  // Headers that describe the whole file appear only on the last part.
  for (const char* lastOnly : {"attrs", "ntfssecurity", "mod", "create", "access", "fileMD5hash", "hasherrmsg"}) {
    EXPECT_FALSE(first.headers.find(lastOnly)) << lastOnly;
  }
  ExpectCacheHeaders(first, "first part");

  const HttpResponse last = Download(*client_, path, 3, 128, EHM_SHA256);
  EXPECT_EQ(ExceptionText(last), "");
  EXPECT_EQ(last.body, TBytes(content.begin() + 256, content.end()));
  EXPECT_EQ(last.headers.get("hash"), HashBytesWith(EHM_SHA256, last.body));
  EXPECT_EQ(last.headers.get("partsize"), "44");
  EXPECT_EQ(last.headers.get("remaining"), "0");
  EXPECT_TRUE(IsDigits(last.headers.get("attrs")));
  // On the last part these three headers are present but empty, not left out.
  for (const char* empty : {"ntfssecurity", "fileMD5hash", "hasherrmsg"}) {
    EXPECT_EQ(last.headers.find(empty), std::optional<std::string>("")) << empty;
  }
  const std::vector<std::string> order = {
      "Cache-Control", "Pragma", "Expires", "Vary", "shadowcopymode", "hash", "filesize", "partsize",
      "remaining", "attrs", "ntfssecurity", "mod", "create", "access", "fileMD5hash", "hasherrmsg"};
  // Only the listed names are collected, so other headers such as Content-Length may appear in
  // between. All listed names must still be present, in exactly this relative order.
  std::vector<std::string> sent;
  for (const HttpHeaders::Field& field : last.headers) {
    if (std::find(order.begin(), order.end(), field.name) != order.end()) sent.push_back(field.name);
  }
  EXPECT_EQ(sent, order);
}

// In every case the part starts at or past the end of the file, or has size 0, so no bytes are
// sent. Judging by these cases, "remaining" is the file size minus the part's start minus the
// bytes sent. Part 5 of 128 starts at byte 512, giving 300 - 512 = -212, while part 2 of 300
// starts at byte 300, giving 0. A size of 0 starts at byte 0 and leaves 300, so it is not the last
// part.
TEST_F(HttpTransfer, EmptyPartsHaveNoBodyAndOnlyTheEndIsTheLastPart) {
  struct Case {
    std::size_t fileSize;
    std::int64_t part;
    std::int64_t size;
    const char* remaining;
    bool last;
  };
  const Case cases[] = {
      {300, 5, 128, "-212", true}, {300, 2, 300, "0", true}, {0, 1, 128, "0", true}, {300, 1, 0, "300", false}};
  for (const Case& c : cases) {
    const std::string name = std::to_string(c.fileSize) + " bytes, part " + std::to_string(c.part) + " of " +
                             std::to_string(c.size);
    const std::string path = Path("file.bin");
    // Every case rewrites the same path with its own size; the truncating write makes the earlier
    // content irrelevant.
    WriteBytes(path, RandomBytes(c.fileSize, 2));
    const HttpResponse response = Download(*client_, path, c.part, c.size, EHM_MD5);
    EXPECT_EQ(ExceptionText(response), "") << name;
    EXPECT_TRUE(response.body.empty()) << name;
    EXPECT_EQ(response.headers.get("Content-Length"), "0") << name;
    EXPECT_EQ(response.headers.get("partsize"), "0") << name;
    EXPECT_EQ(response.headers.get("remaining"), c.remaining) << name;
    // Even with no bytes, the hash header carries the digest of the empty input.
    EXPECT_EQ(response.headers.get("hash"), HashBytesWith(EHM_MD5, TBytes())) << name;
    EXPECT_EQ(response.headers.find("mod").has_value(), c.last) << name;
    EXPECT_EQ(response.headers.find("attrs").has_value(), c.last) << name;
  }
}

TEST_F(HttpTransfer, DateHeadersUseAPointWhateverTheLocale) {
  const std::string path = Path("noon.txt");
  test::WriteFile(path, "x");
  // 16 January 2020, 12:00 UTC: day 43846.5.
  const timespec noon[2] = {{1579176000, 0}, {1579176000, 0}};
  // The first timespec sets the access time and the second the modification time. Only the
  // modification time is pinned, so "create" and "access" are checked for their form alone.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), noon, 0), 0);

  // The comma locale is set up only after the file is written and stays active for the request.
  const CommaLocale comma;
  const HttpResponse response = Download(*client_, path, 1, 16);
  EXPECT_EQ(ExceptionText(response), "");
  EXPECT_EQ(response.headers.get("mod"), "43846.5");
  for (const char* name : {"mod", "create", "access"}) {
    const std::string value = response.headers.get(name);
    // IsPlainDecimal rejects a comma, an exponent and a leading zero, so any formatting that
    // follows the locale fails here.
    EXPECT_TRUE(IsPlainDecimal(value)) << name << ": " << value;
    // Counting digits caps the precision written for a day number at 15 significant digits.
    EXPECT_LE(std::count_if(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }), 15)
        << name << ": " << value;
  }
}

// The steps run in order against the same file. Writing at 2 overwrites in place without
// truncating, -1 appends at the end, and 15 lies two bytes past the 13-byte end, so the gap reads
// back as two zero bytes. The "s" literals keep those zeros inside the expected strings.
TEST_F(HttpTransfer, UploadWritesTheBodyWhereAsked) {
  const std::string path = Path("file.txt");
  test::WriteFile(path, "0123456789");
  struct Step {
    std::int64_t pos;
    std::string body;
    EHashMethod method;
    std::string content;
  };
  const Step steps[] = {
      {2, "abc", EHM_None, "01abc56789"},
      {-1, "xyz", EHM_MD5, "01abc56789xyz"},
      {15, "!", EHM_SHA256, "01abc56789xyz\0\0!"s},
      {0, "", EHM_MD5, "01abc56789xyz\0\0!"s},  // an empty body changes nothing
  };
  for (const Step& step : steps) {
    const std::string name = "pos " + std::to_string(step.pos) + ", \"" + step.body + "\"";
    const HttpResponse response = Upload(*client_, path, Bytes(step.body), step.pos, step.method);
    EXPECT_EQ(ExceptionText(response), "") << name;
    EXPECT_EQ(response.status, 200) << name;
    // A successful upload answers with headers only.
    EXPECT_TRUE(response.body.empty()) << name;
    ExpectCacheHeaders(response, name);
    EXPECT_EQ(test::ReadFile(path), step.content) << name;
  }
}

TEST_F(HttpTransfer, DigestMismatchLeavesTheBytesWrittenAndReportsIt) {
  const std::string path = Path("file.txt");
  test::WriteFile(path, "0123456789");
  // Thirty-two '0' characters have the length of an MD5 hex digest but do not match "abc".
  const HttpResponse response = client_->request(
      "PUT", "/UPLOADEX", UploadHeaders(path, 4, std::string(32, '0'), EHM_MD5), Bytes("abc"));
  EXPECT_EQ(response.status, 200);
  // The digest check runs after the write. The mismatch is reported in the exception header under
  // status 200, and the file keeps the new bytes.
  EXPECT_EQ(ExceptionText(response), "Written data is corrupt, pos=4, length=3, hashMethod=1");
  EXPECT_EQ(test::ReadFile(path), "0123abc789");
}

// On a full disk the part fails with the system's reason and the bytes
// written before stay. The disk holds 1 MiB.
TEST_F(HttpTransfer, FullDiskFailsThePart) {
  // The limited file layer must be set before the module starts. The module from SetUp is
  // destroyed first, and a new client logs on to the restarted one.
  faultyFiles_.setFreeSpace(kMiB);
  module_.reset();
  StartModule(faultyFiles_);
  client_ = LoggedOnClient();
  const std::string path = Path("big");
  StartUpload(*client_, path);
  const std::string first(512 * 1024, 'a');
  // The first 512 KiB fits within the 1 MiB, while the 2 MiB appended next does not.
  EXPECT_EQ(ExceptionText(Upload(*client_, path, Bytes(first), 0)), "");
  const std::string message = ExceptionText(Upload(*client_, path, Bytes(std::string(2 * 1024 * 1024, 'b')), -1));
  EXPECT_NE(message.find("No space left on device"), std::string::npos) << message;
  EXPECT_EQ(test::ReadFile(path).substr(0, first.size()), first);
}

TEST_F(HttpTransfer, UploadToAFileThatWasNotStartedFails) {
  const std::string path = Path("missing.txt");
  const HttpResponse response = Upload(*client_, path, Bytes("abc"), 0);
  EXPECT_EQ(ExceptionText(response),
            "The file cannot be uploaded because the upload was not started correctly: Cannot open file \"" + path +
                "\". No such file or directory");
  // Without "uploadstart", the failed upload must not leave a new file behind.
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(HttpTransfer, RefusesRequestsWithoutALoggedOnSession) {
  const std::string path = Path("file.txt");
  test::WriteFile(path, "0123456789");
  // There are four ways to lack a logged-on session: no id at all, a made-up 32-character id, an
  // id handed out by an RPC that needs no logon, and a session logged out through the logon call
  // with action LOGOUT.
  const std::unique_ptr<RpcClient> noSession = NewClient();
  const std::unique_ptr<RpcClient> unknown = NewClient();
  unknown->setSessionId(std::string(32, '0'));
  const std::unique_ptr<RpcClient> notLoggedOn = NewClient();
  notLoggedOn->call("getversioninfo");
  ASSERT_FALSE(notLoggedOn->sessionId().empty());
  const std::unique_ptr<RpcClient> loggedOff = LoggedOnClient();
  loggedOff->call("logon", test::Params({{"username", RpcValue::WideString("admin")},
                                         {"password", RpcValue::WideString("")},
                                         {"action", RpcValue::WideString("LOGOUT")}}));
  const std::pair<const char*, RpcClient*> clients[] = {{"no session", noSession.get()},
                                                        {"unknown session", unknown.get()},
                                                        {"not logged on", notLoggedOn.get()},
                                                        {"logged off", loggedOff.get()}};
  for (const auto& [name, client] : clients) {
    // Both requests are built eagerly, one after the other, for each client.
    for (const HttpResponse& response : {Download(*client, path, 1, 10), Upload(*client, path, Bytes("abc"), 0)}) {
      EXPECT_EQ(response.status, 200) << name;
      EXPECT_EQ(ExceptionText(response), "Invalid user credentials!") << name;
      // A refusal carries neither the cache headers nor any result header, unlike the answers to
      // malformed requests.
      EXPECT_FALSE(response.headers.find("Cache-Control")) << name;
      EXPECT_FALSE(response.headers.find("hash")) << name;
      EXPECT_TRUE(response.body.empty()) << name;
    }
  }
  // The refused uploads must not have touched the file.
  EXPECT_EQ(test::ReadFile(path), "0123456789");
}

// A raw request is judged from its header: a session that is not logged
// on gets its refusal before a byte of the body is read (none is sent
// here), a logged-on session 413 for a body over 128 MiB; the connection
// closes after either.
TEST_F(HttpTransfer, UploadsAreJudgedBeforeTheirBody) {
  const std::string path = Path("file.txt");
  test::WriteFile(path, "0123456789");
  const std::unique_ptr<RpcClient> notLoggedOn = NewClient();
  notLoggedOn->call("getversioninfo");
  // Its connections give up after 3 s of waiting for the answer.
  RpcClientSettings quick = client_->settings();
  quick.requestTimeout = std::chrono::seconds(3);
  // Raw connections are opened through this client with the shorter timeout. If the server waited
  // for a body that never comes, ReadLn would fail after 3 s instead of hanging.
  RpcClient opener(quick);
  struct Case {
    const char* name;
    std::string sid;
    std::size_t length;
    std::string status;
    std::string exception;
  };
  const Case cases[] = {
      {"no session", "", 100 << 20, "HTTP/1.1 200 OK", Base64Encode("Invalid user credentials!")},
      {"unknown session", std::string(32, '0'), 100 << 20, "HTTP/1.1 200 OK", Base64Encode("Invalid user credentials!")},
      {"not logged on", notLoggedOn->sessionId(), 1000, "HTTP/1.1 200 OK", Base64Encode("Invalid user credentials!")},
      {"logged on, over 128 MiB", client_->sessionId(), kMaxRequestBodySize + 1, "HTTP/1.1 413 Payload Too Large", ""},
  };
  for (const Case& c : cases) {
    // Each case uses a fresh connection because the server closes it after answering.
    const std::unique_ptr<net::TcpConnection> connection = opener.openTransferChannel(port_);
    for (const std::string& line : {"PUT /UPLOADEX HTTP/1.1"s, "Host: x"s, "sid: " + c.sid,
                                    "filename: " + Base64Encode(ClientName(path)), "pos: 0"s, "hashmethod: 0"s,
                                    "Content-Length: " + std::to_string(c.length), ""s}) {
      connection->WriteLn(line);
    }
    EXPECT_EQ(connection->ReadLn(), c.status) << c.name;
    std::string exception;
    bool closes = false;
    for (std::string line = connection->ReadLn(); !line.empty(); line = connection->ReadLn()) {
      // The 11 characters "exception: " are cut off. The value stays Base64 and is compared with
      // the encoded expectations.
      if (StartsWithTextAscii(line, "exception: ")) exception = line.substr(11);
      if (line == "Connection: close") closes = true;
    }
    EXPECT_EQ(exception, c.exception) << c.name;
    EXPECT_TRUE(closes) << c.name;
  }
  EXPECT_EQ(test::ReadFile(path), "0123456789");
}

// Each case takes a valid header set and replaces or removes exactly one field. Every answer must
// still be 200 with an empty body, Content-Length 0 and the cache headers. The file must stay
// unchanged, and the missing file must never be created.
TEST_F(HttpTransfer, MalformedRequestsAreAnsweredInTheExceptionHeader) {
  const std::string path = Path("file.txt");
  test::WriteFile(path, "0123456789");
  const std::string missing = Path("missing.txt");
  struct Case {
    bool upload;
    const char* header;
    std::optional<std::string> value;  // nullopt: the header is left out
    std::string message;
  };
  const Case cases[] = {
      {false, "part", "abc", R"(Request header "part" is not a decimal 64-bit integer: "abc")"},
      {false, "part", "", R"(Request header "part" is not a decimal 64-bit integer: "")"},
      {false, "part", "1.5", R"(Request header "part" is not a decimal 64-bit integer: "1.5")"},
      {false, "part", "0x10", R"(Request header "part" is not a decimal 64-bit integer: "0x10")"},
      {false, "part", "+-1", R"(Request header "part" is not a decimal 64-bit integer: "+-1")"},
      {false, "size", "9223372036854775808",
       R"(Request header "size" is outside the 64-bit integer range: "9223372036854775808")"},
      {false, "size", "-9223372036854775809",
       R"(Request header "size" is outside the 64-bit integer range: "-9223372036854775809")"},
      {false, "part", std::string(100, '9'),
       R"(Request header "part" is outside the 64-bit integer range: ")" + std::string(32, '9') + R"(...")"},
      {false, "hash", "2147483648", R"(Request header "hash" is outside the 32-bit integer range: "2147483648")"},
      {false, "ntfssectype", "1e3", R"(Request header "ntfssectype" is not a decimal 32-bit integer: "1e3")"},
      {false, "ntfssectype", std::nullopt, R"(Missing request header "ntfssectype")"},
      {false, "part", "-1", "Invalid part number -1: parts are numbered from 1"},
      {false, "size", "-5", "Invalid part size -5: a part size cannot be negative"},
      {false, "size", "134217729", "Part size too large"},
      {false, "filename", "not Base64!", R"(Request header "filename" is not valid Base64)"},
      {false, "filename", Base64Encode("a\xC3("), R"(Request header "filename" does not decode to UTF-8 text)"},
      {false, "filename", std::nullopt, R"(Missing request header "filename")"},
      {false, "filename", Base64Encode(EncodeRemoteFileName(missing)),
       "Cannot open file \"" + missing + "\". No such file or directory"},
      {true, "pos", "end", R"(Request header "pos" is not a decimal 64-bit integer: "end")"},
      {true, "pos", std::nullopt, R"(Missing request header "pos")"},
      {true, "hashmethod", "MD5", R"(Request header "hashmethod" is not a decimal 32-bit integer: "MD5")"},
      {true, "filename", "QQ", R"(Request header "filename" is not valid Base64)"},
      {true, "filename", Base64Encode("\xED\xA0\x80"), R"(Request header "filename" does not decode to UTF-8 text)"},
  };
  for (const Case& c : cases) {
    const std::string name = std::string(c.upload ? "upload " : "download ") + c.header + "=" +
                             c.value.value_or("<none>").substr(0, 40);
    HttpHeaders headers = c.upload ? UploadHeaders(path, 0) : DownloadHeaders(path, 1, 4);
    if (c.value) {
      headers.set(c.header, *c.value);
    } else {
      headers.remove(c.header);
    }
    const HttpResponse response = client_->request(c.upload ? "PUT" : "GET", c.upload ? "/UPLOADEX" : "/DOWNLOADEX",
                                                   headers, c.upload ? Bytes("XY") : TBytes());
    EXPECT_EQ(response.status, 200) << name;
    EXPECT_EQ(ExceptionText(response), c.message) << name;
    EXPECT_TRUE(response.body.empty()) << name;
    EXPECT_EQ(response.headers.get("Content-Length"), "0") << name;
    ExpectCacheHeaders(response, name);
  }
  EXPECT_EQ(test::ReadFile(path), "0123456789");
  EXPECT_FALSE(std::filesystem::exists(missing));
}

// Request bodies cut short by a disconnect are never written; bytes after
// the announced length are not part of the body.
TEST_F(HttpTransfer, OnlyTheAnnouncedAndReceivedBodyIsWritten) {
  const std::string path = Path("file.txt");
  test::WriteFile(path, "0123456789");
  // Writes the request line and headers followed by the blank line, but no body.
  const auto sendHead = [&](net::TcpConnection& aConnection, std::int64_t aPos, std::size_t aLength) {
    for (const std::string& line :
         {"PUT /UPLOADEX HTTP/1.1"s, "Host: x"s, "sid: " + client_->sessionId(),
          "filename: " + Base64Encode(ClientName(path)), "pos: " + std::to_string(aPos), "hashmethod: 0"s,
          "Content-Length: " + std::to_string(aLength), ""s}) {
      aConnection.WriteLn(line);
    }
  };
  {
    // Announces 1000 bytes but sends only one short line before disconnecting. Nothing from it may
    // land at position 5.
    const std::unique_ptr<net::TcpConnection> cutShort = client_->openTransferChannel(port_);
    sendHead(*cutShort, 5, 1000);
    cutShort->WriteLn("abc");
    cutShort->Disconnect();
  }
  {
    // Announces 3 bytes and sends more. Only "XYZ" counts as the body, and the rest must not be
    // written at 3 or later.
    const std::unique_ptr<net::TcpConnection> overlong = client_->openTransferChannel(port_);
    sendHead(*overlong, 0, 3);
    overlong->WriteLn("XYZ trailing");
    EXPECT_EQ(overlong->ReadLn(), "HTTP/1.1 200 OK");
    // Reads the answer's headers up to the blank line, at most 64 lines, and none may report an
    // exception.
    for (int i = 0; i < 64; ++i) {
      const std::string line = overlong->ReadLn();
      if (line.empty()) break;
      EXPECT_FALSE(StartsWithTextAscii(line, "exception:")) << line;
    }
    overlong->Disconnect();
  }
  // The final content shows "XYZ" at 0, positions 3 to 8 untouched, and "!" replacing the '9' at
  // 9.
  EXPECT_EQ(ExceptionText(Upload(*client_, path, Bytes("!"), 9)), "");
  EXPECT_EQ(test::ReadFile(path), "XYZ345678!");
}

TEST_F(HttpTransfer, Moves64MiBUpAndDownInPartsWithSeveralInFlight) {
  constexpr std::size_t kFileSize = 64 * kMiB;
  constexpr std::size_t kPartSize = 4 * kMiB;
  // 64 MiB in 4 MiB parts gives 16 parts. With 4 clients, client i takes parts i, i+4, i+8 and
  // i+12, so four parts are in flight at once and arrive out of order.
  constexpr std::size_t kParts = kFileSize / kPartSize;
  constexpr std::size_t kInFlight = 4;
  const TBytes content = RandomBytes(kFileSize, 64);
  const std::string source = Path("source.bin");
  WriteBytes(source, content);
  const std::string expected = Sha256Sum(source);
  const std::vector<std::unique_ptr<RpcClient>> clients = LoggedOnClients(kInFlight);

  const std::string uploaded = Path("uploaded.bin");
  // The upload is started once through client_, while the four other sessions write the parts.
  StartUpload(*client_, uploaded);
  InParallel(clients, [&](RpcClient& aClient, std::size_t aIndex) {
    for (std::size_t part = aIndex; part < kParts; part += kInFlight) {
      const auto start = content.begin() + static_cast<std::ptrdiff_t>(part * kPartSize);
      const HttpResponse response =
          Upload(aClient, uploaded, TBytes(start, start + kPartSize), static_cast<std::int64_t>(part * kPartSize),
                 EHM_MD5);
      EXPECT_EQ(ExceptionText(response), "") << "part " << part;
    }
  });
  EXPECT_EQ(Sha256Sum(uploaded), expected);

  TBytes downloaded(kFileSize);
  InParallel(clients, [&](RpcClient& aClient, std::size_t aIndex) {
    for (std::size_t part = aIndex; part < kParts; part += kInFlight) {
      const HttpResponse response = Download(aClient, source, static_cast<std::int64_t>(part + 1), kPartSize, EHM_MD5);
      // An ASSERT here ends only this client's loop, and the missing part then shows up in the
      // final digest.
      ASSERT_EQ(response.body.size(), kPartSize) << "part " << part << ": " << ExceptionText(response);
      EXPECT_EQ(response.headers.get("hash"), HashBytesWith(EHM_MD5, response.body)) << "part " << part;
      // For zero-based part p, the answer leaves 64 MiB - (p + 1) * 4 MiB; the last part, 15,
      // leaves 0.
      EXPECT_EQ(response.headers.get("remaining"), std::to_string(kFileSize - (part + 1) * kPartSize));
      // The clients write disjoint ranges of the shared buffer, so no lock is needed.
      std::copy(response.body.begin(), response.body.end(),
                downloaded.begin() + static_cast<std::ptrdiff_t>(part * kPartSize));
    }
  });
  const std::string copy = Path("downloaded.bin");
  WriteBytes(copy, downloaded);
  EXPECT_EQ(Sha256Sum(copy), expected);
}

TEST_F(HttpTransfer, SixteenClientsTransferDifferentFilesAtOnce) {
  // 1 MiB + 123 bytes in 256 KiB parts gives four full parts and one of 123 bytes. kMaxParts is
  // 1048699 / 262144 + 1 = 5, which bounds the download loop in case "remaining" never reaches 0.
  constexpr std::size_t kFileSize = kMiB + 123;
  constexpr std::size_t kPartSize = 256 * 1024;
  constexpr std::int64_t kMaxParts = kFileSize / kPartSize + 1;
  InParallel(LoggedOnClients(16), [&](RpcClient& aClient, std::size_t aIndex) {
    // Each client has its own seed and file name, so the transfers share nothing but the server.
    const TBytes content = RandomBytes(kFileSize, 100 + aIndex);
    const std::string path = Path("file" + std::to_string(aIndex));
    StartUpload(aClient, path);
    for (std::size_t pos = 0; pos < kFileSize; pos += kPartSize) {
      const auto start = content.begin() + static_cast<std::ptrdiff_t>(pos);
      const auto end = content.begin() + static_cast<std::ptrdiff_t>(std::min(pos + kPartSize, kFileSize));
      // Appended at the end of the file.
      EXPECT_EQ(ExceptionText(Upload(aClient, path, TBytes(start, end), -1, EHM_SHA1)), "") << aIndex;
    }
    TBytes back;
    for (std::int64_t part = 1; part <= kMaxParts; ++part) {
      const HttpResponse response = Download(aClient, path, part, kPartSize, EHM_SHA1);
      EXPECT_EQ(response.headers.get("hash"), HashBytesWith(EHM_SHA1, response.body)) << aIndex;
      back.insert(back.end(), response.body.begin(), response.body.end());
      if (response.headers.get("remaining") == "0") break;
    }
    // The parts read back are concatenated in order and must give the whole file.
    EXPECT_TRUE(back == content) << "client " << aIndex;
  });
}

TEST_F(HttpTransfer, ReadersOfAFileBeingWrittenSeeOnlyOldOrNewBytes) {
  constexpr std::size_t kFileSize = 4 * kMiB;
  constexpr std::size_t kPartSize = 512 * 1024;
  constexpr std::size_t kParts = kFileSize / kPartSize;
  const std::string values = "\x11\x22\x33\x44";  // the old content, then what each round writes
  const std::string path = Path("shared.bin");
  test::WriteFile(path, std::string(kFileSize, values[0]));

  // Client 0 rewrites the whole file three times, part by part in order. Clients 1 to 3 each read
  // 24 parts, starting at different offsets so that they hit different parts.
  InParallel(LoggedOnClients(4), [&](RpcClient& aClient, std::size_t aIndex) {
    if (aIndex == 0) {
      for (std::size_t round = 1; round < values.size(); ++round) {
        for (std::size_t part = 0; part < kParts; ++part) {
          const HttpResponse response = Upload(aClient, path, TBytes(kPartSize, static_cast<std::uint8_t>(values[round])),
                                               static_cast<std::int64_t>(part * kPartSize), EHM_MD5);
          EXPECT_EQ(ExceptionText(response), "") << "round " << round << ", part " << part;
        }
      }
      return;
    }
    // A part may mix old and new bytes; the test checks only that every byte is one of the four
    // known values, so zeroed or foreign bytes fail.
    for (std::size_t read = 0; read < 3 * kParts; ++read) {
      const std::int64_t part = static_cast<std::int64_t>((read + aIndex) % kParts) + 1;
      const HttpResponse response = Download(aClient, path, part, kPartSize);
      ASSERT_EQ(response.body.size(), kPartSize) << ExceptionText(response);
      // Overwriting in place must never shrink or grow the file while it is being read.
      EXPECT_EQ(response.headers.get("filesize"), std::to_string(kFileSize));
      const bool known = std::all_of(response.body.begin(), response.body.end(), [&](std::uint8_t b) {
        return values.find(static_cast<char>(b)) != std::string::npos;
      });
      EXPECT_TRUE(known) << "reader " << aIndex << ", part " << part;
    }
  });
  // After the last round, every byte holds the final value.
  EXPECT_TRUE(test::ReadFile(path) == std::string(kFileSize, values.back()));
}

// The request's headers reach the file service: the name decoded from its
// client form (an escaped ":" here), the part number, the part size with its
// sign, the digest method; the security type is checked and accepted.
TEST_F(HttpTransfer, PassesTheRequestToTheService) {
  std::filesystem::create_directory(Path("dir"));
  const std::string path = Path("dir/a:b");
  const TBytes content = RandomBytes(700, 7);
  WriteBytes(path, content);
  const std::string clientName = ClientName(dir_.path().string()) + "\\dir\\a%3Ab";
  // The name mapping is checked on its own first, so a failure here is not mistaken for a transfer
  // fault.
  ASSERT_EQ(TAppSrv_Module::MakeFilename(clientName), path);

  HttpHeaders headers;
  headers.set("filename", Base64Encode(clientName));
  headers.set("part", "7");
  // The explicit plus sign is accepted, and so is the negative ntfssectype below.
  headers.set("size", "+99");
  headers.set("hash", "3");
  headers.set("ntfssectype", "-5");
  const HttpResponse response = client_->request("GET", "/DOWNLOADEX", headers);

  EXPECT_EQ(ExceptionText(response), "");
  // Part 7 of 99 bytes: bytes 594 to 692.
  const TBytes part(content.begin() + 6 * 99, content.begin() + 7 * 99);
  EXPECT_EQ(response.body, part);
  EXPECT_EQ(response.headers.get("partsize"), "99");
  // 700 bytes minus 6 * 99 before the part and 99 in it leaves 7.
  EXPECT_EQ(response.headers.get("remaining"), "7");
  // Hash method 3 yields the SHA-256 digest of the part.
  EXPECT_EQ(response.headers.get("hash"), HashBytesWith(EHM_SHA256, part));
  // Raw downloads never ask for a shadow copy.
  EXPECT_EQ(response.headers.get("shadowcopymode"), std::to_string(ESC_Never));
  ExpectCacheHeaders(response, "part 7");
}

// With WaitForVSS set, the answer has nothing but the waitforVSS header. The other record fields
// and the given bytes are all dropped, and no cache headers are written by WriteDownloadAnswer
// itself.
TEST(DownloadAnswer, AWaitForAShadowCopyIsAnsweredAlone) {
  TFLKDDownloadRec record;
  record.WaitForVSS = true;
  record.ShadowMode = ESC_Never;
  record.Hash = "ABC";
  record.PartSize = 8;
  record.Remaining = 0;
  HttpResponse response;
  WriteDownloadAnswer(record, Bytes("not sent"), response);

  EXPECT_EQ(response.headers.get("waitforVSS"), "True");
  EXPECT_FALSE(response.headers.find("shadowcopymode"));
  std::vector<std::string> sent;
  for (const HttpHeaders::Field& field : response.headers) sent.push_back(field.name);
  EXPECT_EQ(sent, std::vector<std::string>{"waitforVSS"});
  EXPECT_TRUE(response.body.empty());
}

// Remaining 0 marks the last part, so every file header follows the part headers. Attributes are
// written in decimal, and dates in the shortest decimal form, such as 43847 without ".0" and
// 43846.25. Fields left unset come out as empty values, and the body is the given bytes unchanged.
TEST(DownloadAnswer, TheLastPartCarriesEveryResultHeaderInOrder) {
  TFLKDDownloadRec record;
  record.ShadowMode = ESC_Never;
  record.Hash = "0123ABCD";
  record.FileSize = 300;
  record.PartSize = 44;
  record.Remaining = 0;
  record.FileAttrs = 33188;
  record.ModDateTime = 43846.5;
  record.CreateDateTime = 43846.25;
  record.AccessDateTime = 43847;
  HttpResponse response;
  WriteDownloadAnswer(record, Bytes("the part"), response);

  const std::vector<std::pair<std::string, std::string>> expected = {
      {"shadowcopymode", "2"}, {"hash", "0123ABCD"},  {"filesize", "300"},    {"partsize", "44"},
      {"remaining", "0"},      {"attrs", "33188"},    {"ntfssecurity", ""},   {"mod", "43846.5"},
      {"create", "43846.25"},  {"access", "43847"},   {"fileMD5hash", ""},    {"hasherrmsg", ""}};
  std::vector<std::pair<std::string, std::string>> sent;
  for (const HttpHeaders::Field& field : response.headers) sent.emplace_back(field.name, field.value);
  EXPECT_EQ(sent, expected);
  EXPECT_FALSE(response.headers.find("waitforVSS"));
  EXPECT_EQ(response.body, Bytes("the part"));
}

}  // namespace
}  // namespace flk
