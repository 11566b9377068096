#pragma once
// The frontend side of an agent session: the request frame a browser sends,
// its checks, the E2A request written to the agent server for it, the local
// acceptance frame, and the envelopes of every frame written to the frontend.
//
// Pure data handling: no I/O, no clocks, no locks. Every JSON object built
// here is a `nlohmann::json` object, so its keys are written in ascending
// byte order; forwarded values are written again from their parsed form.
// Text from outside is read by the strict reader kit, which bounds nesting
// (128 levels) before anything copies or compares a value.

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "ingress/session/error.hpp"

namespace qor::ingress::session::protocol {

// The methods with rules of their own; every other method text is `Other`.
enum class Method : unsigned char {
  SessionList,
  SessionCreate,
  SessionGetMetadata,
  HistoryGet,
  ChatSend,
  ChatInterrupt,
  ChatUserAnswer,
  ChatCorvelantReply,
  Other,
};

// The `Method` of a method text, matched whole, byte for byte; never fails.
Method parse_method(std::string_view text);

// The session id rule: 1 to 80 bytes of ASCII letters, digits, ".", "-" and
// "_", beginning and ending with a letter, a digit or "_".
bool session_id(std::string_view text);

// The identity text rule of request ids, method texts, user ids and backend
// request ids: at most 256 bytes, not blank (Unicode White_Space), and no
// character below U+0020, no U+007F and none of U+0080..U+009F.
bool identity_text(std::string_view text);

struct PreparedRequest {
  // The E2A request object; encoded only when it is written.
  nlohmann::json request;
  // The acceptance frame given to the frontend once `request` is written.
  std::optional<nlohmann::json> local_frame;
};

// One checked frontend request.
struct Request {
  std::string id;
  std::string method;
  std::optional<std::string> session_id;
  nlohmann::json params = nlohmann::json::object();
  bool is_stream = false;
  Method kind = Method::Other;

  // Reads and checks the text of one frontend frame. A text above the frame
  // limit is refused before it is read.
  [[nodiscard]] static std::expected<Request, ProtocolError> parse(std::string_view text);

  // The E2A request for this request, sent as `user_id` under
  // `backend_request_id`, with its acceptance frame for the methods that have
  // one. The encoded request must fit the frame limit.
  [[nodiscard]] std::expected<PreparedRequest, ProtocolError> prepare(
      std::string_view user_id, std::string_view backend_request_id) const;
};

// Frontend frame envelopes.
// {"id":..,"ok":true,"payload":..,"type":"res"}
nlohmann::json response_frame(std::string_view id, nlohmann::json payload);
// {"code":..,"error":..,"id":..,"ok":false,"type":"res"}: flat, `code` beside `error`.
nlohmann::json error_response_frame(std::string_view id, std::string_view error,
                                    std::string_view code);
// {"event":..,"payload":..,"type":"event"}
nlohmann::json event_frame(std::string_view event, nlohmann::json payload);

// Compact JSON text of a frame or an E2A request; nullopt when a text in it is
// not valid UTF-8.
std::optional<std::string> encode(const nlohmann::json& value);

}  // namespace qor::ingress::session::protocol

namespace qor::ingress::session::frontend {

// The error response frame answering a frame that `Request::parse` refused:
// the frame's own `id` is echoed when it can be read safely, "" otherwise.
// Never fails.
nlohmann::json error_frame(std::string_view raw, const ProtocolError& error);

}  // namespace qor::ingress::session::frontend
