#pragma once
// The client's exchange as the request frame hands it to the dispatch: it
// sees the moment the answer's head goes out, whoever writes it (a whole
// answer, a streamed or relayed one, an upgrade). A request ends there: its
// latency, its in-flight count and its access event do not wait for a body
// that may stream much longer. And it holds the time limit of a client-set
// deadline, which after the head bounds only a forwarded answer's body.
// Includes the HTTP/1.1 server header: include it only where requests are
// served.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>

#include "ingress/pipeline/frame.hpp"
#include "net/http1/server.hpp"

namespace qor::ingress::pipeline {

class FrameExchange final : public net::http1::Exchange {
 public:
  // `on_head` is called once, with the status, when the first answer head is
  // handed to `inner` for writing. `inner` must outlive the wrapper.
  FrameExchange(net::http1::Exchange& inner, std::function<void(unsigned)> on_head)
      : inner_(inner), on_head_(std::move(on_head)) {}

  // The status of the head that went out, if one did.
  std::optional<unsigned> head_status() const { return head_status_; }

  const net::http1::RequestHead& head() const override { return inner_.head(); }
  void set_body_limit(std::uint64_t bytes) override { inner_.set_body_limit(bytes); }
  void set_body_deadline(std::chrono::steady_clock::time_point at) override {
    inner_.set_body_deadline(at);
  }
  boost::asio::awaitable<net::stream::StreamResult<std::size_t>> read_some(
      std::span<char> out) override {
    return inner_.read_some(out);
  }
  bool body_done() const override { return inner_.body_done(); }
  boost::asio::awaitable<net::http1::ErrorCode> respond(net::http1::Response response) override;
  boost::asio::awaitable<net::http1::ErrorCode> start_chunks(
      net::http1::ResponseHead head) override;
  boost::asio::awaitable<net::http1::ErrorCode> relay_head(net::http1::ResponseHead head,
                                                           std::string_view first,
                                                           bool last) override;
  boost::asio::awaitable<net::http1::ErrorCode> write_chunk(std::string_view data) override {
    return inner_.write_chunk(data);
  }
  boost::asio::awaitable<net::http1::ErrorCode> finish_chunks() override {
    return inner_.finish_chunks();
  }
  boost::asio::awaitable<std::expected<net::http1::Upgraded, net::http1::ErrorCode>> upgrade(
      net::http1::ResponseHead head) override;
  bool shutting_down() const override { return inner_.shutting_down(); }
  std::optional<boost::asio::ip::tcp::endpoint> peer() const override { return inner_.peer(); }

 private:
  void head_goes_out(unsigned status);

  net::http1::Exchange& inner_;
  std::function<void(unsigned)> on_head_;
  std::optional<unsigned> head_status_;
};

// The time limit of a client-set deadline, raced against the dispatch: it
// ends at the deadline instant, which abandons a dispatch that has not
// answered and cuts the body of a forwarded answer. When, by then, a head
// went out whose body the deadline does not bound (a 101, an answer that was
// not forwarded), it ends only when it is cancelled: that body runs on.
// True when the deadline ended it. `exchange` (may be null) must outlive the
// wait.
boost::asio::awaitable<bool> frame_time_limit(ProcessingDeadline deadline,
                                              const FrameExchange* exchange);

}  // namespace qor::ingress::pipeline
