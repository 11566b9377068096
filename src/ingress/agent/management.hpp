#pragma once
// The agent API's management routes under "/api/agent/v2/": an
// authenticated tenant publishes template versions and reads, lists, deletes
// and resolves its bindings. Answers are JSON and carry "x-trace-id".

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "ingress/agent/agent_api.hpp"
#include "ingress/auth/authenticator.hpp"
#include "ingress/pipeline/headers.hpp"
#include "ingress/pipeline/responses.hpp"

namespace qor::net::http1 {
class Exchange;
}

namespace qor::ingress::agent {

// The largest request body of a management route.
inline constexpr std::uint64_t kManagementBodyLimit = 1024 * 1024;
inline constexpr std::size_t kTraceIdLimit = 512;
inline constexpr std::size_t kSegmentLimit = 512;
inline constexpr std::uint64_t kDefaultPageSize = 50;

// One path segment, percent-decoded: valid UTF-8 ("invalid UTF-8 path
// identifier"), 1 to 512 bytes without control characters ("invalid path
// identifier"); white space kept.
[[nodiscard]] AgentResult<std::string> segment(std::string_view raw);

// The trace id of a request: its "x-trace-id" unchanged when valid, a fresh
// UUID without one; Invalid "invalid X-Trace-Id" for a bad value.
[[nodiscard]] AgentResult<std::string> trace_id(const pipeline::RequestHead& head);

// Reads the request body whole, at most 1 MiB; Invalid "invalid or
// oversized managed request" otherwise. Null exchange: an empty body.
boost::asio::awaitable<AgentResult<std::string>> read_body(net::http1::Exchange* exchange);

// The route table for an authenticated tenant, under the context (the body
// is read inside it). Gives the JSON value of a 200 answer or the error.
boost::asio::awaitable<AgentResult<nlohmann::json>> managed_management(
    const AgentApi& api, const pipeline::RequestHead& head, net::http1::Exchange* exchange,
    std::string tenant, RequestContext& context);

// A whole agent API request: authentication (plain-text failures), the
// tenant check, the context, the trace id, the routes and the JSON answer.
boost::asio::awaitable<pipeline::Reply> management(const AgentApi& api,
                                                   const auth::IngressAuthenticator& authenticator,
                                                   const pipeline::RequestHead& head,
                                                   net::http1::Exchange* exchange);

}  // namespace qor::ingress::agent
