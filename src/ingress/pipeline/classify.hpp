#pragma once
// Classification of ingress requests: the fixed rule order that decides
// which handler family serves a request, the answers the router gives by
// itself (TLS-only families on the plaintext listener, the managed gate's
// configuration check, the command-watch handshake checks), and the two
// credential helpers shared with CONNECT handling and direct proxying.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/percent.hpp"
#include "ingress/pipeline/headers.hpp"
#include "ingress/pipeline/request_view.hpp"
#include "ingress/pipeline/responses.hpp"
#include "ingress/pipeline/targets.hpp"

namespace qor::ingress::pipeline {

// What the managed-access parser made of the request.
enum class ManagedProbe : std::uint8_t {
  NotManaged,  // not a managed request: later rules decide
  Managed,     // a managed request: the gate runs
  ParseError,  // a malformed managed request: answered with the agent error
};

struct DispatchInputs {
  bool tls = false;  // arrived on the TLS listener
  ManagedProbe managed = ManagedProbe::NotManaged;
  bool has_agent_api = false;   // the agent API is configured
  bool has_vornix_api = false;  // the agent-session service is configured
  bool agent_api_path = false;  // the path belongs to the agent API
};

enum class Family : std::uint8_t {
  PortHostDirect,  // port-host name: direct proxying, before every other rule
  ManagedError,    // malformed managed request: the agent JSON error, no trace id
  ManagedGate,     // managed request: authenticate, prepare, then direct proxying
  AgentSession,    // one of the seven agent-session paths
  AgentApi,        // the agent API's management routes
  CommandWatch,    // the command-watch WebSocket; authenticate, then upgrade
  Connect,         // CONNECT tunnel
  ReverseProxy,    // operator-defined reverse-proxy route
  ControlPlane,    // forwarded to the API server
  Direct,          // direct environment path (404 "route not found" otherwise)
};
inline constexpr std::size_t kFamilyCount = static_cast<std::size_t>(Family::Direct) + 1;

std::string_view family_name(Family family);

struct Dispatch {
  Family family = Family::Direct;
  // Set when the router answers by itself; the family's handler does not run.
  std::optional<Reply> answer;
  // ReverseProxy: the route chosen (points into the route settings).
  const config::ProxyRoute* route = nullptr;
};

// Decides the family of a request by the first rule that applies: port-host
// route, managed access, agent-session paths, agent API, command watch,
// CONNECT, reverse-proxy routes, control-plane paths, direct paths.
Dispatch classify(const RouteSettings& settings, const RequestView& view,
                  const DispatchInputs& inputs);
Dispatch classify(const RouteSettings& settings, const RequestHead& head,
                  const DispatchInputs& inputs);

// The seven agent-session paths, compared with the whole path.
bool is_agent_session_path(std::string_view path);

inline constexpr std::string_view kCommandWatchPath = "/api/environment/v1/commands/watch";

// The 101 answer that accepts a command-watch WebSocket with this key.
Reply command_watch_upgrade(std::string_view sec_websocket_key);
// Base64 of the SHA-1 of the key and the WebSocket GUID.
std::string websocket_accept(std::string_view key);

// True when the request carries credentials where the authenticator reads
// them, or a "token" query parameter (name compared without case, not decoded).
bool request_has_credentials(const RequestHead& head);
bool request_has_credentials(const RequestView& view);

// The query without its "token" parameters (decoded names, case ignored);
// the other parameters are kept byte for byte, empty pieces dropped.
std::string strip_token_query(std::string_view query);

// Form decoding of one query name or value (the pipeline's callers name it
// here): "+" is a space, valid %XX escapes are bytes, and bytes that are not
// UTF-8 become U+FFFD.
using base::form_decode;

}  // namespace qor::ingress::pipeline
