#include "ingress/assembly/http_listener.hpp"

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <variant>

#include "async/on_strand.hpp"
#include "ingress/assembly/accept.hpp"
#include "ingress/server/listeners.hpp"
#include "net/http1/server.hpp"

namespace qor::ingress::assembly {

namespace asio = boost::asio;
using Strand = asio::strand<asio::any_io_executor>;

namespace {

// The listener on `strand`, the connections' server's own. (A value, for
// on_strand; always true.)
asio::awaitable<bool> listen_on(Strand strand, HttpListener l, async::WatchReceiver<bool> stop) {
  auto server = l.health ? server::health_connections(l.ingress, strand, l.drain)
                         : server::http_connections(l.ingress, l.tls, strand, l.drain);
  bool aborted = false;
  try {
    for (;;) {
      auto woken = co_await shutdown_or_accept(stop, l.listener, l.name, l.workers.get());
      if (auto* accepted = std::get_if<Accepted>(&woken)) {
        if (accepted->socket) {
          server->adopt(std::move(*accepted->socket));
          continue;
        }
        // No connection: the wait was cancelled.
        auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) {
          aborted = true;
          break;
        }
        continue;
      }
      if (!std::get<StopChanged>(woken).sender_alive || stop.value()) break;
    }
  } catch (const boost::system::system_error&) {
    // A wait that began after the cancellation throws it.
    aborted = true;
  }
  boost::system::error_code ignored;
  l.listener.close(ignored);
  if (aborted) {
    co_await asio::this_coro::reset_cancellation_state();
    server->abort_all();
  }
  co_await server->drain();
  co_return true;
}

}  // namespace

asio::awaitable<void> serve_http_listener(HttpListener listener, async::WatchReceiver<bool> stop) {
  Strand strand = asio::make_strand(co_await asio::this_coro::executor);
  const bool ended =
      co_await async::on_strand(strand, listen_on(strand, std::move(listener), std::move(stop)));
  (void)ended;
}

}  // namespace qor::ingress::assembly
