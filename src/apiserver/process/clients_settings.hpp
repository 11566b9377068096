#pragma once
// The client set's part of the service configuration.

#include "apiserver/clients/clients.hpp"
#include "apiserver/process/config.hpp"

namespace qor::apiserver::process {

// The Coordinator address applies when there is no discovery section; an
// empty one is left unset.
clients::ClientsSettings clients_settings(const Config& config);

// The client set of `config`: the configuration's own validation first (its
// messages, the runtime profile and the other whole-file rules included), then
// Clients::make on its settings.
std::expected<std::shared_ptr<clients::Clients>, clients::ClientsError> make_clients(
    boost::asio::any_io_executor executor, const Config& config);

}  // namespace qor::apiserver::process
