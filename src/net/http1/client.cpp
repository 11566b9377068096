#include "net/http1/client.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <utility>

#include "async/tokens.hpp"
#include "base/ascii.hpp"
#include "base/uri.hpp"
#include "net/http1/byte_stream.hpp"
#include "net/http1/client_connection.hpp"
#include "net/http1/codec.hpp"
#include "net/http1/connection_pool.hpp"
#include "net/http1/deadline.hpp"
#include "net/stream/socket.hpp"
#include "net/stream/tls_verify.hpp"

namespace qor::net::http1 {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using clock = std::chrono::steady_clock;
// What the connection's steps fail with; a call hands it out as a byte
// stream's failure (read_error).
using ClientError = boost::system::error_code;

namespace {
using qor::async::kTuple;
}  // namespace

std::string_view failure_cause(const stream::StreamError& error) {
  const std::string text = error.display();
  const auto mentions = [&text](std::string_view part) {
    return text.find(part) != std::string::npos;
  };
  if (const auto tls = stream::tls_cause_in(text); !tls.empty()) return tls;
  if (mentions("handshake")) return stream::tls_cause::kHandshake;
  if (error.kind == stream::StreamError::Kind::TimedOut || mentions("timed out") ||
      mentions("Timer expired")) {
    return "timed out";
  }
  if (error.kind == stream::StreamError::Kind::ConnectionRefused ||
      error.kind == stream::StreamError::Kind::NotConnected || mentions("refused") ||
      mentions("Host not found") || mentions("unreachable") || mentions("resolve")) {
    return "peer unreachable";
  }
  return "connection failed";
}

std::optional<Origin> Origin::parse(std::string_view url) {
  // What follows the authority (path, query, fragment) is not part of an
  // origin.
  const auto form = base::split_absolute_form(url);
  if (!form || (form->scheme != "http" && form->scheme != "https")) return std::nullopt;
  Origin origin;
  origin.tls = form->scheme == "https";
  origin.port = origin.tls ? "443" : "80";
  auto authority = base::parse_authority(form->authority);
  if (!authority || authority->userinfo || authority->host_address.empty()) return std::nullopt;
  if (authority->port && !authority->port->empty()) {
    if (!authority->port_number()) return std::nullopt;
    origin.port = *authority->port;
  }
  origin.host = base::ascii_lower(authority->host_address);
  return origin;
}

std::string Origin::authority() const {
  std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (port != (tls ? "443" : "80")) out += ":" + port;
  return out;
}

namespace {

// A pooled connection's stream as the byte stream its exchanges run over.
// It keeps the error code of the last failed operation, which the call
// answers with; a read that brought bytes along with a failure hands the
// bytes out first and the failure on the next read.
class PooledStreamBytes final : public stream::ByteStream {
 public:
  explicit PooledStreamBytes(Stream& stream) : stream_(stream) {}

  asio::awaitable<stream::StreamResult<std::size_t>> read_some(std::span<char> buffer) override {
    if (held_) co_return failed(std::exchange(held_, ClientError{}));
    auto [ec, n] =
        co_await stream_.async_read_some(asio::buffer(buffer.data(), buffer.size()), kTuple);
    if (!ec) co_return n;
    if (n > 0) {
      held_ = ec;
      co_return n;
    }
    if (ec == asio::error::eof) co_return std::size_t{0};
    co_return failed(ec);
  }
  asio::awaitable<stream::StreamResult<void>> write_all(std::span<const char> data) override {
    auto [ec, n] =
        co_await asio::async_write(stream_, asio::buffer(data.data(), data.size()), kTuple);
    (void)n;
    if (ec) co_return failed(ec);
    co_return stream::StreamResult<void>();
  }
  asio::awaitable<stream::StreamResult<void>> shutdown_write() override {
    boost::system::error_code ignored;
    if (stream_.has_transport())
      stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    co_return stream::StreamResult<void>();
  }
  void close() override { stream_.close(); }

  // The error of the last failed read or write.
  ClientError last_error() const { return last_; }

 private:
  std::unexpected<stream::StreamError> failed(ClientError ec) {
    last_ = ec;
    return std::unexpected(stream::from_code(ec));
  }

