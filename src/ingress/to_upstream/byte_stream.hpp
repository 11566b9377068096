#pragma once
// The byte streams pooled HTTP/1.1 connections run on, and the request body
// they carry upstream.
//
// A `ByteStream` (net/stream) hides where the bytes go: a relay stream to an
// environment port (`services::IngressStream`) or a TCP connection to a
// plain-HTTP upstream (`net::stream::connect_tcp`). `BodySource` is where a
// forwarded request's body comes from: the client's exchange
// (`ExchangeBody`) or nothing (`NoBody`).

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "ingress/pipeline/open_error.hpp"
#include "net/stream/byte_stream.hpp"

namespace qor::net::http1 {
class Exchange;
}  // namespace qor::net::http1

namespace qor::ingress::to_upstream {

using net::stream::ByteStream;
using net::stream::StreamResult;
using pipeline::StreamError;

// Where a forwarded request's body comes from. Read by one task at a time.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Up to `out.size()` bytes; 0 at the end of the body. A body the client
  // framed wrongly fails as InvalidData, one it cut short as UnexpectedEof.
  virtual boost::asio::awaitable<StreamResult<std::size_t>> read_some(std::span<char> out) = 0;
};

// The body of the request a connection's exchange holds.
class ExchangeBody final : public BodySource {
 public:
  explicit ExchangeBody(net::http1::Exchange& exchange) : exchange_(&exchange) {}
  boost::asio::awaitable<StreamResult<std::size_t>> read_some(std::span<char> out) override;
  // A read failed on the client's framing (a malformed chunk, a body cut
  // short): the request is the client's fault and is answered 400.
  bool malformed() const { return malformed_; }

 private:
  net::http1::Exchange* exchange_;
  bool malformed_ = false;
};

class NoBody final : public BodySource {
 public:
  boost::asio::awaitable<StreamResult<std::size_t>> read_some(std::span<char>) override;
};

// The relay (net/stream) between two owned streams, half-closing each
// direction at its end; both are dropped when it ends. Bytes in
// `a_buffered` / `b_buffered` (read past a head) go out first.
boost::asio::awaitable<void> relay_both_ways(std::unique_ptr<ByteStream> a, std::string a_buffered,
                                             std::unique_ptr<ByteStream> b, std::string b_buffered);

}  // namespace qor::ingress::to_upstream
