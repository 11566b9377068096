/*
 * Reads the control-link settings from JSON through one table that ties keys to members, each of
 * them required.
 */
#include "ingress/config/control_config.hpp"

#include "json/schema.hpp"

namespace qor::ingress::config {
namespace {

// Picks read_usize for the one entry count, in place of the reader chosen by the member's type.
struct ReadUsize {
  json::Status operator()(json::Reader& r, std::uint64_t& out) const {
    return json::read_usize(r, out);
  }
};

const json::Struct<ControlConfig>& control_reader() {
  // Built once, on the first call, and shared afterwards. Keep the rows in member order, which
  // array input follows.
  static const json::Struct<ControlConfig> reader{
      "ControlConfig",
      json::UnknownKeys::Refuse,
      {json::required("redis_url", &ControlConfig::redis_url),
       json::required("namespace", &ControlConfig::namespace_),
       json::required("tls", &ControlConfig::tls),
       json::required("rpc_timeout_seconds", &ControlConfig::rpc_timeout_seconds),
       json::required("refresh_seconds", &ControlConfig::refresh_seconds),
       json::required("auth_cache_seconds", &ControlConfig::auth_cache_seconds),
       json::required("auth_cache_entries", &ControlConfig::auth_cache_entries, ReadUsize{})}};
  return reader;
}

}  // namespace

json::Status read_json(json::Reader& r, ControlConfig& out) {
  return control_reader().read(r, out);
}

}  // namespace qor::ingress::config
