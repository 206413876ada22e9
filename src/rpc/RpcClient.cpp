/*
 * A synchronous remote-call client that drives asio operations on its own io_context until each
 * one completes. RpcClient forwards to Impl, which keeps one connection, plain or TLS with a
 * pre-shared key, and the session id. Execute encodes a call as msgpack, deflates bodies of 1024
 * bytes or more when compression is on, and sends a POST through Request. Request connects on
 * demand, adds the session id and retries once when a reused keep-alive connection turns out to be
 * lost. call turns an Exception-kind result into ERpcCallError, while execute returns the result
 * as it is.
 */
#include "rpc/RpcClient.h"

#include "rpc/detail/Asio.h"
#include "rpc/detail/TlsStream.h"

#include <algorithm>
#include <optional>

#include "base/Text.h"
#include "net/TlsPsk.h"
#include "rpc/Deflate.h"
#include "rpc/RpcMessages.h"

namespace flk {

using namespace asio_detail;

namespace {

using RequestMessage = http::request<http::vector_body<std::uint8_t>>;
using ResponseParser = http::response_parser<http::vector_body<std::uint8_t>>;

// The most one read of the HTTP parser asks for.
constexpr std::size_t kReadChunk = 64 * 1024;

// A lost keep-alive connection, as opposed to a server that answered badly.
bool IsConnectionLost(const beast::error_code& aError) {
  // Only these errors make Request retry on a reused connection; a time-out or a malformed answer
  // never does.
  return aError == http::error::end_of_stream || aError == asio::error::eof ||
         aError == asio::error::connection_reset || aError == asio::error::broken_pipe ||
         aError == asio::error::connection_aborted;
}

}  // namespace

class RpcClient::Impl {
 public:
  explicit Impl(RpcClientSettings aSettings) : settings_(std::move(aSettings)) {
    if (settings_.encrypt) {
      // The context is made once per client and shared by each connection and transfer channel;
      // without encryption tls_ stays null.
      tls_.reset(SSL_CTX_new(TLS_client_method()));
      if (!tls_) throw ERpcTransportError("Cannot create the TLS context");
      net::ConfigureTlsPsk(tls_.get(), net::TlsRole::Client, settings_.secureKey);
    }
  }

  void Connect() {
    if (IsConnected()) return;
    // Nothing is open here, so this only drops buffered bytes of an earlier connection, which
    // would otherwise be parsed as the start of the next answer.
    Disconnect();
    const std::string where = settings_.host + ":" + std::to_string(settings_.port);
    beast::error_code ec;
    tcp::resolver resolver(io_);
    // The lookup runs synchronously, before the time-out below is armed, so connectTimeout does
    // not cover it.
    const auto endpoints = resolver.resolve(settings_.host, std::to_string(settings_.port), ec);
    if (ec) throw ERpcTransportError("Cannot resolve " + settings_.host + ": " + ec.message());

    auto stream = std::make_unique<beast::tcp_stream>(io_);
    stream->expires_after(settings_.connectTimeout);
    bool finished = false;
    if (settings_.localAddress.empty()) {
      // The range form tries the resolved endpoints in order until one connects.
      stream->async_connect(endpoints, [&](const beast::error_code& error, const tcp::endpoint&) {
        ec = error;
        finished = true;
      });
    } else {
      // One endpoint of the local address's family, from a socket bound first.
      const tcp::endpoint local(asio::ip::make_address(settings_.localAddress, ec), 0);
      if (ec) throw ERpcTransportError("Invalid local address " + settings_.localAddress + ": " + ec.message());
      // Only the first resolved endpoint of the same family (IPv4 or IPv6) as the local address is
      // tried.
      const auto remote = std::find_if(endpoints.begin(), endpoints.end(), [&](const auto& aEntry) {
        return aEntry.endpoint().protocol() == local.protocol();
      });
      if (remote == endpoints.end()) throw ERpcTransportError("No address of " + where + " for " + settings_.localAddress);
      stream->socket().open(local.protocol(), ec);
      if (!ec) stream->socket().bind(local, ec);
      if (ec) throw ERpcTransportError("Cannot bind to " + settings_.localAddress + ": " + ec.message());
      stream->async_connect(remote->endpoint(), [&](const beast::error_code& error) {
        ec = error;
        finished = true;
      });
    }
    RunUntil(finished);
    if (ec == beast::error::timeout) throw ERpcTransportError("Connection to " + where + " timed out");
    if (ec) throw ERpcTransportError("Cannot connect to " + where + ": " + ec.message());
    // Small requests go out at once; failure to set the option is not reported, and the handshake
    // below overwrites ec.
    stream->socket().set_option(tcp::no_delay(true), ec);

    if (tls_) {
      // The socket moves into the TLS stream, which sets its own deadline for the handshake.
      secure_ = std::make_unique<TlsStream>(stream->release_socket(), tls_.get(), false);
      secure_->expires_after(settings_.connectTimeout);
      finished = false;
      secure_->async_handshake([&](const beast::error_code& error, std::size_t) {
        ec = error;
        finished = true;
      });
      RunUntil(finished);
      if (ec) {
        // Dropping the half-made stream leaves the client unconnected, so the next Connect starts
        // over.
        secure_.reset();
        if (ec == beast::error::timeout) throw ERpcTransportError("TLS handshake with " + where + " timed out");
        throw ERpcTransportError("TLS handshake with " + where + " failed (wrong key?): " + ec.message());
      }
    } else {
      plain_ = std::move(stream);
    }
    // Request reads this to tell a fresh connection from a reused one.
    fresh_ = true;
  }

