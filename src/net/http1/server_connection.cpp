#include "net/http1/server_connection.hpp"

#include <sys/socket.h>

#include <array>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>
#include <utility>

#include "async/tokens.hpp"
#include "net/http1/server_exchange.hpp"
#include "net/http1/server_tls.hpp"

namespace qor::net::http1 {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using clock = std::chrono::steady_clock;

namespace detail {

namespace {
using qor::async::kDeferredTuple;
using qor::async::kTuple;

// A connection that came back for a second request is a busy one: after
// each answer it waits for its next request inside its task for this long
// before it gives the task up (see after_busy_wait).
constexpr std::uint8_t kBusyRequests = 2;
constexpr std::chrono::milliseconds kBusyWait{200};
constexpr std::size_t kKeptBuffer = 1024;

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
// buffer of its own and no timer: only this wait, whose read keeps the first
// bytes in a block of their size made as they arrive (see arrived.hpp).
// Bytes start a new task; a close by the client, or one by the deadline, a
// drain or an abort, ends the connection.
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
// own work (frames, a hand-off through the queue). The wait (in
// serve_connection's own frame: it is one receive) reads straight into the
// buffer the busy connection keeps and holds no timer: the sweep cancels it
// after kBusyWait, and the connection then goes idle (None). This is what
// the wait's outcome (`ec`, `n`) means; the header's deadline holds again
// after it.
Arrival after_busy_wait(Server::Connection& c, boost::beast::flat_buffer& buffer,
                        const ServerEvents& events, const tcp::endpoint& peer, const ErrorCode& ec,
                        std::size_t n, clock::time_point header_deadline) {
  const bool waited_out = c.deadline.expired();
  c.deadline.arm(header_deadline);
  if (!ec && n > 0 && !c.shutdown) {
    buffer.commit(n);
    return n == kKeptBuffer ? Arrival::Filled : Arrival::Some;
  }
  if (waited_out && ec == asio::error::operation_aborted && !c.shutdown &&
      c.stream.has_transport()) {
    return Arrival::None;
  }
  // As the idle wait sees it: a close or the connection's own end is
  // clean, anything else is reported.
  if (ec && ec != asio::error::eof && ec != asio::error::operation_aborted && !c.shutdown &&
      events.connection_failed) {
    events.connection_failed(peer, ec);
  }
  return Arrival::Closed;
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
  // The reading the handler took as it answered, when the answer then went
  // out without a wait: a moment ago, as good as one taken now.
  std::optional<clock::time_point> carried;
  for (;;) {
    if (c.shutdown) co_return false;
    c.idle = true;
    // One reading of the clock for the deadlines armed below (the header's
    // and the busy wait's): with a virtual machine's clock each reading is
    // tens of nanoseconds, and a kept connection passes here per request.
    const auto now = carried ? *carried : clock::now();
    carried.reset();
    const auto header_deadline = base::saturating_after(now, limits.header);
    c.deadline.arm(header_deadline);
    if (arrival != Arrival::None) {
      const bool whole = arrival != Arrival::Filled || take_rest(c, buffer, events, peer);
      arrival = Arrival::None;
      if (!whole) co_return false;
    } else if (buffer.size() == 0 && !c.stream.is_tls()) {
      if (c.kept >= kBusyRequests && limits.header > kBusyWait) {
        // The busy wait (see after_busy_wait).
        c.deadline.arm(base::saturating_after(now, kBusyWait),
                       detail::ConnectionDeadline::Expiry::Cancel);
        const auto room = buffer.prepare(kKeptBuffer);
        auto receive = c.stream.socket().async_receive(room, kDeferredTuple);
        auto [ec, n] = co_await std::move(receive);
        arrival = after_busy_wait(c, buffer, events, peer, ec, n, header_deadline);
        if (arrival == Arrival::Closed) co_return false;
        if (arrival != Arrival::None) continue;
      }
      // Between requests the task ends and the connection waits for its
      // next request holding nothing but that wait, which completes at once
      // when the request has already arrived. (A TLS stream may
      // hold decrypted bytes the socket no longer shows, so it waits in its
      // read instead.)
      end.parked = true;
      co_return true;
    }
    // The usual request, its head already whole, is served here; any other
    // in a frame of its own (serve_request), which reads it as it arrives.
    RequestTurn turn{*registry->handler, {}, now};
    RequestState state;
    bool keep = false;
    if (Exchange* exchange = state.begin_whole(conn, buffer, now)) {
      std::optional<asio::awaitable<void>> rest = turn.handler.start(*exchange);
      if (rest) co_await std::move(*rest);
      const auto after = state.after_handler();
      if (after == RequestState::After::Unanswered) co_await state.answer_unanswered();
      keep = after == RequestState::After::Keep;
      if (keep && !rest) carried = state.last_reading();
    } else {
      keep = co_await serve_request(conn, buffer, turn);
    }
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
    async_take_arrived(socket, first, kReadStep, Resume{std::move(conn), std::move(registry)});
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

// Admits, registers and starts a connection; on the registry's strand.
void spawn_connection(const std::shared_ptr<Server::Registry>& registry, tcp::socket socket,
                      std::uint8_t loop) {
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

}  // namespace detail

}  // namespace qor::net::http1
