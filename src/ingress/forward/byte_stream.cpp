/*
 * Brings relay streams, HTTP/1 streams and plain TCP connections under one ByteStream interface,
 * gives request bodies a common way to be read, and joins two streams into a bridge.
 */
#include "ingress/forward/byte_stream.hpp"

#include "ingress/upstream/sessions.hpp"
#include "net/http1/byte_stream.hpp"
#include "net/http1/server.hpp"
#include "net/stream/relay.hpp"

namespace qor::ingress::forward {

namespace asio = boost::asio;

std::unique_ptr<ByteStream> relay_byte_stream(upstream::IngressStream stream) {
  return std::make_unique<upstream::IngressStream>(std::move(stream));
}

std::unique_ptr<ByteStream> http1_byte_stream(net::http1::Stream stream) {
  return net::http1::byte_stream(std::move(stream));
}

asio::awaitable<StreamResult<std::unique_ptr<ByteStream>>> connect_tcp(
    std::string host, std::string port, std::chrono::milliseconds timeout) {
  return net::stream::connect_tcp(std::move(host), std::move(port), timeout);
}

asio::awaitable<std::expected<std::size_t, std::string>> ExchangeBody::read_some(
    std::span<char> out) {
  auto n = co_await exchange_->read_some(out);
  if (!n) {
    // Only the message text is passed on below, so the fact that the body was malformed is kept in
    // a flag before the error code is lost.
    if (net::http1::malformed_body(n.error())) malformed_ = true;
    co_return std::unexpected(n.error().message());
  }
  co_return *n;
}

asio::awaitable<std::expected<std::size_t, std::string>> NoBody::read_some(std::span<char>) {
  // A read of zero bytes means the end, so the first read already finishes this body.
  co_return std::size_t{0};
}

asio::awaitable<void> bridge(std::unique_ptr<ByteStream> a, std::string a_buffered,
                             std::unique_ptr<ByteStream> b, std::string b_buffered) {
  // Named before awaiting: g++ 12 may destroy a temporary of the awaited
  // expression twice.
  net::stream::RelayEnd first{*a, std::move(a_buffered)};
  // The ends are built from *a and *b while the coroutine's own parameters keep owning the
  // streams, so both outlive the relay.
  net::stream::RelayEnd second{*b, std::move(b_buffered)};
  auto result = co_await net::stream::relay(std::move(first), std::move(second));
  (void)result;
}

}  // namespace qor::ingress::forward
