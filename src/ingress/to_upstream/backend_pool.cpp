#include "ingress/to_upstream/backend_pool.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "async/task_group.hpp"
#include "base/byte_block.hpp"
#include "base/clock.hpp"
#include "ingress/to_upstream/hop_headers.hpp"
#include "net/http1/client_connection.hpp"
#include "net/http1/connection_pool.hpp"
#include "observability/log.hpp"

namespace qor::ingress::to_upstream {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using clock = std::chrono::steady_clock;
using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kTarget = "data_plane_gateway::ingress::http_pool";
constexpr std::size_t kReadChunk = 65536;
constexpr std::size_t kHeaderLimit = 64 * 1024;
// What an idle connection holds for its pending read: small, since idle
// connections are many and their first answer bytes are few.
constexpr std::size_t kWatchChunk = 4096;
// A lease's first read may be the watch's: it fits the connection's reads.
static_assert(kWatchChunk <= kReadChunk);

// ---------------------------------------------------------------------------
// One HTTP/1.1 client connection over a byte stream.

class PooledConnection;

// The pool's count of idle connections watched by their stream's notice
// (those watched by a pending read are the members of its `watches`).
using NoticeCount = std::atomic<std::uint64_t>;

// What the stream calls, once, when an idle connection's stream has
// something for a reader (see ByteStream::notify_readable); dropped
// uncalled when the stream goes or a later watch replaces it. `arm` tells
// the watches of one connection apart.
class ReadableNotice {
 public:
  ReadableNotice(std::weak_ptr<PooledConnection> conn, std::uint64_t arm)
      : conn_(std::move(conn)), arm_(arm) {}
  ReadableNotice(ReadableNotice&& other) noexcept
      : conn_(std::move(other.conn_)), arm_(std::exchange(other.arm_, 0)) {}
  ReadableNotice& operator=(ReadableNotice&&) = delete;
  ~ReadableNotice() { end(false); }
  void operator()() { end(true); }

 private:
  void end(bool arrived);
  std::weak_ptr<PooledConnection> conn_;
  std::uint64_t arm_;  // 0 once ended or moved from
};

class PooledConnection : public std::enable_shared_from_this<PooledConnection> {
 public:
  explicit PooledConnection(std::unique_ptr<ByteStream> s)
      : stream(std::move(s)), http(*stream, connection_options()) {}
  ~PooledConnection() {
    if (watching && by_notice && notices) notices->fetch_sub(1, std::memory_order_relaxed);
    if (!error.empty()) {
      QOR_DEBUG(kTarget, "pooled environment HTTP connection closed", {"error", error});
    }
  }

  std::unique_ptr<ByteStream> stream;
  net::http1::ClientConnection http;  // the exchanges over `stream`
  std::atomic<bool> closed{false};
  std::string error;  // why the connection failed, for the closing event

  // While idle the connection watches its stream for a peer that closes (or
  // sends something unasked). Where the stream can say so itself (a relay
  // stream on its own loop), the stream's notice is the watch: nothing is
  // read, and a lease that takes the connection reads as usual; a notice
  // that comes while the connection is leased ends the watch and nothing
  // else. Otherwise one read stays pending, and a lease that takes the
  // connection inherits it instead of cancelling it, since a relay stream
  // cannot take a cancelled read back.
  std::mutex watch_mutex;
  bool watching = false;
  bool by_notice = false;  // the watch is the stream's notice, not a read
  std::uint64_t arm = 0;   // the notice of the watch now
  bool handed = false;     // a lease took the connection while the watch was on
  bool delivered = false;  // the pending read finished after the hand-over
  std::vector<char> watch_buffer;
  StreamResult<std::size_t> watch_result = std::size_t{0};
  std::optional<Signal> watch_done;
  std::shared_ptr<NoticeCount> notices;

  void close() {
    closed.store(true, std::memory_order_release);
    if (stream) stream->close();
  }

