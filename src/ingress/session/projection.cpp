// The projection of agent-server responses into frontend frames, and the
// busy-session state that follows the frames it produces.

#include "ingress/session/projection.hpp"

#include <array>
#include <utility>

#include "core/unicode.hpp"
#include "ingress/session/response.hpp"

namespace qor::ingress::session::response {
namespace {

using nlohmann::json;
using protocol::Method;

// The body keys a text delta carries on, in this order, when not null.
constexpr std::array<const char*, 13> kDeltaKeys = {"rid",
                                                    "role",
                                                    "member_name",
                                                    "agent_template_name",
                                                    "execution_id",
                                                    "output_phase_id",
                                                    "output_suppressed",
                                                    "output_order",
                                                    "timestamp",
                                                    "turn_request_id",
                                                    "message_origin",
                                                    "session_message_id",
                                                    "cross_session"};

// Null means no such key or not an object; a key holding JSON null still gives a pointer, so
// callers test for that separately.
const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The view points into `object` and is valid only while that string stays unchanged.
std::optional<std::string_view> string_member(const json& object, std::string_view key) {
  const json* value = member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string_view(value->get_ref<const std::string&>());
}

std::optional<std::string_view> nonempty_string_member(const json& object, std::string_view key) {
  auto value = string_member(object, key);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

// Only the JSON boolean counts: 1 and "true" are not true here.
bool is_true(const json* value) {
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

// The response belongs to this bridge: a real user, the same user when the
// response names one, and the web channel when it names one.
bool owned(const Response& r, std::string_view user_id) {
  if (core::unicode::is_blank(user_id)) return false;
  // An empty user id or channel counts as not named, so it passes.
  if (r.user_id && !r.user_id->empty() && *r.user_id != user_id) return false;
  if (r.channel && !r.channel->empty() && *r.channel != "web") return false;
  return true;
}

ProtocolError ownership_mismatch() {
  return ProtocolError::invalid("E2A response ownership mismatch");
}

// True sends the response through event_projection, where a request may get many frames; false
// allows one final response frame only.
bool streams(const protocol::Request& r) {
  switch (r.kind) {
    case Method::HistoryGet:
    case Method::ChatSend:
    case Method::ChatInterrupt:
    case Method::ChatUserAnswer:
    case Method::ChatCorvelantReply:
      return true;
    case Method::Other:
      return r.is_stream;
    default:
      return false;
  }
}

// An empty payload, or one that only says it is complete.
bool empty_completion(const json& p) {
  // JSON null, {} and [] are all empty; {"is_complete": true} passes the next test,
  // {"is_complete": false} does not.
  if (p.empty()) return true;
  return p.size() == 1 && is_true(member(p, "is_complete"));
}

}  // namespace

std::expected<Projection, ProtocolError> Response::project_unmapped(
    const protocol::Request& request, std::string_view backend_request_id,
    std::string_view user_id) const {
  // The backend request id must be present and equal, and a push is refused here because it has to
  // go through project_push; every mismatch gives the same error.
  if (!owned(*this, user_id) || backend_request_id.empty() || !request_id ||
      *request_id != backend_request_id || is_push()) {
    return std::unexpected(ownership_mismatch());
  }
  if (streams(request)) {
    std::optional<std::string_view> session;
    if (request.session_id) session = *request.session_id;
    return event_projection(session, &request);
  }
  if (!is_final)
    return std::unexpected(ProtocolError::invalid("stream response for unary request"));
  auto frame = unary_frame(request, kind == Kind::Error);
  if (!frame) return std::unexpected(std::move(frame.error()));
  return Projection{std::move(*frame), true};
}

std::expected<Projection, ProtocolError> Response::project_push(
    std::string_view user_id, std::optional<std::string_view> session) const {
  if (!owned(*this, user_id)) return std::unexpected(ownership_mismatch());
  if (!is_push()) return std::unexpected(ProtocolError::invalid("expected E2A server push"));
  // The session named in the response wins over the caller's.
  if (session_id) session = *session_id;
  auto projection = event_projection(session, nullptr);
  if (!projection) return projection;
  if (projection->frame) {
    // Checked on the finished frame, since the payload may carry a session_id of its own that
    // outranks `session`. Without a frame there is nothing to place.
    const json* payload = member(*projection->frame, "payload");
    auto placed = payload != nullptr ? string_member(*payload, "session_id") : std::nullopt;
    if (!placed || !protocol::session_id(*placed)) {
      return std::unexpected(ProtocolError::invalid("server push has no valid session"));
    }
  }
  return projection;
}

// Builds a payload from the response kind, then picks the frame by the payload's event type, the
// request's method and whether this is a failure or the end. A null `request` means a push.
std::expected<Projection, ProtocolError> Response::event_projection(
    std::optional<std::string_view> session, const protocol::Request* request) const {
  const bool failure = kind == Kind::Error;

  // The payload, built from copies of the values it needs.
  json p;
  switch (kind) {
    case Kind::Error:
      p = error_payload();
      break;
    case Kind::Complete: {
      const json* result = member(body, "result");
      if (result == nullptr || !result->is_object()) {
        return std::unexpected(ProtocolError::invalid("invalid E2A completion payload"));
      }
      p = *result;
      break;
    }
    case Kind::PlanApprovalRequired:
      p = body;
      p["event_type"] = "plan.approval_required";
      break;
    case Kind::Chunk: {
      if (is_keepalive()) return Projection{std::nullopt, false};
      const auto ev = string_member(body, "event_type");
      const auto dk = string_member(body, "delta_kind");
      const json* d = member(body, "delta");
      const bool d_null = d == nullptr || d->is_null();
      if (ev == "chat.delta" || dk == "text" || dk == "reasoning") {
        p = json::object();
        p["event_type"] = "chat.delta";
        p["content"] = d_null ? json("") : *d;
        if (dk == "reasoning") {
          p["source_chunk_type"] = "llm_reasoning";
        } else if (const json* source = member(body, "source_chunk_type");
                   source != nullptr && !source->is_null()) {
          p["source_chunk_type"] = *source;
        }
        for (const char* key : kDeltaKeys) {
          if (const json* value = member(body, key); value != nullptr && !value->is_null()) {
            p[key] = *value;
          }
        }
      } else {
        // An object delta becomes the payload itself, while another value goes under `content`: 5
        // becomes {"content": 5}.
        if (d_null) {
          p = json::object();
        } else if (d->is_object()) {
          p = *d;
        } else {
          p = json::object();
          p["content"] = *d;
        }
        // An event type inside the delta wins over the one on the body.
        if (ev && !p.contains("event_type")) p["event_type"] = std::string(*ev);
      }
      break;
    }
  }

  // Nothing to say for an empty end of a chat or a history.
  const bool chat_like = request == nullptr || request->kind == Method::HistoryGet ||
                         request->kind == Method::ChatSend;
  // The end is still reported, only without a frame; failures go on to the code below.
  if (chat_like && is_final && !failure && empty_completion(p)) {
    return Projection{std::nullopt, true};
  }

  // Completes the payload and wraps it as the event `name`.
  auto complete = [&](std::string_view name) -> Projection {
    // Session by precedence: the payload's own, then the caller's, then the response's.
    if (!p.contains("session_id")) {
      if (session) {
        p["session_id"] = std::string(*session);
      } else if (session_id) {
        p["session_id"] = *session_id;
      }
    }
    // Values already in the payload are kept; interaction events also get a `turn_request_id`, so
    // request id r1 fills both fields when neither is set.
    if (request_id && !request_id->empty()) {
      if (!p.contains("request_id")) p["request_id"] = *request_id;
      if (interaction(name) && !p.contains("turn_request_id")) p["turn_request_id"] = *request_id;
    }
    // Unlike the ids above, this replaces a value the payload already has.
    if (agent_ref) p["agent_ref"] = *agent_ref;
    if (const json* automation = member(metadata, "automation");
        automation != nullptr && string_member(*automation, "kind") == "heartbeat") {
      if (!p.contains("metadata")) p["metadata"] = json::object();
      if (json& m = p["metadata"]; m.is_object()) m["automation"] = *automation;
    }
    // Moves the payload out, so this must be the last use of `p`.
    return Projection{protocol::event_frame(name, std::move(p)), is_final};
  };
  // Overwrites a runtime.error type as well, so the frontend sees one error event; the end still
  // follows `is_final`, not `is_complete`.
  auto chat_error = [&]() -> Projection {
    p["event_type"] = "chat.error";
    p["is_complete"] = true;
    return complete("chat.error");
  };
  // Needs a non-null `request`: the calls for `other` imply one, and the last call comes after the
  // null test.
  auto unary = [&](bool as_failure, bool finished) -> std::expected<Projection, ProtocolError> {
    auto frame = unary_frame(*request, as_failure);
    if (!frame) return std::unexpected(std::move(frame.error()));
    return Projection{std::move(*frame), finished};
  };

  std::optional<std::string> name;
  // Copied, since a view into `p` would dangle once `p` is changed or moved.
  if (auto n = nonempty_string_member(p, "event_type")) name = std::string(*n);
  const bool other = request != nullptr && request->kind == Method::Other;

  // An error ends such a request even when the response is not marked final.
  if (other && failure) return unary(true, true);
  // The answer is taken from the body's `result`, not from `p`, and is refused when that is no
  // object.
  if (other && !name && is_final) return unary(false, true);
  if (other && !name) {
    return Projection{protocol::event_frame("e2a.chunk", std::move(p)), false};
  }
  if (name == "chat.error" || name == "runtime.error") return chat_error();
  // Swallowed, but a final one still ends the request.
  if (name == "chat.processing_status_deferred") return Projection{std::nullopt, is_final};
  if (name) return complete(*name);
  // An unnamed interrupt failure is kept out of the chat error path, so a non-streaming interrupt
  // can be answered with a failed response below.
  if (failure && (request == nullptr || request->kind != Method::ChatInterrupt)) {
    return chat_error();
  }
  if (request == nullptr || request->is_stream) return complete("chat.final");
  return unary(failure, is_final);
}

std::expected<json, ProtocolError> Response::unary_frame(const protocol::Request& request,
                                                         bool failure) const {
  if (!failure) {
    const json* result = member(body, "result");
    if (result == nullptr || !result->is_object()) {
      return std::unexpected(ProtocolError::invalid("invalid E2A completion payload"));
    }
    return protocol::response_frame(request.id, *result);
  }
  // Kept alive to the return, since `code` may point into it.
  const json e = error_payload();
  // An error that is missing, empty or not a string falls back to the method: `x` gives "x
  // failed".
  std::string error;
  if (auto text = nonempty_string_member(e, "error")) {
    error = std::string(*text);
  } else {
    error = request.method + " failed";
  }
  std::string_view code =
      request.kind == Method::SessionCreate ? "SESSION_CREATE_FAILED" : "BAD_REQUEST";
  if (auto given = nonempty_string_member(e, "code")) code = *given;
  return protocol::error_response_frame(request.id, error, code);
}

// Object `details` are used alone; otherwise the whole body is, with `error` filled in if absent:
// {"message": "m"} gains "error": "m".
json Response::error_payload() const {
  if (const json* details = member(body, "details"); details != nullptr && details->is_object()) {
    return *details;
  }
  json out = body;
  if (!out.contains("error")) {
    if (const json* message = member(body, "message")) {
      out["error"] = *message;
    } else {
      out["error"] = "Agent error";
    }
  }
  return out;
}

// Needs the frames in order, as the latest event decides whether a session is busy. Frames other
// than the two event types below change nothing.
std::expected<void, ProtocolError> SessionState::observe(const std::optional<json>& frame) {
  if (!frame || string_member(*frame, "type") != "event") return {};
  static const json kNull;
  const json* found = member(*frame, "payload");
  const json& payload = found != nullptr ? *found : kNull;
  const auto event = string_member(*frame, "event");
  bool is_busy = false;
  if (event == "chat.processing_status") {
    is_busy = is_true(member(payload, "is_processing"));
  } else if (event == "chat.interrupt_result") {
    const auto intent = string_member(payload, "intent");
    // Another intent, or none, marks the session idle.
    is_busy = intent == "supplement" || intent == "resume" || intent == "pause";
  } else {
    return {};
  }
  const auto session = string_member(payload, "session_id");
  // A missing session is ignored, while a malformed one is an error.
  if (!session) return {};
  if (!protocol::session_id(*session)) {
    return std::unexpected(ProtocolError::invalid("invalid processing session_id"));
  }
  if (is_busy) {
    // Tested before the limit, so a repeat for a known session passes a full table: with capacity
    // 2 and a and b busy, a is accepted and c refused.
    if (busy_.contains(*session)) return {};
    if (busy_.size() >= capacity_) {
      return std::unexpected(ProtocolError::capacity("too many busy Vornix sessions"));
    }
    busy_.emplace(*session);
  } else if (auto it = busy_.find(*session); it != busy_.end()) {
    busy_.erase(it);
  }
  return {};
}

// Adds the tracked state to successful session metadata responses only, replacing an
// `is_processing` already there; a request without a session id gets false.
void SessionState::augment_metadata(const protocol::Request& request,
                                    std::optional<json>& frame) const {
  if (request.kind != Method::SessionGetMetadata || !frame) return;
  if (string_member(*frame, "type") != "res" || !is_true(member(*frame, "ok"))) return;
  auto payload = frame->find("payload");
  if (payload == frame->end() || !payload->is_object()) return;
  (*payload)["is_processing"] = request.session_id && busy_.contains(*request.session_id);
}

}  // namespace qor::ingress::session::response
