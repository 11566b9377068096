#pragma once
// The upstream link of a command watch: a WebSocket (the library's client
// handshake and framing) over a relay stream to the environment's exec
// daemon. Internal to the command watch: it pulls in Asio and Beast.

#include <boost/beast/websocket/stream.hpp>
#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "ingress/upstream/upstream.hpp"
#include "net/http1/stream.hpp"
#include "net/stream/byte_stream.hpp"
#include "net/stream/websocket.hpp"

namespace qor::async {
class TaskGroup;
}  // namespace qor::async

namespace qor::ingress::watch {

using WebSocket = boost::beast::websocket::stream<net::stream::AsyncByteStream>;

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
