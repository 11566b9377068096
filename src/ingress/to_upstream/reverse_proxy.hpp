#pragma once
// Forwarding requests to plain-HTTP upstream origins: operator-defined
// reverse-proxy routes and the control-plane paths (whose upstream is the
// control-plane address). Forwarding headers are rewritten, hop-by-hop
// headers removed both ways, protocol upgrades relayed end to end, and every
// upstream failure is a 502 with the failure's text.
//
// Installing it on an ingress (before the ingress is shared):
//   auto proxy = std::make_shared<ReverseProxy>(ReverseProxyConfig{...}, executor);
//   install_reverse_proxy(ingress->setup(), proxy);   // ReverseProxy and ControlPlane families

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "ingress/config/proxy_route.hpp"
#include "ingress/pipeline/responses.hpp"
#include "ingress/to_upstream/backend_pool.hpp"

namespace qor::net::http1 {
class Exchange;
}  // namespace qor::net::http1

namespace qor::async {
class TaskGroup;
}  // namespace qor::async

namespace qor::ingress::services {
struct Setup;
}  // namespace qor::ingress::services

namespace qor::ingress::to_upstream {

struct ReverseProxyConfig {
  std::size_t max_idle_connections = 512;  // idle connections kept per upstream origin
  std::chrono::milliseconds idle_timeout{30'000};
  std::chrono::milliseconds connect_timeout{5'000};
};

class ReverseProxy {
 public:
  ReverseProxy(ReverseProxyConfig config, boost::asio::any_io_executor executor);

  // Forwards the exchange's request for `route` and answers it: the
  // upstream's answer (streamed, or upgraded) or a 502. `peer` is the
  // client's socket address text ("1.2.3.4:5" or "[::1]:5"). The returned
  // Reply is either a complete 502 to write or one marked `answered`. An
  // upgraded connection's relay runs in `tasks`.
  boost::asio::awaitable<pipeline::Reply> proxy(const config::ProxyRoute& route, RequestHead& head,
                                                net::http1::Exchange& exchange,
                                                std::string_view peer,
                                                const routing::ProcessingDeadline* deadline,
                                                async::TaskGroup& tasks) const;

  BackendHttpPoolCounters counters() const;
  const ReverseProxyConfig& config() const { return config_; }
  // Stops its pool (BackendHttpPool::stop_within).
  boost::asio::awaitable<std::size_t> stop_within(std::chrono::milliseconds bound) const;

 private:
  ReverseProxyConfig config_;
  std::shared_ptr<BackendHttpPool> pool_;
};

// The reverse-proxy settings of the ingress configuration.
ReverseProxyConfig reverse_proxy_config(const config::IngressConfig& config);

// The route the control-plane paths are forwarded on.
config::ProxyRoute control_plane_route(std::string_view control_plane_address);

// The 502 of a forwarding failure: the text, no other header.
pipeline::Reply bad_gateway(std::string text);

// Installs the ReverseProxy and ControlPlane family handlers.
void install_reverse_proxy(const services::Setup& setup, std::shared_ptr<const ReverseProxy> proxy);

}  // namespace qor::ingress::to_upstream