  // A watch by the stream's notice is counted in `notices`; one by a read
  // is a member of the pool's `watches`, which counts the pending ones.
  void start_watch(asio::any_io_executor ex, async::TaskGroup& watches,
                   const std::shared_ptr<NoticeCount>& notice_count) {
    std::uint64_t armed = 0;
    bool counted = false;  // a notice still on from the last watch (its place is taken)
    {
      std::lock_guard lock(watch_mutex);
      counted = watching && by_notice;
      watching = true;
      by_notice = true;
      handed = false;
      delivered = false;
      armed = ++arm;
      if (!notices) notices = notice_count;
    }
    if (!counted) notices->fetch_add(1, std::memory_order_relaxed);
    if (stream->notify_readable(ReadableNotice(weak_from_this(), armed))) return;
    {
      std::lock_guard lock(watch_mutex);
      // The notice was not kept (and ended the watch it armed); a read
      // watches instead.
      watching = true;
      by_notice = false;
      ++arm;
      // Made once and reused: the lease that took the last message left the
      // channel empty.
      if (watch_done)
        watch_done->reset();
      else
        watch_done.emplace(ex, 1);
      watch_buffer.resize(kWatchChunk);
    }
    // The watch only reads the stream: it runs where the stream's own work
    // runs (a relay connection's strand), so its read needs no hand-off.
    // A read on the connection's own stream, owned by the connection:
    // closing it (the pool's clear, invalidation, the reaper) ends the read.
    // It holds the connection it reports to.
    auto home = stream->home();
    watches.spawn(home ? *home : ex, watch(shared_from_this()));
  }

  // The stream's notice of watch `armed` came (`arrived`), or it went
  // uncalled.
  void notice_ended(std::uint64_t armed, bool arrived) {
    std::lock_guard lock(watch_mutex);
    if (!watching || !by_notice || armed != arm) return;
    watching = false;
    notices->fetch_sub(1, std::memory_order_relaxed);
    // Idle: an end of stream, an error or unasked bytes all make the
    // connection unusable. (Leased, the lease reads them.)
    if (arrived && !handed) closed.store(true, std::memory_order_release);
  }

  static asio::awaitable<void> watch(std::shared_ptr<PooledConnection> self) {
    auto result = co_await self->stream->read_some(std::span<char>(self->watch_buffer));
    self->watch_ended(std::move(result));
  }

  void watch_ended(StreamResult<std::size_t> result) {
    std::lock_guard lock(watch_mutex);
    watching = false;
    if (!handed) {
      // Idle: an end of stream, an error or unasked bytes all make the
      // connection unusable.
      closed.store(true, std::memory_order_release);
      if (!result) error = result.error().message;
      return;
    }
    watch_result = std::move(result);
    delivered = true;
    watch_done->try_send(boost::system::error_code{});
  }

  // Taken by a lease: false when the connection turned out closed. A read
  // still pending is the connection's next read.
  bool take_over() {
    std::lock_guard lock(watch_mutex);
    if (closed.load(std::memory_order_acquire)) return false;
    if (watching && by_notice) {
      handed = true;
    } else if (watching) {
      handed = true;
      http.inherit_read({[this] { return watch_done->async_receive(kTuple); },
                         [this](std::span<char> into) { return inherited_read(into); },
                         watch_buffer.size()});
    }
    return true;
  }

  // The watch's read, once it ended: its bytes go to `into` (room for a
  // whole watch read); 0 at the end of the stream.
  StreamResult<std::size_t> inherited_read(std::span<char> into) {
    StreamResult<std::size_t> got = std::size_t{0};
    {
      std::lock_guard lock(watch_mutex);
      handed = false;
      got = std::move(watch_result);
    }
    if (got && *got > 0) std::memcpy(into.data(), watch_buffer.data(), *got);
    // The watch buffer stays for the connection's next idle spell.
    return got;
  }

 private:
  static net::http1::ClientConnection::Options connection_options() {
    net::http1::ClientConnection::Options options;
    options.header_limit = kHeaderLimit;
    options.min_read = kReadChunk;
    options.max_read = kReadChunk;
    return options;
  }
};

void ReadableNotice::end(bool arrived) {
  const std::uint64_t armed = std::exchange(arm_, 0);
  if (armed == 0) return;
  if (auto conn = conn_.lock()) conn->notice_ended(armed, arrived);
}

struct KeyHash {
  std::size_t operator()(const BackendHttpPoolKey& k) const noexcept {
    std::size_t h = std::hash<std::string_view>{}(k.relay_address);
    auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
    mix(std::hash<std::string_view>{}(k.instance_id));
    mix(std::hash<std::string_view>{}(k.workload_id));
    mix(std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(k.ip.bytes.data()), k.ip.bytes.size())));
    mix(k.port);
    return h;
  }
};

