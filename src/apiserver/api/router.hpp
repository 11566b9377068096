#pragma once
// The router: authenticates, normalises the path, sends the request to one
// handler of the route table, reading the body at the table's step. Routes
// whose handler is not given answer Unimplemented "not implemented yet".
// Includes the HTTP/1.1 server header.

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "apiserver/api/routes.hpp"
#include "apiserver/api/serve.hpp"
#include "apiserver/common/call_context.hpp"

namespace qor::apiserver::api {

struct Caller {
  std::string tenant_id;
  bool admin = false;
};

// Who is calling; a failure is answered as it is (401 or 503).
class Authenticator {
 public:
  virtual ~Authenticator() = default;
  // The caller when it is known at once (for example from a cache), with no
  // wait and no control-plane call; nothing sends the request on to
  // `authenticate`. By default nobody is known at once.
  virtual std::optional<Caller> known(const net::http1::RequestHead& /*head*/) {
    return std::nullopt;
  }
  virtual boost::asio::awaitable<std::expected<Caller, control::convert::Status>> authenticate(
      const net::http1::RequestHead& head, std::string_view request_id) = 0;
  // The same for the request `context`, whose span is the parent of any
  // control-plane call the check makes. By default the check above.
  virtual boost::asio::awaitable<std::expected<Caller, control::convert::Status>> authenticate(
      const net::http1::RequestHead& head, const CallContext& context) {
    co_return co_await authenticate(head, std::string_view(context.request_id));
  }
};

// Everything a handler gets from the router.
struct RouteRequest {
  net::http1::Exchange& exchange;
  std::string_view request_id;
  const Caller& caller;
  const Match& match;
  const std::map<std::string, std::string>& query;
  bool stream_wanted = false;
  std::string operation_request_id;  // "x-qor-request-id", trimmed
  nlohmann::json body;               // second-group rows: the parsed body
  // The request's span and id, for the control-plane calls of the handler.
  CallContext context;
  // Set by a handler that streams its answer: the response it returns is
  // then the head, and this writes the body after the head went out.
  BodyWriter stream;
  std::string body_text;  // the key routes: the body as received
};

using RouteHandler =
    std::function<boost::asio::awaitable<net::http1::Response>(RouteRequest& request)>;

class TableRouter final : public Router {
 public:
  TableRouter(std::shared_ptr<Authenticator> auth, std::map<Route, RouteHandler> handlers)
      : auth_(std::move(auth)), handlers_(std::move(handlers)) {}
  // The whole response; a streamed answer is cut to its head.
  boost::asio::awaitable<net::http1::Response> handle(
      net::http1::Exchange& exchange, std::string_view request_id,
      const observability::trace::Trace& span) override;
  boost::asio::awaitable<Answer> answer(net::http1::Exchange& exchange, std::string_view request_id,
                                        const observability::trace::Trace& span) override;

 private:
  // Everything after the caller is known at once (`known`) or not; `matched`
  // is the route already matched for the request's path, if it was.
  boost::asio::awaitable<Answer> route(net::http1::Exchange& exchange, std::string_view request_id,
                                       const observability::trace::Trace& span,
                                       std::optional<Caller> known, std::optional<Match> matched);

  std::shared_ptr<Authenticator> auth_;
  std::map<Route, RouteHandler> handlers_;
};

}  // namespace qor::apiserver::api
