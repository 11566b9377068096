#pragma once
// A byte stream whose first bytes were already read by someone else: an
// upgraded HTTP/1.1 connection, where the server read past the request head.
// `buffered` comes before the stream's own bytes; everything else is the
// stream's.

#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "net/stream/forwarding.hpp"

namespace qor::net::stream {

class PrefixedStream final : public ForwardingStream {
 public:
  PrefixedStream(std::unique_ptr<ByteStream> stream, std::string buffered)
      : ForwardingStream(std::move(stream)), buffered_(std::move(buffered)) {}

  boost::asio::awaitable<StreamResult<std::size_t>> read_some(std::span<char> buffer) override;

 private:
  std::string buffered_;
  std::size_t offset_ = 0;
};

}  // namespace qor::net::stream
