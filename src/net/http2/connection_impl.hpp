#pragma once
// The connection's state and its parts, shared by the files of the
// connection: the state and its end (connection.cpp), the bytes on the wire
// and the loops that move them (connection_wire.cpp), nghttp2's callbacks
// (connection_callbacks.cpp), the opening (connection_open.cpp) and the
// streams' operations (stream.cpp). Private to this folder.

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
#include "net/http2/connection.hpp"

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

constexpr auto kAsTuple = qor::async::kTuple;

// The most kicks a round holds back before it sends what they queued.
constexpr int kKicksPerSend = 8;

inline Strand connection_strand(const asio::any_io_executor& base) {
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
inline Strand serial_executor(const asio::any_io_executor& base) {
  if (const auto* io = base.target<asio::io_context::executor_type>()) return *io;
  using Tracked = decltype(asio::require(std::declval<asio::io_context::executor_type>(),
                                         asio::execution::outstanding_work.tracked));
  if (const auto* io = base.target<Tracked>()) return io->context().get_executor();
  return base;
}

inline Http2Error make_error(Http2ErrorKind kind, std::string message,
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

// The blocks every connection of the process keeps for reuse, in bytes.
inline std::atomic<std::uint64_t> pooled_bytes{0};

// A connection keeps up to kMaxFree blocks for its next DATA frames, and
// the connections of the process keep kProcessBytes at most together: a
// block given back past either is freed.
class BlockPool {
 public:
  static constexpr std::size_t kMaxFree = 64;               // 1 MiB per connection
  static constexpr std::uint64_t kProcessBytes = 32 << 20;  // 2,048 blocks
  BlockPool() = default;
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;
  ~BlockPool() { pooled_bytes.fetch_sub(free_.size() * Block::kSize, std::memory_order_relaxed); }

  std::unique_ptr<Block> take() {
    if (free_.empty()) return std::make_unique<Block>();
    auto block = std::move(free_.back());
    free_.pop_back();
    pooled_bytes.fetch_sub(Block::kSize, std::memory_order_relaxed);
    block->begin = block->end = 0;
    return block;
  }
  void give(std::unique_ptr<Block> block) {
    if (free_.size() >= kMaxFree) return;
    const std::uint64_t before = pooled_bytes.fetch_add(Block::kSize, std::memory_order_relaxed);
    if (before + Block::kSize > kProcessBytes) {
      pooled_bytes.fetch_sub(Block::kSize, std::memory_order_relaxed);
      return;
    }
    free_.push_back(std::move(block));
  }

 private:
  std::vector<std::unique_ptr<Block>> free_;
};

// A connection on a one-thread loop (its executor is the loop's own) and a
// caller on the same loop, on its own executor or a strand over it: the one
// thread already keeps them apart, so the caller may touch the connection
// itself. Anything else must hand its work over.
inline bool same_loop(const asio::any_io_executor& caller, const Strand& connection) {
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

  awaitable<std::tuple<boost::system::error_code, std::size_t>> read_some(asio::mutable_buffer b);
  awaitable<std::tuple<boost::system::error_code, std::size_t>> write_all(asio::const_buffer b);
  void close_socket();

  Http2Error goaway_error() const;
  // The failure of a stream the peer's GOAWAY left unprocessed.
  Http2Error unprocessed_error() const;
  bool beyond_goaway(std::int32_t stream_id) const;

  // Ends the connection: every open stream and waiter fails with `e`.
  void fail(Http2Error e);

  // Wakes the write loop when it has something to send, or when the session
  // wants neither to read nor to write any more (the loop then ends the
  // connection). Credit handed back below nghttp2's threshold queues no
  // WINDOW_UPDATE, and a frame received may queue no answer: waking the loop
  // for those cost a hand-off and a re-armed wait for nothing.
  void kick();

  static void flush_at_round_end(void* arg);

  void wake_writer();

  // The frames ready go out from the end of the loop's round while the
  // write loop is parked: one non-blocking send instead of waking the loop
  // and handing its write's completion back, each a turn of the event loop. Plain connections only
  // (TLS records are the stream's). False when the loop has to go on: bytes
  // a full socket left over, more than one batch, an error, or a session
  // that wants to end.
  bool send_now();

  enum class Fill { All, Batch, Failed };
  // Appends the session's frames to `wire`, up to a batch of 256 KiB
  // (Batch: more may be ready).
  Fill fill_wire();

  void notify_all_streams();

  void maybe_finish();

  void begin_close();

  void release_credit(StreamState& st, std::size_t n);

  void reset_stream(StreamState& st, std::uint32_t code);

  // ---- loops ----------------------------------------------------------------

  awaitable<void> read_loop(std::shared_ptr<Impl> self);

  awaitable<void> write_loop(std::shared_ptr<Impl> self);

  awaitable<void> keepalive_loop(std::shared_ptr<Impl> self);

  awaitable<Result<void>> ping_on_strand(std::chrono::milliseconds timeout);

  // ---- nghttp2 callbacks ----------------------------------------------------

  static StreamState* stream_of(nghttp2_session* s, std::int32_t id);

  static int on_begin_headers(nghttp2_session* s, const nghttp2_frame* frame, void*);

  static int on_header(nghttp2_session* s, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                       std::uint8_t, void*);

  static int on_frame_recv(nghttp2_session* s, const nghttp2_frame* frame, void* user);

  static int on_data_chunk(nghttp2_session* s, std::uint8_t, std::int32_t stream_id,
                           const std::uint8_t* data, std::size_t len, void* user);

  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user);

  // After a GOAWAY: the streams still waiting for a slot (their request not
  // sent, so the peer has not opened them) will never start on this
  // connection, whatever else it carries on. They fail now as unprocessed;
  // nghttp2 drops their queued requests once it gets to them. Their state
  // stays alive with the connection, since those requests still point at it.
  void fail_waiting_streams(nghttp2_session* s);

  static int on_stream_close(nghttp2_session* s, std::int32_t stream_id, std::uint32_t code,
                             void* user);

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
                           void* user);

  // The DATA frame read_body sized, called from nghttp2_session_mem_send in
  // frame order: its header, then the payload, appended to what the write
  // loop sends next; the bytes leave the stream's buffer.
  static int send_data(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* framehd,
                       std::size_t length, nghttp2_data_source* source, void* user);

  void end_burst();

  // Puts the streams held back for a burst into the send queue again; false
  // when there were none. Outside nghttp2's callbacks only.
  bool resume_held_back();

  // ---- opening --------------------------------------------------------------

  Result<void> start_session();

  awaitable<Result<void>> open(const ConnectTarget& target);

  awaitable<Result<void>> open_inner(const ConnectTarget& target);

  awaitable<Result<Stream>> open_stream(Request& req);
};

}  // namespace qor::net::http2
