#include "ingress/server/ingress.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <limits>
#include <variant>

#include "async/broadcast.hpp"
#include "async/byte_budget.hpp"
#include "async/race.hpp"
#include "async/ready.hpp"
#include "ingress/files/execd_access.hpp"
#include "ingress/pipeline/classify.hpp"
#include "ingress/pipeline/frame_exchange.hpp"
#include "observability/log.hpp"
#include "observability/process_metrics.hpp"
#include "observability/trace.hpp"
#include "transport/request.hpp"

namespace qor::ingress::server {

namespace asio = boost::asio;
using pipeline::AccessFields;
using pipeline::Family;
using pipeline::IngressOpenError;
using pipeline::Reply;
using pipeline::RequestHead;
using pipeline::StreamError;
using services::DispatchProbe;
using services::FamilyHandler;
using services::RequestCall;

namespace {

constexpr std::string_view kServerTarget = "data_plane_gateway::ingress::server";

// What a request gets while the part that would carry it onward is missing:
// the answer of a relay that cannot be reached.
Reply upstream_unavailable(std::string_view what) {
  StreamError error;
  error.kind = StreamError::Kind::Other;
  error.message = fmt::format("{} is not available", what);
  IngressOpenError open;
  open.error = std::move(error);
  return pipeline::error_response(std::move(open));
}

// Plain functions, so no braced temporary lives inside a coroutine's
// co_return (see "Coroutine rules" in docs/development.md).
Reply resolve_failure(routing::ResolveError error) {
  IngressOpenError open;
  open.error = std::move(error);
  return pipeline::error_response(std::move(open));
}

Reply draining_answer() {
  IngressOpenError open;
  open.error = IngressOpenError::Draining();
  return pipeline::error_response(std::move(open));
}

std::uint64_t micros_between(std::chrono::steady_clock::time_point start,
                             std::chrono::steady_clock::time_point end) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(end - start).count();
  return us < 0 ? 0 : static_cast<std::uint64_t>(us);
}

// The binding headers of a managed request survive the replacement of its
// answer: a client that named a template learns the binding made for it
// only from them.
Reply with_binding_headers(Reply replacement, const Reply& original) {
  for (const auto& [name, value] : original.headers) {
    if (pipeline::ascii_iequals(name, "x-qor-binding-id") ||
        pipeline::ascii_iequals(name, "x-qor-binding-urn")) {
      replacement.headers.emplace_back(name, value);
    }
  }
  return replacement;
}

}  // namespace

std::string peer_text(std::string_view ip, std::uint16_t port, bool v6) {
  return v6 ? fmt::format("[{}]:{}", ip, port) : fmt::format("{}:{}", ip, port);
}

namespace {

pipeline::RouteSettings route_settings_of(std::uint16_t direct_port, std::uint16_t tunnel_port,
                                          std::vector<config::StaticRoute> static_routes) {
  pipeline::RouteSettings settings;
  settings.static_routes = config::StaticRouteTable(std::move(static_routes));
  settings.direct_port = direct_port;
  settings.tunnel_port = tunnel_port;
  return settings;
}

}  // namespace

Ingress::Ingress(routing::IngressRouteResolver resolver, std::shared_ptr<routing::RouteStore> store,
                 auth::IngressAuthenticator authenticator, std::uint16_t direct_port,
                 std::uint16_t tunnel_port, std::string control_plane_address,
                 std::vector<config::StaticRoute> static_routes)
    : store_(store),
      settings_(std::make_shared<services::IngressSettings>(
          std::move(authenticator), std::move(control_plane_address),
          route_settings_of(direct_port, tunnel_port, std::move(static_routes)))),
      streams_(std::make_shared<services::EnvironmentStreams>(std::move(resolver), std::move(store),
                                                              sessions_, drain_)),
      request_metrics_(std::make_shared<pipeline::IngressRequestMetrics>()) {}

Ingress& Ingress::with_client_acl(std::vector<config::IpNetwork> cidrs, bool allow_any_client) {
  allowed_client_cidrs_ = std::move(cidrs);
  allow_any_client_ = allow_any_client;
  return *this;
}

Ingress& Ingress::with_port_host_domain(std::optional<std::string> domain) {
  settings_->with_port_host_domain(std::move(domain));
  return *this;
}

Ingress& Ingress::with_proxy_routes(std::vector<config::ProxyRoute> routes) {
  settings_->with_proxy_routes(std::move(routes));
  return *this;
}

Ingress& Ingress::with_execd_port(std::optional<std::uint16_t> port) {
  settings_->with_execd_port(port);
  return *this;
}

