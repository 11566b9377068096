#include "apiserver/api/router.hpp"

#include "apiserver/api/body.hpp"
#include "apiserver/api/envelopes.hpp"
#include "apiserver/api/pipeline.hpp"
#include "async/ready.hpp"
#include "core/unicode.hpp"

namespace qor::apiserver::api {

namespace {
using control::convert::Status;
using net::grpc::StatusCode;

net::http1::Response refuse(StatusCode code, std::string message, std::string_view request_id,
                            bool write) {
  return error_response(Status{code, std::move(message), {}, {}}, request_id, std::nullopt,
                        std::nullopt, write);
}
}  // namespace

boost::asio::awaitable<net::http1::Response> TableRouter::handle(
    net::http1::Exchange& exchange, std::string_view request_id,
    const observability::trace::Trace& span) {
  Answer whole = co_await answer(exchange, request_id, span);
  co_return std::move(whole.response);
}

// A route-not-found answer to a caller known at once, with no body to read,
// is made here without the routing coroutine: its frame (the route request,
// the caller, the body) is too large for the thread's cache of frames and
// would be taken from the heap for every such request; the one that hands the
// answer over holds the answer alone.
boost::asio::awaitable<Answer> TableRouter::answer(net::http1::Exchange& exchange,
                                                   std::string_view request_id,
                                                   const observability::trace::Trace& span) {
  const auto& head = exchange.head();
  auto known = auth_->known(head);
  std::optional<Match> matched;
  if (known && exchange.body_done()) {
    if (const auto path = normalise_path(target_path(head.target()))) {
      matched = match_route(head.method_string(), *path);
      if (matched->route == Route::NotFound) {
        return async::ready(
            Answer{refuse(StatusCode::NotFound, "route not found", request_id, false)});
      }
    }
  }
  return route(exchange, request_id, span, std::move(known), std::move(matched));
}

boost::asio::awaitable<Answer> TableRouter::route(net::http1::Exchange& exchange,
                                                  std::string_view request_id,
                                                  const observability::trace::Trace& span,
                                                  std::optional<Caller> known,
                                                  std::optional<Match> matched) {
  const auto& head = exchange.head();
  std::expected<Caller, control::convert::Status> caller;
  if (known) {
    caller = std::move(*known);
  } else {
    const auto context = CallContext::of(span, std::string(request_id));
    caller = co_await auth_->authenticate(head, context);
  }
  if (!caller) {
    Answer refused{
        error_response(std::move(caller.error()), request_id, std::nullopt, std::nullopt, false)};
    co_return refused;
  }
  const std::string_view target = head.target();
  const std::string method(head.method_string());
  if (!matched) {
    auto path = normalise_path(target_path(target));
    if (!path) {
      Answer refused{
          error_response(std::move(path.error()), request_id, std::nullopt, std::nullopt, false)};
      co_return refused;
    }
    matched = match_route(method, *path);
  }
  const Match match = std::move(*matched);
  if (match.route == Route::NotFound && exchange.body_done()) {
    // No route and nothing to read: the answer below, without the request
    // that no handler will see (no administrator gate or body read stands
    // before it for this row).
    Answer refused{refuse(StatusCode::NotFound, "route not found", request_id, false)};
    co_return refused;
  }

  const auto question = target.find('?');
  const auto query = parse_query(question == std::string_view::npos ? std::string_view()
                                                                    : target.substr(question + 1));
  RouteRequest request{exchange, request_id, *caller,
                       match,    query,      false,
                       {},       {},         CallContext::of(span, std::string(request_id)),
                       {}};
  request.stream_wanted = stream_wanted(header(head, "accept"));
  if (auto op = header(head, "x-qor-request-id")) {
    request.operation_request_id = std::string(core::unicode::trim(*op));
  }

  // The administrator gate comes before any body and any control-plane call.
  if (match.admin && !caller->admin) {
    Answer refused{refuse(StatusCode::PermissionDenied, "administrator required", request_id,
                          match.admin_refusal_writes)};
    co_return refused;
  }
  if (!match.before_body || match.route == Route::KeyAdministration) {
    const auto limit = match.route == Route::KeyAdministration ? kKeyBodyLimit : kBodyLimit;
    std::expected<BodyText, control::convert::Status> value;
    if (exchange.body_done()) {
      // Nothing to read (most requests): what reading gives for an empty
      // body, without the reader's coroutines.
      value = BodyText{nlohmann::json::object(), {}};
    } else {
      value = co_await body_text(exchange, limit);
    }
    if (!value) {
      Answer refused{
          error_response(std::move(value.error()), request_id, std::nullopt, std::nullopt, false)};
      co_return refused;
    }
    request.body = std::move(value->value);
    // The key body reader refuses a member given twice, which the parsed
    // value no longer shows.
    if (match.route == Route::KeyAdministration) request.body_text = std::move(value->text);
  }
  if (match.route == Route::NotFound) {
    Answer refused{refuse(StatusCode::NotFound, "route not found", request_id, false)};
    co_return refused;
  }
  if (match.route == Route::Snapshot && method == "DELETE" &&
      request.operation_request_id.empty()) {
    Answer refused{
        refuse(StatusCode::InvalidArgument, "snapshot request ID required", request_id, false)};
    co_return refused;
  }
  auto it = handlers_.find(match.route);
  if (it == handlers_.end()) {
    Answer refused{refuse(StatusCode::Unimplemented, "not implemented yet", request_id, false)};
    co_return refused;
  }
  auto response = co_await it->second(request);
  Answer out{std::move(response), std::move(request.stream)};
  co_return out;
}

}  // namespace qor::apiserver::api
