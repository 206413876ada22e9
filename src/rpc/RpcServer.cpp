#include "rpc/RpcServer.h"

#include "rpc/detail/Asio.h"
#include "rpc/detail/HttpRequestReader.h"
#include "rpc/detail/TlsStream.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <array>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <variant>

#include "base/Exception.h"
#include "base/Log.h"
#include "base/Text.h"
#include "net/TlsPsk.h"
#include "rpc/Deflate.h"
#include "rpc/RequestBody.h"
#include "rpc/RpcCodec.h"
#include "rpc/RpcMessages.h"

namespace flk {

using namespace asio_detail;

bool RpcRequestContext::findSession(std::string_view aId) {
  session_ = sessions_.find(aId);
  return static_cast<bool>(session_);
}

bool RpcDataProvider::answerNotLoggedOn(const HttpRequest&, HttpResponse&) { return false; }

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

using Response = http::response<http::vector_body<std::uint8_t>>;

// Largest buffer a connection keeps between reads; the request header must
// fit, bodies pass through it in pieces of this size (the most one read of
// the HTTP parser asks for). A body read starts with the whole buffer, as
// reads are only as large as the room the buffer has.
constexpr std::size_t kReadBufferLimit = 64 * 1024;
// Largest piece of an answer written at once: one TLS record, so that an
// answer that keeps moving re-arms the stall time-out at least this often.
constexpr std::size_t kWriteStep = 16 * 1024;
// Most answer bytes the system queues that are not yet on their way to the
// client (TCP_NOTSENT_LOWAT).
constexpr std::size_t kNotSentLowWater = 128 * 1024;
// Most bytes read and dropped after an answer that closes a connection
// whose request was not read to its end: enough for a client to finish
// sending a part of the usual size and see the answer.
constexpr std::size_t kLingerBytes = 4 * 1024 * 1024;
// While the memory budget is used up a body read tries again after this
// pause, doubled each time up to the longest.
constexpr auto kBudgetRetryFirst = std::chrono::milliseconds(5);
constexpr auto kBudgetRetryLongest = std::chrono::milliseconds(100);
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

HttpResponse TooLargeAnswer() { return PlainAnswer(413, "Request body too large"); }

bool AcceptsDeflate(const HttpRequest& aRequest) {
  return AsciiLowerCase(aRequest.headers.get("Accept-Encoding")).find("deflate") != std::string::npos;
}

// How the reading of a request body ended.
enum class BodyEnd { Complete, TooLarge, Invalid, Lost };

// A client as the log names it.
struct Peer {
  std::string address;  // an IPv4-mapped IPv6 address as IPv4
  std::uint16_t port = 0;
};

std::string PeerText(const std::string& aAddress, std::uint16_t aPort) {
  return aAddress + " port " + std::to_string(aPort);
}

std::string PeerText(const HttpRequest& aRequest) { return PeerText(aRequest.peerAddress, aRequest.peerPort); }

// The address of a connection's client; a client of the IPv4 world reaches
// the dual-stack listener under an IPv4-mapped address, shown as IPv4.
std::string ClientAddressText(const asio::ip::address& aAddress) {
  if (aAddress.is_v6() && aAddress.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, aAddress.to_v6()).to_string();
  }
  return aAddress.to_string();
}

std::string DurationText(std::chrono::milliseconds aTime) {
  if (aTime.count() % 1000 == 0) return std::to_string(aTime.count() / 1000) + " s";
  return std::to_string(aTime.count()) + " ms";
}

// Refused connections (time-outs before the first request, failed
// handshakes) and refused bodies are what floods cause: a few lines a
// minute of each, then a count.
LogRateLimit gRefusedConnectionLog(10, std::chrono::minutes(1));
LogRateLimit gRefusedBodyLog(10, std::chrono::minutes(1));

