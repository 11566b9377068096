#include "ingress/assembly/http_listener.hpp"

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <functional>

#include "async/failure.hpp"
#include "async/on_strand.hpp"
#include "ingress/assembly/accept.hpp"
#include "ingress/assembly/error.hpp"
#include "ingress/server/listeners.hpp"
#include "net/http1/server.hpp"

namespace qor::ingress::assembly {

namespace asio = boost::asio;
using net::http1::ServerStrand;

namespace {

// The listener on `strand`, the connections' server's own. (A value, for
// on_strand; always true.)
asio::awaitable<bool> listen_on(ServerStrand strand, HttpListener l,
                                async::WatchReceiver<bool> stop) {
  auto server = l.health ? server::health_connections(l.ingress, strand, l.drain, l.send)
                         : server::http_connections(l.ingress, l.tls, strand, l.drain, l.send);
  bool aborted = false;
  std::exception_ptr failure;
  const std::function<void(asio::ip::tcp::socket)> adopt = [&server](asio::ip::tcp::socket s) {
    server->adopt(std::move(s));
  };
  try {
    const auto ended = co_await accept_until_stop(stop, l.listener, l.name, l.workers.get(), adopt);
    aborted = ended == AcceptLoopEnd::cancelled;
  } catch (const boost::system::system_error&) {
    // A wait that began after the cancellation throws it; any other error
    // is reported, and ends the listener the same way.
    failure = std::current_exception();
    aborted = true;
  }
  if (failure) {
    const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
    async::report_unless_cancelled(kLogTarget, failure, cancellation, "listener failed");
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

// The strand the listener and its server run on: the listener task's own
// when it runs on a server strand (or on a strand nested in one), else a new
// one over the io_context beneath its executor. The whole listener (its
// accepts, the server's registry, the drain) then runs there, awaited
// through on_strand; it shares nothing with its caller's strand but the stop
// value, which is safe from any thread.
ServerStrand listener_strand(asio::any_io_executor here) {
  while (const auto* nested = here.target<asio::strand<asio::any_io_executor>>()) {
    here = nested->get_inner_executor();
  }
  return net::http1::make_server_strand(here);
}

}  // namespace

asio::awaitable<void> serve_http_listener(HttpListener listener, async::WatchReceiver<bool> stop) {
  ServerStrand strand = listener_strand(co_await asio::this_coro::executor);
  const bool ended =
      co_await async::on_strand(strand, listen_on(strand, std::move(listener), std::move(stop)));
  (void)ended;
}

}  // namespace qor::ingress::assembly
