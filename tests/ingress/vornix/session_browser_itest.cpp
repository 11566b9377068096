// A real browser against the agent-session service of the qor-apiserver
// process (embedded ingress, development control plane with its node relay,
// test Redis and PostgreSQL): headless Chromium loads a small page on
// loopback, signs in at the test identity provider (qor-idp's library) by its
// redirect, logs in and reads the quota with its bearer token through the
// ingress. The page stands in for a front end on the service's own origin, so
// the browser runs without its cross-origin checks; the Origin header it
// sends is still admitted only because the page's origin is configured.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>
#include <string>

#include "testing/browser/browser.hpp"
#include "testing/idp/idp.hpp"
#include "testing/pg/pg_env.hpp"
#include "tests/ingress/assembly/embedded_fixture.hpp"
#include "tests/ingress/assembly/session_configs.hpp"

namespace qor::ingress::assembly::testing {
namespace {

constexpr const char* kDbVar = "QOR_BROWSER_TEST_DATABASE_URL";
constexpr const char* kAdminVar = "QOR_BROWSER_TEST_MODEL_ADMIN";
constexpr const char* kClientSecret = "browser-test-client-secret";
constexpr const char* kAdminKey = "browser-test-admin-key";

class VornixBrowserTest : public EmbeddedIngressTest {
 protected:
  void SetUp() override {
    EmbeddedIngressTest::SetUp();
    ASSERT_EQ(
        qor::testing::pg_exec(
            db.dsn(), "BEGIN;" + qor::testing::TestPki::read(QOR_ACCOUNTS_SCHEMA) + ";COMMIT;"),
        "");
    auto started = idp.start();
    ASSERT_TRUE(started.has_value()) << started.error();
    page_port = free_port();
  }

  std::string page_origin() const { return fmt::format("http://127.0.0.1:{}", page_port); }

  Server::Options session_options() const {
    auto o = options(scratch.write(
        "agent.json", embedded_agent_json(qor::testing::redis_url(), unique("agents"))));
    o.env["QOR_ENVIRONMENT_FILES_CONFIG"] =
        scratch.write("files.json", R"({"port":50090,"token_env":"QOR_BROWSER_TEST_EXECD_TOKEN"})");
    o.env["QOR_BROWSER_TEST_EXECD_TOKEN"] = "execd-token";
    json vornix = json::parse(session_json("tenant-a", {"127.0.0.1"}));
    vornix["allowed_origins"] = {page_origin()};
    o.env["QOR_VORNIX_CONFIG"] = scratch.write("vornix.json", vornix.dump());
    o.env["QOR_ACCOUNT_CONFIG"] = scratch.write(
        "accounts.json", account_json("tenant-a", kDbVar, kAdminVar, idp.model_proxy_url()));
    o.env["BRIXEL_OAUTH_CLIENT_ID"] = idp.options().client_id;
    o.env["BRIXEL_OAUTH_CLIENT_SECRET"] = kClientSecret;
    o.env["QOR_BRIXEL_OAUTH_BASE_URL"] = idp.oauth_base_url();
    o.env["QOR_BRIXEL_ID_TOKEN_ISSUER"] = idp.issuer();
    o.env["QOR_CREDENTIAL_KEY_FILE"] = scratch.write("credential.key", std::string(64, 'b') + "\n");
    o.env[kDbVar] = db.dsn();
    o.env[kAdminVar] = kAdminKey;
    o.env["SSL_CERT_FILE"] = idp.ca_certificate();
    o.env["QOR_DATA_PLANE_INGRESS_PORT_HOST_DOMAIN"] = std::nullopt;
    return o;
  }

  qor::testing::browser::PageOptions page_options() const {
    qor::testing::browser::PageOptions o;
    o.timeout = std::chrono::seconds(120);
    o.port = page_port;
    o.trusted_certificates = {idp.oauth_certificate()};
    // The page plays a front end served from the service's own origin.
    o.extra_args = {"--disable-web-security"};
    return o;
  }

  qor::testing::ScratchDatabase db;
  qor::testing::idp::IdentityProvider idp{
      {.client_secret = kClientSecret, .model_admin_key = kAdminKey, .default_user = "ada"}};
  std::uint16_t page_port = 0;
};

// The page: without a code it goes to the identity provider's sign-in, which
// sends it back with one; with the code it logs in, reads the quota with the
// bearer token, and logs out.
constexpr const char* kSignInPage = R"(<script>
(async () => {
  const params = new URLSearchParams(location.search);
  if (!params.has("code")) {
    location.href = "{authorize}&state=st-1&redirect_uri=" + encodeURIComponent(location.origin + "/");
    return;
  }
  const ingress = "http://127.0.0.1:{plain}";
  const login = await fetch(ingress + "/api/v1/auth/brixel/login", {
    method: "POST", headers: {"content-type": "application/json"},
    body: JSON.stringify({authorizationCode: params.get("code"), agreementVersion: "2024-01"})});
  const session = await login.json();
  const bearer = {authorization: "Bearer " + session.token};
  const quota = await fetch(ingress + "/api/v1/auth/quota", {headers: bearer});
  const quotaBody = await quota.json();
  const unsigned = await fetch(ingress + "/api/v1/auth/quota");
  const logout = await fetch(ingress + "/api/v1/auth/logout", {method: "POST", headers: bearer});
  const after = await fetch(ingress + "/api/v1/auth/quota", {headers: bearer});
  qorReport({state: params.get("state"), login: login.status, tokenType: session.tokenType,
             userId: session.userId, quota: quota.status, quotaOk: quotaBody.ok,
             unsigned: unsigned.status, unsignedBody: await unsigned.text(),
             logout: logout.status, after: after.status});
})();
</script>)";

TEST_F(VornixBrowserTest, SignsInAtTheIdentityProviderAndUsesTheBearerToken) {
  QOR_REQUIRE_BROWSER();
  Server server(scratch, session_options());
  ASSERT_TRUE(eventually_ready()) << server.err();

  std::string page = kSignInPage;
  const std::string authorize = fmt::format("{}/oauth2/v3/authorize?client_id={}",
                                            idp.oauth_base_url(), idp.options().client_id);
  page.replace(page.find("{authorize}"), 11, authorize);
  page.replace(page.find("{plain}"), 7, std::to_string(plain));
  auto result = qor::testing::browser::run_page(page, page_options());
  ASSERT_TRUE(result) << result.error() << server.err().substr(0, 4000);
  const json report = json::parse(*result);
  ASSERT_FALSE(report.contains("error")) << *result;
  EXPECT_EQ(report.at("state"), "st-1");
  EXPECT_EQ(report.at("login"), 200) << *result << server.err().substr(0, 4000);
  EXPECT_EQ(report.at("tokenType"), "Bearer");
  EXPECT_FALSE(report.at("userId").get<std::string>().empty());
  EXPECT_EQ(report.at("quota"), 200) << *result;
  EXPECT_EQ(report.at("quotaOk"), true);
  EXPECT_EQ(report.at("unsigned"), 401);
  EXPECT_EQ(report.at("unsignedBody"), R"({"code":"UNAUTHORIZED","error":"UNAUTHORIZED"})");
  EXPECT_EQ(report.at("logout"), 204);
  EXPECT_EQ(report.at("after"), 401);
  // One code handed out by the redirect, exchanged once by the server.
  EXPECT_EQ(idp.codes_issued(), 1);
  EXPECT_EQ(idp.tokens_issued(), 1);

  server.signal(SIGTERM);
  EXPECT_EQ(server.wait_exit(), 0) << server.err();
}

}  // namespace
}  // namespace qor::ingress::assembly::testing
