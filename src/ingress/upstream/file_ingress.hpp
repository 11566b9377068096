#pragma once
// The upstream as environment file access sees it (files::ExecdIngress): the
// exec daemon access, direct-access routes of the exec daemon's port, the
// route change broadcast, and registered relay streams whose route
// cancellation the reads race.
//
//   auto files = files::Files::make(upstream::file_ingress(upstream), deadline, tenant, env);

#include <memory>

#include "ingress/files/execd_ingress.hpp"
#include "ingress/upstream/upstream.hpp"

namespace qor::ingress::upstream {

// A view of `upstream`, which must outlive it (the ingress outlives every
// request it serves).
std::shared_ptr<const files::ExecdIngress> file_ingress(const IngressServices& upstream);

}  // namespace qor::ingress::upstream
