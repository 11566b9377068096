#include "net/http2/connection.hpp"

#include <fmt/format.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "async/on_strand.hpp"
#include "async/task_group.hpp"
#include "async/tokens.hpp"
#include "async/workers.hpp"
#include "net/http2/client_tls.hpp"

namespace qor::net::http2 {

using ::qor::async::on_strand;

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
// The connection's strand, held as an executor. Over an io_context's own
// executor the strand fits inside any_io_executor without a heap block; a
// strand over any_io_executor does not, and every stream operation handed to
// it would allocate for the conversion alone.
using Strand = asio::any_io_executor;
using IoStrand = asio::strand<asio::io_context::executor_type>;
using AnyStrand = asio::strand<asio::any_io_executor>;
using asio::awaitable;

namespace {

// The wake-up of the coroutines that wait on one strand for a stream's or the
// connection's state to change: the waiters of the moment wait on a timer
// that never expires, and a notify cancels their waits; every waiter
// re-checks its own condition. Touched on the connection's strand only, so
// a wait armed there cannot miss a notify, and neither allocates: a read or
// a write that has to wait costs one timer wait, not an event of its own.
class Wake {
 public:
  explicit Wake(const asio::any_io_executor& strand)
      : timer_(strand, asio::steady_timer::time_point::max()) {}
  Wake(const Wake&) = delete;
  Wake& operator=(const Wake&) = delete;
  // Whoever still waits wakes (the timer's end cancels the waits) and
  // re-checks.
  ~Wake() = default;

  void notify() {
    if (!armed_) return;  // nobody waits: nothing to wake
    armed_ = false;
    timer_.cancel();
  }
  // Waits for the next notify. False when the awaiting operation itself was
  // cancelled.
  awaitable<bool> wait() {
    armed_ = true;
    auto [ec] = co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;  // a notify and a cancellation both end the wait
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() == asio::cancellation_type::none;
  }

 private:
  asio::steady_timer timer_;
  bool armed_ = false;
};

}  // namespace

namespace {

constexpr auto kAsTuple = qor::async::kTuple;

// The most kicks a round holds back before it sends what they queued.
constexpr int kKicksPerSend = 8;

Strand connection_strand(const asio::any_io_executor& base) {
  if (const auto* io = base.target<asio::io_context::executor_type>()) {
    return asio::make_strand(*io);
  }
  using Tracked = decltype(asio::require(std::declval<asio::io_context::executor_type>(),
                                         asio::execution::outstanding_work.tracked));
  if (const auto* io = base.target<Tracked>())
    return asio::make_strand(io->context().get_executor());
  return asio::make_strand(base);
}

// A one-thread loop's own executor, without work tracking or a strand.
Strand serial_executor(const asio::any_io_executor& base) {
  if (const auto* io = base.target<asio::io_context::executor_type>()) return *io;
  using Tracked = decltype(asio::require(std::declval<asio::io_context::executor_type>(),
                                         asio::execution::outstanding_work.tracked));
  if (const auto* io = base.target<Tracked>()) return io->context().get_executor();
  return base;
}

Http2Error make_error(Http2ErrorKind kind, std::string message,
                      std::optional<std::uint32_t> code = {}) {
  return Http2Error{kind, code, std::move(message)};
}

// Received body bytes wait in fixed blocks taken from the connection's pool,
// so a DATA frame costs no allocation of its own once the pool is warm.
struct Block {
  static constexpr std::size_t kSize = 16 * 1024;
  std::array<char, kSize> bytes;
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t size() const { return end - begin; }
};

class BlockPool {
 public:
  std::unique_ptr<Block> take() {
    if (free_.empty()) return std::make_unique<Block>();
    auto block = std::move(free_.back());
    free_.pop_back();
    block->begin = block->end = 0;
    return block;
  }
  void give(std::unique_ptr<Block> block) {
    if (free_.size() < kMaxFree) free_.push_back(std::move(block));
  }

 private:
  static constexpr std::size_t kMaxFree = 64;  // 1 MiB kept at most
  std::vector<std::unique_ptr<Block>> free_;
};

}  // namespace

// The connections open on one execution context. A loop parked on a Wake is
// held by the Wake's event, not by the context, and the loop holds its
// connection, which holds the Wake: destroying the context would free
// neither. When the context shuts down, each connection still open on it
// fails, which hands its parked waiters to the context to be destroyed with
// it and empties its stream table.
namespace {
class OpenConnections : public asio::execution_context::service {
 public:
  inline static asio::execution_context::id id;
  explicit OpenConnections(asio::execution_context& context) : service(context) {}

  void add(const std::shared_ptr<Connection::Impl>& impl) {
    std::lock_guard lock(mutex_);
    if (open_.size() >= sweep_at_) {
      std::erase_if(open_, [](const auto& w) { return w.expired(); });
      sweep_at_ = std::max<std::size_t>(64, 2 * open_.size());
    }
    open_.push_back(impl);
  }

 private:
  void shutdown() override;

  std::mutex mutex_;
  std::vector<std::weak_ptr<Connection::Impl>> open_;
  std::size_t sweep_at_ = 64;
};
}  // namespace

class StreamState {
 public:
  explicit StreamState(std::shared_ptr<Connection::Impl> c);

  std::shared_ptr<Connection::Impl> conn;
  std::int32_t id = -1;

  // Request side.
  std::string send_buf;
  std::size_t send_off = 0;
  bool has_body = false;   // a data provider was attached
  bool send_end = false;   // the caller asked for END_STREAM
  bool send_done = false;  // END_STREAM went to nghttp2
  bool deferred = false;   // the data provider returned NGHTTP2_ERR_DEFERRED
  // Held back while another stream's burst goes out (see Impl::read_body);
  // the write loop, not a writer, resumes it.
  bool awaits_turn = false;

  // Response side.
  bool in_head_block = false;
  ResponseHead building;
  bool head_ready = false;
  ResponseHead head;
  Headers trailers;
  std::deque<std::unique_ptr<Block>> chunks;
  std::size_t buffered = 0;  // bytes in `chunks`
  bool eof = false;

