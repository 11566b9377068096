/*
 * Runs the shared byte relay between a client and an environment stream and ties its stop signal
 * to the environment's route cancellation, failing at once when there is no environment stream.
 */
#include "ingress/to_environment/byte_relay.hpp"

#include "net/http1/byte_stream.hpp"

namespace qor::ingress::to_environment {

namespace asio = boost::asio;
using pipeline::StreamError;
using Kind = StreamError::Kind;

namespace {

// The relay's failure when the route's cancellation ended it.
StreamError route_cancelled_error() {
  return StreamError{Kind::ConnectionAborted, std::string(kRouteCancelled), {}};
}

}  // namespace

asio::awaitable<RelayResult> relay_until_cancelled(RelayEnds ends) {
  if (!ends.environment) {
    ends.client.close();
    StreamError none{Kind::NotConnected, "no stream to the environment", {}};
    RelayResult failed = std::unexpected(std::move(none));
    co_return failed;
  }
  auto client = net::http1::byte_stream(std::move(ends.client));
  auto stop = std::make_shared<net::stream::RelayStop>();
  net::stream::StopWhenSet route(ends.environment->route_cancelled(), stop,
                                 route_cancelled_error());
  net::stream::RelayEnd first{*client, std::move(ends.client_early)};
  net::stream::RelayEnd second{*ends.environment, std::move(ends.environment_early)};
  RelayResult result = co_await net::stream::relay(std::move(first), std::move(second), stop);
  // Once the route is set, a failure is reported as the route change, whichever error the relay
  // itself returned; a relay that ended cleanly keeps its byte counts.
  if (!result && route.set()) result = std::unexpected(route_cancelled_error());
  co_return result;
}

}  // namespace qor::ingress::to_environment
