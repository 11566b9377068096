#include "net/http1/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <map>

#include "net/http1/deadline.hpp"

namespace qor::net::http1 {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using clock = std::chrono::steady_clock;

namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

clock::time_point after(std::chrono::milliseconds d) {
  const auto now = clock::now();
  if (d >= std::chrono::duration_cast<std::chrono::milliseconds>(clock::time_point::max() - now)) {
    return clock::time_point::max();
  }
  return now + d;
}
}  // namespace

// One connection's state, touched only on its own strand.
struct Server::Connection {
  Connection(asio::any_io_executor ex, tcp::socket socket, std::optional<tcp::endpoint> peer)
      : strand(ex), stream(std::move(socket)), deadline(ex, stream), peer(std::move(peer)) {}

  // A strand (see connection_strand).
  asio::any_io_executor strand;
  Stream stream;
  detail::ConnectionDeadline deadline;
  asio::cancellation_signal abort;
  std::optional<tcp::endpoint> peer;
  // Why reading a request head failed, when it was not a clean end.
  ErrorCode failure;
  bool shutdown = false;
  // Waiting for the next request head: the connection closes at once when
  // the server asks it to finish.
  bool idle = false;
};

struct Server::Registry {
  explicit Registry(asio::strand<asio::any_io_executor> ex) : executor(std::move(ex)) {}

  void finished(std::uint64_t id, std::exception_ptr failure,
                const std::shared_ptr<const ServerEvents>& events) {
    connections.erase(id);
    if (failure && !draining && events->task_failed) {
      std::string what = "connection task failed";
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
      }
      events->task_failed(what);
    }
    if (connections.empty() && drained) drained->cancel();
  }

  void abort_all() {
    for (auto& [id, conn] : connections) {
      asio::post(conn->strand, [conn] {
        conn->abort.emit(asio::cancellation_type::terminal);
        conn->stream.close();
      });
    }
  }

  asio::strand<asio::any_io_executor> executor;
  std::map<std::uint64_t, std::shared_ptr<Connection>> connections;
  std::uint64_t next_id = 0;
  bool draining = false;
  std::shared_ptr<asio::steady_timer> drained;
};

namespace {
// A connection's strand. Over an io_context's own executor the strand is
// small enough to live inside any_io_executor without a heap block; a strand
// over any_io_executor is not, and every hand-off through it would allocate.
asio::any_io_executor connection_strand(const asio::any_io_executor& base) {
  if (const auto* io = base.target<asio::io_context::executor_type>()) {
    return asio::make_strand(*io);
  }
  return asio::make_strand(base);
}
}  // namespace

bool transient_accept_error(const ErrorCode& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
      return true;
    default:
      return false;
  }
}

namespace {

using Parser = bhttp::request_parser<bhttp::buffer_body>;

class ExchangeImpl final : public Exchange {
 public:
  ExchangeImpl(std::shared_ptr<Server::Connection> conn, boost::beast::flat_buffer& buffer,
               Parser& parser)
      : conn_(std::move(conn)), buffer_(buffer), parser_(parser) {}

  const RequestHead& head() const override { return parser_.get().base(); }

  void set_body_limit(std::uint64_t bytes) override { limit_ = bytes; }
  void set_body_deadline(clock::time_point at) override { deadline_ = at; }
  bool body_done() const override { return parser_.is_done(); }
  bool shutting_down() const override { return conn_->shutdown; }
  std::optional<tcp::endpoint> peer() const override { return conn_->peer; }

