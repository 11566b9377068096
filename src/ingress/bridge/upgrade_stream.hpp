#pragma once
// The frontend connection after its upgrade as a byte stream: the bytes the
// server had already read past the request head come first. The server's
// 101 answer completed the opening handshake: the bridge's WebSocket starts
// open, with framing only.

#include <memory>
#include <string>

#include "net/stream/byte_stream.hpp"
#include "net/stream/prefixed.hpp"

namespace qor::ingress::bridge {

using net::stream::PrefixedStream;

std::unique_ptr<PrefixedStream> prefixed_stream(std::unique_ptr<net::stream::ByteStream> stream,
                                                std::string buffered);

}  // namespace qor::ingress::bridge
