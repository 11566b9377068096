/*
 * Passes every call on to the wrapped exchange and adds the binding notice to each answer head on
 * the way. The four calls that carry a head (respond, start_chunks, relay_head and upgrade) apply
 * the notice first; reads, chunks and state queries go through untouched.
 */
#include "ingress/agent/notice_exchange.hpp"

namespace qor::ingress::agent {

namespace asio = boost::asio;
namespace http1 = net::http1;

const http1::RequestHead& NoticeExchange::head() const { return inner_.head(); }

void NoticeExchange::set_body_limit(std::uint64_t bytes) { inner_.set_body_limit(bytes); }

void NoticeExchange::set_body_deadline(std::chrono::steady_clock::time_point at) {
  inner_.set_body_deadline(at);
}

asio::awaitable<net::stream::StreamResult<std::size_t>> NoticeExchange::read_some(
    std::span<char> out) {
  return inner_.read_some(out);
}

bool NoticeExchange::body_done() const { return inner_.body_done(); }

asio::awaitable<http1::ErrorCode> NoticeExchange::respond(http1::Response response) {
  // The notice must go in before the move, since inner_ then owns the response. This is a plain
  // function returning the inner awaitable, so the headers are set at the call, not when it is
  // awaited.
  notice_.apply(response.base());
  return inner_.respond(std::move(response));
}

asio::awaitable<http1::ErrorCode> NoticeExchange::start_chunks(http1::ResponseHead head) {
  notice_.apply(head);
  return inner_.start_chunks(std::move(head));
}

asio::awaitable<http1::ErrorCode> NoticeExchange::relay_head(http1::ResponseHead head,
                                                             std::string_view first, bool last) {
  notice_.apply(head);
  return inner_.relay_head(std::move(head), first, last);
}

asio::awaitable<http1::ErrorCode> NoticeExchange::write_chunk(std::string_view data) {
  return inner_.write_chunk(data);
}

asio::awaitable<http1::ErrorCode> NoticeExchange::finish_chunks() { return inner_.finish_chunks(); }

asio::awaitable<std::expected<http1::Upgraded, http1::ErrorCode>> NoticeExchange::upgrade(
    http1::ResponseHead head) {
  notice_.apply(head);
  return inner_.upgrade(std::move(head));
}

bool NoticeExchange::shutting_down() const { return inner_.shutting_down(); }

std::optional<asio::ip::tcp::endpoint> NoticeExchange::peer() const { return inner_.peer(); }

}  // namespace qor::ingress::agent
