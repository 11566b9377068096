#pragma once
// Test peer: an activator instance on a loopback port, written directly on
// Beast (blocking, one thread per connection), plain or TLS. It records every
// request and answers each with what the test's handler returns: a status and
// a body, a dropped connection, or no answer at all until it stops.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/http1/blocking_server.hpp"

namespace qor::agent_api::test {

struct SeenRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct Reply {
  enum class Mode { Answer, Drop, Stall };
  unsigned status = 200;
  std::string body = "null";
  Mode mode = Mode::Answer;
};

class ActivatorFake {
 public:
  using Handler = std::function<Reply(const SeenRequest&)>;

  explicit ActivatorFake(Handler handler, std::shared_ptr<boost::asio::ssl::context> tls = nullptr)
      : handler_(std::move(handler)),
        server_(std::move(tls), [this](auto& stream) { exchange(stream); }) {}

  unsigned short port() const { return server_.port(); }
  std::string url() const {
    return std::string(server_.tls() ? "https" : "http") +
           "://127.0.0.1:" + std::to_string(server_.port());
  }
  std::vector<SeenRequest> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::size_t count() const { return seen().size(); }

 private:
  template <class Stream>
  void exchange(Stream& stream) {
    namespace http = boost::beast::http;
    boost::beast::flat_buffer buffer;
    for (;;) {
      boost::system::error_code ec;
      http::request<http::string_body> request;
      http::read(stream, buffer, request, ec);
      if (ec) return;
      SeenRequest seen;
      seen.method = std::string(request.method_string());
      seen.target = std::string(request.target());
      for (const auto& field : request) {
        std::string name(field.name_string());
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        seen.headers[name] = std::string(field.value());
      }
      seen.body = request.body();
      {
        std::lock_guard lock(mutex_);
        seen_.push_back(seen);
      }
      const Reply reply = handler_(seen);
      if (reply.mode == Reply::Mode::Drop) return;
      if (reply.mode == Reply::Mode::Stall) {
        while (!server_.stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return;
      }
      http::response<http::string_body> response{static_cast<http::status>(reply.status), 11};
      response.body() = reply.body;
      response.prepare_payload();
      http::write(stream, response, ec);
      if (ec) return;
    }
  }

  Handler handler_;
  mutable std::mutex mutex_;
  std::vector<SeenRequest> seen_;
  qor::testing::BlockingServer server_;  // last: stops before the rest goes
};

// An origin nothing listens on: a port bound and released again.
inline std::string refused_url() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::address_v4::loopback(), 0});
  const auto port = acceptor.local_endpoint().port();
  acceptor.close();
  return "http://127.0.0.1:" + std::to_string(port);
}

}  // namespace qor::agent_api::test