  asio::awaitable<std::expected<std::size_t, ErrorCode>> read_some(std::span<char> out) override {
    if (parser_.is_done() || out.empty()) co_return 0;
    if (limit_) {
      const auto announced = parser_.content_length();
      if (announced && *announced > *limit_) co_return std::unexpected(bhttp::error::body_limit);
      if (read_ >= *limit_) {
        // One byte more than allowed shows whether the body goes on.
        if (out.size() > 1) out = out.first(1);
      } else if (out.size() > *limit_ - read_ + 1) {
        out = out.first(static_cast<std::size_t>(*limit_ - read_ + 1));
      }
    }
    auto& c = *conn_;
    if (!continued_) {
      continued_ = true;
      if (parser_.get()[bhttp::field::expect] == "100-continue") {
        bhttp::response<bhttp::empty_body> proceed{bhttp::status::continue_, 11};
        auto [ec, n] = co_await bhttp::async_write(c.stream, proceed, kTuple);
        (void)n;
        if (ec) co_return std::unexpected(ec);
      }
    }
    // At the body deadline only the read ends: the handler can still answer
    // (a timeout status), and the connection closes after that answer since
    // the body was not read to its end.
    if (deadline_) c.deadline.arm(*deadline_, conn_, detail::ConnectionDeadline::Expiry::Cancel);
    auto& body = parser_.get().body();
    body.data = out.data();
    body.size = out.size();
    auto [ec, n] = co_await bhttp::async_read(c.stream, buffer_, parser_, kTuple);
    (void)n;
    if (deadline_) c.deadline.disarm();
    if (c.deadline.expired()) co_return std::unexpected(asio::error::timed_out);
    if (ec && ec != bhttp::error::need_buffer) co_return std::unexpected(ec);
    const std::size_t got = out.size() - body.size;
    read_ += got;
    if (limit_ && read_ > *limit_) co_return std::unexpected(bhttp::error::body_limit);
    co_return got;
  }

  asio::awaitable<ErrorCode> respond(Response response) override {
    if (answered_) co_return bhttp::error::unexpected_body;
    answered_ = true;
    keep_ = keep_alive();
    response.version(11);
    response.keep_alive(keep_);
    const unsigned code = response.result_int();
    if ((code >= 100 && code < 200) || code == 204 || code == 304) {
      // These answers never have a body, and 1xx and 204 must not announce
      // one; a 304 keeps the Content-Length it was given (that of the
      // representation), which is all it may carry.
      response.body().clear();
      response.erase(bhttp::field::transfer_encoding);
      if (code != 304) response.erase(bhttp::field::content_length);
    } else {
      response.prepare_payload();
    }
    ErrorCode ec;
    if (parser_.get().method() == bhttp::verb::head) {
      // The head only; its Content-Length describes the body a GET would get.
      bhttp::response_serializer<bhttp::string_body> serializer(response);
      std::tie(ec, std::ignore) = co_await bhttp::async_write_header(conn_->stream, serializer, kTuple);
    } else {
      std::tie(ec, std::ignore) = co_await bhttp::async_write(conn_->stream, response, kTuple);
    }
    if (ec) keep_ = false;
    complete_ = true;
    co_return ec;
  }

  asio::awaitable<ErrorCode> start_chunks(ResponseHead head) override {
    if (answered_) co_return bhttp::error::unexpected_body;
    answered_ = true;
    keep_ = keep_alive();
    head_only_ = parser_.get().method() == bhttp::verb::head;
    head.version(11);
    head.erase(bhttp::field::content_length);
    if (parser_.get().version() < 11) {
      keep_ = false;
      raw_ = true;
    }
    bhttp::response<bhttp::empty_body> res(std::move(head));
    res.keep_alive(keep_);
    if (!raw_) res.chunked(true);
    bhttp::response_serializer<bhttp::empty_body> serializer(res);
    auto [ec, n] = co_await bhttp::async_write_header(conn_->stream, serializer, kTuple);
    (void)n;
    if (ec) keep_ = false;
    co_return ec;
  }

