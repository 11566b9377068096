#include "ingress/watch/hub.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "async/broadcast.hpp"
#include "async/event.hpp"
#include "async/failure.hpp"
#include "async/mutex.hpp"
#include "async/race.hpp"
#include "async/task_group.hpp"
#include "async/tokens.hpp"
#include "ingress/services/services.hpp"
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
// through it: the link's reader publishes them itself.
struct UpstreamEvent {
  enum class Kind : std::uint8_t { Subscribe, Unsubscribe, Ping, Lost, Tick };
  Kind kind = Kind::Tick;
  std::string text;  // the command id or the ping's payload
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

using States = async::BroadcastSender<WatchState>;

struct WatchEntry {
  std::shared_ptr<ControlQueue> control;
  std::shared_ptr<States> states;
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

// Set when the subscription stops: its forwarder sends nothing more.
struct ForwarderStop {
  std::shared_ptr<async::Event> stop;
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

// How long the link's reader holds a state back while a subscriber has not
// taken the one the broadcast would drop for it. A subscriber whose task is
// merely waiting to be scheduled (its loop woken, a core free) takes it in
// far less; one that takes nothing for this long has stopped reading (its
// session's queue is full because its client does not read), and loses
// states: once the client has read what was queued for it, its connection
// is closed without a code.
constexpr std::chrono::seconds kStoppedSubscriber{2};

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

// Publishes one daemon state; false when the reader was cancelled first.
// The frames of a burst come out of the socket's buffer without a wait, far
// faster than subscribers on other loops are woken to take them: the state
// waits until no subscriber that still reads would lose one (see
// kStoppedSubscriber), and the upstream link waits with it.
asio::awaitable<bool> publish(States& states, WatchState state) {
  if (!states.has_room()) {
    const bool room = co_await states.wait_for_room(kStoppedSubscriber);
    if (!room) co_return false;
  }
  states.send(std::move(state));
  co_return true;
}

// The daemon's text frames, published as states, and its pings, until its
// link ends (a Close frame, the end of the stream or a read error); then one
// Lost event. Pongs and binary frames are ignored. The only publisher of
// the environment's states.
asio::awaitable<void> read_upstream(std::shared_ptr<WebSocket> ws,
                                    std::shared_ptr<ControlQueue> queue,
                                    std::shared_ptr<States> states) {
  using Message = WebSocket::Message;
  for (bool open = true; open;) {
    Message message = co_await ws->read();
    UpstreamEvent event;
    switch (message.kind) {
      case Message::Kind::Text: {
        std::optional<WatchState> state = read_upstream_state(message.payload);
        if (!state) continue;
        const bool published = co_await publish(*states, std::move(*state));
        if (!published) co_return;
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
    event.text = std::move(message.payload);
    auto [sent] = co_await queue->async_send(error_code{}, std::move(event), kTuple);
    if (sent) co_return;
  }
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
asio::awaitable<void> watch_events(WebSocket& ws, ControlQueue& control,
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
                                           std::shared_ptr<const services::IngressServices> ingress,
                                           std::shared_ptr<Slot> slot, std::uint64_t generation,
                                           std::string environment, std::shared_ptr<WebSocket> ws,
                                           std::shared_ptr<ControlQueue> control,
                                           std::shared_ptr<States> states) {
  auto executor = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(executor);
  auto stopped = std::make_shared<bool>(false);
  // The daemon's reader (the states' publisher) and the ping ticks; both end
  // below, when the link is dropped, `control` closed and the tick stopped,
  // and are joined at the end.
  async::TaskGroup helpers{kLogTarget};
  helpers.spawn(executor, read_upstream(ws, control, states));
  helpers.spawn(executor, tick(timer, stopped, hub->config.ping_interval, control));

  std::map<std::string, std::uint64_t> counts;
  try {
    co_await watch_events(*ws, *control, counts);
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
  finish_link(std::move(ws), executor, ingress->tasks());
  states.reset();
  {
    std::lock_guard lock(hub->mu);
    if (slot->entry && slot->entry->generation == generation) slot->entry.reset();
    auto it = hub->watches.find(environment);
    if (it != hub->watches.end() && it->second == slot) hub->watches.erase(it);
  }
  auto& metrics = ingress->command_watch_metrics();
  metrics.environments.fetch_sub(1, std::memory_order_relaxed);
  metrics.downstream_streams.fetch_sub(1, std::memory_order_relaxed);
  metrics.reconnects.fetch_add(1, std::memory_order_relaxed);
  helpers.cancel();
  co_await helpers.join();
  // With the reader gone, the entry's removal dropped the last sender of the
  // state broadcast: every forwarder learns that the watch is gone.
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
                                std::shared_ptr<const services::IngressServices> ingress,
                                routing::RouteHandle route, asio::any_io_executor strand) {
  auto opened = co_await ingress->open_authorized_stream_with_activity(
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
  Link out = std::make_shared<WebSocket>(net::stream::HandshakeRecorder::frames(ws->next_layer()),
                                         WebSocket::Role::Client,
                                         WebSocket::Limits{kMaxDaemonMessage, 0, true});
  co_return out;
}

using Ready = asio::experimental::concurrent_channel<void(error_code)>;

// What the bounded open and the open it started share.
struct PendingLink {
  PendingLink(asio::any_io_executor ex, asio::any_io_executor link_strand)
      : ready(std::move(ex), 1), stop(std::move(link_strand), 1) {}
  std::optional<Link> link;  // set before `ready` is signalled
  Ready ready;
  Ready stop;  // signalled once the bound has passed: the open is dropped
};

// The open as a task of the ingress's group, on the link's strand: it ends
// with the link, at `stop`, or when the ingress drains its tasks. A failure
// other than the end of a stopped or cancelled open is reported: the link's
// error does not say what.
asio::awaitable<void> run_open(std::shared_ptr<PendingLink> pending, std::shared_ptr<HubState> hub,
                               std::shared_ptr<const services::IngressServices> ingress,
                               routing::RouteHandle route, asio::any_io_executor strand) {
  Link link = std::unexpected(relay_error(StreamError::Kind::Other, "command watch open failed"));
  std::exception_ptr failure;
  bool stopped = false;
  try {
    auto opening =
        open_link(std::move(hub), std::move(ingress), std::move(route), std::move(strand));
    auto stopping = pending->stop.async_receive(kTuple);
    auto raced = co_await async::first_of(std::move(opening), std::move(stopping));
    if (raced.index() == 0) {
      link = std::move(std::get<0>(raced));
    } else {
      stopped = true;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  const auto state = co_await asio::this_coro::cancellation_state;
  const bool cancelled = state.cancelled() != asio::cancellation_type::none;
  if (failure && !stopped && !cancelled) async::report_failure(kLogTarget, failure);
  pending->link = std::move(link);
  pending->ready.try_send(error_code{});
}

// The whole open - the wait for a relay stream slot, the relay's answer to
// the CONNECT and the daemon's handshake - within `open_timeout`: a relay
// that accepts and never answers holds neither the environment's gate nor
// the session. The open runs on its own, on `strand`, the link's, among the
// ingress's tasks; past the bound it is stopped and whatever it still opens
// is dropped.
asio::awaitable<Link> open_link_within(std::shared_ptr<HubState> hub,
                                       std::shared_ptr<const services::IngressServices> ingress,
                                       routing::RouteHandle route, asio::any_io_executor strand) {
  asio::any_io_executor here = co_await asio::this_coro::executor;
  auto& tasks = ingress->tasks();
  if (tasks.cancelled()) {
    // The ingress drains: no open starts.
    Link failed =
        std::unexpected(relay_error(StreamError::Kind::Other, "command watch open failed"));
    co_return failed;
  }
  auto pending = std::make_shared<PendingLink>(here, strand);
  tasks.spawn(strand, run_open(pending, hub, ingress, std::move(route), strand));
  asio::steady_timer timer(here, hub->open_timeout);
  auto receiving = pending->ready.async_receive(kTuple);
  auto waiting = timer.async_wait(kTuple);
  auto raced = co_await async::first_of(std::move(receiving), std::move(waiting));
  // A link that arrived together with the bound is still taken.
  const bool arrived = raced.index() == 0 || pending->ready.try_receive([](error_code) {});
  if (arrived) {
    Link out = std::move(*pending->link);
    co_return out;
  }
  pending->stop.try_send(error_code{});
  Link failed =
      std::unexpected(relay_error(StreamError::Kind::TimedOut, "command watch open timed out"));
  co_return failed;
}

// Opens the environment's upstream watch and registers it; called with the
// slot's gate held.
asio::awaitable<Opened> open_upstream(std::shared_ptr<HubState> hub,
                                      std::shared_ptr<const services::IngressServices> ingress,
                                      std::shared_ptr<Slot> slot, std::string environment,
                                      routing::RouteHandle route) {
  asio::any_io_executor here = co_await asio::this_coro::executor;
  asio::any_io_executor strand = asio::make_strand(here);
  Link link = co_await open_link_within(hub, ingress, std::move(route), strand);
  if (!link) {
    Opened failed = std::unexpected(std::move(link.error()));
    co_return failed;
  }
  std::shared_ptr<WebSocket> ws = std::move(*link);

  WatchEntry entry;
  entry.control = std::make_shared<ControlQueue>(strand, hub->config.queue_capacity);
  entry.states = std::make_shared<States>(hub->config.queue_capacity);
  {
    std::lock_guard lock(hub->mu);
    entry.generation = ++hub->next_generation;
    slot->entry = entry;
  }
  auto& metrics = ingress->command_watch_metrics();
  metrics.environments.fetch_add(1, std::memory_order_relaxed);
  metrics.downstream_streams.fetch_add(1, std::memory_order_relaxed);
  // The upstream link's whole life, among the ingress's tasks: it holds the
  // hub and the link and clears its own slot at its end.
  auto& tasks = ingress->tasks();
  tasks.spawn(strand, run_downstream_watch(hub, std::move(ingress), slot, entry.generation,
                                           environment, ws, entry.control, entry.states));
  Opened out = std::move(entry);
  co_return out;
}

// Keeps the states of one command for one subscriber; on a loss of states
// or of the watch, reports "RECONNECT" once and ends.
asio::awaitable<bool> forward(async::BroadcastReceiver<WatchState> receiver,
                              std::string environment, std::string command,
                              std::shared_ptr<StateSink> sink, const async::Event& stop) {
  for (;;) {
    auto got = co_await receiver.recv();
    if (!got || stop.is_set()) co_return true;  // stopped
    if (auto* state = std::get_if<WatchState>(&*got)) {
      if (state->command_id != command) continue;
      bool put = co_await sink->put(WatchState::with_environment(std::move(*state), environment));
      (void)put;  // a session that is gone is not an error here
      continue;
    }
    // Let go of the broadcast first: a subscriber whose session is full
    // must not hold the link's reader back while it waits to say so.
    { auto done = std::move(receiver); }
    WatchState reconnect = WatchState::reconnect(environment, command);
    bool put = co_await sink->put(std::move(reconnect));
    (void)put;
    co_return true;
  }
}

asio::awaitable<bool> stopped(std::shared_ptr<async::Event> stop) {
  co_await async::wait_for(std::move(stop));
  co_return true;
}

// The forwarder until its subscription stops it (or the drain cancels it).
asio::awaitable<void> forward_until_stopped(async::BroadcastReceiver<WatchState> receiver,
                                            std::string environment, std::string command,
                                            std::shared_ptr<StateSink> sink,
                                            std::shared_ptr<async::Event> stop) {
  const async::Event& flag = *stop;
  auto ended = co_await async::first_of(forward(std::move(receiver), std::move(environment),
                                                std::move(command), std::move(sink), flag),
                                        stopped(stop));
  (void)ended;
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

#if defined(QOR_TEST_SEAMS)
std::size_t upstream_watches(const CommandWatchHub& hub) {
  std::lock_guard lock(hub.state_->mu);
  std::size_t n = 0;
  for (const auto& [id, slot] : hub.state_->watches) n += slot->entry ? 1 : 0;
  return n;
}
#endif

asio::awaitable<SubscribeResult> CommandWatchHub::subscribe(
    std::shared_ptr<const services::IngressServices> ingress, std::string tenant,
    WatchCommandRef reference, std::shared_ptr<StateSink> sink,
    asio::any_io_executor executor) const {
  auto hub = state_;
  auto route = co_await ingress->resolve_route(transport::new_uuid_v4(), reference.environment_id,
                                               hub->port, config::AccessKind::Direct);
  if (!route) {
    SubscribeResult failed = std::unexpected(std::move(route.error()));
    co_return failed;
  }
  // Checked for every subscription, also when the environment's watch runs.
  if (!tenant.empty() && tenant != route->tenant_id) {
    ingress->command_watch_metrics().auth_failures.fetch_add(1, std::memory_order_relaxed);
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
    // Taken before the subscribe request is queued: every state the daemon
    // sends after it reaches this subscription.
    auto receiver = entry->states->subscribe();
    UpstreamEvent subscribe_event;
    subscribe_event.kind = Kind::Subscribe;
    subscribe_event.text = reference.command_id;
    auto [closed] =
        co_await entry->control->async_send(error_code{}, std::move(subscribe_event), kTuple);
    gate.release();
    if (closed) {
      SubscribeResult failed =
          std::unexpected(relay_error(StreamError::Kind::NotConnected, "command watch closed"));
      co_return failed;
    }
    auto stop = std::make_shared<ForwarderStop>();
    stop->stop = std::make_shared<async::Event>();
    ingress->tasks().spawn(
        executor, forward_until_stopped(std::move(receiver), environment, reference.command_id,
                                        std::move(sink), stop->stop));
    SubscribeResult out(
        ExternalSubscription(reference.command_id, std::move(entry->control), std::move(stop)));
    co_return out;
  }
}

ExternalSubscription::~ExternalSubscription() {
  // A subscription dropped without stop() still stops its forwarder.
  if (forwarder_) (void)forwarder_->stop->set();
}

asio::awaitable<void> ExternalSubscription::stop() {
  auto forwarder = std::move(forwarder_);
  auto control = std::move(control_);
  if (forwarder) (void)forwarder->stop->set();
  if (control) {
    UpstreamEvent leave;
    leave.kind = Kind::Unsubscribe;
    leave.text = command_id_;
    // A watch that already ended has nobody to tell.
    auto [ignored] = co_await control->async_send(error_code{}, std::move(leave), kTuple);
    (void)ignored;
  }
}

}  // namespace qor::ingress::watch
