#include "ingress/to_upstream/relay_response.hpp"

#include <algorithm>
#include <span>
#include <string>

#include "base/byte_block.hpp"
#include "ingress/to_upstream/hop_headers.hpp"
#include "net/http1/server.hpp"

namespace qor::ingress::to_upstream {

namespace asio = boost::asio;

namespace {

// The thread's room for the body bytes that came with an answer's head, on
// their way into the exchange's write: kept per thread rather than made per
// answer, and given back when an answer made it larger than a few kilobytes.
std::string& first_bytes_scratch() {
  constexpr std::size_t kKept = 4096;
  thread_local std::string text;
  if (text.capacity() > kKept) std::string().swap(text);
  return text;
}

}  // namespace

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
  // They are taken at once into the thread's scratch text, which the
  // exchange copies before it waits for anything (see relay_head); only
  // bytes that could not be taken at once are waited for, into a string of
  // the frame's.
  std::string_view first;
  std::string waited;
  if (!response.complete() && response.buffered()) {
    const std::size_t size = std::min(response.buffered_bytes(), base::ByteBlock::kPayload);
    std::string& scratch = first_bytes_scratch();
    scratch.resize(size);
    if (auto now = response.read_now(std::span<char>(scratch))) {
      first = std::string_view(scratch.data(), *now ? **now : 0);
    } else {
      waited.resize(size);
      auto n = co_await response.read_some(std::span<char>(waited));
      waited.resize(n ? *n : 0);
      first = waited;
    }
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

}  // namespace qor::ingress::to_upstream