  std::optional<std::uint32_t> peer_reset;  // RST_STREAM code received
  bool local_reset = false;
  bool closed = false;  // nghttp2 closed the stream
  std::optional<Http2Error> error;
  // The request's HEADERS went out; until then the stream waits for a slot
  // under the peer's concurrent-stream limit. Read from any thread.
  std::atomic<bool> request_sent{false};

  Wake signal;
  // Called once, where the connection runs, as soon as a read would not
  // wait (see Stream::when_readable), and dropped as it is called.
  std::move_only_function<void()> readable;

  // Wakes the stream's waiters, and calls `readable` when a read would not
  // wait now.
  void notify();

  std::size_t pending_send() const { return send_buf.size() - send_off; }
  std::size_t unread() const { return buffered; }
  void drop_unread() {
    chunks.clear();
    buffered = 0;
  }
};

class Connection::Impl : public std::enable_shared_from_this<Impl> {
 public:
  Impl(asio::any_io_executor ex, Settings s)
      : strand(s.serial_executor ? serial_executor(ex) : connection_strand(ex)),
        settings(std::move(s)),
        resolver(strand),
        write_signal(strand),
        closed_signal(strand) {}

  ~Impl() {
    if (session) nghttp2_session_del(session);
  }

  Strand strand;
  // The read, write and keep-alive loops.
  async::TaskGroup loops{"qor_net_http2"};
  Settings settings;
  tcp::resolver resolver;
  std::optional<tcp::socket> plain;
  // Set up once the socket is connected, when the settings ask for TLS.
  detail::ClientTls tls;
  nghttp2_session* session = nullptr;
  BlockPool blocks;

  // The stream whose DATA frames go out back to back, and how much it sent
  // in this burst; the streams held back meanwhile (see read_body).
  std::int32_t burst_stream = 0;
  std::size_t burst_bytes = 0;
  std::vector<std::int32_t> held_back;
  // What the write loop sends next; DATA payloads are appended to it
  // directly (send_data).
  std::string wire;
  // `wire` starts with bytes a direct send (send_now) left for the loop.
  bool wire_pending = false;
  // The write loop waits for work, with nothing of its own in flight.
  bool writer_parked = false;
  // nghttp2 is running (mem_recv, mem_send): its callbacks may not drive
  // the session again.
  bool in_session = false;
  // A send at the end of the loop's round is due (flush_at_round_end); it
  // holds the connection until then.
  std::shared_ptr<Impl> round_end_flush;
  // Kicks since the round's last send (see kick).
  int round_kicks = 0;

  std::unordered_map<std::int32_t, std::shared_ptr<StreamState>> streams;
  // Streams failed before their request went out (fail_waiting_streams).
  std::vector<std::shared_ptr<StreamState>> never_started;
  Wake write_signal;
  Wake closed_signal;
  std::optional<Http2Error> failure;
  bool goaway_received = false;
  std::uint32_t goaway_code = 0;
  std::int32_t goaway_last_id = 0;
  bool handle_dropped = false;
  bool closing = false;

  struct PingWaiter {
    bool acked = false;
    asio::steady_timer* timer = nullptr;
  };
  std::uint64_t next_ping = 1;
  std::map<std::uint64_t, PingWaiter> pings;

  std::optional<asio::steady_timer> keepalive_timer;  // cancelled by fail()

  std::atomic<bool> usable{false};
  std::atomic<std::size_t> active{0};
  std::atomic<std::uint32_t> remote_max_streams{0xffffffffu};

  // ---- socket helpers -------------------------------------------------------

  awaitable<std::tuple<boost::system::error_code, std::size_t>> read_some(asio::mutable_buffer b) {
    if (auto* secure = tls.stream()) co_return co_await secure->async_read_some(b, kAsTuple);
    co_return co_await plain->async_read_some(b, kAsTuple);
  }
  awaitable<std::tuple<boost::system::error_code, std::size_t>> write_all(asio::const_buffer b) {
    if (auto* secure = tls.stream()) co_return co_await asio::async_write(*secure, b, kAsTuple);
    // The whole batch in one call: Asio's default hands the socket at most
    // 64 KiB per call, a send and a wake-up of the peer's reader more for
    // every batch above that.
    const auto whole_rest = [](const boost::system::error_code& ec, std::size_t) {
      return ec ? std::size_t{0} : std::numeric_limits<std::size_t>::max();
    };
    co_return co_await asio::async_write(*plain, b, whole_rest, kAsTuple);
  }
  void close_socket() {
    boost::system::error_code ec;
    if (auto* secure = tls.stream()) secure->lowest_layer().close(ec);
    if (plain) plain->close(ec);
    resolver.cancel();
  }

  Http2Error goaway_error() const {
    return make_error(Http2ErrorKind::GoAway,
                      fmt::format("http2 error: connection closed by peer with GOAWAY: {}",
                                  error_code_name(goaway_code)),
                      goaway_code);
  }
  // The failure of a stream the peer's GOAWAY left unprocessed.
  Http2Error unprocessed_error() const {
    Http2Error e = goaway_error();
    e.unprocessed = true;
    return e;
  }
  bool beyond_goaway(std::int32_t stream_id) const {
    return goaway_received && stream_id > goaway_last_id;
  }

  // Ends the connection: every open stream and waiter fails with `e`.
  void fail(Http2Error e) {
    if (failure) return;
    failure = std::move(e);
    usable = false;
    close_socket();
    auto open = std::move(streams);
    streams.clear();
    // nghttp2 goes with the connection: nothing refers to these any more.
    never_started.clear();
    for (auto& [id, st] : open) {
      st->closed = true;
      if (!st->error && !st->eof) st->error = beyond_goaway(id) ? unprocessed_error() : *failure;
      if (!st->send_done) st->send_done = true;
      st->notify();
    }
    active = 0;
    for (auto& [k, p] : pings)
      if (p.timer) p.timer->cancel();
    if (keepalive_timer) keepalive_timer->cancel();
    closed_signal.notify();
    write_signal.notify();
  }

