/*
 * Forwards a client's request to an upstream origin over pooled connections and brings the answer
 * back. Two handlers, one for configured routes and one for the control plane, pick a route and
 * call the same `proxy`, so both draw on one connection pool. `proxy` reads what it needs from the
 * client's head, builds a rewritten copy, sends it, then either relays the answer or joins the two
 * connections after a 101. Failures found before an answer is started come back as a Reply still
 * to be written, while a relayed or upgraded answer is marked `answered`.
 */
#include "ingress/to_upstream/reverse_proxy.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <exception>
#include <limits>

#include "async/task_group.hpp"
#include "base/uri.hpp"
#include "ingress/pipeline/headers.hpp"
#include "ingress/services/setup.hpp"
#include "ingress/to_upstream/hop_headers.hpp"
#include "ingress/to_upstream/relay_response.hpp"
#include "net/http1/byte_stream.hpp"
#include "net/http1/server.hpp"

namespace qor::ingress::to_upstream {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

namespace {

// The IP address of "1.2.3.4:5" or "[::1]:5", as text without brackets.
std::string peer_ip(std::string_view peer) {
  // For "[::1]:5" the closing bracket is at 4, so three characters from position 1 give "::1".
  // Without a closing bracket, everything after the opening one is taken.
  if (!peer.empty() && peer.front() == '[') {
    auto close = peer.find(']');
    return std::string(
        peer.substr(1, close == std::string_view::npos ? peer.size() - 1 : close - 1));
  }
  auto colon = peer.rfind(':');
  return std::string(colon == std::string_view::npos ? peer : peer.substr(0, colon));
}

// `host` and `port` are what the connection is opened to. `authority` names the origin in the pool
// key and stands in for a missing Host header.
struct UpstreamOrigin {
  std::string host;  // without brackets
  std::string port;
  std::string authority;
};

std::expected<UpstreamOrigin, std::string> parse_upstream(std::string_view text) {
  auto parsed = base::parse_uri(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  UpstreamOrigin u;
  if (parsed->authority) u.authority = parsed->authority->text;
  // Also covers a URI without any authority, which leaves this string empty; the lines below
  // dereference `parsed->authority` and rely on this return.
  if (u.authority.empty()) return std::unexpected(std::string("upstream URI has no authority"));
  u.host = parsed->authority->ipv6 ? parsed->authority->host_address : parsed->authority->host;
  u.port = parsed->authority->port.value_or("80");
  return u;
}

// Takes streams and buffered bytes by value, so the spawned coroutine owns them after the request
// that started it is gone. The buffered texts are bytes already read past each side's head and
// must travel with their stream.
asio::awaitable<void> run_upgrade_relay(std::unique_ptr<ByteStream> client,
                                        std::string client_buffered,
                                        std::unique_ptr<ByteStream> upstream,
                                        std::string upstream_buffered) {
  co_await relay_both_ways(std::move(client), std::move(client_buffered), std::move(upstream),
                           std::move(upstream_buffered));
}

class ProxyRouteHandler final : public services::FamilyHandler {
 public:
  explicit ProxyRouteHandler(std::shared_ptr<const ReverseProxy> proxy)
      : proxy_(std::move(proxy)) {}
  asio::awaitable<pipeline::Reply> handle(services::RequestCall& call) const override {
    // Both pointers are dereferenced in the call below, so a request lacking either is answered
    // with a 502 here.
    if (call.exchange == nullptr || call.decided.route == nullptr)
      co_return bad_gateway("request has no connection to forward");
    co_return co_await proxy_->proxy(*call.decided.route, call.head, *call.exchange, call.peer,
                                     &call.frame.deadline, call.tasks);
  }

 private:
  std::shared_ptr<const ReverseProxy> proxy_;
};

class ControlPlaneHandler final : public services::FamilyHandler {
 public:
  ControlPlaneHandler(std::shared_ptr<const ReverseProxy> proxy,
                      std::shared_ptr<const services::IngressSettings> settings)
      : proxy_(std::move(proxy)), settings_(std::move(settings)) {}
  asio::awaitable<pipeline::Reply> handle(services::RequestCall& call) const override {
    if (call.exchange == nullptr) co_return bad_gateway("request has no connection to forward");
    // Built anew for each request, so the address is the one the settings give at that moment. The
    // route is a local of this coroutine because `proxy` keeps a reference to it while it waits.
    const config::ProxyRoute route = control_plane_route(settings_->control_plane_address());
    co_return co_await proxy_->proxy(route, call.head, *call.exchange, call.peer,
                                     &call.frame.deadline, call.tasks);
  }

 private:
  std::shared_ptr<const ReverseProxy> proxy_;
  std::shared_ptr<const services::IngressSettings> settings_;
};

}  // namespace

pipeline::Reply bad_gateway(std::string text) {
  return pipeline::response_text(502, std::move(text));
}

// With the prefix "/" and stripping off, `proxy` adds no x-forwarded-prefix for this route.
config::ProxyRoute control_plane_route(std::string_view control_plane_address) {
  config::ProxyRoute route;
  route.name = "apiserver";
  route.path_prefix = "/";
  route.upstream = fmt::format("http://{}", control_plane_address);
  route.strip_prefix = false;
  return route;
}

void install_reverse_proxy(const services::Setup& setup,
                           std::shared_ptr<const ReverseProxy> proxy) {
  // Copies the pointer; only the second registration may move it, or one handler would be left
  // with a null proxy.
  setup.families.with_handler(pipeline::Family::ReverseProxy,
                              std::make_shared<ProxyRouteHandler>(proxy));
  setup.families.with_handler(
      pipeline::Family::ControlPlane,
      std::make_shared<ControlPlaneHandler>(std::move(proxy), setup.settings));
}

ReverseProxy::ReverseProxy(ReverseProxyConfig config, asio::any_io_executor executor)
    : config_(config) {
  BackendHttpPoolConfig pool;
  // Origins have no bound on connections in use; only idle ones are limited.
  pool.max_connections_per_endpoint = std::numeric_limits<std::size_t>::max() / 2;
  // The configured number is a limit per origin, so 512 allows 512 idle connections to each and
  // leaves the total practically open. Zero is expressed through the total instead, which becomes
  // 0.
  pool.max_idle_connections_per_endpoint =
      config.max_idle_connections == 0 ? 1 : config.max_idle_connections;
  pool.max_idle_connections =
      config.max_idle_connections == 0 ? 0 : std::numeric_limits<std::size_t>::max() / 2;
  pool.idle_timeout = config.idle_timeout;
  // About 24.8 days, in effect no limit on the wait for a connection.
  pool.acquire_timeout = std::chrono::milliseconds(std::numeric_limits<std::int32_t>::max());
  pool_ = BackendHttpPool::make(pool, executor);
}

BackendHttpPoolCounters ReverseProxy::counters() const { return pool_->counters(); }

asio::awaitable<std::size_t> ReverseProxy::stop_within(std::chrono::milliseconds bound) const {
  const std::size_t running = co_await pool_->stop_within(bound);
  co_return running;
}

asio::awaitable<pipeline::Reply> ReverseProxy::proxy(const config::ProxyRoute& route,
                                                     RequestHead& head,
                                                     net::http1::Exchange& exchange,
                                                     std::string_view peer,
                                                     const routing::ProcessingDeadline* deadline,
                                                     async::TaskGroup& tasks) const {
  // The upgrade and the Host are read from `head` first, because stripping removes Connection and
  // Upgrade from the copy. `head` itself stays unchanged: framing, target and path are still read
  // from it below.
  const std::optional<std::string> requested = requested_upgrade(head);
  std::optional<std::string> host;
  if (auto it = head.find(bhttp::field::host); it != head.end()) host = std::string(it->value());
  RequestHead out = head;
  strip_hop_by_hop_headers(out);
  out.erase("forwarded");
  out.erase("x-forwarded-prefix");
  out.set("x-forwarded-proto", "https");
  const std::string ip = peer_ip(peer);
  // `set` replaces what the client sent under these names, so the upstream sees only the address
  // of this connection's peer, not a chain supplied by the client.
  out.set("x-forwarded-for", ip);
  out.set("x-real-ip", ip);
  // Erased even when there is no Host to replace it, so a client's own value never reaches the
  // upstream.
  out.erase("x-forwarded-host");
  if (host) out.set("x-forwarded-host", *host);
  if (route.strip_prefix && route.path_prefix != "/")
    out.set("x-forwarded-prefix", route.path_prefix);
  // Must follow the stripping, which would remove both headers again. Connection is rebuilt with
  // the single token, dropping any others the client listed.
  if (requested) {
    out.set(bhttp::field::connection, "upgrade");
    out.set(bhttp::field::upgrade, *requested);
  }
  // The body keeps its framing on the way up, codings included.
  copy_body_framing(head, out);

  auto upstream = parse_upstream(route.upstream);
  if (!upstream) co_return bad_gateway(std::move(upstream.error()));
  const std::string_view target(head.target().data(), head.target().size());
  std::optional<std::string_view> query;
  // "/a?x=1" gives the query "x=1". "/a?" gives an empty query that is present, which differs from
  // having none.
  if (auto q = target.find('?'); q != std::string_view::npos) query = target.substr(q + 1);
  const std::string path_and_query = route.path_and_query(pipeline::request_path(head), query);
  if (path_and_query.empty() || path_and_query.front() != '/')
    co_return bad_gateway("upstream URI cannot be built from the request path");
  out.target(path_and_query);
  out.version(11);
  // The client's Host is passed through when there is one; the upstream's authority only fills the
  // gap.
  if (!host) out.set(bhttp::field::host, upstream->authority);

  // Connections are shared by authority, so routes naming the same one reuse each other's. The
  // port is part of the key but the authority already carries it, hence a constant.
  BackendHttpPoolKey key;
  key.relay_address = upstream->authority;
  key.port = 0;
  const std::string connect_host = upstream->host;
  const std::string connect_port = upstream->port;
  const auto timeout = config_.connect_timeout;
  // Captures copies, the timeout included, so the opener refers neither to this frame nor to
  // `this`.
  BackendHttpPool::Opener open = [connect_host, connect_port, timeout] {
    return net::stream::connect_tcp(connect_host, connect_port, timeout);
  };
  ExchangeBody body(exchange);
  auto sent = co_await pool_->send_recoverable(key, open, std::move(out), body, deadline,
                                               exchange.body_buffered());
  if (!sent) {
    // Asked before the pool's error is looked at, so a body the client sent wrongly is a 400 and
    // not blamed on the upstream as a 502.
    if (body.malformed()) co_return pipeline::plain(400, "malformed request body");
    const auto& e = sent.error().error;
    switch (e.kind) {
      case pipeline::BackendPoolError::Kind::Open:
        co_return bad_gateway(e.open.message);
      case pipeline::BackendPoolError::Kind::Http:
        co_return bad_gateway(e.http);
      case pipeline::BackendPoolError::Kind::Saturated:
        co_return bad_gateway("upstream connection pool is saturated");
    }
  }
  PooledResponse& response = *sent;
  // Each branch below fills this instead of returning, so that `finish` runs on the response
  // whatever the outcome.
  std::optional<pipeline::Reply> answer;
  if (response.head().result_int() == 101) {
    const std::optional<std::string> answered = requested_upgrade(response.head());
    // A 101 is accepted only if the client asked for an upgrade and the upstream's Upgrade value
    // equals the requested one exactly; otherwise the client gets a 502 and no switch takes place.
    if (!requested) {
      answer = bad_gateway("unsolicited upstream protocol upgrade");
    } else if (!answered || *answered != *requested) {
      answer = bad_gateway("upstream protocol upgrade does not match request");
    } else {
      // Same order as for the request: strip first, then put back Connection and Upgrade, without
      // which the client's 101 would not name the protocol.
      ResponseHead switching = response.head();
      switching.erase("x-qor-error-code");
      strip_hop_by_hop_headers(switching);
      switching.set(bhttp::field::connection, "upgrade");
      switching.set(bhttp::field::upgrade, *answered);
      auto backend = response.take_upgrade();
      auto client = co_await exchange.upgrade(std::move(switching));
      pipeline::Reply done;
      done.status = 101;
      done.answered = true;
      // Joining needs both ends. If either is absent no relay starts, but the Reply is still the
      // answered 101.
      if (backend && client) {
        // The relay outlives the request: it is not a session and ends when
        // either side does (or the drain cancels it); whatever it throws ends
        // the relay only.
        tasks.spawn(co_await asio::this_coro::executor,
                    run_upgrade_relay(net::http1::byte_stream(std::move(client->stream)),
                                      std::move(client->buffered), std::move(backend->stream),
                                      std::move(backend->buffered)));
      }
      answer = std::move(done);
    }
  } else {
    answer = co_await relay_response(response, exchange);
  }
  co_await response.finish();
  co_return std::move(*answer);
}

}  // namespace qor::ingress::to_upstream
