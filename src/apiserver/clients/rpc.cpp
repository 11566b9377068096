#include "apiserver/clients/rpc.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "base/clock.hpp"
#include "observability/trace.hpp"
#include "async/race.hpp"

namespace qor::apiserver::clients {

namespace asio = boost::asio;
namespace grpc = net::grpc;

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
base::MonotonicInstant deadline_after(base::Duration timeout) {
  const auto now = std::chrono::steady_clock::now();
  if (timeout.secs > static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                    base::MonotonicInstant::duration::max())
                                                    .count())) {
    return base::MonotonicInstant::max();
  }
  return base::saturating_after(
      now, std::chrono::seconds(timeout.secs) + std::chrono::nanoseconds(timeout.nanos));
}

using Outcome = std::optional<grpc::Status>;

using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

}  // namespace

asio::awaitable<Outcome> run_bounded(std::string_view name, base::Duration timeout,
                                     asio::awaitable<Outcome> call) {
  auto trace = observability::trace::Trace::child(name);
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  timer.expires_at(deadline_after(timeout));

  // The call runs as a task of its own and is never cancelled from here: it
  // owns its client and request, so abandoning it at the deadline is safe.
  // Only the wait for its completion signal is raced against the timer.
  auto done = std::make_shared<std::optional<Outcome>>();
  auto signal = std::make_shared<Signal>(executor, 1);
  asio::co_spawn(
      executor,
      [](asio::awaitable<Outcome> call,
         std::shared_ptr<std::optional<Outcome>> done) -> asio::awaitable<void> {
        auto outcome = co_await std::move(call);
        done->emplace(std::move(outcome));
      }(std::move(call), done),
      [signal](std::exception_ptr) { signal->try_send(boost::system::error_code{}); });

  auto finished = signal->async_receive(asio::as_tuple(asio::use_awaitable));
  auto expiry = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  // Raced on a strand of its own: on the multi-threaded context both sides
  // could otherwise complete on two threads at once.
  auto winner = co_await async::first_of(std::move(finished), std::move(expiry));

  Outcome result;
  const bool call_won =
      winner.index() == 0 && !std::get<0>(std::get<0>(winner)) && done->has_value();
  if (call_won) {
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
