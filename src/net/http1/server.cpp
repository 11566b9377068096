// The server's own life: its strand, its start and end, adopted connections
// and the drain. The rest of the server lives beside it: accepting and
// balancing across loops (server_accept), the registry of connections and
// its sweep (server_registry), a connection's tasks and idle wait
// (server_connection), one request's exchange (server_exchange) and the
// start of a TLS connection (server_tls).

#include "net/http1/server.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/steady_timer.hpp>
#include <stdexcept>
#include <utility>

#include "async/accept.hpp"
#include "async/on_strand.hpp"
#include "async/tokens.hpp"
#include "net/http1/server_accept.hpp"
#include "net/http1/server_connection.hpp"
#include "net/http1/server_registry.hpp"

namespace qor::net::http1 {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {
using qor::async::kTuple;
}  // namespace

ServerStrand make_server_strand(const asio::any_io_executor& executor) {
  using Io = asio::io_context::executor_type;
  using TrackedIo =
      decltype(asio::require(std::declval<Io>(), asio::execution::outstanding_work.tracked));
  // The caller's own strand: a new strand over its io_context would run
  // beside it, and whatever the caller and the server share would race.
  if (const auto* strand = executor.target<ServerStrand>()) return *strand;
  if (const auto* io = executor.target<Io>()) return asio::make_strand(*io);
  if (const auto* io = executor.target<TrackedIo>())
    return asio::make_strand(io->context().get_executor());
  throw std::invalid_argument(
      "an HTTP/1.1 server runs on an io_context's executor or a strand over one");
}

bool transient_accept_error(const ErrorCode& ec) { return async::transient_accept_error(ec); }

Server::Server(ServerStrand executor, tcp::acceptor listener, std::shared_ptr<Handler> handler,
               std::shared_ptr<asio::ssl::context> tls, ServerLimits limits, ServerEvents events)
    : executor_(std::move(executor)),
      listener_(std::move(listener)),
      registry_(std::make_shared<Registry>(executor_, std::move(handler), std::move(tls), limits,
                                           std::move(events))) {}

Server::~Server() {
  if (loop_accepts_) loop_accepts_->stop();
  registry_->tasks.cancel();
  // The sweep ends once it sees the server gone.
  asio::dispatch(registry_->executor, [registry = registry_] {
    registry->abort_all();
    registry->stopped = true;
    registry->sweep_timer.cancel();
  });
}

std::size_t Server::connections() const { return registry_->live.load(std::memory_order_acquire); }

void Server::spawn(tcp::socket socket) { detail::spawn_connection(registry_, std::move(socket)); }

void Server::adopt(tcp::socket socket) {
  asio::dispatch(executor_, [registry = registry_, socket = std::move(socket)]() mutable {
    detail::spawn_connection(registry, std::move(socket));
  });
}

asio::awaitable<void> Server::drain() {
  // The drain walks the registry while connections erase themselves from
  // it: on the registry's strand, whoever awaits it.
  co_await async::on_strand(executor_, drain_here());
}

asio::awaitable<void> Server::drain_here() {
  auto registry = registry_;
  registry->draining = true;
  // The listener stays open but unserved until the server is destroyed:
  // connections that queue meanwhile are closed unserved then.
  for (const auto& conn : registry->connections) {
    asio::post(registry->home(*conn), [conn] {
      conn->shutdown = true;
      if (conn->idle) conn->stream.close();
    });
  }
  auto timer = std::make_shared<asio::steady_timer>(executor_, registry->limits.drain);
  registry->drained = timer;
  if (!registry->connections.empty()) co_await timer->async_wait(kTuple);
  if (!registry->connections.empty()) {
    registry->abort_all();
    timer->expires_at(asio::steady_timer::time_point::max());
    while (!registry->connections.empty()) co_await timer->async_wait(kTuple);
  }
  registry->drained.reset();
  // With no connection left the sweep ends at its next look; the loops'
  // accepting ended with the accept loop, or ends now.
  if (loop_accepts_) loop_accepts_->stop();
  registry->tasks.cancel();
  co_await registry->tasks.join();
  // Every connection has left the registry; the last steps of their tasks
  // end here.
  co_await registry->serving.join();
}

void Server::abort_all() {
  asio::dispatch(executor_, [registry = registry_] { registry->abort_all(); });
}

}  // namespace qor::net::http1