#include "ingress/assembly/run.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <optional>
#include <vector>

#include "async/active_count.hpp"
#include "async/deadline.hpp"
#include "async/failure.hpp"
#include "async/task_group.hpp"
#include "async/tokens.hpp"
#include "base/clock.hpp"
#include "ingress/agent/agent_api.hpp"
#include "ingress/assembly/accept.hpp"
#include "ingress/assembly/http_listener.hpp"
#include "ingress/relay/connect_stream.hpp"
#include "ingress/to_upstream/backend_pool.hpp"
#include "ingress/to_upstream/reverse_proxy.hpp"
#include "ingress/vornix/entrypoint.hpp"
#include "observability/log.hpp"

namespace qor::ingress::assembly {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

using qor::async::kTuple;

// What the run waits on: the shutdown request or the end of one listener
// task. Both travel through one channel, so that no ended task is missed
// because the wait for it lost a race.
struct Event {
  enum class Kind : std::uint8_t { Shutdown, Succeeded, Failed, Abnormal };
  Kind kind = Kind::Shutdown;
  // Failed: the task's error, or what it threw; Abnormal: its cancellation
  std::optional<IngressError> error;
};
using Events = asio::experimental::concurrent_channel<void(boost::system::error_code, Event)>;

// A task that threw failed (its description is the run's error, reported by
// whoever awaits the run), unless it was the abort of the drain.
Event outcome_of(std::exception_ptr failure, std::expected<void, IngressError> result) {
  if (failure) {
    if (async::aborted_wait(failure)) {
      return Event{Event::Kind::Abnormal, IngressError("listener task was cancelled")};
    }
    return Event{Event::Kind::Failed,
                 IngressError("listener task failed: " + async::describe_failure(failure))};
  }
  if (result) return Event{Event::Kind::Succeeded, std::nullopt};
  return Event{Event::Kind::Failed, std::move(result.error())};
}

// One listener task as a member of the run's group: its end (its result,
// or what it threw) goes into the run's channel, which the run reads.
asio::awaitable<void> report_end(asio::awaitable<std::expected<void, IngressError>> task,
                                 std::shared_ptr<Events> events) {
  std::exception_ptr failure;
  std::expected<void, IngressError> result;
  try {
    auto ended = co_await std::move(task);
    result = std::move(ended);
  } catch (...) {
    failure = std::current_exception();
  }
  events->try_send(boost::system::error_code{}, outcome_of(failure, std::move(result)));
}

asio::awaitable<void> forward_shutdown(std::shared_ptr<async::Event> shutdown,
                                       std::shared_ptr<Events> events) {
  co_await async::wait_for(std::move(shutdown));
  events->try_send(boost::system::error_code{}, Event{Event::Kind::Shutdown, std::nullopt});
}

// One HTTP or health listener as a listener task: ends with success once
// it has stopped and its connections have ended.
asio::awaitable<std::expected<void, IngressError>> listener_task(
    HttpListener listener, async::WatchReceiver<bool> stop,
    std::shared_ptr<async::ActiveCount> serving) {
  // Counted out however the task ends.
  struct Ended {
    std::shared_ptr<async::ActiveCount> serving;
    ~Ended() { serving->remove(); }
  } ended_mark{std::move(serving)};
  co_await serve_http_listener(std::move(listener), std::move(stop));
  std::expected<void, IngressError> ended;
  co_return ended;
}

// How long the drain waits, in all, for the tasks it aborted to end.
constexpr std::chrono::seconds kJoinBound{5};

// Joins one group until `deadline` (the groups share one bound); a group
// with tasks left is logged and given up on, its tasks ending with the
// runtime.
std::chrono::milliseconds left_until(std::chrono::steady_clock::time_point deadline) {
  const auto now = std::chrono::steady_clock::now();
  return deadline > now ? std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)
                        : std::chrono::milliseconds::zero();
}

void report_running(const char* what, std::uint64_t running) {
  if (running == 0) return;
  QOR_WARN(kLogTarget, "Ingress tasks still running after the drain", {"tasks", what},
           {"running", running});
}

asio::awaitable<void> join_aborted(async::TaskGroup& tasks, const char* what,
                                   std::chrono::steady_clock::time_point deadline) {
  const auto left = left_until(deadline);
  const bool joined = co_await tasks.join_within(left);
  if (joined) co_return;
  report_running(what, static_cast<std::uint64_t>(tasks.size()));
}

std::chrono::milliseconds saturating_ms(std::chrono::seconds s) {
  constexpr auto kMax = std::chrono::milliseconds::max().count() / 1000;
  return s.count() >= kMax ? std::chrono::milliseconds::max()
                           : std::chrono::duration_cast<std::chrono::milliseconds>(s);
}

// The work a drain waits for: counts of it, and a group of tasks (none when
// null); their owners outlive the wait.
struct Work {
  std::vector<const async::ActiveCount*> counts;
  async::TaskGroup* tasks = nullptr;
};

