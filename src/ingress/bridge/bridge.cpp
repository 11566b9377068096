#include "ingress/bridge/bridge.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

#include "async/failure.hpp"
#include "ingress/bridge/link.hpp"

namespace qor::ingress::bridge {

namespace asio = boost::asio;
namespace log = observability::log;
using Level = log::Level;

namespace {

Clock::duration seconds(std::uint64_t n) {
  // Beyond any configured value; the checks refuse what does not fit.
  constexpr std::uint64_t kMax = std::uint64_t{1} << 32;
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(n, kMax)));
}

// What the three branches of the race ended with.
struct Race {
  explicit Race(const asio::any_io_executor& strand) : wake(strand) {}
  Wake wake;
  std::optional<accounts::SessionGuard> guard;
  // The session watch ended (revoked, or cancelled once the race was decided).
  bool watch_done = false;
  // Set before the watch and the driver are cancelled: what ends them then
  // is their cancellation, not a failure.
  bool stopping = false;
  std::optional<std::expected<void, ConnectionError>> backend;
  std::optional<std::expected<void, FrontendError>> frontend;
  bool any() const { return watch_done || backend || frontend; }
};

asio::awaitable<void> watch_session(std::shared_ptr<Race> race) {
  auto watching = async::reported(kFrontendTarget, race->guard->watch());
  co_await std::move(watching);
  race->watch_done = true;
  race->wake.notify();
}

// The agent-server branch: its outcome goes to the race. A failure of its
// own counts as the agent server's disconnect, reported unless the bridge
// was stopping it.
asio::awaitable<void> backend_branch(std::shared_ptr<Race> race,
                                     asio::awaitable<std::expected<void, ConnectionError>> run) {
  std::expected<void, ConnectionError> result;
  try {
    result = co_await std::move(run);
  } catch (...) {
    if (!race->stopping) async::report_failure(kFrontendTarget, std::current_exception());
    result = std::unexpected(ConnectionError::driver_failure(DriverError::disconnected()));
  }
  race->backend = std::move(result);
  race->wake.notify();
}

// The frontend link's branch: its outcome goes to the race; a failure of its
// own is reported and ends the link as closed.
asio::awaitable<void> frontend_branch(std::shared_ptr<Race> race,
                                      asio::awaitable<std::expected<void, FrontendError>> run) {
  std::expected<void, FrontendError> result;
  try {
    result = co_await std::move(run);
  } catch (...) {
    async::report_failure(kFrontendTarget, std::current_exception());
    result = std::unexpected(FrontendError::output_closed());
  }
  race->frontend = std::move(result);
  race->wake.notify();
}

// Until no task of `tasks` is left. The bridge's own cancellation does not
// end the wait: nothing the bridge started may outlive it.
asio::awaitable<void> join_all(async::TaskGroup& tasks) {
  while (tasks.size() != 0) {
    auto joining = tasks.join();
    co_await std::move(joining);
  }
}

// Writes the close frame within the write timeout and logs its outcome. The
// peer's close reply is not awaited. A peer that has closed and left may
// take no more bytes: that close is not written, which is no failure.
asio::awaitable<void> close_frontend(WebSocket& ws, bool clean, bool peer_closed,
                                     Clock::duration timeout, const log::Span* span) {
  const std::uint16_t code = clean ? 1000 : 1011;
  const std::string_view reason =
      clean ? "connection closed" : "connection closed; in-flight results may be unknown";
  const auto written = co_await write_close(ws, code, reason, timeout);
  if (written.timed_out) {
    QOR_LOG_IN(span, Level::Warn, kFrontendTarget, "Vornix frontend close timed out",
               {"close_code", code});
  } else if (written.error) {
    QOR_LOG_IN(span, peer_closed ? Level::Debug : Level::Warn, kFrontendTarget,
               "Vornix frontend close failed", {"close_code", code},
               {"transport_kind", transport_kind(written.error)});
  } else {
    QOR_LOG_IN(span, Level::Info, kFrontendTarget, "Vornix frontend close written",
               {"close_code", code});
  }
}

}  // namespace

DriverLimits driver_limits(const Limits& limits) {
  DriverLimits out;
  out.session.pending_capacity = static_cast<std::size_t>(limits.queue_capacity);
  out.session.retired_capacity = 1024;
  out.session.state_capacity = 1024;
  out.write_timeout = seconds(limits.write_timeout_seconds);
  out.output_queue_timeout = seconds(limits.output_queue_timeout_seconds);
  out.idle_timeout = seconds(limits.idle_timeout_seconds);
  out.ping_interval = seconds(limits.ping_interval_seconds);
  out.request_timeout = seconds(limits.request_timeout_seconds);
  return out;
}

FrontendLimits frontend_limits(const Limits& limits) {
  FrontendLimits out;
  out.capacity = static_cast<std::size_t>(limits.queue_capacity);
  out.write_timeout = seconds(limits.write_timeout_seconds);
  out.idle_timeout = seconds(limits.idle_timeout_seconds);
  out.ping_interval = seconds(limits.ping_interval_seconds);
  return out;
}

