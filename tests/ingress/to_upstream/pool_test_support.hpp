#pragma once
// Running pooled exchanges from a test body: each exchange runs on a strand
// of the test's io_context, as a request of an ingress connection does.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "ingress/to_upstream/backend_pool.hpp"
#include "testing/h2server/io_runner.hpp"

namespace qor::ingress::to_upstream::testing {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using namespace std::chrono_literals;

// A body given whole, optionally followed by a stall that only ends when the
// reading task is cancelled.
class StringBody final : public BodySource {
 public:
  explicit StringBody(std::string text, bool stall_after = false)
      : text_(std::move(text)), stall_(stall_after) {}
  asio::awaitable<StreamResult<std::size_t>> read_some(std::span<char> out) override {
    if (offset_ < text_.size()) {
      const std::size_t n = std::min(out.size(), text_.size() - offset_);
      std::copy_n(text_.data() + offset_, n, out.data());
      offset_ += n;
      co_return n;
    }
    if (stall_) {
      asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
      auto [ec] = co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
      (void)ec;
      net::stream::StreamError stopped{net::stream::StreamError::Kind::Other, "upload stopped"};
      co_return std::unexpected(std::move(stopped));
    }
    co_return std::size_t{0};
  }

 private:
  std::string text_;
  std::size_t offset_ = 0;
  bool stall_;
};

struct Outcome {
  bool sent = false;
  bool handed_back = false;
  pipeline::BackendPoolError::Kind kind = pipeline::BackendPoolError::Kind::Saturated;
  std::string error;
  unsigned status = 0;
  std::string body;
  bool body_failed = false;
  net::stream::StreamError::Kind body_error = net::stream::StreamError::Kind::Other;
  bool reused = false;
};

struct Request {
  std::string method = "GET";
  std::string target = "/ok";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool stall = false;                   // the body source stalls after `body`
  std::optional<std::uint64_t> length;  // Content-Length (default: body size when a body is given)
  std::size_t read_limit = SIZE_MAX;    // stop reading the answer's body after this many bytes
  bool chunked = false;                 // sent with "transfer-encoding: chunked"
  bool body_at_hand = false;            // the pool is told the whole body is already held
};

inline RequestHead head_of(const Request& r) {
  RequestHead head;
  head.method_string(r.method);
  head.target(r.target);
  head.version(11);
  head.set(bhttp::field::host, "backend.test");
  for (const auto& [name, value] : r.headers) head.insert(name, value);
  if (r.chunked) {
    head.set(bhttp::field::transfer_encoding, "chunked");
  } else if (r.length) {
    head.set(bhttp::field::content_length, std::to_string(*r.length));
  } else if (!r.body.empty()) {
    head.set(bhttp::field::content_length, std::to_string(r.body.size()));
  }
  return head;
}

inline asio::awaitable<Outcome> exchange(std::shared_ptr<BackendHttpPool> pool,
                                         BackendHttpPoolKey key, BackendHttpPool::Opener open,
                                         Request request) {
  Outcome out;
  StringBody body(request.body, request.stall);
  auto sent = co_await pool->send_recoverable(key, open, head_of(request), body, nullptr,
                                              request.body_at_hand);
  if (!sent) {
    out.handed_back = sent.error().handed_back;
    out.kind = sent.error().error.kind;
    out.error = sent.error().error.kind == pipeline::BackendPoolError::Kind::Open
                    ? sent.error().error.open.message
                    : sent.error().error.http;
    co_return out;
  }
  out.sent = true;
  out.status = sent->head().result_int();
  out.reused = sent->reused();
  std::vector<char> buffer(16384);
  while (out.body.size() < request.read_limit) {
    auto n = co_await sent->read_some(std::span<char>(buffer));
    if (!n) {
      out.body_failed = true;
      out.error = n.error().message;
      out.body_error = n.error().kind;
      break;
    }
    if (*n == 0) break;
    out.body.append(buffer.data(), *n);
  }
  co_await sent->finish();
  co_return out;
}

// Runs `task` on a fresh strand of the runner and waits for it.
template <class T>
T on_strand(qor::testing::IoRunner& runner, asio::awaitable<T> task) {
  auto strand = asio::make_strand(runner.executor());
  return runner.run(asio::co_spawn(strand, std::move(task), asio::use_awaitable));
}

}  // namespace qor::ingress::to_upstream::testing
