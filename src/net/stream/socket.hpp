#pragma once
// Byte streams over TCP and TLS sockets, and the socket helpers other
// byte streams on sockets share. Includes Asio and its TLS stream.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/system/error_code.hpp>
#include <memory>
#include <string>

#include "net/stream/byte_stream.hpp"

namespace qor::net::stream {

using TcpSocket = boost::asio::ip::tcp::socket;
using TlsSocket = boost::asio::ssl::stream<TcpSocket>;

// A connected TCP socket. Ending the write side is a TCP half-close.
std::unique_ptr<ByteStream> tcp_stream(TcpSocket socket);
// A TLS connection whose handshake is done. Ending the write side sends the
// closing alert (see send_close_notify).
std::unique_ptr<ByteStream> tls_stream(std::unique_ptr<TlsSocket> socket);

// The protocol ALPN selected on a finished handshake; empty when none.
std::string negotiated_alpn(TlsSocket& tls);

// The stream error of a socket or TLS error code.
StreamError from_code(const boost::system::error_code& ec);
// The end of a read: end of stream, including a TLS peer that closes its
// connection without a closing alert of its own.
bool end_of_stream(const boost::system::error_code& ec);

// Ends the write direction of a TLS connection the way TLS half-closes: a
// closing alert, while the peer may go on sending. The alert is written to
// the socket directly, so a read pending on the same TLS stream is left
// alone; from here on the connection's TLS state writes nothing the stream
// would send.
boost::asio::awaitable<void> send_close_notify(TlsSocket& tls);

// Shuts the socket down both ways: pending reads and writes end; safe from
// any thread (the socket itself is closed by its owner).
void shutdown_descriptor(TcpSocket& socket);

}  // namespace qor::net::stream
