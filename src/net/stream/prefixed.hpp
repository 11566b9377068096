#pragma once
// A byte stream whose first bytes were already read by someone else: an
// upgraded HTTP/1.1 connection, where the server read past the request head.
// `buffered` comes before the stream's own bytes.

#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "net/stream/byte_stream.hpp"

namespace qor::net::stream {

class PrefixedStream final : public ByteStream {
 public:
  PrefixedStream(std::unique_ptr<ByteStream> stream, std::string buffered)
      : stream_(std::move(stream)), buffered_(std::move(buffered)) {}

  boost::asio::awaitable<StreamResult<std::size_t>> read_some(std::span<char> buffer) override;
  boost::asio::awaitable<StreamResult<void>> write_all(std::span<const char> data) override;
  boost::asio::awaitable<StreamResult<void>> shutdown_write() override;
  void close() override { stream_->close(); }

 private:
  std::unique_ptr<ByteStream> stream_;
  std::string buffered_;
  std::size_t offset_ = 0;
};

}  // namespace qor::net::stream
