#include "ingress/watch/session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "async/task_group.hpp"
#include "async/tokens.hpp"
#include "ingress/files/execd_access.hpp"
#include "ingress/pipeline/classify.hpp"
#include "ingress/pipeline/gates.hpp"
#include "ingress/watch/ws_stream.hpp"
#include "net/http1/byte_stream.hpp"
#include "net/http1/server.hpp"
#include "observability/log.hpp"

namespace qor::ingress::watch {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;

namespace {

using qor::async::kTuple;
// Bytes asked of the WebSocket per read while a message comes in.
constexpr std::size_t kReadChunk = 65536;
// How long the closing handshake may take after the server sent its Close.
constexpr std::chrono::seconds kCloseWait{5};

constexpr std::string_view kFrameTooLarge = "command watch frame exceeds configured limit";
constexpr std::string_view kVersionRequired = "command watch version 1 is required";
constexpr std::string_view kLimitReached = "command watch subscription limit reached";
constexpr std::string_view kUnsupportedOp = "unsupported command watch operation";

// Everything the session waits for, in one queue: the states its
// subscriptions deliver, the client's frames, the end of the client's
// stream and the credential's expiry. One receive, so nothing is lost to a
// race between sources.
struct SessionEvent {
  enum class Kind : std::uint8_t { State, Frame, End, Expired };
  Kind kind = Kind::End;
  WatchState state;
  std::string text;  // Frame: its text; End: the error, empty for a normal end
};
using Events = asio::experimental::concurrent_channel<void(error_code, SessionEvent)>;

class SessionSink final : public StateSink {
 public:
  explicit SessionSink(std::shared_ptr<Events> events) : events_(std::move(events)) {}
  asio::awaitable<bool> put(WatchState state) override {
    SessionEvent event;
    event.kind = SessionEvent::Kind::State;
    event.state = std::move(state);
    auto [ec] = co_await events_->async_send(error_code{}, std::move(event), kTuple);
    co_return !ec;
  }

 private:
  std::shared_ptr<Events> events_;
};

bool normal_end(const error_code& ec) {
  return ec == websocket::error::closed || ec == asio::error::eof;
}

// The client's frames, one whole text message at a time; binary messages
// are read and dropped. A text message longer than the limit ends the
// session without a Close frame. Pings are answered by the WebSocket layer.
asio::awaitable<void> read_client(std::shared_ptr<WebSocket> ws, std::shared_ptr<Events> events,
                                  std::uint64_t max_frame_bytes) {
  beast::flat_buffer buffer;
  SessionEvent end;
  end.kind = SessionEvent::Kind::End;
  for (;;) {
    auto [ec, n] = co_await ws->async_read_some(buffer, kReadChunk, kTuple);
    if (ec) {
      if (!normal_end(ec)) end.text = ec.message();
      break;
    }
    if (!ws->got_text()) {
      buffer.consume(buffer.size());
      continue;
    }
    if (buffer.size() > max_frame_bytes) {
      end.text = std::string(kFrameTooLarge);
      break;
    }
    if (!ws->is_message_done()) continue;
    SessionEvent frame;
    frame.kind = SessionEvent::Kind::Frame;
    frame.text = beast::buffers_to_string(buffer.data());
    buffer.consume(buffer.size());
    auto [closed] = co_await events->async_send(error_code{}, std::move(frame), kTuple);
    if (closed) co_return;
  }
  auto [ignored] = co_await events->async_send(error_code{}, std::move(end), kTuple);
  (void)ignored;
}

asio::awaitable<void> expire(std::shared_ptr<asio::steady_timer> timer,
                             std::shared_ptr<Events> events) {
  auto [ec] = co_await timer->async_wait(kTuple);
  if (ec) co_return;
  SessionEvent expired;
  expired.kind = SessionEvent::Kind::Expired;
  auto [ignored] = co_await events->async_send(error_code{}, std::move(expired), kTuple);
  (void)ignored;
}

// How the handling of one event ends.
struct Step {
  bool end = false;
  std::optional<std::string> error;  // with `end`: an error end
};

Step go_on() { return Step{}; }
Step end_normally() { return Step{true, std::nullopt}; }
Step end_with(std::string error) { return Step{true, std::move(error)}; }

class Session {
 public:
  Session(std::shared_ptr<const upstream::Upstream> ingress, CommandWatchHub hub,
          auth::AuthenticatedIdentity identity, std::shared_ptr<WebSocket> ws,
          asio::any_io_executor strand)
      : ingress_(std::move(ingress)),
        hub_(std::move(hub)),
        identity_(std::move(identity)),
        ws_(std::move(ws)),
        strand_(std::move(strand)),
        events_(std::make_shared<Events>(strand_, hub_.config().queue_capacity)),
        sink_(std::make_shared<SessionSink>(events_)) {}

