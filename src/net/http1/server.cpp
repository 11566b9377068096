#include "net/http1/server.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "async/accept.hpp"
#include "async/exclusive_wakeup.hpp"
#include "async/failure.hpp"
#include "async/on_strand.hpp"
#include "async/task_group.hpp"
#include "async/tokens.hpp"
#include "async/workers.hpp"
#include "base/clock.hpp"
#include "net/http1/byte_stream.hpp"
#include "net/http1/codec.hpp"
#include "net/http1/deadline.hpp"
#include "net/http1/drained_receive.hpp"
#include "net/http1/request_framing.hpp"

namespace qor::net::http1 {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using clock = std::chrono::steady_clock;

namespace {
using qor::async::kTuple;

// Now plus `d`, saturating at the clock's end.
clock::time_point after(std::chrono::milliseconds d) {
  return base::saturating_after(clock::now(), d);
}
}  // namespace

namespace {

// How often the sweep looks at the deadlines: they fire at most this late.
constexpr std::chrono::milliseconds kSweepInterval{100};

// A connection that came back for a second request is a busy one: after
// each answer it waits for its next request inside its task for this long
// before it gives the task up (see wait_while_busy).
constexpr std::uint8_t kBusyRequests = 2;
constexpr std::chrono::milliseconds kBusyWait{200};
constexpr std::size_t kKeptBuffer = 1024;

// A connection accepted by no loop of its own (see Connection::loop).
constexpr std::uint8_t kNoLoop = 255;

// How many connections each loop holds, for a server whose loops accept for
// themselves (see accept_on_loop).
struct LoopLoad {
  explicit LoopLoad(std::size_t loops) : held(loops), accepting(loops) {}

  // At most this many loops accept for themselves (a loop's index is kept
  // in a byte of its connections).
  static constexpr std::size_t kMaxLoops = 255;

  // A loop holding more than half as many connections again as the loops'
  // mean, and a few, accepts no more until others catch up or some of its
  // own end. A new connection goes to a loop with nothing to do, so when
  // connections arrive one after another at a quiet time the first loop
  // would otherwise take every one of them, and all that work would stay on
  // one thread if they later became busy together.
  static constexpr std::size_t kAboveMean = 4;

  // held * n >= 1.5 * total + kAboveMean * n, in integers.
  bool over_share(std::size_t loop) const {
    const std::size_t n = accepting.load(std::memory_order_relaxed);
    return 2 * held[loop].load(std::memory_order_relaxed) * n >=
           3 * total.load(std::memory_order_relaxed) + 2 * kAboveMean * n;
  }
  void joined(std::size_t loop) {
    held[loop].fetch_add(1, std::memory_order_relaxed);
    total.fetch_add(1, std::memory_order_relaxed);
  }
  void left(std::size_t loop) {
    held[loop].fetch_sub(1, std::memory_order_relaxed);
    total.fetch_sub(1, std::memory_order_relaxed);
  }

  std::vector<std::atomic<std::size_t>> held;
  std::atomic<std::size_t> total{0};
  // How many loops accept now (the first ones): the mean is theirs.
  std::atomic<std::size_t> accepting;
};

}  // namespace

// One connection's state, touched only on its own strand (but for the
// deadline's instant, which the sweep reads). Its strand is its loop's
// executor, which the registry keeps (see Registry::home), or for a
// connection of no loop `own_strand`.
struct Server::Connection {
  Connection(tcp::socket socket, std::optional<tcp::endpoint> peer)
      : stream(std::move(socket)), receiver(stream.socket()), peer(std::move(peer)) {}

  // Served on no loop: a strand, or a one-thread context's own executor
  // (see async::connection_home). A connection on a loop leaves it empty:
  // an idle client's connection is counted in bytes, and an executor of its
  // own would be the largest of its members.
  std::unique_ptr<asio::any_io_executor> own_strand;
  Stream stream;
  // Waits for the next request on the plain socket (see drained_receive.hpp).
  DrainedReceiver receiver;
  // Watched by the registry's sweep: the connection holds no timer. The
  // small fields after it sit in its tail padding (a connection is held
  // for every idle client, so its size is counted).
  [[no_unique_address]] detail::ConnectionDeadline deadline;
  // The server asked the connection to finish. The flags share one memory
  // location: like all but the deadline's instant, they are touched on the
  // connection's strand only.
  bool shutdown : 1 = false;
  // Waiting for the next request head: the connection closes at once when
  // the server asks it to finish.
  bool idle : 1 = false;
  // The connection ends after an answer while request bytes may still be
  // on their way: they are read and dropped for a while before the close.
  bool linger : 1 = false;
  // The TLS handshake (if any) is done: a task started for the next
  // request goes straight to reading it.
  bool ready : 1 = false;
  // Requests answered on this connection with the connection kept, counted
  // up to kBusyRequests (see serve_connection).
  std::uint8_t kept = 0;
  // The loop that accepted it, when the loops accept for themselves
  // (counted in the registry's `load`).
  std::uint8_t loop = kNoLoop;
  std::optional<tcp::endpoint> peer;
  // Its place in the registry's list: the registry's, read and changed on
  // the registry's strand only.
  std::uint32_t slot = 0;
  // The first bytes of the next request, taken by the wait of an idle
  // connection (see Resume) in a block of their size: a request arrives
  // whole in that one read, and a connection that waits for it holds no
  // buffer meanwhile.
  Arrived first;
};

struct Server::Registry {
  Registry(ServerStrand ex, std::shared_ptr<Handler> handler,
           std::shared_ptr<asio::ssl::context> tls, ServerLimits limits, ServerEvents events)
      : executor(ex),
        handler(std::move(handler)),
        tls(std::move(tls)),
        limits(limits),
        events(std::move(events)),
        sweep_timer(std::move(ex)) {}

  // Every member below is read and changed on `executor` only, but for
  // `live`, which mirrors the number of connections for readers anywhere.
  void add(std::shared_ptr<Server::Connection> conn) {
    conn->slot = static_cast<std::uint32_t>(connections.size());
    connections.push_back(std::move(conn));
    live.store(connections.size(), std::memory_order_release);
  }

  // The last of the list takes the place of the one that ended.
  void finished(const std::shared_ptr<Server::Connection>& conn, std::exception_ptr failure) {
    const std::uint32_t slot = conn->slot;
    if (slot < connections.size() && connections[slot] == conn) {
      if (load && conn->loop != kNoLoop) load->left(conn->loop);
      if (slot + 1 != connections.size()) {
        connections[slot] = std::move(connections.back());
        connections[slot]->slot = slot;
      }
      connections.pop_back();
      live.store(connections.size(), std::memory_order_release);
    }
    // A task that ends by the drain's abort is no failure. A server whose
    // owner does not take the report itself reports it like any task's, but
    // for a wait aborted by the server's own abort or close.
    if (failure && !draining) {
      if (events.task_failed) {
        events.task_failed(async::describe_failure(failure, "connection task failed"));
      } else if (!async::aborted_wait(failure)) {
        async::report_failure("qor_net_http1::server", failure, "HTTP connection task failed");
      }
    }
    if (connections.empty() && drained) drained->cancel();
  }

  // Where `conn` runs; from any thread (`loop_executors` does not change
  // once the server serves).
  const asio::any_io_executor& home(const Server::Connection& conn) const {
    return conn.loop != kNoLoop ? loop_executors[conn.loop] : *conn.own_strand;
  }

  // On the registry's strand. Every connection task spawned so far is
  // cancelled on its connection's strand, and then the stream closes there.
  // A task that an idle connection's request starts on its loop after this
  // (before the close reaches that loop) sees `aborting` and ends unserved:
  // its spawn either came before the group's cancellation, and is in it, or
  // after the flag was set.
  void abort_all() {
    aborting.store(true, std::memory_order_release);
    serving.cancel_running();
    for (const auto& conn : connections) {
      asio::post(home(*conn), [conn] { conn->stream.close(); });
    }
  }