  asio::awaitable<ErrorCode> write_chunk(std::string_view data) override {
    if (!answered_ || complete_) co_return bhttp::error::unexpected_body;
    if (data.empty() || head_only_) co_return ErrorCode{};
    ErrorCode ec;
    if (raw_) {
      std::tie(ec, std::ignore) =
          co_await asio::async_write(conn_->stream, asio::buffer(data), kTuple);
    } else {
      std::tie(ec, std::ignore) = co_await asio::async_write(
          conn_->stream, bhttp::make_chunk(asio::buffer(data)), kTuple);
    }
    if (ec) keep_ = false;
    co_return ec;
  }

  asio::awaitable<ErrorCode> finish_chunks() override {
    if (!answered_ || complete_) co_return bhttp::error::unexpected_body;
    complete_ = true;
    if (raw_ || head_only_) co_return ErrorCode{};
    auto [ec, n] = co_await asio::async_write(conn_->stream, bhttp::make_chunk_last(), kTuple);
    (void)n;
    if (ec) keep_ = false;
    co_return ec;
  }

  asio::awaitable<std::expected<Upgraded, ErrorCode>> upgrade(ResponseHead head) override {
    if (answered_) co_return std::unexpected(bhttp::error::unexpected_body);
    answered_ = true;
    head.version(11);
    bhttp::response<bhttp::empty_body> res(std::move(head));
    bhttp::response_serializer<bhttp::empty_body> serializer(res);
    auto [ec, n] = co_await bhttp::async_write_header(conn_->stream, serializer, kTuple);
    (void)n;
    if (ec) co_return std::unexpected(ec);
    upgraded_ = true;
    conn_->deadline.stop();
    Upgraded out;
    const auto data = buffer_.data();
    out.buffered.assign(static_cast<const char*>(data.data()), data.size());
    buffer_.consume(buffer_.size());
    out.stream = std::move(conn_->stream);
    co_return out;
  }

  bool answered() const { return answered_; }
  bool complete() const { return complete_; }
  bool keep() const { return keep_ && complete_; }
  bool upgraded() const { return upgraded_; }

 private:
  // The connection stays open only for a complete exchange that both sides
  // want to keep, and not once the server is shutting down.
  bool keep_alive() const {
    return parser_.get().keep_alive() && parser_.is_done() && !conn_->shutdown;
  }

