// The agent-session service of the real qor-apiserver process, started as
// scripts/run starts it (embedded ingress, development control plane with its
// node relay, test Redis and PostgreSQL), with the firm's identity provider
// and the model proxy as loopback peers: a user signs in, reads the quota,
// signs out, and the session is gone afterwards. The entry point's own
// answers (admission, missing session) come from the process too.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/pg/pg_env.hpp"
#include "tests/ingress/accounts/peers.hpp"
#include "tests/ingress/assembly/embedded_fixture.hpp"
#include "tests/ingress/assembly/session_configs.hpp"

namespace qor::ingress::assembly::testing {
namespace {

using namespace std::chrono_literals;
namespace peers = accounts::providers::peers;

constexpr const char* kDbVar = "QOR_PROCESS_TEST_DATABASE_URL";
constexpr const char* kAdminVar = "QOR_PROCESS_TEST_LITELLM_ADMIN";
constexpr const char* kIssuer = "https://issuer.example";
constexpr const char* kClientId = "client-1";

// One request with "Connection: close" to 127.0.0.1:port; the whole answer.
std::string http(std::uint16_t port, const std::string& method, const std::string& path,
                 const std::vector<std::string>& headers, const std::string& body = {}) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return {};
  }
  std::string request = fmt::format("{} {} HTTP/1.1\r\n", method, path);
  for (const auto& h : headers) request += h + "\r\n";
  request += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", body.size()) + body;
  (void)!::write(fd, request.data(), request.size());
  std::string answer;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class VornixProcessTest : public EmbeddedIngressTest {
 protected:
  void SetUp() override {
    EmbeddedIngressTest::SetUp();
    ASSERT_EQ(
        qor::testing::pg_exec(
            db.dsn(), "BEGIN;" + qor::testing::TestPki::read(QOR_ACCOUNTS_SCHEMA) + ";COMMIT;"),
        "");
    signer = std::make_unique<peers::Signer>(pki, "signing");
    firm = std::make_unique<peers::FirmPeer>(pki);
    proxy = std::make_unique<peers::ProxyPeer>(pki);
    firm->set_handler([this](const std::string& target, const std::string&) -> peers::Reply {
      if (target == "/oauth2/v3/token") {
        const json claims{{"iss", kIssuer},       {"aud", kClientId},
                          {"sub", "firm-user-1"}, {"exp", now_seconds() + 600},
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
    });
  }

  std::string agent_config() const {
    return scratch.write("agent.json", json{{"timeout_seconds", 60},
                                            {"embedded",
                                             {{"redis_url", qor::testing::redis_url()},
                                              {"namespace", unique("agents")},
                                              {"sandbox_network",
                                               {{"sandbox_cidrs", {"10.88.0.0/16"}},
                                                {"internal_cidrs", json::array()},
                                                {"public_egress", true},
                                                {"egress_allow", json::array()}}}}}}
                                           .dump());
  }

  Server::Options session_options() const {
    auto o = options(agent_config());
    o.env["QOR_ENVIRONMENT_FILES_CONFIG"] =
        scratch.write("files.json", R"({"port":50090,"token_env":"QOR_PROCESS_TEST_EXECD_TOKEN"})");
    o.env["QOR_PROCESS_TEST_EXECD_TOKEN"] = "execd-token";
    json vornix = json::parse(session_json("tenant-a", {"agent.example"}));
    vornix["allowed_origins"] = {"https://app.example"};
    o.env["QOR_VORNIX_CONFIG"] = scratch.write("vornix.json", vornix.dump());
    json account = json::parse(account_json("tenant-a", kDbVar, kAdminVar));
    account["litellm"]["management_url"] = proxy->url();
    o.env["QOR_ACCOUNT_CONFIG"] = scratch.write("accounts.json", account.dump());
    o.env["BRIXEL_OAUTH_CLIENT_ID"] = kClientId;
    o.env["BRIXEL_OAUTH_CLIENT_SECRET"] = "client-secret";
    o.env["QOR_BRIXEL_OAUTH_BASE_URL"] = firm->base_url();
    o.env["QOR_BRIXEL_ID_TOKEN_ISSUER"] = kIssuer;
    o.env["QOR_CREDENTIAL_KEY_FILE"] = scratch.write("credential.key", std::string(64, 'b') + "\n");
    o.env[kDbVar] = db.dsn();
    o.env[kAdminVar] = "admin-key";
    o.env["SSL_CERT_FILE"] = pki.ca_certificate();
    o.env["QOR_DATA_PLANE_INGRESS_PORT_HOST_DOMAIN"] = std::nullopt;
    return o;
  }

  static std::string code_of(const std::string& answer) {
    return answer.size() > 12 ? answer.substr(9, 3) : std::string();
  }

  qor::testing::ScratchDatabase db;
  std::unique_ptr<peers::Signer> signer;
  std::unique_ptr<peers::FirmPeer> firm;
  std::unique_ptr<peers::ProxyPeer> proxy;
};

TEST_F(VornixProcessTest, LoginQuotaLogoutThroughTheProcess) {
  Server server(scratch, session_options());
  ASSERT_TRUE(eventually_ready()) << server.err();
  const std::string host = "Host: agent.example";

  // The entry point's own answers.
  auto answer = http(plain, "GET", "/api/v1/auth/quota", {"Host: other.example"});
  EXPECT_EQ(code_of(answer), "403") << answer;
  EXPECT_EQ(body_of(answer), R"({"code":"ACCESS_DENIED","error":"ACCESS_DENIED"})");
  answer = http(plain, "GET", "/api/v1/auth/quota", {host});
  EXPECT_EQ(body_of(answer), R"({"code":"UNAUTHORIZED","error":"UNAUTHORIZED"})");

  // Sign in with the firm's authorization code.
  answer = http(plain, "POST", "/api/v1/auth/brixel/login",
                {host, "Origin: https://app.example", "Content-Type: application/json"},
                R"({"authorizationCode":"code-1","agreementVersion":"2024-01"})");
  ASSERT_EQ(code_of(answer), "200") << answer << server.err();
  const json login = json::parse(body_of(answer));
  EXPECT_EQ(login.at("tokenType"), "Bearer");
  const std::string token = login.at("token");
  const std::string bearer = "Authorization: Bearer " + token;
  EXPECT_EQ(firm->hits("/oauth2/v3/token"), 1);

  answer = http(plain, "GET", "/api/v1/auth/quota", {host, bearer});
  ASSERT_EQ(code_of(answer), "200") << answer;
  const json quota = json::parse(body_of(answer));
  EXPECT_EQ(quota.at("ok"), true);
  EXPECT_TRUE(quota.contains("quota"));

  answer = http(plain, "POST", "/api/v1/auth/logout", {host, bearer});
  EXPECT_EQ(code_of(answer), "204") << answer;
  EXPECT_EQ(body_of(answer), "");

  // The session is revoked: nothing works with it any more.
  answer = http(plain, "GET", "/api/v1/auth/quota", {host, bearer});
  EXPECT_EQ(code_of(answer), "401") << answer;
  EXPECT_EQ(body_of(answer), R"({"code":"UNAUTHORIZED","error":"UNAUTHORIZED"})");

  // Not the agent-session service's paths: routed as before.
  answer = http(plain, "GET", "/ws/other", {host});
  EXPECT_EQ(body_of(answer).find("UNAUTHORIZED"), std::string::npos);

  server.signal(SIGTERM);
  EXPECT_EQ(server.wait_exit(), 0) << server.err();
}

TEST_F(VornixProcessTest, InvalidConfigurationStopsWithTheAgentErrorText) {
  auto o = session_options();
  json vornix = json::parse(session_json("tenant-a", {"agent.example"}));
  vornix["queue_capacity"] = 0;
  o.env["QOR_VORNIX_CONFIG"] = scratch.write("bad-vornix.json", vornix.dump());
  Server server(scratch, o);
  EXPECT_EQ(server.wait_exit(), 1) << server.err();
  EXPECT_EQ(server.err(), "Error: Invalid(\"invalid Vornix configuration\")\n");
}

}  // namespace
}  // namespace qor::ingress::assembly::testing
