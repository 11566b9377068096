#include "net/http1/server_registry.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "async/failure.hpp"
#include "async/tokens.hpp"

namespace qor::net::http1 {

namespace asio = boost::asio;
using clock = std::chrono::steady_clock;

namespace {
using qor::async::kTuple;

// How often the sweep looks at the deadlines: they fire at most this late.
constexpr std::chrono::milliseconds kSweepInterval{100};
}  // namespace

void Server::Registry::finished(const std::shared_ptr<Server::Connection>& conn,
                                std::exception_ptr failure) {
  const std::uint32_t slot = conn->slot;
  if (slot < connections.size() && connections[slot] == conn) {
    if (load && conn->loop != detail::kNoLoop) load->left(conn->loop);
    if (slot + 1 != connections.size()) {
      connections[slot] = std::move(connections.back());
      connections[slot]->slot = slot;
    }
    connections.pop_back();
    live.store(connections.size(), std::memory_order_release);
  }
  // A task that ends by the drain's abort is no failure. A server whose
  // owner does not take the report itself reports it like any task's, but
  // for a wait aborted by the server's own abort or close.
  if (failure && !draining) {
    if (events.task_failed) {
      events.task_failed(async::describe_failure(failure, "connection task failed"));
    } else if (!async::aborted_wait(failure)) {
      async::report_failure("qor_net_http1::server", failure, "HTTP connection task failed");
    }
  }
  if (connections.empty() && drained) drained->cancel();
}

void Server::Registry::abort_all() {
  aborting.store(true, std::memory_order_release);
  serving.cancel_running();
  for (const auto& conn : connections) {
    asio::post(home(*conn), [conn] { conn->stream.close(); });
  }
}

asio::awaitable<void> Server::Registry::sweep(std::shared_ptr<Registry> self) {
  while (!self->connections.empty() && !self->stopped) {
    self->sweep_timer.expires_after(kSweepInterval);
    auto [ec] = co_await self->sweep_timer.async_wait(kTuple);
    (void)ec;
    auto cancelled = co_await asio::this_coro::cancellation_state;
    if (cancelled.cancelled() != asio::cancellation_type::none) break;
    const auto now = clock::now();
    for (const auto& conn : self->connections) {
      if (!conn->deadline.due(now)) continue;
      asio::post(self->home(*conn), [conn] { conn->deadline.expire_if_due(conn->stream); });
    }
  }
  self->sweeping = false;
}

void Server::Registry::start_sweep(const std::shared_ptr<Registry>& self) {
  if (sweeping || stopped) return;
  sweeping = true;
  // It ends at the first look that finds no connection or the server gone;
  // the drain and ~Server cancel it.
  tasks.spawn(executor, sweep(self));
}

}  // namespace qor::net::http1
