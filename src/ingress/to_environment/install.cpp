#include "ingress/to_environment/install.hpp"

#include "ingress/to_environment/connect.hpp"
#include "ingress/to_environment/direct.hpp"
#include "ingress/to_environment/managed.hpp"
#include "ingress/to_upstream/backend_pool.hpp"

namespace qor::ingress::to_environment {

void install(services::IngressServices& ingress,
             std::shared_ptr<to_upstream::BackendHttpPool> pool) {
  auto direct = std::make_shared<const DirectProxy>(pool);
  ingress.with_handler(pipeline::Family::Direct, direct);
  ingress.with_handler(pipeline::Family::PortHostDirect, direct);
  ingress.with_handler(pipeline::Family::Connect, std::make_shared<const ConnectTunnel>());
  // Managed access answers "disabled" until the agent API is installed
  // (agent::install, before or after this).
  ingress.with_handler(pipeline::Family::ManagedGate,
                       std::make_shared<const ManagedProxy>(std::move(pool)));
}

}  // namespace qor::ingress::to_environment
