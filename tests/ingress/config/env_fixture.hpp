#pragma once
// A process environment without any ingress variable for the length of one
// test; the previous values come back afterwards.

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace qor::ingress::testing {

inline const std::vector<std::string>& ingress_variables() {
  static const std::vector<std::string> names = {
      "QOR_DATA_PLANE_INGRESS_TLS_BIND",
      "QOR_DATA_PLANE_INGRESS_PLAIN_BIND",
      "QOR_DATA_PLANE_INGRESS_HEALTH_BIND",
      "QOR_DATA_PLANE_INGRESS_TLS_CERT",
      "QOR_DATA_PLANE_INGRESS_TLS_KEY",
      "QOR_DATA_PLANE_INGRESS_CONTROL_PLANE_ADDRESS",
      "QOR_DATA_PLANE_INGRESS_CONTROL_PLANE_ROUTES",
      "QOR_DATA_PLANE_INGRESS_PROXY_ROUTES_FILE",
      "QOR_DATA_PLANE_INGRESS_AUTH_CACHE_TTL_SEC",
      "QOR_DATA_PLANE_INGRESS_DIRECT_PORT",
      "QOR_DATA_PLANE_INGRESS_TUNNEL_PORT",
      "QOR_DATA_PLANE_INGRESS_PORT_HOST_DOMAIN",
      "QOR_DATA_PLANE_INGRESS_NODE_SECURITY_MODE",
      "QOR_DATA_PLANE_INGRESS_NODE_TLS_CA",
      "QOR_DATA_PLANE_INGRESS_NODE_TLS_SERVER_NAME",
      "QOR_DATA_PLANE_INGRESS_NODE_TLS_CLIENT_CERT",
      "QOR_DATA_PLANE_INGRESS_NODE_TLS_CLIENT_KEY",
      "QOR_DATA_PLANE_INGRESS_H2_CONNECTIONS_PER_NODE",
      "QOR_DATA_PLANE_INGRESS_H2_MAX_CONNECTIONS_PER_NODE",
      "QOR_DATA_PLANE_INGRESS_BACKEND_HTTP_MAX_CONNECTIONS_PER_ENDPOINT",
      "QOR_DATA_PLANE_INGRESS_BACKEND_HTTP_MAX_IDLE_CONNECTIONS",
      "QOR_DATA_PLANE_INGRESS_BACKEND_HTTP_MAX_IDLE_CONNECTIONS_PER_ENDPOINT",
      "QOR_DATA_PLANE_INGRESS_BACKEND_HTTP_IDLE_TIMEOUT_SEC",
      "QOR_DATA_PLANE_INGRESS_BACKEND_HTTP_ACQUIRE_TIMEOUT_MS",
      "QOR_DATA_PLANE_INGRESS_PROXY_MAX_IDLE_CONNECTIONS",
      "QOR_DATA_PLANE_INGRESS_PROXY_IDLE_TIMEOUT_SEC",
      "QOR_DATA_PLANE_INGRESS_PROXY_CONNECT_TIMEOUT_SEC",
      "QOR_DATA_PLANE_INGRESS_DRAIN_TIMEOUT_SEC",
      "QOR_DATA_PLANE_INGRESS_UPLOAD_MEMORY_BYTES",
      "QOR_DATA_PLANE_INGRESS_ALLOWED_CLIENT_CIDRS",
      "QOR_DATA_PLANE_INGRESS_ALLOW_ANY_CLIENT",
      "QOR_COMMAND_WATCH_MAX_SUBSCRIPTIONS_PER_CONNECTION",
      "QOR_COMMAND_WATCH_QUEUE_CAPACITY",
      "QOR_COMMAND_WATCH_MAX_FRAME_BYTES",
      "QOR_COMMAND_WATCH_PING_INTERVAL_SECS",
      "QOR_COMMAND_WATCH_QUEUE_MEMORY_BYTES",
      "QOR_DATA_PLANE_INGRESS_ETCD_TLS_CA",
      "QOR_DATA_PLANE_INGRESS_ETCD_TLS_CERT",
      "QOR_DATA_PLANE_INGRESS_ETCD_TLS_KEY",
      "QOR_DATA_PLANE_INGRESS_ETCD_TLS_DOMAIN",
      "QOR_DATA_PLANE_INGRESS_ETCD_USERNAME",
      "QOR_DATA_PLANE_INGRESS_ETCD_PASSWORD",
  };
  return names;
}

class CleanIngressEnv {
 public:
  CleanIngressEnv() {
    for (const auto& name : ingress_variables()) {
      if (const char* v = std::getenv(name.c_str())) saved_[name] = v;
      ::unsetenv(name.c_str());
    }
  }
  ~CleanIngressEnv() {
    for (const auto& name : ingress_variables()) ::unsetenv(name.c_str());
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }
  CleanIngressEnv(const CleanIngressEnv&) = delete;
  CleanIngressEnv& operator=(const CleanIngressEnv&) = delete;

  void set(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) { ::unsetenv(name.c_str()); }

 private:
  std::map<std::string, std::string> saved_;
};

}  // namespace qor::ingress::testing
