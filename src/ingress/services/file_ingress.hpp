#pragma once
// The ingress as environment file access sees it (files::ExecdIngress): the
// exec daemon access, direct-access routes of the exec daemon's port, the
// route change broadcast, and registered relay streams whose route
// cancellation the reads race.
//
//   auto files = files::Files::make(services::file_ingress(ingress), deadline, tenant, env);

#include <memory>

#include "ingress/files/execd_ingress.hpp"
#include "ingress/services/services.hpp"

namespace qor::ingress::services {

// A view of `ingress`, which must outlive it (the ingress outlives every
// request it serves).
std::shared_ptr<const files::ExecdIngress> file_ingress(const IngressServices& ingress);

}  // namespace qor::ingress::services