// What an endpoint keeps beside its idle connections: the permits of its
// leases, and the environment it belongs to.
struct EndpointData {
  EndpointData(std::size_t permits, std::size_t shards, std::string instance)
      : permits(permits, shards), instance_id(std::move(instance)) {}
  net::http1::LeasePermits permits;
  std::string instance_id;
};

// One shard per worker loop (and one for callers elsewhere): a connection
// goes back where its relay stream runs and is leased there first; a loop
// with none idle borrows another loop's rather than open one while that one
// sits unused.
using IdleConnections = net::http1::IdlePool<BackendHttpPoolKey, KeyHash,
                                             std::shared_ptr<PooledConnection>, EndpointData>;
using EndpointPool = IdleConnections::Group;

struct BackendHttpPool::Inner {
  Inner(BackendHttpPoolConfig c, std::shared_ptr<async::Workers> w)
      : config(c),
        workers(std::move(w)),
        idle({.per_key = c.max_idle_connections_per_endpoint,
              .total = c.max_idle_connections,
              .idle_timeout = c.idle_timeout},
             shards()) {}
  BackendHttpPoolConfig config;
  std::shared_ptr<async::Workers> workers;
  IdleConnections idle;
  std::atomic<std::uint64_t> opened{0};
  std::atomic<std::uint64_t> reused{0};
  std::atomic<std::uint64_t> discarded{0};
  std::atomic<std::uint64_t> acquire_timeouts{0};
  // Set by stop_within: a released connection closes instead of going idle.
  std::atomic<bool> stopped{false};
  // The idle connections' pending reads. Each ends when its connection
  // closes (stop_within and the pool's end close them all) or is leased:
  // the group cancels nothing, and a watch, spawned for every connection
  // that goes back idle, costs its frames only.
  async::TaskGroup watches{kTarget, async::TaskGroup::Ending::ByOwner};
  // The idle connections watched by their stream's notice instead.
  std::shared_ptr<NoticeCount> notices = std::make_shared<NoticeCount>(0);
  // The reaper's timer lives on its strand; the pool cancels it from there.

  // Looked up by the key as it is: nothing is built per request, and the
  // key is copied only when its endpoint is new.
  std::shared_ptr<EndpointPool> endpoint(const BackendHttpPoolKey& key) {
    return idle.group(key, config.max_connections_per_endpoint, shards(), key.instance_id);
  }

  // The idle queues of an endpoint: one per worker loop, the last for
  // callers on any other executor.
  std::size_t shards() const { return workers ? workers->size() + 1 : 1; }
  std::size_t shard_of(const asio::any_io_executor& caller) const {
    if (!workers) return 0;
    return workers->index_of(caller).value_or(workers->size());
  }

  // A connection whose stream can carry no more (its relay connection is
  // going away) is not reused: keeping its stream busy would hold the relay
  // connection open past the relay's own graceful close.
  static bool usable(const std::shared_ptr<PooledConnection>& c) {
    return !c->closed.load(std::memory_order_acquire) && c->stream->can_carry_more();
  }

  void drop(std::shared_ptr<PooledConnection> c) {
    discarded.fetch_add(1, std::memory_order_relaxed);
    c->close();
  }

  std::shared_ptr<PooledConnection> take_idle(EndpointPool& ep, std::size_t shard) {
    return idle.take(ep, shard, usable,
                     [this](std::shared_ptr<PooledConnection> c) { drop(std::move(c)); });
  }

  // An idle connection that took its next exchange over, counted as reused;
  // null when none is left. One that cannot take over is dropped.
  std::shared_ptr<PooledConnection> take_reusable(EndpointPool& ep, std::size_t shard) {
    for (;;) {
      auto c = take_idle(ep, shard);
      if (!c) return nullptr;
      if (c->take_over()) {
        reused.fetch_add(1, std::memory_order_relaxed);
        return c;
      }
      drop(std::move(c));
    }
  }

  void forget(const std::function<bool(const EndpointPool&)>& concerned) {
    std::vector<std::shared_ptr<PooledConnection>> closing;
    const auto taken = idle.close(concerned, closing);
    discarded.fetch_add(taken, std::memory_order_relaxed);
    for (auto& c : closing) c->close();
  }

  void reap_idle() {
    std::vector<std::shared_ptr<PooledConnection>> closing;
    const auto taken = idle.reap(
        usable, [](EndpointPool& ep) { return ep.data.permits.all_free(); }, closing);
    discarded.fetch_add(taken, std::memory_order_relaxed);
    for (auto& c : closing) c->close();
  }
};

