// The bytes on the wire: the socket's reads and writes, the sends of what
// nghttp2 queued, and the read, write and keep-alive loops.

#include "net/http2/connection_impl.hpp"

namespace qor::net::http2 {

awaitable<std::tuple<boost::system::error_code, std::size_t>> Connection::Impl::read_some(
    asio::mutable_buffer b) {
  if (auto* secure = tls.stream()) co_return co_await secure->async_read_some(b, kAsTuple);
  co_return co_await plain->async_read_some(b, kAsTuple);
}

awaitable<std::tuple<boost::system::error_code, std::size_t>> Connection::Impl::write_all(
    asio::const_buffer b) {
  if (auto* secure = tls.stream()) co_return co_await asio::async_write(*secure, b, kAsTuple);
  // The whole batch in one call: Asio's default hands the socket at most
  // 64 KiB per call, a send and a wake-up of the peer's reader more for
  // every batch above that.
  const auto whole_rest = [](const boost::system::error_code& ec, std::size_t) {
    return ec ? std::size_t{0} : std::numeric_limits<std::size_t>::max();
  };
  co_return co_await asio::async_write(*plain, b, whole_rest, kAsTuple);
}

void Connection::Impl::kick() {
  if (session && !failure && !nghttp2_session_want_write(session) &&
      nghttp2_session_want_read(session))
    return;
  if (round_end_flush) {
    // The round's end sends it with the rest; a long round sends every
    // kKicksPerSend kicks, so that the first requests of a round do not
    // wait for all of its handlers.
    if (++round_kicks < kKicksPerSend || !writer_parked || wire_pending || in_session) return;
    round_kicks = 0;
    if (!send_now()) wake_writer();
    return;
  }
  // On a one-thread loop what the round makes goes out at its end in one
  // send: a send per kick would cost a call per request where many
  // streams are busy. Elsewhere the woken write loop sends, and what the
  // handlers queued before it make goes in the same batch.
  if (writer_parked && !wire_pending && plain && !failure &&
      async::at_round_end(&Impl::flush_at_round_end, this)) {
    round_end_flush = shared_from_this();
    round_kicks = 1;
    return;
  }
  wake_writer();
}

void Connection::Impl::flush_at_round_end(void* arg) {
  const auto self = std::move(static_cast<Impl*>(arg)->round_end_flush);
  if (!self->send_now()) self->wake_writer();
}

void Connection::Impl::wake_writer() {
  // From here the loop owns `wire` (and what a direct send left in it): it
  // counts as running until it parks again, although it resumes only on a
  // later turn, so a kick meanwhile wakes it instead of sending past it.
  writer_parked = false;
  write_signal.notify();
}

bool Connection::Impl::send_now() {
  if (!writer_parked || wire_pending || in_session || failure || !plain || !session) return false;
  wire.clear();
  const auto filled = fill_wire();
  if (filled == Fill::Failed) return true;  // fail() woke the loop
  // A session that wants neither to read nor to write any more (its
  // GOAWAY is out) is ended by the loop.
  const auto done_here = [this, filled] {
    return filled == Fill::All &&
           (nghttp2_session_want_read(session) || nghttp2_session_want_write(session));
  };
  if (wire.empty()) return done_here();
  boost::system::error_code ec;
  const std::size_t sent = plain->send(asio::buffer(wire), 0, ec);
  if (!ec && sent == wire.size()) {
    wire.clear();
    return done_here();
  }
  // The loop writes the rest (and meets the error, if any).
  wire.erase(0, ec ? 0 : sent);
  wire_pending = true;
  return false;
}

Connection::Impl::Fill Connection::Impl::fill_wire() {
  in_session = true;
  for (;;) {
    const std::uint8_t* data = nullptr;
    auto n = nghttp2_session_mem_send(session, &data);
    if (n < 0) {
      in_session = false;
      fail(make_error(Http2ErrorKind::Protocol,
                      fmt::format("http2 error: {}", nghttp2_strerror(static_cast<int>(n)))));
      return Fill::Failed;
    }
    if (n == 0) {
      // The batch is over: no burst outlives it, so the streams held
      // back go on even when the burst's stream waits for window.
      end_burst();
      if (resume_held_back()) continue;
      break;
    }
    wire.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    if (burst_stream == 0) resume_held_back();
    if (wire.size() >= 256 * 1024) {
      in_session = false;
      return Fill::Batch;
    }
  }
  in_session = false;
  return Fill::All;
}

awaitable<void> Connection::Impl::read_loop(std::shared_ptr<Impl> self) {
  // Large enough to take what a busy peer queued in one call: each read
  // hands every stream its share at once, so a stream's reader wakes once
  // for several frames and passes them on in one write.
  std::vector<std::uint8_t> buf(256 * 1024);
  while (!failure) {
    auto io = co_await read_some(asio::buffer(buf));
    auto ec = std::get<0>(io);
    auto n = std::get<1>(io);
    if (failure) break;
    if (ec) {
      if (goaway_received)
        fail(goaway_error());
      else
        fail(make_error(Http2ErrorKind::Closed,
                        ec == asio::error::eof
                            ? "http2 error: connection closed by peer"
                            : fmt::format("connection error: {}", ec.message())));
      break;
    }
    in_session = true;
    auto rv = nghttp2_session_mem_recv(session, buf.data(), n);
    in_session = false;
    if (rv < 0) {
      fail(make_error(Http2ErrorKind::Protocol,
                      fmt::format("http2 error: {}", nghttp2_strerror(static_cast<int>(rv)))));
      break;
    }
    kick();
  }
  (void)self;
}

awaitable<void> Connection::Impl::write_loop(std::shared_ptr<Impl> self) {
  std::string& out = wire;
  while (!failure) {
    // What a direct send left goes first, then the frames ready now.
    if (!wire_pending) out.clear();
    wire_pending = false;
    if (fill_wire() == Fill::Failed) co_return;
    if (out.empty()) {
      if (!nghttp2_session_want_read(session) && !nghttp2_session_want_write(session)) {
        fail(goaway_received && goaway_code != NGHTTP2_NO_ERROR
                 ? goaway_error()
                 : make_error(Http2ErrorKind::Closed, "http2 error: connection closed"));
        break;
      }
      writer_parked = true;
      co_await write_signal.wait();
      writer_parked = false;
      continue;
    }
    auto written = co_await write_all(asio::buffer(out));
    auto ec = std::get<0>(written);
    if (ec && !failure)
      fail(make_error(Http2ErrorKind::Closed, fmt::format("connection error: {}", ec.message())));
  }
  (void)self;
}

awaitable<void> Connection::Impl::keepalive_loop(std::shared_ptr<Impl> self) {
  keepalive_timer.emplace(strand);
  while (!failure) {
    keepalive_timer->expires_after(settings.keepalive_interval);
    co_await keepalive_timer->async_wait(kAsTuple);
    if (failure) break;
    auto r = co_await ping_on_strand(settings.keepalive_timeout);
    if (!r && !failure) {
      fail(make_error(Http2ErrorKind::KeepaliveTimeout, "http2 error: keep-alive timed out",
                      NGHTTP2_SETTINGS_TIMEOUT));
    }
  }
  (void)self;
}

awaitable<Result<void>> Connection::Impl::ping_on_strand(std::chrono::milliseconds timeout) {
  if (failure) co_return std::unexpected(*failure);
  std::uint64_t key = next_ping++;
  std::uint8_t opaque[8];
  std::memcpy(opaque, &key, sizeof opaque);
  if (nghttp2_submit_ping(session, NGHTTP2_FLAG_NONE, opaque) != 0)
    co_return std::unexpected(
        make_error(Http2ErrorKind::Protocol, "http2 error: cannot send PING"));
  asio::steady_timer timer(strand);
  timer.expires_after(timeout);
  pings[key] = PingWaiter{false, &timer};
  kick();
  std::optional<Result<void>> result;
  while (!result) {
    co_await timer.async_wait(kAsTuple);
    auto state = co_await asio::this_coro::cancellation_state;
    if (pings[key].acked)
      result = Result<void>{};
    else if (failure)
      result = std::unexpected(*failure);
    else if (state.cancelled() != asio::cancellation_type::none)
      result = std::unexpected(make_error(Http2ErrorKind::Cancelled, "ping cancelled"));
    else if (asio::steady_timer::clock_type::now() >= timer.expiry())
      result = std::unexpected(make_error(Http2ErrorKind::KeepaliveTimeout,
                                          "http2 error: PING acknowledgement timed out",
                                          NGHTTP2_SETTINGS_TIMEOUT));
  }
  pings.erase(key);
  co_return *result;
}

}  // namespace qor::net::http2