  // Every connection's deadline, a few times a second while there are
  // connections; on the registry's strand. A connection whose deadline
  // passed gets its expiry posted to its own strand, where the deadline is
  // looked at again (it may have been armed anew meanwhile).
  static asio::awaitable<void> sweep(std::shared_ptr<Registry> self) {
    while (!self->connections.empty() && !self->stopped) {
      self->sweep_timer.expires_after(kSweepInterval);
      auto [ec] = co_await self->sweep_timer.async_wait(kTuple);
      (void)ec;
      auto cancelled = co_await asio::this_coro::cancellation_state;
      if (cancelled.cancelled() != asio::cancellation_type::none) break;
      const auto now = clock::now();
      for (const auto& conn : self->connections) {
        if (!conn->deadline.due(now)) continue;
        asio::post(self->home(*conn), [conn] { conn->deadline.expire_if_due(conn->stream); });
      }
    }
    self->sweeping = false;
  }

  // On the registry's strand, whenever a connection is registered.
  void start_sweep(const std::shared_ptr<Registry>& self) {
    if (sweeping || stopped) return;
    sweeping = true;
    // It ends at the first look that finds no connection or the server gone;
    // the drain and ~Server cancel it.
    tasks.spawn(executor, sweep(self));
  }

  ServerStrand executor;
  std::shared_ptr<Handler> handler;
  std::shared_ptr<asio::ssl::context> tls;
  ServerLimits limits;
  ServerEvents events;
  // In no order: a vector, so that a connection costs the registry one
  // pointer's worth and no node of its own.
  std::vector<std::shared_ptr<Connection>> connections;
  // The loops' executors by index, set before the server serves and not
  // changed after.
  std::vector<asio::any_io_executor> loop_executors;
  // connections.size(), for Server::connections() on any thread.
  std::atomic<std::size_t> live{0};
  // How many connections each loop holds, when the loops accept for
  // themselves.
  std::shared_ptr<LoopLoad> load;
  // Set once by abort_all; read by every connection task as it starts.
  std::atomic<bool> aborting{false};
  bool draining = false;
  bool sweeping = false;
  bool stopped = false;
  asio::steady_timer sweep_timer;
  std::shared_ptr<asio::steady_timer> drained;
  // The sweep and the loops' accepting; the drain joins them.
  async::TaskGroup tasks;
  // The connections' tasks, each on its connection's strand: a connection
  // has one while it reads or answers a request, none while it waits for
  // the next one. abort_all cancels them, the drain joins them.
  async::TaskGroup serving{"qor_net_http1::server"};
};

// What the loops' accept tasks share with the accept loop that waits for
// them.
struct Server::LoopAccepts {
  LoopAccepts(const ServerStrand& executor, std::shared_ptr<LoopLoad> load, tcp protocol)
      : ended(executor, asio::steady_timer::time_point::max()),
        load(std::move(load)),
        protocol(protocol) {}
  LoopAccepts(const LoopAccepts&) = delete;
  LoopAccepts& operator=(const LoopAccepts&) = delete;

  // A descriptor of `listener`, registered in `loop`'s reactor so that a
  // new connection wakes one loop only where that can be had; nothing if
  // the descriptor, or the loop's reactor (made on its first use), cannot
  // be had, with the reason in `why`.
  std::shared_ptr<tcp::acceptor> acceptor_on(int listener, const asio::any_io_executor& loop,
                                             std::optional<async::ExclusiveWait>& exclusive,
                                             ErrorCode& why) const {
    const int fd = ::fcntl(listener, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
      why.assign(errno, boost::system::system_category());
      return nullptr;
    }
    std::shared_ptr<tcp::acceptor> acceptor;
    try {
      acceptor = std::make_shared<tcp::acceptor>(loop);
      acceptor->assign(protocol, fd, why);
    } catch (const boost::system::system_error& failure) {
      why = failure.code();
    }
    if (!acceptor || why) {
      ::close(fd);
      return nullptr;
    }
    acceptor->non_blocking(true, why);
    if (why) return nullptr;  // the acceptor closes its descriptor
    exclusive = async::wake_one_waiter(fd);
    return acceptor;
  }

  // Ends every loop's accepting: each loop closes its descriptor, which
  // ends its wait. From any thread.
  void stop() {
    stopping.store(true, std::memory_order_release);
    for (std::size_t i = 0; i < acceptors.size(); ++i) {
      asio::post(loops[i], [acceptor = acceptors[i]] {
        ErrorCode ignored;
        acceptor->close(ignored);
      });
    }
  }

