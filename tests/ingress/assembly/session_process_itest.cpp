// The agent-session step of the real qor-apiserver process: with the agent
// API, the file access and the account configuration given, the step reads
// both configurations, checks them against each other and against the
// ingress's port-host domain, and connects the account service to the test
// PostgreSQL; each start-up failure ends the process with its own text, and
// a configuration that passes every check serves.

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "testing/pg/pg_env.hpp"
#include "tests/ingress/assembly/embedded_fixture.hpp"
#include "tests/ingress/assembly/session_configs.hpp"

namespace qor::ingress::assembly::testing {
namespace {

constexpr const char* kDbVar = "QOR_PROCESS_TEST_DATABASE_URL";
// A configuration that passes: the process serves.
const std::string kServes;

class SessionProcessTest : public EmbeddedIngressTest {
 protected:
  void SetUp() override {
    EmbeddedIngressTest::SetUp();
    ASSERT_EQ(
        qor::testing::pg_exec(
            db.dsn(), "BEGIN;" + qor::testing::TestPki::read(QOR_ACCOUNTS_SCHEMA) + ";COMMIT;"),
        "");
  }

  std::string agent_config() const {
    return scratch.write("agent.json",
                         embedded_agent_json(qor::testing::redis_url(), unique("agents")));
  }
  std::string session_config(const std::string& tenant, std::vector<std::string> hosts) const {
    return scratch.write(unique("vornix") + ".json", session_json(tenant, hosts));
  }
  std::string account_config(const std::string& tenant) const {
    return scratch.write(unique("accounts") + ".json",
                         account_json(tenant, kDbVar, "QOR_PROCESS_TEST_LITELLM_ADMIN"));
  }

  // Everything the step needs, all usable.
  Server::Options session_options() const {
    auto o = options(agent_config());
    o.env["QOR_ENVIRONMENT_FILES_CONFIG"] =
        scratch.write("files.json", R"({"port":50090,"token_env":"QOR_PROCESS_TEST_EXECD_TOKEN"})");
    o.env["QOR_PROCESS_TEST_EXECD_TOKEN"] = "execd-token";
    o.env["QOR_VORNIX_CONFIG"] = session_config("tenant-a", {"agent.example"});
    o.env["QOR_ACCOUNT_CONFIG"] = account_config("tenant-a");
    o.env["BRIXEL_OAUTH_CLIENT_ID"] = "client-1";
    o.env["BRIXEL_OAUTH_CLIENT_SECRET"] = "client-secret";
    o.env["QOR_BRIXEL_OAUTH_BASE_URL"] = "https://127.0.0.1:1";
    o.env["QOR_BRIXEL_ID_TOKEN_ISSUER"] = "https://issuer.example";
    o.env["QOR_CREDENTIAL_KEY_FILE"] = scratch.write("credential.key", std::string(64, 'b') + "\n");
    o.env[kDbVar] = db.dsn();
    o.env["QOR_PROCESS_TEST_LITELLM_ADMIN"] = "admin-key";
    o.env["QOR_DATA_PLANE_INGRESS_PORT_HOST_DOMAIN"] = std::nullopt;
    return o;
  }