  // The whole session; the error text when it ended with one.
  asio::awaitable<std::optional<std::string>> run() {
    auto& metrics = ingress_->command_watch_metrics();
    metrics.connections.fetch_add(1, std::memory_order_relaxed);
    if (identity_.expires_at) arm_expiry(*identity_.expires_at);
    // `run` closes the socket and the event queue at its end, which ends the
    // reader, and joins it.
    helpers_.spawn(strand_, read_client(ws_, events_, hub_.config().max_frame_bytes));

    Step step;
    try {
      while (!step.end) {
        auto [ec, event] = co_await events_->async_receive(kTuple);
        if (ec) {
          step = end_with(ec.message());
          break;
        }
        step = co_await on_event(std::move(event));
      }
    } catch (const boost::system::system_error& e) {
      // The ingress's drain cancelled the session: it ends the way an error
      // ends it, and cleans up below.
      step = end_with(e.code().message());
    }
    co_await asio::this_coro::reset_cancellation_state();

    for (auto& [reference, subscription] : subscriptions_) {
      co_await subscription.stop();
      metrics.subscriptions.fetch_sub(1, std::memory_order_relaxed);
    }
    subscriptions_.clear();
    if (expiry_) expiry_->cancel();
    metrics.connections.fetch_sub(1, std::memory_order_relaxed);
    events_->close();
    events_->cancel();
    // After an error the client sees the connection end, without a Close.
    ws_->next_layer().close();
    helpers_.cancel();
    co_await helpers_.join();
    co_return step.error;
  }

 private:
  void arm_expiry(std::int64_t expires_at) {
    const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    // At least 0 (a past expiry fires at once), at most about a century.
    constexpr std::int64_t kLongest = std::int64_t{100} * 365 * 24 * 3600;
    std::int64_t wait = expires_at > now ? expires_at - now : 0;
    if (wait > kLongest) wait = kLongest;
    expiry_ = std::make_shared<asio::steady_timer>(strand_, std::chrono::seconds(wait));
    // `run` cancels the expiry timer at its end and joins the wait.
    helpers_.spawn(strand_, expire(expiry_, events_));
  }

  asio::awaitable<Step> on_event(SessionEvent event) {
    switch (event.kind) {
      case SessionEvent::Kind::Expired:
        co_return co_await close(
            websocket::close_reason(websocket::close_code::policy_error, "JWT expired"));
      case SessionEvent::Kind::End:
        if (event.text.empty()) co_return end_normally();
        co_return end_with(std::move(event.text));
      case SessionEvent::Kind::State:
        co_return co_await deliver(std::move(event.state));
      case SessionEvent::Kind::Frame:
        co_return co_await on_frame(std::move(event.text));
    }
    co_return go_on();
  }

  // A Close frame, then the session ends (normally unless the Close could
  // not be sent).
  asio::awaitable<Step> close(websocket::close_reason reason) {
    auto [ec] = co_await ws_->async_close(reason, kTuple);
    if (ec && ec != websocket::error::closed) co_return end_with(ec.message());
    co_return end_normally();
  }

  asio::awaitable<error_code> write_text(std::string text) {
    ws_->text(true);
    auto [ec, n] = co_await ws_->async_write(asio::buffer(text), kTuple);
    co_return ec;
  }

  // A state from the queue: "RECONNECT" closes the connection without a
  // code, so that the client subscribes anew; any other is written.
  asio::awaitable<Step> deliver(WatchState state) {
    if (state.closes_connection()) co_return co_await close(websocket::close_reason());
    error_code ec = co_await write_text(encode_state(state));
    if (ec) co_return end_with(ec.message());
    co_return go_on();
  }