namespace {

asio::awaitable<void> reaper(std::weak_ptr<BackendHttpPool::Inner> weak,
                             std::chrono::milliseconds period) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(period);
    auto [ec] = co_await timer.async_wait(kTuple);
    if (ec) co_return;
    auto inner = weak.lock();
    if (!inner) co_return;
    inner->reap_idle();
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// The upload of one request, running beside the wait for its answer.

// What the task tells its lease, which owns the task (in its own group) and
// joins it.
struct Upload {
  // Every byte of the body was taken from the source: only writes remain.
  std::atomic<bool> source_done{false};
  // The task's last step is done; `ok` and `error` are final then. A task
  // cancelled before it began never sets it: its lease's group is empty.
  std::atomic<bool> finished{false};
  bool ok = false;  // the whole body went out
  std::string error;
};

namespace {

// Sends the head the connection has prepared, then the body from `body`.
asio::awaitable<void> upload_body(std::shared_ptr<PooledConnection> conn, BodySource* body,
                                  std::optional<std::uint64_t> length,
                                  std::shared_ptr<Upload> state) {
  auto fail = [&](std::string text) {
    state->error = std::move(text);
    state->ok = false;
  };
  auto& http = conn->http;
  if (http.request_done()) state->source_done.store(true, std::memory_order_release);
  auto written = co_await http.send_prepared();
  if (!written) {
    fail(std::move(written.error().message));
    co_return;
  }
  if (http.request_done()) {
    state->ok = true;
    co_return;
  }
  static_assert(net::http1::kChunkRoomFront + kReadChunk + net::http1::kChunkRoomBack <=
                base::ByteBlock::kCapacity);
  base::ByteBlock buffer;
  // Room for the chunk framing around the data.
  char* const data = buffer.data() + net::http1::kChunkRoomFront;
  std::uint64_t sent = 0;
  for (;;) {
    std::size_t room = kReadChunk;
    if (length) {
      const auto left = *length - sent;
      if (left < room) room = static_cast<std::size_t>(left);
      if (room == 0) break;
    }
    auto n = co_await body->read_some(std::span<char>(data, room));
    if (!n) {
      fail(n.error().message);
      // The backend would wait for the rest of the body for ever: the
      // connection ends now, which also ends the wait for its answer.
      conn->close();
      co_return;
    }
    if (*n == 0) {
      if (length && sent < *length) {
        fail("request body ended before its announced length");
        co_return;
      }
      break;
    }
    sent += *n;
    if (length && sent == *length) state->source_done.store(true, std::memory_order_release);
    auto w = co_await http.write_body_in_place(data, *n);
    if (!w) {
      fail(w.error().message());
      co_return;
    }
  }
  state->source_done.store(true, std::memory_order_release);
  auto finished = co_await http.finish_body();
  if (!finished) {
    fail(finished.error().message());
    co_return;
  }
  state->ok = true;
}

// Marks the upload finished as its last step, so that a response read right
// after the last byte went out already sees it.
asio::awaitable<void> upload(std::shared_ptr<PooledConnection> conn, BodySource* body,
                             std::optional<std::uint64_t> length, std::shared_ptr<Upload> state) {
  co_await upload_body(std::move(conn), body, length, state);
  state->finished.store(true, std::memory_order_release);
}

}  // namespace

// ---------------------------------------------------------------------------
// The lease and the response.

// What a failed exchange says of itself: the stream's text, the framing
// error's, or the early end.
std::string failure_text(const net::http1::ConnectionFailure& failure) {
  using Kind = net::http1::ConnectionFailure::Kind;
  switch (failure.kind) {
    case Kind::Stream:
      return failure.stream.message;
    case Kind::Ended:
      return "connection closed before message completed";
    case Kind::Framing:
      break;
  }
  return failure.code.message();
}

struct PooledResponse::State {
  std::shared_ptr<PooledConnection> conn;
  std::shared_ptr<EndpointPool> endpoint;
  std::weak_ptr<BackendHttpPool::Inner> pool;
  // The loop that leased it, where the permit goes back.
  std::size_t shard = 0;
  // The answer's head, kept here: once the body was read the connection
  // may carry another lease's exchange.
  ResponseHead head;
  unsigned status = 0;
  bool answered = false;  // the head was read
  // The upload beside the wait for the answer, if the body is sent by one:
  // its outcome, and the group of the one task, which the lease cancels
  // and joins (and whose end cancels it).
  std::shared_ptr<Upload> upload;
  std::optional<async::TaskGroup> uploading;
  bool leased = false;
  bool reusable = false;
  bool complete = false;
  bool reused = false;
  bool upgraded = false;

