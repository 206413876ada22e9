/*
 * Helpers the net tests share. PskContext builds a TLS context for one side with ConfigureTlsPsk.
 * ServerLog is a thread-safe list that test threads can wait on. ServeTestCommand answers one
 * command of the test server per call. Any Exception raised while serving is logged as "class:
 * message" and rethrown, so a test can wait for the error that ended a connection it cannot see
 * from its own side.
 */
#include "NetTestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>

#include "base/Exception.h"
#include "base/Stream.h"

namespace flk::net::test {

SslCtxPtr PskContext(TlsRole role, std::string_view keyText) {
  // The role chooses the server or client TLS method.
  SslCtxPtr context(SSL_CTX_new(role == TlsRole::Server ? TLS_server_method() : TLS_client_method()));
  // If ConfigureTlsPsk throws, the unique_ptr frees the context.
  if (!context) throw std::runtime_error("SSL_CTX_new failed");
  ConfigureTlsPsk(context.get(), role, keyText);
  return context;
}

void ServerLog::Add(std::string entry) {
  std::lock_guard lock(mutex_);
  entries_.push_back(std::move(entry));
  // notify_all wakes every waiting WaitFor, and each one rechecks for its own text.
  changed_.notify_all();
}

std::string ServerLog::WaitFor(std::string_view text) {
  std::unique_lock lock(mutex_);
  std::string found;
  // The predicate scans all entries, so one added before the call is found at once. On timeout,
  // found stays empty and "" is returned.
  changed_.wait_for(lock, kTestWait, [&] {
    for (const auto& entry : entries_)
      if (entry.find(text) != std::string::npos) {
        found = entry;
        return true;
      }
    return false;
  });
  return found;
}

void ServeTestCommand(TcpConnection& connection, ServerLog& log) {
  try {
    const std::string command = connection.ReadLn();
    if (command == "ECHO") {
      connection.WriteLn(connection.ReadLn());
    } else if (command == "INT") {
      const std::int64_t value = connection.ReadInt64();
      connection.WriteLn(std::to_string(value));
      connection.WriteInt64(value);
    } else if (command == "TEXT") {
      connection.WriteLn(kNonAsciiText);
    } else if (command == "STREAM") {
      TMemoryStream stream;
      connection.ReadStream(stream);
      connection.WriteLn(std::to_string(stream.Size()));
      connection.WriteInt64(stream.Size());
      connection.WriteStream(stream);
    } else if (command == "HOLD") {
      connection.WriteLn("holding");
      connection.WriteLn(connection.ReadLn());
    } else if (command == "TRUST") {
      connection.MarkTrusted();
      connection.WriteLn("trusted");
    } else if (command == "REFUSE") {
      connection.WriteLn("refused");
      // The reply is written before DrainAndClose ends the connection, so the peer can still read
      // it.
      connection.DrainAndClose();
    } else {
      connection.WriteLn("unknown command");
    }
  } catch (const Exception& error) {
    log.Add(std::string(error.className()) + ": " + error.what());
    // Rethrowing lets the server end the connection as it would for any failing handler.
    throw;
  }
}

}  // namespace flk::net::test
