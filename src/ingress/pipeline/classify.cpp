/*
 * Picks the handler family for a request and, where the router can reply by itself, the finished
 * answer too. classify walks an ordered list of rules over a RequestView and returns at the first
 * that applies, taking configuration and the managed-access result from DispatchInputs. The
 * remaining functions serve the chosen families: they build the WebSocket accept answer and find
 * or remove credentials.
 */
#include "ingress/pipeline/classify.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <array>

#include "base/base64.hpp"
#include "base/percent.hpp"
#include "core/unicode.hpp"

namespace qor::ingress::pipeline {
namespace {

// The family is set even though its handler will not run, so the caller can still tell which rule
// decided.
Dispatch answered(Family family, Reply reply) {
  Dispatch d;
  d.family = family;
  d.answer = std::move(reply);
  return d;
}

Dispatch to(Family family) {
  Dispatch d;
  d.family = family;
  return d;
}

// The checks go from method to TLS to headers, so a POST on the plaintext listener gets 405 and
// not the TLS answer. The key is only checked here; command_watch_upgrade receives it separately.
Dispatch command_watch(const RequestView& view, bool tls) {
  if (!view.is_get()) {
    return answered(Family::CommandWatch, plain(405, "command watch requires GET"));
  }
  if (!tls) return answered(Family::CommandWatch, tls_required());
  const auto upgrade = view.upgrade;
  // The whole value must be "websocket", in any letter case; a list such as "websocket, h2c" gets
  // the 400.
  if (!upgrade || !visible_ascii(*upgrade) || !ascii_iequals(*upgrade, "websocket")) {
    return answered(Family::CommandWatch, plain(400, "websocket upgrade is required"));
  }
  const auto key = view.sec_websocket_key;
  if (!key || !visible_ascii(*key)) {
    return answered(Family::CommandWatch, plain(400, "missing sec-websocket-key"));
  }
  return to(Family::CommandWatch);
}

}  // namespace

std::string_view family_name(Family family) {
  switch (family) {
    case Family::PortHostDirect:
      return "port-host";
    case Family::ManagedError:
      return "managed-error";
    case Family::ManagedGate:
      return "managed";
    case Family::AgentSession:
      return "agent-session";
    case Family::AgentApi:
      return "agent-api";
    case Family::CommandWatch:
      return "command-watch";
    case Family::Connect:
      return "connect";
    case Family::ReverseProxy:
      return "reverse-proxy";
    case Family::ControlPlane:
      return "control-plane";
    case Family::Direct:
      return "direct";
  }
  return "direct";
}

// The comparison is exact and case-sensitive: "/ws/" and "/WS" do not match and go on to the later
// rules.
bool is_agent_session_path(std::string_view path) {
  return path == "/ws" || path == "/file-api/upload" || path == "/file-api/download" ||
         path == "/api/v1/auth/quota" || path == "/api/v1/auth/logout" ||
         path == "/api/v1/auth/okw/login" || path == "/api/v1/auth/brixel/login";
}

Dispatch classify(const RouteSettings& settings, const RequestHead& head,
                  const DispatchInputs& inputs) {
  // The view is a temporary, but the chosen route points into `settings`, so the result stays
  // usable after this returns.
  return classify(settings, RequestView::read(settings, head), inputs);
}

Dispatch classify(const RouteSettings& settings, const RequestView& view,
                  const DispatchInputs& inputs) {
  // The first rule that applies decides, in this order.
  // A port-host name: direct proxying whatever the path says.
  if (view.port_host) return to(Family::PortHostDirect);

  // Managed agent access, with the gate's checks that need no I/O.
  switch (inputs.managed) {
    // A parse error is a decision of its own. Treated like NotManaged, a malformed managed request
    // would fall through and could be proxied by a later rule.
    case ManagedProbe::ParseError:
      return to(Family::ManagedError);
    case ManagedProbe::Managed:
      if (!inputs.tls) return answered(Family::ManagedGate, tls_required());
      // Tested after TLS, so a plaintext caller gets the TLS answer whether or not managed access
      // is configured.
      if (!inputs.has_agent_api) {
        return answered(Family::ManagedGate, response_text(404, "managed access is disabled"));
      }
      return to(Family::ManagedGate);
    case ManagedProbe::NotManaged:
      break;
  }

  const std::string_view path = view.path;
  // Agent-session paths, only when that service is configured.
  if (inputs.has_vornix_api && is_agent_session_path(path)) return to(Family::AgentSession);
  // The agent API.
  if (inputs.has_agent_api && inputs.agent_api_path) {
    if (!inputs.tls) return answered(Family::AgentApi, tls_required());
    return to(Family::AgentApi);
  }
  // The command watch.
  if (path == kCommandWatchPath) return command_watch(view, inputs.tls);
  // CONNECT.
  if (view.is_connect()) return to(Family::Connect);
  // Reverse-proxy routes.
  if (const auto* route = application_route(settings, path, view.host)) {
    // The TLS test sits inside the match, so a plaintext request that matches no route still
    // reaches the rules below.
    if (!inputs.tls) return answered(Family::ReverseProxy, tls_required());
    Dispatch d = to(Family::ReverseProxy);
    // A borrowed pointer: the settings must outlive this Dispatch.
    d.route = route;
    return d;
  }
  // Control-plane paths.
  if (view.control_plane) {
    if (!inputs.tls) return answered(Family::ControlPlane, tls_required());
    return to(Family::ControlPlane);
  }
  // Everything else goes to the direct paths.
  return to(Family::Direct);
}

std::string websocket_accept(std::string_view key) {
  // Fixed by the WebSocket protocol. The client computes the same hash and fails the connection on
  // a mismatch, so no byte of it may change.
  static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string input(key);
  input.append(kGuid);
  std::array<unsigned char, SHA_DIGEST_LENGTH> digest{};
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest.data());
  // The 20 raw digest bytes are encoded, not their hex text, which gives 28 characters with
  // padding.
  return base::base64_encode(
      std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

Reply command_watch_upgrade(std::string_view sec_websocket_key) {
  Reply r;
  r.status = 101;
  r.headers.emplace_back("connection", "Upgrade");
  r.headers.emplace_back("upgrade", "websocket");
  r.headers.emplace_back("sec-websocket-accept", websocket_accept(sec_websocket_key));
  return r;
}

namespace {

// Names are compared as written and need a "=": "Token=x" counts, while "token" alone and
// "%74oken=x" do not. strip_token_query decodes names and removes all three.
bool has_token_parameter(std::optional<std::string_view> query) {
  if (!query) return false;
  std::string_view rest = *query;
  for (;;) {
    const auto amp = rest.find('&');
    // Without a further "&", `amp` is npos and substr takes the whole rest; the loop ends after
    // that piece.
    const std::string_view param = rest.substr(0, amp);
    const auto eq = param.find('=');
    if (eq != std::string_view::npos && ascii_iequals(param.substr(0, eq), "token")) return true;
    if (amp == std::string_view::npos) return false;
    rest.remove_prefix(amp + 1);
  }
}

}  // namespace

// Keep in step with the RequestView overload, which answers the same question from flags already
// gathered in the view.
bool request_has_credentials(const RequestHead& head) {
  if (has_header(head, "authorization")) return true;
  if (has_header(head, "x-auth")) return true;
  return has_token_parameter(request_query(head));
}

bool request_has_credentials(const RequestView& view) {
  return view.has_authorization || view.has_x_auth || has_token_parameter(view.query);
}

std::string strip_token_query(std::string_view query) {
  // Only the token pairs are taken out: every other pair is kept exactly as
  // the client wrote it, so what the environment sees is not re-encoded.
  std::string out;
  std::string_view rest = query;
  for (;;) {
    const auto amp = rest.find('&');
    const std::string_view pair_text = rest.substr(0, amp);
    if (!pair_text.empty()) {
      const auto eq = pair_text.find('=');
      // The decoded name serves the comparison only. "a=%41&%54oken=x&&b" becomes "a=%41&b": the
      // second name decodes to "Token" and goes, while %41 stays escaped.
      if (!ascii_iequals(form_decode(pair_text.substr(0, eq)), "token")) {
        // Tests `out` and not the position, so removing the first pair leaves no leading "&".
        if (!out.empty()) out += '&';
        out.append(pair_text);
      }
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return out;
}

}  // namespace qor::ingress::pipeline
