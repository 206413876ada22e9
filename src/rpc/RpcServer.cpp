#include "rpc/RpcServer.h"

#include "rpc/detail/Asio.h"
#include "rpc/detail/TlsStream.h"

#include <openssl/ssl.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "base/Exception.h"
#include "base/Text.h"
#include "net/TlsPsk.h"
#include "rpc/Deflate.h"
#include "rpc/RpcCodec.h"
#include "rpc/RpcMessages.h"

namespace flk {

using namespace asio_detail;

bool RpcRequestContext::findSession(std::string_view aId) {
  session_ = sessions_.find(aId);
  return static_cast<bool>(session_);
}

namespace {

// An execution context whose queued handlers can be destroyed before the
// context itself, so that two contexts whose handlers refer to each other
// can be taken down without either outliving the other's handlers.
template <class Context>
class ShutdownableContext : public Context {
 public:
  using Context::Context;
  using asio::execution_context::shutdown;
};

using RequestParser = http::request_parser<http::vector_body<std::uint8_t>>;
using Response = http::response<http::vector_body<std::uint8_t>>;

// Largest buffer a connection keeps between reads; the request header must
// fit, bodies pass through it in pieces of this size (the most one read of
// the HTTP parser asks for). A body read starts with the whole buffer, as
// reads are only as large as the room the buffer has.
constexpr std::size_t kReadBufferLimit = 64 * 1024;
constexpr auto kListenRetryDelay = std::chrono::milliseconds(100);
constexpr auto kMaxExpiryInterval = std::chrono::milliseconds(1000);

template <class Stream>
void ArmTimeout(Stream& aStream, std::chrono::milliseconds aTimeout) {
  if (aTimeout.count() > 0) {
    aStream.expires_after(aTimeout);
  } else {
    aStream.expires_never();
  }
}

HttpResponse PlainAnswer(int aStatus, std::string_view aReason) {
  HttpResponse response;
  response.status = aStatus;
  response.headers.set("Content-Type", "text/plain");
  response.body.assign(aReason.begin(), aReason.end());
  return response;
}

bool AcceptsDeflate(const HttpRequest& aRequest) {
  return AsciiLowerCase(aRequest.headers.get("Accept-Encoding")).find("deflate") != std::string::npos;
}

}  // namespace

class RpcServer::Impl {
 public:
  Impl(RpcServerSettings aSettings, const RpcFunctionGroup& aFunctions,
       std::vector<RpcDataProvider*> aProviders, RpcServerEvents aEvents)
      : settings_(std::move(aSettings)),
        functions_(aFunctions),
        providers_(std::move(aProviders)),
        events_(std::move(aEvents)),
        sessions_(settings_.sessionLifetime) {
    if (settings_.encrypt) {
      tls_.reset(SSL_CTX_new(TLS_server_method()));
      if (!tls_) throw Exception("Cannot create the TLS context");
      net::ConfigureTlsPsk(tls_.get(), net::TlsRole::Server, settings_.secureKey);
      SSL_CTX_set_mode(tls_.get(), SSL_MODE_RELEASE_BUFFERS);
    }
    sessions_.setOnOpen(events_.sessionOpen);
    sessions_.setOnClose(events_.sessionClose);
  }

  ~Impl() {
    stop();
    sessions_.closeAll();
  }

  void listen() {
    std::lock_guard guard(stateLock_);
    if (running_) return;
    io_ = std::make_unique<ShutdownableContext<asio::io_context>>(static_cast<int>(settings_.ioThreads));
    workers_ = std::make_unique<ShutdownableContext<asio::thread_pool>>(std::max<std::size_t>(1, settings_.threads));
    acceptor_ = std::make_unique<tcp::acceptor>(*io_);
    try {
      OpenAcceptor();
    } catch (const std::exception& error) {
      acceptor_.reset();
      workers_->join();
      workers_.reset();
      io_.reset();
      if (events_.listenError) events_.listenError(error.what());
      throw Exception(std::string("Cannot listen on port ") + std::to_string(settings_.port) + ": " +
                      error.what());
    }
    port_ = acceptor_->local_endpoint().port();
    expiryTimer_ = std::make_unique<asio::steady_timer>(*io_);
    asio::co_spawn(*io_, AcceptLoop(), asio::detached);
    asio::co_spawn(*io_, ExpiryLoop(), asio::detached);
    work_.emplace(io_->get_executor());
    for (std::size_t i = 0; i < std::max<std::size_t>(1, settings_.ioThreads); ++i) {
      ioThreads_.emplace_back([this] { io_->run(); });
    }
    running_ = true;
    if (events_.listenStart) events_.listenStart();
  }

