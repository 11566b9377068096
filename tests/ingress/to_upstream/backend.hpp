/*
 * Accepts connections in a coroutine started by the constructor and gives each one a coroutine of
 * its own, which answers requests in a loop until the peer leaves or the chosen path ends the
 * connection. Nothing happens until the context behind the given executor is run. Returning from
 * serve() is how a connection gets closed, because the socket belongs to that coroutine. The
 * counters live in a shared state that each connection holds too, so connections may outlast the
 * backend object.
 */
#pragma once
// A scripted HTTP/1.1 backend on loopback for forwarding tests. The path of
// each request picks its behaviour:
//   /ok          reads the body, answers 200 "conn=<n>" (n: the connection's number)
//   /close?v=X   answers 200 with "Connection: X" (%20 for a blank); closes when X holds "close"
//   /big         answers 200 with a 4 MiB body
//   /early       answers 200 "early" at once, then reads (and drops) the body
//   /slow        answers 200 after 400 ms
//   .../headers  answers 200 with the request head as its body, plus
//                hop-by-hop and reserved headers that must not reach a client
//   /truncated   announces 100 body bytes, sends 10 and closes
//   /upgrade?v=X answers 101 with "Upgrade: X", then echoes bytes until EOF
//   /hangup      answers 200 keep-alive, then closes the idle connection after 50 ms
//   /nobody      answers 204
//   anything else: 404

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <memory>
#include <string>

namespace qor::ingress::to_upstream::testing {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

class ScriptedBackend {
 public:
  // Port 0 lets the system pick a free port, so several backends can run side by side; port() and
  // origin() report the one chosen.
  explicit ScriptedBackend(asio::any_io_executor ex)
      : acceptor_(asio::make_strand(ex), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(acceptor_.get_executor(), accept(state_, &acceptor_), asio::detached);
  }
  // Closing makes the pending accept complete with an error, which ends the accept loop.
  // Connections already accepted are not closed by this and run on until their own end.
  ~ScriptedBackend() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string origin() const { return fmt::format("http://127.0.0.1:{}", port()); }
  // Counts all connections ever accepted and never falls, so a test can tell a reused connection
  // from a new one.
  int connections() const { return state_->accepted.load(); }
  // Connections accepted and not yet closed by either side.
  int open_connections() const { return state_->open.load(); }

 private:
  // Atomic, because a test may read the counters from another thread than the one running the
  // coroutines.
  struct State {
    std::atomic<int> accepted{0};
    std::atomic<int> open{0};
  };

  static asio::awaitable<void> accept(std::shared_ptr<State> state, tcp::acceptor* acceptor) {
    for (;;) {
      auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // The number is taken after counting, so the first connection is 1. Two /ok answers of
      // "conn=1" mean that both requests used the same connection.
      const int n = ++state->accepted;
      auto ex = asio::make_strand(acceptor->get_executor());
      asio::co_spawn(ex, serve_counted(state, tcp::socket(std::move(socket)), n), asio::detached);
    }
  }

  // Finds the value only when v is the first parameter, and takes everything up to the end of the
  // target. "/close?v=keep-alive,%20close" gives "keep-alive, close"; other escapes stay as they
  // are, and a target without "?v=" gives an empty string.
  static std::string query_value(std::string_view target) {
    auto q = target.find("?v=");
    if (q == std::string_view::npos) return {};
    // "%20" stands for a blank.
    std::string v(target.substr(q + 3));
    for (auto at = v.find("%20"); at != std::string::npos; at = v.find("%20"))
      v.replace(at, 3, " ");
    return v;
  }

