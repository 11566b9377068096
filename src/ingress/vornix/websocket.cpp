#include "ingress/vornix/websocket.hpp"

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "async/deadline.hpp"
#include "async/event.hpp"
#include "base/comma_list.hpp"
#include "ingress/agent/access.hpp"
#include "ingress/bridge/bridge.hpp"
#include "ingress/bridge/connection.hpp"
#include "ingress/pipeline/classify.hpp"
#include "ingress/pipeline/headers.hpp"
#include "ingress/vornix/entrypoint.hpp"
#include "net/http1/server.hpp"
#include "observability/log.hpp"
#include "transport/request.hpp"

namespace qor::ingress::vornix {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using ::qor::agent::error::Kind;
using services::RequestCall;
using Clock = std::chrono::steady_clock;

namespace {

// Whether a comma-separated header list holds `token` (letters without case).
bool list_has(const pipeline::RequestHead& head, http::field name, std::string_view token) {
  for (auto it = head.find(name); it != head.end() && it->name() == name; ++it) {
    const std::string_view value(it->value().data(), it->value().size());
    for (const auto listed : base::comma_list(value)) {
      if (base::ascii_iequals(base::trim_blanks(listed), token)) return true;
    }
  }
  return false;
}

// The log target of the "vornix_ws" span of a bridged session.
constexpr std::string_view kSpanTarget = "data_plane_gateway::ingress::vornix::entrypoint";

bridge::Limits bridge_limits(const VornixConfig& config) {
  bridge::Limits limits;
  limits.queue_capacity = config.queue_capacity;
  limits.request_timeout_seconds = config.request_timeout_seconds;
  limits.write_timeout_seconds = config.write_timeout_seconds;
  limits.output_queue_timeout_seconds = config.output_queue_timeout_seconds;
  limits.idle_timeout_seconds = config.idle_timeout_seconds;
  limits.ping_interval_seconds = config.ping_interval_seconds;
  return limits;
}

Reply agent_server_unavailable() { return error(502, "AGENT_SERVER_UNAVAILABLE"); }

}  // namespace

bool websocket_query_allowed(const pipeline::RequestHead& head) {
  const auto query = pipeline::request_query(head);
  if (!query) return true;
  if (query->size() > kMaxWebSocketQuery) return false;
  std::string_view rest = *query;
  for (;;) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    if (!pair.empty() && pipeline::form_decode(pair.substr(0, pair.find('='))) != "user_id") {
      return false;
    }
    if (amp == std::string_view::npos) return true;
    rest.remove_prefix(amp + 1);
  }
}

bool websocket_handshake_valid(const pipeline::RequestHead& head) {
  if (head.version() < 11) return false;
  if (!list_has(head, http::field::connection, "upgrade")) return false;
  if (!list_has(head, http::field::upgrade, "websocket")) return false;
  const auto version = pipeline::first_value(head, "sec-websocket-version");
  if (!version || *version != "13") return false;
  return head.find(http::field::sec_websocket_key) != head.end();
}

asio::awaitable<Reply> websocket_path(const VornixApi& api,
                                      const services::EnvironmentStreams& streams,
                                      RequestCall& call, accounts::Principal principal,
                                      ::qor::agent::Scope scope) {
  const VornixConfig& config = api.config();
  // The request itself: its query, method and WebSocket handshake.
  if (!websocket_query_allowed(call.head)) co_return error(400, "INVALID_QUERY");
  if (call.head.method() != http::verb::get) co_return error(405, "METHOD_NOT_ALLOWED");
  if (!websocket_handshake_valid(call.head)) co_return error(400, "INVALID_WEBSOCKET_HANDSHAKE");
  const std::string key(pipeline::first_value(call.head, "sec-websocket-key").value_or(""));
  ManagedService& managed = api.managed();

  // One deadline for the whole preparation, handed on to the bridge.
  auto context = std::make_shared<agent_api::RequestContext>(
      std::chrono::seconds(config.request_timeout_seconds));

  // The caller's binding; on first use it is prepared from the account's
  // launch configuration.
  auto binding = co_await context->run(managed.binding(*context, scope));
  if (!binding) {
    if (binding.error().kind() != Kind::NotFound) co_return agent_error(binding.error());
    auto launch = co_await async::before_deadline(api.accounts()->launch_config(principal),
                                                  context->deadline());
    if (!launch) co_return error(503, "AUTH_UNAVAILABLE");
    auto& launched = *launch;
    if (!launched) co_return auth_error(launched.error());
    auto parameters = vornix_parameters(config, principal.user_id);
    if (!parameters) co_return agent_error(parameters.error());
    auto prepared =
        co_await context->run(managed.prepare_binding(*context, scope, *launched, *parameters));
    if (!prepared) co_return agent_error(prepared.error());
  }

  // The binding's WebSocket service and its port.
  std::optional<std::uint16_t> wanted;
  if (config.service_port) wanted = *config.service_port;
  auto selected = co_await agent::access::select(managed, scope, context, wanted, true);
  if (!selected) co_return agent_error(selected.error());
  auto port = selected->websocket_port();
  if (!port) co_return agent_error(port.error());

  // A stream to that service.
  auto stream = co_await agent::access::connect_service_inner(managed, streams, *selected, true);
  if (!stream) {
    if (const auto* agent = std::get_if<AgentError>(&stream.error().error)) {
      co_return agent_error(*agent);
    }
    co_return agent_server_unavailable();
  }

  // The agent server's handshake, abandoned at once when the route goes.
  // The route's cancellation is taken before the stream moves on: the order
  // in which a call's arguments are evaluated is unspecified.
  auto route_cancellation = stream->route_cancelled();
  auto connected = co_await bridge::Connection::connect(
      std::make_unique<services::IngressStream>(std::move(*stream)), std::move(route_cancellation),
      *port, context->deadline());
  if (!connected) co_return agent_server_unavailable();

  // The session must still stand; the agent server's WebSocket is
  // dropped otherwise.
  auto still = co_await api.accounts()->check(principal);
  if (!still) co_return auth_error(still.error());

  // The bridge task starts first and waits for the browser's connection,
  // which the answer hands over once it is written.
  if (call.exchange == nullptr) co_return agent_server_unavailable();
  auto [handoff, pending] = bridge::pending_upgrade();
  std::string connection_id;
  if (observability::log::interested(observability::log::Level::Info, kSpanTarget)) {
    connection_id = transport::new_uuid_v4();
  }
  bridge::BridgeTask task{std::move(pending),      context->deadline(), bridge_limits(config),
                          std::move(principal),    api.accounts(),      std::move(*connected),
                          std::move(connection_id)};
  bridge::start_bridge(api.bridges(), co_await asio::this_coro::executor, std::move(task));
  net::http1::ResponseHead head;
  head.result(http::status::switching_protocols);
  for (auto& [name, value] : pipeline::command_watch_upgrade(key).headers) head.set(name, value);
  auto upgraded = co_await call.exchange->upgrade(std::move(head));
  // Without the connection the handoff is dropped, and the task ends.
  if (upgraded) handoff.complete(std::move(*upgraded));
  Reply sent = pipeline::empty(101);
  sent.answered = true;
  co_return sent;
}

}  // namespace qor::ingress::vornix
