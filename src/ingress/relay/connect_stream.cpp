#include "ingress/relay/connect_stream.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <mutex>
#include <vector>

#include "base/clock.hpp"

namespace qor::ingress::relay {

namespace asio = boost::asio;
namespace http2 = net::http2;
using Kind = StreamError::Kind;

namespace {

constexpr std::size_t kCloseBudget = 65536;
constexpr std::chrono::seconds kCloseTime{1};

StreamError stream_error(Kind kind, std::string message) {
  return StreamError{kind, std::move(message), {}};
}
StreamError aborted() {
  return stream_error(Kind::ConnectionAborted, "CONNECT stream cancelled by route change");
}
StreamError gone() { return stream_error(Kind::Other, "CONNECT stream closed"); }

}  // namespace

struct H2ConnectStream::State : std::enable_shared_from_this<State> {
  // Where the close and the cancellation run: the relay connection's own
  // strand or worker loop, so they reach the stream without a hand-off.
  asio::any_io_executor strand;
  std::atomic<bool> cancelled{false};
  std::atomic<bool> closed{false};
  // Guards the presence of `io` against a cancel from another thread.
  std::mutex io_mutex;
  std::optional<http2::Stream> io;
  PoolStreamGuard guard;
  bool send_closed = false;
  bool eof = false;
  std::shared_ptr<async::Event> watched;
  std::uint64_t subscription = 0;
  // Where the close of the dropped stream runs: its connector's group.
  std::weak_ptr<async::TaskGroup> closes;

  explicit State(asio::any_io_executor home) : strand(std::move(home)) {}
  ~State() {
    if (watched) watched->unsubscribe(subscription);
  }

  void abort_io() {
    std::lock_guard lock(io_mutex);
    if (io) io->abort(http2::h2_code::kCancel);
  }
  void cancel() {
    cancelled.store(true, std::memory_order_release);
    abort_io();
  }
  // Releasing the stream resets it unless both directions ended; the node's
  // stream count drops with it.
  void drop_io() {
    std::optional<http2::Stream> stream;
    PoolStreamGuard released;
    {
      std::lock_guard lock(io_mutex);
      stream.swap(io);
      released = std::move(guard);
    }
  }
  bool has_io() {
    std::lock_guard lock(io_mutex);
    return io.has_value();
  }
};

namespace {

// Reads and discards what the relay still sends, within the close budget.
asio::awaitable<bool> drain(std::shared_ptr<H2ConnectStream::State> st) {
  std::vector<char> buffer(16384);
  std::size_t taken = 0;
  while (!st->eof) {
    if (st->cancelled.load(std::memory_order_acquire)) co_return false;
    auto n = co_await st->io->read_some(std::span<char>(buffer));
    if (!n) co_return false;
    if (*n == 0) {
      st->eof = true;
      break;
    }
    taken += *n;
    if (taken > kCloseBudget) co_return false;
  }
  co_return true;
}

asio::awaitable<void> close_task(std::shared_ptr<H2ConnectStream::State> st) {
  bool clean = true;
  if (!st->send_closed) {
    auto sent = co_await st->io->shutdown_write();
    st->send_closed = true;
    clean = sent.has_value();
  }
  if (clean && !st->eof) {
    // Past the second the stream is reset, which also ends a waiting read.
    auto timer = std::make_shared<asio::steady_timer>(st->strand, kCloseTime);
    std::weak_ptr<H2ConnectStream::State> weak = st;
    timer->async_wait([timer, weak](boost::system::error_code ec) {
      if (ec) return;
      if (auto s = weak.lock()) s->abort_io();
    });
    clean = co_await drain(st);
  }
  if (!clean || st->cancelled.load(std::memory_order_acquire)) st->abort_io();
  st->drop_io();
}

void on_session_signal(const std::shared_ptr<H2ConnectStream::State>& st) {
  // A route change always cancels, even while the stream closes; the mere
  // end of the session cancels only a stream still in use.
  if (st->watched->is_set() || !st->closed.load(std::memory_order_acquire)) st->cancel();
}

}  // namespace

H2ConnectStream::H2ConnectStream(std::shared_ptr<State> state) : state_(std::move(state)) {}

H2ConnectStream& H2ConnectStream::operator=(H2ConnectStream&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    attachment_ = std::move(other.attachment_);
  }
  return *this;
}

// The attachment goes after the close has begun: a session is unregistered
// only once its stream no longer carries anything.
H2ConnectStream::~H2ConnectStream() {
  release();
  attachment_.reset();
}

void H2ConnectStream::release() {
  if (!state_) return;
  auto st = std::move(state_);
  st->closed.store(true, std::memory_order_release);
  if (!st->has_io()) return;
  if (st->cancelled.load(std::memory_order_acquire)) {
    st->abort_io();
    st->drop_io();
    return;
  }
  // The close owns the state it closes and resets the stream after
  // kCloseTime. A group that no longer takes tasks would drop it without
  // running: the stream is reset here instead.
  auto closes = st->closes.lock();
  if (!closes || closes->cancelled()) {
    st->abort_io();
    st->drop_io();
    return;
  }
  auto strand = st->strand;
  closes->spawn(strand, close_task(std::move(st)));
}

