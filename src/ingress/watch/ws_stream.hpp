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
#include "net/stream/prefixed.hpp"
#include "net/stream/websocket.hpp"

namespace qor::async {
class TaskGroup;
}  // namespace qor::async

namespace qor::ingress::watch {

using WebSocket = boost::beast::websocket::stream<net::stream::AsyncByteStream>;

// The upgraded listener connection: `buffered` comes before the
// connection's own bytes; ending the write side of a TLS connection sends
// its closing alert.
using ListenerStream = net::stream::PrefixedStream;

// A relay stream to an environment, registered in `ingress`, which it keeps
// alive for as long as the stream is in use. Closing, or dropping it,
// cancels the stream.
std::unique_ptr<net::stream::ByteStream> relay_stream(
    std::shared_ptr<const upstream::Upstream> ingress, upstream::IngressStream stream);

// Ends the upstream link after what was written so far has gone out: the
// relay stream's write side ends first; pending reads end when the peer
// closes, or within a second (a task in `tasks`). A link over any other
// stream is closed.
void finish_link(WebSocket& ws, async::TaskGroup& tasks);

}  // namespace qor::ingress::watch
