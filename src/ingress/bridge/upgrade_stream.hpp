#pragma once
// The frontend connection after its upgrade as a byte stream: the bytes the
// server had already read past the request head come first. While
// `discard_writes` is on, writes are taken whole and dropped: the bridge puts
// its WebSocket into the open state with a handshake of its own whose answer
// was already given by the server.

#include <memory>
#include <string>

#include "net/stream/byte_stream.hpp"

namespace qor::ingress::bridge {

class PrefixedStream final : public net::stream::ByteStream {
 public:
  PrefixedStream(std::unique_ptr<net::stream::ByteStream> stream, std::string buffered)
      : stream_(std::move(stream)), buffered_(std::move(buffered)) {}

  boost::asio::awaitable<net::stream::StreamResult<std::size_t>> read_some(
      std::span<char> buffer) override;
  boost::asio::awaitable<net::stream::StreamResult<void>> write_all(
      std::span<const char> data) override;
  boost::asio::awaitable<net::stream::StreamResult<void>> shutdown_write() override;
  void close() override { stream_->close(); }

  void discard_writes(bool on) { discard_ = on; }

 private:
  std::unique_ptr<net::stream::ByteStream> stream_;
  std::string buffered_;
  std::size_t offset_ = 0;
  bool discard_ = false;
};

std::unique_ptr<PrefixedStream> prefixed_stream(std::unique_ptr<net::stream::ByteStream> stream,
                                                std::string buffered);

}  // namespace qor::ingress::bridge