  asio::awaitable<Step> on_frame(std::string text) {
    const auto& config = hub_.config();
    if (text.size() > config.max_frame_bytes) co_return end_with(std::string(kFrameTooLarge));
    auto request = read_client_frame(text);
    if (!request) co_return end_with(std::move(request.error()));
    if (!ready_) {
      if (request->protocol_version != std::optional<std::uint32_t>(1)) {
        co_return co_await close(websocket::close_reason(websocket::close_code::protocol_error,
                                                         std::string(kVersionRequired)));
      }
      ready_ = true;
      error_code ec = co_await write_text(ready_frame());
      if (ec) co_return end_with(ec.message());
    }
    // The session's own refusals do not go through its queue: it is not
    // draining the queue now, and a full one would make it wait on itself.
    std::deque<WatchState> own;
    auto& metrics = ingress_->command_watch_metrics();
    for (auto& reference : request->commands) {
      if (request->op == "subscribe") {
        if (subscriptions_.contains(reference)) continue;
        if (subscriptions_.size() >= config.max_subscriptions_per_connection) {
          own.push_back(WatchState::rejected(reference, std::string(kLimitReached)));
          continue;
        }
        SubscribeResult made =
            co_await hub_.subscribe(ingress_, identity_.tenant_id, reference, sink_, strand_);
        if (made) {
          subscriptions_.emplace(reference, std::move(*made));
          metrics.subscriptions.fetch_add(1, std::memory_order_relaxed);
        } else {
          own.push_back(WatchState::subscription_failure(reference, std::move(made.error())));
        }
      } else if (request->op == "unsubscribe") {
        auto it = subscriptions_.find(reference);
        if (it == subscriptions_.end()) continue;
        ExternalSubscription subscription = std::move(it->second);
        subscriptions_.erase(it);
        co_await subscription.stop();
        metrics.subscriptions.fetch_sub(1, std::memory_order_relaxed);
      } else {
        co_return end_with(std::string(kUnsupportedOp));
      }
    }
    while (!own.empty()) {
      WatchState state = std::move(own.front());
      own.pop_front();
      Step step = co_await deliver(std::move(state));
      if (step.end) co_return step;
    }
    co_return go_on();
  }

