#include "net/redis/slot.hpp"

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
}  // namespace

bool ConnectionSlot::note_failure(std::string_view cause) {
  std::lock_guard lock(mu_);
  failing_.store(true, std::memory_order_relaxed);
  if (logged_cause_ == cause) return false;
  logged_cause_ = cause;
  return true;
}

void ConnectionSlot::succeeded() {
  if (!failing_.load(std::memory_order_relaxed)) return;
  {
    std::lock_guard lock(mu_);
    if (!failing_.load(std::memory_order_relaxed)) return;
    failing_.store(false, std::memory_order_relaxed);
    logged_cause_ = {};
  }
  QOR_INFO(kLogTarget, "Redis connection restored", {"redis", options_.log_name},
           {"address", info_.address()});
}

ConnectionSlot::ConnectionSlot(ConnectionInfo info, ConnectionOptions options)
    : info_(std::move(info)), options_(options) {}

asio::awaitable<Result<ConnectionSlot::Handle>> ConnectionSlot::acquire(
    std::chrono::steady_clock::time_point deadline) {
  {
    std::lock_guard lock(mu_);
    if (connection_ && connection_->is_open()) {
      Handle open{reconnects_, connection_};
      co_return open;
    }
  }
  auto permit = co_await open_lock_.acquire(deadline);
  if (!permit)
    co_return std::unexpected(RedisError(RedisError::Kind::Timeout, "connection lock timed out"));
  {
    std::lock_guard lock(mu_);
    if (connection_ && connection_->is_open()) {
      Handle open{reconnects_, connection_};
      co_return open;
    }
  }

  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, deadline);
  auto raced = co_await async::first_of(Connection::open(executor, info_, options_),
                                        timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  auto opened = raced.index() == 1 ? Result<std::shared_ptr<Connection>>(std::unexpected(RedisError(
                                         RedisError::Kind::Timeout, "connect timed out")))
                                   : std::move(std::get<0>(raced));
  if (!opened) {
    if (!options_.log_name.empty() && note_failure(cause(opened.error()))) {
      QOR_WARN(kLogTarget, "Redis connection failed", {"redis", options_.log_name},
               {"address", info_.address()}, {"cause", cause(opened.error())});
    }
    co_return std::unexpected(opened.error());
  }

  std::lock_guard lock(mu_);
  ++reconnects_;
  connection_ = std::move(*opened);
  Handle open{reconnects_, connection_};
  co_return open;
}

void ConnectionSlot::invalidate(std::uint64_t generation) {
  std::lock_guard lock(mu_);
  if (generation == reconnects_) connection_.reset();
}

void ConnectionSlot::invalidate(std::uint64_t generation, const RedisError& why) {
  {
    std::lock_guard lock(mu_);
    if (generation != reconnects_ || !connection_) return;
    connection_.reset();
  }
  // Only the call that dropped this connection reports it.
  if (!options_.log_name.empty() && note_failure(cause(why))) {
    QOR_WARN(kLogTarget, "Redis connection dropped", {"redis", options_.log_name},
             {"address", info_.address()}, {"cause", cause(why)});
  }
}

void ConnectionSlot::reset() {
  std::lock_guard lock(mu_);
  connection_.reset();
}

}  // namespace qor::net::redis
