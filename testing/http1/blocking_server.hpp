#pragma once
// Test peers: a blocking server on a loopback port written directly on Asio,
// one thread per connection, plain or TLS, independent of the servers under
// test. The owner supplies the exchange on an accepted stream (a generic
// callable taking the plain socket or the TLS stream); it must be the last
// member of its owner, so that it stops (and joins every thread) before what
// the exchange uses goes away.

#include <sys/socket.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qor::testing {

// A server-side TLS context presenting the PEM certificate chain and key at
// these paths.
inline std::shared_ptr<boost::asio::ssl::context> tls_server_context(
    const std::string& certificate, const std::string& private_key) {
  auto tls = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  tls->use_certificate_chain_file(certificate);
  tls->use_private_key_file(private_key, boost::asio::ssl::context::pem);
  return tls;
}

class BlockingServer {
 public:
  using tcp = boost::asio::ip::tcp;
  using TlsStream = boost::asio::ssl::stream<tcp::socket&>;

  // Listens on `endpoint`, by default a free port of 127.0.0.1. Throws when
  // it cannot bind there.
  template <class Exchange>
  BlockingServer(std::shared_ptr<boost::asio::ssl::context> tls, Exchange exchange,
                 tcp::endpoint endpoint = tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0))
      : tls_(std::move(tls)), plain_(exchange), secure_(exchange), acceptor_(io_) {
    acceptor_.open(endpoint.protocol());
    acceptor_.bind(endpoint);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    accept_thread_ = std::thread([this] { accept_loop(); });
  }

  ~BlockingServer() {
    stopping_ = true;
    boost::system::error_code ignored;
    acceptor_.cancel(ignored);
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    accept_thread_.join();
    {
      std::lock_guard lock(mutex_);
      for (auto* s : sockets_) ::shutdown(s->native_handle(), SHUT_RDWR);
    }
    for (auto& t : threads_) t.join();
  }

  BlockingServer(const BlockingServer&) = delete;
  BlockingServer& operator=(const BlockingServer&) = delete;

  unsigned short port() const { return port_; }
  bool tls() const { return tls_ != nullptr; }
  int accepted() const { return accepted_.load(); }
  // True once the server is being destroyed: a stalling exchange ends then.
  bool stopping() const { return stopping_.load(); }

 private:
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
      TlsStream stream(socket, *tls_);
      stream.handshake(boost::asio::ssl::stream_base::server, ec);
      if (!ec) secure_(stream);
    } else {
      plain_(socket);
    }
    {
      std::lock_guard lock(mutex_);
      std::erase(sockets_, &socket);
    }
    socket.close(ec);
  }

  std::shared_ptr<boost::asio::ssl::context> tls_;
  std::function<void(tcp::socket&)> plain_;
  std::function<void(TlsStream&)> secure_;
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

}  // namespace qor::testing
