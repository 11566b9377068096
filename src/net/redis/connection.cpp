/*
 * Runs a Redis connection shared by many callers over one socket. A command is encoded and
 * appended to an output buffer while its waiter joins a queue, both under one lock, so bytes and
 * waiters keep the same order. The write loop sends whatever the buffer holds; the read loop
 * parses replies and hands each to the waiter at the front. Failures of the socket or the
 * protocol, and closing, go through one function that marks the connection closed for good,
 * answers the queued waiters and ends both loops.
 */
#include "net/redis/connection.hpp"

#include <hiredis/hiredis.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <mutex>

#include "async/race.hpp"
#include "async/task_group.hpp"
#include "async/tokens.hpp"
#include "base/clock.hpp"

namespace qor::net::redis {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

using qor::async::kTuple;

// Copies a hiredis reply into an owned Reply, recursing into arrays, so the original can be freed
// straight after. Strings are copied by length and may hold zero bytes. An error inside an array
// stays an element of type Error; only a top-level one fails the command.
Reply convert(const redisReply* r) {
  Reply out;
  switch (r->type) {
    case REDIS_REPLY_STRING:
      out.type = Reply::Type::String;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STATUS:
      out.type = Reply::Type::Status;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ERROR:
      out.type = Reply::Type::Error;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.type = Reply::Type::Integer;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.type = Reply::Type::Array;
      out.elements.reserve(r->elements);
      for (std::size_t i = 0; i < r->elements; ++i) out.elements.push_back(convert(r->element[i]));
      break;
    default:
      out.type = Reply::Type::Nil;
      break;
  }
  return out;
}

// Encodes the arguments in the Redis wire format. Their lengths are passed along with the
// pointers, so an argument may contain zero bytes or spaces without being cut or split.
std::string format_command(const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  std::vector<std::size_t> lens;
  argv.reserve(args.size());
  lens.reserve(args.size());
  for (const auto& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  char* cmd = nullptr;
  const int n =
      redisFormatCommandArgv(&cmd, static_cast<int>(args.size()), argv.data(), lens.data());
  if (n < 0 || cmd == nullptr) return {};
  std::string out(cmd, static_cast<std::size_t>(n));
  redisFreeCommand(cmd);
  return out;
}

using Outcome = Result<Reply>;
using ReplyChannel = asio::experimental::concurrent_channel<void(error_code, Outcome)>;

// Where one command's outcome is delivered. The single slot lets a sender leave the outcome
// without waiting, even before the caller has begun to receive.
struct Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : channel(ex, 1) {}
  ReplyChannel channel;
};

}  // namespace

struct Connection::Impl : std::enable_shared_from_this<Connection::Impl> {
  // The read and write loops.
  async::TaskGroup loops{"qor_net_redis"};
  Impl(asio::any_io_executor ex, ConnectionOptions opts)
      : strand(asio::make_strand(ex)), socket(strand), wake(strand, 1), options(opts) {
    reader = redisReaderCreate();
  }
  ~Impl() { redisReaderFree(reader); }

  // The socket and the wake channel are constructed from the strand, so it must stay declared
  // before them.
  asio::strand<asio::any_io_executor> strand;
  asio::generic::stream_protocol::socket socket;
  asio::experimental::concurrent_channel<void(error_code)> wake;
  ConnectionOptions options;
  redisReader* reader = nullptr;  // used by the read loop only

  // Guards pending, outbuf and closed, which callers on other threads reach as well as the two
  // loops.
  mutable std::mutex mu;
  std::deque<std::shared_ptr<Waiter>> pending;
  std::string outbuf;
  bool closed = false;

  // Queues the command; nullptr when the connection is closed.
  std::shared_ptr<Waiter> enqueue(const std::vector<std::string>& args) {
    std::string bytes = format_command(args);
    auto waiter = std::make_shared<Waiter>(strand.get_inner_executor());
    {
      std::lock_guard lock(mu);
      if (closed) return nullptr;
      // Both appends must stay under the same lock. If another command could slip in between them,
      // replies would go to the wrong callers.
      outbuf += bytes;
      pending.push_back(waiter);
    }
    // The wake channel holds one signal. When it is already full the send is dropped harmlessly,
    // because the write loop takes the whole buffer at its next turn.
    wake.try_send(error_code{});
    return waiter;
  }

