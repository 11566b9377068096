#pragma once
// The two second counts the server hands on as they are (the authenticator and
// the client set saturate them where they use them), as the typed spans the
// other settings are read as.

#include <chrono>

#include "apiserver/process/config.hpp"
#include "base/seconds.hpp"

namespace qor::apiserver::process {

inline std::chrono::seconds auth_cache_ttl(const Config& config) {
  return base::saturating_seconds(config.auth_cache_ttl_seconds);
}
inline std::chrono::seconds poll_span(const Discovery& discovery) {
  return base::saturating_seconds(discovery.poll_seconds);
}

}  // namespace qor::apiserver::process
