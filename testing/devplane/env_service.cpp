#include "testing/devplane/env_service.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <sstream>

#include "testing/websocket/echo_loop.hpp"

namespace qor::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace websocket_echo = qor::testing::ws_echo;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> echo_websocket(tcp::socket socket, http::request<http::string_body> request) {
  websocket::stream<tcp::socket> ws(std::move(socket));
  auto [aec] = co_await ws.async_accept(request, kAsTuple);
  if (aec) co_return;
  co_await websocket_echo::echo_until_closed(ws);
}

}  // namespace

asio::awaitable<void> serve_environment_connection(tcp::socket socket, std::string id) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(16 * 1024 * 1024);
    auto [ec, n] = co_await http::async_read(socket, buffer, parser, kAsTuple);
    if (ec) co_return;
    auto request = parser.release();
    const std::string_view target = request.target();
    const std::string_view path = target.substr(0, target.find('?'));
    if (websocket::is_upgrade(request) && path == "/echo") {
      co_await echo_websocket(std::move(socket), std::move(request));
      co_return;
    }
    if (path == "/truncated") {
      std::string cut = "HTTP/1.1 200 OK\r\ncontent-length: 100000\r\n\r\n" + std::string(1000, 't');
      auto written = co_await asio::async_write(socket, asio::buffer(cut), kAsTuple);
      (void)written;
      co_return;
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
    auto [wec, written] = co_await http::async_write(socket, answer, kAsTuple);
    if (wec || !request.keep_alive()) co_return;
  }
}

}  // namespace qor::testing