Ingress& Ingress::with_execd_access(std::shared_ptr<const files::ExecdAccess> access) {
  settings_->with_execd_access(std::move(access));
  return *this;
}

Ingress& Ingress::with_connector(std::shared_ptr<relay::DataPlaneL4Connector> connector) {
  streams_->with_connector(std::move(connector));
  return *this;
}

Ingress& Ingress::with_backend_pool(std::shared_ptr<const services::BackendPoolHooks> pool) {
  backend_pool_ = std::move(pool);
  return *this;
}

Ingress& Ingress::with_upload_memory(std::shared_ptr<const async::ByteBudget> budget) {
  upload_memory_ = std::move(budget);
  return *this;
}

services::Setup Ingress::setup() {
  return services::Setup{.families = families_,
                         .streams = streams_,
                         .settings = settings_,
                         .drain = drain_,
                         .command_watch_metrics = command_watch_metrics_,
                         .command_watch_queues = command_watch_queues_};
}

void Ingress::start_drain() {
  drain_->begin();
  if (backend_pool_) backend_pool_->clear();
}

void Ingress::apply_route_change(const routing::RouteChange& change) const {
  if (backend_pool_) backend_pool_->invalidate_instance(change.key);
  sessions_->apply_route_change(change);
}

void Ingress::cancel_all_sessions() const {
  if (backend_pool_) backend_pool_->clear();
  sessions_->cancel_all();
}

asio::awaitable<void> Ingress::run_route_reconciler(std::shared_ptr<const Ingress> self,
                                                    routing::RouteChanges changes) {
  for (;;) {
    auto received = co_await changes.recv();
    if (!received || std::holds_alternative<async::Closed>(*received)) co_return;
    if (const auto* lagged = std::get_if<async::Lagged>(&*received)) {
      // The dropped changes are not replayed: closing every session stands in
      // for them.
      QOR_WARN(kServerTarget, "route change consumer lagged; closing all active sessions",
               {"skipped", lagged->missed});
      self->cancel_all_sessions();
      continue;
    }
    self->apply_route_change(std::get<routing::RouteChange>(*received));
  }
}

bool Ingress::ready() const { return store_->ready() && !draining(); }

bool Ingress::peer_allowed(const config::IpAddress& ip) const {
  return config::peer_allowed(allowed_client_cidrs_, allow_any_client_, ip);
}

Reply Ingress::health_response(std::string_view path) const {
  return pipeline::health_response(path, ready(), [this] { return metrics_page(); });
}