  // Wakes the write loop when it has something to send, or when the session
  // wants neither to read nor to write any more (the loop then ends the
  // connection). Credit handed back below nghttp2's threshold queues no
  // WINDOW_UPDATE, and a frame received may queue no answer: waking the loop
  // for those cost a hand-off and a re-armed wait for nothing.
  void kick() {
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

  static void flush_at_round_end(void* arg) {
    const auto self = std::move(static_cast<Impl*>(arg)->round_end_flush);
    if (!self->send_now()) self->wake_writer();
  }

  void wake_writer() {
    // From here the loop owns `wire` (and what a direct send left in it): it
    // counts as running until it parks again, although it resumes only on a
    // later turn, so a kick meanwhile wakes it instead of sending past it.
    writer_parked = false;
    write_signal.notify();
  }

  // The frames ready go out from the end of the loop's round while the
  // write loop is parked: one non-blocking send instead of waking the loop
  // and handing its write's completion back, each a turn of the event loop. Plain connections only
  // (TLS records are the stream's). False when the loop has to go on: bytes
  // a full socket left over, more than one batch, an error, or a session
  // that wants to end.
  bool send_now() {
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

  enum class Fill { All, Batch, Failed };
  // Appends the session's frames to `wire`, up to a batch of 256 KiB
  // (Batch: more may be ready).
  Fill fill_wire() {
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

  void notify_all_streams() {
    for (auto& [id, st] : streams) st->notify();
  }

  void maybe_finish() {
    if (handle_dropped && streams.empty() && !closing && !failure) begin_close();
  }

  void begin_close() {
    if (closing || failure) return;
    closing = true;
    usable = false;
    nghttp2_session_terminate_session(session, NGHTTP2_NO_ERROR);
    kick();
  }

  void release_credit(StreamState& st, std::size_t n) {
    if (n == 0 || failure) return;
    if (st.closed)
      nghttp2_session_consume_connection(session, n);
    else
      nghttp2_session_consume(session, st.id, n);
    kick();
  }

  void reset_stream(StreamState& st, std::uint32_t code) {
    if (st.id < 0 || st.closed || failure) return;
    // Both directions are complete (our END_STREAM may still be queued
    // behind other frames): the exchange ended, nothing is abandoned, and
    // the stream closes by itself once that frame is out.
    if (st.eof && (st.send_done || (st.send_end && st.pending_send() == 0))) return;
    st.local_reset = true;
    if (!st.error) st.error = make_error(Http2ErrorKind::Cancelled, "stream cancelled", code);
    std::size_t unread = st.unread();
    st.drop_unread();
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, st.id, code);
    release_credit(st, unread);
    st.notify();
    kick();
  }

  // ---- loops ----------------------------------------------------------------

  awaitable<void> read_loop(std::shared_ptr<Impl> self) {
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

  awaitable<void> write_loop(std::shared_ptr<Impl> self) {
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

  awaitable<void> keepalive_loop(std::shared_ptr<Impl> self) {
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

  awaitable<Result<void>> ping_on_strand(std::chrono::milliseconds timeout) {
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

  // ---- nghttp2 callbacks ----------------------------------------------------

  static StreamState* stream_of(nghttp2_session* s, std::int32_t id) {
    return static_cast<StreamState*>(nghttp2_session_get_stream_user_data(s, id));
  }

  static int on_begin_headers(nghttp2_session* s, const nghttp2_frame* frame, void*) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    auto* st = stream_of(s, frame->hd.stream_id);
    if (!st) return 0;
    if (!st->head_ready) {
      st->in_head_block = true;
      st->building = ResponseHead{};
    } else {
      st->in_head_block = false;
    }
    return 0;
  }

  static int on_header(nghttp2_session* s, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                       std::uint8_t, void*) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    auto* st = stream_of(s, frame->hd.stream_id);
    if (!st) return 0;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (st->in_head_block) {
      if (n == ":status") {
        int code = 0;
        for (char c : v) code = code * 10 + (c - '0');
        st->building.status = code;
      } else if (!n.starts_with(':')) {
        st->building.headers.push_back({std::string(n), std::string(v)});
      }
    } else if (!n.starts_with(':')) {
      st->trailers.push_back({std::string(n), std::string(v)});
    }
    return 0;
  }

  static int on_frame_recv(nghttp2_session* s, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Impl*>(user);
    switch (frame->hd.type) {
      case NGHTTP2_HEADERS: {
        auto* st = stream_of(s, frame->hd.stream_id);
        if (!st) break;
        if (st->in_head_block) {
          st->in_head_block = false;
          if (st->building.status >= 200 || st->building.status < 100) {
            st->head = std::move(st->building);
            st->head_ready = true;
          }
        }
        if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) st->eof = true;
        st->notify();
        break;
      }
      case NGHTTP2_DATA: {
        auto* st = stream_of(s, frame->hd.stream_id);
        if (st && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
          st->eof = true;
          st->notify();
        }
        break;
      }
      case NGHTTP2_RST_STREAM: {
        auto* st = stream_of(s, frame->hd.stream_id);
        if (st) st->peer_reset = frame->rst_stream.error_code;
        break;
      }
      case NGHTTP2_GOAWAY:
        self->goaway_received = true;
        self->goaway_code = frame->goaway.error_code;
        self->goaway_last_id = frame->goaway.last_stream_id;
        self->usable = false;
        self->fail_waiting_streams(s);
        break;
      case NGHTTP2_SETTINGS:
        if (!(frame->hd.flags & NGHTTP2_FLAG_ACK)) {
          self->remote_max_streams =
              nghttp2_session_get_remote_settings(s, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
          self->notify_all_streams();  // the initial window may have changed
        }
        break;
      case NGHTTP2_WINDOW_UPDATE:
        // Writers waiting for send window (write_some) look again.
        if (frame->hd.stream_id == 0) {
          self->notify_all_streams();
        } else if (auto* st = stream_of(s, frame->hd.stream_id)) {
          st->notify();
        }
        break;
      case NGHTTP2_PING:
        if (frame->hd.flags & NGHTTP2_FLAG_ACK) {
          std::uint64_t key;
          std::memcpy(&key, frame->ping.opaque_data, sizeof key);
          auto it = self->pings.find(key);
          if (it != self->pings.end()) {
            it->second.acked = true;
            if (it->second.timer) it->second.timer->cancel();
          }
        }
        break;
      default:
        break;
    }
    return 0;
  }

  static int on_data_chunk(nghttp2_session* s, std::uint8_t, std::int32_t stream_id,
                           const std::uint8_t* data, std::size_t len, void* user) {
    auto* st = stream_of(s, stream_id);
    if (!st || st->local_reset) {
      nghttp2_session_consume(s, stream_id, len);
      return 0;
    }
    if (len == 0) return 0;
    auto& pool = static_cast<Impl*>(user)->blocks;
    st->buffered += len;
    while (len > 0) {
      if (st->chunks.empty() || st->chunks.back()->end == Block::kSize) {
        st->chunks.push_back(pool.take());
      }
      auto& block = *st->chunks.back();
      const std::size_t n = std::min(len, Block::kSize - block.end);
      std::memcpy(block.bytes.data() + block.end, data, n);
      block.end += n;
      data += n;
      len -= n;
    }
    st->notify();
    return 0;
  }

  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    auto* self = static_cast<Impl*>(user);
    if (auto it = self->streams.find(frame->hd.stream_id); it != self->streams.end())
      it->second->request_sent.store(true);
    return 0;
  }

  // After a GOAWAY: the streams still waiting for a slot (their request not
  // sent, so the peer has not opened them) will never start on this
  // connection, whatever else it carries on. They fail now as unprocessed;
  // nghttp2 drops their queued requests once it gets to them. Their state
  // stays alive with the connection, since those requests still point at it.
  void fail_waiting_streams(nghttp2_session* s) {
    std::vector<std::int32_t> waiting;
    for (const auto& [id, st] : streams) {
      if (!st->request_sent.load() && beyond_goaway(id) &&
          nghttp2_session_find_stream(s, id) == nullptr)
        waiting.push_back(id);
    }
    for (auto id : waiting) {
      auto it = streams.find(id);
      auto st = it->second;
      streams.erase(it);
      st->closed = true;
      st->send_done = true;
      if (!st->error) st->error = unprocessed_error();
      st->notify();
      never_started.push_back(std::move(st));
    }
    active = streams.size();
  }

  static int on_stream_close(nghttp2_session* s, std::int32_t stream_id, std::uint32_t code,
                             void* user) {
    auto* self = static_cast<Impl*>(user);
    auto it = self->streams.find(stream_id);
    if (it == self->streams.end()) return 0;
    auto st = it->second;
    st->closed = true;
    st->send_done = true;
    if (self->burst_stream == stream_id) self->end_burst();
    if (!st->error && !(st->eof && code == NGHTTP2_NO_ERROR)) {
      if (st->local_reset) {
        st->error = make_error(Http2ErrorKind::Cancelled, "stream cancelled", code);
      } else if (self->beyond_goaway(stream_id)) {
        st->error = self->unprocessed_error();
      } else if (st->peer_reset) {
        st->error = make_error(Http2ErrorKind::StreamReset,
                               fmt::format("http2 error: stream reset by peer with {}",
                                           error_code_name(*st->peer_reset)),
                               *st->peer_reset);
        st->error->unprocessed = *st->peer_reset == NGHTTP2_REFUSED_STREAM;
      } else if (!st->eof) {
        st->error =
            make_error(Http2ErrorKind::Protocol,
                       fmt::format("http2 error: stream error: {}", error_code_name(code)), code);
      }
    }
    // Credit for bytes nobody will read any more goes back to the connection.
    (void)s;
    self->streams.erase(it);
    self->active = self->streams.size();
    st->notify();
    self->maybe_finish();
    return 0;
  }

  // The most DATA one stream sends back to back while others wait.
  static constexpr std::size_t kBurst = 256 * 1024;

  // The frames of several streams with bytes to send go out in bursts of one
  // stream each rather than a frame of each in turn: a peer that reads the
  // connection in large pieces then finds one stream's bytes together and
  // passes them on with one write instead of one per stream (a relay's
  // writes to its targets, and the wake-ups of their readers, are most of
  // its cost per byte). A burst ends when its stream has nothing more, after
  // kBurst bytes, or with the write loop's batch (a stream out of window
  // keeps nobody waiting).
  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* /*buf*/,
                           std::size_t length, std::uint32_t* flags, nghttp2_data_source* source,
                           void* user) {
    auto* self = static_cast<Impl*>(user);
    auto* st = static_cast<StreamState*>(source->ptr);
    std::size_t avail = st->pending_send();
    if (avail == 0) {
      if (self->burst_stream == st->id) self->end_burst();
      if (st->send_end) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        st->send_done = true;
        st->notify();
        return 0;
      }
      st->deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    if (self->burst_stream != 0 && self->burst_stream != st->id) {
      st->awaits_turn = true;
      self->held_back.push_back(st->id);
      return NGHTTP2_ERR_DEFERRED;
    }
    self->burst_stream = st->id;
    const std::size_t n = std::min(avail, length);
    self->burst_bytes += n;
    if (n == avail) {
      if (st->send_end) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        st->send_done = true;
      }
      self->end_burst();
    } else if (self->burst_bytes >= kBurst) {
      self->end_burst();
    }
    // The payload goes from the stream's buffer straight to the write
    // loop's (send_data) instead of through nghttp2's frame buffer first:
    // one copy of every uploaded byte fewer.
    *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
    return static_cast<ssize_t>(n);
  }

  // The DATA frame read_body sized, called from nghttp2_session_mem_send in
  // frame order: its header, then the payload, appended to what the write
  // loop sends next; the bytes leave the stream's buffer.
  static int send_data(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* framehd,
                       std::size_t length, nghttp2_data_source* source, void* user) {
    auto* self = static_cast<Impl*>(user);
    auto* st = static_cast<StreamState*>(source->ptr);
    self->wire.append(reinterpret_cast<const char*>(framehd), 9);
    const std::size_t padlen = frame->data.padlen;
    if (padlen > 0) self->wire.push_back(static_cast<char>(padlen - 1));
    self->wire.append(st->send_buf, st->send_off, length);
    if (padlen > 1) self->wire.append(padlen - 1, '\0');
    st->send_off += length;
    if (st->send_off == st->send_buf.size()) {
      st->send_buf.clear();
      st->send_off = 0;
    } else if (st->send_off > 64 * 1024 && st->send_off * 2 > st->send_buf.size()) {
      st->send_buf.erase(0, st->send_off);
      st->send_off = 0;
    }
    st->notify();
    return 0;
  }

  void end_burst() {
    burst_stream = 0;
    burst_bytes = 0;
  }

  // Puts the streams held back for a burst into the send queue again; false
  // when there were none. Outside nghttp2's callbacks only.
  bool resume_held_back() {
    if (held_back.empty()) return false;
    for (const auto id : held_back) {
      auto it = streams.find(id);
      if (it == streams.end() || !it->second->awaits_turn) continue;
      it->second->awaits_turn = false;
      nghttp2_session_resume_data(session, id);
    }
    held_back.clear();
    return true;
  }

  // ---- opening --------------------------------------------------------------

  Result<void> start_session() {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &Impl::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &Impl::on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Impl::on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Impl::on_data_chunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Impl::on_stream_close);
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &Impl::on_frame_send);
    nghttp2_session_callbacks_set_send_data_callback(cbs, &Impl::send_data);
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    nghttp2_option_set_no_auto_window_update(opt, 1);
    int rv = nghttp2_session_client_new2(&session, cbs, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) return std::unexpected(make_error(Http2ErrorKind::Protocol, nghttp2_strerror(rv)));
    nghttp2_settings_entry iv[] = {
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, settings.initial_window_size},
        {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, settings.max_frame_size},
    };
    rv = nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, iv, std::size(iv));
    if (rv != 0)
      return std::unexpected(
          make_error(Http2ErrorKind::InvalidArgument,
                     fmt::format("invalid HTTP/2 settings: {}", nghttp2_strerror(rv))));
    if (settings.connection_window_size > 65535) {
      rv = nghttp2_session_set_local_window_size(
          session, NGHTTP2_FLAG_NONE, 0,
          static_cast<std::int32_t>(settings.connection_window_size));
      if (rv != 0)
        return std::unexpected(
            make_error(Http2ErrorKind::InvalidArgument,
                       fmt::format("invalid connection window: {}", nghttp2_strerror(rv))));
    }
    return {};
  }

  awaitable<Result<void>> open(const ConnectTarget& target) {
    auto self = shared_from_this();
    asio::steady_timer watchdog(strand);
    watchdog.expires_after(settings.handshake_timeout);
    std::weak_ptr<Impl> weak = self;
    watchdog.async_wait([weak](boost::system::error_code ec) {
      if (ec) return;
      if (auto p = weak.lock())
        p->fail(make_error(Http2ErrorKind::HandshakeTimeout,
                           "http2 error: connection handshake timed out"));
    });
    auto r = co_await open_inner(target);
    watchdog.cancel();
    if (failure) co_return std::unexpected(*failure);
    if (!r) {
      fail(r.error());
      co_return r;
    }
    usable = true;
    co_return r;
  }

  awaitable<Result<void>> open_inner(const ConnectTarget& target) {
    auto self = shared_from_this();
    auto resolved =
        co_await resolver.async_resolve(target.host, std::to_string(target.port), kAsTuple);
    auto rec = std::get<0>(resolved);
    auto endpoints = std::get<1>(resolved);
    if (failure) co_return std::unexpected(*failure);
    if (rec)
      co_return std::unexpected(make_error(
          Http2ErrorKind::Connect,
          fmt::format("connect to {}:{} failed: {}", target.host, target.port, rec.message())));
    plain.emplace(strand);
    auto connected = co_await asio::async_connect(*plain, endpoints, kAsTuple);
    auto cec = std::get<0>(connected);
    if (failure) co_return std::unexpected(*failure);
    if (cec)
      co_return std::unexpected(make_error(
          Http2ErrorKind::Connect,
          fmt::format("connect to {}:{} failed: {}", target.host, target.port, cec.message())));
    boost::system::error_code ec;
    plain->set_option(tcp::no_delay(true), ec);
    // Direct sends (send_now) never wait; the loops' operations are
    // asynchronous either way.
    if (!settings.tls) plain->non_blocking(true, ec);
    if (settings.tls) {
      if (auto r = tls.start(*settings.tls, target.host, plain); !r) co_return r;
      auto shaken = co_await tls.handshake();
      if (failure) co_return std::unexpected(*failure);
      if (!shaken) co_return shaken;
    }
    if (auto r = start_session(); !r) co_return r;
    // The connection's own loops: `fail` closes the socket and cancels the
    // keep-alive timer, which ends all three; the handle's end begins that
    // close.
    loops.spawn(strand, read_loop(self));
    loops.spawn(strand, write_loop(self));
    if (settings.verify_with_ping) {
      // The watchdog of `open` bounds this wait.
      auto r = co_await ping_on_strand(std::chrono::hours(24));
      if (!r) co_return r;
    }
    if (settings.keepalive_interval.count() > 0) loops.spawn(strand, keepalive_loop(self));
    Result<void> started;
    co_return started;
  }

  awaitable<Result<Stream>> open_stream(Request& req) {
    if (failure) co_return std::unexpected(*failure);
    if (goaway_received) co_return std::unexpected(unprocessed_error());
    if (closing || handle_dropped)
      co_return std::unexpected(
          make_error(Http2ErrorKind::Closed, "http2 error: connection is closing"));
    std::vector<nghttp2_nv> nva;
    auto add = [&](const std::string& n, const std::string& v) {
      nva.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
                               reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())),
                               n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
    };
    static const std::string kMethod = ":method", kScheme = ":scheme", kAuthority = ":authority",
                             kPath = ":path";
    add(kMethod, req.method);
    if (req.method != "CONNECT") {
      add(kScheme, req.scheme);
      add(kPath, req.path);
    }
    add(kAuthority, req.authority);
    for (const auto& h : req.headers) {
      if (!nghttp2_check_header_name(reinterpret_cast<const std::uint8_t*>(h.name.data()),
                                     h.name.size()) ||
          !nghttp2_check_header_value(reinterpret_cast<const std::uint8_t*>(h.value.data()),
                                      h.value.size()) ||
          h.name.starts_with(':'))
        co_return std::unexpected(make_error(Http2ErrorKind::InvalidArgument,
                                             fmt::format("invalid header field {:?}", h.name)));
      add(h.name, h.value);
    }
    auto st = std::make_shared<StreamState>(shared_from_this());
    nghttp2_data_provider provider{};
    provider.source.ptr = st.get();
    provider.read_callback = &Impl::read_body;
    const bool headers_only = req.end_stream && req.body.empty();
    st->has_body = !headers_only;
    st->send_buf = std::move(req.body);
    st->send_end = req.end_stream;
    if (headers_only) st->send_done = true;
    auto id = nghttp2_submit_request(session, nullptr, nva.data(), nva.size(),
                                     headers_only ? nullptr : &provider, st.get());
    if (id < 0) {
      if (id == NGHTTP2_ERR_STREAM_ID_NOT_AVAILABLE) {
        usable = false;
        co_return std::unexpected(
            make_error(Http2ErrorKind::Closed, "http2 error: stream ids exhausted"));
      }
      co_return std::unexpected(make_error(Http2ErrorKind::InvalidArgument,
                                           fmt::format("http2 error: {}", nghttp2_strerror(id))));
    }
    st->id = id;
    streams.emplace(id, st);
    active = streams.size();
    kick();
    co_return Stream(std::move(st));
  }
};

