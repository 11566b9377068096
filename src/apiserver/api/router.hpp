#pragma once
// The router: authenticates, normalises the path, sends the request to one
// handler of the route table, reading the body at the table's step. Routes
// whose handler is not given answer Unimplemented "not implemented yet".
// Includes the HTTP/1.1 server header.

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "apiserver/api/routes.hpp"
#include "apiserver/api/serve.hpp"

namespace qor::apiserver::http {

struct Caller {
  std::string tenant_id;
  bool admin = false;
};

// Who is calling; a failure is answered as it is (401 or 503).
class Authenticator {
 public:
  virtual ~Authenticator() = default;
  virtual boost::asio::awaitable<std::expected<Caller, control::convert::Status>> authenticate(
      const net::http1::RequestHead& head, std::string_view request_id) = 0;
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
  std::string body_text;             // the key routes: the body as received
};

using RouteHandler =
    std::function<boost::asio::awaitable<net::http1::Response>(RouteRequest& request)>;

class TableRouter final : public Router {
 public:
  TableRouter(std::shared_ptr<Authenticator> auth, std::map<Route, RouteHandler> handlers)
      : auth_(std::move(auth)), handlers_(std::move(handlers)) {}
  boost::asio::awaitable<net::http1::Response> handle(net::http1::Exchange& exchange,
                                                      std::string_view request_id) override;

 private:
  std::shared_ptr<Authenticator> auth_;
  std::map<Route, RouteHandler> handlers_;
};

}  // namespace qor::apiserver::http
