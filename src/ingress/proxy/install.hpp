#pragma once
// Installs the environment-forwarding handlers on an ingress before it is
// shared: direct proxying (by path and by port-host name) and CONNECT
// tunnels.
//
//   auto ingress = std::make_shared<Ingress>(...);
//   proxy::install(*ingress);

#include "ingress/server/ingress.hpp"

namespace qor::ingress::proxy {

void install(server::Ingress& ingress);

}  // namespace qor::ingress::proxy
