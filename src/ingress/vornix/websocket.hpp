#pragma once
// The WebSocket path of the entry point ("/ws"): checks the upgrade request,
// makes sure the caller's own agent binding exists (prepared on first use
// with the caller's launch configuration and workspace), selects its "ws"
// service, opens a stream to it through the ingress, performs the agent
// server's WebSocket handshake over that stream (abandoned at once when the
// environment's route changes), re-checks the business session, and hands
// both WebSockets to a bridge task of their own. Includes Asio.

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "agent/core/identity.hpp"
#include "ingress/accounts/token.hpp"
#include "ingress/services/family.hpp"
#include "ingress/services/streams.hpp"

namespace qor::ingress::vornix {

class VornixApi;

// The longest query the WebSocket path accepts.
inline constexpr std::size_t kMaxWebSocketQuery = 1024;

// A query of "user_id" pairs only, at most 1024 bytes ("?" alone passes);
// no query passes too.
[[nodiscard]] bool websocket_query_allowed(const pipeline::RequestHead& head);

// The RFC 6455 server-side check of an upgrade request: HTTP/1.1 or later,
// "Connection" holding "upgrade", "Upgrade" naming websocket,
// "Sec-WebSocket-Version" 13 and a "Sec-WebSocket-Key".
[[nodiscard]] bool websocket_handshake_valid(const pipeline::RequestHead& head);

// The WebSocket path for an authenticated caller and their scope.
boost::asio::awaitable<pipeline::Reply> websocket_path(const VornixApi& api,
                                                       const services::EnvironmentStreams& streams,
                                                       services::RequestCall& call,
                                                       accounts::Principal principal,
                                                       ::qor::agent::Scope scope);

}  // namespace qor::ingress::vornix
