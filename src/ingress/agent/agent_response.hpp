#pragma once
// The JSON answers of the agent layer: the agent API's routes, managed
// access and direct proxying in its managed variant answer agent failures
// with one error body.

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "ingress/agent/agent_api.hpp"
#include "ingress/pipeline/responses.hpp"

namespace qor::ingress::agent::agent_response {

inline constexpr std::string_view kTraceIdHeader = "x-trace-id";

// The status of an agent error kind: invalid 400, unsupported 501,
// not_found 404, conflict 409, the others 503.
unsigned status_of(AgentErrorKind kind);

// `status` with "content-type: application/json", "x-trace-id" when given,
// and the compact JSON text of `value`.
pipeline::Reply json_response(unsigned status, const nlohmann::json& value,
                              const std::optional<std::string>& trace_id);
// {"code": status, "error": the error's JSON object, "message": its display
// text}, with the status of its kind.
pipeline::Reply error_response(const AgentError& error, const std::optional<std::string>& trace_id);
// 200 and the value, or the error answer; both with the trace id.
pipeline::Reply management(const AgentResult<nlohmann::json>& result, const std::string& trace_id);

}  // namespace qor::ingress::agent::agent_response
