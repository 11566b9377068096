#include "ingress/session/session.hpp"

#include <utility>

#include "transport/request.hpp"

namespace qor::ingress::session {
namespace {

using nlohmann::json;
using protocol::Method;

// Requests answered directly (not by events) when their deadline passes.
bool answered_directly(const protocol::Request& r) {
  switch (r.kind) {
    case Method::SessionList:
    case Method::SessionCreate:
    case Method::SessionGetMetadata:
      return true;
    case Method::Other:
      return !r.is_stream;
    default:
      return false;
  }
}

}  // namespace

std::expected<Session, ProtocolError> Session::create(std::string user_id, SessionLimits limits) {
  if (!protocol::identity_text(user_id) || limits.pending_capacity == 0 ||
      limits.retired_capacity == 0) {
    return std::unexpected(ProtocolError::invalid("invalid Vornix session identity or capacity"));
  }
  if (limits.state_capacity == 0) {
    return std::unexpected(ProtocolError::invalid("session state capacity must be positive"));
  }
  return Session(std::move(user_id), limits);
}

std::expected<protocol::PreparedRequest, ProtocolError> Session::submit(protocol::Request request) {
  if (active_ids_.contains(request.id)) {
    return std::unexpected(ProtocolError::invalid("duplicate Vornix request ID"));
  }
  if (pending_.size() >= limits_.pending_capacity) {
    return std::unexpected(ProtocolError::capacity("too many pending Vornix requests"));
  }
  std::string backend_id = transport::new_uuid_v4();
  auto prepared = request.prepare(user_id_, backend_id);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  active_ids_.insert(request.id);
  pending_.emplace(std::move(backend_id), std::move(request));
  return prepared;
}

const std::string* Session::frontend_id(std::string_view backend_request_id) const {
  if (auto it = pending_.find(backend_request_id); it != pending_.end()) return &it->second.id;
  if (auto it = retired_.find(backend_request_id); it != retired_.end()) return &it->second.id;
  return nullptr;
}

std::expected<std::optional<json>, ProtocolError> Session::receive(
    const response::Response& response) {
  const std::string_view key =
      response.request_id ? std::string_view(*response.request_id) : std::string_view();
  const auto pending_it = pending_.find(key);
  const protocol::Request* request = pending_it != pending_.end() ? &pending_it->second : nullptr;
  const bool push = response.is_push();

  std::expected<response::Projection, ProtocolError> projection;
  if (push) {
    std::optional<std::string_view> session;
    if (request != nullptr && request->session_id) {
      session = *request->session_id;
    } else if (auto it = retired_.find(key); it != retired_.end() && it->second.session_id) {
      session = *it->second.session_id;
    }
    projection = response.project_push(user_id_, session);
  } else {
    // A late or unmatched answer is dropped without a word.
    if (request == nullptr) return std::nullopt;
    projection = response.project_unmapped(*request, key, user_id_);
  }
  if (!projection) return std::unexpected(std::move(projection.error()));
  std::optional<json>& frame = projection->frame;

  // Backend request ids in an event become the frontend's own ids.
  if (frame && frame->is_object()) {
    auto type = frame->find("type");
    auto payload = frame->find("payload");
    if (type != frame->end() && *type == "event" && payload != frame->end() &&
        payload->is_object()) {
      auto event = frame->find("event");
      const bool interactive = event != frame->end() && event->is_string() &&
                               response::interaction(event->get_ref<const std::string&>());
      for (const char* name : {"request_id", "turn_request_id", "input_request_id"}) {
        if (interactive && std::string_view(name) == "request_id") continue;
        auto value = payload->find(name);
        if (value == payload->end() || !value->is_string()) continue;
        if (const std::string* id = frontend_id(value->get_ref<const std::string&>())) {
          *value = *id;
        }
      }
    }
  }

  if (auto s = state_.observe(frame); !s) return std::unexpected(std::move(s.error()));
  if (request != nullptr && !push) state_.augment_metadata(*request, frame);

  if (projection->finished) {
    if (!push) {
      retire(key);
    } else if (request != nullptr && !frame && request->is_stream) {
      retire(key);
    }
  }
  return std::move(frame);
}

std::optional<json> Session::timeout(std::string_view backend_request_id) {
  auto it = pending_.find(backend_request_id);
  if (it == pending_.end()) return std::nullopt;
  const protocol::Request& r = it->second;
  json answer;
  if (answered_directly(r)) {
    answer = protocol::error_response_frame(r.id, "AgentServer request timed out",
                                            "AGENT_SERVER_TIMEOUT");
  } else {
    json payload = json::object();
    payload["code"] = "SESSION_INPUT_DELIVERY_UNKNOWN";
    payload["error"] = "AgentServer request timed out; result is unknown";
    payload["is_complete"] = true;
    payload["request_id"] = r.id;
    payload["session_id"] = r.session_id ? json(*r.session_id) : json(nullptr);
    answer = protocol::event_frame("chat.error", std::move(payload));
  }
  retire(backend_request_id);
  return answer;
}

void Session::retire(std::string_view backend_request_id) {
  auto it = pending_.find(backend_request_id);
  if (it == pending_.end()) return;
  auto node = pending_.extract(it);
  std::string backend_id = std::move(node.key());
  protocol::Request& r = node.mapped();
  retired_order_.push_back(backend_id);
  retired_.insert_or_assign(std::move(backend_id), Alias{std::move(r.id), std::move(r.session_id)});
  while (retired_.size() > limits_.retired_capacity && !retired_order_.empty()) {
    std::string oldest = std::move(retired_order_.front());
    retired_order_.pop_front();
    if (auto old = retired_.find(oldest); old != retired_.end()) {
      active_ids_.erase(old->second.id);
      retired_.erase(old);
    }
  }
}

}  // namespace qor::ingress::session
