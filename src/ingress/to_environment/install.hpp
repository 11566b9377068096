#pragma once
// Installs the environment-forwarding handlers on an ingress before it is
// shared: direct proxying (by path and by port-host name), managed agent
// access after its gate, and CONNECT tunnels. Ordinary direct requests use `pool` (the backend
// HTTP/1.1 pool, kept informed of route changes with to_upstream::attach_backend_pool); without one
// each request opens a relay stream of its own.
//
//   auto ingress = std::make_shared<Ingress>(...);
//   auto pool = to_upstream::BackendHttpPool::make(config.backend_pool, executor);
//   to_upstream::attach_backend_pool(*ingress, pool);
//   to_environment::install(*ingress, pool);

#include <memory>

#include "ingress/services/services.hpp"

namespace qor::ingress::to_upstream {
class BackendHttpPool;
}  // namespace qor::ingress::to_upstream

namespace qor::ingress::to_environment {

void install(services::IngressServices& ingress,
             std::shared_ptr<to_upstream::BackendHttpPool> pool = nullptr);

}  // namespace qor::ingress::to_environment
