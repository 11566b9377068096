/*
 * Serves scripted HTTP answers and keeps what was asked, so a test can check both sides of an
 * exchange. A test sets the answer, lets the code under test call url(), then reads seen(). The
 * answer is not used up: it serves each request until it is replaced. Connections run on the
 * server's threads, so the script and the record share one mutex.
 */
#pragma once
// A remote environment API for the tests: a blocking Beast server on a
// loopback port (plain or TLS) that records every request and answers each
// with the scripted answer.

#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/http1/blocking_server.hpp"

namespace qor::ingress::files::test {

struct SeenRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // lower-case names
};

// Both stalls happen after the request is recorded, so seen() shows it while the client still
// waits.
enum class Stall { None, BeforeHead, MidBody };

struct Answer {
  unsigned status = 200;
  std::string body = "[]";
  bool chunked = false;
  std::map<std::string, std::string> headers;
  // Stops answering (until the server is destroyed) at this point.
  Stall stall = Stall::None;
};

class DirectoryPeer {
 public:
  explicit DirectoryPeer(std::shared_ptr<boost::asio::ssl::context> tls = nullptr)
      : server_(std::move(tls), [this](auto& stream) { exchange(stream); }) {}

  unsigned short port() const { return server_.port(); }
  std::string url() const {
    return std::string(server_.tls() ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
  }

  void answer(Answer a) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(a);
  }
  std::vector<SeenRequest> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    seen_.clear();
  }

 private:
  template <class Stream>
  void exchange(Stream& stream) {
    namespace http = boost::beast::http;
    // Lives outside the loop because a read may take in bytes of the next request on the same
    // connection.
    boost::beast::flat_buffer buffer;
    for (;;) {
      boost::system::error_code ec;
      http::request<http::string_body> request;
      http::read(stream, buffer, request, ec);
      if (ec) return;
      SeenRequest seen;
      seen.method = std::string(request.method_string());
      seen.target = std::string(request.target());
      for (const auto& f : request) {
        std::string name(f.name_string());
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        seen.headers[name] = std::string(f.value());
      }
      Answer a;
      {
        // Released before any waiting or writing, so a stalled connection never blocks answer() or
        // seen().
        std::lock_guard lock(mutex_);
        seen_.push_back(std::move(seen));
        a = answer_;
      }
      if (a.stall == Stall::BeforeHead) {
        wait_for_stop();
        return;
      }
      if (a.stall == Stall::MidBody) {
        // Promises 100 bytes more than it sends: for "[]" the head says 102 and 2 follow, so the
        // client keeps waiting for the rest.
        const std::string head =
            "HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(a.body.size() + 100) +
            "\r\n\r\n" + a.body;
        boost::asio::write(stream, boost::asio::buffer(head), ec);
        wait_for_stop();
        return;
      }
      http::response<http::string_body> res{static_cast<http::status>(a.status), 11};
      for (const auto& [k, v] : a.headers) res.set(k, v);
      // Set after the scripted headers, so it replaces a content type given there.
      res.set(http::field::content_type, "application/json");
      res.body() = a.body;
      if (a.chunked) {
        res.chunked(true);
      } else {
        res.prepare_payload();
      }
      http::write(stream, res, ec);
      if (ec) return;
    }
  }

  // Keeps the connection open and silent, yet returns soon after the stop so the thread can be
  // joined.
  void wait_for_stop() const {
    while (!server_.stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  mutable std::mutex mutex_;
  Answer answer_;
  std::vector<SeenRequest> seen_;
  // Last: it stops (joining every connection thread) before the rest goes.
  qor::testing::BlockingServer server_;
};

}  // namespace qor::ingress::files::test
