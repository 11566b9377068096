#include "ingress/assembly/run.hpp"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <vector>

#include "async/tokens.hpp"
#include "base/clock.hpp"
#include "ingress/assembly/accept.hpp"
#include "ingress/server/listeners.hpp"
#include "net/http1/server.hpp"
#include "observability/log.hpp"

namespace qor::ingress::assembly {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::any_io_executor>;

namespace {

using qor::async::kTuple;
constexpr std::chrono::milliseconds kDrainPoll{50};

// A task that can be aborted from anywhere: the abort is delivered on the
// task's own strand.
class AbortHandle {
 public:
  AbortHandle() = default;
  explicit AbortHandle(Strand strand)
      : strand_(std::move(strand)), signal_(std::make_shared<asio::cancellation_signal>()) {}
  asio::cancellation_slot slot() const { return signal_->slot(); }
  void abort() const {
    if (!signal_) return;
    asio::post(*strand_, [signal = signal_] { signal->emit(asio::cancellation_type::all); });
  }

 private:
  std::optional<Strand> strand_;
  std::shared_ptr<asio::cancellation_signal> signal_;
};

// A background task owned by the run: aborted when the handle goes, so that
// a run that is itself aborted leaves nothing behind.
class OwnedTask {
 public:
  explicit OwnedTask(AbortHandle handle) : handle_(std::move(handle)) {}
  OwnedTask(OwnedTask&&) = default;
  ~OwnedTask() { handle_.abort(); }
  void abort() const { handle_.abort(); }

 private:
  AbortHandle handle_;
};

template <class Op>
OwnedTask spawn_background(const asio::any_io_executor& executor, Op op) {
  Strand strand = asio::make_strand(executor);
  AbortHandle handle(strand);
  // The completion keeps the signal alive: the task's slot points into it
  // until the task has ended.
  asio::co_spawn(strand, std::move(op),
                 asio::bind_cancellation_slot(handle.slot(),
                                              [keep = handle](std::exception_ptr) { (void)keep; }));
  return OwnedTask(std::move(handle));
}

// What the run waits on: the shutdown request or the end of one listener
// task. Both travel through one channel, so that no ended task is missed
// because the wait for it lost a race.
struct Event {
  enum class Kind : std::uint8_t { Shutdown, Succeeded, Failed, Abnormal };
  Kind kind = Kind::Shutdown;
  std::optional<IngressError> error;  // Failed: the task's error; Abnormal: its description
};
using Events = asio::experimental::concurrent_channel<void(boost::system::error_code, Event)>;

Event outcome_of(std::exception_ptr failure, std::expected<void, IngressError> result) {
  if (failure) {
    std::string description = "listener task failed";
    try {
      std::rethrow_exception(failure);
    } catch (const boost::system::system_error& e) {
      description = e.code() == asio::error::operation_aborted ? "listener task was cancelled"
                                                               : description + ": " + e.what();
    } catch (const std::exception& e) {
      description += ": ";
      description += e.what();
    } catch (...) {
    }
    return Event{Event::Kind::Abnormal, IngressError(std::move(description))};
  }
  if (result) return Event{Event::Kind::Succeeded, std::nullopt};
  return Event{Event::Kind::Failed, std::move(result.error())};
}

// The listener tasks, each reporting its end into the run's channel.
class ListenerSet {
 public:
  explicit ListenerSet(std::shared_ptr<Events> events) : events_(std::move(events)) {}
  ListenerSet(const ListenerSet&) = delete;
  ListenerSet& operator=(const ListenerSet&) = delete;
  // A run that is aborted takes its listeners with it.
  ~ListenerSet() { abort_all(); }

