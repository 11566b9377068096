#pragma once
// Installs the environment-forwarding handlers on an ingress before it is
// shared: direct proxying (by path and by port-host name), managed agent
// access after its gate, and CONNECT tunnels. Ordinary direct requests use `pool` (the backend
// HTTP/1.1 pool, kept informed of route changes with forward::attach_backend_pool); without one
// each request opens a relay stream of its own.
//
//   auto ingress = std::make_shared<Ingress>(...);
//   auto pool = forward::BackendHttpPool::make(config.backend_pool, executor);
//   forward::attach_backend_pool(*ingress, pool);
//   proxy::install(*ingress, pool);

#include <memory>

#include "ingress/services/services.hpp"

namespace qor::ingress::forward {
class BackendHttpPool;
}  // namespace qor::ingress::forward

namespace qor::ingress::proxy {

void install(services::IngressServices& ingress,
             std::shared_ptr<forward::BackendHttpPool> pool = nullptr);

}  // namespace qor::ingress::proxy
