#include "testing/devplane/env_service.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "async/race.hpp"
#include "async/tokens.hpp"
#include "testing/devplane/agent_server.hpp"
#include "testing/websocket/echo_loop.hpp"

namespace qor::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace websocket_echo = qor::testing::ws_echo;
using tcp = asio::ip::tcp;

namespace {

using qor::async::kTuple;

asio::awaitable<void> echo_websocket(tcp::socket socket, http::request<http::string_body> request) {
  websocket::stream<tcp::socket> ws(std::move(socket));
  auto [aec] = co_await ws.async_accept(request, kTuple);
  if (aec) co_return;
  co_await websocket_echo::echo_until_closed(ws);
}

std::mutex received_mutex;
std::map<std::string, std::vector<std::string>> received;
std::map<std::string, std::size_t> heads;  // request heads read, bodies or not

std::string values(const http::request<http::string_body>& request, http::field name) {
  std::string out;
  for (auto it = request.find(name); it != request.end() && it->name() == name; ++it) {
    if (!out.empty()) out.push_back('|');
    out.append(it->value());
  }
  return out.empty() ? std::string("-") : out;
}

void note(const std::string& id, const http::request<http::string_body>& request) {
  std::string line(request.method_string());
  line += " " + std::string(request.target());
  line += " host=" + values(request, http::field::host);
  line += " cl=" + values(request, http::field::content_length);
  line += " te=" + values(request, http::field::transfer_encoding);
  line += " body=" + std::to_string(request.body().size());
  std::lock_guard lock(received_mutex);
  received[id].push_back(std::move(line));
}

// True once the peer has closed its end of `socket` (or it failed); waits
// until then. A request the peer sends meanwhile is left unread, and the
// wait then lasts until it is cancelled.
asio::awaitable<bool> peer_closed(tcp::socket& socket) {
  auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, kTuple);
  if (!ec) {
    char byte = 0;
    const auto n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))) {
      asio::steady_timer never(co_await asio::this_coro::executor,
                               std::chrono::steady_clock::time_point::max());
      auto [nec] = co_await never.async_wait(kTuple);
      (void)nec;
      co_return false;
    }
  }
  co_return true;
}

asio::awaitable<bool> held(std::chrono::milliseconds span) {
  asio::steady_timer hold(co_await asio::this_coro::executor, span);
  auto [ec] = co_await hold.async_wait(kTuple);
  co_return !ec;
}

// A header's value as a decimal number, `fallback` when absent or not one.
std::uint64_t number_header(const http::request<http::string_body>& request, std::string_view name,
                            std::uint64_t fallback) {
  const auto text = request[name];
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() ? value : fallback;
}

}  // namespace

std::size_t heads_received(const std::string& id) {
  std::lock_guard lock(received_mutex);
  auto it = heads.find(id);
  return it == heads.end() ? 0 : it->second;
}

std::vector<std::string> take_received_requests(const std::string& id) {
  std::lock_guard lock(received_mutex);
  auto it = received.find(id);
  if (it == received.end()) return {};
  auto out = std::move(it->second);
  received.erase(it);
  return out;
}