std::string Ingress::metrics_page() const {
  pipeline::MetricsSnapshot s;
  s.ready = ready();
  s.route_cache_entries = store_->route_count();
  const std::uint64_t revision = store_->revision();
  s.route_watch_revision =
      revision > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
          ? std::numeric_limits<std::int64_t>::max()
          : static_cast<std::int64_t>(revision);
  const std::uint64_t applied = store_->last_applied_ms();
  s.route_last_update_unix_ms =
      applied > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
          ? std::numeric_limits<std::int64_t>::max()
          : static_cast<std::int64_t>(applied);
  s.route_point_get_total = store_->point_get_total();
  s.active_sessions = sessions_->size();
  if (const auto* connector = streams_->connector()) {
    s.h2_physical_connections = connector->physical_connections();
    s.h2_pooled_block_bytes = connector->pooled_block_bytes();
    s.h2_pooled_block_bound_bytes = connector->pooled_block_bound_bytes();
  }
  s.route_forced_close_total = sessions_->forced_closes();
  s.requests = request_metrics_->snapshot();
  s.command_watch = command_watch_metrics_->snapshot();
  s.watch_queues = command_watch_queues_->snapshot();
  s.process_metrics = observability::process::metrics();
  if (backend_pool_) backend_pool_->fill_metrics(s);
  if (const async::ByteBudget* budget = upload_memory_.get()) {
    const auto usage = budget->usage();
    s.upload_memory = pipeline::MetricsSnapshot::UploadMemory{
        .held = usage.held, .limit = usage.capacity, .waiting = usage.waiting};
  }
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return pipeline::render_metrics_page(
      s, std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

namespace {

// The span's first and last steps: what it records of the request, and of
// its answer as the request closes (it then ends and is exported; a later
// call finds an empty handle).
void begin_request_span(const observability::trace::Trace& span,
                        const pipeline::RequestRecord& record) {
  if (!span.recording()) return;
  span.attribute("instance.id", record.access.instance_id);
  span.attribute("http.request.method", std::string(record.method));
}

void end_request_span(observability::trace::Trace& span, unsigned status) {
  if (span.recording()) span.attribute("http.response.status_code", std::to_string(status));
  if (status >= 500 && status <= 599) span.error();
  span.finish();
}

// The one close of a request, for an answer decided at once and for one a
// dispatch gave: its count, access event and span, with its latency from
// `start` to one clock reading (the exchange's where there is one: the
// connection arms its next deadlines from it when the answer goes out at
// once). The request is in flight from the close's making to the close.
class RequestClose {
 public:
  RequestClose(pipeline::IngressRequestMetrics& metrics, pipeline::RequestRecord& record,
               observability::trace::Trace& span, std::chrono::steady_clock::time_point start,
               net::http1::Exchange* exchange)
      : metrics_(metrics),
        record_(record),
        span_(span),
        start_(start),
        exchange_(exchange),
        in_flight_(std::in_place, metrics) {
    begin_request_span(span_, record_);
  }
  RequestClose(const RequestClose&) = delete;
  RequestClose& operator=(const RequestClose&) = delete;

  // Closes the request at `status`, once (later calls do nothing). The
  // record's request id and peer, when it has none yet, are taken from
  // `request_id` and `peer` only if the close's log lines read them.
  void close(unsigned status, std::string_view request_id = {}, Ingress::PeerName* peer = nullptr) {
    if (closed_) return;
    closed_ = true;
    const auto end =
        exchange_ != nullptr ? exchange_->read_clock() : std::chrono::steady_clock::now();
    const std::uint64_t latency_us = micros_between(start_, end);
    const auto code = static_cast<std::uint16_t>(status);
    if (pipeline::close_logs(code, latency_us)) {
      if (record_.request_id.empty()) record_.request_id = request_id;
      if (peer != nullptr && record_.peer.empty()) record_.peer = peer->take();
    }
    pipeline::close_request(metrics_, record_, code, latency_us);
    in_flight_.reset();
    end_request_span(span_, status);
  }
  // An answer that is not counted (the time limit's): no longer in flight,
  // and its span ends unless a close ended it.
  void end_uncounted(unsigned status) {
    in_flight_.reset();
    if (!closed_) end_request_span(span_, status);
  }

 private:
  pipeline::IngressRequestMetrics& metrics_;
  pipeline::RequestRecord& record_;
  observability::trace::Trace& span_;
  std::chrono::steady_clock::time_point start_;
  net::http1::Exchange* exchange_;
  std::optional<pipeline::InFlightGuard> in_flight_;
  bool closed_ = false;
};

}  // namespace

asio::awaitable<Reply> Ingress::handle_http(RequestHead head, std::string peer, bool tls,
                                            net::http1::Exchange* exchange) const {
  Started started = start_http(std::move(head), PeerName(std::move(peer)), tls, exchange);
  if (Reply* answer = std::get_if<Reply>(&started)) return async::ready(std::move(*answer));
  return std::move(std::get<asio::awaitable<Reply>>(started));
}

// Not a coroutine itself: the frame's state is built here and handed to the
// coroutine as its parameters; an answer decided without waiting is closed
// here and needs no coroutine at all.
Ingress::Started Ingress::start_http(RequestHead head, PeerName peer, bool tls,
                                     net::http1::Exchange* exchange) const {
  // The head is read once, into the view every later step shares.
  pipeline::RequestView view = pipeline::RequestView::read(settings_->route_settings(), head);
  // The deadline first: an unusable one is answered before anything counts.
  // One reading of the clock for the deadline and the request's latency:
  // the server's, taken as the head arrived, where there is one.
  const auto now = exchange != nullptr ? exchange->head_time() : std::chrono::steady_clock::now();
  auto started = pipeline::begin_request(head, view, now);
  if (!started) return pipeline::plain(400, std::move(started.error()));
  pipeline::RequestRecord record;
  // The view's own texts, which go with it into run_frame.
  record.method = view.method_text;
  record.path = view.path;
  record.access = pipeline::access_fields(settings_->route_settings(), view);
  record.tls = tls;
  // The server span continues the client's trace context when it sent one.
  auto context_header = [](std::optional<std::string_view> value) {
    if (value && !pipeline::visible_ascii(*value)) value.reset();
    return value;
  };
  // The route names the span; with tracing off no span keeps it.
  const std::string_view route = observability::trace::spans_enabled()
                                     ? pipeline::span_route(view, record.access)
                                     : std::string_view();
  observability::trace::Trace span = observability::trace::Trace::http(
      record.method, route, context_header(view.traceparent), context_header(view.tracestate));
  pipeline::Dispatch decided = classify(head, view, tls);
  std::optional<Reply> at_once = std::move(decided.answer);
  if (!at_once && families_.handler(decided.family) == nullptr) {
    at_once = unhandled_answer(decided.family);
  }
  if (at_once) {
    return close_at_once(std::move(*at_once), *started, record, peer, span, now, exchange);
  }
  record.peer = peer.take();
  // The deadline's state is shared by the copies the request's streams
  // take: made here, before any of them can.
  started->deadline.share();
  // What goes on carries the request's id.
  pipeline::carry_request_id(head, view, started->request_id.view());
  return run_frame(std::move(head), std::move(view), std::move(*started), std::move(decided),
                   std::move(record), std::move(span), exchange, now);
}

// The frame's steps for an answer decided without waiting, as run_frame
// takes them for one a dispatch gave.
Reply Ingress::close_at_once(Reply answer, const pipeline::FrameStart& frame,
                             pipeline::RequestRecord& record, PeerName& peer,
                             observability::trace::Trace& span,
                             std::chrono::steady_clock::time_point start,
                             net::http1::Exchange* exchange) const {
  RequestClose request(*request_metrics_, record, span, start, exchange);
  with_resuming_headers(answer, frame, record);
  // The id and the peer's text are read only by the close's log lines.
  request.close(answer.status, frame.request_id.view(), &peer);
  return answer;
}

// A resuming answer keeps the binding headers of the answer it replaces.
void Ingress::with_resuming_headers(Reply& answer, const pipeline::FrameStart& frame,
                                    const pipeline::RequestRecord& record) {
  if (pipeline::is_resuming_answer(answer)) {
    answer = with_binding_headers(
        pipeline::resuming_response(frame.request_id, record.access.instance_id), answer);
  }
}

pipeline::Dispatch Ingress::classify(RequestHead& head, const pipeline::RequestView& view,
                                     bool tls) const {
  pipeline::DispatchInputs inputs;
  inputs.tls = tls;
  // The agent-session paths are that service's once its entry point is installed.
  inputs.has_vornix_api = families_.handler(Family::AgentSession) != nullptr;
  // Without a probe, managed agent access and the agent API are not
  // configured: their requests go on to the later rules.
  if (const DispatchProbe* probe = families_.dispatch_probe()) probe->probe(head, view, inputs);
  return pipeline::classify(settings_->route_settings(), view, inputs);
}

// What a family without a handler answers, where that needs no waiting.
std::optional<Reply> Ingress::unhandled_answer(Family family) {
  switch (family) {
    case Family::Connect:
      return upstream_unavailable("a CONNECT tunnel");
    case Family::ReverseProxy:
    case Family::ControlPlane:
      // The forwarding proxy answers every upstream failure with 502 and
      // the failure's text.
      return pipeline::response_text(502, "upstream forwarding is not available");
    case Family::ManagedError:
    case Family::ManagedGate:
    case Family::AgentSession:
    case Family::AgentApi:
      return pipeline::plain(404, "route not found");
    case Family::CommandWatch:
    case Family::PortHostDirect:
    case Family::Direct:
      break;
  }
  return std::nullopt;
}

asio::awaitable<Reply> Ingress::run_frame(RequestHead head, pipeline::RequestView view,
                                          pipeline::FrameStart frame, pipeline::Dispatch decided,
                                          pipeline::RequestRecord record,
                                          observability::trace::Trace span,
                                          net::http1::Exchange* exchange,
                                          std::chrono::steady_clock::time_point start) const {
  // The record names the request by the frame's own id and by the view's
  // method and path, all now in this frame for as long as the record is
  // used (a handler may rewrite the head's target: the view keeps its own).
  record.request_id = frame.request_id.view();
  std::optional<Reply> answer;
  // A request ends when its answer's head goes out: a body that streams on
  // adds nothing to its latency, in-flight count, access event or span.
  RequestClose request(*request_metrics_, record, span, start, exchange);
  std::optional<pipeline::FrameExchange> framed;
  // One reference in the wrapper's callback, which it then keeps without
  // an allocation of its own.
  if (exchange != nullptr) {
    framed.emplace(*exchange, [&request](unsigned status) { request.close(status); });
  }
  if (frame.client_deadline) {
    co_await dispatch_within_deadline(head, view, frame, decided, record,
                                      framed ? &*framed : nullptr, span, answer);
  } else {
    answer = co_await dispatch(head, view, frame, decided, record.tls, record.peer,
                               framed ? &*framed : nullptr, span);
  }
  if (!answer && framed && framed->head_status()) {
    // The deadline cut the body of an answer whose head was out: the client
    // sees it truncated, and the request counted when its head went out.
    answer.emplace();
    answer->status = *framed->head_status();
    answer->answered = true;
  }
  if (answer) {
    with_resuming_headers(*answer, frame, record);
    request.close(answer->status);
  } else {
    answer = pipeline::processing_timeout_response(frame.deadline, frame.request_id,
                                                   record.access.instance_id);
  }
  // An answer that was not counted (the time limit's) still ends the span;
  // a counted one ended it when it closed.
  request.end_uncounted(answer->status);
  co_return std::move(*answer);
}

// The client bounded the whole request: past its deadline a dispatch that
// has not answered is abandoned (`answer` stays empty) and neither counted
// nor logged; a forwarded answer already under way has its body cut. A
// coroutine of its own, so that the race's state is not part of every
// request's frame.
asio::awaitable<void> Ingress::dispatch_within_deadline(
    RequestHead& head, const pipeline::RequestView& view, const pipeline::FrameStart& frame,
    const pipeline::Dispatch& decided, const pipeline::RequestRecord& record,
    pipeline::FrameExchange* framed, const observability::trace::Trace& span,
    std::optional<Reply>& answer) const {
  auto raced = co_await async::first_of(
      dispatch(head, view, frame, decided, record.tls, record.peer, framed, span),
      pipeline::frame_time_limit(frame.deadline, framed));
  if (raced.index() == 0) answer = std::move(std::get<0>(raced));
}

// The coroutines below declare their locals first and answer with one
// co_return at the end.
asio::awaitable<Reply> Ingress::dispatch(RequestHead& head, const pipeline::RequestView& view,
                                         const pipeline::FrameStart& frame,
                                         const pipeline::Dispatch& decided, bool tls,
                                         std::string_view peer, net::http1::Exchange* exchange,
                                         const observability::trace::Trace& request_span) const {
  // Whatever the request is forwarded to continues the trace under the
  // request's span (an answer the router gives itself forwards nothing,
  // reads no context and never comes here: with tracing off its ids are
  // then never made). The copy, taken before anything is awaited, stays
  // valid after the span itself has ended (when the answer's head goes
  // out). (The view's trace values were read before this.)
  const observability::trace::SpanContext span = request_span.context();
  pipeline::inject_trace(span, head);
  std::optional<Reply> answer;
  std::optional<pipeline::Gate> gate;
  const FamilyHandler* installed = families_.handler(decided.family);
  if (installed != nullptr) {
    RequestCall call{head, frame, decided, tls, peer, exchange, span, drain_->tasks(), &view};
    answer = co_await installed->handle(call);
  }
  if (!answer) {
    switch (decided.family) {
      case Family::CommandWatch:
        gate.emplace(co_await pipeline::authenticate_command_watch(
            settings_->authenticator(), head, nullptr, *command_watch_metrics_));
        if (*gate) {
          answer = upstream_unavailable("the command watch");
        } else {
          answer = std::move(gate->error());
        }
        break;
      case Family::PortHostDirect:
      case Family::Direct:
        answer = co_await proxy_direct(head, view, frame, tls);
        break;
      default:
        answer = unhandled_answer(decided.family);
        break;
    }
  }
  co_return std::move(*answer);
}

asio::awaitable<Reply> Ingress::proxy_direct(RequestHead& head, const pipeline::RequestView& view,
                                             const pipeline::FrameStart& frame, bool tls) const {
  const pipeline::ParsedDirectPath* target = view.direct_route();
  std::optional<routing::Resolved<routing::RouteHandle>> resolved;
  std::optional<Reply> answer;
  if (!target) {
    answer = pipeline::plain(404, "route not found");
  } else {
    std::string request_id(frame.request_id.view());
    resolved.emplace(co_await streams_->resolver().resolve(target->environment, target->port,
                                                           target->kind, std::move(request_id)));
  }
  if (!answer && !*resolved) answer = resolve_failure(std::move(resolved->error()));
  if (!answer) {
    // Who may reach the port is decided before anything is woken: a refused
    // caller never starts an environment, and a wake is asked for on behalf
    // of the authenticated caller only.
    answer = co_await pipeline::authorize_handle(settings_->authenticator(), head, nullptr,
                                                 **resolved, settings_->execd_port(), tls);
  }
  if (!answer) answer = pipeline::wake_refusal(**resolved);
  if (!answer && (*resolved)->needs_wake) {
    (*resolved)->deadline = frame.deadline;
    resolved.emplace(co_await streams_->resolver().wake(std::move(**resolved)));
    if (!*resolved) answer = resolve_failure(std::move(resolved->error()));
  }
  // Opening the stream: refused while draining.
  if (!answer && draining()) answer = draining_answer();
  if (!answer) answer = upstream_unavailable("node relay forwarding");
  co_return std::move(*answer);
}

}  // namespace qor::ingress::server
