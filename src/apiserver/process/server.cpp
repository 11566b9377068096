#include "apiserver/process/server.hpp"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <functional>
#include <map>
#include <tuple>

#include "observability/log.hpp"
#include "process/io_error.hpp"
#include "async/race.hpp"
#include "transport/tls_acceptor.hpp"

namespace qor::apiserver {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {
constexpr auto kTupleAwaitable = asio::as_tuple(asio::use_awaitable);
}  // namespace

std::string os_error(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) {
    return process::IoError::from_errno(ec.value()).display();
  }
  return ec.message();
}

// One connection task's shared state. Everything in it is touched only on
// the connection's own strand.
struct ApiServer::Connection {
  explicit Connection(asio::strand<asio::any_io_executor> ex)
      : strand(ex), shutdown_wakeup(ex, asio::steady_timer::time_point::max()) {}

  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal abort;
  // Cancelled once when the server asks its connections to finish.
  asio::steady_timer shutdown_wakeup;
  bool shutdown = false;
  // Closes the connection's socket; set while the task owns one.
  std::function<void()> close;
};

struct ApiServer::Registry {
  explicit Registry(asio::strand<asio::any_io_executor> ex) : executor(std::move(ex)) {}

  // On `executor`: a task has ended.
  void finished(std::uint64_t id, std::exception_ptr failure) {
    connections.erase(id);
    if (failure && !draining) {
      std::string what = "connection task failed";
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
      }
      QOR_WARN("qor_apiserver_process", "API connection task failed", {"error", what});
    }
    if (connections.empty() && drained) drained->cancel();
  }

  void abort_all() {
    for (auto& [id, conn] : connections) {
      asio::post(conn->strand, [conn] {
        conn->abort.emit(asio::cancellation_type::terminal);
        if (conn->close) conn->close();
      });
    }
  }

  asio::strand<asio::any_io_executor> executor;
  std::map<std::uint64_t, std::shared_ptr<Connection>> connections;
  std::uint64_t next_id = 0;
  bool draining = false;
  // Woken when the last connection ends during a drain.
  std::shared_ptr<asio::steady_timer> drained;
};

