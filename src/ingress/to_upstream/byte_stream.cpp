/*
 * Supplies request bodies, read from the client's exchange or ended at once, and relays bytes
 * between two streams.
 */
#include "ingress/to_upstream/byte_stream.hpp"

#include "net/http1/server.hpp"
#include "net/stream/relay.hpp"

namespace qor::ingress::to_upstream {

namespace asio = boost::asio;

asio::awaitable<StreamResult<std::size_t>> ExchangeBody::read_some(std::span<char> out) {
  auto n = co_await exchange_->read_some(out);
  // Never reset here, so the cause can still be asked after the error is returned.
  if (!n && net::http1::malformed_body(n.error())) malformed_ = true;
  co_return n;
}

asio::awaitable<StreamResult<std::size_t>> NoBody::read_some(std::span<char>) {
  co_return std::size_t{0};
}

asio::awaitable<void> relay_both_ways(std::unique_ptr<ByteStream> a, std::string a_buffered,
                                      std::unique_ptr<ByteStream> b, std::string b_buffered) {
  // The ends are built from `*a` and `*b`; ownership stays in this coroutine's frame until the
  // relay finishes.
  net::stream::RelayEnd first{*a, std::move(a_buffered)};
  net::stream::RelayEnd second{*b, std::move(b_buffered)};
  auto result = co_await net::stream::relay(std::move(first), std::move(second));
  (void)result;
}

}  // namespace qor::ingress::to_upstream
