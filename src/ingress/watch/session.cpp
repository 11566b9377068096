#include "ingress/watch/session.hpp"

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/error.hpp>
#include <chrono>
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
#include "ingress/pipeline/watch_queues.hpp"
#include "ingress/watch/tcp_progress.hpp"
#include "net/http1/byte_stream.hpp"
#include "net/http1/server.hpp"
#include "net/stream/frames.hpp"
#include "net/stream/prefixed.hpp"
#include "net/stream/websocket.hpp"
#include "observability/log.hpp"

namespace qor::ingress::watch {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;

namespace {

using qor::async::kTuple;
// The client link: a server-side WebSocket over the upgraded connection,
// whose opening handshake the server's 101 answer completed.
using ClientSocket = net::stream::FrameSocket;
// How long each half of a closing handshake may take: the client's answer
// to the server's Close, and the end of the connection after the Closes.
constexpr std::chrono::seconds kCloseWait{5};
// States go out in writes of at most this many bytes (whole frames; one TLS
// record). A write may wait as long as its client takes something of what
// the kernel holds for it within every stall bound (CommandWatchOptions,
// watch_acknowledgements): a client that reads slowly but steadily is not
// stalled. The stall bound also covers the whole close of a session let go,
// from the Close frame to the end of the connection.
constexpr std::size_t kWritePiece = 16 << 10;
// The session takes its queue in parts of at most this much queue memory
// (a few pieces): what it has not taken yet is what a let-go drops at once.
constexpr std::size_t kTakeBytes = 64 << 10;
// The largest TLS record the client is sent. A client takes a record at a
// time: with records of 16 KiB, the library's size, one that reads 2 KB a
// second would take nothing off its connection for 8 s and be reset as
// stalled; with 4 KiB records one that reads some 820 bytes a second takes
// something within every 5 s. A write's records go out in one write of
// the socket (no partial TLS writes: the library would write each record
// on its own, and the readers that keep up would fall behind).
constexpr std::size_t kRecordBytes = 4 << 10;
// A write to a client counts as the client taking what it is sent only
// while the kernel holds less than this for it (sent and not acknowledged,
// or not sent yet): a client that reads far slower than it is sent falls
// behind although the kernel takes the session's writes for a while.
constexpr std::uint64_t kKernelAllowance = 256 << 10;
// The code of the Close that answers the client's.
constexpr std::uint16_t kNormalClose = 1000;
constexpr std::uint16_t kProtocolError = 1002;
constexpr std::uint16_t kPolicyViolation = 1008;

constexpr std::string_view kFrameTooLarge = "command watch frame exceeds configured limit";
constexpr std::string_view kVersionRequired = "command watch version 1 is required";
constexpr std::string_view kLimitReached = "command watch subscription limit reached";
constexpr std::string_view kUnsupportedOp = "unsupported command watch operation";
constexpr std::string_view kStalled = "command watch client read nothing within the bound";

// Everything the session waits for, in one queue: the client's frames,
// pings and Close, the end of the client's stream, the credential's expiry
// and the bell of its outbox (frames are waiting there). One receive, so
// nothing is lost to a race between sources; the session alone writes to
// the client. After every event the session also looks at its outbox, so a
// bell that found this queue full is not missed.
struct SessionEvent {
  enum class Kind : std::uint8_t { States, Frame, Ping, Close, End, Expired };
  Kind kind = Kind::End;
  // Frame: its text; Ping: its payload; End: the error, empty for a normal end.
  std::string text;
};
using Events = asio::experimental::concurrent_channel<void(error_code, SessionEvent)>;

void ring(Events& events) {
  SessionEvent bell;
  bell.kind = SessionEvent::Kind::States;
  (void)events.try_send(error_code{}, std::move(bell));
}

// Frames already encoded, in one write; `bytes` stays put until it ends.
asio::awaitable<error_code> write_raw(std::shared_ptr<ClientSocket> ws, std::string_view bytes) {
  auto written = co_await ws->stream().write_all(bytes);
  if (!written) co_return net::stream::to_error_code(written.error());
  co_return error_code{};
}

// The client's connection as the session's timers see it: whichever of
// them ends it first, the others leave it (and its descriptor, which may be
// reused once closed) alone. Used only on the session's strand.
struct ClientLink {
  ClientLink(std::shared_ptr<ClientSocket> ws, int fd, std::shared_ptr<Outbox> outbox)
      : ws(std::move(ws)), fd(fd), outbox(std::move(outbox)) {}
  std::shared_ptr<ClientSocket> ws;
  const int fd;  // the client's TCP socket, -1 when there is none
  // The session's outbox, which a stalled client lets go.
  const std::shared_ptr<Outbox> outbox;
  bool gone = false;
  // A bound found the client reading nothing and reset the connection.
  bool stalled = false;
  // The write in progress (0: none), so that a bound that expired together
  // with the end of its write does not reset a later one.
  std::uint64_t write = 0;
  std::uint64_t writes_done = 0;

