#include "net/http1/server_tls.hpp"

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <memory>

#include "async/tokens.hpp"

namespace qor::net::http1::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {
using qor::async::kTuple;

// Tells whoever listens that a connection's TLS handshake failed.
void report_handshake_failure(const ServerEvents& events, const tcp::endpoint& peer,
                              const ErrorCode& ec) {
  if (events.handshake_failed) events.handshake_failed(ec);
  if (events.peer_handshake_failed) events.peer_handshake_failed(peer, ec);
}

// Waits for the client's first byte and looks at it without taking it, so a
// client that leaves before saying anything is not mistaken for a failed
// handshake: true once a byte is there; false when the connection ended
// first, its end reported as what it was.
asio::awaitable<bool> first_byte_arrived(Server::Connection& c, const ServerEvents& events,
                                         const tcp::endpoint& peer) {
  for (;;) {
    auto [waited] = co_await c.stream.socket().async_wait(tcp::socket::wait_read, kTuple);
    if (c.deadline.expired()) {
      if (events.handshake_timed_out) events.handshake_timed_out();
      co_return false;
    }
    if (waited) {
      report_handshake_failure(events, peer, waited);
      co_return false;
    }
    char first = 0;
    ErrorCode peeked;
    const std::size_t n =
        c.stream.socket().receive(asio::buffer(&first, 1), tcp::socket::message_peek, peeked);
    if (peeked == asio::error::would_block || peeked == asio::error::try_again) continue;
    if (peeked == asio::error::connection_reset || peeked == asio::error::eof) {
      events.closed_before_data(peer, peeked);
      co_return false;
    }
    if (peeked) {
      report_handshake_failure(events, peer, peeked);
      co_return false;
    }
    co_return n > 0;  // 0: closed before sending anything
  }
}

}  // namespace

// The TLS handshake of a new connection, within the handshake's deadline:
// true when the connection is ready for its first request. Every other end
// is reported here.
asio::awaitable<bool> accept_tls(Server::Connection& c, const Server::Registry& registry,
                                 const tcp::endpoint& peer) {
  const auto& events = registry.events;
  c.deadline.arm(after(registry.limits.handshake));
  if (events.closed_before_data) {
    const bool arrived = co_await first_byte_arrived(c, events, peer);
    if (!arrived) co_return false;
  }
  std::unique_ptr<TlsSocket> socket;
  try {
    socket = std::make_unique<TlsSocket>(std::move(c.stream.socket()), *registry.tls);
  } catch (const boost::system::system_error& e) {
    // Setting up the connection's TLS state failed: a failed handshake.
    c.deadline.disarm();
    report_handshake_failure(events, peer, e.code());
    co_return false;
  }
  c.stream = Stream(std::move(socket));
  auto [ec] = co_await c.stream.tls()->async_handshake(asio::ssl::stream_base::server, kTuple);
  c.deadline.disarm();
  if (c.deadline.expired()) {
    if (events.handshake_timed_out) events.handshake_timed_out();
    co_return false;
  }
  if (ec) {
    report_handshake_failure(events, peer, ec);
    co_return false;
  }
  co_return true;
}

}  // namespace qor::net::http1::detail
