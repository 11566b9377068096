/*
 * Turns a CONNECT request into a byte tunnel between the client and a port of an environment. The
 * handler checks the request, resolves and authorizes the route and opens the stream; a failure in
 * these steps goes back as an HTTP reply. It then upgrades the client connection and moves what
 * the tunnel needs into a spawned task, which relays the bytes and logs how the stream ended. A
 * failure from the upgrade on reaches that log line, not the reply.
 */
#include "ingress/to_environment/connect.hpp"

#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <exception>
#include <limits>

#include "ingress/pipeline/classify.hpp"
#include "ingress/pipeline/gates.hpp"
#include "ingress/pipeline/responses.hpp"
#include "ingress/pipeline/targets.hpp"
#include "ingress/to_environment/byte_relay.hpp"
#include "net/http1/server.hpp"
#include "observability/log.hpp"

namespace qor::ingress::to_environment {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using pipeline::Reply;
using services::IngressStream;
using services::RequestCall;

namespace {

// What the tunnel task owns for its whole life.
struct Tunnel {
  std::string request_id;
  std::string instance_id;
  std::string peer;
  std::string_view access_kind;
  std::uint16_t target_port = 0;
  std::chrono::steady_clock::time_point start;
  std::shared_ptr<IngressStream> stream;
  // The client's connection, or why it could not be taken over.
  std::expected<net::http1::Upgraded, std::string> client;
};

std::uint64_t millis_since(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  // Guards the cast: a count of -1 would wrap to 18446744073709551615. Fractions are cut, so 1.9
  // ms gives 1.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

asio::awaitable<void> run_tunnel(Tunnel tunnel) {
  // Holds a failure until one of the three branches replaces it; a default-built result would read
  // as success.
  RelayResult result = std::unexpected(pipeline::StreamError{});
  const auto cancel = tunnel.stream->route_cancelled();
  // Tested first, so a route that changed during the upgrade is reported as such even if the
  // upgrade failed too.
  if (cancel && cancel->is_set()) {
    result = std::unexpected(pipeline::StreamError{
        pipeline::StreamError::Kind::ConnectionAborted, std::string(kRouteCancelled), {}});
  } else if (!tunnel.client) {
    result = std::unexpected(
        pipeline::StreamError{pipeline::StreamError::Kind::Other, tunnel.client.error(), {}});
  } else {
    RelayEnds ends;
    ends.client = std::move(tunnel.client->stream);
    ends.client_early = std::move(tunnel.client->buffered);
    // The tunnel keeps its own share of the stream, so the stream outlives the relay and the log
    // line.
    ends.environment = tunnel.stream;
    result = co_await relay_until_cancelled(std::move(ends));
  }
  const std::uint64_t duration_ms = millis_since(tunnel.start);
  if (result) {
    QOR_INFO("qor_access", "Ingress CONNECT stream closed", {"event", "stream_close"},
             {"request_id", tunnel.request_id}, {"peer", tunnel.peer},
             {"access_kind", tunnel.access_kind}, {"instance_id", tunnel.instance_id},
             {"target_port", tunnel.target_port}, {"outcome", "complete"}, {"bytes_up", result->up},
             {"bytes_down", result->down}, {"duration_ms", duration_ms});
  } else {
    QOR_WARN("qor_access", "Ingress CONNECT stream closed", {"event", "stream_close"},
             {"request_id", tunnel.request_id}, {"peer", tunnel.peer},
             {"access_kind", tunnel.access_kind}, {"instance_id", tunnel.instance_id},
             {"target_port", tunnel.target_port}, {"outcome", "error"},
             {"error", result.error().display()}, {"duration_ms", duration_ms});
  }
  // The stream goes first: its session ends with it.
  tunnel.stream.reset();
}

}  // namespace

// Checks that need only the request head come first, so a malformed request gets its 400 without a
// route lookup. The stream is opened only once the route is authorized.
asio::awaitable<Reply> ConnectTunnel::handle(RequestCall& call) const {
  const pipeline::RequestHead& head = call.head;
  auto target = pipeline::external_connect_target(head);
  if (!target) co_return pipeline::plain(400, std::move(target.error()));
  auto kind = pipeline::external_access_kind(head);
  if (!kind) co_return pipeline::plain(400, std::move(kind.error()));
  // Comes before authorization, so credentials sent without TLS never reach the authenticator from
  // here.
  if (!call.tls && pipeline::request_has_credentials(head))
    co_return pipeline::plain(400, "credentials are not accepted on the plaintext listener");
  // The id the frame set on the head.
  std::string request_id(call.frame.request_id.view());
  auto resolved =
      co_await streams_->resolve_route(request_id, target->instance_id, target->port, *kind);
  if (!resolved) co_return pipeline::error_response(std::move(resolved.error()));
  routing::RouteHandle route = std::move(*resolved);
  route.deadline = call.frame.deadline;
  if (call.span.valid()) route.trace = call.span;
  std::optional<Reply> refused = co_await pipeline::authorize_handle(
      settings_->authenticator(), head, nullptr, route, settings_->execd_port(), call.tls);
  if (refused) co_return std::move(*refused);
  if (auto anonymous = pipeline::wake_refusal(route)) co_return std::move(*anonymous);
  // Taken out before the route is moved into the call below; a caller without a tenant passes an
  // empty string.
  std::string tenant = route.caller_tenant_id.value_or(std::string());
  auto opened = co_await streams_->open_resolved_stream(std::move(route), std::move(tenant));
  if (!opened) co_return pipeline::error_response(std::move(opened.error()));

  Tunnel tunnel;
  tunnel.request_id = std::move(request_id);
  tunnel.instance_id = target->instance_id;
  tunnel.peer = std::string(call.peer);
  // Only a view, unlike the copied strings around it: the label's text must outlive the tunnel
  // task.
  tunnel.access_kind = config::label(*kind);
  tunnel.target_port = target->port;
  tunnel.start = std::chrono::steady_clock::now();
  tunnel.stream = std::make_shared<IngressStream>(std::move(*opened));
  // The 200 goes out before the connection is handed over: nothing is relayed
  // before the client has it.
  if (call.exchange == nullptr) {
    // The task is still spawned without a client: it logs this text as the error and releases the
    // stream.
    tunnel.client = std::unexpected(std::string("client connection is not available"));
  } else {
    net::http1::ResponseHead ok;
    ok.result(bhttp::status::ok);
    auto upgraded = co_await call.exchange->upgrade(std::move(ok));
    if (upgraded) {
      tunnel.client = std::move(*upgraded);
    } else {
      tunnel.client = std::unexpected(upgraded.error().message());
    }
  }
  // The tunnel outlives the request; whatever it throws ends it only.
  call.tasks.spawn(co_await asio::this_coro::executor, run_tunnel(std::move(tunnel)));
  Reply accepted = pipeline::empty(200);
  // True whenever an upgrade was attempted, even a failed one, because the 200 was handed to the
  // exchange there.
  accepted.answered = call.exchange != nullptr;
  co_return accepted;
}

}  // namespace qor::ingress::to_environment
