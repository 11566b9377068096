#include "ingress/watch/hub.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "async/event.hpp"
#include "async/failure.hpp"
#include "async/mutex.hpp"
#include "async/on_strand.hpp"
#include "async/race.hpp"
#include "async/task_group.hpp"
#include "async/tokens.hpp"
#include "ingress/pipeline/gates.hpp"
#include "ingress/pipeline/watch_queues.hpp"
#include "ingress/services/drain.hpp"
#include "ingress/services/streams.hpp"
#include "ingress/watch/session.hpp"
#include "net/stream/frames.hpp"
#include "net/stream/websocket.hpp"
#include "transport/request.hpp"

namespace qor::ingress::watch {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;
using pipeline::IngressOpenError;
using pipeline::StreamError;

namespace detail {
// What reaches an upstream watch task, in one queue: subscriptions and
// stops, the daemon's pings, the end of the daemon's link and ping ticks.
// The task is the link's only writer. The daemon's states do not pass
// through it: the link's reader routes them itself.
struct UpstreamEvent {
  enum class Kind : std::uint8_t { Subscribe, Unsubscribe, Ping, Lost, Tick };
  Kind kind = Kind::Tick;
  std::string text;  // the command id or the ping's payload
  // Unsubscribe: the subscription that leaves the routes.
  std::shared_ptr<Subscriber> subscriber;
};
}  // namespace detail

using detail::UpstreamEvent;
using Kind = UpstreamEvent::Kind;
using qor::async::kTuple;

using ControlChannel = asio::experimental::concurrent_channel<void(error_code, UpstreamEvent)>;
class ControlQueue : public ControlChannel {
 public:
  ControlQueue(asio::any_io_executor executor, std::size_t capacity)
      : ControlChannel(std::move(executor), capacity) {}
};

using LinkStrand = asio::strand<asio::any_io_executor>;

struct WatchEntry {
  std::shared_ptr<ControlQueue> control;
  // The environment's routes, used only on `strand`, the link's.
  std::shared_ptr<Router> router;
  std::optional<LinkStrand> strand;
  std::uint64_t generation = 0;
};

// One environment's place in the hub. `gate` lets one subscription of the
// environment at a time look up, open and join its upstream watch; `entry`
// is guarded by the hub's mutex.
struct Slot {
  async::AsyncMutex gate;
  std::optional<WatchEntry> entry;
};

struct HubState {
  CommandWatchConfig config;
  std::uint16_t port = kExecdPort;
  std::chrono::milliseconds open_timeout = kDefaultOpenTimeout;
  // Held only for single map operations, never across a wait.
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Slot>> watches;
  std::uint64_t next_generation = 0;
};

namespace {

// The upstream link: frames over the relay stream with its session, after
// the library's client handshake. Nothing is answered or sent behind the
// watch's back: it writes every pong itself, and a Close frame or a broken
// frame from the daemon ends the link without a word.
using WebSocket = net::stream::FrameSocket;

// Daemon messages up to this size are read (binary ones are dropped
// unread, whatever their size).
constexpr std::size_t kMaxDaemonMessage = 16 << 20;
// What one read of the daemon's link takes at most: a burst's states are
// routed hundreds at a time, and the sessions given frames are woken once
// per read, not once per 8 KiB.
constexpr std::size_t kDaemonReadBytes = 64 << 10;

asio::awaitable<void> finish_upstream_link(std::shared_ptr<WebSocket> ws) {
  (void)co_await ws->stream().shutdown_write();
  asio::steady_timer grace(co_await asio::this_coro::executor, std::chrono::seconds(1));
  auto [waited] = co_await grace.async_wait(kTuple);
  (void)waited;
  ws->close();
}

// Ends the upstream link after what was written so far has gone out: the
// write side ends first; pending reads end when the daemon closes, or
// within a second (a task in `tasks` on the link's strand, which holds the
// link). Once the ingress drains its tasks, the link closes at once.
void finish_link(std::shared_ptr<WebSocket> ws, asio::any_io_executor strand,
                 async::TaskGroup& tasks) {
  if (tasks.cancelled()) {
    ws->close();
    return;
  }
  tasks.spawn(std::move(strand), finish_upstream_link(std::move(ws)));
}

IngressOpenError relay_error(StreamError::Kind kind, std::string message) {
  return IngressOpenError{StreamError{kind, std::move(message), {}}};
}

std::shared_ptr<Slot> slot_for(HubState& hub, const std::string& environment) {
  std::lock_guard lock(hub.mu);
  auto& slot = hub.watches[environment];
  if (!slot) slot = std::make_shared<Slot>();
  return slot;
}

// The daemon's text frames, routed as states, and its pings, until its
// link ends (a Close frame, the end of the stream or a read error); then one
// Lost event. Pongs and binary frames are ignored. Nothing here waits on a
// session: the sessions given frames are woken once the frames of a burst
// that came in together are routed, before the next read can wait.
asio::awaitable<void> read_upstream(std::shared_ptr<WebSocket> ws,
                                    std::shared_ptr<ControlQueue> queue,
                                    std::shared_ptr<Router> router) {
  using Message = WebSocket::Message;
  Message message;
  for (bool open = true; open;) {
    // A frame already buffered is taken without a suspension, in the
    // storage of the last one: a burst's states are routed back to back.
    if (!ws->read_buffered(message)) {
      if (!ws->frame_buffered()) router->ring();
      message = co_await ws->read();
    }
    UpstreamEvent event;
    switch (message.kind) {
      case Message::Kind::Text: {
        std::optional<WatchState> state = read_upstream_state(message.payload);
        if (state) router->publish(*state);
        continue;
      }
      case Message::Kind::Ping:
        event.kind = Kind::Ping;
        break;
      case Message::Kind::Binary:
      case Message::Kind::Pong:
        continue;
      case Message::Kind::Close:
      case Message::Kind::End:
      case Message::Kind::Error:
        open = false;
        continue;
    }
    router->ring();
    event.text = std::move(message.payload);
    auto [sent] = co_await queue->async_send(error_code{}, std::move(event), kTuple);
    if (sent) co_return;
  }
  router->ring();
  UpstreamEvent lost;
  lost.kind = Kind::Lost;
  auto [ignored] = co_await queue->async_send(error_code{}, std::move(lost), kTuple);
  (void)ignored;
}

// One tick at once, then one per interval, until the timer is cancelled.
asio::awaitable<void> tick(std::shared_ptr<asio::steady_timer> timer, std::shared_ptr<bool> stopped,
                           std::chrono::nanoseconds interval, std::shared_ptr<ControlQueue> queue) {
  while (!*stopped) {
    UpstreamEvent t;
    t.kind = Kind::Tick;
    auto [sent] = co_await queue->async_send(error_code{}, std::move(t), kTuple);
    if (sent || *stopped) co_return;
    timer->expires_after(interval);
    auto [waited] = co_await timer->async_wait(kTuple);
    (void)waited;
  }
}

// The upstream watch's events until its link is lost, its last subscriber
// left or a request to the daemon failed.
asio::awaitable<void> watch_events(WebSocket& ws, ControlQueue& control, Router& router,
                                   std::map<std::string, std::uint64_t>& counts) {
  for (bool running = true; running;) {
    auto [ec, event] = co_await control.async_receive(kTuple);
    if (ec) break;
    error_code failed;
    switch (event.kind) {
      case Kind::Subscribe: {
        ++counts[event.text];
        // Sent for every subscriber: the daemon may answer each with the
        // command's current state.
        const std::string request = upstream_request("subscribe", event.text);
        failed = co_await ws.write_text(request);
        break;
      }
      case Kind::Unsubscribe: {
        if (event.subscriber) router.remove(*event.subscriber);
        auto it = counts.find(event.text);
        if (it == counts.end()) break;
        if (--it->second > 0) break;
        counts.erase(it);
        const std::string request = upstream_request("unsubscribe", event.text);
        failed = co_await ws.write_text(request);
        if (!failed && counts.empty()) running = false;
        break;
      }
      case Kind::Ping:
        failed = co_await ws.write_pong(event.text);
        break;
      case Kind::Lost:
        running = false;
        break;
      case Kind::Tick:
        failed = co_await ws.write_ping();
        break;
    }
    if (failed) running = false;
  }
}

// The upstream watch of one environment. Runs on the link's strand.
asio::awaitable<void> run_downstream_watch(std::shared_ptr<HubState> hub,
                                           std::shared_ptr<const WatchIngress> ingress,
                                           std::shared_ptr<Slot> slot, std::uint64_t generation,
                                           std::string environment, std::shared_ptr<WebSocket> ws,
                                           std::shared_ptr<ControlQueue> control,
                                           std::shared_ptr<Router> router) {
  auto executor = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(executor);
  auto stopped = std::make_shared<bool>(false);
  // The daemon's reader (the states' router) and the ping ticks; both end
  // below, when the link is dropped, `control` closed and the tick stopped,
  // and are joined at the end.
  async::TaskGroup helpers{kLogTarget};
  helpers.spawn(executor, read_upstream(ws, control, router));
  helpers.spawn(executor, tick(timer, stopped, hub->config.ping_interval, control));

  std::map<std::string, std::uint64_t> counts;
  try {
    co_await watch_events(*ws, *control, *router, counts);
  } catch (const boost::system::system_error&) {
    // The ingress's drain cancelled the watch: it ends as a lost link does.
  }
  co_await asio::this_coro::reset_cancellation_state();

  // From here on subscriptions to this watch fail; the link is dropped
  // without a Close frame, after the last request went out.
  *stopped = true;
  timer->cancel();
  control->close();
  control->cancel();
  finish_link(std::move(ws), executor, ingress->drain->tasks());
  {
    std::lock_guard lock(hub->mu);
    if (slot->entry && slot->entry->generation == generation) slot->entry.reset();
    auto it = hub->watches.find(environment);
    if (it != hub->watches.end() && it->second == slot) hub->watches.erase(it);
  }
  auto& metrics = *ingress->metrics;
  metrics.environments.fetch_sub(1, std::memory_order_relaxed);
  metrics.downstream_streams.fetch_sub(1, std::memory_order_relaxed);
  metrics.reconnects.fetch_add(1, std::memory_order_relaxed);
  helpers.cancel();
  co_await helpers.join();
  // With the reader gone and the entry removed, every subscription still
  // routed learns that the watch is gone, after the states routed to it.
  router->close();
}

using Opened = std::expected<WatchEntry, IngressOpenError>;

using HandshakeSocket = websocket::stream<net::stream::AsyncByteStream>;

asio::awaitable<std::expected<void, error_code>> handshake(std::shared_ptr<HandshakeSocket> ws) {
  auto [ec] = co_await ws->async_handshake("execd", "/commands/watch", kTuple);
  std::expected<void, error_code> out;
  if (ec) out = std::unexpected(ec);
  co_return out;
}

using Link = std::expected<std::shared_ptr<WebSocket>, IngressOpenError>;

// The upstream link: a passive relay stream to the daemon's port and the
// WebSocket handshake over it. Runs on `strand`, the link's own.
asio::awaitable<Link> open_link(std::shared_ptr<HubState> hub,
                                std::shared_ptr<const WatchIngress> ingress,
                                routing::RouteHandle route, asio::any_io_executor strand) {
  auto opened = co_await ingress->streams->open_authorized_stream_with_activity(
      std::move(route), relay::ActivityClass::Passive);
  if (!opened) {
    Link failed = std::unexpected(IngressOpenError{std::move(opened.error())});
    co_return failed;
  }
  auto ws = std::make_shared<HandshakeSocket>(
      strand, std::make_unique<net::stream::HandshakeRecorder>(
                  std::make_unique<services::IngressStream>(std::move(*opened))));
  // No extra headers on the handshake; the daemon gets the bare request.
  ws->set_option(websocket::stream_base::decorator(
      [](websocket::request_type& request) { request.erase(beast::http::field::user_agent); }));
  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = hub->open_timeout;
  limits.idle_timeout = websocket::stream_base::none();
  limits.keep_alive_pings = false;
  ws->set_option(limits);
  auto shaken = co_await handshake(ws);
  if (!shaken) {
    ws->next_layer().close();
    Link failed = std::unexpected(relay_error(StreamError::Kind::Other, shaken.error().message()));
    co_return failed;
  }
  // The frames are the watch's own from here on.
  Link out = std::make_shared<WebSocket>(
      net::stream::HandshakeRecorder::frames(ws->next_layer()), WebSocket::Role::Client,
      WebSocket::Limits{kMaxDaemonMessage, 0, true, kDaemonReadBytes});
  co_return out;
}

using Ready = asio::experimental::concurrent_channel<void(error_code)>;

// What the bounded open and the open it started share.
struct PendingLink {
  explicit PendingLink(asio::any_io_executor ex) : ready(std::move(ex), 1) {}
  std::optional<Link> link;  // set before `ready` is signalled
  Ready ready;
  // Set by the waiting side when it gives up: the open is cancelled and
  // whatever it still opens is dropped with `pending`.
  std::shared_ptr<async::Event> give_up = std::make_shared<async::Event>();
};

// open_link, with a failure of its own (its cancellation included) as a
// failed link.
asio::awaitable<Link> open_link_caught(std::shared_ptr<HubState> hub,
                                       std::shared_ptr<const WatchIngress> ingress,
                                       routing::RouteHandle route, asio::any_io_executor strand,
                                       std::shared_ptr<async::Event> give_up) {
  std::exception_ptr failure;
  try {
    Link link = co_await open_link(std::move(hub), std::move(ingress), std::move(route), strand);
    co_return link;
  } catch (...) {
    failure = std::current_exception();
  }
  // A failure other than the end of a cancelled open is reported: the
  // link's error does not say what.
  if (!give_up->is_set()) async::report_failure(kLogTarget, failure);
  Link failed = std::unexpected(relay_error(StreamError::Kind::Other, "command watch open failed"));
  co_return failed;
}

asio::awaitable<Link> given_up(std::shared_ptr<async::Event> give_up) {
  co_await async::wait_for(std::move(give_up));
  Link out =
      std::unexpected(relay_error(StreamError::Kind::TimedOut, "command watch open gave up"));
  co_return out;
}

// The open as a task of the ingress (its drain cancels and joins it): the
// link, or its failure, or nothing once the waiting side gave up.
asio::awaitable<void> run_open(std::shared_ptr<PendingLink> pending, std::shared_ptr<HubState> hub,
                               std::shared_ptr<const WatchIngress> ingress,
                               routing::RouteHandle route, asio::any_io_executor strand) {
  auto raced =
      co_await async::first_of(open_link_caught(std::move(hub), std::move(ingress),
                                                std::move(route), strand, pending->give_up),
                               given_up(pending->give_up));
  pending->link =
      raced.index() == 0 ? std::move(std::get<0>(raced)) : std::move(std::get<1>(raced));
  pending->ready.try_send(error_code{});
}

// The whole open - the wait for a relay stream slot, the relay's answer to
// the CONNECT and the daemon's handshake - within `open_timeout`: a relay
// that accepts and never answers holds neither the environment's gate nor
// the session. The open runs on its own, on `strand`, the link's, among the
// ingress's tasks; past the bound it is cancelled and whatever it still
// opens is dropped.
asio::awaitable<Link> open_link_within(std::shared_ptr<HubState> hub,
                                       std::shared_ptr<const WatchIngress> ingress,
                                       routing::RouteHandle route, asio::any_io_executor strand) {
  asio::any_io_executor here = co_await asio::this_coro::executor;
  auto& tasks = ingress->drain->tasks();
  if (tasks.cancelled()) {
    Link failed = std::unexpected(IngressOpenError{IngressOpenError::Draining{}});
    co_return failed;
  }
  auto pending = std::make_shared<PendingLink>(here);
  const auto bound = hub->open_timeout;
  tasks.spawn(strand,
              run_open(pending, std::move(hub), std::move(ingress), std::move(route), strand));
  asio::steady_timer timer(here, bound);
  auto raced =
      co_await async::first_of(pending->ready.async_receive(kTuple), timer.async_wait(kTuple));
  // A link that arrived together with the bound is still taken.
  const bool arrived = raced.index() == 0 || pending->ready.try_receive([](error_code) {});
  if (arrived) {
    Link out = std::move(*pending->link);
    co_return out;
  }
  (void)pending->give_up->set();
  Link failed =
      std::unexpected(relay_error(StreamError::Kind::TimedOut, "command watch open timed out"));
  co_return failed;
}

// Opens the environment's upstream watch and registers it; called with the
// slot's gate held.
asio::awaitable<Opened> open_upstream(std::shared_ptr<HubState> hub,
                                      std::shared_ptr<const WatchIngress> ingress,
                                      std::shared_ptr<Slot> slot, std::string environment,
                                      routing::RouteHandle route) {
  asio::any_io_executor here = co_await asio::this_coro::executor;
  LinkStrand strand = asio::make_strand(here);
  Link link = co_await open_link_within(hub, ingress, std::move(route), strand);
  if (!link) {
    Opened failed = std::unexpected(std::move(link.error()));
    co_return failed;
  }
  std::shared_ptr<WebSocket> ws = std::move(*link);
  // From here on the watch runs where the relay stream's own work runs (its
  // connection's strand), so that its reads and writes are not handed from
  // one thread to another.
  if (auto home = ws->stream().home()) strand = asio::make_strand(*home);

  WatchEntry entry;
  entry.control = std::make_shared<ControlQueue>(strand, hub->config.queue_capacity);
  entry.router = std::make_shared<Router>(environment, ingress->queues);
  entry.strand = strand;
  {
    std::lock_guard lock(hub->mu);
    entry.generation = ++hub->next_generation;
    slot->entry = entry;
  }
  auto& metrics = *ingress->metrics;
  metrics.environments.fetch_add(1, std::memory_order_relaxed);
  metrics.downstream_streams.fetch_add(1, std::memory_order_relaxed);
  // The upstream link's whole life, among the ingress's tasks: it holds the
  // hub and the link and clears its own slot at its end.
  auto& tasks = ingress->drain->tasks();
  tasks.spawn(strand, run_downstream_watch(hub, std::move(ingress), slot, entry.generation,
                                           environment, ws, entry.control, entry.router));
  Opened out = std::move(entry);
  co_return out;
}

// On the link's strand: puts `subscriber` on the routes, then queues its
// "subscribe"; false when the watch has ended (or ends meanwhile).
asio::awaitable<bool> join(std::shared_ptr<Router> router, std::shared_ptr<ControlQueue> control,
                           std::shared_ptr<Subscriber> subscriber) {
  if (!router->add(subscriber)) co_return false;
  UpstreamEvent subscribe_event;
  subscribe_event.kind = Kind::Subscribe;
  subscribe_event.text = subscriber->command_id;
  auto [closed] = co_await control->async_send(error_code{}, std::move(subscribe_event), kTuple);
  if (closed) {
    router->remove(*subscriber);
    co_return false;
  }
  co_return true;
}

}  // namespace

CommandWatchHub::CommandWatchHub(CommandWatchConfig config, std::uint16_t execd_port,
                                 std::chrono::milliseconds open_timeout)
    : state_(std::make_shared<HubState>()) {
  state_->config = config;
  state_->port = execd_port;
  state_->open_timeout = open_timeout;
}

const CommandWatchConfig& CommandWatchHub::config() const { return state_->config; }

std::size_t CommandWatchHub::upstream_count() const {
  std::lock_guard lock(state_->mu);
  std::size_t n = 0;
  for (const auto& [id, slot] : state_->watches) n += slot->entry ? 1 : 0;
  return n;
}

asio::awaitable<SubscribeResult> CommandWatchHub::subscribe(
    std::shared_ptr<const WatchIngress> ingress, std::string tenant, WatchCommandRef reference,
    std::shared_ptr<Outbox> outbox) const {
  auto hub = state_;
  auto route = co_await ingress->streams->resolve_route(
      transport::new_uuid_v4(), reference.environment_id, hub->port, config::AccessKind::Direct);
  if (!route) {
    SubscribeResult failed = std::unexpected(std::move(route.error()));
    co_return failed;
  }
  // Checked for every subscription, also when the environment's watch runs.
  if (!tenant.empty() && tenant != route->tenant_id) {
    ingress->metrics->auth_failures.fetch_add(1, std::memory_order_relaxed);
    SubscribeResult failed =
        std::unexpected(IngressOpenError{IngressOpenError::TenantNotAuthorized{}});
    co_return failed;
  }
  const std::string& environment = reference.environment_id;
  for (;;) {
    std::shared_ptr<Slot> slot = slot_for(*hub, environment);
    async::AsyncMutex::Guard gate = co_await slot->gate.lock();
    std::optional<WatchEntry> entry;
    bool current = false;
    {
      std::lock_guard lock(hub->mu);
      auto it = hub->watches.find(environment);
      current = it != hub->watches.end() && it->second == slot;
      if (current) entry = slot->entry;
    }
    // The slot was retired while this subscription waited: start over.
    if (!current) continue;
    if (!entry) {
      Opened opened = co_await open_upstream(hub, ingress, slot, environment, *route);
      if (!opened) {
        {
          std::lock_guard lock(hub->mu);
          auto it = hub->watches.find(environment);
          if (!slot->entry && it != hub->watches.end() && it->second == slot) {
            hub->watches.erase(it);
          }
        }
        SubscribeResult failed = std::unexpected(std::move(opened.error()));
        co_return failed;
      }
      entry = std::move(*opened);
    }
    // On the routes before the subscribe request is queued: every state the
    // daemon sends after it reaches this subscription.
    auto subscriber = std::make_shared<Subscriber>(std::move(outbox), reference.command_id);
    const bool joined =
        co_await async::on_strand(*entry->strand, join(entry->router, entry->control, subscriber));
    gate.release();
    if (!joined) {
      SubscribeResult failed =
          std::unexpected(relay_error(StreamError::Kind::NotConnected, "command watch closed"));
      co_return failed;
    }
    SubscribeResult out(ExternalSubscription(reference.command_id, std::move(entry->control),
                                             std::move(subscriber)));
    co_return out;
  }
}

ExternalSubscription::~ExternalSubscription() {
  // A subscription dropped without stop() still takes no more frames; the
  // routes drop it at its command's next state.
  if (subscriber_) subscriber_->stop();
}

asio::awaitable<void> ExternalSubscription::stop() {
  auto subscriber = std::move(subscriber_);
  auto control = std::move(control_);
  if (subscriber) subscriber->stop();
  if (control) {
    UpstreamEvent leave;
    leave.kind = Kind::Unsubscribe;
    leave.text = command_id_;
    leave.subscriber = std::move(subscriber);
    // A watch that already ended has nobody to tell.
    auto [ignored] = co_await control->async_send(error_code{}, std::move(leave), kTuple);
    (void)ignored;
  }
}

}  // namespace qor::ingress::watch
