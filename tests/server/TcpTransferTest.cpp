// The TCP transfer channel of the server module: whole-file uploads and
// downloads over the transfer port, through the real client over TLS, and
// byte for byte through a raw socket where the wire itself is checked.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/Base64.h"
#include "base/Exception.h"
#include "base/Stream.h"
#include "net/NetError.h"
#include "support/LogCapture.h"
#include "server/ModuleFixture.h"
#include "support/Process.h"
#include "support/RawTcpClient.h"
#include "support/WaitUntil.h"

namespace flk {
namespace {

using namespace std::chrono_literals;

// Every wait of a test for the server is bounded by this.
constexpr auto kWait = 20s;

using test::BigEndian;
using test::RandomBytes;

// The exact error lines the transfer port sends when a session is unknown or not logged on, and
// when a command line is neither /UPLOADEX nor /DOWNLOADEX exactly.
constexpr char kUnknownSession[] = "Error: Cannot transfer file, Session ID does not exist!";
constexpr char kIncorrectCommand[] = "Error: Cannot transfer file, incorrect command!";

// Copies every byte of the string, zeros included, into a memory stream.
TMemoryStream StreamOf(const std::string& aBytes) { return TMemoryStream(TBytes(aBytes.begin(), aBytes.end())); }

std::string TextOf(const TMemoryStream& aStream) { return std::string(aStream.Bytes().begin(), aStream.Bytes().end()); }

// Uses the system's sha256sum, whose output begins with the 64 hex digits of the digest. The
// 120-second limit allows for the 64 MiB files.
std::string Sha256Sum(const std::string& aPath) {
  test::ProcessOptions options;
  options.timeoutSeconds = 120;
  const test::ProcessResult result = test::RunProcess("/usr/bin/sha256sum", {aPath}, options);
  EXPECT_EQ(result.exitStatus, 0) << result.output;
  return result.output.substr(0, 64);
}

// Whether the server ends the connection (rather than leave it waiting).
bool ServerCloses(net::TcpConnection& aChannel) {
  // A line of data and a timeout both mean the connection is still open. ENetTimeout is caught
  // before ENetError, so a timeout is never counted as the server closing.
  try {
    aChannel.ReadLn();
    return false;
  } catch (const net::ENetTimeout&) {
    return false;
  } catch (const net::ENetError&) {
    return true;
  }
}

class TcpTransfer : public test::ModuleTest {
 protected:
  // The module with both ports speaking plain TCP, for raw peers.
  void StartPlainModule(FileSystem& aFileSystem) {
    TConfigRTCSettings settings = ModuleSettings();
    settings.Encrypt = false;
    module_ = MakeModule(settings, nullptr, aFileSystem);
    module_->Start();
  }
  void StartPlainModule() { StartPlainModule(files_); }

  // Starts from NewClient's settings (host, port, key, compression) and changes only encryption
  // and the request timeout. With aEncrypt false, the client matches a module from
  // StartPlainModule.
  std::unique_ptr<RpcClient> Client(bool aEncrypt = true) const {
    RpcClientSettings settings = NewClient()->settings();
    settings.encrypt = aEncrypt;
    settings.requestTimeout = kWait;
    return std::make_unique<RpcClient>(settings);
  }

  std::unique_ptr<RpcClient> LoggedOnClient(bool aEncrypt = true) const {
    auto client = Client(aEncrypt);
    LogOn(*client);
    return client;
  }

  // module_ must already be started, because the channel opens on its transfer port.
  std::unique_ptr<net::TcpConnection> Channel(RpcClient& aClient) const {
    return aClient.openTransferChannel(module_->TransferPort());
  }

  // A name line is the client form of the path, encoded in Base64.
  static std::string NameLine(const std::string& aLocalPath) { return Base64Encode(ClientName(aLocalPath)); }

  // Steps up to the name line; returns the secret line.
  static std::string Begin(net::TcpConnection& aChannel, const std::string& aCommand, const std::string& aSession,
                           const std::string& aPath) {
    aChannel.WriteLn(aCommand);
    aChannel.WriteLn(aSession);
    // The server answers the session line with the secret stored for that session, or an empty
    // line if none was stored, before it reads the name line.
    std::string secret = aChannel.ReadLn();
    aChannel.WriteLn(NameLine(aPath));
    return secret;
  }