  // Resets the connection: its unsent bytes are dropped, nothing waits for
  // the peer.
  void reset() {
    if (gone) return;
    gone = true;
    if (fd >= 0) {
      const ::linger abortive{1, 0};
      (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    }
    ws->close();
  }
  void close() {
    gone = true;
    ws->close();
  }
  // The stall bound reset the connection (and let the session go, unless
  // it was already).
  void reset_stalled() {
    stalled = true;
    outbox->let_go_stalled();
    reset();
  }
  // What the kernel holds for the client; nullopt when it cannot tell.
  std::optional<std::uint64_t> outstanding() const {
    if (gone) return std::nullopt;
    return tcp_outstanding(fd);
  }
  // What the kernel holds for the client and what it acknowledged; nullopt
  // when it cannot tell.
  std::optional<TcpProgress> progress() const {
    if (gone) return std::nullopt;
    return tcp_progress(fd);
  }
};

// How often the session looks at what its client has acknowledged: a fifth
// of the stall bound, so a client is reset at most a fifth late.
constexpr int kStallLooks = 5;

// A client that takes nothing of what is sent to it for `bound` is reset:
// for the whole bound the kernel held bytes for it and it acknowledged none
// of them. Whatever else it does: one that reads a little now and then,
// however slowly, is not stalled (a queue it cannot keep up with lets it go
// instead), and one that took everything has nothing outstanding. Where the
// kernel does not count acknowledged bytes, a shrinking send queue or a
// write of the session that ended count as progress. Ends with the
// connection.
asio::awaitable<void> watch_acknowledgements(std::shared_ptr<ClientLink> link,
                                             std::chrono::milliseconds bound) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto look =
      std::max<std::chrono::milliseconds>(bound / kStallLooks, std::chrono::milliseconds(1));
  auto since = std::chrono::steady_clock::now();
  std::optional<TcpProgress> last = link->progress();
  std::uint64_t writes = link->writes_done;
  while (last) {
    timer.expires_after(look);
    auto [ec] = co_await timer.async_wait(kTuple);
    if (ec) co_return;
    const std::optional<TcpProgress> now_at = link->progress();
    if (!now_at) co_return;
    const auto now = std::chrono::steady_clock::now();
    const bool took = now_at->acknowledged
                          ? now_at->acknowledged != last->acknowledged
                          : now_at->outstanding < last->outstanding || link->writes_done != writes;
    if (now_at->outstanding == 0 || took) {
      since = now;
    } else if (now - since >= bound) {
      QOR_INFO(kLogTarget, "command watch client reset: it read nothing within the bound",
               {"unacknowledged_bytes", now_at->outstanding});
      link->reset_stalled();
      co_return;
    }
    last = now_at;
    writes = link->writes_done;
  }
}

// The client's frames, one whole text message at a time, its pings and its
// Close; binary messages and pongs are read and dropped. A message longer
// than the frame limit (the socket's message limit) is refused from its
// header and ends the session without a Close frame, as does any other read
// error. Nothing is written here.
asio::awaitable<void> read_client(std::shared_ptr<ClientSocket> ws,
                                  std::shared_ptr<Events> events) {
  using Message = ClientSocket::Message;
  SessionEvent last;
  last.kind = SessionEvent::Kind::End;
  for (;;) {
    Message message = co_await ws->read();
    SessionEvent event;
    if (message.kind == Message::Kind::Text) {
      event.kind = SessionEvent::Kind::Frame;
    } else if (message.kind == Message::Kind::Ping) {
      event.kind = SessionEvent::Kind::Ping;
    } else if (message.kind == Message::Kind::Binary || message.kind == Message::Kind::Pong) {
      continue;
    } else {
      if (message.kind == Message::Kind::Close) last.kind = SessionEvent::Kind::Close;
      if (message.kind == Message::Kind::Error) {
        last.text = message.error == websocket::error::message_too_big ? std::string(kFrameTooLarge)
                                                                       : message.error.message();
      }
      break;
    }
    event.text = std::move(message.payload);
    auto [closed] = co_await events->async_send(error_code{}, std::move(event), kTuple);
    if (closed) co_return;
  }
  auto [ignored] = co_await events->async_send(error_code{}, std::move(last), kTuple);
  (void)ignored;
}

// The end of a closing handshake: the write side ends (a TLS connection
// sends its closing alert), what the client still sends is read and dropped
// until its end, and the connection closes; all of it within kCloseWait.
asio::awaitable<void> end_connection(std::shared_ptr<ClientLink> link) {
  auto ws = link->ws;
  asio::steady_timer bound(co_await asio::this_coro::executor, kCloseWait);
  bound.async_wait([link](error_code ec) {
    if (!ec) link->close();
  });
  (void)co_await ws->stream().shutdown_write();
  std::array<char, 4096> scratch{};
  for (;;) {
    auto n = co_await ws->stream().read_some(scratch);
    if (!n || *n == 0) break;
  }
  bound.cancel();
  link->close();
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
  Session(std::shared_ptr<const WatchIngress> ingress, CommandWatchHub hub,
          auth::AuthenticatedIdentity identity, std::shared_ptr<ClientSocket> ws,
          asio::any_io_executor strand, int fd, std::chrono::milliseconds stalled_client)
      : ingress_(std::move(ingress)),
        hub_(std::move(hub)),
        identity_(std::move(identity)),
        ws_(std::move(ws)),
        strand_(std::move(strand)),
        stalled_client_(stalled_client),
        events_(std::make_shared<Events>(strand_, hub_.config().queue_capacity)),
        outbox_(std::make_shared<Outbox>(outbox_limits(hub_.config().queue_capacity),
                                         ingress_->queues, [events = events_] { ring(*events); })),
        link_(std::make_shared<ClientLink>(ws_, fd, outbox_)),
        // Where the kernel counts what the client acknowledged, the stall
        // bound is judged from that alone (watch_acknowledgements).
        acknowledgements_seen_(link_->progress() && link_->progress()->acknowledged),
        stall_(strand_),
        let_go_bound_(strand_) {}

  // The whole session; the error text when it ended with one.
  asio::awaitable<std::optional<std::string>> run() {
    auto& metrics = *ingress_->metrics;
    metrics.connections.fetch_add(1, std::memory_order_relaxed);
    if (identity_.expires_at) arm_expiry(*identity_.expires_at);
    // `run` closes the socket and the event queue at its end, which ends the
    // reader, and joins it.
    helpers_.spawn(strand_, read_client(ws_, events_));
    helpers_.spawn(strand_, watch_acknowledgements(link_, stalled_client_));

    Step step;
    try {
      while (!step.end) {
        auto [ec, event] = co_await events_->async_receive(kTuple);
        if (ec) {
          step = end_with(ec.message());
          break;
        }
        step = co_await on_event(std::move(event));
        if (!step.end) step = co_await drain();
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
    outbox_->close();
    stall_.cancel();
    let_go_bound_.cancel();
    if (expiry_) expiry_->cancel();
    metrics.connections.fetch_sub(1, std::memory_order_relaxed);
    events_->close();
    events_->cancel();
    // After an error the client sees the connection end, without a Close.
    link_->close();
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
        co_return co_await close(bounded(ws_->write_close(kPolicyViolation, "JWT expired")));
      case SessionEvent::Kind::Ping: {
        error_code ec = co_await bounded(ws_->write_pong(event.text));
        if (ec) co_return stalled_end(ec);
        co_return go_on();
      }
      case SessionEvent::Kind::Close:
        co_return co_await answer_close();
      case SessionEvent::Kind::End:
        if (event.text.empty()) co_return end_normally();
        co_return end_with(std::move(event.text));
      case SessionEvent::Kind::States:
        co_return go_on();  // the outbox is looked at after every event
      case SessionEvent::Kind::Frame:
        co_return co_await on_frame(std::move(event.text));
    }
    co_return go_on();
  }

  // The server's Close (`sending` writes it), the client's answer within
  // kCloseWait, then the end of the connection. The session ends normally
  // unless the Close could not be sent or the client ended with an error
  // instead of answering. States and frames that come meanwhile are dropped.
  asio::awaitable<Step> close(asio::awaitable<error_code> sending) {
    error_code ec = co_await std::move(sending);
    if (ec) co_return stalled_end(ec);
    asio::steady_timer bound(strand_, kCloseWait);
    bound.async_wait([link = link_](error_code waited) {
      if (!waited) link->close();
    });
    std::optional<std::string> error;
    for (;;) {
      auto [closed, event] = co_await events_->async_receive(kTuple);
      if (closed) {
        error = closed.message();
        break;
      }
      if (event.kind == SessionEvent::Kind::Close) break;
      if (event.kind == SessionEvent::Kind::End) {
        if (!event.text.empty()) error = std::move(event.text);
        break;
      }
    }
    bound.cancel();
    if (error) co_return end_with(std::move(*error));
    co_await end_connection(link_);
    co_return end_normally();
  }

  // The client's Close is answered with a normal Close, then the
  // connection ends.
  asio::awaitable<Step> answer_close() {
    error_code ec = co_await bounded(ws_->write_close(kNormalClose, {}));
    if (ec) co_return stalled_end(ec);
    co_await end_connection(link_);
    co_return end_normally();
  }

  asio::awaitable<error_code> write_text(std::string text) {
    co_return co_await bounded(ws_->write_text(text));
  }

  // One write to the client. Where the kernel counts what the client
  // acknowledged, the write waits as long as the client takes something
  // within every stall bound (watch_acknowledgements resets it otherwise);
  // elsewhere the write itself must end within the bound, or the connection
  // is reset. Either way a write cut by the bound fails.
  asio::awaitable<error_code> bounded(asio::awaitable<error_code> write) {
    const std::uint64_t this_write = ++write_count_;
    link_->write = this_write;
    if (!acknowledgements_seen_) {
      stall_.expires_after(stalled_client_);
      stall_.async_wait([link = link_, this_write](error_code waited) {
        if (waited || link->write != this_write || link->gone) return;
        QOR_INFO(kLogTarget, "command watch client reset: a write took nothing within the bound");
        link->reset_stalled();
      });
    }
    error_code ec = co_await std::move(write);
    link_->write = 0;
    ++link_->writes_done;
    stall_.cancel();
    if (link_->stalled) ec = asio::error::timed_out;
    co_return ec;
  }

  // Writes `piece`, which stays put until the write ends.
  asio::awaitable<error_code> write_piece(std::string_view piece) {
    co_return co_await bounded(write_raw(ws_, piece));
  }

  // Whether the kernel holds little enough for the client that what the
  // session writes counts as taken (kKernelAllowance); where the kernel does
  // not tell, it does. Looked at always, not only once memory runs short:
  // who fell behind first must be known when it does.
  bool client_keeps_up() const {
    const std::optional<std::uint64_t> held = link_->outstanding();
    return !held || *held < kKernelAllowance;
  }

  Step stalled_end(error_code ec) {
    if (link_->stalled) return end_with(std::string(kStalled));
    return end_with(ec.message());
  }

  // The session's own state (a refusal of a subscription): "RECONNECT"
  // closes the connection without a code, so that the client subscribes
  // anew; any other is written.
  asio::awaitable<Step> deliver(WatchState state) {
    if (state.closes_connection()) co_return co_await close(bounded(ws_->write_close()));
    error_code ec = co_await write_text(encode_state(state));
    if (ec) co_return stalled_end(ec);
    co_return go_on();
  }

  // What the outbox holds when the session looks, in order, in writes of
  // whole frames, taken in parts of kTakeBytes; what comes meanwhile waits
  // until the session has looked at its other events (an "unsubscribe"
  // among them drops the frames it left). A "RECONNECT" among them closes the
  // connection without a code once the frames before it are out. Frames of
  // subscriptions stopped since they were queued are dropped. What is
  // written (or dropped, or copied into the piece being filled) stops
  // counting against the queues' bounds piece by piece.
  asio::awaitable<Step> drain() {
    std::optional<std::size_t> batch;  // what was queued at the first take
    // The frames of the next write, copied: a piece may span parts.
    std::string piece;
    std::size_t drained = 0;
    bool closes = false;
    bool more = false;  // the queue may hold more than was drained
    while (!closes) {
      if (batch && drained >= *batch) {
        more = true;
        break;
      }
      Outbox::Taken taken = outbox_->take(kTakeBytes, client_keeps_up());
      if (taken.let_go != Outbox::LetGo::No) co_return co_await let_go(taken.let_go);
      if (taken.items.empty()) break;
      if (!batch) batch = taken.held() + taken.left();
      drained += taken.held();
      if (piece.capacity() == 0) piece.reserve(std::min(taken.held(), kWritePiece));
      std::size_t piece_held = 0;  // what the piece and the frames dropped before it hold
      for (auto& item : taken.items) {
        const std::size_t held = queued_bytes(item);
        if (item.dropped()) {
          piece_held += held;
          continue;
        }
        if (item.closes) {
          closes = true;
          break;
        }
        if (!piece.empty() && piece.size() + item.frame.size() > kWritePiece) {
          error_code ec = co_await write_piece(piece);
          if (ec) co_return stalled_end(ec);
          piece.clear();
          taken.release(piece_held, client_keeps_up());
          piece_held = 0;
          // Let go meanwhile: what is left goes unsent.
          if (outbox_->let_go()) {
            taken.release(taken.held());
            const Outbox::LetGo cause = outbox_->take().let_go;
            co_return co_await let_go(cause);
          }
        }
        piece += item.frame.view();
        piece_held += held;
      }
      taken.release(taken.held(), client_keeps_up());
    }
    if (!piece.empty()) {
      error_code ec = co_await write_piece(piece);
      if (ec) co_return stalled_end(ec);
    }
    if (closes) co_return co_await close(bounded(ws_->write_close()));
    // More may be queued: look again after the events waiting.
    if (more) ring(*events_);
    co_return go_on();
  }

  // The outbox overflowed, or the queues of all sessions hold what they may:
  // the session is let go. The client gets the Close without a code and the
  // whole close, answer and end included, is bounded by the stall bound;
  // past it the connection is reset.
  asio::awaitable<Step> let_go(Outbox::LetGo cause) {
    // Reset as stalled: nothing more goes to the client.
    if (cause == Outbox::LetGo::Stalled) co_return end_with(std::string(kStalled));
    let_go_bound_.expires_after(stalled_client_);
    const auto& memory = ingress_->queues;
    if (cause == Outbox::LetGo::Memory) {
      QOR_INFO(kLogTarget, "command watch client let go: the watch queues' memory is full",
               {"held_bytes", memory->held.load(std::memory_order_relaxed)},
               {"bound_bytes", memory->bound.load(std::memory_order_relaxed)},
               {"connections", memory->connections.load(std::memory_order_relaxed)});
    } else if (cause == Outbox::LetGo::Queue) {
      QOR_INFO(kLogTarget, "command watch client let go: its queue overflowed",
               {"frames", outbox_limits(hub_.config().queue_capacity).frames});
    }
    let_go_bound_.async_wait([link = link_](error_code waited) {
      if (waited || link->gone) return;
      link->reset_stalled();
    });
    co_return co_await close(bounded(ws_->write_close()));
  }

  asio::awaitable<Step> on_frame(std::string text) {
    const auto& config = hub_.config();
    if (text.size() > config.max_frame_bytes) co_return end_with(std::string(kFrameTooLarge));
    auto request = read_client_frame(text);
    if (!request) co_return end_with(std::move(request.error()));
    if (!ready_) {
      if (request->protocol_version != std::optional<std::uint32_t>(1)) {
        co_return co_await close(ws_->write_close(kProtocolError, kVersionRequired));
      }
      ready_ = true;
      error_code ec = co_await write_text(ready_frame());
      if (ec) co_return stalled_end(ec);
    }
    // The session's own refusals do not go through its queue: it is not
    // draining the queue now, and a full one would make it wait on itself.
    std::deque<WatchState> own;
    auto& metrics = *ingress_->metrics;
    for (auto& reference : request->commands) {
      if (request->op == "subscribe") {
        if (subscriptions_.contains(reference)) continue;
        if (subscriptions_.size() >= config.max_subscriptions_per_connection) {
          own.push_back(WatchState::rejected(reference, std::string(kLimitReached)));
          continue;
        }
        SubscribeResult made =
            co_await hub_.subscribe(ingress_, identity_.tenant_id, reference, outbox_);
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

  std::shared_ptr<const WatchIngress> ingress_;
  CommandWatchHub hub_;
  auth::AuthenticatedIdentity identity_;
  std::shared_ptr<ClientSocket> ws_;
  asio::any_io_executor strand_;
  std::chrono::milliseconds stalled_client_;
  std::shared_ptr<Events> events_;
  std::shared_ptr<Outbox> outbox_;
  std::shared_ptr<ClientLink> link_;
  const bool acknowledgements_seen_;
  // The bound of the write in progress.
  asio::steady_timer stall_;
  std::uint64_t write_count_ = 0;
  asio::steady_timer let_go_bound_;
  std::map<WatchCommandRef, ExternalSubscription> subscriptions_;
  std::shared_ptr<asio::steady_timer> expiry_;
  bool ready_ = false;
  // The client's reader and the expiry's wait.
  async::TaskGroup helpers_{kLogTarget};
};

void log_upgrade_failed(std::string_view error) {
  QOR_DEBUG(kLogTarget, "command watch upgrade failed", {"error", error});
}

asio::awaitable<void> run_command_watch(std::shared_ptr<const WatchIngress> ingress,
                                        CommandWatchHub hub, auth::AuthenticatedIdentity identity,
                                        asio::any_io_executor strand, int fd,
                                        std::chrono::milliseconds stalled_client,
                                        std::unique_ptr<net::stream::ByteStream> stream) {
  // Text messages beyond the frame limit are refused from the frame header,
  // before anything of them is buffered; binary messages are ignored, so
  // they are read past whatever their size.
  const ClientSocket::Limits limits{static_cast<std::size_t>(hub.config().max_frame_bytes), 0,
                                    true};
  auto ws = std::make_shared<ClientSocket>(std::move(stream), ClientSocket::Role::Server, limits);
  Session session(std::move(ingress), std::move(hub), std::move(identity), std::move(ws), strand,
                  fd, stalled_client);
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
  options.queue_memory_bytes = config.command_watch_queue_memory_bytes;
  return options;
}

CommandWatchHandler::CommandWatchHandler(std::shared_ptr<const WatchIngress> ingress,
                                         std::shared_ptr<const services::IngressSettings> settings,
                                         CommandWatchOptions options)
    : ingress_(std::move(ingress)),
      settings_(std::move(settings)),
      hub_(options.config, options.execd_port, options.open_timeout),
      stalled_client_(options.stalled_client) {}

asio::awaitable<pipeline::Reply> CommandWatchHandler::handle(services::RequestCall& call) const {
  pipeline::Gate gate = co_await pipeline::authenticate_command_watch(
      settings_->authenticator(), call.head, nullptr, *ingress_->metrics);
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
  asio::any_io_executor strand = asio::make_strand(upgraded->stream.get_executor());
  // The TCP socket under the connection, kept for resetting a client that
  // stopped reading (it stays open while the session holds the stream).
  const int fd = upgraded->stream.has_transport() ? upgraded->stream.socket().native_handle() : -1;
  // Records of at most kRecordBytes, all of a write in one write of the
  // socket.
  if (auto* tls = upgraded->stream.tls()) {
    (void)SSL_set_max_send_fragment(tls->native_handle(), kRecordBytes);
    (void)SSL_clear_mode(tls->native_handle(), SSL_MODE_ENABLE_PARTIAL_WRITE);
  }
  // The bytes the server read past the request head come first.
  auto stream = std::make_unique<net::stream::PrefixedStream>(
      net::http1::byte_stream(std::move(upgraded->stream)), std::move(upgraded->buffered));
  // The connection's whole life, among the ingress's tasks (the drain joins
  // it); it holds the parts of the ingress it uses and the socket it
  // serves, so nothing it uses goes away under it.
  std::shared_ptr<const WatchIngress> shared = ingress_;
  auto& tasks = shared->drain->tasks();
  tasks.spawn(strand, run_command_watch(std::move(shared), hub_, std::move(*gate), strand, fd,
                                        stalled_client_, std::move(stream)));
  co_return sent;
}

std::shared_ptr<const CommandWatchHandler> install_command_watch(const services::Setup& setup,
                                                                 CommandWatchOptions options) {
  // With environment file access configured, its exec daemon port is the one.
  if (const auto& access = setup.settings->execd_access()) options.execd_port = access->port();
  const std::uint64_t memory = options.queue_memory_bytes != 0
                                   ? options.queue_memory_bytes
                                   : config::command_watch_default_queue_memory();
  setup.command_watch_queues->bound.store(memory, std::memory_order_relaxed);
  // The frame pools' spare blocks, all watches together: a sixteenth of it.
  setup.command_watch_queues->frame_spare_bound.store(memory / 16, std::memory_order_relaxed);
  auto ingress = std::make_shared<const WatchIngress>(WatchIngress{
      setup.streams, setup.drain, setup.command_watch_metrics, setup.command_watch_queues});
  auto handler = std::make_shared<const CommandWatchHandler>(std::move(ingress), setup.settings,
                                                             std::move(options));
  setup.families.with_handler(pipeline::Family::CommandWatch, handler);
  return handler;
}

}  // namespace qor::ingress::watch