StreamState::StreamState(std::shared_ptr<Connection::Impl> c)
    : conn(std::move(c)), signal(conn->strand) {}

namespace {
// No thread runs the context any more, so each connection is touched here
// alone. The timers of its PING waits lived in coroutine frames the context
// may have destroyed already: they are forgotten, not cancelled.
void OpenConnections::shutdown() {
  std::vector<std::weak_ptr<Connection::Impl>> open;
  {
    std::lock_guard lock(mutex_);
    open.swap(open_);
  }
  for (const auto& weak : open) {
    if (auto impl = weak.lock()) {
      impl->pings.clear();
      impl->fail(make_error(Http2ErrorKind::Closed, "http2 error: connection closed"));
    }
  }
}
}  // namespace

// ---- Stream -------------------------------------------------------------------
//
// Every operation runs as a coroutine on the connection's strand. They are
// spawned as plain coroutines with their arguments (never as capturing
// lambdas: see "Coroutine rules" in docs/development.md).

namespace {

// A connection on a one-thread loop (its executor is the loop's own) and a
// caller on the same loop, on its own executor or a strand over it: the one
// thread already keeps them apart, so the caller may touch the connection
// itself. Anything else must hand its work over.
bool same_loop(const asio::any_io_executor& caller, const Strand& connection) {
  const auto* loop = connection.target<asio::io_context::executor_type>();
  return loop != nullptr && &asio::query(caller, asio::execution::context) == &loop->context();
}

// Runs `op` on the connection's strand. A caller already on that strand
// awaits it directly: no hand-off, no relay, no coroutine of its own.
template <class T>
awaitable<T> on_conn(const Strand& strand, awaitable<T> op) {
  auto executor = co_await asio::this_coro::executor;
  if (executor == strand || same_loop(executor, strand)) co_return co_await std::move(op);
  if (const auto* io = strand.target<IoStrand>()) co_return co_await on_strand(*io, std::move(op));
  if (const auto* any = strand.target<AnyStrand>())
    co_return co_await on_strand(*any, std::move(op));
  // A one-thread loop's own executor, reached from elsewhere: a strand over
  // it is as serial as the loop itself.
  if (const auto* io = strand.target<asio::io_context::executor_type>()) {
    const auto serial = asio::make_strand(*io);
    co_return co_await on_strand(serial, std::move(op));
  }
  const auto serial = asio::make_strand(strand);
  co_return co_await on_strand(serial, std::move(op));
}

Http2Error no_stream() {
  return make_error(Http2ErrorKind::InvalidArgument, "empty stream handle");
}

awaitable<Result<void>> stream_write(std::shared_ptr<StreamState> st, std::string data,
                                     bool end_stream) {
  auto& c = *st->conn;
  if (st->error) co_return std::unexpected(*st->error);
  if (!st->has_body || st->send_end || st->send_done)
    co_return std::unexpected(
        make_error(Http2ErrorKind::InvalidArgument, "request body already ended"));
  st->send_buf.append(data);
  if (end_stream) st->send_end = true;
  if (st->deferred) {
    st->deferred = false;
    nghttp2_session_resume_data(c.session, st->id);
  }
  c.kick();
  while (st->pending_send() > c.settings.stream_send_buffer && !st->error && !st->closed) {
    bool woke = co_await st->signal.wait();
    if (!woke) co_return std::unexpected(make_error(Http2ErrorKind::Cancelled, "write cancelled"));
  }
  if (st->error) co_return std::unexpected(*st->error);
  Result<void> done;
  co_return done;
}

// One step of write_some, on the connection's strand: the outcome, or
// nothing when the stream must wait for window or for its queue to drain.
std::optional<Result<std::size_t>> write_some_now(StreamState& st, std::span<const char> data) {
  auto& c = *st.conn;
  if (st.error) return std::unexpected(*st.error);
  if (!st.has_body || st.send_end || st.send_done)
    return std::unexpected(
        make_error(Http2ErrorKind::InvalidArgument, "request body already ended"));
  if (data.empty()) return std::size_t{0};
  if (st.closed)
    return std::unexpected(make_error(Http2ErrorKind::Closed, "http2 error: stream closed"));
  // Bytes still queued count against the window they will take, so the
  // stream never holds more than the peer granted; up to the send buffer
  // they may queue behind earlier ones, which lets the write loop send one
  // stream's bytes in bursts (see read_body).
  const std::size_t pending = st.pending_send();
  if (pending == 0 || pending < c.settings.stream_send_buffer) {
    std::int64_t granted =
        std::min<std::int64_t>(nghttp2_session_get_stream_remote_window_size(c.session, st.id),
                               nghttp2_session_get_remote_window_size(c.session)) -
        static_cast<std::int64_t>(pending);
    if (granted > 0) {
      std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(granted), data.size());
      st.send_buf.append(data.data(), n);
      if (st.deferred) {
        st.deferred = false;
        nghttp2_session_resume_data(c.session, st.id);
      }
      c.kick();
      return n;
    }
  }
  return std::nullopt;
}

