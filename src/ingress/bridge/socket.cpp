// Both WebSockets of a bridge: readers, timed writes, the frontend's opening.

#include <boost/asio/this_coro.hpp>

#include "async/task_group.hpp"
#include "async/tokens.hpp"
#include "ingress/bridge/link.hpp"
#include "ingress/bridge/upgrade_stream.hpp"

namespace qor::ingress::bridge {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {
using qor::async::kTuple;
}  // namespace

std::unique_ptr<PrefixedStream> prefixed_stream(std::unique_ptr<net::stream::ByteStream> stream,
                                                std::string buffered) {
  return std::make_unique<PrefixedStream>(std::move(stream), std::move(buffered));
}

// --- Wake ---------------------------------------------------------------------

asio::awaitable<void> Wake::wait(Clock::time_point until) {
  // A stored notify is used up without sleeping. Several notifies merge into this one flag, so
  // callers must look at all their sources after waking, not count wake-ups.
  if (notified_) {
    notified_ = false;
    co_return;
  }
  // Setting the expiry cancels any wait already pending on the timer, so a Wake serves one
  // sleeping loop at a time.
  timer_.expires_at(until);
  // Expiry and cancellation both resume here and the code is ignored; the caller finds out from
  // its own state why it woke.
  auto [ec] = co_await timer_.async_wait(kTuple);
  (void)ec;
  // Clears the notify that ended this sleep; left set, it would make the next wait return at once
  // for nothing.
  notified_ = false;
}

// --- Readers ------------------------------------------------------------------

asio::awaitable<void> read_side(std::shared_ptr<Side> side, Wake* consumer) {
  using Kind = WebSocket::Message::Kind;
  for (;;) {
    auto message = co_await side->ws->read();
    // The side may have been stopped during the read, in which case the message is dropped and the
    // activity time stays as it was.
    if (side->stopped) co_return;
    // Every frame counts as activity, pongs included.
    side->last_activity = Clock::now();
    Inbound in;
    switch (message.kind) {
      case Kind::Pong:
        // Goes straight to the next read: a pong has done its work by refreshing the activity time
        // and never takes the inbox slot.
        continue;
      case Kind::Text:
        in.kind = Inbound::Kind::Text;
        in.text = std::move(message.payload);
        break;
      case Kind::Binary:
        in.kind = Inbound::Kind::Binary;
        break;
      case Kind::Ping:
        in.kind = Inbound::Kind::Ping;
        in.text = std::move(message.payload);
        break;
      case Kind::Close:
        in.kind = Inbound::Kind::Close;
        in.close_code = message.close_code;
        break;
      case Kind::End:
        in.kind = Inbound::Kind::End;
        break;
      case Kind::Error:
        in.kind = Inbound::Kind::Error;
        in.error = message.error;
        break;
    }
    // Nothing useful can be read after one of these three, so the reader delivers it and then
    // ends.
    const bool last = in.kind == Inbound::Kind::Close || in.kind == Inbound::Kind::End ||
                      in.kind == Inbound::Kind::Error;
    // One message waits in the inbox at most; the reader waits for room,
    // which holds the peer back through the transport.
    while (side->inbox.full() && !side->stopped) {
      // With no deadline, only a notify ends this sleep. Taking a message from the inbox gives
      // one; code that sets `stopped` while the reader is parked here must notify reader_wake as
      // well.
      co_await side->reader_wake.wait(Clock::time_point::max());
    }
    if (side->stopped) co_return;
    (void)side->inbox.try_send(std::move(in));
    // The inbox is built without a receiver to wake, so its own send wakes nobody and the
    // consuming loop has to be notified here.
    if (consumer != nullptr) consumer->notify();
    if (last) co_return;
  }
}

void start_reader(async::TaskGroup& tasks, const asio::any_io_executor& strand,
                  std::shared_ptr<Side> side, Wake* consumer) {
  // The reader's coroutine holds its own share of the Side, which keeps the socket and inbox alive
  // for as long as it runs.
  tasks.spawn(strand, read_side(std::move(side), consumer));
}

// --- Timed writes -------------------------------------------------------------

namespace {

// Shared between a timed write and its timer handler. It lives on the heap because a cancelled
// handler can still run after the write's coroutine has returned.
struct Timed {
  bool fired = false;
  bool done = false;
};

// A timer that closes the byte stream under `ws` when `timeout` passes
// before the operation is done.
std::shared_ptr<Timed> arm(WebSocket& ws, asio::steady_timer& timer, Clock::duration timeout) {
  auto state = std::make_shared<Timed>();
  timer.expires_after(timeout);
  timer.async_wait([state, &ws](error_code ec) {
    // Cancelling gives an error code, but a handler already queued when the cancel comes still
    // arrives without one. The done flag catches that case, so a finished write never has its
    // stream closed and `ws` is not touched late.
    if (ec || state->done) return;
    state->fired = true;
    ws.close();
  });
  return state;
}

asio::awaitable<WriteOutcome> timed(WebSocket& ws, asio::awaitable<error_code> write,
                                    Clock::duration timeout) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto state = arm(ws, timer, timeout);
  // An awaitable does not start until it is awaited, so the write begins here, with the timer
  // already armed.
  const error_code ec = co_await std::move(write);
  // Set before the cancel, so that a handler the cancel can no longer stop finds the write
  // finished.
  state->done = true;
  timer.cancel();
  // If the timer fired, the outcome counts as failed whatever code the write itself returned.
  co_return WriteOutcome{ec, state->fired};
}

}  // namespace

// `text` is only viewed, so the caller must keep its buffer alive until the result is there; the
// same holds for the pong payload and the close reason below.
asio::awaitable<WriteOutcome> write_text(WebSocket& ws, std::string_view text,
                                         Clock::duration timeout) {
  auto write = ws.write_text(text);
  co_return co_await timed(ws, std::move(write), timeout);
}

asio::awaitable<WriteOutcome> write_ping(WebSocket& ws, Clock::duration timeout) {
  auto write = ws.write_ping();
  co_return co_await timed(ws, std::move(write), timeout);
}

asio::awaitable<WriteOutcome> write_pong(WebSocket& ws, std::string_view payload,
                                         Clock::duration timeout) {
  auto write = ws.write_pong(payload);
  co_return co_await timed(ws, std::move(write), timeout);
}

asio::awaitable<WriteOutcome> write_close(WebSocket& ws, std::uint16_t code,
                                          std::string_view reason, Clock::duration timeout) {
  auto write = ws.write_close(code, reason);
  co_return co_await timed(ws, std::move(write), timeout);
}

// --- The frontend's opening ---------------------------------------------------

asio::awaitable<std::shared_ptr<WebSocket>> open_frontend(
    const asio::any_io_executor&, std::unique_ptr<net::stream::ByteStream> stream) {
  // The server already answered the upgrade: the connection is open.
  co_return std::make_shared<WebSocket>(std::move(stream), WebSocket::Role::Server,
                                        WebSocket::Limits{kMaxMessageBytes, kMaxFrameBytes});
}

}  // namespace qor::ingress::bridge
