#include "ingress/to_environment/direct.hpp"

#include <array>

#include "async/ready.hpp"
#include "ingress/files/execd_access.hpp"
#include "ingress/pipeline/access_policy.hpp"
#include "ingress/pipeline/classify.hpp"
#include "ingress/pipeline/gates.hpp"
#include "ingress/pipeline/responses.hpp"
#include "ingress/pipeline/targets.hpp"
#include "ingress/to_environment/forward.hpp"
#include "ingress/to_upstream/backend_pool.hpp"
#include "ingress/to_upstream/hop_headers.hpp"
#include "ingress/to_upstream/relay_response.hpp"
#include "net/http1/server.hpp"

namespace qor::ingress::to_environment {

namespace asio = boost::asio;
using pipeline::IngressOpenError;
using pipeline::Reply;
using services::EnvironmentStreams;
using services::RequestCall;

namespace {

constexpr std::array<std::string_view, 6> kClientTargetHeaders = {
    "x-qor-instance-id", "x-qor-workload-id", "x-qor-target-ip", "x-qor-target-port", "x-auth",
    "authorization"};

AttemptOutcome final_answer(Reply reply) { return AttemptOutcome{std::move(reply), false}; }
AttemptOutcome retry_answer(Reply reply) { return AttemptOutcome{std::move(reply), true}; }

Reply open_failure(IngressOpenError error) { return pipeline::error_response(std::move(error)); }

Reply relay_failure(pipeline::StreamError error) {
  IngressOpenError open;
  open.error = std::move(error);
  return pipeline::error_response(std::move(open));
}

Reply route_changed() {
  IngressOpenError open;
  open.error = IngressOpenError::RouteChanged{};
  return pipeline::error_response(std::move(open));
}

Reply pool_open_failure(pipeline::StreamError error) {
  pipeline::BackendPoolError failure;
  failure.kind = pipeline::BackendPoolError::Kind::Open;
  failure.open = std::move(error);
  return pipeline::backend_pool_error_response(std::move(failure));
}

// Opens the stream of a new pooled connection (a plain function: the pool
// keeps the opener, and a coroutine lambda's captures would not outlive it).
asio::awaitable<to_upstream::StreamResult<std::unique_ptr<to_upstream::ByteStream>>> open_pooled(
    const EnvironmentStreams* streams, routing::RouteHandle route) {
  using Out = to_upstream::StreamResult<std::unique_ptr<to_upstream::ByteStream>>;
  auto opened = co_await streams->open_authorized_stream(std::move(route));
  if (!opened) co_return Out(std::unexpected(std::move(opened.error())));
  co_return Out(std::make_unique<services::IngressStream>(std::move(*opened)));
}

// One request on a pooled connection to the prepared route's port.
// The route's names and the head are taken from the caller's objects.
asio::awaitable<AttemptOutcome> send_pooled(const EnvironmentStreams& streams, RequestCall& call,
                                            to_upstream::BackendHttpPool& pool,
                                            routing::RouteHandle& prepared,
                                            pipeline::RequestHead& forwarded) {
  if (call.exchange == nullptr) {
    co_return final_answer(pipeline::plain(502, "client connection is not available"));
  }
  // The body keeps the framing the client gave it, codings included.
  to_upstream::strip_hop_by_hop_keep_framing(forwarded);
  forwarded.erase(boost::beast::http::field::expect);
  forwarded.version(11);
  if (call.span.valid()) inject_trace(call.span, forwarded);

  // The endpoint key takes the route's names rather than copies of them:
  // the route is this request's own, and only the opener, which runs for a
  // new connection alone, needs a whole route again.
  to_upstream::BackendHttpPoolKey key;
  key.relay_address = std::move(prepared.relay_address);
  key.instance_id = std::move(prepared.target.instance_id);
  key.workload_id = std::move(prepared.target.workload_id);
  key.ip = prepared.target.target_ip;
  key.port = prepared.target.target_port;
  // The opener is called only while this frame waits for the send: it
  // refers to the route and the key, and no copy of the route is made for a
  // request that reuses an idle connection.
  // One pointer of captures keeps the opener in std::function's own space.
  struct Parts {
    const EnvironmentStreams* owner;
    const routing::RouteHandle* route;
    const to_upstream::BackendHttpPoolKey* names;
  } parts{&streams, &prepared, &key};
  to_upstream::BackendHttpPool::Opener open = [p = &parts] {
    routing::RouteHandle whole = *p->route;
    whole.relay_address = p->names->relay_address;
    whole.target.instance_id = p->names->instance_id;
    whole.target.workload_id = p->names->workload_id;
    return open_pooled(p->owner, std::move(whole));
  };
  to_upstream::ExchangeBody body(*call.exchange);
  auto sent = co_await pool.send_recoverable(key, open, std::move(forwarded), body,
                                             &call.frame.deadline, call.exchange->body_buffered());
  if (!sent) {
    // A body the client framed wrongly or cut short is its own fault.
    if (body.malformed()) co_return final_answer(pipeline::plain(400, "malformed request body"));
    Reply failed = pipeline::backend_pool_error_response(std::move(sent.error().error));
    if (sent.error().handed_back) co_return retry_answer(std::move(failed));
    co_return final_answer(std::move(failed));
  }
  std::optional<Reply> answer;
  if (sent->head().result_int() == 101) {
    // Nothing asked for an upgrade on this road; the connection is dropped.
    answer = pipeline::plain(502, "unsolicited upstream protocol upgrade");
  } else {
    answer = co_await to_upstream::relay_response(*sent, *call.exchange);
  }
  co_await sent->finish();
  co_return final_answer(std::move(*answer));
}

// The tenant the caller acts for (empty: the route's own access rule let it in).
// A view, not a copy: the hot road only compares it.
std::string_view tenant_of(const routing::RouteHandle& route) {
  return route.caller_tenant_id ? std::string_view(*route.caller_tenant_id) : std::string_view();
}

// The roads below run for few requests; each is a coroutine of its own so
// that its locals do not weigh on the frame every forwarded request
// allocates (a frame past about 1 KiB skips the threads' recycled blocks).

// A probe path: a passive stream that never wakes the environment.
asio::awaitable<AttemptOutcome> forward_probe(const EnvironmentStreams& streams, RequestCall& call,
                                              const routing::RouteHandle& route,
                                              pipeline::RequestHead& forwarded) {
  if (route.needs_wake) co_return final_answer(pipeline::plain(503, "Environment is paused"));
  auto opened =
      co_await streams.open_authorized_stream_with_activity(route, relay::ActivityClass::Passive);
  if (!opened) co_return final_answer(relay_failure(std::move(opened.error())));
  Reply reply = co_await proxy_http(call, std::move(forwarded), std::move(*opened));
  co_return final_answer(std::move(reply));
}

// An upgrade: a stream of its own, relayed after a 101.
asio::awaitable<AttemptOutcome> forward_upgrade(const EnvironmentStreams& streams,
                                                RequestCall& call,
                                                const routing::RouteHandle& route,
                                                pipeline::RequestHead& forwarded) {
  auto opened = co_await streams.open_resolved_stream(route, std::string(tenant_of(route)));
  if (!opened) co_return retry_answer(open_failure(std::move(opened.error())));
  Reply reply = co_await proxy_http(call, std::move(forwarded), std::move(*opened));
  co_return final_answer(std::move(reply));
}

// Without a pool: one stream of its own for this request.
asio::awaitable<AttemptOutcome> forward_unpooled(const EnvironmentStreams& streams,
                                                 RequestCall& call, routing::RouteHandle& prepared,
                                                 pipeline::RequestHead& forwarded) {
  auto opened = co_await streams.open_authorized_stream(std::move(prepared));
  if (!opened) co_return retry_answer(pool_open_failure(std::move(opened.error())));
  ForwardOptions options;
  options.strip_hop_by_hop = true;
  Reply reply = co_await proxy_http(call, std::move(forwarded), std::move(*opened), options);
  co_return final_answer(std::move(reply));
}

// A prepared route: sent on when the store still holds it as it is, on the
// pool or, without one, on a stream of its own.
asio::awaitable<AttemptOutcome> send_current(const EnvironmentStreams& streams, RequestCall& call,
                                             to_upstream::BackendHttpPool* pool,
                                             routing::RouteHandle& prepared,
                                             pipeline::RequestHead& forwarded) {
  if (!streams.resolver().route_is_current(prepared)) {
    return async::ready(retry_answer(route_changed()));
  }
  if (pool) return send_pooled(streams, call, *pool, prepared, forwarded);
  return forward_unpooled(streams, call, prepared, forwarded);
}

// A route whose environment must be woken (or whose tenant is refused):
// prepared, then on to the pool or a stream of its own.
asio::awaitable<AttemptOutcome> forward_prepared(const EnvironmentStreams& streams,
                                                 RequestCall& call,
                                                 to_upstream::BackendHttpPool* pool,
                                                 routing::RouteHandle& route,
                                                 pipeline::RequestHead& forwarded) {
  // Read before the route is handed over (not copied): it is not needed past this point.
  std::string tenant(tenant_of(route));
  auto prepared = co_await streams.prepare_route(std::move(route), std::move(tenant));
  if (!prepared) co_return retry_answer(open_failure(std::move(prepared.error())));
  co_return co_await send_current(streams, call, pool, *prepared, forwarded);
}

bool is_execd_port(const services::IngressSettings& settings, std::uint16_t port) {
  const auto& execd = settings.execd_access();
  return execd && port == execd->port();
}

// The road of a resolved and authorized request (a plain function: what it
// looks at stays off the frames).
asio::awaitable<AttemptOutcome> pick_road(const EnvironmentStreams& streams, RequestCall& call,
                                          to_upstream::BackendHttpPool* pool,
                                          routing::RouteHandle& route,
                                          pipeline::RequestHead& forwarded) {
  if (is_probe_path(forwarded.target())) return forward_probe(streams, call, route, forwarded);
  if (auto anonymous = pipeline::wake_refusal(route)) {
    return async::ready(final_answer(std::move(*anonymous)));
  }
  if (forwarded.find(boost::beast::http::field::upgrade) != forwarded.end()) {
    return forward_upgrade(streams, call, route, forwarded);
  }
  if (!EnvironmentStreams::is_prepared(route, tenant_of(route))) {
    return forward_prepared(streams, call, pool, route, forwarded);
  }
  return send_current(streams, call, pool, route, forwarded);
}

// The exec daemon's port is reached only by the environment's owner, and
// with the daemon's own token in place of the caller's credential.
asio::awaitable<AttemptOutcome> forward_execd(const EnvironmentStreams& streams, RequestCall& call,
                                              to_upstream::BackendHttpPool* pool,
                                              const files::ExecdAccess& execd,
                                              routing::RouteHandle& route,
                                              const std::string& environment,
                                              pipeline::RequestHead& forwarded) {
  auto applied = co_await execd.apply(std::string(tenant_of(route)), environment, forwarded);
  if (!applied) {
    const unsigned status = applied.error() == files::ReadError::NotFound ? 404 : 502;
    co_return final_answer(pipeline::plain(status, "Environment file access unavailable"));
  }
  co_return co_await pick_road(streams, call, pool, route, forwarded);
}

}  // namespace

bool is_probe_path(std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  if (path.empty()) path = "/";
  return path == "/healthz" || path == "/metrics";
}

std::string forwarded_target(std::string_view path, std::optional<std::string_view> query) {
  std::string target(path.empty() ? std::string_view("/") : path);
  if (query) {
    std::string kept = pipeline::strip_token_query(*query);
    if (!kept.empty()) {
      target.push_back('?');
      target.append(kept);
    }
  }
  return target;
}

void remove_client_target_headers(pipeline::Fields& fields) {
  for (auto name : kClientTargetHeaders) fields.erase(name);
}

asio::awaitable<AttemptOutcome> proxy_direct_attempt(const Forwarding& via, RequestCall& call,
                                                     const auth::AuthenticatedIdentity* attached,
                                                     bool keep_head) {
  // Kept small: a frame past about 1 KiB misses the threads' recycled
  // blocks and costs a full allocation on every request. The head is used
  // as call.head, the parts through `via`, and the roads run in
  // coroutines of their own.
  // The route the frame read; a head changed for this call is read anew.
  std::optional<pipeline::ParsedDirectPath> reread;
  const pipeline::ParsedDirectPath* target = nullptr;
  if (call.view != nullptr) {
    target = call.view->direct_route();
  } else {
    reread = pipeline::direct_route(via.settings->route_settings(), call.head);
    if (reread) target = &*reread;
  }
  if (target == nullptr) co_return final_answer(pipeline::plain(404, "route not found"));
  if (!call.tls) {
    if (target->kind == config::AccessKind::Direct)
      co_return final_answer(pipeline::tls_required());
    const bool credentials = call.view != nullptr ? pipeline::request_has_credentials(*call.view)
                                                  : pipeline::request_has_credentials(call.head);
    if (credentials) {
      co_return final_answer(
          pipeline::plain(400, "credentials are not accepted on the plaintext listener"));
    }
  }
  // The id the frame set on the head.
  auto route = co_await via.streams->resolve_route(std::string(call.frame.request_id.view()),
                                                   target->environment, target->port, target->kind);
  if (!route) co_return retry_answer(open_failure(std::move(route.error())));
  route->deadline = call.frame.deadline;
  if (call.span.valid()) route->trace = call.span;

  // The access rule is decided before anything is woken: a refused caller
  // never starts an environment.
  std::optional<Reply> refused =
      co_await pipeline::authorize_handle(via.settings->authenticator(), call.head, attached,
                                          *route, via.settings->execd_port(), call.tls);
  if (refused) co_return final_answer(std::move(*refused));

  pipeline::RequestHead forwarded =
      keep_head ? pipeline::RequestHead(call.head) : std::move(call.head);
  forwarded.target(forwarded_target(target->path, pipeline::request_query(forwarded)));
  remove_client_target_headers(forwarded);

  asio::awaitable<AttemptOutcome> road =
      target->kind == config::AccessKind::Direct && is_execd_port(*via.settings, target->port)
          ? forward_execd(*via.streams, call, via.pool.get(), *via.settings->execd_access(), *route,
                          target->environment, forwarded)
          : pick_road(*via.streams, call, via.pool.get(), *route, forwarded);
  co_return co_await std::move(road);
}

asio::awaitable<Reply> DirectProxy::handle(RequestCall& call) const {
  // The request's one attempt: its head is forwarded, not copied.
  AttemptOutcome outcome = co_await proxy_direct_attempt(via_, call, nullptr, false);
  co_return std::move(outcome.reply);
}

}  // namespace qor::ingress::to_environment
