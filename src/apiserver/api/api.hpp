#pragma once
// What an API connection hands each request to: the management API. The
// connection owns the socket; the API reads the body on demand and returns
// one response. Includes Beast's message types: include it only where
// requests are served or answered.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <system_error>

namespace qor::apiserver::http {

using Response = boost::beast::http::response<boost::beast::http::string_body>;
using RequestHead = boost::beast::http::request_header<>;

// The body of one request, read by the handler as far as it needs.
class RequestBody {
 public:
  virtual ~RequestBody() = default;
  // Reads up to `buffer.size()` bytes of the body; 0 at its end.
  virtual boost::asio::awaitable<std::expected<std::size_t, boost::system::error_code>> read_some(
      std::span<char> buffer) = 0;
};

struct Request {
  RequestHead head;
  RequestBody& body;
};

// The management API as the connection tasks see it: shared by all of them,
// called once per request, never fails the connection.
class Api {
 public:
  virtual ~Api() = default;
  virtual boost::asio::awaitable<Response> serve(Request& request) = 0;
};

// The API that answers every request with the management API's own 404
// "route not found" error envelope, after reading and discarding the body.
std::shared_ptr<Api> route_not_found_api();

}  // namespace qor::apiserver::http
