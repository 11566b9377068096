/*
 * Maps the service configuration to the client set's settings and builds the client set from them.
 * The mapping itself checks nothing, so make_clients validates the configuration before using it.
 */
#include "apiserver/process/clients_settings.hpp"

namespace qor::apiserver::process {

clients::ClientsSettings clients_settings(const Config& config) {
  clients::ClientsSettings s;
  s.internal_security = config.internal_security;
  s.ca = config.ca;
  s.certificate = config.certificate;
  s.private_key = config.private_key;
  s.server_name = config.server_name;
  // Discovery wins if both sources are present. validate() refuses that combination, so the
  // precedence matters only to a caller that maps an unvalidated configuration.
  if (config.discovery) {
    s.discovery = clients::ClientsSettings::Discovery{
        config.discovery->redis_url, config.discovery->namespace_, config.discovery->poll_seconds};
  } else if (!config.coordinator_address.empty()) {
    s.coordinator_address = config.coordinator_address;
  }
  s.rpc_timeout_seconds = config.rpc_timeout_seconds;
  s.cache_entries = static_cast<std::size_t>(config.cache_entries);
  return s;
}

std::expected<std::shared_ptr<clients::Clients>, clients::ClientsError> make_clients(
    boost::asio::any_io_executor executor, const Config& config) {
  if (auto valid = config.validate(); !valid) return std::unexpected(std::move(valid.error()));
  return clients::Clients::make(std::move(executor), clients_settings(config));
}

}  // namespace qor::apiserver::process