  // Ignores case and looks for the text anywhere, so "Keep-Alive, Close" counts, and so would
  // "closed". The cast to unsigned char is needed because tolower is undefined for negative
  // values.
  static bool holds_close(std::string v) {
    for (auto& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return v.find("close") != std::string::npos;
  }

  // Suspends only the calling coroutine, so other connections are served meanwhile. A cancelled
  // wait simply returns early instead of throwing.
  static asio::awaitable<void> pause(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  }

  // Counted open until it ends, however it ends.
  static asio::awaitable<void> serve_counted(std::shared_ptr<State> state, tcp::socket socket,
                                             int number) {
    // The destructor does the counting down, so it also happens on an exception or when the
    // suspended coroutine is destroyed. On a normal return, serve() has already closed its socket
    // by the time the count falls.
    struct Open {
      std::shared_ptr<State> state;
      explicit Open(std::shared_ptr<State> s) : state(std::move(s)) { ++state->open; }
      ~Open() { --state->open; }
    } open(std::move(state));
    co_await serve(std::move(socket), number);
  }

  static asio::awaitable<void> serve(tcp::socket socket, int number) {
    constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
    // Kept across requests: a read may take in bytes beyond the current request, and these must be
    // there for the next one or for the upgrade echo.
    boost::beast::flat_buffer buffer;
    for (;;) {
      // A parser handles a single message, so each request gets a new one.
      bhttp::request_parser<bhttp::string_body> parser;
      // Beast's default limit for request bodies is 1 MiB; a larger upload would otherwise fail in
      // the body read and end the connection.
      parser.body_limit(64 * 1024 * 1024);
      // The head is read apart from the body so that /early can answer before the body has
      // arrived. An error here is also the normal way out, when the client closes between
      // requests.
      auto [hec, hn] = co_await bhttp::async_read_header(socket, buffer, parser, tuple);
      if (hec) co_return;
      const std::string target(parser.get().target());
      const std::string path = target.substr(0, target.find('?'));
      std::string head;
      if (path == "/early") {
        co_await write(socket, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nearly");
        // The body must still be read off the connection, or its bytes would be taken for the head
        // of the next request.
        auto [bec, bn] = co_await bhttp::async_read(socket, buffer, parser, tuple);
        if (bec) co_return;
        continue;
      }
      auto [bec, bn] = co_await bhttp::async_read(socket, buffer, parser, tuple);
      if (bec) co_return;
      const auto& req = parser.get();
      if (path == "/ok") {
        const std::string body = fmt::format("conn={}", number);
        co_await write(socket, fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}",
                                           body.size(), body));
        // Follows the client's wish: a request with "Connection: close" ends the connection after
        // the answer.
        if (!req.keep_alive()) co_return;
      } else if (path == "/close") {
        const std::string v = query_value(target);
        co_await write(
            socket,
            fmt::format("HTTP/1.1 200 OK\r\nConnection: {}\r\nContent-Length: 1\r\n\r\nx", v));
        // The answer's own header decides here, not the request's. With v=keep-alive the
        // connection stays open for the next request.
        if (holds_close(v)) co_return;
      } else if (path == "/big") {
        co_await write(socket, "HTTP/1.1 200 OK\r\nContent-Length: 4194304\r\n\r\n");
        const std::string chunk(65536, 'b');
        // 64 chunks of 65536 bytes make the announced 4194304. The writes are made directly, not
        // through write(), so that a client leaving midway is noticed and stops the loop.
        for (int i = 0; i < 64; ++i) {
          auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(chunk), tuple);
          if (wec) co_return;
        }
      } else if (path == "/slow") {
        co_await pause(std::chrono::milliseconds(400));
        co_await write(socket, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nslow");
      } else if (path.ends_with("/headers")) {
        // The body repeats the request as it arrived here, so a test can see which headers the
        // forwarding kept, dropped or added.
        std::string body = fmt::format("{} {}\n", req.method_string(), req.target());
        for (const auto& f : req) body += fmt::format("{}: {}\n", f.name_string(), f.value());
        co_await write(socket, fmt::format("HTTP/1.1 200 OK\r\nConnection: x-resp-hop\r\n"
                                           "x-resp-hop: 1\r\nKeep-Alive: timeout=5\r\n"
                                           "x-qor-error-code: UPSTREAM\r\nx-kept: yes\r\n"
                                           "Content-Length: {}\r\n\r\n{}",
                                           body.size(), body));
      } else if (path == "/truncated") {
        co_await write(socket, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
        co_return;
      } else if (path == "/upgrade") {
        co_await write(socket, fmt::format("HTTP/1.1 101 Switching Protocols\r\nConnection: "
                                           "upgrade\r\nUpgrade: {}\r\n\r\n",
                                           query_value(target)));
        // Bytes that the client sent right behind its upgrade request were read along with the
        // head and sit in the buffer. They are echoed first, before any read from the socket, to
        // keep their order.
        std::string bytes(static_cast<const char*>(buffer.data().data()), buffer.size());
        buffer.consume(buffer.size());
        if (!bytes.empty()) co_await write(socket, bytes);
        std::array<char, 4096> chunk{};
        for (;;) {
          auto [rec, rn] = co_await socket.async_read_some(asio::buffer(chunk), tuple);
          if (rec) co_return;
          co_await write(socket, std::string(chunk.data(), rn));
        }
      } else if (path == "/hangup") {
        // The answer does not announce a close, so by HTTP/1.1 rules the client may keep the
        // connection for reuse; it then goes away while idle.
        co_await write(socket, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        co_await pause(std::chrono::milliseconds(50));
        co_return;
      } else if (path == "/nobody") {
        co_await write(socket, "HTTP/1.1 204 No Content\r\n\r\n");
      } else {
        co_await write(socket, "HTTP/1.1 404 Not Found\r\nContent-Length: 11\r\n\r\nbackend 404");
      }
    }
  }

  // Takes the text by value so that it stays alive in this coroutine until the write is done.
  // Errors are dropped; a broken connection shows up at the caller's next read.
  static asio::awaitable<void> write(tcp::socket& socket, std::string text) {
    auto [ec, n] =
        co_await asio::async_write(socket, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    (void)ec;
    (void)n;
  }

  tcp::acceptor acceptor_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace qor::ingress::to_upstream::testing
