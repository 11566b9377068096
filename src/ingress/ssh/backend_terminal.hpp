#pragma once
// The backend side of one SSH terminal: the binding notice, the activation
// of a binding target, the environment's route with its tenant check, the
// ingress stream to the environment's SSH port, and the backend SSH client
// over it with a terminal and a shell request.
//
//   auto stream = co_await connect(target, writer, ingress, agent_api, context);
//   auto backend = co_await terminal(target, writer, ingress, agent_api, context,
//                                    settings, pty);
//
// An instance target whose tenant is exactly "0" skips the tenant check and
// reaches the route of any tenant: that grant is an operator's administrator
// grant (the listener warns about each one at start-up).

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "agent/api/request.hpp"
#include "ingress/ssh/auth.hpp"
#include "ingress/ssh/backend_client.hpp"
#include "ingress/ssh/channel.hpp"
#include "ingress/ssh/config.hpp"
#include "ingress/ssh/error.hpp"
#include "net/stream/byte_stream.hpp"

namespace qor::ingress::services {
class EnvironmentStreams;
}  // namespace qor::ingress::services

namespace qor::ingress::ssh {

// The tenant of an instance grant that reaches every tenant's instances.
inline constexpr std::string_view kAnyTenant = "0";

// Logs a warning for every instance grant of tenant "0": its key reaches the
// instances of every tenant.
void warn_any_tenant_grants(const Settings& settings);

// The two lines a binding target shows before it is activated
// ("AgentBinding ID: ...", "AgentBinding URN: ...", each ended by CR LF);
// nothing for an instance target.
std::optional<std::string> notice(const SessionTarget& target);

// The stream to the target's environment: writes the notice, activates a
// binding, resolves the route (request id: the session id), checks the
// tenant, wakes a dormant environment under the context's deadline and opens
// an active stream. Forbidden, Target, Io, Timeout (the wake outlasted the
// deadline) or Protocol (the notice write).
[[nodiscard]] boost::asio::awaitable<std::expected<std::unique_ptr<net::stream::ByteStream>, Error>>
connect(const SessionTarget& target, const ChannelWriter& user,
        const services::EnvironmentStreams& streams, const agent::AgentApi* agent_api,
        ::qor::agent_api::request::RequestContext& context);

// connect, then the backend SSH client over the stream with the pinned host
// keys, the backend user and key, the terminal of `pty` and the shell
// request (its reply still outstanding). The backend client's thread belongs
// to `threads` (the listener's; null: the execution context's).
[[nodiscard]] boost::asio::awaitable<std::expected<std::unique_ptr<BackendSession>, Error>>
terminal(const SessionTarget& target, const ChannelWriter& user,
         const services::EnvironmentStreams& streams, const agent::AgentApi* agent_api,
         ::qor::agent_api::request::RequestContext& context, const Settings& settings,
         const PtyRequest& pty, std::shared_ptr<ThreadGroup> threads = nullptr);

// The ingress error of a backend failure.
Error to_error(const BackendFailure& failure);

}  // namespace qor::ingress::ssh
