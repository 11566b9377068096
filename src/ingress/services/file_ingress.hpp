#pragma once
// The ingress as environment file access sees it (files::ExecdIngress): the
// exec daemon access, direct-access routes of the exec daemon's port, the
// route change broadcast, and registered relay streams whose route
// cancellation the reads race.
//
//   auto ingress = services::file_ingress(streams, settings);      // once, at start-up
//   auto files = files::Files::make(ingress, deadline, tenant, env);

#include <memory>

#include "ingress/files/execd_ingress.hpp"
#include "ingress/services/settings.hpp"
#include "ingress/services/streams.hpp"

namespace qor::ingress::services {

// A view of the streams and of the settings' exec daemon access (read when
// it is asked for), which it keeps.
std::shared_ptr<const files::ExecdIngress> file_ingress(
    std::shared_ptr<const EnvironmentStreams> streams,
    std::shared_ptr<const IngressSettings> settings);

}  // namespace qor::ingress::services