std::optional<asio::any_io_executor> H2ConnectStream::home() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->io_mutex);
  if (!state_->io) return std::nullopt;
  auto executor = state_->io->executor();
  if (!executor) return std::nullopt;
  return executor;
}

bool H2ConnectStream::can_carry_more() const {
  if (!state_ || state_->cancelled.load(std::memory_order_acquire)) return false;
  std::lock_guard lock(state_->io_mutex);
  return state_->io && !state_->eof && state_->io->connection_open();
}

void H2ConnectStream::close() {
  if (state_) state_->cancel();
}

std::shared_ptr<async::Event> H2ConnectStream::route_cancelled() const {
  return state_ ? state_->watched : nullptr;
}

namespace {

StreamError write_failure(const http2::Http2Error& error) {
  const auto kind = error.kind;
  if (kind == http2::Http2ErrorKind::StreamReset || kind == http2::Http2ErrorKind::Cancelled)
    return stream_error(Kind::BrokenPipe, "CONNECT send stream was reset");
  return io_error(error);
}

}  // namespace

std::optional<StreamResult<std::size_t>> H2ConnectStream::try_read_some(std::span<char> buffer) {
  using Out = StreamResult<std::size_t>;
  State* st = state_.get();
  if (st && st->cancelled.load(std::memory_order_acquire)) return Out(std::unexpected(aborted()));
  if (!st || !st->io) return Out(std::unexpected(gone()));
  if (buffer.empty() || st->eof) return Out(0);
  auto n = st->io->try_read_some(buffer);
  if (!n) return std::nullopt;
  if (!*n) return Out(std::unexpected(std::move(n->error())));
  if (**n == 0) st->eof = true;
  return Out(**n);
}

std::optional<StreamResult<std::size_t>> H2ConnectStream::try_write_some(
    std::span<const char> data) {
  using Out = StreamResult<std::size_t>;
  State* st = state_.get();
  if (st && st->cancelled.load(std::memory_order_acquire)) return Out(std::unexpected(aborted()));
  if (!st || !st->io) return Out(std::unexpected(gone()));
  if (st->send_closed)
    return Out(std::unexpected(stream_error(Kind::BrokenPipe, "CONNECT send stream is closed")));
  if (data.empty()) return Out(0);
  auto n = st->io->try_write_some(data);
  if (!n) return std::nullopt;
  if (!*n) return Out(std::unexpected(write_failure(n->error())));
  return Out(**n);
}

bool H2ConnectStream::notify_readable(std::move_only_function<void()> fn) {
  State* st = state_.get();
  // A read would fail or end at once.
  if (!st || !st->io || st->eof || st->cancelled.load(std::memory_order_acquire)) {
    fn();
    return true;
  }
  return st->io->when_readable(std::move(fn));
}

asio::awaitable<StreamResult<std::size_t>> H2ConnectStream::read_some(std::span<char> buffer) {
  using Out = StreamResult<std::size_t>;
  // What has arrived is handed out without a wait (or a frame per layer).
  if (auto now = try_read_some(buffer)) co_return std::move(*now);
  auto st = state_;
  if (st && st->cancelled.load(std::memory_order_acquire))
    co_return Out(std::unexpected(aborted()));
  if (!st || !st->io) co_return Out(std::unexpected(gone()));
  if (buffer.empty() || st->eof) co_return Out(0);
  auto n = co_await st->io->read_some(buffer);
  // A cancel that raced with the read wins: nothing more is handed out.
  if (st->cancelled.load(std::memory_order_acquire)) co_return Out(std::unexpected(aborted()));
  if (!n) co_return Out(std::unexpected(std::move(n.error())));
  if (*n == 0) st->eof = true;
  co_return Out(*n);
}

asio::awaitable<StreamResult<std::size_t>> H2ConnectStream::write_some(std::span<const char> data) {
  using Out = StreamResult<std::size_t>;
  auto st = state_;
  if (st && st->cancelled.load(std::memory_order_acquire))
    co_return Out(std::unexpected(aborted()));
  if (!st || !st->io) co_return Out(std::unexpected(gone()));
  if (st->send_closed)
    co_return Out(std::unexpected(stream_error(Kind::BrokenPipe, "CONNECT send stream is closed")));
  if (data.empty()) co_return Out(0);
  auto n = co_await st->io->write_some(data);
  if (st->cancelled.load(std::memory_order_acquire)) co_return Out(std::unexpected(aborted()));
  if (!n) co_return Out(std::unexpected(write_failure(n.error())));
  co_return Out(*n);
}

asio::awaitable<StreamResult<void>> H2ConnectStream::write_all(std::span<const char> data) {
  while (!data.empty()) {
    auto now = try_write_some(data);
    if (!now) break;
    if (!*now) co_return StreamResult<void>(std::unexpected(std::move(now->error())));
    data = data.subspan(**now);
  }
  while (!data.empty()) {
    auto n = co_await write_some(data);
    if (!n) co_return StreamResult<void>(std::unexpected(std::move(n.error())));
    data = data.subspan(*n);
  }
  co_return StreamResult<void>();
}