  void stop() {
    std::lock_guard guard(stateLock_);
    if (!running_) return;
    // Close the listener and every connection; their coroutines then end.
    asio::post(*io_, [this] {
      beast::error_code ignored;
      acceptor_->close(ignored);
      expiryTimer_->cancel();
    });
    CloseAllConnections();
    // Requests already on a worker finish and hand their answers back to the
    // I/O threads, which are still running.
    workers_->join();
    work_.reset();
    io_->stop();
    for (std::thread& thread : ioThreads_) thread.join();
    ioThreads_.clear();
    // A request read after the join above may still sit on the workers'
    // queue. What is left of the coroutines on either queue may hold the
    // other context's executor, so both queues are emptied while both
    // contexts exist, and only then are the contexts destroyed.
    workers_->stop();
    workers_->join();
    expiryTimer_.reset();
    acceptor_.reset();
    io_->shutdown();
    workers_->shutdown();
    io_.reset();
    workers_.reset();
    {
      std::lock_guard connectionsGuard(connectionsLock_);
      closers_.clear();
    }
    running_ = false;
    if (events_.listenStop) events_.listenStop();
  }

  bool isListening() const {
    std::lock_guard guard(stateLock_);
    return running_;
  }

  std::uint16_t port() const {
    std::lock_guard guard(stateLock_);
    return port_;
  }

  std::size_t connectionCount() const {
    std::lock_guard guard(connectionsLock_);
    return closers_.size();
  }

  RpcSessionTable& sessions() { return sessions_; }

 private:
  void OpenAcceptor() {
    const auto bind = [&](const tcp::endpoint& endpoint, bool dualStack) {
      acceptor_->open(endpoint.protocol());
      acceptor_->set_option(asio::socket_base::reuse_address(true));
      if (dualStack) acceptor_->set_option(asio::ip::v6_only(false));
      acceptor_->bind(endpoint);
      acceptor_->listen(asio::socket_base::max_listen_connections);
    };
    if (!settings_.bindAddress.empty()) {
      bind(tcp::endpoint(asio::ip::make_address(settings_.bindAddress), settings_.port), false);
      return;
    }
    try {
      bind(tcp::endpoint(tcp::v6(), settings_.port), true);
    } catch (const boost::system::system_error& error) {
      if (error.code() != asio::error::address_family_not_supported) throw;
      beast::error_code ignored;
      acceptor_->close(ignored);
      bind(tcp::endpoint(tcp::v4(), settings_.port), false);
    }
  }

