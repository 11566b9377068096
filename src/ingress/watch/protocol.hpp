#pragma once
// The command-watch frames. Two links carry them: the client link (one
// WebSocket per client, many environments multiplexed over it) and the
// upstream link (one WebSocket per environment toward its exec daemon).
// Every frame with content is a WebSocket text frame holding one JSON value.
//
//   auto request = read_client_frame(R"({"protocolVersion":1,"op":"subscribe",
//                                        "commands":[{"environmentId":"e","commandId":"c"}]})");
//   std::string frame = encode_state(WatchState::rejected(ref, "why"));

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ingress/pipeline/open_error.hpp"

namespace qor::ingress::watch {

// The limits of the command watch.
struct CommandWatchConfig {
  std::uint64_t max_subscriptions_per_connection = 4096;
  // Each upstream watch's control queue and each session's event queue;
  // the unit of each session's outbox bounds (outbox_limits, fanout.hpp).
  std::uint64_t queue_capacity = 256;
  // Largest client text frame, in bytes of its text.
  std::uint64_t max_frame_bytes = 1048576;
  // Period of the pings sent on every upstream link.
  std::chrono::nanoseconds ping_interval = std::chrono::seconds(20);
};

// One subscription: a command of an environment. Compared byte for byte.
struct WatchCommandRef {
  std::string environment_id;
  std::string command_id;
  auto operator<=>(const WatchCommandRef&) const = default;
};

// One client frame.
struct ExternalWatchRequest {
  std::optional<std::uint32_t> protocol_version;  // absent or null: nullopt
  std::string op;
  std::vector<WatchCommandRef> commands;
};

// Reads a client text frame. Unknown members are ignored; a missing required
// member, a repeated member, a wrong type or text that is not JSON gives the
// reader's message.
[[nodiscard]] std::expected<ExternalWatchRequest, std::string> read_client_frame(
    std::string_view text);

inline constexpr std::string_view kRejected = "REJECTED";
inline constexpr std::string_view kReconnect = "RECONNECT";
inline constexpr std::string_view kNotFound = "NOT_FOUND";

// One state report about one command.
struct WatchState {
  std::string environment_id;  // empty while the state travels inside the hub
  std::string command_id;
  std::string status;
  std::uint64_t state_version = 0;
  std::optional<std::string> error;  // only on refusals

  // A refused subscription: "REJECTED" with the reason.
  static WatchState rejected(WatchCommandRef reference, std::string error);
  // A failed subscription: "REJECTED" with the failure's text, or
  // "RECONNECT" (same text) when a retry may cure it.
  static WatchState subscription_failure(WatchCommandRef reference,
                                         pipeline::IngressOpenError error);
  static WatchState with_environment(WatchState state, std::string environment_id);
  // The state a subscription reports when it loses its upstream watch.
  static WatchState reconnect(std::string environment_id, std::string command_id);

  // Exactly "RECONNECT": the session closes the client connection instead of
  // writing the state.
  bool closes_connection() const { return status == kReconnect; }

  bool operator==(const WatchState&) const = default;
};

// Whether a retry may cure a failed subscription.
bool retryable(const pipeline::IngressOpenError& error);

// Compact JSON: op, environmentId (left out when empty), commandId, status,
// stateVersion, error (left out when absent).
std::string encode_state(const WatchState& state);
// The same in two parts, for the fan-out, which stamps every daemon state
// with its environment: the members up to the environment's
// (`environment_id` in place of the state's own), once per environment,
// and the others of each state appended after it.
std::string state_prefix(std::string_view environment_id);
void append_state_members(std::string& out, const WatchState& state);

// The answer to a valid first client frame.
std::string ready_frame();

// The upstream request for one command; `op` is "subscribe" or "unsubscribe".
std::string upstream_request(std::string_view op, std::string_view command_id);

// A daemon text frame as a state (environment id empty); nullopt when the
// text is not JSON.
std::optional<WatchState> read_upstream_state(std::string_view text);

}  // namespace qor::ingress::watch
