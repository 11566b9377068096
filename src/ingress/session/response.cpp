#include "ingress/session/response.hpp"

#include <limits>
#include <utility>

#include "ingress/session/read_object.hpp"
#include "json/reader.hpp"
#include "json/schema.hpp"

namespace qor::ingress::session::response {
namespace {

using nlohmann::json;

// The response frame as it is read, before its checks.
struct WireResponse {
  std::string protocol_version;
  std::optional<std::string> request_id;
  std::int64_t sequence = 0;
  bool is_final = false;
  Status status = Status::InProgress;
  Kind kind = Kind::Chunk;
  json body = json::object();
  std::optional<std::string> session_id;
  std::optional<std::string> channel;
  std::optional<std::string> user_id;
  std::optional<json> agent_ref;
  json metadata = json::object();
};

const qor::json::Enum<Status>& status_reader() {
  static const qor::json::Enum<Status> reader{"Status",
                                              {{"in_progress", Status::InProgress},
                                               {"succeeded", Status::Succeeded},
                                               {"failed", Status::Failed}}};
  return reader;
}

const qor::json::Enum<Kind>& kind_reader() {
  static const qor::json::Enum<Kind> reader{
      "Kind",
      {{"e2a.chunk", Kind::Chunk},
       {"e2a.complete", Kind::Complete},
       {"e2a.error", Kind::Error},
       {"plan.approval_required", Kind::PlanApprovalRequired}}};
  return reader;
}

const qor::json::Struct<WireResponse>& wire_response() {
  using qor::json::defaulted;
  using qor::json::optional;
  using qor::json::required;
  static const qor::json::Struct<WireResponse> reader{
      "WireResponse",
      qor::json::UnknownKeys::Skip,
      {required("protocol_version", &WireResponse::protocol_version),
       optional("request_id", &WireResponse::request_id),
       required("sequence", &WireResponse::sequence), required("is_final", &WireResponse::is_final),
       required("status", &WireResponse::status,
                [](qor::json::Reader& r, Status& out) { return status_reader().read(r, out); }),
       required("response_kind", &WireResponse::kind,
                [](qor::json::Reader& r, Kind& out) { return kind_reader().read(r, out); }),
       required("body", &WireResponse::body, ReadObject{}),
       optional("session_id", &WireResponse::session_id),
       optional("channel", &WireResponse::channel), optional("user_id", &WireResponse::user_id),
       optional("agent_ref", &WireResponse::agent_ref, ReadObject{}),
       defaulted("metadata", &WireResponse::metadata, ReadObject{})}};
  return reader;
}

bool allowed_state(Kind kind, Status status, bool is_final) {
  switch (kind) {
    case Kind::Chunk:
      return status == Status::InProgress && !is_final;
    case Kind::Complete:
    case Kind::PlanApprovalRequired:
      return status == Status::Succeeded && is_final;
    case Kind::Error:
      return status == Status::Failed && is_final;
  }
  return false;
}

}  // namespace

bool interaction(std::string_view event) {
  return event == "chat.ask_user_question" || event == "plan.approval_required";
}

std::expected<Response, ProtocolError> Response::parse(std::string_view text) {
  if (text.size() > kFrameLimit) return std::unexpected(ProtocolError::frame_limit());
  auto wire = qor::json::parse<WireResponse>(text, wire_response());
  if (!wire) return std::unexpected(ProtocolError::invalid("invalid E2A response"));
  if (wire->protocol_version != "1.0" || !allowed_state(wire->kind, wire->status, wire->is_final)) {
    return std::unexpected(ProtocolError::invalid("invalid E2A response state"));
  }
  if (auto it = wire->metadata.find(kPushMarker); it != wire->metadata.end() && !it->is_boolean()) {
    return std::unexpected(ProtocolError::invalid("invalid E2A push marker"));
  }
  Response out;
  out.protocol_version = std::move(wire->protocol_version);
  out.request_id = std::move(wire->request_id);
  out.sequence = wire->sequence;
  out.is_final = wire->is_final;
  out.status = wire->status;
  out.kind = wire->kind;
  out.body = std::move(wire->body);
  out.session_id = std::move(wire->session_id);
  out.channel = std::move(wire->channel);
  out.user_id = std::move(wire->user_id);
  out.agent_ref = std::move(wire->agent_ref);
  out.metadata = std::move(wire->metadata);
  if (out.sequence < 0 && !(out.sequence == -1 && out.is_keepalive())) {
    return std::unexpected(ProtocolError::invalid("invalid E2A response sequence"));
  }
  return out;
}

bool Response::is_push() const {
  auto it = metadata.find(kPushMarker);
  return it != metadata.end() && it->is_boolean() && it->get<bool>();
}

bool Response::is_keepalive() const {
  if (kind != Kind::Chunk) return false;
  const json* type = nullptr;
  if (auto delta = body.find("delta"); delta != body.end() && delta->is_object()) {
    if (auto it = delta->find("event_type"); it != delta->end()) type = &*it;
  }
  if (type == nullptr) {
    if (auto it = body.find("event_type"); it != body.end()) type = &*it;
  }
  return type != nullptr && type->is_string() && type->get_ref<const std::string&>() == "keepalive";
}

}  // namespace qor::ingress::session::response
