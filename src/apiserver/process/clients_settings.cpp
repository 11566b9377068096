#include "apiserver/process/clients_settings.hpp"

namespace qor::apiserver::config {

clients::ClientsSettings clients_settings(const Config& config) {
  clients::ClientsSettings s;
  s.internal_security = config.internal_security;
  s.ca = config.ca;
  s.certificate = config.certificate;
  s.private_key = config.private_key;
  s.server_name = config.server_name;
  if (config.discovery) {
    s.discovery = clients::ClientsSettings::Discovery{
        config.discovery->redis_url, config.discovery->namespace_, config.discovery->poll_seconds};
  } else {
    s.coordinator_address = config.coordinator_address;
  }
  s.rpc_timeout_seconds = config.rpc_timeout_seconds;
  s.cache_entries = static_cast<std::size_t>(config.cache_entries);
  return s;
}

}  // namespace qor::apiserver::config
