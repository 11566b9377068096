#include "net/http1/client.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <charconv>
#include <deque>
#include <mutex>
#include <utility>

#include "async/tokens.hpp"
#include "net/http1/codec.hpp"
#include "net/http1/deadline.hpp"

namespace qor::net::http1 {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using clock = std::chrono::steady_clock;

namespace {
using qor::async::kTuple;

// The bytes read from a connection and not yet taken by the reader.
std::string_view unread(const boost::beast::flat_buffer& buffer) {
  const auto data = buffer.data();
  return {static_cast<const char*>(data.data()), data.size()};
}

// Room for the next read: what the buffer has free, at least 4 KiB, at most
// 64 KiB.
asio::mutable_buffer read_room(boost::beast::flat_buffer& buffer) {
  const std::size_t free = buffer.capacity() - buffer.size();
  return buffer.prepare(std::clamp<std::size_t>(free, 4096, 65536));
}

bool is_ip(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}
}  // namespace

std::optional<Origin> Origin::parse(std::string_view url) {
  Origin origin;
  if (url.starts_with("http://")) {
    url.remove_prefix(7);
    origin.port = "80";
  } else if (url.starts_with("https://")) {
    url.remove_prefix(8);
    origin.tls = true;
    origin.port = "443";
  } else {
    return std::nullopt;
  }
  const auto end = url.find_first_of("/?#");
  std::string_view authority = url.substr(0, end);
  if (authority.find('@') != std::string_view::npos || authority.empty()) return std::nullopt;
  std::string_view host = authority;
  std::string_view port;
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    auto rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  if (!port.empty()) {
    unsigned value = 0;
    for (char ch : port) {
      if (ch < '0' || ch > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(ch - '0');
      if (value > 65535) return std::nullopt;
    }
    origin.port = std::string(port);
  }
  origin.host = std::string(host);
  for (auto& ch : origin.host) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return origin;
}

std::string Origin::authority() const {
  std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (port != (tls ? "443" : "80")) out += ":" + port;
  return out;
}

namespace {

struct PooledConnection {
  Origin origin;
  Stream stream;
  boost::beast::flat_buffer buffer;
  clock::time_point idle_since{};
};

// The deadline of one call; shared with its timer's pending wait.
struct CallTimer {
  CallTimer(asio::any_io_executor ex, Stream& stream) : deadline(std::move(ex), stream) {}
  detail::ConnectionDeadline deadline;
};

}  // namespace

struct Client::Pool {
  ClientOptions options;
  std::shared_ptr<asio::ssl::context> tls;
  mutable std::mutex mutex;
  std::deque<std::unique_ptr<PooledConnection>> idle;  // most recently used last

  std::unique_ptr<PooledConnection> take(const Origin& origin) {
    std::vector<std::unique_ptr<PooledConnection>> stale;
    std::unique_ptr<PooledConnection> found;
    {
      std::lock_guard lock(mutex);
      const auto now = clock::now();
      for (auto it = idle.end(); it != idle.begin();) {
        --it;
        if (!((*it)->origin == origin)) continue;
        auto conn = std::move(*it);
        it = idle.erase(it);
        // The peer may have closed it meanwhile (or sent something unasked).
        if (now - conn->idle_since >= options.idle_timeout || conn->stream.idle_peer_activity()) {
          stale.push_back(std::move(conn));
          continue;
        }
        found = std::move(conn);
        break;
      }
    }
    for (auto& conn : stale) conn->stream.close();
    return found;
  }

  void put(std::unique_ptr<PooledConnection> conn) {
    conn->buffer.shrink_to_fit();
    conn->idle_since = clock::now();
    std::unique_ptr<PooledConnection> evicted_origin;
    std::unique_ptr<PooledConnection> evicted;
    {
      std::lock_guard lock(mutex);
      std::size_t same = 0;
      auto oldest_same = idle.end();
      for (auto it = idle.begin(); it != idle.end(); ++it) {
        if ((*it)->origin == conn->origin) {
          if (same++ == 0) oldest_same = it;
        }
      }
      if (options.max_idle_per_origin == 0 || options.max_idle == 0) {
        evicted = std::move(conn);
      } else {
        if (same >= options.max_idle_per_origin) {
          evicted_origin = std::move(*oldest_same);
          idle.erase(oldest_same);
        }
        if (idle.size() >= options.max_idle) {
          evicted = std::move(idle.front());
          idle.pop_front();
        }
        idle.push_back(std::move(conn));
      }
    }
    if (evicted_origin) evicted_origin->stream.close();
    if (evicted) evicted->stream.close();
  }
};

struct Call::State {
  std::shared_ptr<Client::Pool> pool;
  std::unique_ptr<PooledConnection> conn;
  std::shared_ptr<CallTimer> timer;
  bool reused = false;
  bool head_request = false;
  bool keep_request = true;
  bool chunked = false;
  std::optional<std::uint64_t> remaining;  // Content-Length bytes still to send
  bool request_done = false;
  bool failed = false;
  // A failure that came with body bytes: those are handed out first, the
  // failure on the next read.
  ClientError held_failure;
  bool response_bytes = false;  // any part of a response arrived
  std::optional<ResponseReader> reader;

  ClientError fail(ClientError ec) {
    failed = true;
    if (timer->deadline.expired()) return asio::error::timed_out;
    return ec;
  }

  bool reusable() const {
    return !failed && request_done && keep_request && reader && reader->done() &&
           reader->keep_alive() && !timer->deadline.expired() && conn->buffer.size() == 0 &&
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

const ClientResponseHead& Call::head() const { return state_->reader->get(); }

asio::awaitable<ClientError> Call::write(std::string_view data) {
  auto& s = *state_;
  if (data.empty() && !s.failed) co_return ClientError{};
  if (s.request_done || s.failed) co_return bhttp::error::unexpected_body;
  ClientError ec;
  if (s.chunked) {
    char line[kChunkLineMax];
    const auto size = chunk_size_line(data.size(), line);
    const std::array<asio::const_buffer, 3> chunk{asio::buffer(size), asio::buffer(data),
                                                  asio::buffer("\r\n", 2)};
    std::tie(ec, std::ignore) = co_await asio::async_write(s.conn->stream, chunk, kTuple);
  } else {
    if (!s.remaining || data.size() > *s.remaining) {
      s.failed = true;
      co_return bhttp::error::body_limit;
    }
    std::tie(ec, std::ignore) = co_await asio::async_write(s.conn->stream, asio::buffer(data), kTuple);
    if (!ec) *s.remaining -= data.size();
  }
  if (ec) co_return s.fail(ec);
  co_return ClientError{};
}

asio::awaitable<ClientError> Call::finish() {
  auto& s = *state_;
  if (s.failed) co_return bhttp::error::unexpected_body;
  if (s.request_done) co_return ClientError{};
  if (s.chunked) {
    auto [ec, n] = co_await asio::async_write(s.conn->stream, asio::buffer(kLastChunk), kTuple);
    (void)n;
    if (ec) co_return s.fail(ec);
  } else if (s.remaining && *s.remaining != 0) {
    s.failed = true;
    co_return bhttp::error::partial_message;
  }
  s.request_done = true;
  co_return ClientError{};
}

asio::awaitable<ClientError> Call::read_head() {
  auto& s = *state_;
  if (s.failed) co_return bhttp::error::unexpected_body;
  s.reader.emplace(s.head_request);
  auto& buffer = s.conn->buffer;
  for (;;) {
    if (buffer.size() > 0) {
      s.response_bytes = true;
      std::string_view in = unread(buffer);
      auto done = s.reader->head(in);
      buffer.consume(buffer.size() - in.size());
      if (!done) co_return s.fail(done.error());
      if (*done) co_return ClientError{};
    }
    auto [ec, n] = co_await s.conn->stream.async_read_some(read_room(buffer), kTuple);
    buffer.commit(n);
    if (ec == asio::error::eof) {
      auto ended = s.reader->end_of_stream();
      co_return s.fail(ended ? ClientError(bhttp::error::partial_message) : ended.error());
    }
    if (ec) {
      if (n > 0 || buffer.size() > 0) s.response_bytes = true;
      co_return s.fail(ec);
    }
  }
}

asio::awaitable<std::expected<std::size_t, ClientError>> Call::read_some(std::span<char> out) {
  auto& s = *state_;
  if (s.held_failure) co_return std::unexpected(std::exchange(s.held_failure, ClientError{}));
  if (!s.reader || !s.reader->head_done() || s.failed)
    co_return std::unexpected(bhttp::error::unexpected_body);
  if (s.reader->done() || out.empty()) co_return 0;
  auto& buffer = s.conn->buffer;
  // Bytes that arrived before a failure (a peer closing mid-body) are handed
  // on before the failure is. A read that only brought framing (a chunk
  // header) is followed by another.
  auto decode = [&]() -> std::expected<std::size_t, ClientError> {
    if (buffer.size() == 0) return 0;
    std::string_view in = unread(buffer);
    auto got = s.reader->body(in, out);
    buffer.consume(buffer.size() - in.size());
    return got;
  };
  for (;;) {
    auto got = decode();
    if (!got) co_return std::unexpected(s.fail(got.error()));
    if (*got != 0 || s.reader->done()) co_return *got;
    auto [ec, n] = co_await s.conn->stream.async_read_some(read_room(buffer), kTuple);
    buffer.commit(n);
    if (ec == asio::error::eof) {
      auto ended = s.reader->end_of_stream();
      if (!ended) co_return std::unexpected(s.fail(ended.error()));
      co_return 0;
    }
    if (ec) {
      const auto failure = s.fail(ec);
      // What arrived before the failure still counts; the next read fails.
      auto last = decode();
      if (last && *last != 0) {
        s.held_failure = failure;
        co_return *last;
      }
      co_return std::unexpected(failure);
    }
  }
}

asio::awaitable<std::expected<std::string, ClientError>> Call::read_body(std::uint64_t limit) {
  std::string out;
  auto length = state_->reader ? state_->reader->content_length() : std::nullopt;
  if (length && *length > limit) {
    state_->failed = true;
    co_return std::unexpected(bhttp::error::body_limit);
  }
  if (length) out.reserve(static_cast<std::size_t>(*length));
  // Read straight into the string: no buffer of its own in the frame.
  constexpr std::size_t kStep = 4 * 1024;
  for (;;) {
    const std::size_t before = out.size();
    // With a Content-Length the rest is read at once (the string already has
    // room for it); otherwise in steps.
    std::uint64_t step = kStep;
    if (length) step = std::max<std::uint64_t>(1, *length > before ? *length - before : 1);
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(step, limit - before + 1));
    out.resize(before + want);
    auto n = co_await read_some(std::span<char>(out.data() + before, want));
    if (!n) co_return std::unexpected(n.error());
    out.resize(before + *n);
    if (*n == 0) break;
    if (out.size() > limit) {
      state_->failed = true;
      co_return std::unexpected(bhttp::error::body_limit);
    }
  }
  co_return out;
}

Client::Client(ClientOptions options) : pool_(std::make_shared<Pool>()) {
  pool_->options = std::move(options);
}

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

std::size_t Client::idle_connections() const {
  std::lock_guard lock(pool_->mutex);
  return pool_->idle.size();
}

void Client::close_idle() {
  std::deque<std::unique_ptr<PooledConnection>> idle;
  {
    std::lock_guard lock(pool_->mutex);
    idle.swap(pool_->idle);
  }
  for (auto& conn : idle) conn->stream.close();
}

namespace {

// Opens a connection (and runs the TLS handshake) under the call's timer.
asio::awaitable<ClientError> connect(Client::Pool& pool, PooledConnection& conn, CallTimer& timer,
                                     const std::shared_ptr<CallTimer>& keep,
                                     clock::time_point deadline) {
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  auto [rec, endpoints] = co_await resolver.async_resolve(conn.origin.host, conn.origin.port, kTuple);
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
  const auto& host = conn.origin.host;
  if (is_ip(host)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1) {
      co_return asio::error::invalid_argument;
    }
  } else {
    if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1 || SSL_set1_host(ssl, host.c_str()) != 1) {
      co_return asio::error::invalid_argument;
    }
  }
  if (pool.options.alpn) {
    static constexpr unsigned char kAlpn[] = "\x08http/1.1";
    SSL_set_alpn_protos(ssl, kAlpn, sizeof(kAlpn) - 1);
  }
  conn.stream = Stream(std::move(tls));
  std::tie(ec) = co_await conn.stream.tls()->async_handshake(asio::ssl::stream_base::client, kTuple);
  if (timer.deadline.expired()) co_return asio::error::timed_out;
  co_return ec;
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
  std::string wire;
  append_request_head(request.base(), wire);
  const std::size_t head_size = wire.size();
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
    state->head_request = request.method() == bhttp::verb::head;
    state->keep_request = request.keep_alive();
    state->chunked = request.chunked();
    if (!state->chunked) {
      auto length = request.find(bhttp::field::content_length);
      std::uint64_t n = 0;
      if (length != request.end()) {
        const auto text = length->value();
        auto [p, err] = std::from_chars(text.data(), text.data() + text.size(), n);
        if (err != std::errc() || p != text.data() + text.size()) {
          state->timer->deadline.stop();
          co_return std::unexpected(bhttp::error::bad_content_length);
        }
      }
      state->remaining = n;
    }
    // A body of exactly the announced length rides along with the head.
    const bool with_body = body && !state->chunked && *state->remaining == body->size();
    wire.resize(head_size);
    if (with_body) wire.append(*body);
    auto [ec, n] = co_await asio::async_write(state->conn->stream, asio::buffer(wire), kTuple);
    (void)n;
    if (ec) {
      const bool retry = state->reused && !state->timer->deadline.expired();
      ec = state->fail(ec);
      state->timer->deadline.stop();
      state->conn->stream.close();
      if (retry) {
        allow_reuse = false;
        continue;
      }
      co_return std::unexpected(ec);
    }
    if (with_body) state->remaining = 0;
    if (!state->chunked && *state->remaining == 0) state->request_done = true;
    co_return state;
  }
  co_return std::unexpected(asio::error::connection_aborted);
}

asio::awaitable<std::expected<Call, ClientError>> Client::start(const Origin& origin,
                                                                ClientRequestHead head,
                                                                clock::time_point deadline) {
  auto state = co_await open_call(pool_, origin, std::move(head), deadline, true);
  if (!state) co_return std::unexpected(state.error());
  co_return Call(std::move(*state));
}

asio::awaitable<std::expected<ClientResponse, ClientError>> Client::fetch(
    const Origin& origin, ClientRequest request, clock::time_point deadline, std::uint64_t limit) {
  const auto method = request.method();
  if (!request.chunked() && (!request.body().empty() || method == bhttp::verb::post ||
                             method == bhttp::verb::put || method == bhttp::verb::patch)) {
    request.content_length(request.body().size());
  }
  bool allow_reuse = true;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto state = co_await open_call(pool_, origin, request.base(), deadline, allow_reuse,
                                    std::string_view(request.body()));
    if (!state) co_return std::unexpected(state.error());
    Call call(std::move(*state));
    // Without a chunked head the body already went out with it.
    ClientError ec;
    if (call.state_->chunked) ec = co_await call.write(request.body());
    if (!ec) ec = co_await call.finish();
    if (!ec) ec = co_await call.read_head();
    if (ec) {
      // A pooled connection the server closed meanwhile: once more on a new one.
      if (call.reused() && !call.state_->response_bytes && ec != asio::error::timed_out) {
        allow_reuse = false;
        continue;
      }
      co_return std::unexpected(ec);
    }
    auto body = co_await call.read_body(limit);
    if (!body) co_return std::unexpected(body.error());
    ClientResponse response(call.head());
    response.body() = std::move(*body);
    co_return response;
  }
  co_return std::unexpected(asio::error::connection_aborted);
}

}  // namespace qor::net::http1