  // Fails every pending command and closes the socket (on the strand).
  void fail(const RedisError& error) {
    std::deque<std::shared_ptr<Waiter>> failed;
    {
      std::lock_guard lock(mu);
      // Only the first failure counts. After close(), for example, the read loop ends with an
      // error of its own and calls this again, which then changes nothing.
      if (closed) return;
      // Set under the lock that enqueue checks, so no command can join the queue after it has been
      // emptied here and be left without an answer.
      closed = true;
      failed.swap(pending);
      outbuf.clear();
    }
    // The failure travels inside the outcome with an empty error_code, which leaves a set
    // error_code to mean that the wait itself was cancelled.
    for (auto& w : failed) w->channel.try_send(error_code{}, std::unexpected(error));
    // The loops use the socket on the strand, so it is closed there too, not on the caller's
    // thread. The captured pointer keeps this object alive until then, which requires it to be
    // owned by a shared_ptr.
    asio::post(strand, [self = shared_from_this()] {
      error_code ignored;
      self->socket.shutdown(asio::socket_base::shutdown_both, ignored);
      self->socket.close(ignored);
      self->wake.close();
    });
  }

  // Each loop holds its owner from its first line, as an argument copied
  // into its frame: the owner lives while a loop may still run, whatever
  // order the strand runs them in.
  asio::awaitable<void> write_loop([[maybe_unused]] std::shared_ptr<Impl> self) {
    for (;;) {
      auto [ec] = co_await wake.async_receive(kTuple);
      // Closing the wake channel is what ends this loop when it is idle.
      if (ec) co_return;
      std::string buf;
      {
        std::lock_guard lock(mu);
        if (closed) co_return;
        // Takes everything queued so far, so commands that arrive during a write go out together
        // in the next one. The lock is not held while writing.
        buf.swap(outbuf);
      }
      // A signal can outlive its bytes: if a second command arrives after the first signal was
      // received but before the swap, one swap takes both and the second signal finds nothing.
      if (buf.empty()) continue;
      auto [wec, n] = co_await asio::async_write(socket, asio::buffer(buf), kTuple);
      (void)n;
      if (wec) {
        // Part of a command may already have been sent, so the stream cannot be resumed and the
        // whole connection fails.
        fail(RedisError(RedisError::Kind::Io, wec.message()));
        co_return;
      }
    }
  }