awaitable<Result<std::size_t>> stream_write_some(std::shared_ptr<StreamState> st,
                                                 std::span<const char> data) {
  for (;;) {
    if (auto done = write_some_now(*st, data)) co_return std::move(*done);
    bool woke = co_await st->signal.wait();
    if (!woke) co_return std::unexpected(make_error(Http2ErrorKind::Cancelled, "write cancelled"));
  }
}

awaitable<Result<void>> stream_shutdown(std::shared_ptr<StreamState> st) {
  if (st->send_end || st->send_done || !st->has_body) {
    Result<void> done;
    co_return done;
  }
  if (st->error) co_return std::unexpected(*st->error);
  st->send_end = true;
  if (st->deferred) {
    st->deferred = false;
    nghttp2_session_resume_data(st->conn->session, st->id);
  }
  st->conn->kick();
  Result<void> done;
  co_return done;
}

awaitable<Result<ResponseHead>> stream_response(std::shared_ptr<StreamState> st) {
  for (;;) {
    if (st->head_ready) co_return st->head;
    if (st->error) co_return std::unexpected(*st->error);
    if (st->eof || st->closed)
      co_return std::unexpected(
          make_error(Http2ErrorKind::Protocol, "http2 error: stream ended without a response"));
    bool woke = co_await st->signal.wait();
    if (!woke)
      co_return std::unexpected(make_error(Http2ErrorKind::Cancelled, "response wait cancelled"));
  }
}