  bool IsConnected() const { return plain_ || secure_; }

  void Disconnect() {
    beast::error_code ignored;
    if (plain_) plain_->socket().close(ignored);
    if (secure_) secure_->close();
    plain_.reset();
    secure_.reset();
    buffer_.clear();
  }

  HttpResponse Request(std::string_view aMethod, std::string_view aTarget, HttpHeaders aHeaders, TBytes aBody) {
    // A caller-given "sid" header wins over the stored session id.
    if (!sessionId_.empty() && !aHeaders.find("sid")) aHeaders.set("sid", sessionId_);
    for (int attempt = 0;; ++attempt) {
      Connect();
      const bool reused = !fresh_;
      fresh_ = false;
      beast::error_code ec;
      HttpResponse response = Exchange(aMethod, aTarget, aHeaders, aBody, ec);
      if (!ec) {
        // A missing or empty "sid" in the answer keeps the session id already held.
        if (const auto sid = response.headers.find("sid"); sid && !sid->empty()) sessionId_ = *sid;
        return response;
      }
      Disconnect();
      // A kept-alive connection that the server closed meanwhile: once more.
      if (reused && attempt == 0 && IsConnectionLost(ec)) continue;
      const std::string where = settings_.host + ":" + std::to_string(settings_.port);
      if (ec == beast::error::timeout) throw ERpcTransportError("Request to " + where + " timed out");
      if (IsConnectionLost(ec)) throw ERpcTransportError("Connection to " + where + " was closed by the server");
      throw ERpcTransportError("Malformed answer from " + where + ": " + ec.message());
    }
  }

  RpcValue Execute(std::string_view aFunction, const RpcValue& aParams) {
    HttpHeaders headers;
    headers.set("Content-Type", "application/msgpack");
    // A null parameter value is sent as an empty record.
    TBytes body = EncodeCallRequest(aFunction, aParams.isNull() ? EmptyParams() : aParams);
    if (settings_.compress) {
      headers.set("Accept-Encoding", "deflate");
      // With compression on, the client always accepts deflated answers, but a 1023-byte body
      // still goes out plain.
      if (body.size() >= kCompressMinimumSize) {
        body = DeflateBytes(body);
        headers.set("Content-Encoding", "deflate");
      }
    }
    HttpResponse response = Request("POST", settings_.modulePath, std::move(headers), std::move(body));
    if (response.status != 200) {
      throw ERpcTransportError("The server refused the call \"" + std::string(aFunction) + "\" with status " +
                               std::to_string(response.status) + ": " +
                               std::string(response.body.begin(), response.body.end()));
    }
    try {
      if (SameTextAscii(response.headers.get("Content-Encoding"), "deflate")) {
        // The limit applies to the inflated bytes; the parser's body_limit bounds only the bytes
        // as received.
        std::optional<TBytes> plain = InflateBytes(response.body, kMaxResponseBodySize);
        if (!plain) throw ERpcTransportError("Answer too large");
        response.body = std::move(*plain);
      }
      return DecodeCallResponse(response.body);
    } catch (const ERpcTransportError&) {
      // Transport errors keep their own text; inflate and decode errors are wrapped with the
      // function name.
      throw;
    } catch (const std::exception& error) {
      throw ERpcTransportError(std::string("Malformed answer to \"") + std::string(aFunction) + "\": " + error.what());
    }
  }

  SSL_CTX* TlsContext() const noexcept { return tls_.get(); }

  // Public so that RpcClient's accessors reach them.
  RpcClientSettings settings_;
  std::string sessionId_;

 private:
  static const RpcValue& EmptyParams() {
    static const RpcValue empty = [] {
      RpcValue value;
      value.newRecord();
      return value;
    }();
    return empty;
  }

  // Runs handlers until the operation in progress has set `aFinished`; a
  // time-out timer that is still armed does not hold the caller.
  void RunUntil(bool& aFinished) {
    // restart is needed because a context that ran out of work stays stopped, and run_one would
    // return at once.
    io_.restart();
    while (!aFinished && io_.run_one() > 0) {
    }
  }

  // Calls `aAction` with the open stream, TLS or plain.
  template <class Action>
  void WithStream(Action&& aAction) {
    // After Connect exactly one of the two streams is set.
    if (secure_) {
      aAction(*secure_);
    } else {
      aAction(*plain_);
    }
  }

