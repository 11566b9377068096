#pragma once
// The one wrapper every control-plane call of the API server goes through: a
// child span named after the operation, a response deadline of its own, and one
// status for a failure, with the gRPC layer's timeout and transport failures
// normalised. Nothing is retried or logged; a unary request gets the trace
// context of the call's span, a watch nothing.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "apiserver/common/call_context.hpp"
#include "apiserver/common/status.hpp"
#include "base/deadline.hpp"
#include "control/clients/client.hpp"
#include "net/grpc/status.hpp"
#include "observability/trace.hpp"

namespace qor::apiserver::clients {

// CANCELLED or UNKNOWN statuses made from a request-timeout failure become
// DEADLINE_EXCEEDED "control RPC response deadline exceeded"; those made from a
// transport failure become UNAVAILABLE with their own message. Both keep the
// details and metadata and lose the cause chain. Every other status passes
// unchanged.
[[nodiscard]] net::grpc::Status normalize_rpc_error(net::grpc::Status status);

// A call's failure as the API server passes it on: the same status, moved,
// without its cause chain (code, message, details and metadata are kept).
[[nodiscard]] Status to_api_status(Status&& status);

namespace detail {

// Races `call` against a timer of `timeout` on the steady clock (a timeout
// beyond the clock's range never expires). A call that finished first wins over
// the deadline; one still running at the deadline is cancelled, which resets
// its HTTP/2 stream, and is waited for before this returns, so no abandoned
// call outlives the wrapper. A zero timeout still starts the call once. Yields
// nothing on success, else the status to report: the call's own, normalised,
// or DEADLINE_EXCEEDED "<name>: control RPC response deadline exceeded".
[[nodiscard]] boost::asio::awaitable<std::optional<net::grpc::Status>> run_bounded(
    std::string_view name, base::Duration timeout,
    boost::asio::awaitable<std::optional<net::grpc::Status>> call);

// Writes "traceparent" (and "tracestate") of `span` into request metadata,
// replacing what the caller may have put there.
void inject_trace(const observability::trace::Trace& span, net::grpc::Metadata& metadata);

template <class T>
struct IsUnaryRequest : std::false_type {};
template <class M>
struct IsUnaryRequest<control::clients::Request<M>> : std::true_type {};

template <class Reply>
Reply take_reply(net::grpc::TypedUnaryReply<Reply>&& reply) {
  return std::move(reply.message);
}
template <class Frame>
control::clients::FrameStream<Frame> take_reply(control::clients::StreamReply<Frame>&& reply) {
  return std::move(reply.stream);
}

template <class Client, class Fn, class Request>
using CallOutcome = typename std::invoke_result_t<Fn, Client&, Request&&>::value_type::value_type;

template <class Client, class Fn, class Request>
using CallValue = decltype(take_reply(std::declval<CallOutcome<Client, Fn, Request>&&>()));

// The call with its client and request in its own frame; the reply goes to
// `slot`.
template <class Client, class Fn, class Request, class Value>
boost::asio::awaitable<std::optional<net::grpc::Status>> owned_call(
    Client client, Fn fn, Request request, std::shared_ptr<std::optional<Value>> slot) {
  auto call = std::invoke(fn, client, std::move(request));
  auto result = co_await std::move(call);
  if (!result) {
    std::optional<net::grpc::Status> failure(std::move(result.error()));
    co_return failure;
  }
  slot->emplace(take_reply(std::move(*result)));
  co_return std::nullopt;
}

}  // namespace detail

// One control-plane call through the wrapper, for the request `context`:
// `fn` of `client` (a member function such as
// &CoordinatorServiceClient::get_environment) with `request`, in a span `name`
// (fixed text, "apiserver.get_environment") under the request's span. A unary
// request (control::clients::Request) carries that span's trace context; a
// watch request carries none. Gives the reply message (the open frame stream
// for a watch) or the status to report; a failure marks the span failed.
// Response metadata is dropped. Everything is taken by value: the call owns
// what it uses.
template <class Client, class Fn, class Request>
auto rpc_with_timeout(CallContext context, std::string_view name, base::Duration timeout,
                      Client client, Fn fn, Request request)
    -> boost::asio::awaitable<StatusOr<detail::CallValue<Client, Fn, Request>>> {
  using Value = detail::CallValue<Client, Fn, Request>;
  auto span = observability::trace::Trace::start(name, context.span,
                                                 observability::trace::SpanKind::Internal);
  if constexpr (detail::IsUnaryRequest<Request>::value) {
    detail::inject_trace(span, request.metadata);
  }
  auto slot = std::make_shared<std::optional<Value>>();
  auto owned = detail::owned_call<Client, Fn, Request, Value>(std::move(client), fn,
                                                              std::move(request), slot);
  auto bounded = detail::run_bounded(name, timeout, std::move(owned));
  auto failure = co_await std::move(bounded);
  if (failure) {
    span.error();
    co_return std::unexpected(to_api_status(std::move(*failure)));
  }
  co_return std::move(**slot);
}

}  // namespace qor::apiserver::clients
