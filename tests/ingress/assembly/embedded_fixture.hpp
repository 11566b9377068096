#pragma once
// qor-apiserver with its ingress embedded, as a test starts it: the
// development control plane (with its node relay) found through a discovery
// record in the test Redis, a fresh certificate and free ports for the
// ingress listeners, and helpers that talk to the process from outside.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "discovery/discovery.hpp"
#include "testing/certs/certs.hpp"
#include "testing/devplane/devplane.hpp"
#include "testing/redis/redis_env.hpp"
#include "testing/timeout/factor.hpp"
#include "tests/apiserver/process/process_harness.hpp"
#include "tests/ingress/assembly/loopback_sockets.hpp"

namespace qor::ingress::assembly::testing {

using apiserver::testing::process::Scratch;
using apiserver::testing::process::Server;
using nlohmann::json;

inline constexpr std::string_view kKey = "embedded-key-tenant-a-0123456789abcdef";

// One command through redis-cli; its standard output without the last newline.
inline std::string redis_cli(const std::string& args) {
  const std::string command =
      fmt::format("redis-cli -u '{}' {} 2>&1", qor::testing::redis_url(), args);
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    ::pclose(p);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

inline std::string unique(std::string_view what) {
  static int n = 0;
  return fmt::format("{}-{}-{}", what, ::getpid(), n++);
}

class EmbeddedIngressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(qor::testing::redis_url().empty());
    qor::testing::DevPlaneOptions options;
    options.keys[std::string(kKey)] = qor::testing::ApiKeyIdentity{"tenant-a", true, 0};
    options.start_delay = std::chrono::milliseconds(200);
    options.relay = true;
    plane = std::make_unique<qor::testing::DevPlane>(std::move(options));
    auto started = plane->start();
    ASSERT_TRUE(started.has_value()) << started.error();
    // The discovery record through which the ingress finds the coordinator.
    auto keys = discovery::keys(ns).value();
    redis_cli(fmt::format("SET '{}' '{}'", keys.first,
                          fmt::format(R"({{"schema":1,"epoch":{},"address":"http://{}"}})",
                                      plane->epoch(), plane->address())));
    redis_cli(fmt::format("HSET '{}' header '{}'", keys.second,
                          fmt::format(R"({{"epoch":{}}})", plane->epoch())));
    cert = pki.issue("localhost");
    tls = free_port();
    plain = free_port();
    health = free_port();
  }
  void TearDown() override {
    if (plane) plane->stop();
  }

  std::string config_file() const {
    json config{{"listen", "127.0.0.1:0"},
                {"loopback_http", true},
                {"coordinator_address", "http://" + plane->address()},
                {"internal_security", "network"},
                {"rpc_timeout_seconds", 5 * ::qor::testing::timeout_factor()},
                {"cache_entries", 100},
                {"auth_cache_ttl_seconds", 30},
                {"ingress_mode", "embedded"},
                {"ingress_control",
                 {{"redis_url", qor::testing::redis_url()},
                  {"namespace", ns},
                  {"tls", {{"mode", "network"}}},
                  {"rpc_timeout_seconds", 5 * ::qor::testing::timeout_factor()},
                  {"refresh_seconds", 1},
                  {"auth_cache_seconds", 30},
                  {"auth_cache_entries", 100}}}};
    return scratch.write("apiserver.json", config.dump());
  }

  Server::Options options(std::optional<std::string> agent_config = std::nullopt) const {
    return {{"--config", config_file()},
            {{"QOR_LOG_FORMAT", "json"},
             {"QOR_DATA_PLANE_INGRESS_TLS_BIND", fmt::format("127.0.0.1:{}", tls)},
             {"QOR_DATA_PLANE_INGRESS_PLAIN_BIND", fmt::format("127.0.0.1:{}", plain)},
             {"QOR_DATA_PLANE_INGRESS_HEALTH_BIND", fmt::format("127.0.0.1:{}", health)},
             {"QOR_DATA_PLANE_INGRESS_TLS_CERT", cert.certificate},
             {"QOR_DATA_PLANE_INGRESS_TLS_KEY", cert.private_key},
             {"QOR_DATA_PLANE_INGRESS_ALLOWED_CLIENT_CIDRS", "127.0.0.0/8"},
             {"QOR_DATA_PLANE_INGRESS_DRAIN_TIMEOUT_SEC", "5"},
             {"QOR_AGENT_CONFIG", agent_config},
             {"QOR_ENVIRONMENT_FILES_CONFIG", std::nullopt},
             {"QOR_VORNIX_CONFIG", std::nullopt},
             {"QOR_SSH_CONFIG", std::nullopt}}};
  }

  // The status line of an answer, or "" when there was none.
  static std::string status_of(const std::string& answer) {
    return answer.substr(0, answer.find("\r\n"));
  }
  static std::string body_of(const std::string& answer) {
    const auto at = answer.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : answer.substr(at + 4);
  }

  bool eventually_ready() const {
    const auto until = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < until) {
      if (status_of(http_get(health, "/readyz")) == "HTTP/1.1 200 OK") return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  std::string ns = unique("embedded");
  Scratch scratch;
  qor::testing::TestPki pki;
  qor::testing::IssuedCert cert;
  std::unique_ptr<qor::testing::DevPlane> plane;
  std::uint16_t tls = 0, plain = 0, health = 0;
};

// The standard output of a shell command.
inline std::string shell(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    ::pclose(p);
  }
  return out;
}

// Creates an environment through the management API on `api` and waits
// until its port 8080 answers through the TLS listener; its id.
inline std::string create_reachable(int api, std::uint16_t tls, const std::string& auth,
                                    const std::string& name = "web") {
  const std::string created =
      shell(fmt::format("curl -sS --max-time {} {} -H 'content-type: application/json' "
                        "-d '{{\"name\":\"{}\",\"image\":\"registry.example/app:1\"}}' "
                        "http://127.0.0.1:{}/api/environment/v1/environments"
                        " | sed -n 's/.*\"data\":\"\\([A-Za-z0-9+\\/=]*\\)\".*/\\1/p' | base64 -d",
                        qor::testing::scaled(60), auth, name, api));
  auto result = json::parse(created, nullptr, false);
  EXPECT_TRUE(result.is_object()) << created;
  const std::string id = result.is_object() ? result.value("environmentId", "") : "";
  if (id.empty()) return id;
  const std::string url = fmt::format("https://127.0.0.1:{}/{}/8080", tls, id);
  const auto until = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < until) {
    if (shell(fmt::format("curl -sk --max-time {} {} {}/", qor::testing::scaled(10), auth, url)) ==
        "environment " + id + "\n")
      return id;
    std::this_thread::sleep_for(100ms);
  }
  ADD_FAILURE() << "environment " << id << " never answered through the ingress";
  return id;
}

}  // namespace qor::ingress::assembly::testing