  ~State() { release(); }

  // Reads until the final response head; 1xx heads other than 101 are
  // skipped.
  asio::awaitable<std::expected<void, std::string>> read_head() {
    auto read = co_await conn->http.read_head();
    if (!read) co_return std::unexpected(failure_text(read.error()));
    answered = true;
    status = conn->http.reader().status();
    co_return std::expected<void, std::string>();
  }

  // read_some when it needs no wait: bytes at hand are decoded without a
  // frame for the read.
  std::optional<StreamResult<std::size_t>> read_now(std::span<char> out) {
    if (complete || !answered || conn->http.reader().done()) {
      mark_complete();
      return std::size_t{0};
    }
    if (out.empty()) return std::size_t{0};
    auto got = conn->http.try_read_body(out);
    if (!got) return std::nullopt;
    if (!*got) return broken(got->error());
    if (**got == 0 || conn->http.reader().done()) mark_complete();
    return **got;
  }

  asio::awaitable<StreamResult<std::size_t>> read_some(std::span<char> out) {
    if (auto now = read_now(out)) co_return std::move(*now);
    auto got = co_await conn->http.read_body(out);
    if (!got) co_return broken(got.error());
    if (*got == 0 || conn->http.reader().done()) mark_complete();
    co_return *got;
  }

  std::unexpected<StreamError> broken(const net::http1::ConnectionFailure& failure) {
    StreamError error = failure.stream_error();
    error.message = failure_text(failure);
    conn->error = error.message;
    reusable = false;
    release();
    return std::unexpected(std::move(error));
  }

  void mark_complete() {
    if (complete) return;
    complete = true;
    // A body delimited by the end of the stream, or HTTP/1.0 without
    // keep-alive, leaves nothing to reuse.
    if (answered && !conn->http.reader().keep_alive()) reusable = false;
    // The connection goes back at once unless the upload still runs; then
    // `finish` decides.
    if (!upload || upload->finished) release();
  }

  // The upload task has not yet finished (or was cancelled before it began).
  bool uploading_now() const { return upload && !upload->finished.load(std::memory_order_acquire); }

  void stop_upload() {
    if (uploading_now()) {
      reusable = false;
      uploading->cancel();
      conn->close();
    }
  }

  // Ends the lease (once): back to the idle queue or closed.
  void release() {
    if (!leased) return;
    leased = false;
    auto inner = pool.lock();
    const bool upload_ok = !upload || (upload->finished && upload->ok);
    if (uploading_now()) {
      // Still sending: the connection cannot carry another request.
      reusable = false;
      uploading->cancel();
    }
    bool queued = false;
    if (!upgraded && reusable && complete && upload_ok) {
      if (inner && !inner->stopped.load(std::memory_order_acquire) &&
          endpoint->open.load(std::memory_order_acquire) && BackendHttpPool::Inner::usable(conn)) {
        // Back to the loop its stream runs on, wherever it was leased.
        const auto home = conn->stream->home();
        auto kept = conn;
        queued = inner->idle.put(*endpoint, inner->shard_of(home ? *home : conn_executor), kept,
                                 [&](const std::shared_ptr<PooledConnection>& c) {
                                   // An idle connection keeps no read buffer
                                   // beyond its watch.
                                   c->http.shrink();
                                   c->start_watch(conn_executor, inner->watches, inner->notices);
                                 });
        if (!queued) inner->discarded.fetch_add(1, std::memory_order_relaxed);
      } else if (inner) {
        inner->discarded.fetch_add(1, std::memory_order_relaxed);
      }
    } else if (inner && !upgraded) {
      inner->discarded.fetch_add(1, std::memory_order_relaxed);
    }
    if (!queued && !upgraded) conn->close();
    endpoint->data.permits.release(shard);
  }