asio::awaitable<std::expected<void, FrontendError>> run_authenticated(
    std::shared_ptr<WebSocket> frontend, Limits config, std::optional<accounts::SessionGuard> guard,
    Connection connection, std::string user_id, const log::Span* span) {
  const FrontendLimits limits = frontend_limits(config);
  if (limits.capacity < 1 || !representable(limits.write_timeout) ||
      !representable(limits.idle_timeout) || !representable(limits.ping_interval) ||
      limits.ping_interval >= limits.idle_timeout) {
    frontend->close();
    co_return std::unexpected(
        FrontendError::protocol(ProtocolError::invalid("invalid Vornix frontend limits")));
  }
  const auto strand = co_await asio::this_coro::executor;
  auto queues = std::make_shared<Queues>(limits.capacity, strand);
  auto side = std::make_shared<Side>(frontend, strand);
  auto race = std::make_shared<Race>(strand);
  race->guard = std::move(guard);
  // The race's branches that are cancelled once it is decided (or the bridge
  // aborted): the session watch and the agent-server side.
  async::TaskGroup branches{kFrontendTarget};
  // What the bridge stops without cancelling, and waits for before it ends:
  // the frontend link (it finishes the write it is in), both WebSockets'
  // readers and the agent-server WebSocket's release.
  async::TaskGroup links{kFrontendTarget};
  start_reader(links, strand, side, &queues->frontend_wake);
  if (race->guard) branches.spawn(strand, watch_session(race));
  auto connecting = run_connection(links, std::move(connection), std::move(user_id),
                                   driver_limits(config), queues, span);
  branches.spawn(strand, backend_branch(race, std::move(connecting)));
  auto forwarding = forward(side, limits, queues, span);
  links.spawn(strand, frontend_branch(race, std::move(forwarding)));

  // The owner's cancellation aborts the bridge; it is seen here, not thrown.
  co_await asio::this_coro::throw_if_cancelled(false);
  auto aborted = [](const asio::cancellation_state& state) {
    return state.cancelled() != asio::cancellation_type::none;
  };
  while (!race->any()) {
    const auto state = co_await asio::this_coro::cancellation_state;
    if (aborted(state)) break;
    co_await race->wake.wait(Clock::time_point::max());
  }
  if (!race->any()) {
    // Aborted: everything stops; the frontend connection goes at once, the
    // agent-server one as run_connection lets go of it.
    queues->stop();
    race->stopping = true;
    branches.cancel();
    side->stopped = true;
    side->reader_wake.notify();
    frontend->close();
    co_await join_all(branches);
    co_await join_all(links);
    co_return std::unexpected(FrontendError::output_closed());
  }

  // Whatever is ready now was ready at this one wake-up: the session watch
  // goes first, then the agent-server side, then the frontend link.
  std::string_view winner;
  std::expected<void, FrontendError> outcome;
  if (race->watch_done) {
    winner = "auth_watch";
    outcome = std::unexpected(FrontendError::session_revoked());
  } else if (race->backend) {
    winner = "backend";
    if (!*race->backend) outcome = std::unexpected(FrontendError::backend(race->backend->error()));
  } else {
    winner = "frontend";
    outcome = *race->frontend;
  }
  log_exit(winner, outcome, span);

  // The other two stop: the frontend link finishes the write it is in, the
  // driver the write it is in (bounded by the write timeout), and the
  // agent-server WebSocket goes without a close frame (run_connection lets
  // go of it once the driver has ended).
  queues->stop();
  race->stopping = true;
  branches.cancel();
  while (!race->frontend) co_await race->wake.wait(Clock::time_point::max());

  co_await close_frontend(*frontend, outcome.has_value(), side->peer_closed, limits.write_timeout,
                          span);
  // The peer's close reply is not awaited.
  side->stopped = true;
  side->reader_wake.notify();
  frontend->close();
  co_await join_all(branches);
  co_await join_all(links);
  co_return outcome;
}

asio::awaitable<void> run_bridge(BridgeTask task) {
  log::Span span;
  if (!task.connection_id.empty() && log::interested(Level::Info, kFrontendTarget)) {
    span = log::Span::root("vornix_ws", {{"connection_id", task.connection_id}});
  }
  const log::Span* span_ptr = span ? &span : nullptr;
  const auto strand = co_await asio::this_coro::executor;
  co_await asio::this_coro::throw_if_cancelled(false);
  auto stream = co_await task.upgrade.wait(task.upgrade_deadline);
  if (!stream) co_return;
  const auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    stream->close();
    co_return;
  }
  auto opening = open_frontend(strand, std::move(stream));
  auto frontend = co_await std::move(opening);
  if (!frontend) co_return;
  std::optional<accounts::SessionGuard> guard;
  if (task.auth) guard = accounts::SessionGuard{task.auth, task.principal};
  std::string user_id = task.principal.user_id;
  auto bridging = run_authenticated(std::move(frontend), task.limits, std::move(guard),
                                    std::move(task.connection), std::move(user_id), span_ptr);
  auto outcome = co_await std::move(bridging);
  (void)outcome;
}

asio::any_io_executor bridge_executor(asio::any_io_executor executor, const BridgeTask& task) {
  // Both WebSockets of a bridge and everything that touches them share the
  // agent-server connection's strand.
  if (task.connection.backend() != nullptr && task.connection.backend()->strand) {
    return task.connection.backend()->strand;
  }
  return asio::make_strand(executor);
}

void start_bridge(async::TaskGroup& owner, asio::any_io_executor executor, BridgeTask task) {
  auto strand = bridge_executor(std::move(executor), task);
  owner.spawn(strand, run_bridge(std::move(task)));
}

}  // namespace qor::ingress::bridge
