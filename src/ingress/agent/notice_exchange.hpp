#pragma once
// A client's exchange seen through a managed access: every answer head
// written on it (whole, chunked or an upgrade) carries the access's binding
// headers too. Includes the HTTP/1.1 server header: include it only where
// requests are forwarded.

#include "ingress/agent/access.hpp"
#include "net/http1/server.hpp"

namespace qor::ingress::agent {

class NoticeExchange final : public net::http1::Exchange {
 public:
  // Both must outlive the wrapper.
  NoticeExchange(net::http1::Exchange& inner, const BindingNotice& notice)
      : inner_(inner), notice_(notice) {}

  const net::http1::RequestHead& head() const override;
  void set_body_limit(std::uint64_t bytes) override;
  void set_body_deadline(std::chrono::steady_clock::time_point at) override;
  boost::asio::awaitable<net::stream::StreamResult<std::size_t>> read_some(
      std::span<char> out) override;
  bool body_done() const override;
  boost::asio::awaitable<net::http1::ErrorCode> respond(net::http1::Response response) override;
  boost::asio::awaitable<net::http1::ErrorCode> start_chunks(
      net::http1::ResponseHead head) override;
  boost::asio::awaitable<net::http1::ErrorCode> relay_head(net::http1::ResponseHead head,
                                                           std::string_view first,
                                                           bool last) override;
  boost::asio::awaitable<net::http1::ErrorCode> write_chunk(std::string_view data) override;
  boost::asio::awaitable<net::http1::ErrorCode> finish_chunks() override;
  boost::asio::awaitable<std::expected<net::http1::Upgraded, net::http1::ErrorCode>> upgrade(
      net::http1::ResponseHead head) override;
  bool shutting_down() const override;
  std::optional<boost::asio::ip::tcp::endpoint> peer() const override;

 private:
  net::http1::Exchange& inner_;
  const BindingNotice& notice_;
};

}  // namespace qor::ingress::agent
