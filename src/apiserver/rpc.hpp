#pragma once
// The one wrapper every control-plane call of the API server goes through: a
// child span named after the operation, a response deadline of its own, and one
// status for a failure, with the gRPC layer's timeout and transport failures
// normalised. Nothing is retried, logged or added to the request.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "apiserver/status.hpp"
#include "protocol/clients/client.hpp"
#include "protocol/grpc/status.hpp"
#include "transport/deadline.hpp"

namespace qor::apiserver::clients {

// CANCELLED or UNKNOWN statuses made from a request-timeout failure become
// DEADLINE_EXCEEDED "control RPC response deadline exceeded"; those made from a
// transport failure become UNAVAILABLE with their own message. Both keep the
// details and metadata and lose the cause chain. Every other status passes
// unchanged.
protocol::grpc::Status normalize_rpc_error(protocol::grpc::Status status);

// The call layer's status as the API server passes it on (the cause chain is
// dropped; code, message, details and metadata are kept).
Status to_api_status(const protocol::grpc::Status& status);

namespace detail {

// Runs `call` in a child span `name`, abandoning it once `timeout` has passed
// on the steady clock (a timeout beyond the clock's range never expires). A
// call that has completed wins over a deadline that passed at the same time.
// Yields nothing on success, else the status to report: the call's own,
// normalised, or DEADLINE_EXCEEDED "<name>: control RPC response deadline
// exceeded". A failure marks the span failed.
boost::asio::awaitable<std::optional<protocol::grpc::Status>> run_bounded(
    std::string_view name, transport::Duration timeout,
    boost::asio::awaitable<std::optional<protocol::grpc::Status>> call);

template <class Reply>
Reply take_reply(protocol::grpc::TypedUnaryReply<Reply>&& reply) {
  return std::move(reply.message);
}
template <class Frame>
protocol::control::FrameStream<Frame> take_reply(protocol::control::StreamReply<Frame>&& reply) {
  return std::move(reply.stream);
}

template <class Outcome, class Value>
boost::asio::awaitable<std::optional<protocol::grpc::Status>> store_outcome(
    boost::asio::awaitable<protocol::grpc::Result<Outcome>> call,
    std::shared_ptr<std::optional<Value>> slot) {
  auto result = co_await std::move(call);
  if (!result) {
    std::optional<protocol::grpc::Status> failure(std::move(result.error()));
    co_return failure;
  }
  slot->emplace(take_reply(std::move(*result)));
  co_return std::nullopt;
}

}  // namespace detail

// The reply message of a prepared call (the open frame stream for a watch), or
// the status to report. `name` is fixed text ("apiserver.get_environment");
// `call` is not started before the wrapper runs it. Response metadata is
// dropped.
template <class Outcome>
auto rpc_with_timeout(std::string_view name, transport::Duration timeout,
                      boost::asio::awaitable<protocol::grpc::Result<Outcome>> call)
    -> boost::asio::awaitable<StatusOr<decltype(detail::take_reply(std::declval<Outcome&&>()))>> {
  using Value = decltype(detail::take_reply(std::declval<Outcome&&>()));
  auto slot = std::make_shared<std::optional<Value>>();
  auto stored = detail::store_outcome<Outcome, Value>(std::move(call), slot);
  auto bounded = detail::run_bounded(name, timeout, std::move(stored));
  auto failure = co_await std::move(bounded);
  if (failure) co_return std::unexpected(to_api_status(*failure));
  co_return std::move(**slot);
}

}  // namespace qor::apiserver::clients
