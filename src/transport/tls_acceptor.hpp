#pragma once
// The server side of a TLS handshake with an acceptor from http_server_acceptor.
// Includes Asio's TLS headers: include it only where connections are served.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <expected>

#include "transport/tls.hpp"

namespace qor::transport {

using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

// Runs the handshake on an accepted connection; bound it with the caller's
// own timer. On success the stream carries the negotiated ALPN protocol.
[[nodiscard]] boost::asio::awaitable<std::expected<TlsStream, boost::system::error_code>>
accept_tls(const TlsAcceptor& acceptor, boost::asio::ip::tcp::socket socket);

}  // namespace qor::transport
