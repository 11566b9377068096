// The agent-session step of the real qor-apiserver process: with the agent
// API, the file access and the account configuration given, the step reads
// both configurations, checks them against each other and against the
// ingress's port-host domain, and connects the account service to the test
// PostgreSQL; each start-up failure ends the process with its own text, and
// a configuration that passes every check serves.

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "apiserver/process/startup.hpp"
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
       "Invalid(\"invalid credential key\")",
       "QOR_CREDENTIAL_KEY_FILE, file " + scratch.dir() + "/bad.key"},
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
    EXPECT_TRUE(apiserver::process::is_startup_message(c.text)) << c.text;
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

// The whole two lines where the cause is the system's or the database's:
// the key file names its own variable, file and the system's reason (root
// reads any file, so the path is made unreadable by its shape), and the
// database's message of several lines reads as one.
TEST_F(SessionProcessTest, StartUpShowsTheCauseOnOneDetailLine) {
  const std::string folder = scratch.dir();
  const std::string plain = scratch.write("plain-file", "x");
  struct Case {
    const char* name;
    std::function<void(Server::Options&)> change;
    std::string lines;
  };
  const std::vector<Case> cases = {
      {"the key file is a folder",
       [&](Server::Options& o) { o.env["QOR_CREDENTIAL_KEY_FILE"] = folder; },
       "Error: Unavailable(\"credential key file unreadable\")\n"
       "Detail: QOR_CREDENTIAL_KEY_FILE, file " +
           folder + ": Is a directory (os error 21)\n"},
      {"the key file lies under a file",
       [&](Server::Options& o) { o.env["QOR_CREDENTIAL_KEY_FILE"] = plain + "/credential.key"; },
       "Error: Unavailable(\"credential key file unreadable\")\n"
       "Detail: QOR_CREDENTIAL_KEY_FILE, file " +
           plain + "/credential.key: Not a directory (os error 20)\n"},
      {"the key file variable is empty",
       [&](Server::Options& o) { o.env["QOR_CREDENTIAL_KEY_FILE"] = ""; },
       "Error: Unavailable(\"credential key file unreadable\")\n"
       "Detail: QOR_CREDENTIAL_KEY_FILE is set but empty\n"},
      {"the database refuses the connection",
       [](Server::Options& o) { o.env[kDbVar] = "host=127.0.0.1 port=1 dbname=x user=x"; },
       "Error: identity provider or account service unavailable\n"
       "Detail: database of " +
           std::string(kDbVar) +
           " (database_url_env): connection to server at \"127.0.0.1\", port 1 failed: "
           "Connection refused Is the server running on that host and accepting TCP/IP "
           "connections?\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = session_options();
    c.change(o);
    Server server(scratch, o);
    EXPECT_EQ(server.wait_exit(), 1) << server.err();
    EXPECT_EQ(server.err(), c.lines);
    const std::string error = c.lines.substr(7, c.lines.find('\n') - 7);
    EXPECT_TRUE(apiserver::process::is_startup_message(error)) << error;
  }
}

// An agent-session file that does not read as its configuration stops the
// process with status 1 and exactly two lines: the fixed text, and the
// variable and file (the reader's words are not shown).
TEST_F(SessionProcessTest, UnreadableSessionConfigurationStopsWithItsTwoLines) {
  auto with = [](std::initializer_list<std::pair<const char*, nlohmann::json>> changes) {
    auto config = nlohmann::json::parse(session_json("tenant-a", {"agent.example"}));
    for (const auto& [key, value] : changes) {
      if (value.is_discarded()) {
        config.erase(key);
      } else {
        config[key] = value;
      }
    }
    return config.dump();
  };
  const nlohmann::json erased(nlohmann::json::value_t::discarded);
  const std::string valid = session_json("tenant-a", {"agent.example"});
  const std::string invalid = "Error: invalid Vornix configuration\n";
  EXPECT_TRUE(apiserver::process::is_startup_message("invalid Vornix configuration"));
  EXPECT_TRUE(apiserver::process::is_startup_message("No such file or directory (os error 2)"));
  struct Case {
    const char* name;
    std::string text;  // the file's bytes
  };
  const std::vector<Case> cases = {
      {"a syntax error", valid.substr(0, valid.size() - 1) + ",}"},
      {"an unknown key", with({{"templates", "tp"}})},
      {"a repeated key", valid.substr(0, valid.size() - 1) + R"(,"tenant":"tenant-a"})"},
      {"no template", with({{"template", erased}})},
      {"a null", with({{"tenant", nullptr}})},
      {"a port out of range", with({{"service_port", 65536}})},
      {"a negative integer", with({{"queue_capacity", -1}})},
      {"a byte-order mark", "\xEF\xBB\xBF" + valid},
      {"an array short of the required members", R"(["tenant-a","assistant"])"},
      {"truncated", valid.substr(0, valid.size() / 2)},
      {"nested beyond any configuration", std::string(100000, '[') + std::string(100000, ']')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = session_options();
    const std::string file = scratch.write(unique("vornix-bad") + ".json", c.text);
    o.env["QOR_VORNIX_CONFIG"] = file;
    Server server(scratch, o);
    EXPECT_EQ(server.wait_exit(), 1) << server.err();
    EXPECT_EQ(server.err(), invalid + "Detail: QOR_VORNIX_CONFIG, file " + file + "\n");
  }

  // A file that is not there: the system's text in place of the fixed one.
  auto o = session_options();
  const std::string missing = scratch.dir() + "/no-vornix.json";
  o.env["QOR_VORNIX_CONFIG"] = missing;
  Server server(scratch, o);
  EXPECT_EQ(server.wait_exit(), 1) << server.err();
  EXPECT_EQ(server.err(),
            "Error: No such file or directory (os error 2)\nDetail: QOR_VORNIX_CONFIG, file " +
                missing + "\n");
}

}  // namespace
}  // namespace qor::ingress::assembly::testing
