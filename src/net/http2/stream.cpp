/*
 * Lets callers write a request body and read the response through a movable handle on one HTTP/2
 * stream. The awaited operations move to the connection's strand, where a coroutine tests the
 * shared stream state, waits on its signal when nothing can be done, and tests again after waking.
 * The try variants make the same test without waiting, and only on the connection's own thread.
 * Written bytes go into a send queue that a kick hands to the session; reading takes blocks off a
 * receive queue and returns their size as flow-control credit. Giving up the handle resets a
 * stream that is still open.
 */
#include "net/http2/connection_impl.hpp"

namespace qor::net::http2 {

// ---- Stream -------------------------------------------------------------------
//
// Every operation runs as a coroutine on the connection's strand. They are
// spawned as plain coroutines with their arguments (never as capturing
// lambdas: see "Coroutine rules" in docs/development.md).

namespace {

Http2Error no_stream() {
  return make_error(Http2ErrorKind::InvalidArgument, "empty stream handle");
}

// Queues the data whole, whatever the window, and then waits until the queue is down to
// stream_send_buffer. With a limit of 64 and 100 bytes queued, it returns once 36 or more have
// left, so success does not mean that all was sent.
awaitable<Result<void>> stream_write(std::shared_ptr<StreamState> st, std::string data,
                                     bool end_stream) {
  auto& c = *st->conn;
  if (st->error) co_return std::unexpected(*st->error);
  if (!st->has_body || st->send_end || st->send_done)
    co_return std::unexpected(
        make_error(Http2ErrorKind::InvalidArgument, "request body already ended"));
  st->send_buf.append(data);
  if (end_stream) st->send_end = true;
  // nghttp2 stops asking a deferred stream for data until it is resumed, so without this the new
  // bytes would stay in the queue.
  if (st->deferred) {
    st->deferred = false;
    nghttp2_session_resume_data(c.session, st->id);
  }
  c.kick();
  while (st->pending_send() > c.settings.stream_send_buffer && !st->error && !st->closed) {
    bool woke = co_await st->signal.wait();
    // Cancelling ends the wait only: the data is already in send_buf and stays queued.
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
  // Tested after the error and ended-body checks, so an empty write still reports those, but it
  // never waits for window.
  if (data.empty()) return std::size_t{0};
  if (st.closed)
    return std::unexpected(make_error(Http2ErrorKind::Closed, "http2 error: stream closed"));
  // Bytes still queued count against the window they will take, so the
  // stream never holds more than the peer granted; up to the send buffer
  // they may queue behind earlier ones, which lets the write loop send one
  // stream's bytes in bursts (see read_body).
  const std::size_t pending = st.pending_send();
  // The test for zero matters when stream_send_buffer is 0: the second condition could then never
  // hold and the stream would never send.
  if (pending == 0 || pending < c.settings.stream_send_buffer) {
    // Signed arithmetic, because the result can drop below zero. With a stream window of 50, a
    // connection window of 30 and 10 bytes pending, 20 are granted, so a 100-byte write takes 20
    // and returns 20.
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

// The bytes are copied only when window is granted, so the caller's buffer must stay valid until
// this completes. A wake-up says only that something changed, hence the new test each time round.
awaitable<Result<std::size_t>> stream_write_some(std::shared_ptr<StreamState> st,
                                                 std::span<const char> data) {
  for (;;) {
    if (auto done = write_some_now(*st, data)) co_return std::move(*done);
    bool woke = co_await st->signal.wait();
    if (!woke) co_return std::unexpected(make_error(Http2ErrorKind::Cancelled, "write cancelled"));
  }
}

awaitable<Result<void>> stream_shutdown(std::shared_ptr<StreamState> st) {
  // Ending an ended body, or a request that never had one, succeeds and does nothing, so a
  // repeated shutdown does no harm.
  if (st->send_end || st->send_done || !st->has_body) {
    Result<void> done;
    co_return done;
  }
  if (st->error) co_return std::unexpected(*st->error);
  st->send_end = true;
  // Resumed even when no bytes are queued: nghttp2 has to ask for data again to learn that the
  // body is over.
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
    // Comes before the error test, so a head that has arrived is still handed out after the stream
    // fails. It is copied, and a later call gets it again.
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
  // Closed without eof is an error, not an end, so a body cut short is not taken for a complete
  // one.
  if (st.closed)
    return std::unexpected(make_error(Http2ErrorKind::Protocol, "http2 error: stream closed"));
  return std::nullopt;
}

// Takes a reference, so the calling coroutine must hold the shared pointer while this waits.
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
  // Starts at `begin`, since an earlier read_some may have taken part of this block. The size
  // needed below comes from the copy, because the block itself is given away first.
  std::string chunk(block->bytes.data() + block->begin, block->size());
  st->buffered -= chunk.size();
  st->conn->blocks.give(std::move(block));
  st->conn->release_credit(*st, chunk.size());
  co_return R(std::move(chunk));
}

}  // namespace

// Wakes waiting coroutines, then calls the callback left by when_readable if a read would now give
// bytes, the end or an error.
void StreamState::notify() {
  signal.notify();
  if (readable && body_now(*this)) {
    // Moved out and cleared before the call, so the callback can register its successor without
    // having it wiped afterwards.
    auto call = std::move(readable);
    readable = nullptr;
    call();
  }
}

namespace {

// Copies from as many blocks as the buffer takes, once body_now found bytes.
std::size_t take_body(StreamState& st, std::span<char> buffer) {
  // With blocks of 5 and 10 bytes and a buffer of 8, the first block is used up and given back,
  // and the second gives 3 bytes and stays in front with 7. The credit for all 8 is released in
  // one call.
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
  // Answered before the stream is looked at, so 0 for an empty buffer says nothing about the end;
  // with room in the buffer, 0 means the body is over.
  if (buffer.empty()) return std::size_t{0};
  auto has = body_now(st);
  if (!has) return std::nullopt;
  // Three layers: no value means wait, an error means failure, and the bool inside tells bytes
  // from the end.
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
  // Nothing suspends between await_body and this call, so the bytes it found are still there.
  co_return R(take_body(*st, buffer));
}

}  // namespace

Stream::Stream(std::shared_ptr<StreamState> state) : state_(std::move(state)) {}
Stream::Stream() = default;
Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&& other) noexcept {
  // Without this test, assigning a handle to itself would reset its own stream.
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
  }
  return *this;
}
Stream::~Stream() { reset(); }

// Resets the stream but, unlike reset, leaves the handle its state. The work is posted, so it does
// not run inside this call.
void Stream::abort(std::uint32_t code) const {
  auto st = state_;
  if (!st) return;
  auto conn = st->conn;
  if (!conn) return;
  asio::post(conn->strand, [st = std::move(st), conn, code]() {
    // Checked again on the strand, because a reset may have cleared `conn` since the post.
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
  // Emptying the handle first makes a second reset, such as the destructor's, do nothing. The
  // handler owns the state and the connection until it has run, so the handle may be gone by then.
  auto st = std::move(state_);
  auto conn = st->conn;
  asio::dispatch(conn->strand, [st = std::move(st), conn, code]() mutable {
    if (!st->closed) {
      conn->reset_stream(*st, code);
    } else {
      // A closed stream needs no reset, but its unread bytes still take up connection window.
      // Their credit is returned here, or the other streams would have that much less to receive
      // with. The count is taken before the bytes are dropped.
      std::size_t unread = st->unread();
      st->drop_unread();
      conn->release_credit(*st, unread);
    }
    // The connection's stream map and this pointer can own each other; clearing it breaks that
    // cycle. The captured `conn` keeps the connection alive to the end of the handler.
    st->conn.reset();
  });
}

awaitable<Result<void>> Stream::write(std::string data, bool end_stream) {
  if (!state_) co_return std::unexpected(no_stream());
  // The coroutine receives its own share of the state, so the state outlives a handle that is
  // moved or destroyed during the wait.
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
  // The strand is type-erased, so each executor type it may hold is tried in turn. An unknown type
  // counts as not being on the connection, which sends callers to the awaited operations.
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
  // No value means either another thread or nothing writable now. No byte has been taken in both
  // cases, so the caller can pass the same data to write_some.
  if (!state_->conn || !on_connection(state_->conn->strand)) return std::nullopt;
  return write_some_now(*state_, data);
}

bool Stream::when_readable(std::move_only_function<void()> fn) {
  if (!state_ || !state_->conn) {
    // Called at once, so that the reader's next attempt on an empty handle meets the error instead
    // of waiting for a wake-up that cannot come.
    fn();
    return true;
  }
  // False means that fn was neither called nor kept; true means that it has run or is stored.
  if (!on_connection(state_->conn->strand)) return false;
  if (body_now(*state_)) {
    state_->readable = nullptr;
    fn();
    return true;
  }
  // There is one slot: a new callback replaces the one before it, and notify calls it at most
  // once.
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
  // Static, so the reference for an empty handle stays valid. Otherwise it points into the stream
  // state and must not be used after that state is gone.
  static const Headers kEmpty;
  return state_ ? state_->trailers : kEmpty;
}

}  // namespace qor::net::http2
