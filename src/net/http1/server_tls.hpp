#pragma once
// A new TLS connection's start: the wait for the client's first byte, which
// tells a client that leaves without a word from a failed handshake, and the
// handshake itself. Internal to the HTTP/1.1 server.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "net/http1/server.hpp"
#include "net/http1/server_registry.hpp"

namespace qor::net::http1::detail {

// The TLS handshake of a new connection, within the handshake's deadline:
// true when the connection is ready for its first request. Every other end
// is reported here.
boost::asio::awaitable<bool> accept_tls(Server::Connection& c, const Server::Registry& registry,
                                        const boost::asio::ip::tcp::endpoint& peer);

}  // namespace qor::net::http1::detail