  // Sends one request and reads its answer. The body is lent to the request
  // and handed back in `aBody` afterwards, so a retry can send it again
  // without a copy.
  HttpResponse Exchange(std::string_view aMethod, std::string_view aTarget, const HttpHeaders& aHeaders,
                        TBytes& aBody, beast::error_code& aError) {
    // 11 is HTTP/1.1; a method beast does not know is sent with its text as given.
    RequestMessage request{http::string_to_verb(ToBeast(aMethod)), ToBeast(aTarget), 11};
    if (request.method() == http::verb::unknown) request.method_string(ToBeast(aMethod));
    request.set(http::field::host, settings_.host);
    // The caller's fields are set after Host, so a caller-given Host replaces it.
    for (const auto& field : aHeaders) request.set(field.name, field.value);
    request.body() = std::move(aBody);
    request.keep_alive(true);
    // Sets Content-Length from the body.
    request.prepare_payload();

    ResponseParser parser;
    parser.body_limit(kMaxResponseBodySize);
    bool finished = false;
    const auto done = [&](const beast::error_code& error, std::size_t) {
      aError = error;
      finished = true;
    };
    WithStream([&](auto& stream) {
      // The deadline is set once and not renewed, so requestTimeout covers the write and the read
      // together.
      stream.expires_after(settings_.requestTimeout);
      http::async_write(stream, request, done);
    });
    RunUntil(finished);
    // The body is handed back even when the write failed, so that a retry can send it.
    aBody = std::move(request.body());
    if (aError) return {};
    finished = false;
    // Reads are only as large as the room the buffer has.
    buffer_.reserve(kReadChunk);
    WithStream([&](auto& stream) { http::async_read(stream, buffer_, parser, done); });
    RunUntil(finished);
    // A body over kMaxResponseBodySize fails the read here and is reported as a malformed answer.
    if (aError) return {};

    auto& message = parser.get();
    HttpResponse response;
    response.status = static_cast<int>(message.result_int());
    for (const auto& field : message) {
      // set replaces by name, so of repeated answer fields only the last value is kept.
      response.headers.set(std::string(ToStd(field.name_string())), std::string(ToStd(field.value())));
    }
    response.body = std::move(message.body());
    // When the server asks to close, the next Request connects again and sends on a fresh
    // connection.
    if (!message.keep_alive()) Disconnect();
    return response;
  }

  asio::io_context io_;
  // Null when the client does not encrypt.
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> tls_{nullptr, &SSL_CTX_free};
  std::unique_ptr<beast::tcp_stream> plain_;
  std::unique_ptr<TlsStream> secure_;
  beast::flat_buffer buffer_;
  bool fresh_ = false;  // connected, no request sent yet
};

RpcClient::RpcClient(RpcClientSettings aSettings) : impl_(std::make_unique<Impl>(std::move(aSettings))) {}
RpcClient::~RpcClient() = default;

RpcValue RpcClient::call(std::string_view aFunction, const RpcValue& aParams) {
  RpcValue result = impl_->Execute(aFunction, aParams);
  // execute returns the same result without this conversion.
  if (result.isType(RpcValue::Kind::Exception)) throw ERpcCallError(result.asException());
  return result;
}

RpcValue RpcClient::execute(std::string_view aFunction, const RpcValue& aParams) {
  return impl_->Execute(aFunction, aParams);
}

HttpResponse RpcClient::request(std::string_view aMethod, std::string_view aTarget, const HttpHeaders& aHeaders,
                                TBytes aBody) {
  return impl_->Request(aMethod, aTarget, aHeaders, std::move(aBody));
}

// The channel is a separate connection to the same host on `aPort`, with the same TLS context
// (null when not encrypting) and timeouts taken from the client's settings.
std::unique_ptr<net::TcpConnection> RpcClient::openTransferChannel(std::uint16_t aPort) {
  net::TcpLimits limits;
  limits.stall = impl_->settings_.requestTimeout;
  limits.handshake = impl_->settings_.connectTimeout;
  try {
    return net::TcpConnect(impl_->settings_.host, aPort, impl_->settings_.connectTimeout, impl_->TlsContext(),
                           limits);
  } catch (const std::exception& error) {
    // Any failure to open the channel is reported as a transport error that carries the cause's
    // text.
    throw ERpcTransportError(std::string("Transfer channel: ") + error.what());
  }
}

void RpcClient::connect() { impl_->Connect(); }
bool RpcClient::isConnected() const { return impl_->IsConnected(); }
void RpcClient::disconnect() { impl_->Disconnect(); }
const std::string& RpcClient::sessionId() const noexcept { return impl_->sessionId_; }
void RpcClient::setSessionId(std::string aId) { impl_->sessionId_ = std::move(aId); }
const RpcClientSettings& RpcClient::settings() const noexcept { return impl_->settings_; }

}  // namespace flk
