// The TCP transfer channel: whole files in one piece over a connection of
// the transfer port. One handler call serves one command:
//
//   client: command line ("/UPLOADEX" or "/DOWNLOADEX"), session line
//   server: the session's secret line
//   client: name line (Base64 of the UTF-8 client-form path)
//   upload:   client: length, content      server: "OK"
//   download: server: length, content, "OK"
//
// Content moves between socket and file in bounded pieces. The session is
// held in use for the whole transfer, so it cannot expire under it.

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/Base64.h"
#include "base/Exception.h"
#include "base/Log.h"
#include "base/Stream.h"
#include "base/Text.h"
#include "net/TcpConnection.h"
#include "server/AppServer_Module.h"
#include "server/LogonControl.h"
#include "server/TransferLog.h"

namespace flk {

namespace {

constexpr std::string_view kUploadCommand = "/UPLOADEX";
constexpr std::string_view kDownloadCommand = "/DOWNLOADEX";
constexpr std::string_view kSuccessReply = "OK";
constexpr std::string_view kIncorrectCommandReply = "Error: Cannot transfer file, incorrect command!";
constexpr std::string_view kUnknownSessionReply = "Error: Cannot transfer file, Session ID does not exist!";
constexpr std::string_view kUploadFailedPrefix = "Error creating file: ";
constexpr std::string_view kDownloadFailedPrefix = "Error reading file: ";
// How long a peer that sent something other than a command waits before its
// next line is read.
constexpr std::chrono::milliseconds kIncorrectCommandPause{500};

// Transfers refused for want of a logon are what a peer without one can
// cause in numbers: a few lines a minute, then a count.
LogRateLimit gRefusedTransferLog(10, std::chrono::minutes(1));

// The local path a name line stands for; nullopt when the line is not
// Base64 or its bytes are not UTF-8.
std::optional<std::string> LocalPathOf(std::string_view aNameLine) {
  const std::optional<std::string> name = Base64Decode(aNameLine);
  if (!name || !IsValidUtf8(*name)) return std::nullopt;
  return TAppSrv_Module::MakeFilename(*name);
}

bool IsLoggedOn(const RpcSessionUse& aSession) {
  try {
    CheckLoggedOn(aSession.get().get());
    return true;
  } catch (const Exception&) {
    return false;
  }
}

// Writes a failure line when the peer can still receive it, then ends the
// connection. What the peer is still sending is drained first (bounded), so
// that the close does not reset the connection before the peer has read why.
void FailAndDisconnect(net::TcpConnection& aConnection, std::string_view aPrefix, const std::exception& aError) {
  if (aConnection.Connected()) aConnection.WriteLn(std::string(aPrefix) + aError.what());
  aConnection.DrainAndClose();
}

// `aMeasure` of a file whose transfer failed (its size or its position);
// 0 when the file cannot tell.
std::int64_t BytesSoFar(TStream& aFile, std::int64_t (TStream::*aMeasure)()) {
  try {
    return (aFile.*aMeasure)();
  } catch (const std::exception&) {
    return 0;
  }
}

// Hands one transfer of the channel to the transfer log.
void LogTransfer(TransferLog& aTransfers, TransferLog::Direction aDirection, const std::string& aPath,
                 std::int64_t aBytes, std::chrono::steady_clock::time_point aStart, const RpcSessionUse& aSession,
                 const net::TcpConnection& aConnection, std::optional<std::string_view> aError) {
  const std::string user = aSession->asText("user");
  aTransfers.Channel(aDirection, aPath, aBytes, std::chrono::steady_clock::now() - aStart,
                     {user, aConnection.PeerAddress()}, aError);
}

// Receives the content into a new or emptied file and confirms it. Any
// failure is reported and ends the connection, since the rest of the
// content can no longer be told from the next command. The file then holds
// the bytes that were received.
void ReceiveFile(net::TcpConnection& aConnection, FileService& aService, TransferLog& aTransfers,
                 const std::string& aPath, const RpcSessionUse& aSession) {
  const auto start = std::chrono::steady_clock::now();
  std::unique_ptr<TStream> file;
  bool received = false;
  try {
    file = aService.CreateForReceiving(aPath);
    aConnection.ReadStream(*file);
    received = true;
    // Logged before the reply: once the client has it, its "uploadfinish"
    // may already be running, and it reports the bytes logged here.
    LogTransfer(aTransfers, TransferLog::Direction::Upload, aPath, file->Size(), start, aSession, aConnection,
                std::nullopt);
    aConnection.WriteLn(kSuccessReply);
  } catch (const std::exception& error) {
    if (!received) {
      LogTransfer(aTransfers, TransferLog::Direction::Upload, aPath, file ? BytesSoFar(*file, &TStream::Size) : 0,
                  start, aSession, aConnection, error.what());
    }
    FailAndDisconnect(aConnection, kUploadFailedPrefix, error);
  }
}

// Sends the file's size, the file and a confirmation. A file that cannot be
// opened is reported and the connection goes on. A failure after the length
// was sent is reported after the content sent so far and ends the
// connection: the peer is waiting for content and cannot tell the report
// from it.
void SendFile(net::TcpConnection& aConnection, FileService& aService, TransferLog& aTransfers,
              const std::string& aPath, const RpcSessionUse& aSession) {
  const auto start = std::chrono::steady_clock::now();
  bool lengthSent = false;
  std::unique_ptr<TStream> file;
  try {
    file = aService.OpenForSending(aPath);
    const std::int64_t size = file->Size();
    aConnection.WriteInt64(size);
    lengthSent = true;
    aConnection.WriteStream(*file, size);
    aConnection.WriteLn(kSuccessReply);
    LogTransfer(aTransfers, TransferLog::Direction::Download, aPath, size, start, aSession, aConnection,
                std::nullopt);
  } catch (const std::exception& error) {
    // The bytes read from the file so far: sent, or on their way.
    LogTransfer(aTransfers, TransferLog::Direction::Download, aPath,
                lengthSent ? BytesSoFar(*file, &TStream::Position) : 0, start, aSession, aConnection, error.what());
    if (lengthSent) {
      FailAndDisconnect(aConnection, kDownloadFailedPrefix, error);
    } else {
      aConnection.WriteLn(std::string(kDownloadFailedPrefix) + error.what());
    }
  }
}

}  // namespace

void TAppSrv_Module::FileTCPServerExecute(net::TcpConnection& aConnection) {
  const std::string command = aConnection.ReadLn();
  const bool upload = command == kUploadCommand;
  if (!upload && command != kDownloadCommand) {
    aConnection.WriteLn(kIncorrectCommandReply);
    std::this_thread::sleep_for(kIncorrectCommandPause);
    return;
  }

  const RpcSessionUse session = FindSession(aConnection.ReadLn());
  if (!IsLoggedOn(session)) {
    gRefusedTransferLog.Write(LogLevel::Warning, "transfer channel: refused a transfer from " +
                                                     aConnection.PeerAddress() + " port " +
                                                     std::to_string(aConnection.PeerPort()) + ": not logged on");
    aConnection.WriteLn(kUnknownSessionReply);
    return;
  }
  // A connection of a logged-on client is never closed to make room.
  aConnection.MarkTrusted();
  aConnection.WriteLn(session->asText("secret"));

  const std::optional<std::string> path = LocalPathOf(aConnection.ReadLn());
  // A name that cannot be decoded ends the connection without a reply.
  if (!path) {
    aConnection.Disconnect();
    return;
  }
  if (upload) {
    ReceiveFile(aConnection, *FService, FTransferLog, *path, session);
  } else {
    SendFile(aConnection, *FService, FTransferLog, *path, session);
  }
}

}  // namespace flk
