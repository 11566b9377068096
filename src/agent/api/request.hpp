#pragma once
// The context of one agent operation: its deadline on the monotonic clock and
// whether a write may already have reached the store or an activator. Owned by
// the handler that starts the operation and lent by reference to every call
// made for it; never shared between tasks.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <utility>

#include "agent/core/error.hpp"
// Before agent/core/transport.hpp: launch.hpp names `transport::Secret`, which
// that header's `qor::agent::transport` namespace would otherwise hide.
#include "agent/core/launch.hpp"
#include "agent/core/transport.hpp"

namespace qor::agent_api {

// An operation's value or its error; Result<void> for one that gives nothing
// back but whether it was done (the API server's Status is a gRPC status).
template <class T>
using Result = std::expected<T, agent::Error>;

namespace request {

class RequestContext {
 public:
  using clock = std::chrono::steady_clock;

  // deadline = now + timeout, saturating at the clock's end.
  explicit RequestContext(std::chrono::nanoseconds timeout);

  clock::time_point deadline() const { return deadline_; }
  agent::transport::RequestProgress& progress() { return progress_; }
  const agent::transport::RequestProgress& progress() const { return progress_; }
  // Time left until the deadline, zero once it has passed.
  clock::duration remaining() const;

  // Runs `op` under the deadline. A deadline already passed never starts it
  // (Unavailable "request deadline expired"). An operation that completes
  // first returns its own result, even when the deadline has just passed; at
  // the instant the timer fires a completed operation still wins. Otherwise
  // the operation is cancelled at its waiting point and waited for, and the
  // result is OutcomeUnknown "operation timed out; inspect the original
  // identity" when a write may have begun, else Unavailable "read or request
  // admission timed out". An operation that ends by throwing is a fault of
  // this process, not a timeout: it is logged and answered Unavailable
  // "internal error".
  template <class T>
  boost::asio::awaitable<Result<T>> run(boost::asio::awaitable<Result<T>> op);

  // The failures of `run`.
  static agent::Error expired_error();
  agent::Error timeout_error() const;
  static agent::Error internal_error();

 private:
  struct UntilTag {};
  RequestContext(UntilTag, clock::time_point deadline) : deadline_(deadline) {}

  friend class RequestContextPeer;  // tests/agent/api/request_peer.hpp

  enum class Outcome : std::uint8_t { Finished, Threw, TimedOut };
  // Races `op` (which stores its own result) against the deadline.
  boost::asio::awaitable<Outcome> run_bounded(boost::asio::awaitable<void> op);

  template <class T>
  static boost::asio::awaitable<void> store_into(boost::asio::awaitable<Result<T>> op,
                                                 std::optional<Result<T>>* slot) {
    auto result = co_await std::move(op);
    slot->emplace(std::move(result));
  }

  clock::time_point deadline_;
  agent::transport::RequestProgress progress_;
};

template <class T>
boost::asio::awaitable<Result<T>> RequestContext::run(boost::asio::awaitable<Result<T>> op) {
  if (clock::now() >= deadline_) {
    Result<T> expired = std::unexpected(expired_error());
    co_return expired;
  }
  std::optional<Result<T>> slot;
  const Outcome outcome = co_await run_bounded(store_into<T>(std::move(op), &slot));
  if (outcome == Outcome::Finished && slot) {
    Result<T> done = std::move(*slot);
    co_return done;
  }
  if (outcome == Outcome::Threw) {
    Result<T> failed = std::unexpected(internal_error());
    co_return failed;
  }
  Result<T> timed_out = std::unexpected(timeout_error());
  co_return timed_out;
}

}  // namespace request

using request::RequestContext;

}  // namespace qor::agent_api
