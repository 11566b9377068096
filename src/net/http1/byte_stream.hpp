#pragma once
// An HTTP/1.1 connection the server handed over (an upgrade or a CONNECT)
// as a byte stream: its socket, plain or TLS, taken out of the HTTP stream
// (net/stream/socket.hpp), ending its write side with a TCP half-close or
// the TLS closing alert. And an HTTP/1.1 step's failure as a byte stream's.

#include <boost/system/error_code.hpp>
#include <memory>

#include "net/http1/stream.hpp"
#include "net/stream/byte_stream.hpp"

namespace qor::net::http1 {

std::unique_ptr<net::stream::ByteStream> byte_stream(Stream stream);

// A failed HTTP/1.1 step (a read, a write, or the opening of a client call)
// as a byte stream's failure, the code's text kept as the message: a
// message cut short is UnexpectedEof, a body past its limit TooLarge, a
// malformed message InvalidData, a transport error (a deadline: TimedOut)
// the socket's kind.
net::stream::StreamError read_error(const boost::system::error_code& code);

}  // namespace qor::net::http1
