#include "ingress/proxy/install.hpp"

#include "ingress/forward/backend_pool.hpp"
#include "ingress/proxy/connect.hpp"
#include "ingress/proxy/direct.hpp"
#include "ingress/proxy/managed.hpp"

namespace qor::ingress::proxy {

void install(services::IngressServices& ingress, std::shared_ptr<forward::BackendHttpPool> pool) {
  auto direct = std::make_shared<const DirectProxy>(pool);
  ingress.with_handler(pipeline::Family::Direct, direct);
  ingress.with_handler(pipeline::Family::PortHostDirect, direct);
  ingress.with_handler(pipeline::Family::Connect, std::make_shared<const ConnectTunnel>());
  // Managed access answers "disabled" until the agent API is installed
  // (agent::install, before or after this).
  ingress.with_handler(pipeline::Family::ManagedGate,
                       std::make_shared<const ManagedProxy>(std::move(pool)));
}

}  // namespace qor::ingress::proxy
