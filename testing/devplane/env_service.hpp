#pragma once
// The small HTTP service of one simulated environment, behind the node
// relay. Every request is answered 200 "environment {id}\n" (its body, if
// any, is read first), except:
//   GET /echo with a WebSocket upgrade   a WebSocket that sends every message back;
//   GET / with a WebSocket upgrade       the scripted agent server of
//                                        agent_server.hpp, which learns of its
//                                        environment from `agent_context`;
//   any method on /headers               200 with the request head as received
//                                        (and an "x-qor-error-code" of its own);
//   POST /body                           200 with the request body sent back;
//   GET /truncated                       a head announcing 100000 bytes, 1000 of
//                                        them, then the connection closes;
//   GET /chunked                         200 with a chunked body of two chunks,
//                                        "Transfer-Encoding: gzip, chunked" when
//                                        asked with "x-coding: gzip";
//   GET /not-modified                    304 with "Content-Length: 11" and an ETag;
//   GET /no-content                      204.
// Every request it reads is noted (see take_received_requests).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "testing/devplane/agent_server.hpp"

namespace qor::testing {

// The requests the service of environment `id` has read since the last
// call, oldest first, one line each: "METHOD TARGET host=H cl=L te=T body=N"
// (each header's values joined with "|", "-" when absent; N the body size).
std::vector<std::string> take_received_requests(const std::string& id);

// How many request heads the service of environment `id` has read so far,
// counted before their bodies are read.
std::size_t heads_received(const std::string& id);

boost::asio::awaitable<void> serve_environment_connection(
    boost::asio::ip::tcp::socket socket, std::string id,
    std::function<AgentServerContext()> agent_context = {});

}  // namespace qor::testing
