/*
 * Notes when the first answer head is handed over for writing, and runs the wait for a client-set
 * deadline. Each way of answering passes through head_goes_out before the wrapped exchange writes;
 * frame_time_limit reads the status kept there when the deadline comes.
 */
#include "ingress/pipeline/frame_exchange.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qor::ingress::pipeline {

namespace asio = boost::asio;
namespace http1 = net::http1;

void FrameExchange::head_goes_out(unsigned status) {
  // A later head neither changes the status nor calls back again. The status is stored before the
  // callback, which can thus already read it through head_status().
  if (head_status_) return;
  head_status_ = status;
  if (on_head_) on_head_(status);
}

asio::awaitable<http1::ErrorCode> FrameExchange::respond(http1::Response response) {
  head_goes_out(response.result_int());
  return inner_.respond(std::move(response));
}

asio::awaitable<http1::ErrorCode> FrameExchange::start_chunks(http1::ResponseHead head) {
  head_goes_out(head.result_int());
  return inner_.start_chunks(std::move(head));
}

asio::awaitable<http1::ErrorCode> FrameExchange::relay_head(http1::ResponseHead head,
                                                            std::string_view first, bool last) {
  head_goes_out(head.result_int());
  return inner_.relay_head(std::move(head), first, last);
}

asio::awaitable<std::expected<http1::Upgraded, http1::ErrorCode>> FrameExchange::upgrade(
    http1::ResponseHead head) {
  head_goes_out(head.result_int());
  return inner_.upgrade(std::move(head));
}

asio::awaitable<bool> frame_time_limit(ProcessingDeadline deadline, const FrameExchange* exchange) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(deadline.instant());
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return false;  // cancelled: the dispatch ended first
  const auto sent = exchange != nullptr ? exchange->head_status() : std::nullopt;
  // No head yet, or a forwarded 200 still sending its body: the deadline ends it. A 101 goes on to
  // the second wait.
  if (!sent || bounds_body_by_deadline(true, true, deadline, *sent)) co_return true;
  // The answer is out and its body is not the deadline's to cut.
  timer.expires_at(asio::steady_timer::time_point::max());
  // The expiry is the largest time point, so in practice only a cancellation ends this wait.
  auto [ended] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)ended;
  co_return false;
}

}  // namespace qor::ingress::pipeline