  std::shared_ptr<Server::Connection> conn_;
  boost::beast::flat_buffer& buffer_;
  Parser& parser_;
  std::optional<std::uint64_t> limit_;
  std::optional<clock::time_point> deadline_;
  std::uint64_t read_ = 0;
  bool continued_ = false;
  bool answered_ = false;
  bool complete_ = false;
  bool keep_ = false;
  bool head_only_ = false;
  bool raw_ = false;
  bool upgraded_ = false;
};

// Reads one request head and lets the handler answer; whether the
// connection stays open for another request.
asio::awaitable<bool> serve_request(const std::shared_ptr<Server::Connection>& conn,
                                    boost::beast::flat_buffer& buffer, Handler& handler) {
  auto& c = *conn;
  Parser parser;
  parser.body_limit(boost::none);  // handlers bound what they read themselves
  parser.header_limit(16 * 1024);
  auto [ec, n] = co_await bhttp::async_read_header(c.stream, buffer, parser, kTuple);
  (void)n;
  c.idle = false;
  c.deadline.disarm();
  if (ec) {
    // Closed between requests, timed out or shut down is a clean end; a
    // protocol error or a client gone mid-head is not.
    if (ec != bhttp::error::end_of_stream && ec != asio::error::eof &&
        ec != asio::error::operation_aborted && !c.deadline.expired() && !c.shutdown) {
      c.failure = ec;
    }
    co_return false;
  }

  ExchangeImpl exchange(conn, buffer, parser);
  co_await handler.serve(exchange);
  if (exchange.upgraded()) co_return false;
  if (!exchange.answered()) {
    Response failure{bhttp::status::internal_server_error, 11};
    co_await exchange.respond(std::move(failure));
    co_return false;
  }
  co_return exchange.keep();
}

// Ends the connection's timer wait and closes the stream however the task
// ends (also when the handler throws).
struct ConnectionEnd {
  Server::Connection& conn;
  ~ConnectionEnd() {
    conn.deadline.stop();
    conn.stream.close();
  }
};

asio::awaitable<void> serve_connection(std::shared_ptr<Server::Connection> conn,
                                       std::shared_ptr<Handler> handler,
                                       std::shared_ptr<asio::ssl::context> tls,
                                       ServerLimits limits,
                                       std::shared_ptr<const ServerEvents> events) {
  auto& c = *conn;
  ConnectionEnd end{c};
  const tcp::endpoint peer = c.peer.value_or(tcp::endpoint{});
  auto handshake_failed = [&](const ErrorCode& ec) {
    if (events->handshake_failed) events->handshake_failed(ec);
    if (events->peer_handshake_failed) events->peer_handshake_failed(peer, ec);
  };
  if (tls) {
    c.deadline.arm(after(limits.handshake), conn);
    if (events->closed_before_data) {
      // Look at the first byte without taking it, so a client that leaves
      // before saying anything is not mistaken for a failed handshake.
      for (;;) {
        auto [waited] = co_await c.stream.socket().async_wait(tcp::socket::wait_read, kTuple);
        if (c.deadline.expired()) {
          if (events->handshake_timed_out) events->handshake_timed_out();
          co_return;
        }
        if (waited) {
          handshake_failed(waited);
          co_return;
        }
        char first = 0;
        ErrorCode peeked;
        const std::size_t n = c.stream.socket().receive(asio::buffer(&first, 1),
                                                        tcp::socket::message_peek, peeked);
        if (peeked == asio::error::would_block || peeked == asio::error::try_again) continue;
        if (peeked == asio::error::connection_reset || peeked == asio::error::eof) {
          events->closed_before_data(peer, peeked);
          co_return;
        }
        if (peeked) {
          handshake_failed(peeked);
          co_return;
        }
        if (n == 0) co_return;  // closed before sending anything
        break;
      }
    }
    std::unique_ptr<TlsSocket> socket;
    try {
      socket = std::make_unique<TlsSocket>(std::move(c.stream.socket()), *tls);
    } catch (const boost::system::system_error& e) {
      // Setting up the connection's TLS state failed: a failed handshake.
      c.deadline.disarm();
      handshake_failed(e.code());
      co_return;
    }
    c.stream = Stream(std::move(socket));
    auto [ec] = co_await c.stream.tls()->async_handshake(asio::ssl::stream_base::server, kTuple);
    c.deadline.disarm();
    if (c.deadline.expired()) {
      if (events->handshake_timed_out) events->handshake_timed_out();
      co_return;
    }
    if (ec) {
      handshake_failed(ec);
      co_return;
    }
  }

  boost::beast::flat_buffer buffer;
  for (;;) {
    if (c.shutdown) co_return;
    c.idle = true;
    c.deadline.arm(after(limits.header), conn);
    if (buffer.size() == 0) {
      // Nothing is held for an idle connection: the read buffer is given
      // back and taken again once the next request starts to arrive.
      buffer.shrink_to_fit();
      if (!c.stream.is_tls()) {
        auto [ec] = co_await c.stream.socket().async_wait(tcp::socket::wait_read, kTuple);
        if (ec) co_return;
      }
    }
    // The request's own state lives in a frame of its own, released while
    // the connection waits for the next one.
    const bool keep = co_await serve_request(conn, buffer, *handler);
    if (!keep) {
      if (c.failure && events->connection_failed) events->connection_failed(peer, c.failure);
      co_return;
    }
  }
}

}  // namespace