  std::shared_ptr<const upstream::Upstream> ingress_;
  CommandWatchHub hub_;
  auth::AuthenticatedIdentity identity_;
  std::shared_ptr<WebSocket> ws_;
  asio::any_io_executor strand_;
  std::shared_ptr<Events> events_;
  std::shared_ptr<SessionSink> sink_;
  std::map<WatchCommandRef, ExternalSubscription> subscriptions_;
  std::shared_ptr<asio::steady_timer> expiry_;
  bool ready_ = false;
  // The client's reader and the expiry's wait.
  async::TaskGroup helpers_;
};

void log_upgrade_failed(std::string_view error) {
  QOR_DEBUG(kLogTarget, "command watch upgrade failed", {"error", error});
}

// The listener already answered 101; the WebSocket layer is put into its
// server state on a request of its own whose answer is dropped, so the
// client sees exactly one 101.
asio::awaitable<error_code> open_server_side(WebSocket& ws, ListenerStream& client) {
  beast::http::request<beast::http::empty_body> request;
  request.method(beast::http::verb::get);
  request.target("/");
  request.version(11);
  request.set(beast::http::field::host, "ingress");
  request.set(beast::http::field::connection, "Upgrade");
  request.set(beast::http::field::upgrade, "websocket");
  request.set(beast::http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  request.set(beast::http::field::sec_websocket_version, "13");
  client.discard_writes(true);
  auto [ec] = co_await ws.async_accept(request, kTuple);
  client.discard_writes(false);
  co_return ec;
}

asio::awaitable<void> run_command_watch(std::shared_ptr<const upstream::Upstream> ingress,
                                        CommandWatchHub hub, auth::AuthenticatedIdentity identity,
                                        asio::any_io_executor strand,
                                        std::unique_ptr<ListenerStream> stream) {
  // The WebSocket owns the stream and outlives every use of `client` here.
  ListenerStream& client = *stream;
  auto ws = std::make_shared<WebSocket>(strand, std::move(stream));
  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = kCloseWait;
  limits.idle_timeout = websocket::stream_base::none();
  limits.keep_alive_pings = false;
  ws->set_option(limits);
  // Message sizes are checked by the session itself, which ends an
  // oversized frame without a Close; the layer keeps no limit of its own.
  ws->read_message_max(0);
  error_code ec = co_await open_server_side(*ws, client);
  if (ec) {
    ws->next_layer().close();
    log_upgrade_failed(ec.message());
    co_return;
  }
  Session session(std::move(ingress), std::move(hub), std::move(identity), ws, strand);
  std::optional<std::string> error = co_await session.run();
  if (error) QOR_DEBUG(kLogTarget, "external command watch closed", {"error", *error});
}

}  // namespace

CommandWatchOptions command_watch_options(const config::IngressConfig& config) {
  CommandWatchOptions options;
  options.config.max_subscriptions_per_connection =
      config.command_watch_max_subscriptions_per_connection;
  options.config.queue_capacity = config.command_watch_queue_capacity;
  options.config.max_frame_bytes = config.command_watch_max_frame_bytes;
  options.config.ping_interval = config.command_watch_ping_interval;
  return options;
}

CommandWatchHandler::CommandWatchHandler(std::weak_ptr<const upstream::Upstream> ingress,
                                         CommandWatchOptions options)
    : ingress_(std::move(ingress)),
      hub_(options.config, options.execd_port, options.open_timeout) {}

asio::awaitable<upstream::Reply> CommandWatchHandler::handle(const upstream::Upstream& ingress,
                                                             upstream::RequestCall& call) const {
  pipeline::Gate gate = co_await pipeline::authenticate_command_watch(
      ingress.authenticator(), call.head, nullptr, ingress.command_watch_metrics());
  if (!gate) co_return std::move(gate.error());
  if (call.exchange == nullptr) {
    log_upgrade_failed("no client connection to upgrade");
    co_return pipeline::plain(502, "command watch upgrade failed");
  }
  std::string_view key;
  if (auto it = call.head.find("sec-websocket-key"); it != call.head.end()) key = it->value();
  const pipeline::Reply answer = pipeline::command_watch_upgrade(key);
  net::http1::ResponseHead head;
  head.result(beast::http::status::switching_protocols);
  for (const auto& [name, value] : answer.headers) head.set(name, value);
  auto upgraded = co_await call.exchange->upgrade(std::move(head));
  pipeline::Reply sent = pipeline::empty(101);
  sent.answered = true;
  if (!upgraded) {
    log_upgrade_failed(upgraded.error().message());
    co_return sent;
  }
  std::shared_ptr<const upstream::Upstream> shared = ingress_.lock();
  if (!shared) {
    upgraded->stream.close();
    log_upgrade_failed("the ingress is gone");
    co_return sent;
  }
  asio::any_io_executor strand = asio::make_strand(upgraded->stream.get_executor());
  auto stream = std::make_unique<ListenerStream>(
      net::http1::byte_stream(std::move(upgraded->stream)), std::move(upgraded->buffered));
  // The connection's whole life, among the ingress's tasks (the drain joins
  // it); it holds the ingress and the socket it serves, so nothing it uses
  // goes away under it.
  auto& tasks = shared->tasks();
  tasks.spawn(strand, run_command_watch(std::move(shared), hub_, std::move(*gate), strand,
                                        std::move(stream)));
  co_return sent;
}

std::shared_ptr<const CommandWatchHandler> install_command_watch(
    const std::shared_ptr<upstream::Upstream>& ingress, CommandWatchOptions options) {
  // With environment file access configured, its exec daemon port is the one.
  if (const auto& access = ingress->execd_access()) options.execd_port = access->port();
  auto handler = std::make_shared<const CommandWatchHandler>(
      std::weak_ptr<const upstream::Upstream>(ingress), std::move(options));
  ingress->with_handler(pipeline::Family::CommandWatch, handler);
  return handler;
}

}  // namespace qor::ingress::watch