  asio::awaitable<void> read_loop([[maybe_unused]] std::shared_ptr<Impl> self) {
    std::vector<char> buf(16384);
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), kTuple);
      if (ec) {
        fail(ec == asio::error::eof
                 ? RedisError(RedisError::Kind::Closed, "connection closed by server")
                 : RedisError(RedisError::Kind::Io, ec.message()));
        co_return;
      }
      // The reader keeps incomplete input between calls, so replies need not line up with reads. A
      // 40000-byte reply needs at least three reads of up to 16384 bytes.
      if (redisReaderFeed(reader, buf.data(), n) != REDIS_OK) {
        fail(RedisError(RedisError::Kind::Protocol, reader->errstr));
        co_return;
      }
      // One read may complete several pipelined replies, so the reader is drained until it returns
      // null, meaning that more input is needed.
      for (;;) {
        void* raw = nullptr;
        if (redisReaderGetReply(reader, &raw) != REDIS_OK) {
          fail(RedisError(RedisError::Kind::Protocol, reader->errstr));
          co_return;
        }
        if (raw == nullptr) break;
        Reply reply = convert(static_cast<redisReply*>(raw));
        freeReplyObject(raw);
        std::shared_ptr<Waiter> waiter;
        {
          std::lock_guard lock(mu);
          // The front waiter is removed even if its caller has timed out. If A times out before B
          // is answered, A's late reply still uses up A's place and B gets its own.
          if (!pending.empty()) {
            waiter = std::move(pending.front());
            pending.pop_front();
          }
        }
        // With nothing pending, replies can no longer be matched to commands, so the connection is
        // given up.
        if (!waiter) {
          fail(RedisError(RedisError::Kind::Protocol, "reply without a command"));
          co_return;
        }
        // An error reply fails only the command it answers; the connection stays open for the
        // others.
        if (reply.type == Reply::Type::Error) {
          waiter->channel.try_send(
              error_code{}, std::unexpected(RedisError(RedisError::Kind::Server, reply.str)));
        } else {
          waiter->channel.try_send(error_code{}, std::move(reply));
        }
      }
    }
  }

  // Sends one command and waits for its outcome. A timeout ends only the wait: the waiter stays in
  // the queue, so the replies behind it still match.
  asio::awaitable<Outcome> run(std::vector<std::string> args, std::chrono::nanoseconds timeout) {
    auto waiter = enqueue(args);
    if (!waiter)
      co_return std::unexpected(RedisError(RedisError::Kind::Closed, "connection closed"));
    // The deadline posts a timeout into the same one-slot channel the reply
    // goes to: whichever comes first is received, the other finds the slot
    // taken and is dropped. No second coroutine races this one.
    asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
    timer.async_wait([waiter](error_code ec) {
      if (!ec) {
        waiter->channel.try_send(error_code{}, std::unexpected(RedisError(RedisError::Kind::Timeout,
                                                                          "no reply in time")));
      }
    });
    auto [ec, outcome] = co_await waiter->channel.async_receive(kTuple);
    timer.cancel();
    // Cancelling the calling coroutine is also reported as Timeout, told apart only by its text.
    if (ec) co_return std::unexpected(RedisError(RedisError::Kind::Timeout, "wait cancelled"));
    co_return std::move(outcome);
  }
};

// Ends the loops, which hold the Impl themselves and would otherwise keep it and the socket alive
// after the handle is gone.
Connection::~Connection() {
  if (impl_) impl_->fail(RedisError(RedisError::Kind::Closed, "connection dropped"));
}

void Connection::close() { impl_->fail(RedisError(RedisError::Kind::Closed, "connection closed")); }

// A snapshot: the connection may close right after the lock is released, so callers must still
// handle Kind::Closed from a command.
bool Connection::is_open() const {
  std::lock_guard lock(impl_->mu);
  return !impl_->closed;
}

asio::awaitable<Result<Reply>> Connection::command(std::vector<std::string> args,
                                                   std::chrono::nanoseconds timeout) {
  // The local copy keeps the Impl alive if the Connection is destroyed while the command waits.
  // The body starts only when awaited, so the Connection must last until then.
  auto impl = impl_;
  co_return co_await impl->run(std::move(args), timeout);
}

asio::awaitable<Result<Reply>> Connection::command(std::vector<std::string> args) {
  auto impl = impl_;
  co_return co_await impl->run(std::move(args), impl->options.response_timeout);
}

namespace {

// Connects the socket; the caller bounds it with the connect timer.
asio::awaitable<error_code> connect_socket(Connection::Impl& impl, const ConnectionInfo& info) {
  if (info.transport == ConnectionInfo::Transport::Unix) {
    // Connected as a Unix socket first and then moved into the generic socket, so the loops need
    // not know which transport is in use.
    asio::local::stream_protocol::socket s(impl.strand);
    auto [ec] = co_await s.async_connect(asio::local::stream_protocol::endpoint(info.path), kTuple);
    if (ec) co_return ec;
    impl.socket = asio::generic::stream_protocol::socket(std::move(s));
    co_return error_code{};
  }
  asio::ip::tcp::resolver resolver(impl.strand);
  auto [rec, endpoints] =
      co_await resolver.async_resolve(info.host, std::to_string(info.port), kTuple);
  if (rec) co_return rec;
  asio::ip::tcp::socket s(impl.strand);
  // Tries the resolved addresses in turn until one accepts, so the error reported is that of the
  // last attempt.
  auto [ec, ep] = co_await asio::async_connect(s, endpoints, kTuple);
  (void)ep;
  if (ec) co_return ec;
  // Small commands go out at once instead of being held back to be merged with later ones. A
  // failure to set this does not fail the connect.
  s.set_option(asio::ip::tcp::no_delay(true), ec);
  impl.socket = asio::generic::stream_protocol::socket(std::move(s));
  co_return error_code{};
}

}  // namespace

