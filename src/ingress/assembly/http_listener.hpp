#pragma once
// One HTTP listener of the ingress (TLS, plain or health): the road every
// client connection takes, in the process and wherever else the ingress is
// served. Includes Asio: include it only where listeners run.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "async/watched.hpp"

namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace qor::async {
class Workers;
}  // namespace qor::async

namespace qor::ingress::server {
class Ingress;
}  // namespace qor::ingress::server

namespace qor::ingress::assembly {

struct HttpListener {
  boost::asio::ip::tcp::acceptor listener;
  std::shared_ptr<const server::Ingress> ingress;
  // The client-facing TLS context (ALPN "http/1.1"); null: plain HTTP.
  std::shared_ptr<boost::asio::ssl::context> tls;
  // The health pages instead of the ingress's requests (no allow-list).
  bool health = false;
  // How long connections may finish once the listener stops.
  std::chrono::milliseconds drain{15'000};
  // The connections' send bound (net::http1::ServerLimits::send).
  std::chrono::milliseconds send{60'000};
  // With loops every connection lives on one of them.
  std::shared_ptr<async::Workers> workers;
  // The listener's name in the accept-failure log.
  std::string name = "ingress-ingress";
};

// Accepts (backing off on errors) until `stop` turns true or its sender is
// gone, and serves every connection; then stops accepting, lets the
// connections finish for at most `drain`, aborts the rest and returns once
// every connection task has ended. A cancelled listener aborts its
// connections at once and waits for them the same way.
boost::asio::awaitable<void> serve_http_listener(HttpListener listener,
                                                 async::WatchReceiver<bool> stop);

}  // namespace qor::ingress::assembly