  // One per accepting loop, each used only on its loop after the start,
  // and that loop's executor.
  std::vector<std::shared_ptr<tcp::acceptor>> acceptors;
  std::vector<asio::any_io_executor> loops;
  // Cancelled, on the server's strand, when a loop's accept fails for good.
  asio::steady_timer ended;
  std::optional<ErrorCode> failure;  // on the server's strand
  std::atomic<bool> stopping{false};
  std::shared_ptr<LoopLoad> load;
  const tcp protocol;
};

ServerStrand make_server_strand(const asio::any_io_executor& executor) {
  using Io = asio::io_context::executor_type;
  using TrackedIo =
      decltype(asio::require(std::declval<Io>(), asio::execution::outstanding_work.tracked));
  // The caller's own strand: a new strand over its io_context would run
  // beside it, and whatever the caller and the server share would race.
  if (const auto* strand = executor.target<ServerStrand>()) return *strand;
  if (const auto* io = executor.target<Io>()) return asio::make_strand(*io);
  if (const auto* io = executor.target<TrackedIo>())
    return asio::make_strand(io->context().get_executor());
  throw std::invalid_argument(
      "an HTTP/1.1 server runs on an io_context's executor or a strand over one");
}

bool transient_accept_error(const ErrorCode& ec) { return async::transient_accept_error(ec); }

namespace {

constexpr std::size_t kReadStep = 16 * 1024;
static_assert(kReadStep <= kMaxTaken);

// The thread's text for a response head on its way to the socket: one kept
// per thread rather than one made per response. A head that grew it past
// a few kilobytes gives the room back the next time.
std::string& head_scratch() {
  constexpr std::size_t kKept = 4096;
  thread_local std::string text;
  if (text.capacity() > kKept) std::string().swap(text);
  return text;
}

std::string_view buffered(const boost::beast::flat_buffer& buffer) {
  const auto data = buffer.data();
  return {static_cast<const char*>(data.data()), data.size()};
}

// Offers `head` and `body` to the socket in one call without waiting: the
// number of bytes it took (0 when its send buffer is full).
std::expected<std::size_t, ErrorCode> send_now(tcp::socket& socket, std::string_view head,
                                               std::string_view body) {
  std::array<iovec, 2> parts{iovec{const_cast<char*>(head.data()), head.size()},
                             iovec{const_cast<char*>(body.data()), body.size()}};
  msghdr message{};
  message.msg_iov = parts.data();
  message.msg_iovlen = body.empty() ? 1 : 2;
  for (;;) {
    const ssize_t n = ::sendmsg(socket.native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return std::unexpected(ErrorCode(errno, boost::system::system_category()));
  }
}

class ExchangeImpl final : public Exchange {
 public:
  ExchangeImpl(std::shared_ptr<Server::Connection> conn, boost::beast::flat_buffer& buffer,
               RequestHead& head, RequestFraming framing)
      : conn_(std::move(conn)),
        buffer_(buffer),
        head_(head),
        framing_(framing),
        head_method_(head.method() == bhttp::verb::head),
        http10_(head.version() < 11),
        client_keeps_(client_keeps(head)),
        expects_continue_(framing.kind != RequestFraming::Kind::None &&
                          head[bhttp::field::expect] == "100-continue") {
    remaining_ = framing.kind == RequestFraming::Kind::Length ? framing.length : 0;
  }

  const RequestHead& head() const override { return head_; }
  // The facts the exchange needs of the head were noted when it was made.
  RequestHead take_head() override { return std::move(head_); }

  void set_body_limit(std::uint64_t bytes) override { limit_ = bytes; }
  void set_body_deadline(clock::time_point at) override { deadline_ = at; }
  bool body_done() const override {
    switch (framing_.kind) {
      case RequestFraming::Kind::None:
        return true;
      case RequestFraming::Kind::Length:
        return remaining_ == 0;
      case RequestFraming::Kind::Chunked:
        return decoder_.done();
    }
    return true;
  }
  bool body_buffered() const override {
    return framing_.kind == RequestFraming::Kind::Length && remaining_ > 0 &&
           buffer_.size() >= remaining_;
  }
  bool shutting_down() const override { return conn_->shutdown; }
  std::optional<tcp::endpoint> peer() const override { return conn_->peer; }

  asio::awaitable<stream::StreamResult<std::size_t>> read_some(std::span<char> out) override {
    if (body_done() || out.empty()) co_return 0;
    if (failed_) co_return std::unexpected(read_error(failed_));
    if (limit_) {
      if (framing_.kind == RequestFraming::Kind::Length && framing_.length > *limit_)
        co_return std::unexpected(read_error(bhttp::error::body_limit));
      if (read_ >= *limit_) {
        // One byte more than allowed shows whether the body goes on.
        if (out.size() > 1) out = out.first(1);
      } else if (out.size() > *limit_ - read_ + 1) {
        out = out.first(static_cast<std::size_t>(*limit_ - read_ + 1));
      }
    }
    auto& c = *conn_;
    if (!continued_) {
      continued_ = true;
      if (expects_continue_) {
        bhttp::response<bhttp::empty_body> proceed{bhttp::status::continue_, 11};
        auto [ec, n] = co_await bhttp::async_write(c.stream, proceed, kTuple);
        (void)n;
        if (ec) co_return std::unexpected(read_error(ec));
      }
    }
    // At the body deadline only the read ends: the handler can still answer
    // (a timeout status), and the connection closes after that answer since
    // the body was not read to its end.
    if (deadline_) c.deadline.arm(*deadline_, detail::ConnectionDeadline::Expiry::Cancel);
    auto reading =
        framing_.kind == RequestFraming::Kind::Length ? read_sized(out) : read_chunked(out);
    auto got = co_await std::move(reading);
    if (deadline_) c.deadline.disarm();
    if (c.deadline.expired()) got = std::unexpected(asio::error::timed_out);
    if (!got) {
      failed_ = got.error();
      co_return std::unexpected(read_error(failed_));
    }
    read_ += *got;
    if (limit_ && read_ > *limit_) co_return std::unexpected(read_error(bhttp::error::body_limit));
    co_return *got;
  }

  asio::awaitable<ErrorCode> respond(Response response) override {
    if (answered_) co_return bhttp::error::unexpected_body;
    answered_ = true;
    keep_ = keep_alive();
    response.version(11);
    // An HTTP/1.1 answer on a kept connection says nothing of it: without a
    // Connection field of the handler's there is nothing to take out, and
    // the answer goes without rewriting one (a lookup, a token scan, an erase).
    if (!keep_ || response.find(bhttp::field::connection) != response.end()) {
      response.keep_alive(keep_);
    }
    const unsigned code = response.result_int();
    // The length of the body, announced by the head's serialisation rather
    // than stored in the fields, when the handler set no framing field of
    // its own (the usual answer): what prepare_payload would write, without
    // a field made and freed for it.
    std::optional<std::uint64_t> length;
    if ((code >= 100 && code < 200) || code == 204 || code == 304) {
      // These answers never have a body, and 1xx and 204 must not announce
      // one; a 304 keeps the Content-Length it was given (that of the
      // representation), which is all it may carry.
      response.body().clear();
      response.erase(bhttp::field::transfer_encoding);
      if (code != 304) response.erase(bhttp::field::content_length);
    } else if (response.find(bhttp::field::content_length) == response.end() &&
               response.find(bhttp::field::transfer_encoding) == response.end()) {
      length = response.body().size();
    } else {
      response.prepare_payload();
    }
    // A HEAD request gets the head only; its Content-Length describes the
    // body a GET would get. The head is written into the thread's scratch
    // text, which the write below offers to the socket before anything else
    // runs on this thread (see write_rest).
    std::string& head = head_scratch();
    head.clear();
    append_response_head(response.base(), head, length);
    const std::string_view body =
        head_method_ ? std::string_view() : std::string_view(response.body());
    ErrorCode ec;
    std::size_t sent = 0;
    if (auto done = write_now(head, body, sent)) {
      ec = *done;
    } else {
      ec = co_await write_rest(head, body, sent);
    }
    if (ec) keep_ = false;
    complete_ = true;
    co_return ec;
  }

  asio::awaitable<ErrorCode> start_chunks(ResponseHead head) override {
    head.erase(bhttp::field::content_length);
    head.erase(bhttp::field::transfer_encoding);
    co_return co_await start(std::move(head), Mode::Chunked, {}, false);
  }

  asio::awaitable<ErrorCode> relay_head(ResponseHead head, std::string_view first,
                                        bool last) override {
    const unsigned code = head.result_int();
    Mode mode = Mode::Chunked;
    // The first of each framing header, in one walk comparing the field
    // codes Beast stored (its header set's search compares names
    // case-blind at every node; repeated headers are kept in order).
    auto te = head.end();
    auto cl = head.end();
    for (auto it = head.begin(); it != head.end(); ++it) {
      if (it->name() == bhttp::field::transfer_encoding) {
        if (te == head.end()) te = it;
      } else if (it->name() == bhttp::field::content_length && cl == head.end()) {
        cl = it;
      }
    }
    if (head_method_ || (code >= 100 && code < 200) || code == 204 || code == 304) {
      mode = Mode::Empty;
    } else if (te != head.end()) {
      // Relayed as it came: the codings before chunked stay; the body is
      // expected to be framed as the last one says.
      if (!last_coding_chunked(head)) head.erase(bhttp::field::transfer_encoding);
      head.erase(bhttp::field::content_length);
    } else if (cl != head.end()) {
      std::uint64_t n = 0;
      const std::string_view text(cl->value().data(), cl->value().size());
      auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
      if (ec == std::errc() && p == text.data() + text.size()) {
        mode = Mode::Sized;
        sized_left_ = n;
      } else {
        head.erase(bhttp::field::content_length);
      }
    }
    // As start does, in this frame: no frame of its own for the answer's start.
    if (answered_) co_return bhttp::error::unexpected_body;
    const std::string& out = prepare_start(std::move(head), mode, first, last);
    ErrorCode ec;
    std::size_t sent = 0;
    if (auto done = write_now(out, {}, sent)) {
      ec = *done;
    } else {
      ec = co_await write_rest(out, {}, sent);
    }
    if (ec) keep_ = false;
    co_return ec;
  }

  asio::awaitable<ErrorCode> write_chunk(std::string_view data) override {
    if (!answered_ || complete_) co_return bhttp::error::unexpected_body;
    if (data.empty() || mode_ == Mode::Empty) co_return ErrorCode{};
    co_return co_await write_body(data);
  }

  asio::awaitable<ErrorCode> finish_chunks() override {
    if (!answered_ || complete_) co_return bhttp::error::unexpected_body;
    complete_ = true;
    switch (mode_) {
      case Mode::Empty:
      case Mode::Raw:
        co_return ErrorCode{};
      case Mode::Sized:
        if (sized_left_ != 0) {
          // Short of its announced length: the client must see it cut off.
          keep_ = false;
          co_return bhttp::error::partial_message;
        }
        co_return ErrorCode{};
      case Mode::Chunked:
        break;
    }
    auto [ec, n] = co_await asio::async_write(conn_->stream, asio::buffer(kLastChunk), kTuple);
    (void)n;
    if (ec) keep_ = false;
    co_return ec;
  }

  asio::awaitable<std::expected<Upgraded, ErrorCode>> upgrade(ResponseHead head) override {
    if (answered_) co_return std::unexpected(bhttp::error::unexpected_body);
    answered_ = true;
    head.version(11);
    bhttp::response<bhttp::empty_body> res(std::move(head));
    bhttp::response_serializer<bhttp::empty_body> serializer(res);
    auto [ec, n] = co_await bhttp::async_write_header(conn_->stream, serializer, kTuple);
    (void)n;
    if (ec) co_return std::unexpected(ec);
    upgraded_ = true;
    conn_->deadline.disarm();
    Upgraded out;
    out.buffered.assign(buffered(buffer_));
    buffer_.consume(buffer_.size());
    out.stream = std::move(conn_->stream);
    co_return out;
  }

  bool answered() const { return answered_; }
  bool complete() const { return complete_; }
  bool keep() const { return keep_ && complete_; }
  bool upgraded() const { return upgraded_; }

 private:
  // How the answer's body goes out: in chunks, as is up to an announced
  // length, as is up to the close (an HTTP/1.0 client), or not at all.
  enum class Mode { Chunked, Sized, Raw, Empty };

  // The answer's head, with the body bytes already at hand, goes out in one
  // write. When the socket takes all of it at once (the usual case) no frame
  // is made for the write: the head's text is the thread's scratch, and
  // `first` is read before anything waits.
  asio::awaitable<ErrorCode> start(ResponseHead head, Mode mode, std::string_view first,
                                   bool last) {
    if (answered_) co_return bhttp::error::unexpected_body;
    const std::string& out = prepare_start(std::move(head), mode, first, last);
    ErrorCode ec;
    std::size_t sent = 0;
    if (auto done = write_now(out, {}, sent)) {
      ec = *done;
    } else {
      ec = co_await write_rest(out, {}, sent);
    }
    if (ec) keep_ = false;
    co_return ec;
  }

  // The bytes of an answer's start (see start), in the thread's scratch text.
  const std::string& prepare_start(ResponseHead head, Mode mode, std::string_view first,
                                   bool last) {
    answered_ = true;
    keep_ = keep_alive();
    head.version(11);
    if (mode == Mode::Chunked) {
      if (http10_) {
        // An HTTP/1.0 client gets the bytes unframed, ended by the close.
        keep_ = false;
        mode = Mode::Raw;
        head.erase(bhttp::field::transfer_encoding);
      } else if (head.find(bhttp::field::transfer_encoding) == head.end()) {
        head.set(bhttp::field::transfer_encoding, "chunked");
      }
    }
    mode_ = mode;
    bhttp::response<bhttp::empty_body> res(std::move(head));
    res.keep_alive(keep_);
    std::string& out = head_scratch();
    out.clear();
    append_response_head(res.base(), out);
    if (!first.empty() && mode_ != Mode::Empty) append_body(out, first);
    if (last) {
      if (mode_ == Mode::Chunked) out.append(kLastChunk);
      if (mode_ == Mode::Sized && sized_left_ != 0) keep_ = false;
      complete_ = true;
    }
    if (mode_ == Mode::Empty) complete_ = true;
    return out;
  }

  // Offers `head` and then `body` to a plain socket in one gathered call,
  // without waiting: the outcome when that was the whole write (an answer
  // that fits the socket's send buffer), else nothing, with what the socket
  // took in `sent`; write_rest then sends the rest.
  std::optional<ErrorCode> write_now(std::string_view head, std::string_view body,
                                     std::size_t& sent) {
    sent = 0;
    auto& stream = conn_->stream;
    if (!stream.has_transport() || stream.is_tls() || !stream.socket().is_open()) {
      return std::nullopt;
    }
    auto now = send_now(stream.socket(), head, body);
    if (!now) return now.error();
    sent = *now;
    if (sent == head.size() + body.size()) return ErrorCode{};
    return std::nullopt;
  }

  // What write_now left of `head` and then `body`, through the stream.
  // `head` is read only before the first wait (what is left of it is
  // copied), so it may be text the thread reuses; `body` must outlive the
  // write.
  asio::awaitable<ErrorCode> write_rest(std::string_view head, std::string_view body,
                                        std::size_t sent) {
    auto& stream = conn_->stream;
    if (sent < head.size()) {
      const std::string left(head.substr(sent));
      const std::array<asio::const_buffer, 2> rest{asio::buffer(left), asio::buffer(body)};
      auto [ec, n] = co_await asio::async_write(stream, rest, kTuple);
      (void)n;
      co_return ec;
    }
    sent -= head.size();
    if (sent < body.size()) {
      auto [ec, n] = co_await asio::async_write(stream, asio::buffer(body.substr(sent)), kTuple);
      (void)n;
      co_return ec;
    }
    co_return ErrorCode{};
  }

  // Frames `data` for the body's mode onto `out`.
  void append_body(std::string& out, std::string_view data) {
    if (mode_ == Mode::Chunked) {
      append_chunk(data, out);
      return;
    }
    if (mode_ == Mode::Sized) {
      // Never more than announced: the rest would be read as a new answer.
      if (data.size() > sized_left_) {
        data = data.substr(0, static_cast<std::size_t>(sized_left_));
        keep_ = false;
      }
      sized_left_ -= data.size();
    }
    out.append(data);
  }

  asio::awaitable<ErrorCode> write_body(std::string_view data) {
    ErrorCode ec;
    if (mode_ == Mode::Chunked) {
      char line[kChunkLineMax];
      const auto pieces = chunk_pieces(data, line);
      const std::array<asio::const_buffer, 3> chunk{
          asio::buffer(pieces[0]), asio::buffer(pieces[1]), asio::buffer(pieces[2])};
      std::tie(ec, std::ignore) = co_await asio::async_write(conn_->stream, chunk, kTuple);
    } else {
      if (mode_ == Mode::Sized) {
        if (data.size() > sized_left_) {
          data = data.substr(0, static_cast<std::size_t>(sized_left_));
          keep_ = false;
        }
        sized_left_ -= data.size();
        if (data.empty()) co_return ErrorCode{};
      }
      std::tie(ec, std::ignore) =
          co_await asio::async_write(conn_->stream, asio::buffer(data), kTuple);
    }
    if (ec) keep_ = false;
    co_return ec;
  }

  // A body of known length: what is buffered first, then straight from the
  // stream into `out`.
  asio::awaitable<std::expected<std::size_t, ErrorCode>> read_sized(std::span<char> out) {
    if (out.size() > remaining_) out = out.first(static_cast<std::size_t>(remaining_));
    if (buffer_.size() > 0) {
      const std::size_t n = std::min(out.size(), buffer_.size());
      std::memcpy(out.data(), buffered(buffer_).data(), n);
      buffer_.consume(n);
      remaining_ -= n;
      co_return n;
    }
    auto [ec, n] =
        co_await conn_->stream.async_read_some(asio::buffer(out.data(), out.size()), kTuple);
    if (ec == asio::error::eof) co_return std::unexpected(bhttp::error::partial_message);
    if (ec) co_return std::unexpected(ec);
    remaining_ -= n;
    co_return n;
  }

  asio::awaitable<std::expected<std::size_t, ErrorCode>> read_chunked(std::span<char> out) {
    for (;;) {
      if (buffer_.size() > 0) {
        auto step = decoder_.put(buffered(buffer_), out);
        if (!step) co_return std::unexpected(bhttp::error::bad_chunk);
        buffer_.consume(step->consumed);
        if (step->produced > 0 || decoder_.done()) co_return step->produced;
      }
      auto [ec, n] = co_await conn_->stream.async_read_some(buffer_.prepare(kReadStep), kTuple);
      if (ec == asio::error::eof) co_return std::unexpected(bhttp::error::partial_message);
      if (ec) co_return std::unexpected(ec);
      buffer_.commit(n);
    }
  }

  // The connection stays open only for a complete exchange that both sides
  // want to keep, and not once the server is shutting down.
  bool keep_alive() const { return client_keeps_ && body_done() && !conn_->shutdown; }

  // Whether the client's Connection header (and version) keep the
  // connection open.
  static bool client_keeps(const RequestHead& head) {
    bool close = false;
    bool keep = false;
    for (auto it = head.find(bhttp::field::connection);
         it != head.end() && it->name() == bhttp::field::connection; ++it) {
      for (const auto token : bhttp::token_list{it->value()}) {
        if (boost::beast::iequals(token, "close")) close = true;
        if (boost::beast::iequals(token, "keep-alive")) keep = true;
      }
    }
    return head.version() >= 11 ? !close : keep && !close;
  }

  std::shared_ptr<Server::Connection> conn_;
  boost::beast::flat_buffer& buffer_;
  RequestHead& head_;
  RequestFraming framing_;
  // Of the head, noted when the exchange is made: the handler may take it.
  bool head_method_;
  bool http10_;
  bool client_keeps_;
  bool expects_continue_;
  ChunkedDecoder decoder_;
  std::uint64_t remaining_ = 0;
  ErrorCode failed_;
  std::optional<std::uint64_t> limit_;
  std::optional<clock::time_point> deadline_;
  std::uint64_t read_ = 0;
  std::uint64_t sized_left_ = 0;
  Mode mode_ = Mode::Chunked;
  bool continued_ = false;
  bool answered_ = false;
  bool complete_ = false;
  bool keep_ = false;
  bool upgraded_ = false;
};

std::string_view reason_phrase(unsigned status) {
  switch (status) {
    case 414:
      return "URI Too Long";
    case 431:
      return "Request Header Fields Too Large";
    default:
      return "Bad Request";
  }
}

// The answer to a request refused before any handler saw it; the connection
// closes after it.
asio::awaitable<void> answer_refusal(Server::Connection& c, const RequestRefusal& refusal) {
  std::string body(refusal.reason);
  body.push_back('\n');
  std::string out = "HTTP/1.1 " + std::to_string(refusal.status) + " ";
  out.append(reason_phrase(refusal.status));
  out.append("\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: ");
  out.append(std::to_string(body.size()));
  out.append("\r\nConnection: close\r\n\r\n");
  out.append(body);
  auto [ec, n] = co_await asio::async_write(c.stream, asio::buffer(out), kTuple);
  (void)ec;
  (void)n;
}

// The handler a request goes to, and why reading its head failed when that
// was not a clean end. One reference for both: a request's frame is kept
// small enough for the thread's recycled frame blocks.
struct RequestTurn {
  Handler& handler;
  ErrorCode failure;
};

// Reads one request head and lets the handler answer; whether the
// connection stays open for another request.
asio::awaitable<bool> serve_request(const std::shared_ptr<Server::Connection>& conn,
                                    boost::beast::flat_buffer& buffer, RequestTurn& turn) {
  auto& c = *conn;
  HeadScanner scanner;
  std::size_t head_size = 0;
  for (;;) {
    auto found = scanner.scan(buffered(buffer));
    if (!found) {
      c.idle = false;
      c.deadline.disarm();
      turn.failure = bhttp::error::bad_value;
      co_await answer_refusal(c, found.error());
      c.linger = true;
      co_return false;
    }
    if (*found > 0) {
      head_size = *found;
      break;
    }
    auto [ec, n] = co_await c.stream.async_read_some(buffer.prepare(kReadStep), kTuple);
    buffer.commit(n);
    if (ec) {
      // Closed between requests, timed out or shut down is a clean end; a
      // protocol error or a client gone mid-head is not.
      const bool between = ec == asio::error::eof && buffer.size() == 0;
      if (!between && ec != asio::error::operation_aborted && !c.deadline.expired() &&
          !c.shutdown) {
        turn.failure = ec == asio::error::eof ? ErrorCode(bhttp::error::partial_message) : ec;
      }
      co_return false;
    }
  }
  c.idle = false;
  c.deadline.disarm();

  RequestHead head;
  auto parsed = parse_request_head(buffered(buffer).substr(0, head_size), head);
  buffer.consume(head_size);
  std::expected<RequestFraming, RequestRefusal> framing =
      parsed ? frame_request(head) : std::unexpected(parsed.error());
  if (!framing) {
    turn.failure = bhttp::error::bad_value;
    co_await answer_refusal(c, framing.error());
    c.linger = true;
    co_return false;
  }

  ExchangeImpl exchange(conn, buffer, head, *framing);
  co_await turn.handler.serve(exchange);
  if (exchange.upgraded()) co_return false;
  if (!exchange.answered()) {
    Response internal{bhttp::status::internal_server_error, 11};
    co_await exchange.respond(std::move(internal));
    co_return false;
  }
  // Whatever of the request is still unread is drained before the close, so
  // the client reads the answer rather than a reset.
  if (!exchange.body_done()) c.linger = true;
  co_return exchange.keep();
}

// Closes the stream however the task ends (also when the handler throws),
// unless the connection waits for its next request without a task.
struct ConnectionEnd {
  Server::Connection& conn;
  bool parked = false;
  ~ConnectionEnd() {
    if (parked) return;
    conn.deadline.disarm();
    conn.stream.close();
  }
};

// Ends the sending side and reads what the client still sends until it
// closes (for at most two seconds), so that the answer just written is not
// lost to a reset caused by unread data. The bound is time alone: a client
// that sends a large body before it reads the answer (curl without
// "Expect: 100-continue") has several megabytes in flight in the socket
// buffers, and closing after any smaller count of bytes resets the
// connection before that client has read the answer.
asio::awaitable<void> linger(std::shared_ptr<Server::Connection> conn) {
  constexpr std::chrono::seconds kLingerTime{2};
  auto& c = *conn;
  ErrorCode ignored;
  c.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  c.deadline.arm(after(kLingerTime));
  std::array<char, 4096> scratch;
  while (!c.shutdown) {
    // The raw socket: a TLS peer's records are dropped undecrypted.
    auto [ec, n] = co_await c.stream.socket().async_read_some(asio::buffer(scratch), kTuple);
    (void)n;
    if (ec) break;
  }
  c.deadline.disarm();
}

// Takes what the client has already sent without waiting for more: the
// bytes land in `buffer` (taken only now), 0 means nothing has arrived.
// A plain function, so its scratch space lives on the thread's stack and
// not in a coroutine frame.
std::expected<std::size_t, ErrorCode> read_arrived(tcp::socket& socket,
                                                   boost::beast::flat_buffer& buffer) {
  std::array<char, kReadStep> scratch;
  for (;;) {
    const ssize_t n = ::recv(socket.native_handle(), scratch.data(), scratch.size(), MSG_DONTWAIT);
    if (n > 0) {
      const auto size = static_cast<std::size_t>(n);
      std::memcpy(buffer.prepare(size).data(), scratch.data(), size);
      buffer.commit(size);
      return size;
    }
    if (n == 0) return std::unexpected(asio::error::eof);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return std::unexpected(ErrorCode(errno, boost::system::system_category()));
  }
}

void start_task(std::shared_ptr<Server::Connection> conn,
                std::shared_ptr<Server::Registry> registry);

// Plain heap allocation under a type of its own: with the default
// allocator Asio takes an operation's memory from the thread's recycled
// blocks, which may be a coroutine frame's several hundred bytes, and an idle
// connection would keep all of that for its small wait.
template <class T>
struct ExactAllocator {
  using value_type = T;
  ExactAllocator() = default;
  template <class U>
  ExactAllocator(const ExactAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, std::size_t) noexcept { ::operator delete(p); }
  friend bool operator==(const ExactAllocator&, const ExactAllocator&) { return true; }
};

// Waits for the next request of an idle plain connection with no task, no
// buffer of its own and no timer: only this read of its first bytes, which
// keeps them in a block of their size made as they arrive. The read is
// tried at once only when the last one may have left bytes behind; after a
// read that emptied the socket it waits for the socket's next readiness (see
// drained_receive.hpp), so between keep-alive requests the connection costs
// one receive. Bytes start a new task; a close by the client, or one by the
// deadline, a drain or an abort, ends the connection.
struct Resume {
  using allocator_type = ExactAllocator<void>;
  allocator_type get_allocator() const noexcept { return {}; }

  std::shared_ptr<Server::Connection> conn;
  std::shared_ptr<Server::Registry> registry;

  void operator()(const ErrorCode& ec, std::size_t n) {
    auto& c = *conn;
    if (ec || n == 0 || c.shutdown || !c.stream.has_transport()) {
      // As a read between requests inside a task would see it: a close or
      // the connection's own end is clean, anything else is reported.
      if (ec && ec != asio::error::eof && ec != asio::error::operation_aborted &&
          !c.deadline.expired() && !c.shutdown && registry->events.connection_failed) {
        registry->events.connection_failed(c.peer.value_or(tcp::endpoint{}), ec);
      }
      c.deadline.disarm();
      c.stream.close();
      auto r = std::move(registry);
      asio::post(r->executor, [r, done = std::move(conn)] { r->finished(done, nullptr); });
      return;
    }
    start_task(std::move(conn), std::move(registry));
  }
};

// Tells whoever listens that a connection's TLS handshake failed.
void report_handshake_failure(const ServerEvents& events, const tcp::endpoint& peer,
                              const ErrorCode& ec) {
  if (events.handshake_failed) events.handshake_failed(ec);
  if (events.peer_handshake_failed) events.peer_handshake_failed(peer, ec);
}

// Waits for the client's first byte and looks at it without taking it, so a
// client that leaves before saying anything is not mistaken for a failed
// handshake: true once a byte is there; false when the connection ended
// first, its end reported as what it was.
asio::awaitable<bool> first_byte_arrived(Server::Connection& c, const ServerEvents& events,
                                         const tcp::endpoint& peer) {
  for (;;) {
    auto [waited] = co_await c.stream.socket().async_wait(tcp::socket::wait_read, kTuple);
    if (c.deadline.expired()) {
      if (events.handshake_timed_out) events.handshake_timed_out();
      co_return false;
    }
    if (waited) {
      report_handshake_failure(events, peer, waited);
      co_return false;
    }
    char first = 0;
    ErrorCode peeked;
    const std::size_t n =
        c.stream.socket().receive(asio::buffer(&first, 1), tcp::socket::message_peek, peeked);
    if (peeked == asio::error::would_block || peeked == asio::error::try_again) continue;
    if (peeked == asio::error::connection_reset || peeked == asio::error::eof) {
      events.closed_before_data(peer, peeked);
      co_return false;
    }
    if (peeked) {
      report_handshake_failure(events, peer, peeked);
      co_return false;
    }
    co_return n > 0;  // 0: closed before sending anything
  }
}

// The TLS handshake of a new connection, within the handshake's deadline:
// true when the connection is ready for its first request. Every other end
// is reported here.
asio::awaitable<bool> accept_tls(Server::Connection& c, const Server::Registry& registry,
                                 const tcp::endpoint& peer) {
  const auto& events = registry.events;
  c.deadline.arm(after(registry.limits.handshake));
  if (events.closed_before_data) {
    const bool arrived = co_await first_byte_arrived(c, events, peer);
    if (!arrived) co_return false;
  }
  std::unique_ptr<TlsSocket> socket;
  try {
    socket = std::make_unique<TlsSocket>(std::move(c.stream.socket()), *registry.tls);
  } catch (const boost::system::system_error& e) {
    // Setting up the connection's TLS state failed: a failed handshake.
    c.deadline.disarm();
    report_handshake_failure(events, peer, e.code());
    co_return false;
  }
  c.stream = Stream(std::move(socket));
  auto [ec] = co_await c.stream.tls()->async_handshake(asio::ssl::stream_base::server, kTuple);
  c.deadline.disarm();
  if (c.deadline.expired()) {
    if (events.handshake_timed_out) events.handshake_timed_out();
    co_return false;
  }
  if (ec) {
    report_handshake_failure(events, peer, ec);
    co_return false;
  }
  co_return true;
}

// What a wait for the next request left in the request's buffer.
enum class Arrival : std::uint8_t {
  // Nothing: the connection goes idle (or reads its request as it comes).
  None,
  // The first bytes of a request.
  Some,
  // As many as the read could take: more has most likely arrived with them.
  Filled,
  // The connection ended during the wait.
  Closed,
};

// The first bytes of a request that the wait of an idle connection took
// (see Resume), moved into the request's buffer.
Arrival take_first_bytes(Server::Connection& c, boost::beast::flat_buffer& buffer) {
  const std::size_t size = c.first.size;
  if (size == 0) return Arrival::None;
  std::memcpy(buffer.prepare(size).data(), c.first.bytes.get(), size);
  buffer.commit(size);
  const bool filled = size == kReadStep;
  c.first.clear();
  return filled ? Arrival::Filled : Arrival::Some;
}

// Takes the rest of a request whose first read filled its buffer: it has
// most likely arrived with it. (At the client's end what came is still read
// as a request, cut short.) False when the read failed, which is reported.
bool take_rest(Server::Connection& c, boost::beast::flat_buffer& buffer, const ServerEvents& events,
               const tcp::endpoint& peer) {
  auto more = read_arrived(c.stream.socket(), buffer);
  if (more || more.error() == asio::error::eof) return true;
  if (events.connection_failed) events.connection_failed(peer, more.error());
  return false;
}

// A busy connection waits for its next request inside its task, for a
// short while: starting a task per request costs more than the request's
// own work (frames, a hand-off through the queue). The wait reads straight
// into the buffer the busy connection keeps and holds no timer: the sweep
// cancels it after kBusyWait, and the connection then goes idle (None).
// The header's deadline, from `now`, holds again after the wait.
asio::awaitable<Arrival> wait_while_busy(Server::Connection& c, boost::beast::flat_buffer& buffer,
                                         const ServerEvents& events, const tcp::endpoint& peer,
                                         clock::time_point now, std::chrono::milliseconds header) {
  const auto header_deadline = base::saturating_after(now, header);
  c.deadline.arm(base::saturating_after(now, kBusyWait),
                 detail::ConnectionDeadline::Expiry::Cancel);
  auto [ec, n] =
      co_await c.receiver.async_receive(c.stream.socket(), buffer.prepare(kKeptBuffer), kTuple);
  const bool waited_out = c.deadline.expired();
  c.deadline.arm(header_deadline);
  if (!ec && n > 0 && !c.shutdown) {
    buffer.commit(n);
    co_return n == kKeptBuffer ? Arrival::Filled : Arrival::Some;
  }
  if (waited_out && ec == asio::error::operation_aborted && !c.shutdown &&
      c.stream.has_transport()) {
    co_return Arrival::None;
  }
  // As the idle wait sees it: a close or the connection's own end is
  // clean, anything else is reported.
  if (ec && ec != asio::error::eof && ec != asio::error::operation_aborted && !c.shutdown &&
      events.connection_failed) {
    events.connection_failed(peer, ec);
  }
  co_return Arrival::Closed;
}

// After an answer that kept the connection: a busy connection keeps a small
// buffer for its next request; a large one, or one of a connection about to
// go idle, is given back.
void answered(Server::Connection& c, boost::beast::flat_buffer& buffer) {
  if (c.kept < kBusyRequests) ++c.kept;
  if (buffer.size() == 0 && (c.kept < kBusyRequests || buffer.capacity() > kKeptBuffer)) {
    buffer.shrink_to_fit();
  }
}

// Serves the connection's requests until it closes or goes idle with
// nothing arrived; true for the latter: the connection then waits for its
// next request without a task (see start_task).
asio::awaitable<bool> serve_connection(std::shared_ptr<Server::Connection> conn,
                                       std::shared_ptr<Server::Registry> registry) {
  auto& c = *conn;
  ConnectionEnd end{c};
  const auto& events = registry->events;
  const auto& limits = registry->limits;
  const tcp::endpoint peer = c.peer.value_or(tcp::endpoint{});
  if (registry->tls && !c.ready) {
    const bool ready = co_await accept_tls(c, *registry, peer);
    if (!ready) co_return false;
  }
  c.ready = true;

  boost::beast::flat_buffer buffer;
  Arrival arrival = take_first_bytes(c, buffer);
  for (;;) {
    if (c.shutdown) co_return false;
    c.idle = true;
    // One reading of the clock for the deadlines armed below (the header's
    // and the busy wait's): with a virtual machine's clock each reading is
    // tens of nanoseconds, and a kept connection passes here per request.
    const auto now = clock::now();
    c.deadline.arm(base::saturating_after(now, limits.header));
    if (arrival != Arrival::None) {
      const bool whole = arrival != Arrival::Filled || take_rest(c, buffer, events, peer);
      arrival = Arrival::None;
      if (!whole) co_return false;
    } else if (buffer.size() == 0 && !c.stream.is_tls()) {
      if (c.kept >= kBusyRequests && limits.header > kBusyWait) {
        arrival = co_await wait_while_busy(c, buffer, events, peer, now, limits.header);
        if (arrival == Arrival::Closed) co_return false;
        if (arrival != Arrival::None) continue;
      }
      // Between requests the task ends and the connection waits for its
      // next request holding nothing but that wait, whose read is tried
      // first: what has already arrived is taken at once. (A TLS stream may
      // hold decrypted bytes the socket no longer shows, so it waits in its
      // read instead.)
      end.parked = true;
      co_return true;
    }
    // The request's own state lives in a frame of its own, released while
    // the connection waits for the next one.
    RequestTurn turn{*registry->handler, {}};
    const bool keep = co_await serve_request(conn, buffer, turn);
    if (!keep) {
      if (turn.failure && events.connection_failed) events.connection_failed(peer, turn.failure);
      if (c.linger && c.stream.has_transport()) co_await linger(conn);
      co_return false;
    }
    answered(c, buffer);
  }
}

// A task of the connection, from its first step to its end. Its end is the
// connection's, unless the connection went idle: then the wait for the next
// request starts as the task ends, once nothing of serve_connection is left.
// A failure, the group's cancellation among them, is the registry's to
// report (see Registry::finished), so nothing leaves the task.
asio::awaitable<void> connection_task(std::shared_ptr<Server::Connection> conn,
                                      std::shared_ptr<Server::Registry> registry) {
  std::exception_ptr failure;
  bool idle = false;
  if (registry->aborting.load(std::memory_order_acquire)) {
    conn->stream.close();
  } else {
    try {
      idle = co_await serve_connection(conn, registry);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (idle && !failure) {
    auto& socket = conn->stream.socket();
    auto& first = conn->first;
    auto& receiver = conn->receiver;
    receiver.async_take(socket, first, kReadStep, Resume{std::move(conn), std::move(registry)});
    co_return;
  }
  // The frame keeps nothing of the connection once it has left, nor of its
  // failure: the exception is read and released on the registry's strand
  // only.
  auto& executor = registry->executor;
  asio::post(executor, [registry = std::move(registry), done = std::move(conn),
                        failure = std::move(failure)] { registry->finished(done, failure); });
}

// Runs a task for the connection on its strand, as a member of the
// registry's `serving` group.
void start_task(std::shared_ptr<Server::Connection> conn,
                std::shared_ptr<Server::Registry> registry) {
  const auto& strand = registry->home(*conn);
  auto& serving = registry->serving;
  serving.spawn(strand, connection_task(std::move(conn), std::move(registry)));
}

}  // namespace

bool malformed_body(const stream::StreamError& error) {
  using Kind = stream::StreamError::Kind;
  return error.kind == Kind::InvalidData || error.kind == Kind::UnexpectedEof;
}

asio::awaitable<stream::StreamResult<std::string>> read_body(Exchange& exchange,
                                                             std::uint64_t limit) {
  exchange.set_body_limit(limit);
  std::string body;
  // A request without a body (most of them) needs no room for one.
  if (exchange.body_done()) co_return body;
  // Read straight into the string: no buffer of its own in the frame.
  constexpr std::size_t kStep = 16 * 1024;
  for (;;) {
    const std::size_t before = body.size();
    body.resize(before + kStep);
    auto n = co_await exchange.read_some(std::span<char>(body.data() + before, kStep));
    if (!n) co_return std::unexpected(n.error());
    body.resize(before + *n);
    if (*n == 0) break;
  }
  co_return body;
}

Server::Server(ServerStrand executor, tcp::acceptor listener, std::shared_ptr<Handler> handler,
               std::shared_ptr<asio::ssl::context> tls, ServerLimits limits, ServerEvents events)
    : executor_(std::move(executor)),
      listener_(std::move(listener)),
      registry_(std::make_shared<Registry>(executor_, std::move(handler), std::move(tls), limits,
                                           std::move(events))) {}

Server::~Server() {
  if (loop_accepts_) loop_accepts_->stop();
  registry_->tasks.cancel();
  // The sweep ends once it sees the server gone.
  asio::dispatch(registry_->executor, [registry = registry_] {
    registry->abort_all();
    registry->stopped = true;
    registry->sweep_timer.cancel();
  });
}

std::size_t Server::connections() const { return registry_->live.load(std::memory_order_acquire); }

namespace {

// Admits, registers and starts a connection; on the registry's strand.
void spawn_connection(const std::shared_ptr<Server::Registry>& registry, tcp::socket socket,
                      std::uint8_t loop = kNoLoop) {
  std::optional<tcp::endpoint> peer;
  {
    ErrorCode ec;
    auto remote = socket.remote_endpoint(ec);
    if (!ec) peer = remote;
    // A response often goes out in more than one write (a head, then a
    // streamed body): with Nagle's algorithm the later writes wait for the
    // client's delayed ACK of the first, about 40 ms per request.
    socket.set_option(tcp::no_delay(true), ec);
  }
  // A client whose address is already unknown has left: nothing to admit.
  const auto& events = registry->events;
  if (events.admit && (!peer || !events.admit(*peer))) {
    ErrorCode ignored;
    socket.close(ignored);
    if (loop != kNoLoop) registry->load->left(loop);
    return;
  }
  auto home =
      loop == kNoLoop ? std::make_unique<asio::any_io_executor>(socket.get_executor()) : nullptr;
  auto conn = std::make_shared<Server::Connection>(std::move(socket), std::move(peer));
  conn->own_strand = std::move(home);
  conn->loop = loop;
  registry->add(conn);
  registry->start_sweep(registry);
  start_task(std::move(conn), registry);
}

// How often a loop holding more than its share looks again.
constexpr auto kShareRecheck = std::chrono::milliseconds(10);

// An accepted descriptor on its way to the registry's strand, closed if it
// never gets there.
class AcceptedFd {
 public:
  explicit AcceptedFd(int fd) : fd_(fd) {}
  AcceptedFd(AcceptedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  AcceptedFd& operator=(AcceptedFd&&) = delete;
  ~AcceptedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  void release() { fd_ = -1; }

 private:
  int fd_;
};

// How the server meets a failed accept: a transient failure is reported to
// `failed` and accepting goes on after the fixed pause; any other ends it.
async::AcceptRetry accept_retry(const Server::Registry& registry,
                                std::function<void(const ErrorCode&)> failed) {
  async::AcceptRetry retry;
  retry.retried = &transient_accept_error;
  retry.first = registry.limits.accept_backoff;
  retry.max = registry.limits.accept_backoff;
  if (failed) {
    retry.failed = [failed = std::move(failed)](const ErrorCode& ec, std::chrono::milliseconds) {
      failed(ec);
    };
  }
  return retry;
}

// One loop's accepting. The connection stays on this loop; its socket is
// made, admitted and registered on the registry's strand, like any other
// connection's, so that what it holds comes from the same allocator arena
// as before and a loop's own arena does not grow with the connections it
// accepts. While the loop holds more than its share it accepts nothing, and
// its descriptor of the listener (`acceptor`, used only on this loop) leaves
// the loop's epoll set, which takes the loop out of those the kernel wakes
// for a new connection. Without `exclusive` every idle loop is woken anyway.
asio::awaitable<void> accept_on_loop(std::shared_ptr<Server::LoopAccepts> state,
                                     std::shared_ptr<tcp::acceptor> acceptor,
                                     std::optional<async::ExclusiveWait> exclusive,
                                     std::uint8_t loop,
                                     std::shared_ptr<Server::Registry> registry) {
  const auto executor = acceptor->get_executor();
  const auto stopping = [&state] { return state->stopping.load(std::memory_order_acquire); };
  const auto cancelled = []() -> asio::awaitable<bool> {
    auto cancellation = co_await asio::this_coro::cancellation_state;
    co_return cancellation.cancelled() != asio::cancellation_type::none;
  };
  asio::steady_timer pause(executor);
  // The report of a failure goes to the server's strand, where its events
  // are called.
  const auto retry = accept_retry(*registry, [registry](const ErrorCode& ec) {
    asio::post(registry->executor, [registry, ec] {
      if (registry->events.accept_failed) registry->events.accept_failed(ec);
    });
  });
  async::AcceptPauses pauses(retry);
  for (;;) {
    if (state->load->over_share(loop)) {
      if (exclusive) exclusive->pause();
      while (state->load->over_share(loop) && !stopping()) {
        pause.expires_after(kShareRecheck);
        co_await pause.async_wait(kTuple);
        if (const bool gone = co_await cancelled(); gone) co_return;
      }
      if (stopping()) co_return;
      if (exclusive) exclusive->resume();
    }
    // What is queued first; the wait only once nothing is (the loop's
    // descriptor is edge-triggered: a wait with connections still queued
    // could wait for the next one to arrive).
    const int fd =
        ::accept4(acceptor->native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      state->load->joined(loop);
      asio::post(registry->executor, [registry, executor, loop, protocol = state->protocol,
                                      accepted = AcceptedFd(fd)]() mutable {
        tcp::socket socket(executor);
        ErrorCode ec;
        // Accepted as the server stopped accepting: closed unserved, as the
        // connections still queued on the listener will be.
        if (!registry->draining && !registry->stopped) {
          // The socket owns the descriptor only once assigned.
          socket.assign(protocol, accepted.get(), ec);
          if (!ec) {
            accepted.release();
            spawn_connection(registry, std::move(socket), loop);
            return;
          }
        }
        registry->load->left(loop);
      });
      continue;
    }
    const int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK) {
      auto [ec] = co_await acceptor->async_wait(tcp::acceptor::wait_read, kTuple);
      (void)ec;  // only the stop closes the descriptor
      if (stopping()) co_return;
      if (const bool gone = co_await cancelled(); gone) co_return;
      continue;
    }
    if (error == EINTR) continue;
    const ErrorCode ec(error, boost::system::system_category());
    const auto delay = pauses.after(ec);
    if (!delay) {
      asio::post(registry->executor, [state, ec] {
        if (!state->failure) state->failure = ec;
        state->ended.cancel();
      });
      co_return;
    }
    pause.expires_after(*delay);
    co_await pause.async_wait(kTuple);
    if (stopping()) co_return;
    if (const bool gone = co_await cancelled(); gone) co_return;
  }
}

}  // namespace

asio::awaitable<std::optional<std::expected<void, ErrorCode>>> Server::accept_on_loops() {
  const int listener = listener_.native_handle();
  ErrorCode ec;
  const auto local = listener_.local_endpoint(ec);
  if (ec) co_return std::nullopt;
  const std::size_t loops = std::min(loops_->size(), LoopLoad::kMaxLoops);
  // The connections of an earlier accept loop still count (and are given
  // back) where they were counted.
  auto load = registry_->load ? registry_->load : std::make_shared<LoopLoad>(loops);
  auto state = std::make_shared<LoopAccepts>(executor_, load, local.protocol());
  auto& acceptors = state->acceptors;
  std::vector<std::optional<async::ExclusiveWait>> exclusive(loops);
  // The loops' descriptors (each loop's copy of the listener and, on its
  // first use, its reactor's three) take at most half of what the
  // open-file limit leaves: the rest is for connections. Where not every
  // loop can have its copy, the loops that have one accept for all.
  constexpr std::uint64_t kLoopCost = 4;
  const auto left = async::descriptors_left();
  ErrorCode why;
  for (std::size_t i = 0; i < loops; ++i) {
    if (left) {
      const std::uint64_t now = async::descriptors_left().value_or(0);
      const std::uint64_t used = *left - std::min(*left, now);
      if (used + kLoopCost > *left / 2) {
        why = ErrorCode(EMFILE, boost::system::system_category());
        break;
      }
    }
    auto executor = loops_->executor(i);
    auto acceptor = state->acceptor_on(listener, executor, exclusive[i], why);
    if (!acceptor) break;
    state->loops.push_back(std::move(executor));
    acceptors.push_back(std::move(acceptor));
  }
  if (acceptors.size() < loops_->size() && registry_->events.fewer_accepting_loops) {
    registry_->events.fewer_accepting_loops(acceptors.size(), loops_->size(), why);
  }
  // No loop could have a copy: the accept loop accepts for them all.
  if (acceptors.empty()) co_return std::nullopt;
  load->accepting.store(acceptors.size(), std::memory_order_relaxed);
  registry_->load = load;
  // The listener leaves the reactor of the server's executor while the
  // loops accept, since its thread would otherwise wake for every new
  // connection with nothing to do; it stays open, unserved once the loops
  // stop, until the server is destroyed.
  const auto listening = async::current_wait(listener);
  if (listening) listening->pause();
  loop_accepts_ = state;
  for (std::size_t i = 0; i < acceptors.size(); ++i) {
    registry_->tasks.spawn(
        state->loops[i],
        accept_on_loop(state, acceptors[i], exclusive[i], static_cast<std::uint8_t>(i), registry_));
  }
  // Until our caller cancels us or a loop fails for good.
  auto [ended] = co_await state->ended.async_wait(kTuple);
  (void)ended;
  state->stop();
  if (listening) listening->resume();
  // `failure` is set on the strand, where the wait above completed.
  if (state->failure) co_return std::expected<void, ErrorCode>(std::unexpected(*state->failure));
  co_return std::expected<void, ErrorCode>{};
}

asio::awaitable<std::expected<void, ErrorCode>> Server::accept_loop() {
  // Whoever awaits it, the loop runs on the registry's strand: it registers
  // the connections it accepts and reads what the loops' accepting reports.
  co_return co_await async::on_strand(executor_, accept_here());
}

asio::awaitable<std::expected<void, ErrorCode>> Server::accept_here() {
  if (loops_) {
    if (auto ended = co_await accept_on_loops(); ended) co_return *ended;
  }
  // On the server's strand: the events are called here. Without loops
  // that accept for themselves the connections live on strands of the
  // server's own context, which needs no descriptor of its own for them.
  async::AcceptOptions options;
  options.retry = accept_retry(*registry_, registry_->events.accept_failed);
  std::function<void(tcp::socket, async::ConnectionPermits::Permit)> adopt =
      [this](tcp::socket socket, async::ConnectionPermits::Permit) { spawn(std::move(socket)); };
  const ErrorCode ended = co_await async::accept_each(listener_, std::move(options), adopt);
  co_return std::unexpected(ended);
}

void Server::serve_on(std::shared_ptr<async::Workers> loops) {
  // Before any connection: the registry's table is read from the loops'
  // threads from then on.
  auto& executors = registry_->loop_executors;
  executors.clear();
  for (std::size_t i = 0; i < std::min(loops->size(), LoopLoad::kMaxLoops); ++i) {
    executors.push_back(loops->executor(i));
  }
  loops_ = std::move(loops);
}

void Server::spawn(tcp::socket socket) { spawn_connection(registry_, std::move(socket)); }

void Server::adopt(tcp::socket socket) {
  asio::dispatch(executor_, [registry = registry_, socket = std::move(socket)]() mutable {
    spawn_connection(registry, std::move(socket));
  });
}

asio::awaitable<void> Server::drain() {
  // The drain walks the registry while connections erase themselves from
  // it: on the registry's strand, whoever awaits it.
  co_await async::on_strand(executor_, drain_here());
}

asio::awaitable<void> Server::drain_here() {
  auto registry = registry_;
  registry->draining = true;
  // The listener stays open but unserved until the server is destroyed:
  // connections that queue meanwhile are closed unserved then.
  for (const auto& conn : registry->connections) {
    asio::post(registry->home(*conn), [conn] {
      conn->shutdown = true;
      if (conn->idle) conn->stream.close();
    });
  }
  auto timer = std::make_shared<asio::steady_timer>(executor_, registry->limits.drain);
  registry->drained = timer;
  if (!registry->connections.empty()) co_await timer->async_wait(kTuple);
  if (!registry->connections.empty()) {
    registry->abort_all();
    timer->expires_at(asio::steady_timer::time_point::max());
    while (!registry->connections.empty()) co_await timer->async_wait(kTuple);
  }
  registry->drained.reset();
  // With no connection left the sweep ends at its next look; the loops'
  // accepting ended with the accept loop, or ends now.
  if (loop_accepts_) loop_accepts_->stop();
  registry->tasks.cancel();
  co_await registry->tasks.join();
  // Every connection has left the registry; the last steps of their tasks
  // end here.
  co_await registry->serving.join();
}

void Server::abort_all() {
  asio::dispatch(executor_, [registry = registry_] { registry->abort_all(); });
}

}  // namespace qor::net::http1
