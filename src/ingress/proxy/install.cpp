#include "ingress/proxy/install.hpp"

#include "ingress/proxy/connect.hpp"
#include "ingress/forward/backend_pool.hpp"
#include "ingress/proxy/direct.hpp"

namespace qor::ingress::proxy {

void install(server::Ingress& ingress, std::shared_ptr<forward::BackendHttpPool> pool) {
  auto direct = std::make_shared<const DirectProxy>(std::move(pool));
  ingress.with_handler(pipeline::Family::Direct, direct);
  ingress.with_handler(pipeline::Family::PortHostDirect, direct);
  ingress.with_handler(pipeline::Family::Connect, std::make_shared<const ConnectTunnel>());
}

}  // namespace qor::ingress::proxy
