#pragma once
// One request on a server connection: its head read and checked, a refusal
// for what cannot be served, and the exchange through which the handler
// reads the body and answers. Internal to the HTTP/1.1 server.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <memory>

#include "net/http1/server.hpp"
#include "net/http1/server_registry.hpp"

namespace qor::net::http1::detail {

// The handler a request goes to, and why reading its head failed when that
// was not a clean end. One reference for both: a request's frame is kept
// small enough for the thread's recycled frame blocks.
// `read_at` is the clock reading the connection took when the turn began:
// the request's time of arrival when its head had already arrived by then.
struct RequestTurn {
  Handler& handler;
  ErrorCode failure;
  std::chrono::steady_clock::time_point read_at;
};

// Reads one request head and lets the handler answer; whether the
// connection stays open for another request.
boost::asio::awaitable<bool> serve_request(const std::shared_ptr<Server::Connection>& conn,
                                           boost::beast::flat_buffer& buffer, RequestTurn& turn);

}  // namespace qor::net::http1::detail
