#include "net/http1/server_registry.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "async/failure.hpp"
#include "async/tokens.hpp"
#include "net/http1/tcp_progress.hpp"

namespace qor::net::http1 {

namespace asio = boost::asio;
using clock = std::chrono::steady_clock;

namespace {
using qor::async::kTuple;

// How often the sweep looks at the deadlines: they fire at most this late.
constexpr std::chrono::milliseconds kSweepInterval{100};
// The send bound is checked at every quarter of it.
constexpr std::uint8_t kQuarters = 4;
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
    const bool sends = self->limits.send.count() > 0;
    const std::uint32_t at = self->since_origin(now);
    for (const auto& conn : self->connections) {
      if (sends) self->look_at_writes(self, conn, at);
      if (!conn->deadline.due(now)) continue;
      asio::post(self->home(*conn), [conn] { conn->deadline.expire_if_due(conn->stream); });
    }
  }
  self->sweeping = false;
}

void Server::Registry::look_at_writes(const std::shared_ptr<Registry>& self,
                                      const std::shared_ptr<Server::Connection>& conn,
                                      std::uint32_t at) const {
  auto& c = *conn;
  const std::uint32_t writes = c.stream.writes();
  if (writes != c.seen_writes || (writes & 1U) == 0) {
    c.seen_writes = writes;
    c.seen_since = at;
    return;
  }
  // Differences of the wrapping instants hold for bounds under 2^31 ms.
  constexpr std::int64_t kLongest = std::int64_t{1} << 31;
  const auto quarter = static_cast<std::uint32_t>(
      std::max<std::int64_t>(std::min(limits.send.count(), kLongest) / kQuarters, 1));
  if (at - c.seen_since < quarter) return;
  c.seen_since += quarter;
  asio::post(home(c), [conn, writes, self] { self->check_send(*conn, writes); });
}

void Server::Registry::check_send(Server::Connection& c, std::uint32_t writes) const {
  if (c.stream.writes() != writes || c.send_stalled || !c.stream.has_transport()) return;
  auto& socket = c.stream.socket();
  if (!socket.is_open()) return;
  // The kernel's count: the bytes the client acknowledged (low bits: only
  // a change is looked at), or where it does not tell them, what it still
  // holds for the client (which only shrinks while the write waits).
  const auto progress = tcp_progress(socket.native_handle());
  std::uint32_t seen = c.taken_seen;
  bool took = false;
  if (progress) {
    const std::uint64_t count = progress->acknowledged.value_or(progress->outstanding);
    seen = static_cast<std::uint32_t>(count);
    took = progress->outstanding == 0 ||
           (progress->acknowledged ? seen != c.taken_seen : seen < c.taken_seen);
  }
  if (c.taken_writes != writes) {
    // The first check of this write: a quarter has passed without it
    // ending; what the client takes is measured from here, and a whole
    // bound of taking nothing from here resets it (what it took in that
    // first quarter is not known, and a client is never cut early).
    c.taken_writes = writes;
    c.taken_seen = seen;
    c.quiet_quarters = 0;
    return;
  }
  c.taken_seen = seen;
  if (took) {
    c.stream.count_progress();
    c.taken_writes = c.stream.writes();
    c.quiet_quarters = 0;
    return;
  }
  if (++c.quiet_quarters < kQuarters) return;
  c.send_stalled = true;
  if (events.send_timed_out) {
    events.send_timed_out(c.peer.value_or(asio::ip::tcp::endpoint{}), limits.send);
  }
  c.stream.reset();
}

void Server::Registry::start_sweep(const std::shared_ptr<Registry>& self) {
  if (sweeping || stopped) return;
  sweeping = true;
  // It ends at the first look that finds no connection or the server gone;
  // the drain and ~Server cancel it.
  tasks.spawn(executor, sweep(self));
}

}  // namespace qor::net::http1