asio::awaitable<std::expected<std::string, ErrorCode>> read_body(Exchange& exchange,
                                                                 std::uint64_t limit) {
  exchange.set_body_limit(limit);
  std::string body;
  // Read straight into the string: no buffer of its own in the frame.
  constexpr std::size_t kStep = 16 * 1024;
  for (;;) {
    const std::size_t before = body.size();
    body.resize(before + kStep);
    auto n = co_await exchange.read_some(std::span<char>(body.data() + before, kStep));
    if (!n) co_return std::unexpected(n.error());
    body.resize(before + *n);
    if (*n == 0) break;
  }
  co_return body;
}

Server::Server(asio::strand<asio::any_io_executor> executor, tcp::acceptor listener,
               std::shared_ptr<Handler> handler, std::shared_ptr<asio::ssl::context> tls,
               ServerLimits limits, ServerEvents events)
    : executor_(std::move(executor)),
      listener_(std::move(listener)),
      handler_(std::move(handler)),
      tls_(std::move(tls)),
      limits_(limits),
      events_(std::make_shared<const ServerEvents>(std::move(events))),
      registry_(std::make_shared<Registry>(executor_)) {}

Server::~Server() { abort_all(); }

std::size_t Server::connections() const { return registry_->connections.size(); }

asio::awaitable<std::expected<void, ErrorCode>> Server::accept_loop() {
  asio::steady_timer backoff(executor_);
  for (;;) {
    auto [ec, socket] =
        co_await listener_.async_accept(connection_strand(listener_.get_executor()), kTuple);
    if (!ec) {
      spawn(std::move(socket));
      continue;
    }
    if (!transient_accept_error(ec)) co_return std::unexpected(ec);
    if (events_->accept_failed) events_->accept_failed(ec);
    backoff.expires_after(limits_.accept_backoff);
    co_await backoff.async_wait(asio::use_awaitable);
  }
}

void Server::spawn(tcp::socket socket) {
  std::optional<tcp::endpoint> peer;
  {
    ErrorCode ec;
    auto remote = socket.remote_endpoint(ec);
    if (!ec) peer = remote;
    // A response often goes out in more than one write (a head, then a
    // streamed body): with Nagle's algorithm the later writes wait for the
    // client's delayed ACK of the first, about 40 ms per request.
    socket.set_option(tcp::no_delay(true), ec);
  }
  // A client whose address is already unknown has left: nothing to admit.
  if (events_->admit && (!peer || !events_->admit(*peer))) {
    ErrorCode ignored;
    socket.close(ignored);
    return;
  }
  auto registry = registry_;
  const std::uint64_t id = registry->next_id++;
  auto strand = socket.get_executor();
  auto conn = std::make_shared<Connection>(strand, std::move(socket), std::move(peer));
  registry->connections.emplace(id, conn);
  auto events = events_;
  asio::co_spawn(strand, serve_connection(conn, handler_, tls_, limits_, events_),
                 asio::bind_cancellation_slot(
                     conn->abort.slot(), [registry, id, events](std::exception_ptr failure) {
                       asio::post(registry->executor, [registry, id, failure, events] {
                         registry->finished(id, failure, events);
                       });
                     }));
}

asio::awaitable<void> Server::drain() {
  auto registry = registry_;
  registry->draining = true;
  // The listener stays open but unserved until the server is destroyed:
  // connections that queue meanwhile are closed unserved then.
  for (auto& [id, conn] : registry->connections) {
    asio::post(conn->strand, [conn] {
      conn->shutdown = true;
      if (conn->idle) conn->stream.close();
    });
  }
  auto timer = std::make_shared<asio::steady_timer>(executor_, limits_.drain);
  registry->drained = timer;
  if (!registry->connections.empty()) co_await timer->async_wait(kTuple);
  if (!registry->connections.empty()) {
    registry->abort_all();
    timer->expires_at(asio::steady_timer::time_point::max());
    while (!registry->connections.empty()) co_await timer->async_wait(kTuple);
  }
  registry->drained.reset();
}

void Server::abort_all() { registry_->abort_all(); }

}  // namespace qor::net::http1
