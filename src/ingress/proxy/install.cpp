#include "ingress/proxy/install.hpp"

#include "ingress/proxy/connect.hpp"
#include "ingress/proxy/direct.hpp"

namespace qor::ingress::proxy {

void install(server::Ingress& ingress) {
  auto direct = std::make_shared<const DirectProxy>();
  ingress.with_handler(pipeline::Family::Direct, direct);
  ingress.with_handler(pipeline::Family::PortHostDirect, direct);
  ingress.with_handler(pipeline::Family::Connect, std::make_shared<const ConnectTunnel>());
}

}  // namespace qor::ingress::proxy
