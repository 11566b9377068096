#pragma once
// Installs the environment-forwarding handlers on an ingress before it is
// shared: direct proxying (by path and by port-host name), managed agent
// access after its gate, and CONNECT tunnels. Ordinary direct requests use `pool` (the backend
// HTTP/1.1 pool, kept informed of route changes through to_upstream::pool_hooks); without one
// each request opens a relay stream of its own.
//
//   auto ingress = std::make_shared<Ingress>(...);
//   auto pool = to_upstream::BackendHttpPool::make(config.backend_pool, executor);
//   ingress->with_backend_pool(to_upstream::pool_hooks(pool));
//   to_environment::install(ingress->setup(), pool);

#include <memory>

#include "ingress/services/setup.hpp"

namespace qor::ingress::to_upstream {
class BackendHttpPool;
}  // namespace qor::ingress::to_upstream

namespace qor::ingress::to_environment {

void install(const services::Setup& setup,
             std::shared_ptr<to_upstream::BackendHttpPool> pool = nullptr);

}  // namespace qor::ingress::to_environment
