#pragma once
// Byte relays between a client connection that left the HTTP server (an
// upgrade or a CONNECT) and a stream to an environment: the byte relay of
// net/stream (one 65536-byte buffer per direction, end of stream on one side
// shuts the write side of the other), which a route change of the
// environment's session ends at once, closing both ends.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "ingress/pipeline/open_error.hpp"
#include "ingress/services/sessions.hpp"
#include "net/http1/stream.hpp"
#include "net/stream/relay.hpp"

namespace qor::ingress::to_environment {

// `up` is client to environment, `down` environment to client.
using net::stream::RelayCounts;
using net::stream::RelayResult;

// What a relay joins. The early bytes were read past an HTTP head on that
// side and go out before anything still to be read there.
struct RelayEnds {
  net::http1::Stream client;
  std::string client_early;
  std::shared_ptr<services::IngressStream> environment;
  std::string environment_early;
};

// The text a relay ended by a route change reports.
inline constexpr std::string_view kRouteCancelled = "CONNECT stream cancelled by route change";

// Copies both ways until both directions reached end of stream, one failed,
// or the environment stream's route cancellation (`route_cancelled()`) is
// set (ConnectionAborted, kRouteCancelled). A cancellation that is already
// set wins over relay progress. Both ends are closed when it returns, but
// for a clean end, where the environment's stream, ended both ways, is left
// to close without a reset. Runs on a strand of its own; the caller may run
// anywhere.
boost::asio::awaitable<RelayResult> relay_until_cancelled(RelayEnds ends);

}  // namespace qor::ingress::to_environment