  asio::any_io_executor conn_executor;
};

PooledResponse::PooledResponse(std::unique_ptr<State> state) : state_(std::move(state)) {}
PooledResponse::PooledResponse(PooledResponse&&) noexcept = default;
PooledResponse& PooledResponse::operator=(PooledResponse&&) noexcept = default;
PooledResponse::~PooledResponse() {
  if (state_) state_->stop_upload();
}

const ResponseHead& PooledResponse::head() const { return state_->head; }
ResponseHead PooledResponse::take_head() { return std::move(state_->head); }

asio::awaitable<StreamResult<std::size_t>> PooledResponse::read_some(std::span<char> out) {
  // The state's own coroutine: no frame of this one's in between.
  return state_->read_some(out);
}

std::optional<StreamResult<std::size_t>> PooledResponse::read_now(std::span<char> out) {
  return state_->read_now(out);
}

bool PooledResponse::complete() const { return state_->complete; }
bool PooledResponse::reused() const { return state_->reused; }
std::size_t PooledResponse::buffered_bytes() const {
  return state_->conn ? state_->conn->http.buffered_bytes() : 0;
}
bool PooledResponse::buffered() const {
  return state_->complete || (state_->conn && state_->conn->http.buffered_bytes() > 0);
}

std::optional<UpgradedBackend> PooledResponse::take_upgrade() {
  auto& s = *state_;
  if (s.upgraded || !s.answered || s.status != 101 || !s.conn) return std::nullopt;
  s.upgraded = true;
  s.reusable = false;
  UpgradedBackend out;
  out.buffered = s.conn->http.take_buffered();
  // The connection leaves the pool: no slot is kept for it, nothing counts.
  out.stream = std::move(s.conn->stream);
  s.conn->stream = nullptr;
  s.conn.reset();
  s.leased = false;
  s.endpoint->data.permits.release(s.shard);
  return out;
}

namespace {

constexpr std::chrono::milliseconds kLastWriteGrace{1000};

}  // namespace

asio::awaitable<void> PooledResponse::finish() {
  auto& s = *state_;
  if (s.uploading_now()) {
    // The upload reads the caller's body source, which may go away right
    // after this: it is joined even when the caller was cancelled (a forward
    // cut off by its deadline). Awaiting in a cancelled coroutine throws
    // unless told not to; the join is short then, since the upload is
    // stopped first.
    const bool throwing = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    const auto cancellation = co_await asio::this_coro::cancellation_state;
    const bool cancelled = cancellation.cancelled() != asio::cancellation_type::none;
    if (!cancelled && s.complete && s.upload->source_done.load(std::memory_order_acquire)) {
      // The answer came while the last bytes of a whole upload were still
      // being handed over: they are on their way, so wait for them (briefly)
      // rather than count it as an answer before the upload ended.
      const bool ended = co_await s.uploading->join_within(kLastWriteGrace);
      (void)ended;
    }
    if (s.uploading_now()) {
      s.stop_upload();
      co_await s.uploading->join();
    }
    co_await asio::this_coro::throw_if_cancelled(throwing);
  }
  s.release();
}

// ---------------------------------------------------------------------------

BackendHttpPool::BackendHttpPool(BackendHttpPoolConfig config,
                                 std::shared_ptr<async::Workers> workers)
    : inner_(std::make_shared<Inner>(config, std::move(workers))) {}

std::shared_ptr<BackendHttpPool> BackendHttpPool::make(
    BackendHttpPoolConfig config, std::optional<asio::any_io_executor> reaper_executor,
    std::shared_ptr<async::Workers> workers) {
  if (config.max_connections_per_endpoint == 0) {
    std::fputs("assertion failed: config.max_connections_per_endpoint > 0\n", stderr);
    std::abort();
  }
  if (config.max_idle_connections_per_endpoint == 0) {
    std::fputs("assertion failed: config.max_idle_connections_per_endpoint > 0\n", stderr);
    std::abort();
  }
  std::shared_ptr<BackendHttpPool> pool(new BackendHttpPool(config, std::move(workers)));
  if (reaper_executor) {
    auto period = config.idle_timeout / 2;
    if (period <= std::chrono::milliseconds(100)) period = std::chrono::milliseconds(100);
    // The pool's end cancels the reaper.
    pool->tasks_.spawn(asio::make_strand(*reaper_executor),
                       reaper(std::weak_ptr<Inner>(pool->inner_), period));
  }
  return pool;
}

BackendHttpPool::~BackendHttpPool() {
  tasks_.cancel();
  inner_->forget([](const EndpointPool&) { return true; });
}

void BackendHttpPool::invalidate_instance(std::string_view instance_id) {
  inner_->forget(
      [instance_id](const EndpointPool& ep) { return ep.data.instance_id == instance_id; });
}

void BackendHttpPool::clear() {
  inner_->forget([](const EndpointPool&) { return true; });
}

asio::awaitable<std::size_t> BackendHttpPool::stop_within(std::chrono::milliseconds bound) {
  const auto deadline = base::saturating_after(std::chrono::steady_clock::now(), bound);
  inner_->stopped.store(true, std::memory_order_release);
  tasks_.cancel();
  clear();
  (void)co_await tasks_.join_within(bound);
  const auto now = std::chrono::steady_clock::now();
  const auto left = deadline > now
                        ? std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)
                        : std::chrono::milliseconds::zero();
  (void)co_await inner_->watches.join_within(left);
  co_return tasks_.size() + inner_->watches.size();
}

