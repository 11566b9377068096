#pragma once
// The small HTTP service of one simulated environment, behind the node
// relay. Every request is answered 200 "environment {id}\n" (its body, if
// any, is read first), except:
//   GET /echo with a WebSocket upgrade   a WebSocket that sends every message back;
//   any method on /headers               200 with the request head as received
//                                        (and an "x-qor-error-code" of its own);
//   POST /body                           200 with the request body sent back;
//   GET /truncated                       a head announcing 100000 bytes, 1000 of
//                                        them, then the connection closes.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>

namespace qor::testing {

boost::asio::awaitable<void> serve_environment_connection(boost::asio::ip::tcp::socket socket,
                                                          std::string id);

}  // namespace qor::testing
