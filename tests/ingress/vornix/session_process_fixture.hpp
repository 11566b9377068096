#pragma once
// What the tests of the agent-session service in the real qor-apiserver
// process share: the account schema on the test database, the firm's
// identity provider and the model proxy as loopback peers, the process's
// settings for signing in through them, and plain HTTP/1.1 exchanges.
// Needs QOR_ACCOUNTS_SCHEMA defined by the test target.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/pg/pg_env.hpp"
#include "tests/ingress/accounts/peers.hpp"
#include "tests/ingress/assembly/embedded_fixture.hpp"
#include "tests/ingress/assembly/session_configs.hpp"

namespace qor::ingress::assembly::testing {

namespace peers = accounts::providers::peers;

inline constexpr const char* kDbVar = "QOR_PROCESS_TEST_DATABASE_URL";
inline constexpr const char* kAdminVar = "QOR_PROCESS_TEST_LITELLM_ADMIN";
inline constexpr const char* kIssuer = "https://issuer.example";
inline constexpr const char* kClientId = "client-1";

// One request with "Connection: close" to 127.0.0.1:port; the whole answer.
inline std::string http(std::uint16_t port, const std::string& method, const std::string& path,
                        const std::vector<std::string>& headers, const std::string& body = {}) {
  std::string request = fmt::format("{} {} HTTP/1.1\r\n", method, path);
  for (const auto& h : headers) request += h + "\r\n";
  request += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", body.size()) + body;
  return ingress::assembly::testing::raw_exchange(port, request, false, std::chrono::seconds(60));
}

inline std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The account schema applied to `dsn`; empty on success, else the error.
inline std::string apply_accounts_schema(const std::string& dsn) {
  return qor::testing::pg_exec(
      dsn, "BEGIN;" + qor::testing::TestPki::read(QOR_ACCOUNTS_SCHEMA) + ";COMMIT;");
}

// The process with the agent-session service, signing users in at a firm
// peer whose token endpoint names the subject `subject(body)` picks from the
// token request, and with the model proxy peer.
class SessionProcessFixture : public EmbeddedIngressTest {
 protected:
  using Subject = std::function<std::string(const std::string& token_request)>;

  // The schema on `dsn`, then the peers.
  void start_peers(const std::string& dsn, Subject subject) {
    ASSERT_EQ(apply_accounts_schema(dsn), "");
    signer = std::make_unique<peers::Signer>(pki, "signing");
    firm = std::make_unique<peers::FirmPeer>(pki);
    proxy = std::make_unique<peers::ProxyPeer>(pki);
    firm_answers = [this, subject = std::move(subject)](const std::string& target,
                                                        const std::string& body) -> peers::Reply {
      if (target == "/oauth2/v3/token") {
        const json claims{{"iss", kIssuer},       {"aud", kClientId},
                          {"sub", subject(body)}, {"exp", now_seconds() + 600},
                          {"iat", now_seconds()}, {"display_name", "Ada"}};
        return {200, json{{"id_token", signer->sign(json{{"alg", "RS256"}, {"kid", "k1"}}, claims)},
                          {"access_token", "a"}}
                         .dump()};
      }
      if (target == "/.well-known/openid-configuration") {
        return {200, json{{"jwks_uri", firm->base_url() + "/keys"}}.dump()};
      }
      if (target == "/keys") return {200, json{{"keys", json::array({signer->jwk("k1")})}}.dump()};
      return {404, "{}"};
    };
    firm->set_handler(firm_answers);
  }

  // The process's settings: the agent API on the test Redis, the given
  // agent-session configuration, and the accounts on `dsn` signing in at the
  // peers.
  Server::Options session_options(const std::string& session_config, const std::string& dsn) const {
    auto o = options(scratch.write(
        "agent.json", embedded_agent_json(qor::testing::redis_url(), unique("agents"))));
    o.env["QOR_ENVIRONMENT_FILES_CONFIG"] =
        scratch.write("files.json", R"({"port":50090,"token_env":"QOR_PROCESS_TEST_EXECD_TOKEN"})");
    o.env["QOR_PROCESS_TEST_EXECD_TOKEN"] = "execd-token";
    o.env["QOR_VORNIX_CONFIG"] = scratch.write("vornix.json", session_config);
    o.env["QOR_ACCOUNT_CONFIG"] =
        scratch.write("accounts.json", account_json("tenant-a", kDbVar, kAdminVar, proxy->url()));
    o.env["BRIXEL_OAUTH_CLIENT_ID"] = kClientId;
    o.env["BRIXEL_OAUTH_CLIENT_SECRET"] = "client-secret";
    o.env["QOR_BRIXEL_OAUTH_BASE_URL"] = firm->base_url();
    o.env["QOR_BRIXEL_ID_TOKEN_ISSUER"] = kIssuer;
    o.env["QOR_CREDENTIAL_KEY_FILE"] = scratch.write("credential.key", std::string(64, 'b') + "\n");
    o.env[kDbVar] = dsn;
    o.env[kAdminVar] = "admin-key";
    o.env["SSL_CERT_FILE"] = pki.ca_certificate();
    o.env["QOR_DATA_PLANE_INGRESS_PORT_HOST_DOMAIN"] = std::nullopt;
    return o;
  }

  static std::string code_of(const std::string& answer) {
    return answer.size() > 12 ? answer.substr(9, 3) : std::string();
  }

  std::unique_ptr<peers::Signer> signer;
  std::unique_ptr<peers::FirmPeer> firm;
  // What the firm peer answers as start_peers set it up (a test that
  // changes some answers hands the others to it).
  peers::FirmPeer::Handler firm_answers;
  std::unique_ptr<peers::ProxyPeer> proxy;
};

}  // namespace qor::ingress::assembly::testing
