#pragma once
// The ingress's settings for its link to the control plane: where to discover
// the coordinator, the TLS files of its calls, and its timeouts and caches.

#include <cstdint>
#include <string>

#include "json/reader.hpp"
#include "transport/tls.hpp"

namespace qor::ingress::config {

// The coordinator-link settings of the embedded ingress. The API server checks
// only that they are there and hands a copy to the ingress, which validates
// the values when it builds its coordinator connection.
struct ControlConfig {
  std::string redis_url;
  std::string namespace_;  // JSON key "namespace"
  transport::TlsFiles tls;
  std::uint64_t rpc_timeout_seconds = 0;
  std::uint64_t refresh_seconds = 0;
  std::uint64_t auth_cache_seconds = 0;
  std::uint64_t auth_cache_entries = 0;
  bool operator==(const ControlConfig&) const = default;
};

// The strict reader: object form (any key order, unknown and repeated keys
// refused) or array form (values in member order).
json::Status read_json(json::Reader& r, ControlConfig& out);

}  // namespace qor::ingress::config
