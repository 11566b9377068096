#pragma once
// The agent server's side of an agent session: one E2A response per text
// frame, its checks, and its projection into at most one frontend frame.
//
// `Response::parse` reads a frame once into typed form; `body` and `metadata`
// stay parsed objects (nesting bounded at 128 levels by the reader) that the
// projection reads and copies from without parsing again. Everything here is a
// pure function of its arguments.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "ingress/session/error.hpp"
#include "ingress/session/protocol.hpp"

namespace qor::ingress::session::response {

// `response_kind`.
enum class Kind : unsigned char { Chunk, Complete, Error, PlanApprovalRequired };
// `status`.
enum class Status : unsigned char { InProgress, Succeeded, Failed };

// The metadata key that marks a server push.
inline constexpr std::string_view kPushMarker = "_vornixbrume_server_push";

// What one response tells the frontend, and whether its request is over.
struct Projection {
  std::optional<nlohmann::json> frame;
  bool finished = false;
};

// True for the interactive events, whose `request_id` stays the agent
// server's and whose `turn_request_id` is defaulted by the projection.
bool interaction(std::string_view event);

// One validated E2A response.
struct Response {
  std::string protocol_version;
  std::optional<std::string> request_id;
  std::int64_t sequence = 0;
  bool is_final = false;
  Status status = Status::InProgress;
  Kind kind = Kind::Chunk;
  nlohmann::json body = nlohmann::json::object();
  std::optional<std::string> session_id;
  std::optional<std::string> channel;
  std::optional<std::string> user_id;
  std::optional<nlohmann::json> agent_ref;
  nlohmann::json metadata = nlohmann::json::object();

  // Reads and checks the text of one agent-server frame. A text above the
  // frame limit is refused before it is read.
  [[nodiscard]] static std::expected<Response, ProtocolError> parse(std::string_view text);

  // `metadata` marks the response as a server push (the marker is true).
  bool is_push() const;
  // A chunk whose event type is "keepalive": no frontend frame.
  bool is_keepalive() const;

  // --- Projection -----------------------------------------------------------

  // The answer to `request`, pending under `backend_request_id`, for the
  // bridge's verified `user_id`.
  [[nodiscard]] std::expected<Projection, ProtocolError> project_unmapped(
      const protocol::Request& request, std::string_view backend_request_id,
      std::string_view user_id) const;
  // A server push, placed in `session` (from the request table) when the
  // response names none.
  [[nodiscard]] std::expected<Projection, ProtocolError> project_push(
      std::string_view user_id, std::optional<std::string_view> session) const;
  // The event (or answer) this response makes, in `session`, answering
  // `request` (nullptr for a push).
  [[nodiscard]] std::expected<Projection, ProtocolError> event_projection(
      std::optional<std::string_view> session, const protocol::Request* request) const;
  // A response frame (success) or a flat error response frame (failure)
  // answering `request`.
  [[nodiscard]] std::expected<nlohmann::json, ProtocolError> unary_frame(
      const protocol::Request& request, bool failure) const;
  // The payload describing a failure; never fails.
  nlohmann::json error_payload() const;
};

}  // namespace qor::ingress::session::response