// Waits until body bytes, the end or an error are there. A local reset wins
// over buffered bytes; a peer failure is reported after them.
// Whether body bytes, the end or an error are there (await_body's test):
// true for bytes, false at the end, the error, or nothing when the reader
// must wait.
std::optional<Result<bool>> body_now(StreamState& st) {
  if (st.error && st.local_reset) return std::unexpected(*st.error);
  if (!st.chunks.empty()) return true;
  if (st.error) return std::unexpected(*st.error);
  if (st.eof) return false;
  if (st.closed)
    return std::unexpected(make_error(Http2ErrorKind::Protocol, "http2 error: stream closed"));
  return std::nullopt;
}

awaitable<Result<bool>> await_body(StreamState& st) {
  for (;;) {
    if (auto now = body_now(st)) co_return std::move(*now);
    bool woke = co_await st.signal.wait();
    if (!woke) co_return std::unexpected(make_error(Http2ErrorKind::Cancelled, "read cancelled"));
  }
}

awaitable<Result<std::optional<std::string>>> stream_read(std::shared_ptr<StreamState> st) {
  using R = Result<std::optional<std::string>>;
  auto has = co_await await_body(*st);
  if (!has) co_return std::unexpected(std::move(has.error()));
  if (!*has) co_return R(std::nullopt);
  auto block = std::move(st->chunks.front());
  st->chunks.pop_front();
  std::string chunk(block->bytes.data() + block->begin, block->size());
  st->buffered -= chunk.size();
  st->conn->blocks.give(std::move(block));
  st->conn->release_credit(*st, chunk.size());
  co_return R(std::move(chunk));
}

}  // namespace

