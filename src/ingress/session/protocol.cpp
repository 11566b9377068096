#include "ingress/session/protocol.hpp"

#include <array>
#include <utility>

#include "core/unicode.hpp"
#include "ingress/session/read_object.hpp"
#include "json/reader.hpp"
#include "json/schema.hpp"
#include "transport/request.hpp"

namespace qor::ingress::session::protocol {
namespace {

using nlohmann::json;

constexpr std::size_t kIdentityMaxBytes = 256;
constexpr std::size_t kSessionIdMaxBytes = 80;

// The request frame as it is read, before its checks.
struct WireRequest {
  std::string type;
  std::string id;
  std::string method;
  json params = json::object();
  bool is_stream = false;
};

const qor::json::Struct<WireRequest>& wire_request() {
  static const qor::json::Struct<WireRequest> reader{
      "WireRequest",
      qor::json::UnknownKeys::Skip,
      {qor::json::required("type", &WireRequest::type), qor::json::required("id", &WireRequest::id),
       qor::json::required("method", &WireRequest::method),
       qor::json::defaulted("params", &WireRequest::params, ReadObject{}),
       qor::json::defaulted("is_stream", &WireRequest::is_stream)}};
  return reader;
}

bool session_id_edge(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool session_id_inner(unsigned char c) { return session_id_edge(c) || c == '.' || c == '-'; }

// Whether a method needs a session id in its params.
bool requires_session(Method kind) {
  return kind != Method::SessionList && kind != Method::SessionCreate && kind != Method::Other;
}

// A create token: a fresh UUID version 4 as 32 lowercase hex digits.
std::string create_token() {
  std::string uuid = transport::new_uuid_v4();
  std::string out;
  out.reserve(32);
  for (char c : uuid) {
    if (c != '-') out.push_back(c);
  }
  return out;
}

// Copies `key` from `from` into `to` when its value is a non-empty string.
void copy_nonempty_string(const json& from, json& to, const char* key) {
  auto it = from.find(key);
  if (it != from.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
    to[key] = *it;
  }
}

json session_value(const std::optional<std::string>& id) { return id ? json(*id) : json(nullptr); }

}  // namespace

Method parse_method(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, Method>, 8> kMethods{{
      {"session.list", Method::SessionList},
      {"session.create", Method::SessionCreate},
      {"session.get_metadata", Method::SessionGetMetadata},
      {"history.get", Method::HistoryGet},
      {"chat.send", Method::ChatSend},
      {"chat.interrupt", Method::ChatInterrupt},
      {"chat.user_answer", Method::ChatUserAnswer},
      {"chat.corvelant_reply", Method::ChatCorvelantReply},
  }};
  for (const auto& [name, kind] : kMethods) {
    if (name == text) return kind;
  }
  return Method::Other;
}

bool session_id(std::string_view text) {
  if (text.empty() || text.size() > kSessionIdMaxBytes) return false;
  for (char c : text) {
    if (!session_id_inner(static_cast<unsigned char>(c))) return false;
  }
  return session_id_edge(static_cast<unsigned char>(text.front())) &&
         session_id_edge(static_cast<unsigned char>(text.back()));
}

bool identity_text(std::string_view text) {
  return text.size() <= kIdentityMaxBytes && !core::unicode::is_blank(text) &&
         !core::unicode::has_control(text);
}

std::expected<Request, ProtocolError> Request::parse(std::string_view text) {
  if (text.size() > kFrameLimit) return std::unexpected(ProtocolError::frame_limit());
  auto wire = qor::json::parse<WireRequest>(text, wire_request());
  if (!wire) return std::unexpected(ProtocolError::invalid("invalid Vornix request"));
  if (wire->type != "req" || !identity_text(wire->id)) {
    return std::unexpected(ProtocolError::invalid("invalid Vornix request identity"));
  }
  if (!identity_text(wire->method)) {
    return std::unexpected(ProtocolError::invalid("invalid Vornix method"));
  }

  Request out;
  out.kind = parse_method(wire->method);
  if (out.kind != Method::SessionCreate) {
    auto it = wire->params.find("session_id");
    if (it != wire->params.end()) {
      if (!it->is_string() || !protocol::session_id(it->get_ref<const std::string&>())) {
        return std::unexpected(ProtocolError::invalid("invalid or missing session_id"));
      }
      out.session_id = it->get<std::string>();
    } else if (requires_session(out.kind)) {
      return std::unexpected(ProtocolError::invalid("invalid or missing session_id"));
    }
  }
  switch (out.kind) {
    case Method::HistoryGet:
    case Method::ChatSend:
      out.is_stream = true;
      break;
    case Method::Other:
      out.is_stream = wire->is_stream;
      break;
    default:
      out.is_stream = false;
      break;
  }
  out.id = std::move(wire->id);
  out.method = std::move(wire->method);
  out.params = std::move(wire->params);
  return out;
}

std::expected<PreparedRequest, ProtocolError> Request::prepare(
    std::string_view user_id, std::string_view backend_request_id) const {
  if (!identity_text(user_id) || !identity_text(backend_request_id)) {
    return std::unexpected(
        ProtocolError::invalid("verified user and backend request identity required"));
  }
  json sent = params;
  sent.erase("user_id");
  switch (kind) {
    case Method::SessionCreate:
      sent.erase("session_id");
      if (!sent.contains("create_token")) sent["create_token"] = create_token();
      break;
    case Method::ChatSend:
      if (!sent.contains("query")) {
        if (auto it = sent.find("content"); it != sent.end()) {
          json content = *it;
          sent["query"] = std::move(content);
        }
      }
      break;
    default:
      break;
  }

  PreparedRequest out;
  switch (kind) {
    case Method::HistoryGet:
    case Method::ChatSend:
    case Method::ChatInterrupt:
    case Method::ChatUserAnswer:
    case Method::ChatCorvelantReply: {
      json payload = json::object();
      payload["accepted"] = true;
      payload["session_id"] = session_value(session_id);
      if (kind == Method::HistoryGet) {
        for (const char* key : {"page_idx", "cursor", "limit"}) {
          if (auto it = sent.find(key); it != sent.end()) payload[key] = *it;
        }
      } else if (kind == Method::ChatInterrupt) {
        copy_nonempty_string(sent, payload, "intent");
      } else if (kind == Method::ChatUserAnswer) {
        copy_nonempty_string(sent, payload, "request_id");
      }
      out.local_frame = response_frame(id, std::move(payload));
      break;
    }
    default:
      break;
  }

  json request = json::object();
  request["channel"] = "web";
  request["identity_origin"] = "user";
  request["is_stream"] = is_stream;
  request["method"] = method;
  request["params"] = std::move(sent);
  request["protocol_version"] = "1.0";
  request["provenance"] = json{{"source_protocol", "e2a"}};
  request["request_id"] = std::string(backend_request_id);
  request["session_id"] = session_value(session_id);
  request["user_id"] = std::string(user_id);

  // Measured once; the driver encodes it again when it writes it.
  auto encoded = encode(request);
  if (!encoded) return std::unexpected(ProtocolError::invalid("invalid E2A request"));
  if (encoded->size() > kFrameLimit) return std::unexpected(ProtocolError::frame_limit());
  out.request = std::move(request);
  return out;
}

json response_frame(std::string_view id, json payload) {
  json frame = json::object();
  frame["id"] = std::string(id);
  frame["ok"] = true;
  frame["payload"] = std::move(payload);
  frame["type"] = "res";
  return frame;
}

json error_response_frame(std::string_view id, std::string_view error, std::string_view code) {
  json frame = json::object();
  frame["code"] = std::string(code);
  frame["error"] = std::string(error);
  frame["id"] = std::string(id);
  frame["ok"] = false;
  frame["type"] = "res";
  return frame;
}

json event_frame(std::string_view event, json payload) {
  json frame = json::object();
  frame["event"] = std::string(event);
  frame["payload"] = std::move(payload);
  frame["type"] = "event";
  return frame;
}

std::optional<std::string> encode(const json& value) {
  try {
    return value.dump(-1, ' ', false, json::error_handler_t::strict);
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

}  // namespace qor::ingress::session::protocol

namespace qor::ingress::session::frontend {
namespace {

// The top-level `id` string of a JSON object text (the last one when the key
// repeats), or nullopt when the text is not one JSON value within the nesting
// bound, is not an object, or its `id` is not a string.
std::optional<std::string> top_level_id(std::string_view raw) {
  const auto tape = json::Tape::from_text(raw);
  json::Reader r(tape);
  auto open = r.next();
  if (!open || (*open)->kind != json::TokenKind::BeginObject) return std::nullopt;
  std::optional<std::string> id;
  for (;;) {
    auto done = json::detail::at_end(r, json::TokenKind::EndObject);
    if (!done) return std::nullopt;
    if (*done) break;
    auto key = json::detail::next_key(r);
    if (!key) return std::nullopt;
    if (*key == "id") {
      auto value = r.peek();
      if (!value) return std::nullopt;
      if ((*value)->kind == json::TokenKind::String) {
        id = std::string(r.string(**value));
      } else {
        id.reset();
      }
    }
    if (auto s = r.skip(); !s) return std::nullopt;
  }
  if (auto s = r.finish(); !s) return std::nullopt;
  return id;
}

}  // namespace

nlohmann::json error_frame(std::string_view raw, const ProtocolError& error) {
  std::string id;
  if (raw.size() <= kFrameLimit) {
    if (auto found = top_level_id(raw);
        found && found->size() <= 256 && !core::unicode::has_control(*found)) {
      id = std::move(*found);
    }
  }
  return protocol::error_response_frame(id, error.display(), "BAD_REQUEST");
}

}  // namespace qor::ingress::session::frontend
