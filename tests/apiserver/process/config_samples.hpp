#pragma once
// Configuration values shared by the configuration and process tests.

#include <nlohmann/json.hpp>

namespace qor::apiserver::testing {

// Complete coordinator-link settings of the embedded ingress.
inline nlohmann::json ingress_control() {
  return nlohmann::json{{"redis_url", "redis://127.0.0.1:6379"},
                        {"namespace", "qor"},
                        {"tls", {{"mode", "network"}}},
                        {"rpc_timeout_seconds", 5},
                        {"refresh_seconds", 5},
                        {"auth_cache_seconds", 30},
                        {"auth_cache_entries", 100}};
}

}  // namespace qor::apiserver::testing
