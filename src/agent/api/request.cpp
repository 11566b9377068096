#include "agent/api/request.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <string>

#include "async/failure.hpp"
#include "async/race.hpp"
#include "base/clock.hpp"

namespace qor::agent_api::request {

namespace asio = boost::asio;

namespace {

// Both branches of the race run on one strand; `finished` is set by the
// operation's branch the moment the operation returns, before its completion
// travels back to the race.
struct RaceState {
  bool finished = false;
  bool threw = false;
};

// The operation's branch: true when it ran to its end. A branch that ends by
// its cancellation did not complete; one that ends by any other exception
// failed, which is reported here and marked in `state`.
asio::awaitable<bool> guarded(asio::awaitable<void> op, std::shared_ptr<RaceState> state) {
  std::exception_ptr failure;
  try {
    co_await std::move(op);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Whatever a wait throws once the race or the caller has cancelled the
    // operation counts as that cancellation.
    asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) co_return false;
    // A wait aborted while nobody cancelled it (its connection closed under
    // it) failed too: no time ran out.
    async::report_failure("qor_agent_api", failure, "agent operation failed");
    state->threw = true;
    co_return false;
  }
  state->finished = true;
  co_return true;
}

// The timer's branch. An operation that has already returned when the timer
// fires wins: the timer then waits until the race cancels it, which the
// operation's completion does at once.
asio::awaitable<int> expiry(RequestContext::clock::time_point at,
                            std::shared_ptr<RaceState> state) {
  co_await asio::this_coro::throw_if_cancelled(false);
  asio::steady_timer timer(co_await asio::this_coro::executor, at);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (!ec && state->finished) {
    // The race may already have cancelled this branch while the first wait's
    // completion was queued; that cancellation does not reach a new wait.
    asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) co_return 0;
    timer.expires_at(RequestContext::clock::time_point::max());
    auto [cancelled] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)cancelled;
  }
  co_return 0;
}

}  // namespace

RequestContext::RequestContext(std::chrono::nanoseconds timeout)
    : deadline_(base::saturating_after(clock::now(), timeout)) {}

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

agent::Error RequestContext::internal_error() {
  return agent::Error(agent::ErrorKind::Unavailable, "internal error");
}

asio::awaitable<RequestContext::Outcome> RequestContext::run_bounded(asio::awaitable<void> op) {
  auto state = std::make_shared<RaceState>();
  auto first = co_await async::first_of(guarded(std::move(op), state), expiry(deadline_, state));
  if (first.index() == 0 && std::get<0>(first)) co_return Outcome::Finished;
  if (first.index() == 0 && state->threw) co_return Outcome::Threw;
  co_return Outcome::TimedOut;
}

}  // namespace qor::agent_api::request