asio::awaitable<StreamResult<void>> H2ConnectStream::shutdown_write() {
  using Out = StreamResult<void>;
  auto st = state_;
  if (!st || !st->io) co_return Out(std::unexpected(gone()));
  if (!st->send_closed) {
    auto sent = co_await st->io->shutdown_write();
    if (!sent) co_return Out(std::unexpected(io_error(sent.error())));
    st->send_closed = true;
  }
  Out done;
  co_return done;
}

namespace {

// Loop `index`'s part of a per-node connection count shared by `loops`
// loops: the parts add up to the count, and each is at least one, since a
// loop's streams ride only on its own connections.
std::uint64_t loop_share(std::uint64_t count, std::size_t loops, std::size_t index) {
  const std::uint64_t base = count / loops;
  const std::uint64_t part = base + (index < count % loops ? 1 : 0);
  return std::max<std::uint64_t>(part, 1);
}

}  // namespace

DataPlaneL4Connector::DataPlaneL4Connector(asio::any_io_executor executor, H2PoolConfig config,
                                           std::shared_ptr<async::Workers> workers)
    : executor_(executor),
      pool_(H2ConnectionPool::create(executor, config)),
      workers_(std::move(workers)),
      closes_(std::make_shared<async::TaskGroup>("qor::ingress::relay")) {
  if (workers_) {
    // The node's connection counts bound the ingress as a whole: the loops'
    // pools share them (each keeps at least one) rather than each opening
    // the full count. A full count per loop multiplied a node's connections
    // by the loops, and the same tunnels spread over twice the connections
    // moved a fraction of the bytes through a one-thread relay.
    const std::size_t loops = workers_->size();
    for (std::size_t i = 0; i < loops; ++i) {
      H2PoolConfig share = config;
      share.initial_connections =
          loop_share(std::max<std::uint64_t>(config.initial_connections, 1), loops, i);
      share.max_connections =
          loop_share(std::max(config.max_connections, config.initial_connections), loops, i);
      worker_pools_.push_back(H2ConnectionPool::create(workers_->executor(i), share, true));
    }
  }
}

DataPlaneL4Connector::~DataPlaneL4Connector() { closes_->cancel(); }

asio::awaitable<std::size_t> DataPlaneL4Connector::stop_pools_within(
    std::chrono::milliseconds bound) {
  const auto deadline = base::saturating_after(std::chrono::steady_clock::now(), bound);
  std::vector<std::shared_ptr<H2ConnectionPool>> pools = worker_pools_;
  pools.push_back(pool_);
  std::size_t running = 0;
  for (const auto& pool : pools) {
    const auto now = std::chrono::steady_clock::now();
    const auto left = deadline > now
                          ? std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)
                          : std::chrono::milliseconds::zero();
    const std::size_t still = co_await pool->stop_within(left);
    running += still;
  }
  co_return running;
}

H2ConnectionPool& DataPlaneL4Connector::pool_for(const asio::any_io_executor& caller) const {
  if (workers_) {
    if (auto index = workers_->index_of(caller)) return *worker_pools_[*index];
  }
  return *pool_;
}

std::uint64_t DataPlaneL4Connector::pooled_block_bytes() const {
  return net::http2::pooled_block_bytes();
}

std::uint64_t DataPlaneL4Connector::pooled_block_bound_bytes() const {
  return net::http2::pooled_block_bound_bytes();
}

std::uint64_t DataPlaneL4Connector::physical_connections() const {
  std::uint64_t total = pool_->physical_connections();
  for (const auto& pool : worker_pools_) total += pool->physical_connections();
  return total;
}

asio::awaitable<StreamResult<H2ConnectStream>> DataPlaneL4Connector::connect_stream_with_activity(
    std::string node, routing::ConnectTarget target, ActivityClass activity,
    std::shared_ptr<async::Event> cancel, std::optional<observability::trace::SpanContext> trace) {
  using Out = StreamResult<H2ConnectStream>;
  const auto caller = co_await asio::this_coro::executor;
  auto pool = pool_for(caller).shared_from_this();
  auto opened = co_await pool->connect_with_activity(std::move(node), std::move(target), activity,
                                                     std::move(trace));
  if (!opened) co_return Out(std::unexpected(opened.error()));
  asio::any_io_executor home = opened->stream.executor();
  if (!home) home = asio::make_strand(executor_);
  auto st = std::make_shared<H2ConnectStream::State>(std::move(home));
  st->io.emplace(std::move(opened->stream));
  st->guard = std::move(opened->guard);
  st->closes = closes_;
  if (cancel) {
    st->watched = cancel;
    std::weak_ptr<H2ConnectStream::State> weak = st;
    auto strand = st->strand;
    st->subscription = cancel->subscribe([weak, strand] {
      asio::post(strand, [weak] {
        if (auto s = weak.lock()) on_session_signal(s);
      });
    });
  }
  co_return Out(H2ConnectStream(std::move(st)));
}

}  // namespace qor::ingress::relay
