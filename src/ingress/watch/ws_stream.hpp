#pragma once
// The byte streams both command-watch WebSockets run over, as decorators of
// the shared WebSocket adaptor's byte streams: the client link over the
// upgraded listener connection (with the bytes the server had already read
// past the request head), the upstream link over a relay stream to the
// environment. Internal to the command watch: it pulls in Asio and Beast.

#include <boost/beast/websocket/stream.hpp>
#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "ingress/upstream/upstream.hpp"
#include "net/http1/stream.hpp"
#include "net/stream/byte_stream.hpp"
#include "net/stream/websocket.hpp"

namespace qor::ingress::watch {

using WebSocket = boost::beast::websocket::stream<net::stream::AsyncByteStream>;

// The upgraded listener connection: `buffered` comes before the
// connection's own bytes; ending the write side of a TLS connection sends
// its closing alert.
class ListenerStream final : public net::stream::ByteStream {
 public:
  ListenerStream(net::http1::Stream stream, std::string buffered);

  boost::asio::awaitable<net::stream::StreamResult<std::size_t>> read_some(
      std::span<char> buffer) override;
  boost::asio::awaitable<net::stream::StreamResult<void>> write_all(
      std::span<const char> data) override;
  boost::asio::awaitable<net::stream::StreamResult<void>> shutdown_write() override;
  void close() override;

  // While on, writes are taken whole and dropped: an answer that was
  // already given on the connection.
  void discard_writes(bool on) { discard_ = on; }

 private:
  std::unique_ptr<net::stream::ByteStream> stream_;
  std::string buffered_;
  std::size_t offset_ = 0;
  bool discard_ = false;
};

// A relay stream to an environment, registered in `ingress`, which it keeps
// alive for as long as the stream is in use. Closing, or dropping it,
// cancels the stream.
std::unique_ptr<net::stream::ByteStream> relay_stream(
    std::shared_ptr<const upstream::Upstream> ingress, upstream::IngressStream stream);

// Ends the upstream link after what was written so far has gone out: the
// relay stream's write side ends first; pending reads end when the peer
// closes, or within a second. A link over any other stream is closed.
void finish_link(WebSocket& ws);

}  // namespace qor::ingress::watch
