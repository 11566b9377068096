#pragma once
// The request pipeline as the HTTP/1.1 server sees it: opens the request's
// server span (continuing the caller's W3C trace), fixes the request id,
// hands the request to the router, records the status on the span, echoes
// the id on the answer and logs one completion event. Includes the HTTP/1.1 server header.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string_view>

#include "net/http1/server.hpp"
#include "observability/trace.hpp"

namespace qor::apiserver::http {

// What the pipeline calls per request; answers with a whole response. The
// request id and the request's span are passed explicitly: every handler and
// control-plane call of the request uses the id, and opens its spans under
// that span.
class Router {
 public:
  virtual ~Router() = default;
  virtual boost::asio::awaitable<net::http1::Response> handle(
      net::http1::Exchange& exchange, std::string_view request_id,
      const observability::trace::Trace& span) = 0;
};

class Pipeline final : public net::http1::Handler {
 public:
  explicit Pipeline(std::shared_ptr<Router> router) : router_(std::move(router)) {}
  boost::asio::awaitable<void> serve(net::http1::Exchange& exchange) override;

 private:
  std::shared_ptr<Router> router_;
};

// The raw path of a request target: no query, no percent-decoding; "/" when
// empty, the empty text for a target without a path (authority form).
std::string_view target_path(std::string_view target);

}  // namespace qor::apiserver::http
