#pragma once
// An HTTP/1.1 connection the server handed over (an upgrade or a CONNECT)
// as a byte stream: its socket, plain or TLS, taken out of the HTTP stream
// (net/stream/socket.hpp), ending its write side with a TCP half-close or
// the TLS closing alert.

#include <memory>

#include "net/http1/stream.hpp"
#include "net/stream/byte_stream.hpp"

namespace qor::net::http1 {

std::unique_ptr<net::stream::ByteStream> byte_stream(Stream stream);

}  // namespace qor::net::http1
