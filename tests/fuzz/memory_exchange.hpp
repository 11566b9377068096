/*
 * Lets a handler run against the Exchange interface without a socket. Reads move offset_ forward
 * through body_, and the methods that answer record into status_ and answer_, whether the handler
 * replies at once, in chunks or by relaying. None of the coroutines here awaits anything, so a
 * handler is never held up by this class.
 */
#pragma once
// An HTTP/1.1 exchange held in memory for fuzz targets: the request head and
// body are given, the answer is kept. Reading honours the body limit the
// handler sets, as the server's exchange does.

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <cstring>
#include <string>
#include <utility>

#include "net/http1/server.hpp"

namespace qor::fuzz {

class MemoryExchange final : public net::http1::Exchange {
 public:
  MemoryExchange(net::http1::RequestHead head, std::string body)
      : head_(std::move(head)), body_(std::move(body)) {}

  const net::http1::RequestHead& head() const override { return head_; }
  void set_body_limit(std::uint64_t bytes) override { limit_ = bytes; }
  void set_body_deadline(std::chrono::steady_clock::time_point) override {}
  boost::asio::awaitable<net::stream::StreamResult<std::size_t>> read_some(
      std::span<char> out) override {
    // Compares the whole body with the limit, not the bytes read so far, so an oversized body
    // fails on the first read with nothing delivered. A body exactly at the limit passes.
    if (body_.size() > limit_) {
      net::stream::StreamError too_large{net::stream::StreamError::Kind::TooLarge,
                                         "body limit exceeded"};
      co_return std::unexpected(std::move(too_large));
    }
    // A 10-byte body read through a 4-byte span yields 4, 4, 2 and then 0, which marks the end.
    const std::size_t n = std::min(out.size(), body_.size() - offset_);
    if (n > 0) std::memcpy(out.data(), body_.data() + offset_, n);
    offset_ += n;
    co_return n;
  }
  bool body_done() const override { return offset_ == body_.size(); }
  bool body_buffered() const override { return true; }
  boost::asio::awaitable<net::http1::ErrorCode> respond(net::http1::Response response) override {
    status_ = response.result_int();
    // Replaces what was collected, while write_chunk and relay_head append.
    answer_ = std::move(response.body());
    co_return net::http1::ErrorCode{};
  }
  boost::asio::awaitable<net::http1::ErrorCode> start_chunks(
      net::http1::ResponseHead head) override {
    status_ = head.result_int();
    co_return net::http1::ErrorCode{};
  }
  boost::asio::awaitable<net::http1::ErrorCode> write_chunk(std::string_view data) override {
    answer_ += data;
    co_return net::http1::ErrorCode{};
  }
  boost::asio::awaitable<net::http1::ErrorCode> finish_chunks() override {
    co_return net::http1::ErrorCode{};
  }
  boost::asio::awaitable<net::http1::ErrorCode> relay_head(net::http1::ResponseHead head,
                                                           std::string_view first, bool) override {
    status_ = head.result_int();
    answer_ += first;
    co_return net::http1::ErrorCode{};
  }
  boost::asio::awaitable<std::expected<net::http1::Upgraded, net::http1::ErrorCode>> upgrade(
      net::http1::ResponseHead) override {
    co_return std::unexpected(boost::asio::error::operation_not_supported);
  }
  bool shutting_down() const override { return false; }

  unsigned status() const { return status_; }
  const std::string& answer() const { return answer_; }

 private:
  net::http1::RequestHead head_;
  std::string body_;
  std::size_t offset_ = 0;
  // Until a handler sets a limit, no body is too large.
  std::uint64_t limit_ = UINT64_MAX;
  // Remains 0 until respond, start_chunks or relay_head runs.
  unsigned status_ = 0;
  std::string answer_;
};

}  // namespace qor::fuzz
