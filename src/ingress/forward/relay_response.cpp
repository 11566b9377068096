#include "ingress/forward/relay_response.hpp"

#include <algorithm>
#include <span>
#include <string>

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
  // Body bytes that came with the head go out in the same write. They are
  // taken into a buffer of their own size (a small answer's fits in the
  // string itself): the relay block is taken only for a body still to come,
  // since many answers in flight at once would outrun the thread's cache of
  // blocks and go to the heap for 64 KiB each.
  std::string first;
  if (!response.complete() && response.buffered()) {
    first.resize(std::min(response.buffered_bytes(), base::ByteBlock::kPayload));
    auto n = co_await response.read_some(std::span<char>(first));
    first.resize(n ? *n : 0);
  }
  auto started = co_await exchange.relay_head(std::move(head), first, response.complete());
  if (started || response.complete()) co_return out;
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
