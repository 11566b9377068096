/*
 * Keeps one shared connection and replaces it after failures. A caller gets a handle from
 * acquire(), runs its command, then reports back through succeeded() or invalidate() with the
 * handle's generation. The mutex guards the stored connection and its counter and is held only for
 * short steps, while open_lock_ is held across the whole opening. Connection losses and error
 * replies feed two separate outage records.
 */
#include "net/redis/slot.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/race.hpp"
#include "observability/log.hpp"

namespace qor::net::redis {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kLogTarget = "qor_net_redis";

// The code an error reply starts with ("OOM", "READONLY", "ERR"): the
// server's words after it may quote what the command carried.
std::string_view reply_code(const RedisError& error) {
  std::string_view text = error.message();
  // Without a space find() gives npos and the whole text is kept. "OOM command not allowed" yields
  // "OOM"; "bad thing" yields "(none)", since lower case is no code. The view points into the
  // error's message, so it must not outlive the error.
  text = text.substr(0, text.find(' '));
  const bool code =
      !text.empty() && text.size() <= 32 && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
      });
  return code ? text : std::string_view("(none)");
}
}  // namespace

void ConnectionSlot::succeeded(bool write) {
  if (!outage_) return;
  outage_->recovered("Redis connection restored");
  // The constructor makes both records or neither, so testing outage_ above covers refusals_ too.
  if (write || !refused_write_.load(std::memory_order_relaxed)) {
    refusals_->recovered("Redis accepts commands again");
  }
}

ConnectionSlot::ConnectionSlot(ConnectionInfo info, ConnectionOptions options)
    : info_(std::move(info)), options_(options) {
  if (options_.log_name.empty()) return;
  const std::string address = info_.address();
  for (auto* state : {&outage_, &refusals_}) {
    if (options_.setting.empty()) {
      *state = std::make_unique<observability::Outage>(
          kLogTarget, std::initializer_list<observability::log::Field>{{"redis", options_.log_name},
                                                                       {"address", address}});
    } else {
      *state = std::make_unique<observability::Outage>(
          kLogTarget,
          std::initializer_list<observability::log::Field>{
              {"redis", options_.log_name}, {"address", address}, {"setting", options_.setting}});
    }
  }
}

asio::awaitable<Result<ConnectionSlot::Handle>> ConnectionSlot::acquire(
    std::chrono::steady_clock::time_point deadline) {
  {
    std::lock_guard lock(mu_);
    if (connection_ && connection_->is_open()) {
      Handle open{reconnects_, connection_};
      co_return open;
    }
  }
  // No mutex is held across this wait. The permit stays in scope until the function ends, through
  // the opening and the store.
  auto permit = co_await open_lock_.acquire(deadline);
  if (!permit)
    co_return std::unexpected(RedisError(RedisError::Kind::Timeout, "connection lock timed out"));
  {
    // Looked up again because another caller may have stored a connection while this one waited
    // for the permit.
    std::lock_guard lock(mu_);
    if (connection_ && connection_->is_open()) {
      Handle open{reconnects_, connection_};
      co_return open;
    }
  }

  auto executor = co_await asio::this_coro::executor;
  // The timer takes the absolute deadline, so time spent waiting for the permit shortens the time
  // left to connect.
  asio::steady_timer timer(executor, deadline);
  auto raced = co_await async::first_of(Connection::open(executor, info_, options_),
                                        timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  auto opened = raced.index() == 1 ? Result<std::shared_ptr<Connection>>(std::unexpected(RedisError(
                                         RedisError::Kind::Timeout, "connect timed out")))
                                   : std::move(std::get<0>(raced));
  if (!opened) {
    if (outage_) outage_->failed("Redis connection failed", cause(opened.error()));
    co_return std::unexpected(opened.error());
  }

  std::lock_guard lock(mu_);
  // Counter and connection change under one lock, so a handle's generation matches its connection.
  ++reconnects_;
  connection_ = std::move(*opened);
  Handle open{reconnects_, connection_};
  co_return open;
}

void ConnectionSlot::invalidate(std::uint64_t generation) {
  std::lock_guard lock(mu_);
  if (generation == reconnects_) connection_.reset();
}

void ConnectionSlot::invalidate(std::uint64_t generation, const RedisError& why, bool write) {
  {
    std::lock_guard lock(mu_);
    // If generation 3 fails after 4 was stored, nothing happens; a second failure of 3 finds no
    // connection and is not reported again.
    if (generation != reconnects_ || !connection_) return;
    connection_.reset();
  }
  // Only the call that dropped this connection reports it. An error reply
  // came over a connection that works: the server refused the command.
  if (!outage_) return;
  if (why.kind() == RedisError::Kind::Server) {
    // Set before failed() runs, so that a read succeeding meanwhile does not end a write's
    // refusal. Afterwards a refused read clears the flag only if failed() returned true.
    if (write) refused_write_.store(true, std::memory_order_relaxed);
    if (refusals_->failed("Redis error reply", cause(why), {{"error", reply_code(why)}})) {
      refused_write_.store(write, std::memory_order_relaxed);
    }
  } else {
    outage_->failed("Redis connection dropped", cause(why));
  }
}

void ConnectionSlot::reset() {
  std::lock_guard lock(mu_);
  connection_.reset();
}

}  // namespace qor::net::redis
