/*
 * Wraps a SocketChannel with one read buffer. Every read takes bytes from buffer_[begin_, end_)
 * and refills it with a single receive of at most 16 KiB; every write goes straight to the
 * channel's SendAll under the stall limit. A server sets a line deadline through BeginCommand.
 * Only Fill(true), which ReadLn uses, applies it, and ReadLn drops it once a line is complete.
 * Reads call EnsureOpen first, so buffered bytes cannot be read after the channel closes.
 */
#include "net/TcpConnection.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "base/Text.h"
#include "net/NetError.h"
#include "net/SocketChannel.h"

namespace flk::net {

namespace {

// One receive at most; also the largest TLS record's payload.
constexpr std::size_t kReceiveBufferSize = 16 * 1024;
// The piece size of stream transfers.
constexpr std::size_t kStreamChunkSize = 64 * 1024;

// `text` with every non-ASCII character as '?', then CR LF.
std::string AsciiLine(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 2);
  while (!text.empty()) {
    // ASCII bytes are copied as they are. For any other byte, Utf8SequenceLength decides how many
    // bytes one '?' replaces, and the max with 1 keeps the loop advancing when it gives 0.
    if (static_cast<unsigned char>(text.front()) < 0x80) {
      line += text.front();
      text.remove_prefix(1);
    } else {
      line += '?';
      // A byte that begins no well-formed sequence is one character.
      text.remove_prefix(std::max<std::size_t>(1, Utf8SequenceLength(text)));
    }
  }
  line += "\r\n";
  return line;
}

}  // namespace

TcpConnection::TcpConnection(std::unique_ptr<detail::SocketChannel> channel, TcpLimits limits,
                             std::string peerAddress, std::uint16_t peerPort)
    : channel_(std::move(channel)),
      limits_(limits),
      peerAddress_(std::move(peerAddress)),
      peerPort_(peerPort) {}

TcpConnection::~TcpConnection() = default;

void TcpConnection::StartTls(SSL_CTX* context, TlsRole role) {
  channel_->StartTls(context, role, limits_.handshake);
}

bool TcpConnection::ContinueServerTls(SSL_CTX* context, std::chrono::steady_clock::time_point deadline,
                                      std::chrono::milliseconds limit) {
  return channel_->ContinueServerTls(context, deadline, limit);
}

void TcpConnection::BeginCommand(std::chrono::steady_clock::time_point lineDeadline,
                                 std::chrono::milliseconds lineLimit) {
  lineDeadline_ = lineDeadline;
  // Built once here so that each Fill for a line can hand the message to the channel's wait limit.
  lineLateMessage_ = "Connection timed out: no command within " + detail::DurationText(lineLimit);
}

void TcpConnection::BeginCommand() noexcept { lineDeadline_ = std::chrono::steady_clock::time_point::max(); }

bool TcpConnection::HasBufferedInput() const noexcept { return begin_ != end_ || channel_->HasPendingInput(); }

void TcpConnection::ReleaseIdleBuffer() noexcept {
  // Unread bytes keep the buffer, since freeing it would lose them; Fill allocates again on the
  // next receive.
  if (begin_ == end_) buffer_.reset();
}

void TcpConnection::Abort() noexcept { channel_->Abort(); }

int TcpConnection::Descriptor() const noexcept { return channel_->fd(); }

void TcpConnection::Disconnect() noexcept { channel_->Close(); }

void TcpConnection::CloseSending() noexcept { channel_->CloseSending(); }

void TcpConnection::DrainAndClose() noexcept {
  // Buffered unread input is discarded as well, so nothing more of the refused request is read.
  begin_ = end_;
  channel_->DrainAndClose(detail::Clock::now() + limits_.drain, kMaxDrainBytes);
}

bool TcpConnection::Connected() const noexcept { return channel_->IsOpen(); }

void TcpConnection::FailProtocol(const std::string& message) {
  channel_->Close();
  throw ENetError(message);
}

std::size_t TcpConnection::ReceiveSome(void* target, std::size_t size) {
  return channel_->ReceiveSome(target, size, {limits_.stall});
}

void TcpConnection::Fill(bool forLine) {
  // Reset before receiving, so that if ReceiveSome throws, the buffer reads as empty instead of
  // replaying stale bytes.
  begin_ = 0;
  end_ = 0;
  if (!buffer_) buffer_.reset(new char[kReceiveBufferSize]);
  const detail::WaitLimit limit =
      forLine ? detail::WaitLimit{limits_.stall, lineDeadline_, lineLateMessage_} : detail::WaitLimit{limits_.stall};
  end_ = channel_->ReceiveSome(buffer_.get(), kReceiveBufferSize, limit);
}

void TcpConnection::EnsureOpen() const {
  if (!Connected()) throw ENetError("Connection is closed");
}

std::size_t TcpConnection::ReadSome(void* target, std::size_t size) {
  EnsureOpen();
  if (begin_ == end_) {
    // A request at least as large as the buffer skips it. For example, ReadStream asking for 64
    // KiB receives straight into its chunk, which saves a copy.
    if (size >= kReceiveBufferSize) return ReceiveSome(target, size);
    Fill(false);
  }
  // Only what is buffered is returned, even when size asks for more; ReadExact and ReadStream loop
  // for the rest.
  const std::size_t count = std::min(size, end_ - begin_);
  std::memcpy(target, buffer_.get() + begin_, count);
  begin_ += count;
  return count;
}

void TcpConnection::ReadExact(void* target, std::size_t size) {
  auto* out = static_cast<char*>(target);
  while (size > 0) {
    const std::size_t count = ReadSome(out, size);
    out += count;
    size -= count;
  }
}

