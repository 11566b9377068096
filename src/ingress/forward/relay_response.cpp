#include "ingress/forward/relay_response.hpp"

#include <vector>

#include "base/byte_block.hpp"
#include "ingress/forward/hop_headers.hpp"
#include "net/http1/server.hpp"

namespace qor::ingress::forward {

namespace asio = boost::asio;

asio::awaitable<pipeline::Reply> relay_response(PooledResponse& response,
                                                net::http1::Exchange& exchange) {
  ResponseHead head = response.head();
  strip_hop_by_hop_headers(head);
  head.erase("x-qor-error-code");
  pipeline::Reply out;
  out.status = head.result_int();
  out.answered = true;
  const bool no_body =
      response.complete() && exchange.head().method() != boost::beast::http::verb::head;
  if (no_body) {
    // Nothing follows the head: a whole answer keeps the client's
    // connection reusable without chunk framing (none is allowed on 204 and
    // 304 answers).
    net::http1::Response whole(std::move(head));
    auto ec = co_await exchange.respond(std::move(whole));
    (void)ec;
    co_return out;
  }
  auto started = co_await exchange.start_chunks(std::move(head));
  if (started) co_return out;
  base::ByteBlock buffer;
  for (;;) {
    auto n = co_await response.read_some(buffer.first(base::ByteBlock::kPayload));
    // A body that breaks off leaves the client's answer unfinished: the
    // client sees it truncated and the connection closes.
    if (!n) break;
    if (*n == 0) {
      auto ec = co_await exchange.finish_chunks();
      (void)ec;
      break;
    }
    auto ec = co_await exchange.write_chunk(std::string_view(buffer.data(), *n));
    if (ec) break;  // the client left: the rest of the body is dropped
  }
  co_return out;
}

}  // namespace qor::ingress::forward
