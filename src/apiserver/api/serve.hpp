#pragma once
// The request pipeline as the HTTP/1.1 server sees it: opens the request's
// server span (continuing the caller's W3C trace), fixes the request id,
// hands the request to the router, records the status on the span, echoes
// the id on the answer and logs one completion event. Includes the HTTP/1.1 server header.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string_view>

#include "net/http1/server.hpp"
#include "observability/trace.hpp"

namespace qor::apiserver::api {

// Writes a body whose end is not known when the head goes out (an event
// stream), in chunks through the exchange, after the pipeline has sent the
// head. It returns when the body is complete (true: the pipeline ends it)
// or broke off (false: the body is left unterminated, so the client sees it
// end abnormally, and the connection closes).
using BodyWriter = std::function<boost::asio::awaitable<bool>(net::http1::Exchange&)>;

// A router's answer: a whole response, or the head of a streamed one with
// the writer of its body.
struct Answer {
  net::http1::Response response;
  BodyWriter stream;  // empty: `response` is the whole answer
};

// What the pipeline calls per request. The request id and the request's span
// are passed explicitly: every handler and control-plane call of the request
// uses the id, and opens its spans under that span.
class Router {
 public:
  virtual ~Router() = default;
  // A whole response.
  virtual boost::asio::awaitable<net::http1::Response> handle(
      net::http1::Exchange& exchange, std::string_view request_id,
      const observability::trace::Trace& span) = 0;
  // The answer, streamed or whole; by default the whole response of `handle`.
  virtual boost::asio::awaitable<Answer> answer(net::http1::Exchange& exchange,
                                                std::string_view request_id,
                                                const observability::trace::Trace& span);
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

}  // namespace qor::apiserver::api