  asio::awaitable<void> AcceptLoop() {
    while (acceptor_->is_open()) {
      beast::error_code ec;
      tcp::socket socket =
          co_await acceptor_->async_accept(asio::make_strand(*io_), asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted || !acceptor_->is_open()) break;
      if (ec) {
        // Out of descriptors or a lost listener: report it and go on.
        if (events_.listenError) events_.listenError(ec.message());
        asio::steady_timer pause(*io_, kListenRetryDelay);
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      const auto executor = socket.get_executor();
      asio::co_spawn(executor, RunConnection(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> ExpiryLoop() {
    const auto interval = std::clamp<std::chrono::milliseconds>(
        settings_.sessionLifetime / 4, std::chrono::milliseconds(10), kMaxExpiryInterval);
    while (true) {
      expiryTimer_->expires_after(interval);
      beast::error_code ec;
      co_await expiryTimer_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      sessions_.expireIdle();
    }
  }

  // Registers a way to close the connection from stop(); removed when the
  // connection ends. Lives in the connection's coroutine, so it is created
  // and destroyed on the connection's strand, where the closing runs too.
  class ConnectionRegistration {
   public:
    ConnectionRegistration(Impl& aServer, tcp::socket& aSocket)
        : server_(aServer), alive_(std::make_shared<bool>(true)) {
      std::lock_guard guard(server_.connectionsLock_);
      id_ = ++server_.nextConnectionId_;
      server_.closers_.emplace(id_, [executor = aSocket.get_executor(), alive = alive_, &aSocket] {
        asio::post(executor, [alive, &aSocket] {
          if (!*alive) return;
          beast::error_code ignored;
          aSocket.shutdown(tcp::socket::shutdown_both, ignored);
          aSocket.close(ignored);
        });
      });
    }
    ~ConnectionRegistration() {
      *alive_ = false;
      std::lock_guard guard(server_.connectionsLock_);
      server_.closers_.erase(id_);
    }
    ConnectionRegistration(const ConnectionRegistration&) = delete;
    ConnectionRegistration& operator=(const ConnectionRegistration&) = delete;

   private:
    Impl& server_;
    std::shared_ptr<bool> alive_;
    std::uint64_t id_ = 0;
  };

  void CloseAllConnections() {
    std::lock_guard guard(connectionsLock_);
    for (auto& [id, close] : closers_) close();
  }

  asio::awaitable<void> RunConnection(tcp::socket aSocket) {
    beast::error_code ec;
    aSocket.set_option(tcp::no_delay(true), ec);
    const auto remote = aSocket.remote_endpoint(ec);
    const std::string peer = ec ? std::string() : remote.address().to_string();
    if (events_.clientConnect) events_.clientConnect(peer);

    if (tls_) {
      TlsStream stream(std::move(aSocket), tls_.get(), true);
      ConnectionRegistration registration(*this, stream.socket());
      ArmTimeout(stream, settings_.handshakeTimeout);
      co_await stream.async_handshake(asio::redirect_error(asio::use_awaitable, ec));
      if (!ec) co_await ServeRequests(stream, peer);
      stream.close();
    } else {
      beast::tcp_stream stream(std::move(aSocket));
      ConnectionRegistration registration(*this, stream.socket());
      ArmTimeout(stream, settings_.handshakeTimeout);
      co_await ServeRequests(stream, peer);
    }
    if (events_.clientDisconnect) events_.clientDisconnect(peer);
  }

  template <class Stream>
  asio::awaitable<void> ServeRequests(Stream& aStream, const std::string& aPeer) {
    beast::flat_buffer buffer(kReadBufferLimit);
    bool first = true;
    while (true) {
      RequestParser parser;
      parser.header_limit(kMaxRequestHeaderSize);
      parser.body_limit(kMaxRequestBodySize);
      beast::error_code ec;

      // The first request shares the time-out armed before the handshake.
      if (!first) ArmTimeout(aStream, settings_.idleTimeout);
      first = false;
      co_await http::async_read_header(aStream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (ec == http::error::header_limit) {
          co_await WriteAnswer(aStream, PlainAnswer(431, "Request header fields too large"), false);
        } else if (ec == http::error::body_limit) {
          co_await WriteAnswer(aStream, PlainAnswer(413, "Request body too large"), false);
        } else if (ec != http::error::end_of_stream && ec != asio::error::operation_aborted &&
                   ec != beast::error::timeout && ec != asio::error::eof && buffer.size() > 0) {
          co_await WriteAnswer(aStream, PlainAnswer(400, "Malformed request"), false);
        }
        co_return;
      }

      HttpRequest request = RequestHead(parser.get(), aPeer);
      RpcDataProvider* provider = nullptr;
      for (RpcDataProvider* candidate : providers_) {
        if (candidate->checkRequest(request)) {
          provider = candidate;
          break;
        }
      }
      const bool isModule = provider == nullptr && SameTextAscii(request.path, settings_.modulePath);
      std::optional<HttpResponse> early;
      if (!provider && !isModule) early = PlainAnswer(404, "Not found");
      if (isModule && request.method != "POST") early = PlainAnswer(405, "Method not allowed");
      if (early) {
        // The body is not read, so the connection cannot be reused.
        co_await WriteAnswer(aStream, std::move(*early), false);
        co_return;
      }

      ArmTimeout(aStream, settings_.stallTimeout);
      if (parser.content_length().value_or(kReadBufferLimit) > buffer.capacity()) buffer.reserve(kReadBufferLimit);
      co_await http::async_read(aStream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (ec == http::error::body_limit) {
          co_await WriteAnswer(aStream, PlainAnswer(413, "Request body too large"), false);
        }
        co_return;
      }
      request.body = std::move(parser.get().body());
      const bool keepAlive = parser.get().keep_alive();
      // An idle connection keeps no large buffer.
      if (buffer.size() == 0) buffer.shrink_to_fit();

      HttpResponse response = co_await asio::co_spawn(
          workers_->get_executor(),
          [&]() -> asio::awaitable<HttpResponse> {
            co_return provider ? Provide(*provider, request) : Call(request);
          },
          asio::use_awaitable);
      const bool reuse = keepAlive && response.status < 400;
      if (!co_await WriteAnswer(aStream, std::move(response), reuse) || !reuse) co_return;
    }
  }

  static HttpRequest RequestHead(const http::request<http::vector_body<std::uint8_t>>& aMessage,
                                 const std::string& aPeer) {
    HttpRequest request;
    request.method = std::string(ToStd(aMessage.method_string()));
    SplitRequestTarget(ToStd(aMessage.target()), request.path, request.query);
    for (const auto& field : aMessage) {
      request.headers.set(std::string(ToStd(field.name_string())), std::string(ToStd(field.value())));
    }
    request.peerAddress = aPeer;
    return request;
  }

  template <class Stream>
  asio::awaitable<bool> WriteAnswer(Stream& aStream, HttpResponse aResponse, bool aKeepAlive) {
    Response message{static_cast<http::status>(aResponse.status), 11};
    for (const auto& field : aResponse.headers) message.set(field.name, field.value);
    message.body() = std::move(aResponse.body);
    message.keep_alive(aKeepAlive);
    message.prepare_payload();
    beast::error_code ec;
    ArmTimeout(aStream, settings_.stallTimeout);
    co_await http::async_write(aStream, message, asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }

  // Runs on a worker thread.
  HttpResponse Provide(RpcDataProvider& aProvider, const HttpRequest& aRequest) {
    HttpResponse response;
    RpcRequestContext context(aRequest, response, sessions_);
    try {
      aProvider.dataReceived(context);
    } catch (const std::exception& error) {
      return PlainAnswer(500, error.what());
    }
    return response;
  }

  // Runs on a worker thread.
  HttpResponse Call(HttpRequest& aRequest) {
    if (SameTextAscii(aRequest.headers.get("Content-Encoding"), "deflate")) {
      try {
        std::optional<TBytes> plain = InflateBytes(aRequest.body, kMaxRequestBodySize);
        if (!plain) return PlainAnswer(413, "Request body too large");
        aRequest.body = std::move(*plain);
      } catch (const EInvalidCompressedData& error) {
        return PlainAnswer(400, error.what());
      } catch (const std::exception& error) {
        return PlainAnswer(500, error.what());
      }
    }
    RpcCallRequest call;
    try {
      call = DecodeCallRequest(aRequest.body);
    } catch (const ERpcDecodeError& error) {
      return PlainAnswer(400, std::string("Malformed remote call: ") + error.what());
    } catch (const std::exception& error) {
      return PlainAnswer(500, error.what());
    }

    RpcSessionUse session;
    if (const auto sid = aRequest.headers.find("sid"); sid && !sid->empty()) session = sessions_.find(*sid);
    if (!session) session = sessions_.open();

    const RpcValue result = functions_.execute(*session, call.function, call.params.asRecord(),
                                               aRequest.peerAddress);
    HttpResponse response;
    try {
      response.body = EncodeCallResult(result);
    } catch (const std::exception& error) {
      response.body = EncodeCallResult(RpcValue::Exception(error.what()));
    }
    response.headers.set("sid", session->id());
    response.headers.set("Content-Type", "application/msgpack");
    if (settings_.compress && AcceptsDeflate(aRequest) && response.body.size() >= kCompressMinimumSize) {
      response.body = DeflateBytes(response.body);
      response.headers.set("Content-Encoding", "deflate");
    }
    return response;
  }

  const RpcServerSettings settings_;
  const RpcFunctionGroup& functions_;
  const std::vector<RpcDataProvider*> providers_;
  const RpcServerEvents events_;
  RpcSessionTable sessions_;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> tls_{nullptr, &SSL_CTX_free};

  mutable std::mutex stateLock_;  // listen, stop and the fields they replace
  bool running_ = false;
  std::uint16_t port_ = 0;
  std::unique_ptr<ShutdownableContext<asio::io_context>> io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> ioThreads_;
  std::unique_ptr<ShutdownableContext<asio::thread_pool>> workers_;
  std::unique_ptr<tcp::acceptor> acceptor_;
  std::unique_ptr<asio::steady_timer> expiryTimer_;

  mutable std::mutex connectionsLock_;
  std::uint64_t nextConnectionId_ = 0;
  std::unordered_map<std::uint64_t, std::function<void()>> closers_;
};

RpcServer::RpcServer(RpcServerSettings aSettings, const RpcFunctionGroup& aFunctions,
                     std::vector<RpcDataProvider*> aProviders, RpcServerEvents aEvents)
    : impl_(std::make_unique<Impl>(std::move(aSettings), aFunctions, std::move(aProviders),
                                   std::move(aEvents))) {}

RpcServer::~RpcServer() = default;

void RpcServer::listen() { impl_->listen(); }
void RpcServer::stop() { impl_->stop(); }
bool RpcServer::isListening() const { return impl_->isListening(); }
std::uint16_t RpcServer::port() const { return impl_->port(); }
std::size_t RpcServer::connectionCount() const { return impl_->connectionCount(); }
RpcSessionTable& RpcServer::sessions() { return impl_->sessions(); }

}  // namespace flk
