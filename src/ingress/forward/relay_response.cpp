#include "ingress/forward/relay_response.hpp"

#include "base/byte_block.hpp"
#include "ingress/forward/hop_headers.hpp"
#include "net/http1/server.hpp"

namespace qor::ingress::forward {

namespace asio = boost::asio;

asio::awaitable<pipeline::Reply> relay_response(PooledResponse& response,
                                                net::http1::Exchange& exchange) {
  // The head is taken, not copied: nothing reads it from the response later.
  ResponseHead head = response.take_head();
  // The answer keeps the framing it came with: a sized body stays sized, a
  // chunked one chunked with its codings.
  strip_hop_by_hop_keep_framing(head);
  head.erase("x-qor-error-code");
  pipeline::Reply out;
  out.status = head.result_int();
  out.answered = true;
  base::ByteBlock buffer;
  std::size_t first = 0;
  if (!response.complete() && response.buffered()) {
    // Body bytes that came with the head go out in the same write.
    auto n = co_await response.read_some(buffer.first(base::ByteBlock::kPayload));
    if (n) first = *n;
  }
  auto started = co_await exchange.relay_head(std::move(head), std::string_view(buffer.data(), first),
                                              response.complete());
  if (started || response.complete()) co_return out;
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