asio::awaitable<void> serve_environment_connection(
    tcp::socket socket, std::string id, std::function<AgentServerContext()> agent_context) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(16 * 1024 * 1024);
    auto [hec, hn] = co_await http::async_read_header(socket, buffer, parser, kTuple);
    if (hec) co_return;
    {
      std::lock_guard lock(received_mutex);
      ++heads[id];
    }
    auto [ec, n] = co_await http::async_read(socket, buffer, parser, kTuple);
    if (ec) co_return;
    auto request = parser.release();
    note(id, request);
    const std::string_view target = request.target();
    const std::string_view path = target.substr(0, target.find('?'));
    if (websocket::is_upgrade(request) && path == "/") {
      AgentServerContext context;
      if (agent_context) context = agent_context();
      co_await scripted_agent_server(std::move(socket), std::move(request), std::move(context));
      co_return;
    }
    if (websocket::is_upgrade(request) && path == "/echo") {
      co_await echo_websocket(std::move(socket), std::move(request));
      co_return;
    }
    if (path == "/truncated") {
      std::string cut =
          "HTTP/1.1 200 OK\r\ncontent-length: 100000\r\n\r\n" + std::string(1000, 't');
      auto written = co_await asio::async_write(socket, asio::buffer(cut), kTuple);
      (void)written;
      co_return;
    }
    if (path == "/slow-body") {
      // The head and the first 1000 of 100000 body bytes at once, the rest
      // after "x-hold-ms" (at most 10 s, 3 s by default); the status from
      // "x-status".
      const auto status = number_header(request, "x-status", 200);
      const auto hold_ms =
          std::min<std::uint64_t>(number_header(request, "x-hold-ms", 3000), 10000);
      std::string head = "HTTP/1.1 " + std::to_string(status) +
                         " Slow\r\ncontent-type: text/plain\r\ncontent-length: 100000\r\n\r\n" +
                         std::string(1000, 'f');
      auto [wec, written] = co_await asio::async_write(socket, asio::buffer(head), kTuple);
      (void)written;
      if (wec) co_return;
      // The hold ends early when the peer closes: the ingress cuts an answer
      // off by closing the connection, the rest can then no longer arrive,
      // and a hold that went on would keep this connection, and a test that
      // stops the service, waiting for nothing.
      const auto ended = co_await qor::async::first_of(held(std::chrono::milliseconds(hold_ms)),
                                                       peer_closed(socket));
      if (ended.index() == 1) co_return;
      const std::string rest(99000, 'l');
      auto [tec, tail] = co_await asio::async_write(socket, asio::buffer(rest), kTuple);
      (void)tail;
      if (tec || !request.keep_alive()) co_return;
      continue;
    }
    if (path == "/chunked") {
      const bool gzip = request["x-coding"] == "gzip";
      std::string framed = "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\ntransfer-encoding: ";
      framed += gzip ? "gzip, chunked" : "chunked";
      framed += "\r\n\r\n6\r\nfirst \r\n6\r\nsecond\r\n0\r\n\r\n";
      auto [wec, written] = co_await asio::async_write(socket, asio::buffer(framed), kTuple);
      (void)written;
      if (wec || !request.keep_alive()) co_return;
      continue;
    }
    if (path == "/not-modified" || path == "/no-content") {
      std::string head =
          path == "/no-content"
              ? "HTTP/1.1 204 No Content\r\nx-env: " + id + "\r\n\r\n"
              : "HTTP/1.1 304 Not Modified\r\netag: \"v1\"\r\ncontent-length: 11\r\n\r\n";
      auto [wec, written] = co_await asio::async_write(socket, asio::buffer(head), kTuple);
      (void)written;
      if (wec || !request.keep_alive()) co_return;
      continue;
    }
    http::response<http::string_body> answer{http::status::ok, request.version()};
    answer.set(http::field::content_type, "text/plain");
    if (path == "/headers") {
      std::ostringstream head;
      head << request.base();
      answer.body() = head.str();
      answer.set("x-qor-error-code", "FROM_ENVIRONMENT");
    } else if (path == "/body" && request.method() == http::verb::post) {
      answer.body() = request.body();
    } else {
      answer.body() = "environment " + id + "\n";
    }
    answer.keep_alive(request.keep_alive());
    answer.prepare_payload();
    boost::system::error_code wec;
    if (request.method() == http::verb::head) {
      // The head alone, with the length a GET's body would have.
      http::response_serializer<http::string_body> serializer(answer);
      std::tie(wec, std::ignore) = co_await http::async_write_header(socket, serializer, kTuple);
    } else {
      std::tie(wec, std::ignore) = co_await http::async_write(socket, answer, kTuple);
    }
    if (wec || !request.keep_alive()) co_return;
  }
}

}  // namespace qor::testing
