#pragma once
// The connection side of the ingress's listeners: the TLS and plain
// listeners, which admit clients by the allow-list and hand every request to
// `Ingress::handle_http`, and the health listener, which answers every
// client with liveness, readiness and the metrics page. Includes Asio:
// include it only where listeners are run.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <memory>

#include "ingress/server/ingress.hpp"

namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace qor::net::http1 {
class Server;
}  // namespace qor::net::http1

namespace qor::ingress::server {

// The connections of the TLS listener when `tls` is set (its context offers
// ALPN "http/1.1"), else of the plain listener: a client outside the
// allow-list is closed at once with the audit event "Ingress ingress
// denied", a failed handshake gives "Ingress TLS handshake denied", and
// every request goes to `Ingress::handle_http`. The accept loop is the
// listener's owner's (the assembly's), which hands each connection over with
// `Server::adopt` (on `strand`). The server's drain lets connections finish
// for at most `drain`; a client that takes nothing of an answer for `send`
// is reset (INFO "Ingress HTTP connection reset: the client took nothing
// within the send bound").
std::unique_ptr<net::http1::Server> http_connections(
    std::shared_ptr<const Ingress> ingress, std::shared_ptr<boost::asio::ssl::context> tls,
    boost::asio::strand<boost::asio::io_context::executor_type> strand,
    std::chrono::milliseconds drain, std::chrono::milliseconds send);
// The health listener's connections: no allow-list, no upgrades; every
// method. The same bounds (INFO "Ingress health connection reset: the
// client took nothing within the send bound").
std::unique_ptr<net::http1::Server> health_connections(
    std::shared_ptr<const Ingress> ingress,
    boost::asio::strand<boost::asio::io_context::executor_type> strand,
    std::chrono::milliseconds drain, std::chrono::milliseconds send);

// "1.2.3.4:5" or "[::1]:5".
std::string peer_text(const boost::asio::ip::tcp::endpoint& peer);

}  // namespace qor::ingress::server
