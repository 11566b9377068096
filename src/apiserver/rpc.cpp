#include "apiserver/rpc.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "apiserver/clock.hpp"
#include "observability/trace.hpp"

namespace qor::apiserver::clients {

namespace asio = boost::asio;
namespace grpc = protocol::grpc;
using namespace asio::experimental::awaitable_operators;

grpc::Status normalize_rpc_error(grpc::Status status) {
  if (status.code != grpc::Code::Cancelled && status.code != grpc::Code::Unknown) return status;
  if (status.causes.empty()) return status;
  bool transport = false;
  for (const auto& cause : status.causes) {
    if (cause.kind == grpc::Cause::Kind::RequestTimeout) {
      grpc::Status out(grpc::Code::DeadlineExceeded, "control RPC response deadline exceeded");
      out.details = std::move(status.details);
      out.metadata = std::move(status.metadata);
      return out;
    }
    if (cause.kind == grpc::Cause::Kind::Transport) transport = true;
  }
  if (!transport) return status;
  grpc::Status out(grpc::Code::Unavailable, std::move(status.message));
  out.details = std::move(status.details);
  out.metadata = std::move(status.metadata);
  return out;
}

Status to_api_status(const grpc::Status& status) {
  Status out;
  out.code = static_cast<StatusCode>(status.code);
  out.message = status.message;
  out.details = status.details;
  for (const auto& [key, value] : status.metadata.entries()) out.metadata.emplace(key, value);
  return out;
}

namespace detail {

namespace {

// The steady-clock instant `timeout` from now, or the latest instant when the
// sum cannot be represented.
MonotonicInstant deadline_after(transport::Duration timeout) {
  const auto now = std::chrono::steady_clock::now();
  if (timeout.secs > static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                    MonotonicInstant::duration::max())
                                                    .count())) {
    return MonotonicInstant::max();
  }
  return saturating_after(
      now, std::chrono::seconds(timeout.secs) + std::chrono::nanoseconds(timeout.nanos));
}

using Outcome = std::optional<grpc::Status>;

asio::awaitable<void> record(asio::awaitable<Outcome> call,
                             std::shared_ptr<std::optional<Outcome>> done) {
  auto outcome = co_await std::move(call);
  done->emplace(std::move(outcome));
}

}  // namespace

asio::awaitable<Outcome> run_bounded(std::string_view name, transport::Duration timeout,
                                     asio::awaitable<Outcome> call) {
  auto trace = observability::trace::Trace::child(name);
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  timer.expires_at(deadline_after(timeout));

  // The call runs first, so even a zero timeout gives it one go; once either
  // side finishes the other is cancelled and awaited.
  auto done = std::make_shared<std::optional<Outcome>>();
  auto op = record(std::move(call), done);
  auto expiry = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto winner = co_await (std::move(op) || std::move(expiry));

  // A call abandoned for the deadline may still finish with a status of its
  // own (its cancellation); only a call that finished first counts.
  Outcome result;
  if (winner.index() == 0 && done->has_value()) {
    result = std::move(**done);
    if (result) result = normalize_rpc_error(std::move(*result));
  } else {
    result = grpc::Status(grpc::Code::DeadlineExceeded,
                          fmt::format("{}: control RPC response deadline exceeded", name));
  }
  if (result) trace.error();
  co_return result;
}

}  // namespace detail

}  // namespace qor::apiserver::clients
