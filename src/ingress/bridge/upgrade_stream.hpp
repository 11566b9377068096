#pragma once
// The frontend connection after its upgrade as a byte stream: the bytes the
// server had already read past the request head come first. The bridge puts
// its WebSocket into the open state with a handshake of its own, with writes
// discarded, since the server already gave the answer.

#include <memory>
#include <string>

#include "net/stream/byte_stream.hpp"
#include "net/stream/prefixed.hpp"

namespace qor::ingress::bridge {

using net::stream::PrefixedStream;

std::unique_ptr<PrefixedStream> prefixed_stream(std::unique_ptr<net::stream::ByteStream> stream,
                                                std::string buffered);

}  // namespace qor::ingress::bridge
