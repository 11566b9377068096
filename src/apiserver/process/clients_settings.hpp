#pragma once
// The client set's part of the service configuration.

#include "apiserver/clients/clients.hpp"
#include "apiserver/process/config.hpp"

namespace qor::apiserver::config {

// The Coordinator address applies when there is no discovery section.
clients::ClientsSettings clients_settings(const Config& config);

}  // namespace qor::apiserver::config
