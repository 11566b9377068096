#include "ingress/bridge/connection.hpp"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <string>
#include <variant>

#include "async/failure.hpp"
#include "async/race.hpp"
#include "async/task_group.hpp"
#include "async/tokens.hpp"
#include "ingress/bridge/link.hpp"
#include "net/stream/websocket.hpp"

namespace qor::ingress::bridge {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;

Connection::Connection() = default;
Connection::Connection(std::unique_ptr<AgentSocket> backend, std::shared_ptr<async::Event> route)
    : backend_(std::move(backend)), route_(std::move(route)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() {
  // Dropped without a close frame: the agent server sees its stream end.
  if (backend_ && backend_->ws) backend_->ws->close();
}

std::unique_ptr<AgentSocket> Connection::release_backend() { return std::move(backend_); }

namespace {

using qor::async::kTuple;

bool route_gone(const std::shared_ptr<async::Event>& route) {
  return route && (route->is_set() || route->closed());
}

using HandshakeSocket = websocket::stream<net::stream::AsyncByteStream>;

}  // namespace

asio::awaitable<std::expected<Connection, ConnectionError>> Connection::connect(
    std::unique_ptr<net::stream::ByteStream> stream, std::shared_ptr<async::Event> route,
    std::uint16_t port, std::chrono::steady_clock::time_point deadline) {
  if (route_gone(route)) co_return std::unexpected(ConnectionError::route_changed());
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto ws = std::make_shared<HandshakeSocket>(
      strand, std::make_unique<net::stream::HandshakeRecorder>(std::move(stream)));
  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = websocket::stream_base::none();
  limits.idle_timeout = websocket::stream_base::none();
  limits.keep_alive_pings = false;
  ws->set_option(limits);
  const std::string host = "127.0.0.1:" + std::to_string(port);
  const std::string origin = "http://" + host;
  ws->set_option(websocket::stream_base::decorator(
      [origin](websocket::request_type& request) { request.set("origin", origin); }));

  // The deadline and the route close the stream under the handshake, which
  // then fails; which of them came first decides the error.
  auto deadline_passed = std::make_shared<std::atomic<bool>>(false);
  asio::steady_timer timer(strand, deadline);
  timer.async_wait([ws, deadline_passed](error_code ec) {
    if (ec) return;
    deadline_passed->store(true);
    ws->next_layer().close();
  });
  std::uint64_t subscription = 0;
  if (route) {
    std::weak_ptr<HandshakeSocket> weak = ws;
    subscription = route->subscribe([weak] {
      if (auto s = weak.lock()) s->next_layer().close();
    });
  }
  auto [ec] = co_await ws->async_handshake(host, "/", kTuple);
  timer.cancel();
  if (route) route->unsubscribe(subscription);
  if (route_gone(route)) {
    ws->next_layer().close();
    co_return std::unexpected(ConnectionError::route_changed());
  }
  if (deadline_passed->load()) {
    ws->next_layer().close();
    co_return std::unexpected(ConnectionError::deadline_passed());
  }
  if (ec) {
    ws->next_layer().close();
    co_return std::unexpected(ConnectionError::handshake(DriverError::from(ec)));
  }
  // The frames are the bridge's own from here on (the agent server may have
  // sent its first one right behind its answer).
  auto opened = net::stream::HandshakeRecorder::frames(ws->next_layer());
  ws.reset();
  auto framed = std::make_shared<WebSocket>(std::move(opened), WebSocket::Role::Client,
                                            WebSocket::Limits{kMaxMessageBytes, kMaxFrameBytes});
  co_return Connection(std::make_unique<AgentSocket>(std::move(framed), strand), std::move(route));
}

namespace {

// Completes (true) once the route's cancellation is set or its session ends.
asio::awaitable<bool> until_route_cancelled(std::shared_ptr<async::Event> route) {
  auto wait = async::wait_for(std::move(route));
  co_await std::move(wait);
  co_return true;
}

// The longest wait for the agent server's end of stream once ours is sent.
constexpr std::chrono::seconds kReleaseTime{1};

// Lets go of the agent-server WebSocket without a close frame, the way
// dropping its stream does: the write side ends after every byte the driver
// already wrote, and the stream is closed once the agent server has ended
// its side (the reader then sees the end and lets go of the WebSocket) or
// after kReleaseTime. Closing at once would reset the relay stream, and a
// reset discards what the HTTP/2 layer has accepted but not yet sent: a
// request the frontend was told was accepted would never arrive. Runs after
// the driver has ended, so no write is in flight.
asio::awaitable<void> release(std::shared_ptr<WebSocket> ws) {
  std::weak_ptr<WebSocket> weak = ws;
  auto timer = std::make_shared<asio::steady_timer>(
      co_await asio::this_coro::executor, std::chrono::steady_clock::now() + kReleaseTime);
  timer->async_wait([timer, weak](error_code ec) {
    if (ec) return;
    if (auto s = weak.lock()) s->close();
  });
  auto ending = ws->stream().shutdown_write();
  auto ended = co_await std::move(ending);
  if (!ended) ws->close();
}

}  // namespace

asio::awaitable<std::expected<void, ConnectionError>> run_connection(
    async::TaskGroup& tasks, Connection connection, std::string user_id, DriverLimits limits,
    std::shared_ptr<Queues> queues, const observability::log::Span* span) {
  auto route = connection.route_cancellation();
  std::shared_ptr<AgentSocket> backend(connection.release_backend());
  if (route_gone(route)) {
    if (backend && backend->ws) backend->ws->close();
    co_return std::unexpected(ConnectionError::route_revoked());
  }
  auto cancelled = until_route_cancelled(route);
  auto driven_op = run_driver(tasks, backend, std::move(user_id), limits, queues, span);
  auto race = async::first_of(std::move(cancelled), std::move(driven_op));
  auto outcome = co_await std::move(race);
  // The agent server sees its stream end; nothing more is written to it. A
  // route change resets the stream at once.
  if (backend && backend->ws) {
    if (route_gone(route)) {
      backend->ws->close();
    } else {
      // It owns the WebSocket it releases and ends within kReleaseTime;
      // the bridge waits for it. Nobody reads its end: a failure is
      // reported as the driver's.
      tasks.spawn(backend->strand, async::reported(kDriverTarget, release(backend->ws)));
    }
  }
  // The cancellation wins when it is there, even beside a finished driver.
  if (outcome.index() == 0 || route_gone(route)) {
    co_return std::unexpected(ConnectionError::route_revoked());
  }
  auto& driven = std::get<1>(outcome);
  if (!driven)
    co_return std::unexpected(ConnectionError::driver_failure(std::move(driven.error())));
  co_return std::expected<void, ConnectionError>();
}

}  // namespace qor::ingress::bridge