  template <class Op>
  void spawn(Strand strand, Op op) {
    AbortHandle handle(strand);
    ++running_;
    live_->fetch_add(1);
    asio::co_spawn(strand, std::move(op),
                   asio::bind_cancellation_slot(
                       handle.slot(), [events = events_, live = live_, keep = handle](
                                          std::exception_ptr failure,
                                          std::expected<void, IngressError> result) {
                         (void)keep;  // the task's slot points into its signal
                         live->fetch_sub(1);
                         events->try_send(boost::system::error_code{},
                                          outcome_of(failure, std::move(result)));
                       }));
    handles_.push_back(std::move(handle));
  }
  // Listener tasks that have not ended yet, read from any thread.
  std::size_t live() const { return live_->load(); }
  void abort_all() const {
    for (const auto& handle : handles_) handle.abort();
  }
  // One listener task has ended.
  void ended() { --running_; }
  std::size_t running() const { return running_; }

 private:
  std::shared_ptr<Events> events_;
  std::vector<AbortHandle> handles_;
  std::size_t running_ = 0;  // ends not yet received from the channel
  std::shared_ptr<std::atomic<std::size_t>> live_ = std::make_shared<std::atomic<std::size_t>>(0);
};

asio::awaitable<void> forward_shutdown(std::shared_ptr<async::Event> shutdown,
                                       std::shared_ptr<Events> events) {
  co_await async::wait_for(std::move(shutdown));
  events->try_send(boost::system::error_code{}, Event{Event::Kind::Shutdown, std::nullopt});
}

using ConnectionsFactory = std::function<std::unique_ptr<net::http1::Server>(Strand)>;

// One HTTP or health listener: accepts until the stop signal turns true (or
// its sender is gone), then lets its connections finish within the drain
// bound. With `workers` every connection lives on a worker loop.
asio::awaitable<std::expected<void, IngressError>> listener_task(
    tcp::acceptor listener, async::WatchReceiver<bool> stop, ConnectionsFactory connections,
    Strand strand, std::string name, std::shared_ptr<async::Workers> workers) {
  auto server = connections(strand);
  for (;;) {
    auto woken = co_await shutdown_or_accept(stop, listener, name, workers.get());
    if (auto* accepted = std::get_if<Accepted>(&woken)) {
      if (accepted->socket) server->adopt(std::move(*accepted->socket));
      continue;
    }
    if (!std::get<StopChanged>(woken).sender_alive || stop.value()) break;
  }
  boost::system::error_code ignored;
  listener.close(ignored);
  co_await server->drain();
  std::expected<void, IngressError> ended;
  co_return ended;
}

std::chrono::milliseconds saturating_ms(std::chrono::seconds s) {
  constexpr auto kMax = std::chrono::milliseconds::max().count() / 1000;
  return s.count() >= kMax ? std::chrono::milliseconds::max()
                           : std::chrono::duration_cast<std::chrono::milliseconds>(s);
}

}  // namespace

asio::awaitable<void> wait_for_streams(std::function<std::uint64_t()> active,
                                       std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = base::saturating_after(Clock::now(), timeout);
  asio::steady_timer sleep(co_await asio::this_coro::executor);
  while (active() != 0 && Clock::now() < deadline) {
    sleep.expires_after(kDrainPoll);
    co_await sleep.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<std::expected<void, IngressError>> serve(IngressService service,
                                                         std::shared_ptr<async::Event> shutdown) {
  const auto executor = co_await asio::this_coro::executor;
  const auto drain_timeout = saturating_ms(service.config.drain_timeout);

  // The stop signal; the health listener gets the first reader.
  auto [stop, health_stop] = async::WatchSender<bool>::make(executor, false);

  // The route subscription and the route reconciler.
  auto subscription = spawn_background(
      executor, coordinator::CoordinatorConnection::run(service.coordinator, service.route_store));
  auto reconciler = spawn_background(
      executor, server::Ingress::run_route_reconciler(service.ingress,
                                                      std::move(service.route_changes)));

  // The listener tasks.
  auto events = std::make_shared<Events>(executor, 4 + service.extra_listeners.size());
  ListenerSet listeners(events);
  const std::shared_ptr<const server::Ingress> ingress = service.ingress;
  for (auto& task : service.extra_listeners) {
    listeners.spawn(asio::make_strand(executor), task(health_stop.clone()));
  }
  {
    auto tls = service.tls_acceptor;
    Strand strand = asio::make_strand(executor);
    listeners.spawn(strand, listener_task(
                                std::move(service.tls_listener), health_stop.clone(),
                                [ingress, tls, drain_timeout](Strand s) {
                                  return server::http_connections(ingress, tls, std::move(s),
                                                                  drain_timeout);
                                },
                                strand, "ingress-ingress", service.workers));
  }
  {
    Strand strand = asio::make_strand(executor);
    listeners.spawn(strand, listener_task(
                                std::move(service.plain_listener), health_stop.clone(),
                                [ingress, drain_timeout](Strand s) {
                                  return server::http_connections(ingress, nullptr, std::move(s),
                                                                  drain_timeout);
                                },
                                strand, "ingress-ingress", service.workers));
  }
  {
    Strand strand = asio::make_strand(executor);
    listeners.spawn(strand, listener_task(
                                std::move(service.health_listener), std::move(health_stop),
                                [ingress, drain_timeout](Strand s) {
                                  return server::health_connections(ingress, std::move(s),
                                                                    drain_timeout);
                                },
                                strand, "ingress-health", nullptr));
  }

  // Every listener is up.
  QOR_INFO(kLogTarget, "Data Plane Ingress serving", {"tls", service.config.tls_bind.to_string()},
           {"plain", service.config.plain_bind.to_string()},
           {"frontend", service.config.control_plane_address},
           {"health", service.config.health_bind.to_string()});

  // Wait for the shutdown request or the end of a listener, whichever comes
  // first.
  auto shutdown_waiter = spawn_background(executor, forward_shutdown(std::move(shutdown), events));
  std::optional<IngressError> listener_failure;
  if (listeners.running() == 0) {
    listener_failure.emplace(kListenerSetStopped);
  } else {
    auto [ec, first] = co_await events->async_receive(kTuple);
    if (ec) {
      listener_failure.emplace(kListenerSetStopped);
    } else if (first.kind != Event::Kind::Shutdown) {
      listeners.ended();
      listener_failure = first.kind == Event::Kind::Succeeded ? IngressError(kListenerStopped)
                                                              : std::move(*first.error);
    }
  }
  shutdown_waiter.abort();

  // Refuse new streams and tell every listener to stop.
  service.ingress->start_drain();
  stop.send(true);

  // Give open streams up to the drain timeout. The listeners' own
  // connections are part of what drains: a listener task ends once the
  // requests in progress on its connections have been answered.
  // (Named before the co_await: g++ 12 destroys a temporary argument inside
  // a co_await expression twice.)
  std::function<std::uint64_t()> open_work = [ingress, &listeners] {
    return ingress->active_sessions() + listeners.live();
  };
  co_await wait_for_streams(std::move(open_work), drain_timeout);

  // Abort the background tasks, then what is left of the listeners.
  subscription.abort();
  reconciler.abort();
  listeners.abort_all();

  // Collect every listener's end; a late shutdown request is ignored.
  std::optional<IngressError> first_error;
  while (listeners.running() > 0) {
    auto [ec, event] = co_await events->async_receive(kTuple);
    if (ec) break;
    if (event.kind == Event::Kind::Shutdown) continue;
    listeners.ended();
    QOR_DEBUG(kLogTarget, "Ingress listener ended", {"kind", static_cast<std::uint64_t>(event.kind)},
              {"error", event.error ? event.error->display() : std::string()},
              {"running", static_cast<std::uint64_t>(listeners.running())});
    if (event.kind == Event::Kind::Failed && !first_error) first_error = std::move(event.error);
  }

  // A listener's failure first, else the first error of the drain. (Named
  // results: g++ 12 destroys temporaries in a co_return twice.)
  std::expected<void, IngressError> result;
  if (listener_failure) {
    result = std::unexpected(std::move(*listener_failure));
  } else if (first_error) {
    result = std::unexpected(std::move(*first_error));
  }
  co_return result;
}

}  // namespace qor::ingress::assembly