bool transient_accept_error(const boost::system::error_code& ec) {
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

// Reads a request body through the parser that read its head.
template <class Stream>
class ParserBody final : public http::RequestBody {
 public:
  ParserBody(Stream& stream, boost::beast::flat_buffer& buffer,
             bhttp::request_parser<bhttp::buffer_body>& parser)
      : stream_(stream), buffer_(buffer), parser_(parser) {}

  asio::awaitable<std::expected<std::size_t, boost::system::error_code>> read_some(
      std::span<char> out) override {
    if (parser_.is_done() || out.empty()) co_return 0;
    if (!continued_ && parser_.get()[bhttp::field::expect] == "100-continue") {
      continued_ = true;
      bhttp::response<bhttp::empty_body> proceed{bhttp::status::continue_, 11};
      auto [ec, n] = co_await bhttp::async_write(stream_, proceed, kTupleAwaitable);
      (void)n;
      if (ec) co_return std::unexpected(ec);
    }
    auto& body = parser_.get().body();
    body.data = out.data();
    body.size = out.size();
    auto [ec, n] = co_await bhttp::async_read(stream_, buffer_, parser_, kTupleAwaitable);
    (void)n;
    if (ec && ec != bhttp::error::need_buffer) co_return std::unexpected(ec);
    co_return out.size() - body.size;
  }

 private:
  Stream& stream_;
  boost::beast::flat_buffer& buffer_;
  bhttp::request_parser<bhttp::buffer_body>& parser_;
  bool continued_ = false;
};

// Serves HTTP/1.1 on one stream until the peer leaves, a head does not come
// in time, or the server asks the connection to finish.
template <class Stream>
asio::awaitable<void> serve_http(Stream& stream, http::Api& api, ApiServer::Connection& conn,
                                 const ServerLimits& limits) {
  auto executor = co_await asio::this_coro::executor;
  boost::beast::flat_buffer buffer;
  for (;;) {
    if (conn.shutdown) co_return;
    bhttp::request_parser<bhttp::buffer_body> parser;
    parser.body_limit(boost::none);  // the API bounds what it reads itself
    asio::steady_timer header_timer(executor, limits.header);
    auto event = co_await async::first_of(
        bhttp::async_read_header(stream, buffer, parser, kTupleAwaitable),
        async::first_of(header_timer.async_wait(kTupleAwaitable),
                            conn.shutdown_wakeup.async_wait(kTupleAwaitable)));
    if (event.index() != 0) co_return;  // head timed out, or the server is shutting down
    if (std::get<0>(std::get<0>(event))) co_return;  // closed, I/O or protocol error

    ParserBody<Stream> body(stream, buffer, parser);
    http::Request request{parser.get().base(), body};
    http::Response response = co_await api.serve(request);

    // The connection stays open only for a complete exchange that both sides
    // want to keep, and not once the server is shutting down.
    const bool keep = parser.get().keep_alive() && parser.is_done() && !conn.shutdown;
    response.version(11);
    response.keep_alive(keep);
    response.prepare_payload();
    boost::system::error_code ec;
    if (parser.get().method() == bhttp::verb::head) {
      // The head of the answer only; its Content-Length describes the body a
      // GET would have had.
      bhttp::response_serializer<bhttp::string_body> serializer(response);
      std::tie(ec, std::ignore) =
          co_await bhttp::async_write_header(stream, serializer, kTupleAwaitable);
    } else {
      std::tie(ec, std::ignore) = co_await bhttp::async_write(stream, response, kTupleAwaitable);
    }
    if (ec || !keep) co_return;
  }
}

void close_socket(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

asio::awaitable<void> connection_task(tcp::socket socket, std::shared_ptr<http::Api> api,
                                      std::optional<transport::TlsAcceptor> tls,
                                      std::shared_ptr<ApiServer::Connection> conn,
                                      ServerLimits limits) {
  auto executor = co_await asio::this_coro::executor;
  if (!tls) {
    conn->close = [&socket] { close_socket(socket); };
    struct Reset {
      std::function<void()>& f;
      ~Reset() { f = nullptr; }
    } reset{conn->close};
    co_await serve_http(socket, *api, *conn, limits);
    close_socket(socket);
    co_return;
  }

  asio::steady_timer limit(executor, limits.handshake);
  // The timer goes first: the race's result must be default-constructible,
  // which a TLS stream is not.
  auto handshake = co_await async::first_of(limit.async_wait(kTupleAwaitable),
                                                transport::accept_tls(*tls, std::move(socket)));
  if (handshake.index() == 0) {
    QOR_WARN("qor_apiserver_process", "API TLS handshake timed out");
    co_return;
  }
  auto& accepted = std::get<1>(handshake);
  if (!accepted) {
    QOR_WARN("qor_apiserver_process", "API TLS handshake failed", {"error", accepted.error().message()});
    co_return;
  }
  transport::TlsStream stream = std::move(*accepted);
  conn->close = [&stream] { close_socket(stream.next_layer()); };
  struct Reset {
    std::function<void()>& f;
    ~Reset() { f = nullptr; }
  } reset{conn->close};
  co_await serve_http(stream, *api, *conn, limits);
  close_socket(stream.next_layer());
}

}  // namespace

ApiServer::ApiServer(asio::strand<asio::any_io_executor> executor, tcp::acceptor listener,
                     std::shared_ptr<http::Api> api, std::optional<transport::TlsAcceptor> tls,
                     ServerLimits limits)
    : executor_(std::move(executor)),
      listener_(std::move(listener)),
      api_(std::move(api)),
      tls_(std::move(tls)),
      limits_(limits),
      registry_(std::make_shared<Registry>(executor_)) {}

ApiServer::~ApiServer() { abort_all(); }

asio::awaitable<std::expected<void, std::string>> ApiServer::accept_loop() {
  asio::steady_timer backoff(executor_);
  for (;;) {
    auto [ec, socket] = co_await listener_.async_accept(asio::make_strand(listener_.get_executor()),
                                                        kTupleAwaitable);
    if (!ec) {
      spawn(std::move(socket));
      continue;
    }
    if (!transient_accept_error(ec)) co_return std::unexpected(os_error(ec));
    QOR_WARN("qor_apiserver_process", "API accept failed", {"error", ec.message()});
    backoff.expires_after(limits_.accept_backoff);
    co_await backoff.async_wait(asio::use_awaitable);
  }
}

void ApiServer::spawn(tcp::socket socket) {
  auto registry = registry_;
  const std::uint64_t id = registry->next_id++;
  auto conn =
      std::make_shared<Connection>(asio::strand<asio::any_io_executor>(socket.get_executor()));
  registry->connections.emplace(id, conn);
  asio::co_spawn(
      conn->strand, connection_task(std::move(socket), api_, tls_, conn, limits_),
      asio::bind_cancellation_slot(conn->abort.slot(), [registry, id](std::exception_ptr failure) {
        asio::post(registry->executor,
                   [registry, id, failure] { registry->finished(id, failure); });
      }));
}

asio::awaitable<void> ApiServer::drain() {
  auto registry = registry_;
  registry->draining = true;
  // The listener stays open but unserved until the server is destroyed:
  // connections that queue meanwhile are closed unserved then.
  for (auto& [id, conn] : registry->connections) {
    asio::post(conn->strand, [conn] {
      conn->shutdown = true;
      // Expired rather than cancelled: a task that checked the flag just
      // before and starts its wait only now still wakes at once.
      conn->shutdown_wakeup.expires_at(asio::steady_timer::time_point::min());
    });
  }
  auto timer = std::make_shared<asio::steady_timer>(executor_, limits_.drain);
  registry->drained = timer;
  if (!registry->connections.empty()) co_await timer->async_wait(kTupleAwaitable);
  if (!registry->connections.empty()) {
    registry->abort_all();
    timer->expires_at(asio::steady_timer::time_point::max());
    while (!registry->connections.empty()) co_await timer->async_wait(kTupleAwaitable);
  }
  registry->drained.reset();
}

void ApiServer::abort_all() { registry_->abort_all(); }

}  // namespace qor::apiserver
