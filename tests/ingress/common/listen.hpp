#pragma once
// An HTTP listener of the ingress for tests on loopback, served on the road
// the process takes (the assembly's accept loop and the ingress's connection
// server), until the task is cancelled. Compiled once (listen.cpp, the
// library qor_test_ingress_listen).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>

namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace qor::ingress::server {
class Ingress;
}  // namespace qor::ingress::server

namespace qor::ingress::test_support {

// The TLS listener when `tls` is set, else the plain one; with `health` the
// health listener. Cancelling the task aborts the listener's connections and
// returns once they have ended.
boost::asio::awaitable<void> serve_listener(std::shared_ptr<const server::Ingress> ingress,
                                            boost::asio::ip::tcp::acceptor listener,
                                            std::shared_ptr<boost::asio::ssl::context> tls,
                                            bool health = false);

}  // namespace qor::ingress::test_support
