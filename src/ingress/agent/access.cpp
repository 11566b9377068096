/*
 * Carries a request under /agent/http or /agent/ws from its URL to an open stream to the selected
 * service. The parser splits the URL into target, port and backend path; preparation authenticates
 * the caller, resolves the target to an environment and port, and rewrites the request's target to
 * the forwarding path. Opening the stream comes later and works on the same selection, which may
 * be resolved a second time once. The dispatch probe runs the same parser on the head, so it has
 * to see the head before preparation replaces the target.
 */
#include "ingress/agent/access.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <charconv>

#include "base/ascii.hpp"
#include "base/uri.hpp"
#include "ingress/agent/agent_response.hpp"
#include "ingress/agent/probe.hpp"
#include "ingress/agent/query.hpp"
#include "ingress/pipeline/gates.hpp"

namespace qor::ingress::agent {

namespace asio = boost::asio;
namespace target = agent_api::target;
using pipeline::IngressOpenError;
using pipeline::Reply;
using pipeline::RequestHead;
using pipeline::StreamError;

namespace {

constexpr std::string_view kHttpForm = "/agent/http";
constexpr std::string_view kWsForm = "/agent/ws";
// Pause between two attempts while a service still refuses connections; it applies only when the
// caller asked to wait for the listener.
constexpr std::chrono::milliseconds kListenerRetry{250};

// The rest of `path` below `prefix` when the path is the prefix or lies
// below it at a "/" boundary.
std::optional<std::string_view> below(std::string_view path, std::string_view prefix) {
  if (path.substr(0, prefix.size()) != prefix) return std::nullopt;
  std::string_view rest = path.substr(prefix.size());
  // Keeps the match at a path boundary: "/agent/http/v1" gives "/v1" and "/agent/http" gives an
  // empty rest, but "/agent/httpx" is no match.
  if (!rest.empty() && rest.front() != '/') return std::nullopt;
  return rest;
}

bool ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The result is a view into the caller's text, so it lives no longer than that text.
std::string_view trim(std::string_view s) {
  while (!s.empty() && ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

// Decimal 1..65535 with an optional leading "+".
std::optional<std::uint16_t> parse_port(std::string_view text) {
  // Only one sign is dropped: "+80" is 80, while "++80" still starts with "+" and fails the digit
  // check.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so the value never exceeds 655359 and cannot overflow however long
    // the text is. Leading zeros are harmless: "0080" is 80.
    if (value > 65535) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

bool origin_form(std::string_view text) { return base::is_origin_form(text); }

// The whole header value must be the one word, in any letter case; a list such as "h2c, websocket"
// has another length and does not count.
bool asks_websocket(const RequestHead& head) {
  const auto upgrade = pipeline::first_value(head, "upgrade");
  return upgrade && upgrade->size() == 9 && base::visible_ascii(*upgrade) &&
         pipeline::ascii_iequals(*upgrade, "websocket");
}

void set_header(std::vector<std::pair<std::string, std::string>>& headers, std::string_view name,
                const std::string& value) {
  // Drops each earlier header of this name, whatever its letter case, so that exactly one remains
  // after the append.
  std::erase_if(headers, [&](const auto& h) { return pipeline::ascii_iequals(h.first, name); });
  headers.emplace_back(std::string(name), value);
}

asio::awaitable<void> pause(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(delay);
  // as_tuple turns the timer's error into a value, which is dropped here: a cancelled wait ends
  // the pause early instead of throwing from it.
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// One open attempt on the current selection: resolve the route, then open
// an authorized stream for the tenant; a service that refuses connections
// is tried again while `wait_for_listener` (the context's deadline ends it).
using OpenOutcome = services::OpenResult<services::IngressStream>;

asio::awaitable<AgentResult<OpenOutcome>> open_once(const services::EnvironmentStreams& streams,
                                                    std::string environment_id, std::uint16_t port,
                                                    std::string tenant, bool wait_for_listener) {
  auto route = co_await streams.resolve_route(std::string(), std::move(environment_id), port,
                                              config::AccessKind::Direct);
  if (!route) {
    // An open failure travels as the value of the outer result. The outer error stays free for
    // what context->run reports, so the caller can tell the two apart and reselect only after an
    // open failure.
    AgentResult<OpenOutcome> failed = OpenOutcome(std::unexpect, std::move(route.error()));
    co_return failed;
  }
  for (;;) {
    // The route is resolved once and copied for each attempt, because opening consumes the handle.
    routing::RouteHandle handle = *route;
    auto stream = co_await streams.open_resolved_stream(std::move(handle), tenant);
    if (stream) {
      AgentResult<OpenOutcome> opened = OpenOutcome(std::move(*stream));
      co_return opened;
    }
    const auto* relay = std::get_if<StreamError>(&stream.error().error);
    // Only a refused connection is worth waiting for; another failure goes back at once, so that
    // the caller can decide about a new selection.
    if (!wait_for_listener || relay == nullptr ||
        relay->kind != StreamError::Kind::ConnectionRefused) {
      AgentResult<OpenOutcome> failed = OpenOutcome(std::unexpect, std::move(stream.error()));
      co_return failed;
    }
    co_await pause(kListenerRetry);
  }
}

// Failures that another selection cannot cure: the caller is refused, or
// the ingress is closing.
bool final_open_error(const IngressOpenError& error) {
  if (std::holds_alternative<auth::AuthError>(error.error)) return true;
  if (std::holds_alternative<IngressOpenError::TenantNotAuthorized>(error.error)) return true;
  if (std::holds_alternative<IngressOpenError::Draining>(error.error)) return true;
  // Of the stream errors only a denied permission is final. The others, a refused connection among
  // them, may be cured by resolving the target again.
  if (const auto* relay = std::get_if<StreamError>(&error.error)) {
    return relay->kind == StreamError::Kind::PermissionDenied;
  }
  return false;
}

Reply agent_error_answer(const AgentError& error) {
  return agent_response::error_response(error, std::nullopt);
}

}  // namespace

// ---- Parsing ----

std::optional<AgentResult<AccessRequest>> AccessRequest::parse(const RequestHead& head) {
  using Out = AgentResult<AccessRequest>;
  const std::string_view path = pipeline::request_path(head);
  AccessRequest request;
  std::optional<std::string_view> rest = below(path, kHttpForm);
  if (rest) {
    request.websocket = false;
  } else {
    rest = below(path, kWsForm);
    // An empty optional means "not a managed path", which callers treat differently from a managed
    // path with a bad request.
    if (!rest) return std::nullopt;
    request.websocket = true;
  }
  // Worked out here but reported only after the query is checked, so a missing or malformed target
  // is named before a wrong route.
  const bool mismatch = asks_websocket(head) != request.websocket;

  bool seen_target = false;
  bool seen_port = false;
  std::optional<target::Target> named;
  std::string kept;
  const auto raw_query = pipeline::request_query(head);
  for (const auto& pair : query::pairs(raw_query.value_or(std::string_view()))) {
    if (pair.name == "target" || pair.name == "port") {
      bool& seen = pair.name == "target" ? seen_target : seen_port;
      // A parameter counts as seen even when its value is blank: "port=&port=80" is refused as a
      // duplicate.
      if (seen) return Out(std::unexpect, invalid("duplicate target or port parameter"));
      seen = true;
    }
    // Refused on sight, even beside a valid target, and never forwarded to the backend.
    if (pair.name == "instance") {
      return Out(std::unexpect, invalid("managed access requires a template or binding target"));
    }
    if (pair.name == "target") {
      auto parsed = target::parse_target(pair.value);
      if (!parsed) return Out(std::unexpect, invalid(std::move(parsed.error())));
      named = std::move(*parsed);
    } else if (pair.name == "port") {
      const std::string_view text = trim(pair.value);
      // A blank port is treated like an absent one: request.port keeps its initial state and the
      // resolver receives that.
      if (text.empty()) continue;
      auto port = parse_port(text);
      if (!port) return Out(std::unexpect, invalid("invalid port"));
      request.port = *port;
    } else {
      // Forwarded exactly as written: the backend sees the client's bytes.
      if (!kept.empty()) kept += '&';
      kept.append(pair.raw);
    }
  }
  if (!named) return Out(std::unexpect, invalid("managed target required"));
  // An instance target is well formed for parse_target, so it has to be turned away separately
  // here.
  if (std::holds_alternative<target::Instance>(*named)) {
    return Out(std::unexpect, invalid("managed access requires a template or binding target"));
  }
  // The mismatch works both ways: an upgrade request on /agent/http and a plain request on
  // /agent/ws both fail. The WebSocket form must also be a GET.
  if (mismatch || (request.websocket && head.method() != boost::beast::http::verb::get)) {
    return Out(std::unexpect, invalid("HTTP/WS route does not match the request"));
  }
  request.target = std::move(*named);
  // The backend needs a path even when nothing follows the prefix. With a valid target T,
  // "/agent/http?target=T&x=1&port=80" becomes "/?x=1": target and port are consumed here, the
  // rest is kept in order.
  request.path_and_query = rest->empty() ? std::string("/") : std::string(*rest);
  if (!kept.empty()) {
    request.path_and_query += '?';
    request.path_and_query += kept;
  }
  // Checked on the reassembled text, since this string is later appended to the forwarding path.
  if (!origin_form(request.path_and_query)) {
    return Out(std::unexpect, invalid("invalid backend URI"));
  }
  return Out(std::move(request));
}

// ---- Binding notice ----

AgentResult<BindingNotice> BindingNotice::make(const qor::agent::Scope& scope) {
  BindingNotice notice;
  notice.binding_id_ = scope.binding_id;
  // Both values are checked while the notice is built, because the apply() overloads have no way
  // to report a failure.
  if (!base::valid_header_value(notice.binding_id_)) {
    return std::unexpected(invalid("AgentBinding ID is not a valid response header"));
  }
  notice.urn_ = target::to_string(
      target::Target(target::BindingTarget{scope.template_name, scope.version, scope.binding_id}));
  if (!base::valid_header_value(notice.urn_))
    return std::unexpected(invalid("invalid AgentBinding URN"));
  return notice;
}

void BindingNotice::apply(Reply& reply) const {
  set_header(reply.headers.edit(), kBindingIdHeader, binding_id_);
  set_header(reply.headers.edit(), kBindingUrnHeader, urn_);
}

// set() replaces an earlier value, so applying the notice again does not double the headers.
void BindingNotice::apply(pipeline::Fields& fields) const {
  fields.set(kBindingIdHeader, binding_id_);
  fields.set(kBindingUrnHeader, urn_);
}

// ---- Selection ----

AgentResult<std::string> ServiceSelection::forwarding_uri(std::string_view path_and_query) const {
  // The client's path already starts with "/", so no separator is added: environment "env1", port
  // 8080 and "/v1?x=1" give "/env1/8080/v1?x=1".
  std::string uri = fmt::format("/{}/{}{}", environment_id, port, path_and_query);
  if (!origin_form(uri)) {
    // The client's part passed the same check during parsing, so a failure here points at the
    // resolved environment and is reported as Unavailable, not as an invalid request.
    return std::unexpected(
        AgentError(AgentErrorKind::Unavailable, "invalid resolved forwarding path"));
  }
  return uri;
}

AgentResult<std::uint16_t> ServiceSelection::websocket_port() const {
  if (!websocket) return std::unexpected(invalid("selected service is not WebSocket"));
  return port;
}

std::string ServiceAccessError::display() const {
  if (const auto* open = std::get_if<IngressOpenError>(&error)) return open->display();
  return std::get<AgentError>(error).display();
}

namespace access {

asio::awaitable<AgentResult<ServiceSelection>> select(ManagedService& managed,
                                                      qor::agent::Scope scope,
                                                      std::shared_ptr<RequestContext> context,
                                                      std::optional<std::uint16_t> port,
                                                      bool websocket) {
  const auto protocol = websocket ? qor::agent::Protocol::Ws : qor::agent::Protocol::Http;
  auto resolution = managed.resolve(*context, scope, protocol, port);
  // The resolution works with the context and the scope, so both are moved into the selection only
  // after this await has finished.
  auto resolved = co_await context->run(std::move(resolution));
  if (!resolved) {
    AgentResult<ServiceSelection> failed = std::unexpected(std::move(resolved.error()));
    co_return failed;
  }
  ServiceSelection selection;
  selection.scope = std::move(scope);
  selection.environment_id = resolved->target.binding.environment_id;
  // Kept so that a later retry can tell the resolver which generation it had been given.
  selection.generation = resolved->target.binding.generation;
  selection.context = std::move(context);
  selection.port = resolved->port;
  selection.websocket = websocket;
  AgentResult<ServiceSelection> out = std::move(selection);
  co_return out;
}

// Resolves the selection a second time. True means environment and port were replaced, false that
// the one retry was already spent, and an error that resolving failed, in which case both keep
// their old values.
asio::awaitable<AgentResult<bool>> retry(ManagedService& managed, ServiceSelection& selection) {
  if (selection.retried) {
    AgentResult<bool> declined = false;
    co_return declined;
  }
  // Set before the await, so an attempt that fails also uses up the only retry.
  selection.retried = true;
  const auto protocol = selection.websocket ? qor::agent::Protocol::Ws : qor::agent::Protocol::Http;
  const std::optional<std::string> expected = selection.generation;
  // The port passed on is the one resolved first, not the client's optional choice, so a port
  // picked by default is asked for again.
  auto resolution = managed.retry_resolve(*selection.context, selection.scope, expected, protocol,
                                          selection.port);
  auto resolved = co_await selection.context->run(std::move(resolution));
  if (!resolved) {
    AgentResult<bool> failed = std::unexpected(std::move(resolved.error()));
    co_return failed;
  }
  selection.environment_id = resolved->target.binding.environment_id;
  selection.port = resolved->port;
  AgentResult<bool> updated = true;
  co_return updated;
}

asio::awaitable<std::expected<services::IngressStream, ServiceAccessError>> connect_service_inner(
    ManagedService& managed, const services::EnvironmentStreams& streams,
    ServiceSelection& selection, bool wait_for_listener) {
  using Out = std::expected<services::IngressStream, ServiceAccessError>;
  // At most two passes: the first open failure leads to a retry, and after the second one retry()
  // answers false and ends the loop. If the selection was already retried through reselect(),
  // there is only one pass.
  for (;;) {
    auto attempt = open_once(streams, selection.environment_id, selection.port,
                             selection.scope.tenant, wait_for_listener);
    auto bounded = co_await selection.context->run(std::move(attempt));
    // The context ended the attempt or failed it, so no new selection is tried.
    if (!bounded) {
      Out failed = std::unexpected(ServiceAccessError{std::move(bounded.error())});
      co_return failed;
    }
    if (*bounded) {
      Out opened(std::move(**bounded));
      co_return opened;
    }
    IngressOpenError open = std::move(bounded->error());
    if (final_open_error(open)) {
      Out refused = std::unexpected(ServiceAccessError{std::move(open)});
      co_return refused;
    }
    auto again = co_await retry(managed, selection);
    if (!again) {
      Out failed = std::unexpected(ServiceAccessError{std::move(again.error())});
      co_return failed;
    }
    // No retry is left: the caller gets the error of the latest open attempt.
    if (!*again) {
      Out failed = std::unexpected(ServiceAccessError{std::move(open)});
      co_return failed;
    }
  }
}

}  // namespace access

// ---- Preparation ----

asio::awaitable<Prepared> prepare_data(const AgentApi& api, RequestHead& head, std::string tenant,
                                       const AccessRequest& request) {
  Prepared prepared;
  auto scope = ManagedService::binding_scope(tenant, request.target);
  if (!scope) {
    prepared.outcome = std::unexpected(std::move(scope.error()));
    co_return prepared;
  }
  auto notice = BindingNotice::make(*scope);
  if (!notice) {
    prepared.outcome = std::unexpected(std::move(notice.error()));
    co_return prepared;
  }
  // Stored before the selection starts, so that a refusal from here on can still name the binding
  // in its headers; earlier failures leave it empty.
  prepared.notice = std::move(*notice);
  auto selected = co_await access::select(api.managed(), std::move(*scope), api.new_context(),
                                          request.port, request.websocket);
  if (!selected) {
    prepared.outcome = std::unexpected(std::move(selected.error()));
    co_return prepared;
  }
  auto uri = selected->forwarding_uri(request.path_and_query);
  if (!uri) {
    prepared.outcome = std::unexpected(std::move(uri.error()));
    co_return prepared;
  }
  // The head changes only once everything has succeeded; each failure above leaves the client's
  // target in place.
  head.target(*uri);
  // The client's path is kept beside the selection, because the forwarding path must be built anew
  // when environment or port change.
  prepared.outcome = SelectionRetry{std::move(*selected), request.path_and_query};
  co_return prepared;
}

// ---- One managed request ----

asio::awaitable<AgentResult<bool>> ManagedAccess::reselect() {
  // Shares its single retry with connect_service(). The request head is not touched: after true,
  // forwarding_uri() gives the path for the new selection, while the head still holds the old one.
  co_return co_await access::retry(api->managed(), retry.selection);
}

AgentResult<std::string> ManagedAccess::forwarding_uri() const {
  return retry.selection.forwarding_uri(retry.uri);
}

asio::awaitable<std::expected<services::IngressStream, ServiceAccessError>>
ManagedAccess::connect_service(const services::EnvironmentStreams& streams,
                               bool wait_for_listener) {
  co_return co_await access::connect_service_inner(api->managed(), streams, retry.selection,
                                                   wait_for_listener);
}

std::shared_ptr<const AgentApi> agent_api_of(const services::FamilyTable& families) {
  // A missing probe and a probe of another type both give null here, which prepare_managed answers
  // with 404.
  const auto* probe = dynamic_cast<const AgentProbe*>(families.dispatch_probe());
  return probe != nullptr ? probe->api() : nullptr;
}

asio::awaitable<std::expected<ManagedAccess, Reply>> prepare_managed(
    const services::FamilyTable& families, const auth::IngressAuthenticator& authenticator,
    RequestHead& head, bool tls) {
  using Out = std::expected<ManagedAccess, Reply>;
  // The order decides which refusal a caller sees: TLS comes before credentials are looked at, and
  // authentication before parsing, so an unauthenticated caller gets the gate's reply and no
  // details about its target.
  if (!tls) co_return Out(std::unexpect, pipeline::tls_required());
  auto api = agent_api_of(families);
  if (!api)
    co_return Out(std::unexpect, pipeline::response_text(404, "managed access is disabled"));
  auto gate = co_await pipeline::authenticate_managed(authenticator, head, nullptr);
  if (!gate) co_return Out(std::unexpect, std::move(gate.error()));
  auto parsed = AccessRequest::parse(head);
  // The outer optional is empty for a foreign path; the inner result, checked next, holds the
  // parse error of a managed one.
  if (!parsed) co_return Out(std::unexpect, pipeline::plain(404, "route not found"));
  if (!*parsed) co_return Out(std::unexpect, agent_error_answer(parsed->error()));
  Prepared prepared = co_await prepare_data(*api, head, gate->tenant_id, **parsed);
  if (!prepared.outcome) {
    Reply refused = agent_error_answer(prepared.outcome.error());
    if (prepared.notice) prepared.notice->apply(refused);
    co_return Out(std::unexpect, std::move(refused));
  }
  // The notice can be dereferenced because prepare_data sets it before it can reach a successful
  // outcome. Moving the API pointer in keeps the API alive as long as the access that uses it.
  ManagedAccess access{std::move(api), std::move(*gate), std::move(*prepared.notice),
                       std::move(*prepared.outcome)};
  co_return Out(std::move(access));
}

// ---- Dispatch probe ----

void AgentProbe::probe(const RequestHead& head, const pipeline::RequestView& view,
                       pipeline::DispatchInputs& inputs) const {
  inputs.has_agent_api = api_ != nullptr;
  inputs.agent_api_path = AgentApi::matches(view.path);
  auto parsed = AccessRequest::parse(head);
  if (!parsed) {
    inputs.managed = pipeline::ManagedProbe::NotManaged;
  } else {
    // A malformed request on a managed path is still marked as belonging here, distinct from
    // NotManaged.
    inputs.managed = *parsed ? pipeline::ManagedProbe::Managed : pipeline::ManagedProbe::ParseError;
  }
}

}  // namespace qor::ingress::agent