void StreamState::notify() {
  signal.notify();
  if (readable && body_now(*this)) {
    auto call = std::move(readable);
    readable = nullptr;
    call();
  }
}

namespace {

// Copies from as many blocks as the buffer takes, once body_now found bytes.
std::size_t take_body(StreamState& st, std::span<char> buffer) {
  std::size_t n = 0;
  while (n < buffer.size() && !st.chunks.empty()) {
    auto& front = *st.chunks.front();
    const std::size_t part = std::min(buffer.size() - n, front.size());
    std::memcpy(buffer.data() + n, front.bytes.data() + front.begin, part);
    front.begin += part;
    n += part;
    if (front.size() == 0) {
      st.conn->blocks.give(std::move(st.chunks.front()));
      st.chunks.pop_front();
    }
  }
  st.buffered -= n;
  st.conn->release_credit(st, n);
  return n;
}

// read_some on the connection's strand without waiting; nothing when the
// reader must wait.
std::optional<Result<std::size_t>> read_some_now(StreamState& st, std::span<char> buffer) {
  if (buffer.empty()) return std::size_t{0};
  auto has = body_now(st);
  if (!has) return std::nullopt;
  if (!*has) return std::unexpected(std::move(has->error()));
  if (!**has) return std::size_t{0};
  return take_body(st, buffer);
}

awaitable<Result<std::size_t>> stream_read_some(std::shared_ptr<StreamState> st,
                                                std::span<char> buffer) {
  using R = Result<std::size_t>;
  if (buffer.empty()) co_return R(0);
  auto has = co_await await_body(*st);
  if (!has) co_return std::unexpected(std::move(has.error()));
  if (!*has) co_return R(0);
  co_return R(take_body(*st, buffer));
}

}  // namespace

Stream::Stream(std::shared_ptr<StreamState> state) : state_(std::move(state)) {}
Stream::Stream() = default;
Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
  }
  return *this;
}
Stream::~Stream() { reset(); }

void Stream::abort(std::uint32_t code) const {
  auto st = state_;
  if (!st) return;
  auto conn = st->conn;
  if (!conn) return;
  asio::post(conn->strand, [st = std::move(st), conn, code]() {
    if (st->conn) conn->reset_stream(*st, code);
  });
}

std::int32_t Stream::id() const { return state_ ? state_->id : -1; }

bool Stream::request_sent() const { return state_ && state_->request_sent.load(); }

bool Stream::connection_open() const {
  return state_ && state_->conn && state_->conn->usable.load();
}

asio::any_io_executor Stream::executor() const {
  if (!state_ || !state_->conn) return {};
  return state_->conn->strand;
}

