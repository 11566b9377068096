#include "net/redis/slot.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/race.hpp"

namespace qor::net::redis {

namespace asio = boost::asio;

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
  if (raced.index() == 1)
    co_return std::unexpected(RedisError(RedisError::Kind::Timeout, "connect timed out"));
  auto opened = std::move(std::get<0>(raced));
  if (!opened) co_return std::unexpected(opened.error());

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

void ConnectionSlot::reset() {
  std::lock_guard lock(mu_);
  connection_.reset();
}

}  // namespace qor::net::redis
