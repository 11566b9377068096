#pragma once
// The request table of one bridged agent session: backend request ids for
// accepted frontend requests, the requests waiting for the agent server, the
// way back from each agent-server response to the frontend request it
// answers, finished requests remembered for late pushes, and the answer to a
// request whose deadline passed.
//
// Owned by the bridge's driver and used by nothing else: no operation locks,
// waits or scans a table; every lookup is a hash lookup.

#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "ingress/session/error.hpp"
#include "ingress/session/projection.hpp"
#include "ingress/session/protocol.hpp"
#include "ingress/session/response.hpp"

namespace qor::ingress::session {

struct SessionLimits {
  std::size_t pending_capacity = 0;  // requests waiting for the agent server
  std::size_t retired_capacity = 0;  // finished requests still remembered
  std::size_t state_capacity = 0;    // sessions held as busy
};

// What is remembered of a finished request.
struct Alias {
  std::string id;                         // the frontend request id
  std::optional<std::string> session_id;  // the request's session, if any
};

class Session {
 public:
  // A table for the bridge's verified user.
  [[nodiscard]] static std::expected<Session, ProtocolError> create(std::string user_id,
                                                                    SessionLimits limits);

  // Accepts a request under a fresh backend request id and gives the E2A
  // request to write. A refused request leaves the table unchanged.
  [[nodiscard]] std::expected<protocol::PreparedRequest, ProtocolError> submit(
      protocol::Request request);
  // The frontend frame for one checked agent-server response, if any.
  [[nodiscard]] std::expected<std::optional<nlohmann::json>, ProtocolError> receive(
      const response::Response& response);
  // The answer for a pending request whose deadline passed; nothing when the
  // request is no longer pending.
  std::optional<nlohmann::json> timeout(std::string_view backend_request_id);

  const std::string& user_id() const { return user_id_; }
  std::size_t pending() const { return pending_.size(); }
  const response::SessionState& state() const { return state_; }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  template <class V>
  using Map = std::unordered_map<std::string, V, Hash, std::equal_to<>>;

  Session(std::string user_id, SessionLimits limits)
      : user_id_(std::move(user_id)), state_(limits.state_capacity), limits_(limits) {}

  // Moves a pending request to the remembered ones, forgetting the oldest
  // beyond the retired capacity.
  void retire(std::string_view backend_request_id);
  // The frontend id for a backend request id, pending or remembered.
  const std::string* frontend_id(std::string_view backend_request_id) const;

  std::string user_id_;
  Map<protocol::Request> pending_;
  Map<Alias> retired_;
  std::deque<std::string> retired_order_;
  std::unordered_set<std::string, Hash, std::equal_to<>> active_ids_;
  response::SessionState state_;
  SessionLimits limits_;

  friend class SessionPeer;  // tests/ingress/session/session_peer.hpp
};

}  // namespace qor::ingress::session