  Stream& stream_;
  ClientError held_;
  ClientError last_;
};

ClientConnection::Options connection_options() {
  ClientConnection::Options options;
  options.header_limit = ResponseReader::kDefaultHeaderLimit;
  options.min_read = 4096;
  options.max_read = 65536;
  return options;
}

struct PooledConnection {
  Origin origin;
  Stream stream;
  PooledStreamBytes bytes{stream};
  ClientConnection http{bytes, connection_options()};
};

struct OriginHash {
  std::size_t operator()(const Origin& o) const noexcept {
    std::size_t h = std::hash<std::string_view>{}(o.host);
    h ^= std::hash<std::string_view>{}(o.port) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h ^ static_cast<std::size_t>(o.tls);
  }
};

// One shard: a call runs wherever its caller does.
using IdleOrigins = IdlePool<Origin, OriginHash, std::unique_ptr<PooledConnection>>;

// The deadline of one call; shared with its timer's pending wait.
struct CallTimer {
  CallTimer(asio::any_io_executor ex, Stream& stream) : deadline(std::move(ex), stream) {}
  detail::DeadlineTimer deadline;
};

}  // namespace

struct Client::Pool {
  explicit Pool(ClientOptions o)
      : options(std::move(o)),
        idle({.per_key = options.max_idle_per_origin,
              .total = options.max_idle,
              .idle_timeout = options.idle_timeout},
             1) {}
  ClientOptions options;
  std::shared_ptr<asio::ssl::context> tls;
  IdleOrigins idle;

  // Empty groups are swept once the group count reaches this (at least
  // kFirstSweep, then twice what a sweep left).
  static constexpr std::size_t kFirstSweep = 64;
  std::atomic<std::size_t> sweep_at{kFirstSweep};

  // The newest usable idle connection to `origin`; those the peer closed
  // meanwhile (or sent something unasked on) are closed. An origin with
  // nothing kept gets no group here: only a connection put back makes one.
  std::unique_ptr<PooledConnection> take(const Origin& origin) {
    std::vector<std::unique_ptr<PooledConnection>> stale;
    auto group = idle.find(origin);
    if (!group) return nullptr;
    auto found = idle.take(
        *group, 0, [](const auto& conn) { return !conn->stream.idle_peer_activity(); },
        [&stale](std::unique_ptr<PooledConnection> conn) { stale.push_back(std::move(conn)); });
    for (auto& conn : stale) conn->stream.close();
    return found;
  }

  // Keeps `conn` idle, or closes it past the idle limits.
  void put(std::unique_ptr<PooledConnection> conn) {
    sweep_if_due();
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto group = idle.group(conn->origin);
      if (idle.put(*group, 0, conn, [](const auto& kept_conn) { kept_conn->http.shrink(); })) {
        return;
      }
      // Refused by a limit, or the group was swept meanwhile: then once more
      // in the origin's new group.
      if (group->open.load(std::memory_order_acquire)) break;
    }
    conn->stream.close();
  }

  // A group whose connections were all taken, expired or refused stays
  // behind; a process that talks to many origins would keep one for each.
  // Each time the count has doubled since the last sweep, the groups with
  // nothing idle are forgotten (and connections past the idle timeout
  // closed): the count stays within twice the origins with idle connections
  // (at least kFirstSweep), at a cost spread over the puts that made them.
  void sweep_if_due() {
    if (idle.group_count() < sweep_at.load(std::memory_order_relaxed)) return;
    std::vector<std::unique_ptr<PooledConnection>> closing;
    idle.reap([](const auto&) { return true; }, [](const auto&) { return true; }, closing);
    for (auto& conn : closing) conn->stream.close();
    sweep_at.store(std::max(kFirstSweep, 2 * idle.group_count()), std::memory_order_relaxed);
  }

  void close_idle() {
    std::vector<std::unique_ptr<PooledConnection>> closing;
    idle.close([](const IdleOrigins::Group&) { return true; }, closing);
    for (auto& conn : closing) conn->stream.close();
  }
};