// Completes (true) once one pass reads every count at zero and the group
// empty: what is not is awaited until it is, and the pass starts over, since
// another may have risen meanwhile. Cancelled: false.
asio::awaitable<bool> all_idle(Work work) {
  for (;;) {
    bool all_zero = true;
    for (const async::ActiveCount* count : work.counts) {
      if (count->value() == 0) continue;
      all_zero = false;
      auto idle = count->idle();
      co_await std::move(idle);
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) co_return false;
    }
    if (work.tasks != nullptr && work.tasks->size() != 0) {
      all_zero = false;
      auto joined = work.tasks->join();
      co_await std::move(joined);
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) co_return false;
    }
    if (all_zero) co_return true;
  }
}

// The drain's wait: returns once all of `work` has ended, or `timeout` after
// the call. Woken by the ends that leave nothing running, never by a clock
// tick.
asio::awaitable<void> wait_until_idle(Work work, std::chrono::milliseconds timeout) {
  const auto deadline = base::saturating_after(std::chrono::steady_clock::now(), timeout);
  auto idle = all_idle(std::move(work));
  auto bounded = async::before_deadline(std::move(idle), deadline);
  const std::optional<bool> ended = co_await std::move(bounded);
  (void)ended;
}

}  // namespace

asio::awaitable<std::expected<void, IngressError>> serve(IngressService service,
                                                         std::shared_ptr<async::Event> shutdown) {
  const auto executor = co_await asio::this_coro::executor;
  const auto drain_timeout = saturating_ms(service.config.drain_timeout);

  // The stop signal; the health listener gets the first reader.
  auto [stop, health_stop] = async::WatchSender<bool>::make(executor, false);

  // The route subscription and the route reconciler, and the wait for the
  // shutdown request below.
  async::TaskGroup background{kLogTarget};
  background.spawn(asio::make_strand(executor), coordinator::CoordinatorConnection::run(
                                                    service.coordinator, service.route_store));
  background.spawn(
      asio::make_strand(executor),
      server::Ingress::run_route_reconciler(service.ingress, std::move(service.route_changes)));

  // The listener tasks, each handing its end to `events`. A run that is
  // aborted takes its listeners with it.
  auto events = std::make_shared<Events>(executor, 4 + service.extra_listeners.size());
  async::TaskGroup listeners{kLogTarget};
  const std::shared_ptr<const server::Ingress> ingress = service.ingress;
  for (auto& task : service.extra_listeners) {
    listeners.spawn(asio::make_strand(executor), report_end(task(health_stop.clone()), events));
  }
  const auto listener = [&](tcp::acceptor socket, std::shared_ptr<asio::ssl::context> tls,
                            bool health) {
    HttpListener l{std::move(socket), ingress, std::move(tls)};
    l.health = health;
    l.drain = drain_timeout;
    l.send = saturating_ms(service.config.send_timeout);
    if (health) {
      l.name = "ingress-health";
    } else {
      l.workers = service.workers;
    }
    return l;
  };
  // The HTTP listener tasks still running.
  auto http_serving = std::make_shared<async::ActiveCount>();
  http_serving->add(3);
  listeners.spawn(asio::make_strand(executor),
                  report_end(listener_task(listener(std::move(service.tls_listener),
                                                    service.tls_acceptor, false),
                                           health_stop.clone(), http_serving),
                             events));
  listeners.spawn(
      asio::make_strand(executor),
      report_end(listener_task(listener(std::move(service.plain_listener), nullptr, false),
                               health_stop.clone(), http_serving),
                 events));
  listeners.spawn(
      asio::make_strand(executor),
      report_end(listener_task(listener(std::move(service.health_listener), nullptr, true),
                               std::move(health_stop), http_serving),
                 events));

  // Every listener is up.
  QOR_INFO(kLogTarget, "Data Plane Ingress serving", {"tls", service.config.tls_bind.to_string()},
           {"plain", service.config.plain_bind.to_string()},
           {"frontend", service.config.control_plane_address},
           {"health", service.config.health_bind.to_string()});

  // Wait for the shutdown request or the end of a listener, whichever comes
  // first.
  background.spawn(asio::make_strand(executor), forward_shutdown(std::move(shutdown), events));
  std::optional<IngressError> listener_failure;
  {
    auto [ec, first] = co_await events->async_receive(kTuple);
    if (ec) {
      listener_failure.emplace(kListenerSetStopped);
    } else if (first.kind != Event::Kind::Shutdown) {
      listener_failure = first.kind == Event::Kind::Succeeded ? IngressError(kListenerStopped)
                                                              : std::move(*first.error);
    }
  }

  // Refuse new streams and tell every listener to stop.
  service.ingress->start_drain();
  stop.send(true);

  // Give open streams up to the drain timeout. The listeners' own
  // connections are part of what drains: a listener task ends once the
  // requests in progress on its connections have been answered.
  Work open_work{{&ingress->sessions().open()}, &listeners};
  auto streams_ended = wait_until_idle(std::move(open_work), drain_timeout);
  co_await std::move(streams_ended);

  // Each HTTP listener's server drains on a timer of the same length: when
  // it runs out the server aborts the connections still open and waits for
  // their tasks to end, and the listener ends after them. That wait is given
  // its time before the listeners are aborted, so that the work the aborted
  // connections held (a download cut short) ends and reports while the
  // process still runs; an abort meanwhile would end the listeners' waits
  // and leave those tasks behind, unfinished.
  Work listening{{http_serving.get()}, nullptr};
  auto listeners_ended = wait_until_idle(std::move(listening), kJoinBound);
  co_await std::move(listeners_ended);

  // Abort the background tasks, what is left of the listeners, and the work
  // that left its requests: tunnels, upgraded connections, command watches
  // and agent-session bridges.
  // What is aborted is counted before the cancellation: a task cancelled
  // on its own strand may end before a count taken afterwards.
  const auto aborted_tasks = static_cast<std::uint64_t>(ingress->drain().tasks().size());
  const auto aborted_bridges =
      static_cast<std::uint64_t>(service.session_api ? service.session_api->bridges().size() : 0);
  background.cancel();
  listeners.cancel();
  ingress->drain().tasks().cancel();
  if (service.session_api) service.session_api->bridges().cancel();
  const auto joined_by = std::chrono::steady_clock::now() + kJoinBound;
  QOR_DEBUG(kLogTarget, "Ingress drain aborting tasks", {"ingress", aborted_tasks},
            {"bridges", aborted_bridges});

  // Collect every listener's end: each one's task hands it over before it
  // ends, so once the group is joined all of them wait in the channel. A
  // late shutdown request is ignored.
  co_await listeners.join();
  std::vector<Event> ends;
  for (bool taken = true; taken;) {
    taken = events->try_receive([&](boost::system::error_code ec, Event event) {
      if (!ec && event.kind != Event::Kind::Shutdown) ends.push_back(std::move(event));
    });
  }
  std::optional<IngressError> first_error;
  for (std::size_t i = 0; i < ends.size(); ++i) {
    Event& event = ends[i];
    QOR_DEBUG(kLogTarget, "Ingress listener ended",
              {"kind", static_cast<std::uint64_t>(event.kind)},
              {"error", event.error ? event.error->display() : std::string()},
              {"running", static_cast<std::uint64_t>(ends.size() - i - 1)});
    if (event.kind == Event::Kind::Failed && !first_error) first_error = std::move(event.error);
  }

  co_await join_aborted(background, "background", joined_by);
  co_await join_aborted(ingress->drain().tasks(), "ingress", joined_by);
  if (service.session_api) {
    co_await join_aborted(service.session_api->bridges(), "bridges", joined_by);
  }
  // No request is left for the backend pools: their reapers end and their
  // idle connections close, and with them those connections' pending reads.
  // An environment's connection rides on a relay stream, whose graceful
  // close then joins the ones below.
  std::uint64_t pool_tasks_left = 0;
  if (service.backend_pool) {
    const auto left = left_until(joined_by);
    const std::size_t running = co_await service.backend_pool->stop_within(left);
    report_running("backend pool", running);
    pool_tasks_left += running;
  }
  if (service.reverse_proxy) {
    const auto left = left_until(joined_by);
    const std::size_t running = co_await service.reverse_proxy->stop_within(left);
    report_running("reverse proxy pool", running);
    pool_tasks_left += running;
  }
  // The graceful closes of the relay streams that work dropped, each over
  // within its own bound, in the same share of time; then the group takes no
  // more, and a stream dropped later is reset at once.
  if (async::TaskGroup* closes = ingress->streams().relay_closes()) {
    co_await join_aborted(*closes, "relay stream closes", joined_by);
    closes->cancel();
  }
  // No stream is left on the relay connections: the pools drop them, their
  // pruning tasks end, and their drivers end as the connections close.
  if (service.connector) {
    const auto open = service.connector->physical_connections();
    const auto left = left_until(joined_by);
    const std::size_t running = co_await service.connector->stop_pools_within(left);
    report_running("relay pools", running);
    pool_tasks_left += running;
    QOR_DEBUG(kLogTarget, "Ingress pools stopped", {"relay_connections", open},
              {"relay_connections_left", service.connector->physical_connections()},
              {"tasks_left", pool_tasks_left});
  }
  // No request is left for the agent API: its control's own task (the
  // activators' discovery refresh) ends.
  if (service.agent_api) {
    const auto left = left_until(joined_by);
    const bool ended = co_await service.agent_api->managed().stop_within(left);
    if (!ended) report_running("activator discovery", 1);
  }
  // Nor for the account service: its database pool closes, and a connection
  // still being brought back to idle is cancelled and awaited.
  if (service.session_api && service.session_api->accounts()) {
    const auto left = left_until(joined_by);
    const bool ended = co_await service.session_api->accounts()->stop_within(left);
    if (!ended) report_running("account database", 1);
  }

  // A listener's failure first, else the first error of the drain.
  std::expected<void, IngressError> result;
  if (listener_failure) {
    result = std::unexpected(std::move(*listener_failure));
  } else if (first_error) {
    result = std::unexpected(std::move(*first_error));
  }
  co_return result;
}

}  // namespace qor::ingress::assembly