// Both `executor` and the later steps rely on `info`, which is held by reference across the waits,
// so the caller must keep it alive until the result arrives.
asio::awaitable<Result<std::shared_ptr<Connection>>> Connection::open(
    asio::any_io_executor executor, const ConnectionInfo& info, ConnectionOptions options) {
  if (info.tls) {
    co_return std::unexpected(
        RedisError(RedisError::Kind::Connect, "TLS connections are not supported"));
  }
  auto impl = std::make_shared<Impl>(executor, options);
  // One deadline covers all the steps. With a 5-second limit, a connect that takes 2 seconds
  // leaves 3 for AUTH and SELECT together.
  const auto deadline =
      base::saturating_after(std::chrono::steady_clock::now(), options.connect_timeout);

  asio::steady_timer timer(executor, deadline);
  // The index tells which finished first: 0 for the connect, 1 for the timer. The loops start only
  // after this, since they need a connected socket.
  auto connected = co_await async::first_of(connect_socket(*impl, info), timer.async_wait(kTuple));
  if (connected.index() == 1)
    co_return std::unexpected(RedisError(RedisError::Kind::Timeout, "connect timed out"));
  if (auto ec = std::get<0>(connected))
    co_return std::unexpected(RedisError(RedisError::Kind::Connect, ec.message()));

  // The connection's own loops: `fail` (which the handle's end calls) closes
  // the socket and the wake channel, and that ends both.
  impl->loops.spawn(impl->strand, impl->read_loop(impl));
  impl->loops.spawn(impl->strand, impl->write_loop(impl));
  // Created before AUTH and SELECT so that an early return below destroys it, which closes the
  // socket and ends the loops.
  std::shared_ptr<Connection> conn(new Connection(impl));

  // Kept at 1 nanosecond or more, so a deadline already passed gives a timeout that is short but
  // still positive.
  auto remaining = [&] {
    return std::max(std::chrono::nanoseconds(1),
                    std::chrono::duration_cast<std::chrono::nanoseconds>(
                        deadline - std::chrono::steady_clock::now()));
  };
  if (info.password) {
    std::vector<std::string> auth;
    auth.emplace_back("AUTH");
    // With a username the command is AUTH user password, without one AUTH password, so the order
    // of these pushes matters.
    if (info.username) auth.push_back(*info.username);
    auth.push_back(info.password->expose());
    auto r = co_await conn->command(std::move(auth), remaining());
    // A timeout keeps its kind; other failures, such as the server refusing the password, become
    // Connect with a fixed text in place of the server's.
    if (!r)
      co_return std::unexpected(RedisError(r.error().kind() == RedisError::Kind::Timeout
                                               ? RedisError::Kind::Timeout
                                               : RedisError::Kind::Connect,
                                           std::string(kAuthenticationFailed)));
  }
  // A new Redis connection starts on database 0, so that one needs no SELECT.
  if (info.db != 0) {
    std::vector<std::string> select;
    select.emplace_back("SELECT");
    select.emplace_back(std::to_string(info.db));
    auto r = co_await conn->command(std::move(select), remaining());
    if (!r)
      co_return std::unexpected(RedisError(r.error().kind() == RedisError::Kind::Timeout
                                               ? RedisError::Kind::Timeout
                                               : RedisError::Kind::Connect,
                                           "database selection failed: " + r.error().message()));
  }
  co_return conn;
}

asio::awaitable<Result<std::shared_ptr<Connection>>> Connection::open(const ConnectionInfo& info,
                                                                      ConnectionOptions options) {
  auto ex = co_await asio::this_coro::executor;
  co_return co_await open(ex, info, options);
}

}  // namespace qor::net::redis
