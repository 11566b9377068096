// Both WebSockets of a bridge: readers, timed writes, the frontend's opening.

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <cstring>

#include "async/tokens.hpp"
#include "ingress/bridge/link.hpp"
#include "ingress/bridge/upgrade_stream.hpp"

namespace qor::ingress::bridge {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;
using net::stream::StreamResult;

namespace {
using qor::async::kTuple;
}  // namespace

std::unique_ptr<PrefixedStream> prefixed_stream(std::unique_ptr<net::stream::ByteStream> stream,
                                                std::string buffered) {
  return std::make_unique<PrefixedStream>(std::move(stream), std::move(buffered));
}

// --- Wake ---------------------------------------------------------------------

asio::awaitable<void> Wake::wait(Clock::time_point until) {
  if (notified_) {
    notified_ = false;
    co_return;
  }
  timer_.expires_at(until);
  auto [ec] = co_await timer_.async_wait(kTuple);
  (void)ec;
  notified_ = false;
}

// --- Readers ------------------------------------------------------------------

asio::awaitable<void> read_side(std::shared_ptr<Side> side, Wake* consumer) {
  // Read a piece at a time, so that a message above the limit is refused as
  // soon as the limit is passed, as a read error, and the WebSocket layer
  // starts no closing handshake of its own for it.
  constexpr std::size_t kReadChunk = 65536;
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await side->ws->async_read_some(buffer, kReadChunk, kTuple);
    (void)n;
    if (side->stopped) co_return;
    side->last_activity = Clock::now();
    Inbound in;
    if (ec == websocket::error::closed) {
      in.kind = Inbound::Kind::Close;
      const auto code = side->ws->reason().code;
      if (code != websocket::close_code::none) in.close_code = static_cast<std::uint16_t>(code);
    } else if (ec == asio::error::eof) {
      in.kind = Inbound::Kind::End;
    } else if (ec) {
      in.kind = Inbound::Kind::Error;
      in.error = ec;
    } else if (buffer.size() > side->max_message) {
      in.kind = Inbound::Kind::Error;
      in.error = websocket::error::message_too_big;
    } else if (!side->ws->is_message_done()) {
      continue;
    } else if (side->ws->got_binary()) {
      in.kind = Inbound::Kind::Binary;
      buffer.consume(buffer.size());
    } else {
      in.kind = Inbound::Kind::Text;
      in.text = beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
      // Nothing of a large message is kept between reads.
      if (buffer.capacity() > kReadChunk) buffer.shrink_to_fit();
    }
    const bool last = in.kind != Inbound::Kind::Text && in.kind != Inbound::Kind::Binary;
    if (last) side->end = in;
    // One message waits in the inbox at most; the reader waits for room,
    // which holds the peer back through the transport.
    while (side->inbox.full() && !side->stopped) {
      co_await side->reader_wake.wait(Clock::time_point::max());
    }
    if (side->stopped) co_return;
    (void)side->inbox.try_send(std::move(in));
    if (consumer != nullptr) consumer->notify();
    if (last) co_return;
  }
}

void start_reader(const asio::any_io_executor& strand, std::shared_ptr<Side> side, Wake* consumer) {
  std::weak_ptr<Side> weak = side;
  side->ws->control_callback([weak](websocket::frame_type, beast::string_view) {
    if (auto s = weak.lock()) s->last_activity = Clock::now();
  });
  // Detached: the reader holds its side. `consumer` belongs to the owner's
  // queues, and the reader touches it only while the side is not stopped; the
  // owner stops the side, on this strand, before its queues go.
  asio::co_spawn(strand, read_side(std::move(side), consumer), asio::detached);
}

websocket::stream_base::timeout closing_timeout(Clock::duration closing) {
  websocket::stream_base::timeout limits{};
  limits.handshake_timeout =
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(closing);
  limits.idle_timeout = websocket::stream_base::none();
  limits.keep_alive_pings = false;
  return limits;
}

// --- Timed writes -------------------------------------------------------------

namespace {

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
    if (ec || state->done) return;
    state->fired = true;
    ws.next_layer().close();
  });
  return state;
}

}  // namespace

asio::awaitable<WriteOutcome> write_text(WebSocket& ws, std::string_view text,
                                         Clock::duration timeout) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto state = arm(ws, timer, timeout);
  ws.text(true);
  auto [ec, n] = co_await ws.async_write(asio::buffer(text.data(), text.size()), kTuple);
  (void)n;
  state->done = true;
  timer.cancel();
  co_return WriteOutcome{ec, state->fired};
}

asio::awaitable<WriteOutcome> write_ping(WebSocket& ws, Clock::duration timeout) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto state = arm(ws, timer, timeout);
  auto [ec] = co_await ws.async_ping({}, kTuple);
  state->done = true;
  timer.cancel();
  co_return WriteOutcome{ec, state->fired};
}

// --- The frontend's opening ---------------------------------------------------

asio::awaitable<std::shared_ptr<WebSocket>> open_frontend(
    const asio::any_io_executor& strand, std::unique_ptr<net::stream::ByteStream> stream) {
  PrefixedStream* prefixed = dynamic_cast<PrefixedStream*>(stream.get());
  if (prefixed == nullptr) {
    auto wrapped = prefixed_stream(std::move(stream), {});
    prefixed = wrapped.get();
    stream = std::move(wrapped);
  }
  auto ws = std::make_shared<WebSocket>(strand, std::move(stream));
  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = std::chrono::seconds(5);
  limits.idle_timeout = websocket::stream_base::none();
  limits.keep_alive_pings = false;
  ws->set_option(limits);
  // The message limit is the reader's (link.hpp): the layer keeps none.
  ws->read_message_max(0);
  ws->write_buffer_bytes(kWriteBufferBytes);
  ws->auto_fragment(false);
  // The server already answered the upgrade: the WebSocket layer is put into
  // its open state on a request of its own whose answer is dropped.
  beast::http::request<beast::http::empty_body> request;
  request.method(beast::http::verb::get);
  request.target("/");
  request.version(11);
  request.set(beast::http::field::host, "frontend");
  request.set(beast::http::field::connection, "Upgrade");
  request.set(beast::http::field::upgrade, "websocket");
  request.set(beast::http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  request.set(beast::http::field::sec_websocket_version, "13");
  prefixed->discard_writes(true);
  auto [ec] = co_await ws->async_accept(request, kTuple);
  prefixed->discard_writes(false);
  if (ec) {
    ws->next_layer().close();
    co_return nullptr;
  }
  co_return ws;
}

}  // namespace qor::ingress::bridge