  qor::testing::ScratchDatabase db;
};

// Each failure stops the process with its fixed text and, where the text
// does not say it, a "Detail:" line with the variable, file or the
// database's own words.
TEST_F(SessionProcessTest, StartUpStopsWithEachStepsText) {
  struct Case {
    const char* name;
    std::function<void(Server::Options&)> change;
    std::string text;
    std::string detail;  // the Detail line holds it; empty: no Detail line
  };
  const std::string plain_tls_account = [this] {
    auto account =
        nlohmann::json::parse(account_json("tenant-a", kDbVar, "QOR_PROCESS_TEST_LITELLM_ADMIN"));
    account["database_allow_plaintext"] = false;
    account["database_ca_file"] = scratch.dir() + "/no-db-ca.pem";
    return scratch.write("accounts-ca.json", account.dump());
  }();
  const std::string verified_account = [this] {
    auto account =
        nlohmann::json::parse(account_json("tenant-a", kDbVar, "QOR_PROCESS_TEST_LITELLM_ADMIN"));
    account["database_allow_plaintext"] = false;
    return scratch.write("accounts-tls.json", account.dump());
  }();
  const std::vector<Case> cases = {
      {"every check passes and the database is reached", [](Server::Options&) {}, kServes, ""},
      // Without the agent API this process offers the file access no
      // directory either, so neither is configured here.
      {"no agent API, before any account setting",
       [](Server::Options& o) {
         o.env["QOR_AGENT_CONFIG"] = std::nullopt;
         o.env["QOR_ENVIRONMENT_FILES_CONFIG"] = std::nullopt;
         o.env["QOR_ACCOUNT_CONFIG"] = std::nullopt;
       },
       "Vornix requires QOR_AGENT_CONFIG", ""},
      {"no file access",
       [](Server::Options& o) { o.env["QOR_ENVIRONMENT_FILES_CONFIG"] = std::nullopt; },
       "Vornix requires QOR_ENVIRONMENT_FILES_CONFIG", ""},
      {"a host under the port-host domain in other letter case",
       [this](Server::Options& o) {
         o.env["QOR_DATA_PLANE_INGRESS_PORT_HOST_DOMAIN"] = "ports.example";
         o.env["QOR_VORNIX_CONFIG"] = session_config("tenant-a", {"App.Ports.Example"});
       },
       "Vornix hosts must not use the direct-port host domain", "key allowed_hosts"},
      {"a host equal to the port-host domain",
       [this](Server::Options& o) {
         o.env["QOR_DATA_PLANE_INGRESS_PORT_HOST_DOMAIN"] = "ports.example";
         o.env["QOR_VORNIX_CONFIG"] = session_config("tenant-a", {"ports.example"});
       },
       kServes, ""},
      {"no account configuration",
       [](Server::Options& o) { o.env["QOR_ACCOUNT_CONFIG"] = std::nullopt; },
       "Vornix requires QOR_ACCOUNT_CONFIG", ""},
      {"tenants differ",
       [this](Server::Options& o) { o.env["QOR_ACCOUNT_CONFIG"] = account_config("tenant-b"); },
       "Vornix/account tenant mismatch", "key tenant of QOR_VORNIX_CONFIG"},
      {"account configuration missing",
       [this](Server::Options& o) { o.env["QOR_ACCOUNT_CONFIG"] = scratch.dir() + "/none.json"; },
       "No such file or directory (os error 2)",
       "QOR_ACCOUNT_CONFIG, file " + scratch.dir() + "/none.json"},
      // The agent state reads the same key file, optionally and with its
      // own message; the accounts require it.
      {"credential key file unset",
       [](Server::Options& o) { o.env["QOR_CREDENTIAL_KEY_FILE"] = std::nullopt; },
       "invalid account service configuration", "variable QOR_CREDENTIAL_KEY_FILE is not set"},
      {"credential key not hexadecimal, refused by the agent state first",
       [this](Server::Options& o) {
         o.env["QOR_CREDENTIAL_KEY_FILE"] = scratch.write("bad.key", std::string(64, 'x'));
       },
       "Invalid(\"invalid credential key\")", "QOR_AGENT_CONFIG"},
      {"sign-in client unset",
       [](Server::Options& o) { o.env["BRIXEL_OAUTH_CLIENT_SECRET"] = std::nullopt; },
       "invalid account service configuration", "variable BRIXEL_OAUTH_CLIENT_SECRET is not set"},
      {"database URL variable unset", [](Server::Options& o) { o.env[kDbVar] = std::nullopt; },
       "invalid account service configuration",
       std::string("variable ") + kDbVar + " (database_url_env) is not set"},
      {"database unreachable",
       [](Server::Options& o) { o.env[kDbVar] = "host=127.0.0.1 port=1 dbname=x user=x"; },
       "identity provider or account service unavailable",
       std::string("database of ") + kDbVar + " (database_url_env): "},
      {"database CA file missing",
       [&](Server::Options& o) { o.env["QOR_ACCOUNT_CONFIG"] = plain_tls_account; },
       "invalid account service configuration",
       "database_ca_file " + scratch.dir() + "/no-db-ca.pem: "},
      // The test database speaks no TLS: verification cannot succeed.
      {"database without TLS while TLS is required",
       [&](Server::Options& o) { o.env["QOR_ACCOUNT_CONFIG"] = verified_account; },
       "identity provider or account service unavailable",
       std::string("database of ") + kDbVar + " (database_url_env): "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = session_options();
    c.change(o);
    Server server(scratch, o);
    if (c.text == kServes) {
      EXPECT_TRUE(eventually_ready()) << server.err();
      server.signal(SIGTERM);
      EXPECT_EQ(server.wait_exit(), 0) << server.err();
      continue;
    }
    EXPECT_EQ(server.wait_exit(), 1) << server.err();
    const std::string err = server.err();
    const std::string first = "Error: " + c.text + "\n";
    EXPECT_EQ(err.substr(0, first.size()), first) << err;
    const std::string rest = err.substr(std::min(first.size(), err.size()));
    if (c.detail.empty()) {
      EXPECT_EQ(rest, "") << err;
    } else {
      EXPECT_EQ(rest.rfind("Detail: ", 0), 0u) << err;
      EXPECT_NE(rest.find(c.detail), std::string::npos) << err;
      EXPECT_EQ(std::count(rest.begin(), rest.end(), '\n'), 1) << err;
    }
    EXPECT_EQ(server.out().find("Data Plane Ingress serving"), std::string::npos);
  }
}

}  // namespace
}  // namespace qor::ingress::assembly::testing