BackendHttpPoolCounters BackendHttpPool::counters() const {
  BackendHttpPoolCounters c;
  c.idle_connections = inner_->idle.idle();
  c.opened = inner_->opened.load(std::memory_order_relaxed);
  c.reused = inner_->reused.load(std::memory_order_relaxed);
  c.discarded = inner_->discarded.load(std::memory_order_relaxed);
  c.acquire_timeouts = inner_->acquire_timeouts.load(std::memory_order_relaxed);
  c.watches = inner_->watches.size() + inner_->notices->load(std::memory_order_relaxed);
  return c;
}

const BackendHttpPoolConfig& BackendHttpPool::config() const { return inner_->config; }

namespace {

SendFailure failure(pipeline::BackendPoolError::Kind kind, bool handed_back) {
  SendFailure f;
  f.error.kind = kind;
  f.handed_back = handed_back;
  return f;
}

// The failures send_recoverable answers with, built outside its frame.
std::unexpected<SendFailure> http_failure(std::string text, bool handed_back) {
  SendFailure f = failure(pipeline::BackendPoolError::Kind::Http, handed_back);
  f.error.http = std::move(text);
  return std::unexpected(std::move(f));
}

std::unexpected<SendFailure> open_failure(StreamError error) {
  SendFailure f = failure(pipeline::BackendPoolError::Kind::Open, true);
  f.error.open = std::move(error);
  return std::unexpected(std::move(f));
}

}  // namespace

namespace {

// A whole body this small that is already at hand goes out with the head.
constexpr std::uint64_t kInlineBody = 64 * 1024;

// Reads exactly `out.size()` bytes of a body that is already at hand.
asio::awaitable<std::expected<void, std::string>> read_whole(BodySource& body,
                                                             std::span<char> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    auto n = co_await body.read_some(out.subspan(got));
    if (!n) co_return std::unexpected(std::move(n.error().message));
    if (*n == 0)
      co_return std::unexpected(std::string("request body ended before its announced length"));
    got += *n;
  }
  co_return std::expected<void, std::string>();
}

// Puts the request's head (with `first` body bytes) into the connection's
// request buffer; what failed, or nothing. Apart from the sending frame,
// which keeps a slot for every local.
std::string prepare_request(net::http1::ClientConnection& http, const RequestHead& head,
                            std::string_view first) {
  auto prepared = http.prepare_head(head, first);
  if (!prepared) return prepared.error().message();
  return {};
}

// Sends the body beside the wait for the answer: the upload task runs on
// `ex` (the lease's strand or loop) until the body's end, a failure or its
// cancellation by the lease.
std::shared_ptr<Upload> start_upload(PooledResponse::State& state, BodySource& body,
                                     std::optional<std::uint64_t> length,
                                     const asio::any_io_executor& ex) {
  auto up = std::make_shared<Upload>();
  state.upload = up;
  state.uploading.emplace(kTarget);
  state.uploading->spawn(ex, upload(state.conn, &body, length, up));
  return up;
}

}  // namespace