  static void Upload(net::TcpConnection& aChannel, const std::string& aSession, const std::string& aPath,
                     const std::string& aContent) {
    Begin(aChannel, "/UPLOADEX", aSession, aPath);
    TMemoryStream content = StreamOf(aContent);
    // First the length as a 64-bit integer (big-endian on the wire, as the raw cases show), then
    // exactly that many bytes, then the server replies with OK.
    aChannel.WriteInt64(content.Size());
    aChannel.WriteStream(content);
    EXPECT_EQ(aChannel.ReadLn(), "OK");
  }

  static std::string Download(net::TcpConnection& aChannel, const std::string& aSession, const std::string& aPath) {
    Begin(aChannel, "/DOWNLOADEX", aSession, aPath);
    TMemoryStream content;
    // With no length given, ReadStream takes the length the server sends first and then reads that
    // many bytes.
    aChannel.ReadStream(content);
    EXPECT_EQ(aChannel.ReadLn(), "OK");
    return TextOf(content);
  }

  // Waits (bounded) until the file at `aPath` holds `aContent`.
  static bool FileBecomes(const std::string& aPath, const std::string& aContent) {
    // Polls every 20 ms until kWait runs out. The size check comes first, so a half-written file
    // is not read and compared. The error_code keeps a missing file from throwing; its error size
    // never equals a real size.
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      std::error_code error;
      if (std::filesystem::file_size(aPath, error) == aContent.size() && test::ReadFile(aPath) == aContent)
        return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
};

// The exact bytes of a plain connection that carries one exchange after
// another.
TEST_F(TcpTransfer, WireBytesOfSuccessiveExchangesOnOneConnection) {
  // The plain module uses no TLS, so the raw peer below can check every byte on the wire.
  StartPlainModule();
  const auto client = LoggedOnClient(false);
  // downloadstart stores the secret s3cr3t for this session. Its file does not exist, and only the
  // stored secret matters here.
  client->execute("downloadstart", test::Params({{"secret", RpcValue::WideString("s3cr3t")},
                                                 {"filename", RpcValue::WideString(ClientName(Path("none")))}}));
  const std::string sid = client->sessionId();
  std::string lowerSid = sid;
  // A lower-case copy of the identifier, used by the empty-file row to show that the transfer port
  // also matches sessions in any case.
  for (char& c : lowerSid) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

  const std::string content300 = RandomBytes(300, 1);
  test::WriteFile(Path("300.bin"), content300);
  test::WriteFile(Path("empty.bin"), "");
  test::WriteFile(Path("emptied.bin"), "old content");

  struct Case {
    const char* name;
    std::string request;
    std::string reply;
  };
  // All rows run in order on one raw connection, so each starts where the previous reply ended,
  // and error rows must leave the connection open. 300 is 0x012C, so its 64-bit length is the
  // eight bytes 00 00 00 00 00 00 01 2C.
  const Case cases[] = {
      {"download of 300 bytes", "/DOWNLOADEX\r\n" + sid + "\r\n" + NameLine(Path("300.bin")) + "\r\n",
       "s3cr3t\r\n" + std::string("\0\0\0\0\0\0\x01\x2C", 8) + content300 + "OK\r\n"},
      {"the same again, lines ending in LF", "/DOWNLOADEX\n" + sid + "\n" + NameLine(Path("300.bin")) + "\n",
       "s3cr3t\r\n" + BigEndian(300) + content300 + "OK\r\n"},
      {"download of an empty file", "/DOWNLOADEX\n" + lowerSid + "\n" + NameLine(Path("empty.bin")) + "\n",
       "s3cr3t\r\n" + BigEndian(0) + "OK\r\n"},
      {"upload of a new file", "/UPLOADEX\n" + sid + "\n" + NameLine(Path("new.bin")) + "\n" + BigEndian(5) + "hello",
       "s3cr3t\r\nOK\r\n"},
      {"empty upload over a file", "/UPLOADEX\n" + sid + "\n" + NameLine(Path("emptied.bin")) + "\n" + BigEndian(0),
       "s3cr3t\r\nOK\r\n"},
      {"lower-case command", "/uploadex\n", std::string(kIncorrectCommand) + "\r\n"},
      {"command with a blank", "/DOWNLOADEX \n", std::string(kIncorrectCommand) + "\r\n"},
      {"unknown session", "/DOWNLOADEX\n" + std::string(32, '0') + "\n", std::string(kUnknownSession) + "\r\n"},
      {"after the errors", "/DOWNLOADEX\n" + sid + "\n" + NameLine(Path("new.bin")) + "\n",
       "s3cr3t\r\n" + BigEndian(5) + "helloOK\r\n"},
  };
  // Captures log lines from here on, for the counts at the end of the test.
  test::LogCapture log;
  test::RawTcpClient peer(module_->TransferPort(), kWait);
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(peer.Send(row.request));
    // Receive reads exactly the reply's length, so any extra byte from the server would show up as
    // a mismatch in the next row.
    EXPECT_EQ(peer.Receive(row.reply.size()), row.reply);
  }
  EXPECT_EQ(test::ReadFile(Path("new.bin")), "hello");
  EXPECT_EQ(test::ReadFile(Path("emptied.bin")), "");
  // Each transfer and each refusal is logged once.
  EXPECT_EQ(log.Matching("Download finished: \"" + Path("300.bin") + "\", 300 bytes in ").size(), 2u) << log.Text();
  EXPECT_EQ(log.Matching("Upload finished: \"" + Path("new.bin") + "\", 5 bytes in ").size(), 1u) << log.Text();
  EXPECT_EQ(log.Matching("transfer channel: refused a transfer from 127.0.0.1 port ").size(), 1u) << log.Text();
}

TEST_F(TcpTransfer, SecretLineIsWhatTheSessionStored) {
  StartModule();
  const auto client = LoggedOnClient();
  test::WriteFile(Path("file"), "x");
  const RpcValue name = RpcValue::WideString(ClientName(Path("file")));
  struct Case {
    const char* function;  // nullptr: no call stores a secret
    const char* secret;
  };
  // The first row runs before any call has stored a secret, so its secret line is empty. Each
  // later call replaces the stored secret, whether it comes from downloadstart or uploadstart.
  const Case cases[] = {{nullptr, ""}, {"downloadstart", "first secret"}, {"uploadstart", "second secret"}};
  const auto channel = Channel(*client);
  for (const auto& row : cases) {
    SCOPED_TRACE(row.secret);
    if (row.function != nullptr)
      client->execute(row.function, test::Params({{"secret", RpcValue::WideString(row.secret)}, {"filename", name}}));
    // Each row reads the full download, so the shared channel is ready for the next command.
    EXPECT_EQ(Begin(*channel, "/DOWNLOADEX", client->sessionId(), Path("file")), row.secret);
    TMemoryStream content;
    channel->ReadStream(content);
    EXPECT_EQ(channel->ReadLn(), "OK");
  }
}

TEST_F(TcpTransfer, UploadsAndDownloadsFollowEachOtherOnOneConnection) {
  StartModule();
  const auto client = LoggedOnClient();
  const auto channel = Channel(*client);
  const std::string sid = client->sessionId();
  struct Case {
    const char* name;
    std::size_t size;
  };
  // One file, so each upload replaces what the one before left.
  const Case cases[] = {
      {"300 bytes", 300}, {"several pieces", 200'001}, {"shorter than before", 10}, {"empty", 0}, {"one byte", 1}};
  // A different seed for each row, so consecutive contents differ even when their sizes match.
  unsigned seed = 1;
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const std::string content = RandomBytes(row.size, seed++);
    Upload(*channel, sid, Path("file"), content);
    EXPECT_EQ(test::ReadFile(Path("file")), content);
    EXPECT_EQ(Download(*channel, sid, Path("file")), content);
  }
}

TEST_F(TcpTransfer, OnlyALoggedOnSessionMayTransfer) {
  StartModule();
  const auto client = LoggedOnClient();
  const auto loggedOff = LoggedOnClient();
  // This client logs on and then logs out, so its session still exists but is no longer logged on.
  loggedOff->call("logon", test::Params({{"username", RpcValue::WideString("admin")},
                                         {"password", RpcValue::WideString("")},
                                         {"action", RpcValue::WideString("LOGOUT")}}));
  const auto neverLoggedOn = Client();
  neverLoggedOn->call("getversioninfo");
  test::WriteFile(Path("file"), "content");
  // A 32-character identifier that no session has, a logged-out session, a session that never
  // logged on, and an empty line: all get the unknown-session error.
  const std::string sessions[] = {std::string(32, 'F'), loggedOff->sessionId(), neverLoggedOn->sessionId(), ""};
  const auto channel = Channel(*client);
  for (const auto& session : sessions) {
    SCOPED_TRACE(session);
    // No name line follows the refusal. The server reads the next command on the same connection.
    for (const char* command : {"/UPLOADEX", "/DOWNLOADEX"}) {
      channel->WriteLn(command);
      channel->WriteLn(session);
      EXPECT_EQ(channel->ReadLn(), kUnknownSession);
    }
  }
  // The connection went on reading commands.
  EXPECT_EQ(Download(*channel, client->sessionId(), Path("file")), "content");
}

// A failed upload ends the connection after its error line.
TEST_F(TcpTransfer, UploadFailuresAreReportedAndEndTheConnection) {
  StartModule();
  const auto client = LoggedOnClient();
  std::filesystem::create_directory(Path("folder"));
  test::WriteFile(Path("file"), "old");
  struct Case {
    const char* name;
    std::string path;
    std::optional<std::int64_t> length;  // sent after the name line
    std::string reply;
  };
  // The negative length is rejected after the name line. The other two rows fail when the file is
  // created, and the reply comes without any length being sent.
  const Case cases[] = {
      {"negative length", Path("file"), -1, "Error creating file: Invalid stream length -1"},
      {"missing folder", Path("missing/file"), std::nullopt,
       "Error creating file: Cannot create file \"" + Path("missing/file") + "\". No such file or directory"},
      {"a folder", Path("folder"), std::nullopt,
       "Error creating file: Cannot create file \"" + Path("folder") + "\". Is a directory"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    // A new channel for each row, because each failed upload closes its connection.
    const auto channel = Channel(*client);
    Begin(*channel, "/UPLOADEX", client->sessionId(), row.path);
    if (row.length) channel->WriteInt64(*row.length);
    EXPECT_EQ(channel->ReadLn(), row.reply);
    EXPECT_TRUE(ServerCloses(*channel));
  }
}

// A failed download is reported in place of its length, and the connection
// goes on.
TEST_F(TcpTransfer, DownloadFailuresAreReportedAndTheConnectionGoesOn) {
  StartModule();
  const auto client = LoggedOnClient();
  std::filesystem::create_directory(Path("folder"));
  test::WriteFile(Path("file"), "content");
  const std::pair<std::string, std::string> cases[] = {
      {Path("missing"), "Error reading file: Cannot open file \"" + Path("missing") + "\". No such file or directory"},
      {Path("folder"), "Error reading file: Cannot open file \"" + Path("folder") + "\". Is a directory"},
  };
  // One channel for all rows: a download error replaces the length and leaves the connection open,
  // which the final Download confirms.
  const auto channel = Channel(*client);
  for (const auto& [path, reply] : cases) {
    SCOPED_TRACE(path);
    Begin(*channel, "/DOWNLOADEX", client->sessionId(), path);
    EXPECT_EQ(channel->ReadLn(), reply);
  }
  EXPECT_EQ(Download(*channel, client->sessionId(), Path("file")), "content");
}

// A file that ends before the size it announced (as one shortened while it
// is sent): the bytes there are, the error line, and the end of the
// connection, since the client cannot tell the line from content. System
// files that hold less than their size stand in; skipped without them.
TEST_F(TcpTransfer, DownloadCutShortIsReportedAndEndsTheConnection) {
  std::string path;
  std::string content;
  // These system files can report a size larger than what reading them returns, so they stand in
  // for a file that shrinks while it is being sent.
  for (const char* candidate : {"/sys/kernel/profiling", "/sys/kernel/mm/transparent_hugepage/enabled"}) {
    std::error_code error;
    const auto size = std::filesystem::file_size(candidate, error);
    if (error) continue;
    content = test::ReadFile(candidate);
    // Requires the file to be more than 64 bytes short. The content plus the 39-byte error line
    // then stays below the announced length, so ReadStream can only end because the server closes
    // the connection.
    if (content.size() + 64 < size) {
      path = candidate;
      break;
    }
  }
  if (path.empty()) GTEST_SKIP() << "no file here holds less than its size";

  StartModule();
  const auto client = LoggedOnClient();
  const auto channel = Channel(*client);
  Begin(*channel, "/DOWNLOADEX", client->sessionId(), path);
  const std::int64_t length = channel->ReadInt64();
  EXPECT_EQ(length, static_cast<std::int64_t>(std::filesystem::file_size(path)));
  TMemoryStream received;
  try {
    // Should end with a network error when the server closes short of the length. A timeout would
    // mean the server kept the connection waiting.
    channel->ReadStream(received, length);
    ADD_FAILURE() << "the announced length arrived";
  } catch (const net::ENetTimeout&) {
    ADD_FAILURE() << "the server left the connection waiting";
  } catch (const net::ENetError&) {
  }
  // received holds everything read before the close: the real content, then the error line.
  EXPECT_EQ(TextOf(received), content + "Error reading file: Stream read error\r\n");
}

// Lines the channel cannot take end the connection without a reply; other
// connections are served on.
TEST_F(TcpTransfer, UnreadableLinesEndTheConnection) {
  StartModule();
  const auto client = LoggedOnClient();
  const std::string sid = client->sessionId();
  const std::string target = Path("target");
  // A 20,000-character line, used once as each of the three lines the channel reads.
  const std::string longLine(20'000, 'A');
  struct Case {
    const char* name;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"long command", {longLine}},
      {"long session line", {"/UPLOADEX", longLine}},
      {"long name line", {"/UPLOADEX", sid, longLine}},
      {"name not Base64", {"/UPLOADEX", sid, NameLine(target) + "!"}},
      {"name not UTF-8", {"/UPLOADEX", sid, Base64Encode(ClientName(target) + "\xFF")}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const auto channel = Channel(*client);
    std::string replies;
    try {
      for (const auto& line : row.lines) channel->WriteLn(line);
      // Reads up to three lines. A closed connection throws before the third, so reaching
      // ADD_FAILURE means the connection stayed open.
      for (int i = 0; i < 3; ++i) replies += channel->ReadLn() + "|";
      ADD_FAILURE() << "the connection stayed open";
    } catch (const net::ENetTimeout&) {
      ADD_FAILURE() << "the server left the connection waiting";
    } catch (const net::ENetError&) {
    }
    // Only the secret line (empty) once the session line was read.
    EXPECT_EQ(replies, row.lines.size() == 3 ? "|" : "");
  }
  // No refused name line created the target, and a new channel on the same port still completes an
  // upload.
  EXPECT_FALSE(std::filesystem::exists(target));
  const auto channel = Channel(*client);
  Upload(*channel, sid, target, "after");
}

// The file keeps the bytes that arrived: no zeros up to the announced
// length, nothing of what it held before.
TEST_F(TcpTransfer, UploadCutShortLeavesTheReceivedBytes) {
  StartModule();
  const auto client = LoggedOnClient();
  struct Case {
    const char* name;
    std::int64_t announced;
    std::size_t sent;
  };
  // Each announced length is well above what is actually sent. The 2^62 row checks that the file
  // is not grown toward the announced length.
  const Case cases[] = {
      {"cut in the first piece", 300, 100},
      {"cut after several pieces", 1'000'000, 200'003},
      {"length of 2^62", std::int64_t{1} << 62, 70'000},
  };
  unsigned seed = 1;
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const std::string path = Path("file" + std::to_string(seed));
    // Two million 'o' bytes, more than any row sends, so any old content left behind would change
    // the file's size.
    test::WriteFile(path, std::string(2'000'000, 'o'));
    const std::string sent = RandomBytes(row.sent, seed++);
    {
      const auto channel = Channel(*client);
      Begin(*channel, "/UPLOADEX", client->sessionId(), path);
      channel->WriteInt64(row.announced);
      TMemoryStream content = StreamOf(sent);
      channel->WriteStream(content);
    }
    // The channel closed at the end of the block above, cutting the upload short. The server may
    // still be writing after that, so the file is polled instead of read once.
    EXPECT_TRUE(FileBecomes(path, sent));
  }
  // The server goes on serving.
  const auto channel = Channel(*client);
  Upload(*channel, client->sessionId(), Path("next"), "next");
}

// Connections that end in every way a transfer can fail leave no
// descriptor and no thread behind in the server.
TEST_F(TcpTransfer, FailedTransfersLeaveNothingBehind) {
  StartModule();
  const auto client = LoggedOnClient();
  const std::string sid = client->sessionId();
  const auto entriesIn = [](const char* aFolder) {
    const std::filesystem::directory_iterator entries(aFolder);
    return static_cast<std::size_t>(std::distance(begin(entries), end(entries)));
  };
  // Counts this process's open descriptors and threads before the failing rounds. The in-process
  // server's own are included.
  const std::size_t descriptors = entriesIn("/proc/self/fd");
  const std::size_t threads = entriesIn("/proc/self/task");

  // Each round fails five ways: an upload cut short, an upload into a missing folder, a name that
  // is not Base64, a download of a missing file, and a plain connection to the TLS port.
  for (int round = 0; round < 3; ++round) {
    {
      const auto channel = Channel(*client);
      Begin(*channel, "/UPLOADEX", sid, Path("cut"));
      channel->WriteInt64(1'000'000);
      channel->WriteLn("the first bytes");
    }
    {
      const auto channel = Channel(*client);
      Begin(*channel, "/UPLOADEX", sid, Path("missing/file"));
      channel->ReadLn();
      EXPECT_TRUE(ServerCloses(*channel));
    }
    {
      const auto channel = Channel(*client);
      channel->WriteLn("/DOWNLOADEX");
      channel->WriteLn(sid);
      channel->ReadLn();
      channel->WriteLn("not Base64");
      EXPECT_TRUE(ServerCloses(*channel));
    }
    {
      const auto channel = Channel(*client);
      Begin(*channel, "/DOWNLOADEX", sid, Path("missing"));
      channel->ReadLn();
    }
    {
      test::RawTcpClient peer(module_->TransferPort(), kWait);
      peer.Send("/DOWNLOADEX\n");  // no TLS handshake
      EXPECT_TRUE(peer.PeerCloses());
    }
  }
  // Server threads and descriptors may close a little after the clients do, so the counts get up
  // to kWait to return to where they started.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while ((entriesIn("/proc/self/fd") > descriptors || entriesIn("/proc/self/task") > threads) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(entriesIn("/proc/self/fd"), descriptors);
  EXPECT_EQ(entriesIn("/proc/self/task"), threads);
}

TEST_F(TcpTransfer, SixtyFourMebibytesUpAndDownKeepTheirDigest) {
  StartModule();
  const auto client = LoggedOnClient();
  const std::string source = Path("source.bin");
  {
    TFileStream file(source, TFileStream::Mode::Create);
    // 64 pieces of 1 MiB, each from its own seed, make a 64 MiB file.
    for (unsigned piece = 0; piece < 64; ++piece) {
      const std::string bytes = RandomBytes(1 << 20, piece);
      file.Write(bytes.data(), static_cast<std::int64_t>(bytes.size()));
    }
  }
  const std::string digest = Sha256Sum(source);
  ASSERT_EQ(digest.size(), 64u);
  // One channel carries the upload and then the download.
  const auto channel = Channel(*client);
  {
    Begin(*channel, "/UPLOADEX", client->sessionId(), Path("uploaded.bin"));
    TFileStream file(source, TFileStream::Mode::OpenRead);
    channel->WriteInt64(file.Size());
    channel->WriteStream(file);
    EXPECT_EQ(channel->ReadLn(), "OK");
  }
  EXPECT_EQ(Sha256Sum(Path("uploaded.bin")), digest);
  {
    Begin(*channel, "/DOWNLOADEX", client->sessionId(), Path("uploaded.bin"));
    TFileStream file(Path("downloaded.bin"), TFileStream::Mode::Create);
    channel->ReadStream(file);
    EXPECT_EQ(channel->ReadLn(), "OK");
  }
  EXPECT_EQ(Sha256Sum(Path("downloaded.bin")), digest);
}

TEST_F(TcpTransfer, SixteenClientsTransferTheirOwnFilesAtOnce) {
  StartModule();
  constexpr int kClients = 16;
  std::vector<std::unique_ptr<RpcClient>> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(LoggedOnClient());
  std::vector<std::future<bool>> done;
  for (int i = 0; i < kClients; ++i) {
    done.push_back(std::async(std::launch::async, [&, i] {
      // Each client has its own seed, and sizes differ by one byte per client, so if one client
      // got another's file the check would fail.
      const std::string content = RandomBytes(512 * 1024 + static_cast<std::size_t>(i), static_cast<unsigned>(i));
      const std::string path = Path("client" + std::to_string(i));
      const auto channel = Channel(*clients[static_cast<std::size_t>(i)]);
      // A reference into the client's settings; the client outlives this task because clients
      // lives until the end of the test.
      const std::string& sid = clients[static_cast<std::size_t>(i)]->sessionId();
      Upload(*channel, sid, path, content);
      return Download(*channel, sid, path) == content && test::ReadFile(path) == content;
    }));
  }
  for (int i = 0; i < kClients; ++i) EXPECT_TRUE(done[static_cast<std::size_t>(i)].get()) << "client " << i;
}

// One client rewrites a file again and again while three read it: every byte
// a reader gets is the file's old or new byte at that offset. A reader that
// outruns the rewrite gets the bytes there are, then the error.
TEST_F(TcpTransfer, ReadersOfAFileBeingRewrittenSeeOldOrNewBytes) {
  StartModule();
  constexpr std::size_t kSize = 2 * 1024 * 1024;
  const std::string versions[] = {RandomBytes(kSize, 1), RandomBytes(kSize, 2)};
  const std::string path = Path("shared");
  test::WriteFile(path, versions[0]);
  std::vector<std::unique_ptr<RpcClient>> clients;
  for (int i = 0; i < 4; ++i) clients.push_back(LoggedOnClient());

  auto writer = std::async(std::launch::async, [&] {
    const auto channel = Channel(*clients[0]);
    // Rounds 1 to 6 write versions[1], versions[0] and so on in turn, so the last one written is
    // versions[0].
    for (int round = 1; round <= 6; ++round) Upload(*channel, clients[0]->sessionId(), path, versions[round % 2]);
  });
  // Returns how many bytes were not the old or the new one.
  auto reader = [&](RpcClient& aClient) {
    std::size_t wrong = 0;
    for (int round = 0; round < 6; ++round) {
      const auto channel = Channel(aClient);
      Begin(*channel, "/DOWNLOADEX", aClient.sessionId(), path);
      // A download that starts while an upload is rewriting the file may announce fewer than kSize
      // bytes.
      const std::int64_t length = channel->ReadInt64();
      EXPECT_LE(length, static_cast<std::int64_t>(kSize));
      TMemoryStream received;
      std::string reply;
      try {
        channel->ReadStream(received, length);
        reply = channel->ReadLn();
      } catch (const net::ENetTimeout&) {
        ADD_FAILURE() << "the server left the reader waiting";
      } catch (const net::ENetError&) {
      }
      // A reader that outran the writer: the error line follows the bytes
      // there were, perhaps already inside the announced length.
      std::string bytes = TextOf(received) + reply;
      if (reply != "OK") {
        // Without OK, the error line may sit inside received (sent before the announced length ran
        // out) or be the reply itself. Only the bytes before it are compared; npos keeps them all.
        const std::size_t error = bytes.find("Error reading file: ");
        EXPECT_NE(error, std::string::npos) << "reply: " << reply;
        bytes.resize(std::min(error, bytes.size()));
      } else {
        // Removes the two characters of "OK" that were appended.
        bytes.resize(bytes.size() - 2);
      }
      // Every offset must hold either the old byte or the new byte at that position.
      for (std::size_t i = 0; i < bytes.size(); ++i)
        if (bytes[i] != versions[0][i] && bytes[i] != versions[1][i]) ++wrong;
    }
    return wrong;
  };
  std::vector<std::future<std::size_t>> readers;
  for (int i = 1; i < 4; ++i) readers.push_back(std::async(std::launch::async, reader, std::ref(*clients[static_cast<std::size_t>(i)])));
  for (auto& result : readers) EXPECT_EQ(result.get(), 0u);
  writer.get();
  // After six uploads, the file holds versions[0], the one written in the last round.
  EXPECT_EQ(test::ReadFile(path), versions[0]);
}

// A refused upload is reported to a client that is still sending its
// content: the server takes in what comes after its error line, so the
// client reads the line instead of a reset connection.
TEST_F(TcpTransfer, ARefusedUploadIsReadByAClientThatIsStillSending) {
  const std::string path = Path("missing/file");
  // 32 MiB is far more than the socket buffers hold, so the client is still writing when the
  // server's error line arrives.
  const std::string content = RandomBytes(32 * 1024 * 1024, 9);
  const std::string reply =
      "Error creating file: Cannot create file \"" + path + "\". No such file or directory";
  {
    SCOPED_TRACE("TLS, the client library's channel");
    StartModule();
    const auto client = LoggedOnClient();
    const auto channel = Channel(*client);
    Begin(*channel, "/UPLOADEX", client->sessionId(), path);
    TMemoryStream stream = StreamOf(content);
    channel->WriteInt64(stream.Size());
    channel->WriteStream(stream);
    EXPECT_EQ(channel->ReadLn(), reply);
    EXPECT_TRUE(ServerCloses(*channel));
    // The module is destroyed before the second part starts a plain module on the same port.
    module_.reset();
  }
  {
    SCOPED_TRACE("plain, one burst of bytes");
    StartPlainModule();
    const auto client = LoggedOnClient(false);
    test::RawTcpClient peer(module_->TransferPort(), kWait);
    // The whole request goes out in one Send, content included, without waiting for any reply.
    EXPECT_TRUE(peer.Send("/UPLOADEX\n" + client->sessionId() + "\n" + NameLine(path) + "\n" +
                          BigEndian(static_cast<std::int64_t>(content.size())) + content));
    // The reply starts with CRLF, the empty secret line (no secret was stored), followed by the
    // error line.
    EXPECT_EQ(peer.Receive(2 + reply.size() + 2), "\r\n" + reply + "\r\n");
    EXPECT_TRUE(peer.PeerCloses());
  }
}

// A connection that carried a transfer of a logged-on session is never
// closed to make room: a flood of silent connections from the same address
// closes its own oldest members instead.
TEST_F(TcpTransfer, ATransferringConnectionSurvivesAFloodOfSilentConnections) {
  StartModule();
  const auto client = LoggedOnClient();
  test::WriteFile(Path("file"), "content");
  const auto channel = Channel(*client);
  EXPECT_EQ(Download(*channel, client->sessionId(), Path("file")), "content");
  std::vector<std::unique_ptr<test::RawTcpClient>> flood;
  for (int i = 0; i < 100; ++i) flood.push_back(std::make_unique<test::RawTcpClient>(module_->TransferPort(), kWait));
  // The oldest flood connection is the one closed to make room; the transferring channel still
  // works afterwards.
  EXPECT_TRUE(flood.front()->PeerCloses());
  EXPECT_EQ(Download(*channel, client->sessionId(), Path("file")), "content");
}

// Stopping the module ends transfers in flight at once: an upload whose
// client keeps sending, and a download whose client reads nothing.
TEST_F(TcpTransfer, StopEndsTransfersInFlightPromptly) {
  StartModule();
  const auto client = LoggedOnClient();
  const std::string large = Path("large");
  test::WriteFile(large, "");
  // The file is extended to 1 GiB without writing data, far more than the client will ever read.
  std::filesystem::resize_file(large, std::uintmax_t{1} << 30);
  const auto uploading = Channel(*client);
  Begin(*uploading, "/UPLOADEX", client->sessionId(), Path("upload"));
  // The announced 2^40 bytes keep this upload from ever completing.
  uploading->WriteInt64(std::int64_t{1} << 40);
  std::atomic<bool> giveUp{false};
  // Sends 1 MiB pieces until a network error or giveUp. The Disconnect afterwards releases the
  // channel either way.
  auto sender = std::async(std::launch::async, [&] {
    TMemoryStream piece = StreamOf(RandomBytes(1024 * 1024, 3));
    try {
      while (!giveUp) uploading->WriteStream(piece);
    } catch (const net::ENetError&) {
    }
    uploading->Disconnect();
  });
  const auto downloading = Channel(*client);
  Begin(*downloading, "/DOWNLOADEX", client->sessionId(), large);
  EXPECT_EQ(downloading->ReadInt64(), std::int64_t{1} << 30);
  std::error_code error;
  // Once bytes reach the upload's file, both transfers are in flight; the download already
  // announced its length.
  EXPECT_TRUE(test::WaitUntil([&] { return std::filesystem::file_size(Path("upload"), error) > 0; }));

  const auto began = std::chrono::steady_clock::now();
  // Stop runs on another thread, so a hang shows up as a wait_for timeout instead of blocking the
  // test.
  auto stopped = std::async(std::launch::async, [&] { module_->Stop(); });
  const bool stoppedInTime = stopped.wait_for(kWait) == std::future_status::ready;
  if (!stoppedInTime) {
    // Lets a hanging Stop end, so that the failure is reported.
    giveUp = true;
    downloading->Disconnect();
  }
  ASSERT_TRUE(stoppedInTime);
  // Stop must finish within 3 s, well under kWait.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
  // The sender's writes must fail once Stop has closed its connection.
  EXPECT_EQ(sender.wait_for(kWait), std::future_status::ready);
}

// A disk with 1 MiB free: an upload that does not fit is refused with the
// system's reason and keeps what was written.
TEST_F(TcpTransfer, FullDiskFailsTheUploadAndKeepsWhatWasWritten) {
  // This file system reports only 1 MiB free, so the 4 MiB upload runs out of space partway
  // through.
  faultyFiles_.setFreeSpace(1024 * 1024);
  StartPlainModule(faultyFiles_);
  const auto client = LoggedOnClient(false);
  const std::string path = Path("big");
  const std::string content = RandomBytes(4 * 1024 * 1024, 5);
  test::RawTcpClient peer(module_->TransferPort(), kWait);
  ASSERT_TRUE(peer.Send("/UPLOADEX\n" + client->sessionId() + "\n"));
  // The empty secret line comes before the name line is sent.
  EXPECT_EQ(peer.Receive(2), "\r\n");
  // The server stops taking bytes once the disk is full.
  peer.Send(NameLine(path) + "\n" + BigEndian(static_cast<std::int64_t>(content.size())) + content);
  const std::string expected = "Error creating file: Stream write error. No space left on device\r\n";
  EXPECT_EQ(peer.Receive(expected.size()), expected);
  EXPECT_TRUE(peer.PeerCloses());
  const std::string kept = test::ReadFile(path);
  EXPECT_GT(kept.size(), 0u);
  EXPECT_LT(kept.size(), content.size());
  // What was kept is a prefix of what was sent: longer than nothing and shorter than all of it.
  EXPECT_EQ(kept, content.substr(0, kept.size()));
}

}  // namespace
}  // namespace flk
