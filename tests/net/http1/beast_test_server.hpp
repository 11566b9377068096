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

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace qor::net::http1::test {

class BeastTestServer {
 public:
  explicit BeastTestServer(std::shared_ptr<boost::asio::ssl::context> tls = nullptr)
      : tls_(std::move(tls)), acceptor_(io_) {
    using tcp = boost::asio::ip::tcp;
    tcp::endpoint endpoint(boost::asio::ip::address_v4::loopback(), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.bind(endpoint);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    accept_thread_ = std::thread([this] { accept_loop(); });
  }

  ~BeastTestServer() {
    stopping_ = true;
    boost::system::error_code ignored;
    acceptor_.cancel(ignored);
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    accept_thread_.join();
    {
      std::lock_guard lock(mutex_);
      for (auto* s : sockets_) {
        ::shutdown(s->native_handle(), SHUT_RDWR);
      }
    }
    for (auto& t : threads_) t.join();
  }

  unsigned short port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  using tcp = boost::asio::ip::tcp;

  void accept_loop() {
    for (;;) {
      tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec || stopping_) return;
      accepted_++;
      std::lock_guard lock(mutex_);
      threads_.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
    }
  }

  void serve(tcp::socket socket) {
    {
      std::lock_guard lock(mutex_);
      sockets_.push_back(&socket);
    }
    boost::system::error_code ec;
    if (tls_) {
      boost::asio::ssl::stream<tcp::socket&> stream(socket, *tls_);
      stream.handshake(boost::asio::ssl::stream_base::server, ec);
      if (!ec) exchange(stream);
    } else {
      exchange(socket);
    }
    {
      std::lock_guard lock(mutex_);
      std::erase(sockets_, &socket);
    }
    socket.close(ec);
  }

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
        while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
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

  std::shared_ptr<boost::asio::ssl::context> tls_;
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::mutex mutex_;
  std::vector<tcp::socket*> sockets_;
  std::vector<std::thread> threads_;
  std::thread accept_thread_;
};

}  // namespace qor::net::http1::test