asio::awaitable<std::expected<PooledResponse, SendFailure>> BackendHttpPool::send_recoverable(
    const BackendHttpPoolKey& key, const Opener& open, RequestHead head, BodySource& body,
    const routing::ProcessingDeadline* deadline, bool body_at_hand) {
  using Out = std::expected<PooledResponse, SendFailure>;
  using K = pipeline::BackendPoolError::Kind;
  auto inner = inner_;
  auto endpoint = inner->endpoint(key);
  auto ex = co_await asio::this_coro::executor;
  const std::size_t shard = inner->shard_of(ex);
  const bool permitted =
      co_await endpoint->data.permits.acquire(inner->config.acquire_timeout, shard);
  if (!permitted) {
    inner->acquire_timeouts.fetch_add(1, std::memory_order_relaxed);
    co_return Out(std::unexpected(failure(K::Saturated, true)));
  }
  auto state = std::make_unique<PooledResponse::State>();
  state->endpoint = endpoint;
  state->pool = inner;
  state->leased = true;  // the permit is released with the lease from here on
  state->conn_executor = ex;
  state->shard = shard;
  const bool head_request = head.method() == bhttp::verb::head;

  state->conn = inner->take_reusable(*endpoint, shard);
  state->reused = state->conn != nullptr;
  if (!state->conn) {
    auto opened = co_await open();
    if (!opened) {
      state->reusable = false;
      state->leased = false;
      endpoint->data.permits.release(shard);
      co_return Out(open_failure(std::move(opened.error())));
    }
    inner->opened.fetch_add(1, std::memory_order_relaxed);
    state->conn = std::make_shared<PooledConnection>(std::move(*opened));
  }
  state->reusable = !has_connection_close(head);

  auto framing = net::http1::body_framing(head);
  if (!framing) {
    state->reusable = false;
    state->conn->close();
    state->leased = false;
    inner->discarded.fetch_add(1, std::memory_order_relaxed);
    endpoint->data.permits.release(shard);
    co_return Out(http_failure("invalid request content-length", true));
  }
  // A chunked body is framed by its chunks alone: a Content-Length beside
  // them would let the backend read the message differently from us.
  if (framing->chunked) head.erase(bhttp::field::content_length);
  if (deadline != nullptr) deadline->forwarded();

  head.version(11);
  auto& http = state->conn->http;
  http.begin(*framing, head_request);
  const bool inline_body = !framing->chunked && framing->length && *framing->length > 0 &&
                           *framing->length <= kInlineBody && body_at_hand;
  std::shared_ptr<Upload> up;
  // One text for what failed: the frame keeps a slot for every local.
  std::string failed;
  if (!framing->has_body() || inline_body) {
    // Everything is at hand: one write, and no upload task beside the wait
    // for the answer.
    std::string_view first;
    std::optional<base::ByteBlock> block;
    if (inline_body) {
      static_assert(kInlineBody <= base::ByteBlock::kCapacity);
      const auto size = static_cast<std::size_t>(*framing->length);
      block.emplace();
      auto read = co_await read_whole(body, std::span<char>(block->data(), size));
      if (!read) failed = std::move(read.error());
      first = std::string_view(block->data(), size);
    }
    if (failed.empty()) failed = prepare_request(http, head, first);
    if (failed.empty()) {
      auto written = co_await http.send_prepared();
      if (!written) failed = std::move(written.error().message);
    }
    if (!failed.empty()) {
      state->conn->error = failed;
      state->reusable = false;
      state->conn->close();
      state->release();
      co_return Out(http_failure(std::move(failed), false));
    }
  } else {
    // No body bytes with the head: nothing to refuse.
    (void)prepare_request(http, head, {});
    up = start_upload(*state, body, framing->length, ex);
  }

  auto got_head = co_await state->read_head();
  if (!got_head) {
    // The request is consumed: part of it may have gone out.
    state->conn->error = got_head.error();
    state->reusable = false;
    failed = got_head.error();
    if (up) {
      state->stop_upload();
      // Joined even when this coroutine was cancelled (see finish).
      const bool throwing = co_await asio::this_coro::throw_if_cancelled();
      co_await asio::this_coro::throw_if_cancelled(false);
      co_await state->uploading->join();
      co_await asio::this_coro::throw_if_cancelled(throwing);
      // An upload that failed first says more than the missing answer.
      if (!up->ok && !up->error.empty()) failed = up->error;
    }
    state->release();
    co_return Out(http_failure(std::move(failed), false));
  }
  if (has_connection_close(http.reader().get())) state->reusable = false;
  if (state->status == 101) {
    // The protocol switches once the request has gone out whole: the
    // connection is handed over only after the upload.
    state->reusable = false;
    if (up) co_await state->uploading->join();
  }
  const bool whole = http.reader().done();
  state->head = http.reader().take_head();
  if (whole && state->status != 101) state->mark_complete();
  co_return Out(PooledResponse(std::move(state)));
}

}  // namespace qor::ingress::to_upstream