struct Call::State {
  std::shared_ptr<Client::Pool> pool;
  std::unique_ptr<PooledConnection> conn;
  std::shared_ptr<CallTimer> timer;
  bool reused = false;
  bool keep_request = true;
  bool chunked = false;
  bool failed = false;

  ClientError fail(ClientError ec) {
    failed = true;
    if (timer->deadline.expired()) return asio::error::timed_out;
    return ec;
  }
  // The code a failed exchange answers with: the stream's own error, or the
  // framing's. A body that does not fit its framing is the caller's doing,
  // whatever the deadline.
  ClientError fail(const ConnectionFailure& failure) {
    if (failure.kind == ConnectionFailure::Kind::Stream) {
      const auto ec = conn->bytes.last_error();
      return fail(ec ? ec : ClientError(asio::error::connection_aborted));
    }
    if (failure.code == bhttp::error::body_limit) {
      failed = true;
      return failure.code;
    }
    return fail(failure.code);
  }
  // Any part of a response arrived.
  bool response_bytes() const { return conn->http.answer_started(); }

  bool reusable() const {
    return !failed && keep_request && conn->http.reusable() && !timer->deadline.expired() &&
           conn->stream.has_transport();
  }
};

Call::Call(std::unique_ptr<State> state) : state_(std::move(state)) {}
Call::Call(Call&&) noexcept = default;
Call& Call::operator=(Call&& other) noexcept {
  if (this != &other) {
    Call dropped(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

Call::~Call() {
  if (!state_) return;
  auto& s = *state_;
  s.timer->deadline.stop();
  if (s.reusable()) {
    s.pool->put(std::move(s.conn));
  } else {
    s.conn->stream.close();
  }
}

bool Call::reused() const { return state_->reused; }

void Call::set_deadline(clock::time_point at) { state_->timer->deadline.arm(at, state_->timer); }

const ClientResponseHead& Call::head() const { return state_->conn->http.reader().get(); }

asio::awaitable<stream::StreamResult<void>> Call::write(std::string_view data) {
  auto& s = *state_;
  if (data.empty() && !s.failed) co_return stream::StreamResult<void>();
  if (s.conn->http.request_done() || s.failed)
    co_return std::unexpected(read_error(bhttp::error::unexpected_body));
  auto written = co_await s.conn->http.write_body(data);
  if (!written) co_return std::unexpected(read_error(s.fail(written.error())));
  co_return stream::StreamResult<void>();
}

asio::awaitable<stream::StreamResult<void>> Call::finish() {
  auto& s = *state_;
  if (s.failed) co_return std::unexpected(read_error(bhttp::error::unexpected_body));
  auto finished = co_await s.conn->http.finish_body();
  if (!finished) {
    // A sized body not yet whole is the caller's doing, whatever the deadline.
    if (finished.error().code == bhttp::error::partial_message) {
      s.failed = true;
      co_return std::unexpected(read_error(bhttp::error::partial_message));
    }
    co_return std::unexpected(read_error(s.fail(finished.error())));
  }
  co_return stream::StreamResult<void>();
}

asio::awaitable<stream::StreamResult<void>> Call::read_head() {
  auto& s = *state_;
  if (s.failed) co_return std::unexpected(read_error(bhttp::error::unexpected_body));
  auto read = co_await s.conn->http.read_head();
  if (!read) co_return std::unexpected(read_error(s.fail(read.error())));
  co_return stream::StreamResult<void>();
}

asio::awaitable<stream::StreamResult<std::size_t>> Call::read_some(std::span<char> out) {
  auto& s = *state_;
  if (s.failed || !s.conn->http.reader().head_done())
    co_return std::unexpected(read_error(bhttp::error::unexpected_body));
  // Bytes that arrived before a failure (a peer closing mid-body) are handed
  // on before the failure is.
  auto got = s.conn->http.try_read_body(out);
  if (!got) got = co_await s.conn->http.read_body(out);
  if (!*got) co_return std::unexpected(read_error(s.fail(got->error())));
  co_return **got;
}

asio::awaitable<stream::StreamResult<std::string>> Call::read_body(std::uint64_t limit) {
  auto& s = *state_;
  if (s.failed || !s.conn->http.reader().head_done())
    co_return std::unexpected(read_error(bhttp::error::unexpected_body));
  auto body = co_await s.conn->http.read_body_whole(limit);
  if (!body) co_return std::unexpected(read_error(s.fail(body.error())));
  co_return std::move(*body);
}

Client::Client(ClientOptions options) : pool_(std::make_shared<Pool>(std::move(options))) {}

Client::~Client() { close_idle(); }

std::expected<std::shared_ptr<Client>, std::string> Client::make(ClientOptions options) {
  auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION);
  tls->set_verify_mode(asio::ssl::verify_peer);
  boost::system::error_code ec;
  if (options.ca_pem.empty()) {
    tls->set_default_verify_paths(ec);
  } else {
    tls->add_certificate_authority(asio::buffer(options.ca_pem), ec);
  }
  if (!ec && !options.extra_ca_pem.empty()) {
    tls->add_certificate_authority(asio::buffer(options.extra_ca_pem), ec);
  }
  if (ec) return std::unexpected("TLS trust roots could not be loaded: " + ec.message());
  std::shared_ptr<Client> client(new Client(std::move(options)));
  client->pool_->tls = std::move(tls);
  return client;
}

std::size_t Client::idle_count() const { return pool_->idle.idle(); }

std::size_t Client::origin_count() const { return pool_->idle.group_count(); }

void Client::close_idle() { pool_->close_idle(); }

namespace {

// Opens a connection (and runs the TLS handshake) under the call's timer.
asio::awaitable<ClientError> connect(Client::Pool& pool, PooledConnection& conn, CallTimer& timer,
                                     const std::shared_ptr<CallTimer>& keep,
                                     clock::time_point deadline) {
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  auto [rec, endpoints] =
      co_await resolver.async_resolve(conn.origin.host, conn.origin.port, kTuple);
  if (rec) co_return rec;
  conn.stream = Stream(tcp::socket(executor));
  timer.deadline.arm(deadline, keep);
  ClientError ec = asio::error::host_not_found;
  for (const auto& entry : endpoints) {
    if (timer.deadline.expired()) co_return asio::error::timed_out;
    auto& socket = conn.stream.socket();
    boost::system::error_code ignored;
    socket.close(ignored);
    socket.open(entry.endpoint().protocol(), ec);
    if (ec) continue;
    std::tie(ec) = co_await socket.async_connect(entry.endpoint(), kTuple);
    if (!ec) break;
  }
  if (timer.deadline.expired()) co_return asio::error::timed_out;
  if (ec) co_return ec;
  boost::system::error_code ignored;
  conn.stream.socket().set_option(tcp::no_delay(true), ignored);
  if (!conn.origin.tls) co_return ClientError{};

  std::unique_ptr<TlsSocket> tls;
  try {
    tls = std::make_unique<TlsSocket>(std::move(conn.stream.socket()), *pool.tls);
  } catch (const boost::system::system_error& e) {
    co_return e.code();
  }
  SSL* ssl = tls->native_handle();
  if (!stream::verify_peer_name(ssl, conn.origin.host)) co_return asio::error::invalid_argument;
  if (pool.options.alpn) {
    static constexpr unsigned char kAlpn[] = "\x08http/1.1";
    SSL_set_alpn_protos(ssl, kAlpn, sizeof(kAlpn) - 1);
  }
  conn.stream = Stream(std::move(tls));
  std::tie(ec) =
      co_await conn.stream.tls()->async_handshake(asio::ssl::stream_base::client, kTuple);
  if (timer.deadline.expired()) co_return asio::error::timed_out;
  // A refused certificate is reported with why it was refused.
  co_return stream::handshake_error(ec, conn.stream.tls()->native_handle());
}

}  // namespace

// Opens the call: a pooled connection when one is usable (and `allow_reuse`),
// a new one otherwise; then the request head.
// A whole body given with the head (`body`) goes out in the same write.
static asio::awaitable<std::expected<std::unique_ptr<Call::State>, ClientError>> open_call(
    std::shared_ptr<Client::Pool> pool, Origin origin, ClientRequestHead head,
    clock::time_point deadline, bool allow_reuse, std::optional<std::string_view> body = {}) {
  auto executor = co_await asio::this_coro::executor;
  if (head.find(bhttp::field::host) == head.end()) head.set(bhttp::field::host, origin.authority());
  head.version(11);
  const bhttp::request<bhttp::empty_body> request(std::move(head));
  const auto framing = body_framing(request.base());
  if (!framing) co_return std::unexpected(framing.error());
  // A body of exactly the announced length rides along with the head.
  const bool with_body = body && !framing->chunked && framing->length.value_or(0) == body->size();
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto state = std::make_unique<Call::State>();
    state->pool = pool;
    if (allow_reuse) state->conn = pool->take(origin);
    state->reused = state->conn != nullptr;
    if (!state->conn) {
      state->conn = std::make_unique<PooledConnection>();
      state->conn->origin = origin;
    }
    state->timer = std::make_shared<CallTimer>(executor, state->conn->stream);
    if (state->reused) {
      state->timer->deadline.arm(deadline, state->timer);
    } else {
      auto ec = co_await connect(*pool, *state->conn, *state->timer, state->timer, deadline);
      if (ec) {
        state->timer->deadline.stop();
        state->conn->stream.close();
        co_return std::unexpected(ec);
      }
    }
    state->keep_request = request.keep_alive();
    state->chunked = framing->chunked;
    auto& http = state->conn->http;
    http.begin(*framing, request.method() == bhttp::verb::head);
    // Written straight into the connection's request buffer.
    auto prepared = http.prepare_head(request.base(), with_body ? *body : std::string_view());
    (void)prepared;  // a body rides along only when it fits
    auto sent = co_await http.send_prepared();
    if (!sent) {
      const bool retry = state->reused && !state->timer->deadline.expired();
      const auto ec = state->fail(state->conn->bytes.last_error());
      state->timer->deadline.stop();
      state->conn->stream.close();
      if (retry) {
        allow_reuse = false;
        continue;
      }
      co_return std::unexpected(ec);
    }
    co_return state;
  }
  co_return std::unexpected(asio::error::connection_aborted);
}

asio::awaitable<stream::StreamResult<Call>> Client::start(const Origin& origin,
                                                          ClientRequestHead head,
                                                          clock::time_point deadline) {
  auto state = co_await open_call(pool_, origin, std::move(head), deadline, true);
  if (!state) co_return std::unexpected(read_error(state.error()));
  co_return Call(std::move(*state));
}

asio::awaitable<stream::StreamResult<ClientResponse>> Client::fetch(const Origin& origin,
                                                                    ClientRequest request,
                                                                    clock::time_point deadline,
                                                                    std::uint64_t limit) {
  const auto method = request.method();
  if (!request.chunked() && (!request.body().empty() || method == bhttp::verb::post ||
                             method == bhttp::verb::put || method == bhttp::verb::patch)) {
    request.content_length(request.body().size());
  }
  bool allow_reuse = true;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto state = co_await open_call(pool_, origin, request.base(), deadline, allow_reuse,
                                    std::string_view(request.body()));
    if (!state) co_return std::unexpected(read_error(state.error()));
    Call call(std::move(*state));
    // Without a chunked head the body already went out with it.
    stream::StreamResult<void> sent;
    if (call.state_->chunked) sent = co_await call.write(request.body());
    if (sent) sent = co_await call.finish();
    if (sent) sent = co_await call.read_head();
    if (!sent) {
      // A pooled connection the server closed meanwhile: once more on a new one.
      if (call.reused() && !call.state_->response_bytes() &&
          sent.error().kind != stream::StreamError::Kind::TimedOut) {
        allow_reuse = false;
        continue;
      }
      co_return std::unexpected(std::move(sent.error()));
    }
    auto body = co_await call.read_body(limit);
    if (!body) co_return std::unexpected(std::move(body.error()));
    ClientResponse response(call.head());
    response.body() = std::move(*body);
    co_return response;
  }
  co_return std::unexpected(read_error(asio::error::connection_aborted));
}

}  // namespace qor::net::http1
