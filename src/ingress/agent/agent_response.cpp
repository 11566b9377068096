/*
 * Turns agent results into JSON replies, so that failures share one body shape and one mapping
 * from error kind to HTTP status. A management result becomes either its value with status 200 or
 * an error reply, and both are serialised by the same function, which adds the trace header when
 * an id is given.
 */
#include "ingress/agent/agent_response.hpp"

#include <nlohmann/json.hpp>

namespace qor::ingress::agent::agent_response {

unsigned status_of(AgentErrorKind kind) {
  switch (kind) {
    case AgentErrorKind::Invalid:
      return 400;
    case AgentErrorKind::Unsupported:
      return 501;
    case AgentErrorKind::NotFound:
      return 404;
    case AgentErrorKind::Conflict:
      return 409;
    case AgentErrorKind::NotReady:
    case AgentErrorKind::Unavailable:
    case AgentErrorKind::OutcomeUnknown:
      return 503;
  }
  // Reached only by a value outside the enumerators; it is answered like an unavailable service.
  return 503;
}

pipeline::Reply json_response(unsigned status, const nlohmann::json& value,
                              const std::optional<std::string>& trace_id) {
  pipeline::Reply reply;
  reply.status = status;
  reply.headers.emplace_back("content-type", "application/json");
  if (trace_id) reply.headers.emplace_back(std::string(kTraceIdHeader), *trace_id);
  // Texts that are not UTF-8 are written with replacement characters rather
  // than failing the answer.
  reply.body = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return reply;
}

pipeline::Reply error_response(const AgentError& error,
                               const std::optional<std::string>& trace_id) {
  // Computed once so that the HTTP status and the body's code agree: a NotFound error gives 404 in
  // both.
  const unsigned status = status_of(error.kind());
  nlohmann::json body = nlohmann::json::object();
  body["code"] = status;
  body["error"] = error.to_value();
  body["message"] = error.display();
  return json_response(status, body, trace_id);
}

pipeline::Reply management(const AgentResult<nlohmann::json>& result, const std::string& trace_id) {
  if (result) return json_response(200, *result, trace_id);
  return error_response(result.error(), trace_id);
}

}  // namespace qor::ingress::agent::agent_response