// One remote call at debug: its name, client and outcome.
void LogCall(const std::string& aFunction, const HttpRequest& aRequest, const RpcCallOutcome& aOutcome) {
  std::string line = "Remote call " + QuoteForLog(aFunction, 64) + " from " + PeerText(aRequest) + ": ";
  if (aOutcome.postponedUntil) {
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*aOutcome.postponedUntil -
                                                                  RpcCallContext::Clock::now());
    line += "postponed by " + std::to_string(std::max<std::int64_t>(0, wait.count())) + " ms";
  } else if (aOutcome.result.isType(RpcValue::Kind::Exception)) {
    line += "error " + QuoteForLog(aOutcome.result.asException());
  } else {
    line += "done";
  }
  LogDebug(line);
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
        sessions_(settings_.sessionLifetime),
        admission_({settings_.maxConnections, settings_.maxUntrustedPerAddress, "HTTP server"}) {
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
    // Close the listener and every connection; their coroutines then end,
    // those waiting for the memory budget at their next try.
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
  // What the work of one request on a worker thread gives back.
  struct Handled {
    HttpResponse response;
    bool loggedOn = false;  // the request's session, after the request ran
    std::vector<MemoryBudget::Reservation> kept;  // held until the answer is written
    // Set instead of a response: the remote call is to run again then, in
    // `session` (so that a call without a "sid" opens one session, not one
    // per run).
    std::optional<RpcCallContext::Clock::time_point> postponedUntil;
    RpcSessionUse session;
  };

  // How a request whose header passed is served.
  struct Plan {
    RpcDataProvider* provider = nullptr;  // null: a remote call
    std::size_t bodyLimit = 0;
    bool loggedOn = false;  // the request's session is logged on
  };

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

  // A connection's place in the server: admitted into the connection table
  // (or refused), and a way to close it from stop() or to make room for
  // another connection. Lives in the connection's coroutine, so it is
  // created and destroyed on the connection's strand, where the closing
  // runs too.
  class ConnectionRegistration {
   public:
    ConnectionRegistration(Impl& aServer, tcp::socket& aSocket, const std::string& aPeer)
        : server_(aServer), alive_(std::make_shared<bool>(true)), waitTimer_(aSocket.get_executor()) {
      std::function<void()> close = [executor = aSocket.get_executor(), alive = alive_, &aSocket,
                                     timer = &waitTimer_] {
        asio::post(executor, [alive, &aSocket, timer] {
          if (!*alive) return;
          beast::error_code ignored;
          aSocket.shutdown(tcp::socket::shutdown_both, ignored);
          aSocket.close(ignored);
          timer->cancel();
        });
      };
      ticket_ = server_.admission_.Admit(aPeer, close);
      if (!ticket_) return;
      std::lock_guard guard(server_.connectionsLock_);
      id_ = ++server_.nextConnectionId_;
      server_.closers_.emplace(id_, std::move(close));
    }
    ~ConnectionRegistration() {
      *alive_ = false;
      ticket_.Leave();
      std::lock_guard guard(server_.connectionsLock_);
      server_.closers_.erase(id_);
    }
    ConnectionRegistration(const ConnectionRegistration&) = delete;
    ConnectionRegistration& operator=(const ConnectionRegistration&) = delete;

    // False when the server holds the most connections and all of them
    // carried requests of logged-on sessions: close at once.
    bool admitted() const noexcept { return id_ != 0; }
    // The connection carried a request of a logged-on session.
    void markTrusted() noexcept { ticket_.MarkTrusted(); }
    // The timer a postponed call waits on; closing the connection cancels it.
    asio::steady_timer& waitTimer() noexcept { return waitTimer_; }

   private:
    Impl& server_;
    std::shared_ptr<bool> alive_;
    asio::steady_timer waitTimer_;
    net::ConnectionAdmission::Ticket ticket_;
    std::uint64_t id_ = 0;
  };

  void CloseAllConnections() {
    std::lock_guard guard(connectionsLock_);
    for (auto& [id, close] : closers_) close();
  }

  asio::awaitable<void> RunConnection(tcp::socket aSocket) {
    beast::error_code ec;
    aSocket.set_option(tcp::no_delay(true), ec);
    // Bounds the answer bytes queued but not yet sent, so that a write
    // completes as the client takes bytes rather than once the whole send
    // buffer has drained: that is what the stall time-out sees as progress.
    const int notSent = static_cast<int>(kNotSentLowWater);
    ::setsockopt(aSocket.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &notSent, sizeof notSent);
    const auto remote = aSocket.remote_endpoint(ec);
    Peer peer;
    if (!ec) peer = Peer{ClientAddressText(remote.address()), remote.port()};
    if (tls_) {
      TlsStream stream(std::move(aSocket), tls_.get(), true);
      co_await ServeConnection(stream, peer);
      stream.close();
    } else {
      beast::tcp_stream stream(std::move(aSocket));
      co_await ServeConnection(stream, peer);
    }
  }

  template <class Stream>
  asio::awaitable<void> ServeConnection(Stream& aStream, const Peer& aPeer) {
    ConnectionRegistration registration(*this, aStream.socket(), aPeer.address);
    if (!registration.admitted()) co_return;
    if (events_.clientConnect) events_.clientConnect(aPeer.address);
    // The first request's header shares this time-out with the handshake.
    ArmTimeout(aStream, settings_.handshakeTimeout);
    bool ready = true;
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      beast::error_code ec;
      co_await aStream.async_handshake(asio::redirect_error(asio::use_awaitable, ec));
      ready = !ec;
      if (ec) LogFailedHandshake(aPeer, ec);
    }
    if (ready) co_await ServeRequests(aStream, aPeer, registration);
    if (events_.clientDisconnect) events_.clientDisconnect(aPeer.address);
  }

  void LogFailedHandshake(const Peer& aPeer, const beast::error_code& aError) {
    if (aError == beast::error::timeout) {
      gRefusedConnectionLog.Write(LogLevel::Warning, "HTTP server: closed the connection from " +
                                                         PeerText(aPeer.address, aPeer.port) +
                                                         ": no TLS handshake within " +
                                                         DurationText(settings_.handshakeTimeout));
    } else if (aError != asio::error::eof && aError != asio::error::connection_reset &&
               aError != asio::error::operation_aborted) {
      gRefusedConnectionLog.Write(LogLevel::Info, "HTTP server: TLS handshake with " +
                                                      PeerText(aPeer.address, aPeer.port) +
                                                      " failed (wrong key?): " + aError.message());
    }
  }

  template <class Stream>
  asio::awaitable<void> ServeRequests(Stream& aStream, const Peer& aPeer, ConnectionRegistration& aConnection) {
    beast::flat_buffer buffer(kReadBufferLimit);
    bool first = true;
    while (true) {
      HttpRequestReader reader(kMaxRequestHeaderFields);
      reader.header_limit(kMaxRequestHeaderSize);
      // The body limit depends on the session, known once the header is.
      // (Not boost::none: this Beast compares a length with it as larger.)
      reader.body_limit(std::numeric_limits<std::uint64_t>::max());
      beast::error_code ec;

      const bool firstRequest = std::exchange(first, false);
      if (!firstRequest) ArmTimeout(aStream, settings_.idleTimeout);
      co_await http::async_read_header(aStream, buffer, reader, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (firstRequest && ec == beast::error::timeout) {
          gRefusedConnectionLog.Write(LogLevel::Warning, "HTTP server: closed the connection from " +
                                                             PeerText(aPeer.address, aPeer.port) +
                                                             ": no request within " +
                                                             DurationText(settings_.handshakeTimeout));
        }
        if (std::optional<HttpResponse> answer = HeaderErrorAnswer(ec, buffer)) {
          co_await AnswerAndClose(aStream, std::move(*answer), true);
        }
        co_return;
      }
      HttpRequest& request = reader.request();
      request.peerAddress = aPeer.address;
      request.peerPort = aPeer.port;
      const bool hasBody = !reader.is_done();

      std::variant<HttpResponse, Plan> decision = PlanRequest(reader);
      if (HttpResponse* early = std::get_if<HttpResponse>(&decision)) {
        // Answered from the header: a body that follows is not read, so
        // the connection cannot be reused then.
        const bool reuse = !hasBody && reader.keep_alive() && early->status < 400;
        if (!reuse) {
          co_await AnswerAndClose(aStream, std::move(*early), hasBody);
          co_return;
        }
        if (!co_await WriteAnswer(aStream, std::move(*early), true)) co_return;
        continue;
      }
      const Plan plan = std::get<Plan>(decision);

      std::optional<std::size_t> announced;
      if (const auto length = reader.content_length()) announced = static_cast<std::size_t>(*length);
      RequestBody body(plan.bodyLimit, plan.provider == nullptr && reader.deflated(), announced,
                       BodyBudgets(plan, announced));
      switch (co_await ReadBody(aStream, buffer, reader, body, plan.bodyLimit)) {
        case BodyEnd::Complete:
          break;
        case BodyEnd::TooLarge:
          LogRefusedBody(request, plan);
          co_await AnswerAndClose(aStream, OverLimitAnswer(request, plan.provider), true);
          co_return;
        case BodyEnd::Invalid:
          co_await AnswerAndClose(aStream, PlainAnswer(400, "Invalid compressed data"), true);
          co_return;
        case BodyEnd::Lost:
          co_return;
      }
      request.body = body.TakeBytes();
      const std::vector<MemoryBudget::Reservation> bodyMemory = body.TakeReservations();
      const bool keepAlive = reader.keep_alive();
      // An idle connection keeps no large buffer.
      if (buffer.size() == 0) buffer.shrink_to_fit();

      Handled handled;
      while (true) {
        handled = co_await asio::co_spawn(
            workers_->get_executor(),
            [&]() -> asio::awaitable<Handled> {
              co_return Handle(plan.provider, request, std::move(handled.session));
            },
            asio::use_awaitable);
        if (!handled.postponedUntil) break;
        if (!co_await WaitUntil(aStream, aConnection, *handled.postponedUntil)) co_return;
      }
      if (handled.loggedOn) aConnection.markTrusted();
      const bool reuse = keepAlive && handled.response.status < 400;
      // The request's memory (bodyMemory, handled.kept) is held until here.
      if (!co_await WriteAnswer(aStream, std::move(handled.response), reuse) || !reuse) co_return;
    }
  }

  // Waits for a postponed call's time, holding no thread and with no
  // time-out (the client is not the one that waits). False when the
  // connection was closed meanwhile: the server stops, or the connection
  // made room for another.
  template <class Stream>
  asio::awaitable<bool> WaitUntil(Stream& aStream, ConnectionRegistration& aConnection,
                                  RpcCallContext::Clock::time_point aTime) {
    aStream.expires_never();
    if (!aStream.socket().is_open()) co_return false;
    asio::steady_timer& timer = aConnection.waitTimer();
    timer.expires_at(aTime);
    beast::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return aStream.socket().is_open();
  }

  // A body refused for its size, with the limit that applied.
  void LogRefusedBody(const HttpRequest& aRequest, const Plan& aPlan) {
    gRefusedBodyLog.Write(LogLevel::Warning, "HTTP server: refused the body of a request to " +
                                                 QuoteForLog(aRequest.path, 64) + " from " + PeerText(aRequest) +
                                                 ": over the limit of " + std::to_string(aPlan.bodyLimit) +
                                                 " bytes" + (aPlan.loggedOn ? "" : " before a logon"));
  }

  // The answer to a request whose header could not be read; none when the
  // connection ended or timed out.
  static std::optional<HttpResponse> HeaderErrorAnswer(const beast::error_code& aError,
                                                       const beast::flat_buffer& aBuffer) {
    if (aError == http::error::header_limit) return PlainAnswer(431, "Request header fields too large");
    if (aError == http::error::bad_transfer_encoding) return PlainAnswer(400, "Unsupported Transfer-Encoding");
    if (aError == http::error::end_of_stream || aError == asio::error::operation_aborted ||
        aError == beast::error::timeout || aError == asio::error::eof || aBuffer.size() == 0) {
      return std::nullopt;
    }
    return PlainAnswer(400, "Malformed request");
  }

  // Where a body's memory comes from. A body of a session that is not logged
  // on comes from the server's own small budget only, so such peers together
  // hold no more than it; a logged-on body from the daemon's budget, and a
  // small one announced as such (a call) else from the server's, so that
  // calls go on while large parts hold the daemon's budget.
  std::vector<MemoryBudget*> BodyBudgets(const Plan& aPlan, std::optional<std::size_t> aAnnounced) {
    if (!aPlan.loggedOn) return {&anonymousBodies_};
    if (settings_.memoryBudget == nullptr) return {};
    if (aAnnounced && *aAnnounced <= settings_.maxAnonymousBodySize) {
      return {settings_.memoryBudget, &anonymousBodies_};
    }
    return {settings_.memoryBudget};
  }

  // Decides from the header alone: an answer that needs no body, or how the
  // request is served. Runs on an I/O thread.
  std::variant<HttpResponse, Plan> PlanRequest(const HttpRequestReader& aReader) {
    const HttpRequest& request = aReader.request();
    if (aReader.unknownContentCoding()) return PlainAnswer(415, "Unsupported Content-Encoding");
    Plan plan;
    for (RpcDataProvider* candidate : providers_) {
      if (candidate->checkRequest(request)) {
        plan.provider = candidate;
        break;
      }
    }
    if (plan.provider == nullptr) {
      if (!SameTextAscii(request.path, settings_.modulePath)) return PlainAnswer(404, "Not found");
      if (request.method != "POST") return PlainAnswer(405, "Method not allowed");
    }
    const bool loggedOn = IsLoggedOn(FindSession(request).get().get());
    if (!loggedOn && plan.provider != nullptr) {
      HttpResponse refusal;
      if (plan.provider->answerNotLoggedOn(request, refusal)) {
        gRefusedBodyLog.Write(LogLevel::Warning, "HTTP server: refused a request to " +
                                                     QuoteForLog(request.path, 64) + " from " + PeerText(request) +
                                                     ": not logged on");
        return refusal;
      }
    }
    plan.loggedOn = loggedOn;
    plan.bodyLimit = loggedOn ? settings_.maxBodySize : settings_.maxAnonymousBodySize;
    if (aReader.content_length().value_or(0) > plan.bodyLimit) {
      LogRefusedBody(request, plan);
      return OverLimitAnswer(request, plan.provider);
    }
    return plan;
  }

  // The answer to a request whose body passes its limit: the refusal of a
  // session that is not logged on for a remote call of such a session, 413
  // otherwise.
  HttpResponse OverLimitAnswer(const HttpRequest& aRequest, const RpcDataProvider* aProvider) {
    RpcSessionUse session = FindSession(aRequest);
    if (aProvider != nullptr || IsLoggedOn(session.get().get())) return TooLargeAnswer();
    if (!session) session = sessions_.open();
    return CallAnswer(aRequest, *session, RpcValue::Exception(settings_.logon.refusal));
  }

  // Reads the body into `aBody`, growing it within the memory budget.
  template <class Stream>
  asio::awaitable<BodyEnd> ReadBody(Stream& aStream, beast::flat_buffer& aBuffer, HttpRequestReader& aReader,
                                    RequestBody& aBody, std::size_t aLimit) {
    // Bounds the bytes on the wire too (a chunked body, a deflate stream
    // that inflates to little).
    aReader.body_limit(aLimit);
    aReader.eager(true);
    aReader.readBody(aBody);
    if (aReader.content_length().value_or(kReadBufferLimit) > aBuffer.capacity()) aBuffer.reserve(kReadBufferLimit);
    beast::error_code ec;
    while (!aReader.is_done() && aBody.state() == RequestBody::State::Reading) {
      if (aBody.NeedsRoom()) {
        if (!co_await MakeRoom(aStream, aBody)) co_return BodyEnd::Lost;
        continue;
      }
      // Re-armed for every read: only a read that moves no byte times out.
      ArmTimeout(aStream, settings_.stallTimeout);
      co_await http::async_read_some(aStream, aBuffer, aReader, asio::redirect_error(asio::use_awaitable, ec));
      if (ec == http::error::need_buffer) ec = {};
      if (ec) break;
    }
    while (!ec && !aBody.Finish()) {
      if (!co_await MakeRoom(aStream, aBody)) co_return BodyEnd::Lost;
    }
    aStream.expires_never();
    if (aBody.state() == RequestBody::State::TooLarge || ec == http::error::body_limit) co_return BodyEnd::TooLarge;
    if (aBody.state() == RequestBody::State::Invalid) co_return BodyEnd::Invalid;
    co_return ec ? BodyEnd::Lost : BodyEnd::Complete;
  }

  // Grows the body by its next step, waiting while the memory budget is used
  // up (without a time-out: the client is not the one that stalls). False
  // when the connection was closed meanwhile.
  template <class Stream>
  asio::awaitable<bool> MakeRoom(Stream& aStream, RequestBody& aBody) {
    auto pause = kBudgetRetryFirst;
    while (!aBody.TryGrow()) {
      aStream.expires_never();
      if (!aStream.socket().is_open()) co_return false;
      asio::steady_timer timer(aStream.get_executor(), pause);
      beast::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      pause = std::min<std::chrono::milliseconds>(pause * 2, kBudgetRetryLongest);
    }
    co_return aStream.socket().is_open();
  }

  // Writes the answer piece by piece, the stall time-out re-armed for each.
  template <class Stream>
  asio::awaitable<bool> WriteAnswer(Stream& aStream, HttpResponse aResponse, bool aKeepAlive) {
    Response message{static_cast<http::status>(aResponse.status), 11};
    for (const auto& field : aResponse.headers) message.set(field.name, field.value);
    message.body() = std::move(aResponse.body);
    message.keep_alive(aKeepAlive);
    message.prepare_payload();
    http::response_serializer<http::vector_body<std::uint8_t>> serializer(message);
    std::vector<asio::const_buffer> pieces;
    beast::error_code ec;
    while (!serializer.is_done()) {
      pieces.clear();
      serializer.next(ec, [&](beast::error_code&, const auto& buffers) {
        for (const asio::const_buffer piece : beast::buffers_prefix(kWriteStep, buffers)) pieces.push_back(piece);
      });
      if (ec) co_return false;
      ArmTimeout(aStream, settings_.stallTimeout);
      const std::size_t written =
          co_await aStream.async_write_some(pieces, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return false;
      serializer.consume(written);
    }
    co_return true;
  }

  // Writes an answer that ends the connection. When the client may still
  // be sending (`aUnreadInput`), what it sends is read and dropped for a
  // short while first, so that closing with unread input does not reset the
  // connection before the client has read the answer.
  template <class Stream>
  asio::awaitable<void> AnswerAndClose(Stream& aStream, HttpResponse aResponse, bool aUnreadInput) {
    if (!co_await WriteAnswer(aStream, std::move(aResponse), false) || !aUnreadInput) co_return;
    aStream.expires_never();
    tcp::socket& socket = aStream.socket();
    beast::error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    if (ec || settings_.lingerTimeout.count() <= 0) co_return;
    // The deadline's handler may already be queued when the draining ends
    // and the socket goes: it touches the socket only while `draining`.
    const auto draining = std::make_shared<bool>(true);
    asio::steady_timer deadline(aStream.get_executor(), settings_.lingerTimeout);
    deadline.async_wait([&socket, draining](const beast::error_code& aError) {
      beast::error_code ignored;
      if (!aError && *draining) socket.cancel(ignored);
    });
    std::array<std::uint8_t, 4096> scratch;
    for (std::size_t drained = 0; drained < kLingerBytes;) {
      drained += co_await socket.async_read_some(asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
    *draining = false;
  }

  // The request's session: the live one its "sid" header names, held in
  // use; empty when there is none.
  RpcSessionUse FindSession(const HttpRequest& aRequest) {
    const std::optional<std::string> sid = aRequest.headers.find("sid");
    if (!sid || sid->empty()) return {};
    return sessions_.find(*sid);
  }

  bool IsLoggedOn(const RpcSession* aSession) const {
    return !settings_.logon.isLoggedOn || settings_.logon.isLoggedOn(aSession);
  }

  // Runs the request's work on a worker thread, collecting what it keeps
  // for its answer.
  // `aSession` is the session of the call's earlier, postponed run.
  Handled Handle(RpcDataProvider* aProvider, const HttpRequest& aRequest, RpcSessionUse aSession) {
    AnswerMemoryScope scope;
    Handled handled;
    if (aProvider != nullptr) {
      handled.response = Provide(*aProvider, aRequest);
      handled.loggedOn = IsLoggedOn(FindSession(aRequest).get().get());
    } else {
      handled.response = Call(aRequest, aSession, handled.postponedUntil);
      handled.loggedOn = aSession && IsLoggedOn(aSession.get().get());
      if (handled.postponedUntil) handled.session = std::move(aSession);
    }
    handled.kept = scope.Take();
    return handled;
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

  // Runs on a worker thread; `aSession` is the session the call ran in (kept
  // when it is given: the session of an earlier, postponed run). A
  // postponed call sets `aPostponedUntil`, and its answer is not sent.
  HttpResponse Call(const HttpRequest& aRequest, RpcSessionUse& aSession,
                    std::optional<RpcCallContext::Clock::time_point>& aPostponedUntil) {
    RpcCallRequest call;
    try {
      call = DecodeCallRequest(aRequest.body);
    } catch (const ERpcDecodeError& error) {
      return PlainAnswer(400, std::string("Malformed remote call: ") + error.what());
    } catch (const std::exception& error) {
      return PlainAnswer(500, error.what());
    }

    if (!aSession) aSession = FindSession(aRequest);
    if (!aSession) aSession = sessions_.open();
    const RpcCallOutcome outcome = functions_.execute(*aSession, call.function, call.params.asRecord(),
                                                      aRequest.peerAddress, aRequest.peerPort);
    if (LogEnabled(LogLevel::Debug)) LogCall(call.function, aRequest, outcome);
    if (outcome.postponedUntil) {
      aPostponedUntil = outcome.postponedUntil;
      return {};
    }
    return CallAnswer(aRequest, *aSession, outcome.result);
  }

  // The answer of a remote call that ran in `aSession` with `aResult`.
  HttpResponse CallAnswer(const HttpRequest& aRequest, const RpcSession& aSession, const RpcValue& aResult) const {
    HttpResponse response;
    try {
      response.body = EncodeCallResult(aResult);
    } catch (const std::exception& error) {
      response.body = EncodeCallResult(RpcValue::Exception(error.what()));
    }
    response.headers.set("sid", aSession.id());
    response.headers.set("Content-Type", "application/msgpack");
    if (settings_.compress && AcceptsDeflate(aRequest) && response.body.size() >= kCompressMinimumSize) {
      response.body = DeflateBytes(response.body);
      response.headers.set("Content-Encoding", "deflate");
    }
    return response;
  }

  const RpcServerSettings settings_;
  // Bodies of sessions that are not logged on (see BodyBudgets); declared
  // early so that it outlives every reservation from it.
  MemoryBudget anonymousBodies_{kAnonymousBodiesBudget};
  const RpcFunctionGroup& functions_;
  const std::vector<RpcDataProvider*> providers_;
  const RpcServerEvents events_;
  RpcSessionTable sessions_;
  net::ConnectionAdmission admission_;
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
