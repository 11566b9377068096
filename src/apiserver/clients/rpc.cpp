#include "apiserver/clients/rpc.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "async/race.hpp"
#include "base/clock.hpp"
#include "observability/trace.hpp"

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

Status to_api_status(Status&& status) {
  status.causes.clear();
  return std::move(status);
}

namespace detail {

namespace {

// Writes trace context into gRPC request metadata.
class MetadataCarrier final : public observability::trace::Carrier {
 public:
  explicit MetadataCarrier(grpc::Metadata& metadata) : metadata_(metadata) {}
  std::optional<std::string_view> get(std::string_view key) const override {
    const auto* value = metadata_.get(key);
    if (value == nullptr) return std::nullopt;
    return std::string_view(*value);
  }
  void set(std::string_view key, std::string_view value) override {
    metadata_.insert(std::string(key), std::string(value));
  }

 private:
  grpc::Metadata& metadata_;
};

// The steady-clock instant `timeout` from now, or the latest instant when the
// sum cannot be represented.
base::MonotonicInstant deadline_after(base::Duration timeout) {
  // `to_chrono` saturates at the longest nanosecond count, which no instant
  // after the clock's start can add: the sum saturates too.
  return base::saturating_after(std::chrono::steady_clock::now(), timeout.to_chrono());
}

using Outcome = std::optional<grpc::Status>;

}  // namespace

void inject_trace(const observability::trace::Trace& span, grpc::Metadata& metadata) {
  MetadataCarrier carrier(metadata);
  span.inject(carrier);
}

asio::awaitable<Outcome> run_bounded(std::string_view name, base::Duration timeout,
                                     asio::awaitable<Outcome> call) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  timer.expires_at(deadline_after(timeout));
  auto expiry = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  // The call itself is raced: the loser is cancelled and waited for. A call
  // cancelled at the deadline drops its HTTP/2 stream, which resets it. The
  // race runs on a strand of its own, so the call's completion and the timer
  // cannot meet on two threads at once. The call is the first branch, so even
  // an expired deadline lets it start.
  auto winner = co_await async::first_of(std::move(call), std::move(expiry));
  Outcome result;
  if (winner.index() == 0) {
    result = std::move(std::get<0>(winner));
    if (result) result = normalize_rpc_error(std::move(*result));
  } else {
    result = grpc::Status(grpc::Code::DeadlineExceeded,
                          fmt::format("{}: control RPC response deadline exceeded", name));
  }
  co_return result;
}

}  // namespace detail

}  // namespace qor::apiserver::clients
