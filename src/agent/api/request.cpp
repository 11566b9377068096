#include "agent/api/request.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "transport/race.hpp"

namespace qor::agent_api::request {

namespace asio = boost::asio;

namespace {

// The operation's branch of the race: true when it ran to its end. A branch
// that ends by an exception (a cancelled wait inside it) did not complete.
asio::awaitable<bool> guarded(asio::awaitable<void> op) {
  try {
    co_await std::move(op);
  } catch (...) {
    co_return false;
  }
  co_return true;
}

// The timer's branch. When the timer fires it yields once more on the race's
// strand, so an operation whose completion is already queued at that instant
// is polled before the timer and wins.
asio::awaitable<int> expiry(RequestContext::clock::time_point at) {
  co_await asio::this_coro::throw_if_cancelled(false);
  asio::steady_timer timer(co_await asio::this_coro::executor, at);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (!ec) {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
  co_return 0;
}

RequestContext::clock::time_point saturating_add(RequestContext::clock::time_point now,
                                                 std::chrono::nanoseconds timeout) {
  using clock = RequestContext::clock;
  if (timeout <= std::chrono::nanoseconds::zero()) return now;
  const auto room = clock::time_point::max() - now;
  if (std::chrono::duration_cast<std::chrono::nanoseconds>(room) <= timeout) {
    return clock::time_point::max();
  }
  return now + std::chrono::duration_cast<clock::duration>(timeout);
}

}  // namespace

RequestContext::RequestContext(std::chrono::nanoseconds timeout)
    : deadline_(saturating_add(clock::now(), timeout)) {}

RequestContext RequestContext::until(clock::time_point deadline) {
  return RequestContext(UntilTag{}, deadline);
}

RequestContext::clock::duration RequestContext::remaining() const {
  const auto now = clock::now();
  return now >= deadline_ ? clock::duration::zero() : deadline_ - now;
}

agent::Error RequestContext::expired_error() {
  return agent::Error(agent::ErrorKind::Unavailable, "request deadline expired");
}

agent::Error RequestContext::timeout_error() const {
  if (progress_.may_have_written()) {
    return agent::Error(agent::ErrorKind::OutcomeUnknown,
                        "operation timed out; inspect the original identity");
  }
  return agent::Error(agent::ErrorKind::Unavailable, "read or request admission timed out");
}

asio::awaitable<bool> RequestContext::run_bounded(asio::awaitable<void> op) {
  auto first = co_await transport::first_of(guarded(std::move(op)), expiry(deadline_));
  co_return first.index() == 0 && std::get<0>(first);
}

}  // namespace qor::agent_api::request