std::string TcpConnection::ReadLn() {
  EnsureOpen();
  std::string line;
  for (;;) {
    if (begin_ == end_) Fill(true);
    const char* start = buffer_.get() + begin_;
    const std::size_t available = end_ - begin_;
    const auto* lineFeed = static_cast<const char*>(std::memchr(start, '\n', available));
    // count excludes the line feed. With no line feed, all buffered bytes join the line and the
    // loop fills again.
    const std::size_t count = lineFeed != nullptr ? static_cast<std::size_t>(lineFeed - start) : available;
    for (std::size_t i = 0; i < count; ++i)
      line += static_cast<unsigned char>(start[i]) > 0x7F ? '?' : start[i];
    begin_ += lineFeed != nullptr ? count + 1 : count;
    // Checking line.back() also catches a CR that ended an earlier receive.
    if (lineFeed != nullptr && !line.empty() && line.back() == '\r') line.pop_back();
    // Without its line feed yet, a line may hold one character more: a CR
    // that the line feed will drop.
    if (line.size() > kMaxLineLength + (lineFeed != nullptr ? 0 : 1))
      FailProtocol("Line longer than " + std::to_string(kMaxLineLength) + " characters");
    // Example: a partial line of 16385 characters ending in CR passes the check above, and once
    // its line feed drops the CR it is 16384.
    if (lineFeed != nullptr) {
      BeginCommand();  // the command's first line is in
      return line;
    }
  }
}

void TcpConnection::WriteLn(std::string_view text) {
  const std::string line = AsciiLine(text);
  channel_->SendAll(line.data(), line.size(), limits_.stall);
}

void TcpConnection::WriteInt64(std::int64_t value) {
  unsigned char bytes[8];
  auto bits = static_cast<std::uint64_t>(value);
  // Fills from the last byte backwards, so bytes[0] holds the top 8 bits: 1 becomes 00 00 00 00 00
  // 00 00 01, and -1 becomes eight FF bytes.
  for (int i = 7; i >= 0; --i, bits >>= 8) bytes[i] = static_cast<unsigned char>(bits & 0xFF);
  channel_->SendAll(bytes, sizeof bytes, limits_.stall);
}

std::int64_t TcpConnection::ReadInt64() {
  unsigned char bytes[8];
  ReadExact(bytes, sizeof bytes);
  std::uint64_t bits = 0;
  // Shifting each byte in from the first rebuilds the big-endian value; the cast back restores
  // negative values.
  for (const unsigned char byte : bytes) bits = bits << 8 | byte;
  return static_cast<std::int64_t>(bits);
}

void TcpConnection::WriteStream(TStream& stream, std::int64_t count) {
  stream.SetPosition(0);
  // The clamp sizes the chunk as min(count, 64 KiB), with no allocation and no loop when count is
  // zero or negative.
  std::vector<char> chunk(static_cast<std::size_t>(std::clamp<std::int64_t>(count, 0, kStreamChunkSize)));
  for (std::int64_t left = count; left > 0;) {
    const std::int64_t wanted = std::min<std::int64_t>(left, kStreamChunkSize);
    const std::int64_t read = stream.Read(chunk.data(), wanted);
    // Whatever was read is sent before the short-read check, so the peer gets every byte the
    // stream gave.
    if (read > 0) channel_->SendAll(chunk.data(), static_cast<std::size_t>(read), limits_.stall);
    if (read < wanted) throw EReadError("Stream read error");
    left -= read;
  }
}

void TcpConnection::WriteStream(TStream& stream) { WriteStream(stream, stream.Size()); }

void TcpConnection::ReadStream(TStream& stream, std::int64_t length) {
  if (length < 0) throw ENetError("Invalid stream length " + std::to_string(length));
  // Written as max minus position, because position + length could overflow.
  if (length > std::numeric_limits<std::int64_t>::max() - stream.Position())
    throw ENetError("Stream length " + std::to_string(length) + " is too large");
  std::vector<char> chunk(static_cast<std::size_t>(std::min<std::int64_t>(length, kStreamChunkSize)));
  for (std::int64_t left = length; left > 0;) {
    const auto wanted = static_cast<std::size_t>(std::min<std::int64_t>(left, kStreamChunkSize));
    std::size_t filled = 0;
    try {
      while (filled < wanted) filled += ReadSome(chunk.data() + filled, wanted - filled);
    } catch (const ENetError&) {
      // What did arrive is kept: the stream ends with the last byte received.
      stream.Write(chunk.data(), static_cast<std::int64_t>(filled));
      throw;
    }
    // Each chunk reaches the stream only when filled, so at most 64 KiB is held at a time.
    stream.Write(chunk.data(), static_cast<std::int64_t>(filled));
    left -= static_cast<std::int64_t>(filled);
  }
}

// The peer's length goes through the same checks, so a negative value throws before any content is
// read.
void TcpConnection::ReadStream(TStream& stream) { ReadStream(stream, ReadInt64()); }

std::unique_ptr<TcpConnection> TcpConnect(std::string_view host, std::uint16_t port,
                                          std::chrono::milliseconds connectTimeout, SSL_CTX* tlsClientContext,
                                          TcpLimits limits) {
  detail::Endpoint peer;
  // ConnectTcp fills peer with the address and port it actually connected to.
  auto channel = std::make_unique<detail::SocketChannel>(detail::ConnectTcp(host, port, connectTimeout, peer));
  std::unique_ptr<TcpConnection> connection(
      new TcpConnection(std::move(channel), limits, std::move(peer.address), peer.port));
  // The handshake runs after the connection owns the channel, so a handshake that throws destroys
  // both before returning.
  if (tlsClientContext != nullptr) connection->StartTls(tlsClientContext, TlsRole::Client);
  return connection;
}

}  // namespace flk::net