void Stream::reset(std::uint32_t code) {
  if (!state_) return;
  auto st = std::move(state_);
  auto conn = st->conn;
  asio::dispatch(conn->strand, [st = std::move(st), conn, code]() mutable {
    if (!st->closed) {
      conn->reset_stream(*st, code);
    } else {
      std::size_t unread = st->unread();
      st->drop_unread();
      conn->release_credit(*st, unread);
    }
    st->conn.reset();
  });
}

awaitable<Result<void>> Stream::write(std::string data, bool end_stream) {
  if (!state_) co_return std::unexpected(no_stream());
  co_return co_await on_conn(state_->conn->strand,
                             stream_write(state_, std::move(data), end_stream));
}

awaitable<Result<std::size_t>> Stream::write_some(std::span<const char> data) {
  if (!state_) co_return std::unexpected(no_stream());
  auto r = co_await on_conn(state_->conn->strand, stream_write_some(state_, data));
  co_return r;
}

awaitable<Result<void>> Stream::shutdown_write() {
  if (!state_) co_return std::unexpected(no_stream());
  co_return co_await on_conn(state_->conn->strand, stream_shutdown(state_));
}

awaitable<Result<ResponseHead>> Stream::response() {
  if (!state_) co_return std::unexpected(no_stream());
  co_return co_await on_conn(state_->conn->strand, stream_response(state_));
}

awaitable<Result<std::optional<std::string>>> Stream::read() {
  if (!state_) co_return std::unexpected(no_stream());
  co_return co_await on_conn(state_->conn->strand, stream_read(state_));
}

namespace {

// Whether the calling thread is where the connection runs: its strand, or
// its one-thread loop.
bool on_connection(const Strand& strand) {
  if (const auto* loop = strand.target<asio::io_context::executor_type>()) {
    return loop->running_in_this_thread();
  }
  if (const auto* io = strand.target<IoStrand>()) return io->running_in_this_thread();
  if (const auto* any = strand.target<AnyStrand>()) return any->running_in_this_thread();
  return false;
}

}  // namespace

std::optional<Result<std::size_t>> Stream::try_write_some(std::span<const char> data) {
  if (!state_) return std::unexpected(no_stream());
  if (!state_->conn || !on_connection(state_->conn->strand)) return std::nullopt;
  return write_some_now(*state_, data);
}

bool Stream::when_readable(std::move_only_function<void()> fn) {
  if (!state_ || !state_->conn) {
    fn();
    return true;
  }
  if (!on_connection(state_->conn->strand)) return false;
  if (body_now(*state_)) {
    state_->readable = nullptr;
    fn();
    return true;
  }
  state_->readable = std::move(fn);
  return true;
}

std::optional<stream::StreamResult<std::size_t>> Stream::try_read_some(std::span<char> buffer) {
  if (!state_) return std::unexpected(stream_error(no_stream()));
  if (!state_->conn || !on_connection(state_->conn->strand)) return std::nullopt;
  auto n = read_some_now(*state_, buffer);
  if (!n) return std::nullopt;
  if (!*n) return std::unexpected(stream_error(std::move(n->error())));
  return **n;
}

awaitable<stream::StreamResult<std::size_t>> Stream::read_some(std::span<char> buffer) {
  if (!state_) co_return std::unexpected(stream_error(no_stream()));
  auto n = co_await on_conn(state_->conn->strand, stream_read_some(state_, buffer));
  if (!n) co_return std::unexpected(stream_error(std::move(n.error())));
  co_return *n;
}

const Headers& Stream::trailers() const {
  static const Headers kEmpty;
  return state_ ? state_->trailers : kEmpty;
}

// ---- Connection -----------------------------------------------------------------

namespace {

awaitable<Result<std::shared_ptr<Connection>>> connect_on_strand(
    std::shared_ptr<Connection::Impl> impl, ConnectTarget target) {
  auto r = co_await impl->open(target);
  if (!r) co_return std::unexpected(r.error());
  co_return std::make_shared<Connection>(impl);
}

awaitable<Result<Stream>> open_on_strand(std::shared_ptr<Connection::Impl> impl, Request request) {
  co_return co_await impl->open_stream(request);
}

awaitable<Result<void>> ping_on(std::shared_ptr<Connection::Impl> impl,
                                std::chrono::milliseconds timeout) {
  co_return co_await impl->ping_on_strand(timeout);
}

awaitable<Http2Error> wait_closed_on(std::shared_ptr<Connection::Impl> impl) {
  while (!impl->failure) {
    bool woke = co_await impl->closed_signal.wait();
    if (!woke) co_return make_error(Http2ErrorKind::Cancelled, "wait cancelled");
  }
  co_return *impl->failure;
}

}  // namespace

Connection::Connection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Connection::~Connection() {
  auto impl = std::move(impl_);
  asio::dispatch(impl->strand, [impl]() {
    impl->handle_dropped = true;
    impl->usable = false;
    impl->maybe_finish();
  });
}

awaitable<Result<std::shared_ptr<Connection>>> Connection::connect(asio::any_io_executor executor,
                                                                   ConnectTarget target,
                                                                   Settings settings) {
  auto impl = std::make_shared<Impl>(executor, std::move(settings));
  asio::use_service<OpenConnections>(asio::query(executor, asio::execution::context)).add(impl);
  co_return co_await on_conn(impl->strand, connect_on_strand(impl, std::move(target)));
}

awaitable<Result<Stream>> Connection::open_stream(Request request) {
  co_return co_await on_conn(impl_->strand, open_on_strand(impl_, std::move(request)));
}

awaitable<Result<void>> Connection::ping(std::chrono::milliseconds timeout) {
  co_return co_await on_conn(impl_->strand, ping_on(impl_, timeout));
}

awaitable<Http2Error> Connection::closed_watch() const {
  return on_conn(impl_->strand, wait_closed_on(impl_));
}

bool Connection::is_open() const { return impl_->usable.load(); }

bool Connection::can_open_stream() const {
  return impl_->usable.load() && impl_->active.load() < impl_->remote_max_streams.load();
}

std::size_t Connection::active_streams() const { return impl_->active.load(); }

asio::any_io_executor Connection::executor() const { return impl_->strand; }

void Connection::close() {
  auto impl = impl_;
  asio::dispatch(impl->strand, [impl]() { impl->begin_close(); });
}

}  // namespace qor::net::http2
