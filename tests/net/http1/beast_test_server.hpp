#pragma once
// Test peer: a small blocking HTTP/1.1 server written directly on Beast, one
// thread per connection, plain or TLS, independent of the server under
// test. Routes:
//   /hello          200 "hello"
//   /close          200 "bye" with Connection: close
//   /drop           200 "dropped", then closes without saying so
//   /sink           reads the body, answers its length
//   /source?N       answers N bytes
//   /stall          never answers
//   /cut            announces 100 body bytes, sends 10 and closes
//   /cut-stall      announces 100 body bytes, sends 10 and sends no more

#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/http1/blocking_server.hpp"

namespace qor::net::http1::test {

class BeastTestServer {
 public:
  explicit BeastTestServer(std::shared_ptr<boost::asio::ssl::context> tls = nullptr)
      : server_(std::move(tls), [this](auto& stream) { exchange(stream); }) {}

  unsigned short port() const { return server_.port(); }
  int accepted() const { return server_.accepted(); }

 private:
  template <class Stream>
  void exchange(Stream& stream) {
    namespace http = boost::beast::http;
    boost::beast::flat_buffer buffer;
    for (;;) {
      boost::system::error_code ec;
      http::request_parser<http::buffer_body> parser;
      parser.body_limit(boost::none);
      http::read_header(stream, buffer, parser, ec);
      if (ec) return;
      const std::string target(parser.get().target());
      std::uint64_t length = 0;
      std::vector<char> chunk(64 * 1024);
      while (!parser.is_done()) {
        parser.get().body().data = chunk.data();
        parser.get().body().size = chunk.size();
        http::read(stream, buffer, parser, ec);
        if (ec && ec != http::error::need_buffer) return;
        length += chunk.size() - parser.get().body().size;
      }
      if (target == "/stall") {
        while (!server_.stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return;
      }
      if (target == "/cut" || target == "/cut-stall") {
        boost::asio::write(stream,
                           boost::asio::buffer(std::string_view("HTTP/1.1 200 OK\r\n"
                                                                "Content-Length: 100\r\n\r\n"
                                                                "0123456789")),
                           ec);
        while (!ec && target == "/cut-stall" && !server_.stopping())
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return;
      }
      http::response<http::string_body> res{http::status::ok, 11};
      bool close = false;
      bool drop = false;
      if (target == "/hello") {
        res.body() = "hello";
      } else if (target == "/close") {
        res.body() = "bye";
        res.keep_alive(false);
        close = true;
      } else if (target == "/drop") {
        res.body() = "dropped";
        drop = true;
      } else if (target == "/sink") {
        res.body() = std::to_string(length);
      } else if (target.starts_with("/source?")) {
        const std::uint64_t n = std::stoull(target.substr(8));
        http::response<http::empty_body> head{http::status::ok, 11};
        head.content_length(n);
        http::response_serializer<http::empty_body> sr(head);
        http::write_header(stream, sr, ec);
        std::fill(chunk.begin(), chunk.end(), 'z');
        for (std::uint64_t sent = 0; sent < n && !ec;) {
          const auto part = std::min<std::uint64_t>(n - sent, chunk.size());
          boost::asio::write(stream, boost::asio::buffer(chunk.data(), part), ec);
          sent += part;
        }
        if (ec) return;
        continue;
      } else {
        res.result(http::status::not_found);
      }
      res.prepare_payload();
      http::write(stream, res, ec);
      if (ec || close || drop) return;
    }
  }

  qor::testing::BlockingServer server_;  // last: stops before the rest goes
};

}  // namespace qor::net::http1::test
