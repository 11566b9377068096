// The agent-session step of the assembly up to the entry point: its
// configuration read and checked in order, each failure with its own text,
// and the account service connected to the real PostgreSQL.

#include "ingress/assembly/session_step.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>

#include "testing/certs/certs.hpp"
#include "testing/pg/pg_env.hpp"
#include "testing/timeout/factor.hpp"
#include "tests/ingress/assembly/session_configs.hpp"

namespace qor::ingress::assembly {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using testing::session_json;

// Drives two pure checks and one coroutine and compares what each returns with exact texts and
// values. The host check and the JSON reader are called directly, while the whole step runs
// through a fixture that writes configuration files, sets process environment variables and pumps
// an io_context until the coroutine ends. Because the step reads its settings from the
// environment, the tests share that state, and reset() must restore it before a case breaks
// something. Cases that break two things at once pin the order of the checks: the text that comes
// back shows which check ran first.
constexpr const char* kDbVar = "QOR_STEP_TEST_DATABASE_URL";

// The match is on a suffix that starts at a dot. So "app.ports.example" is refused, while
// "xports.example" and the domain itself pass; ".ports.example", with nothing before the dot, is
// refused too.
TEST(SessionHosts, UnderThePortHostDomainInAnyLetterCase) {
  const std::optional<std::string> domain = "ports.example";
  const std::vector<std::pair<std::string, bool>> cases = {
      {"app.ports.example", false}, {"App.Ports.Example", false}, {"APP.PORTS.EXAMPLE", false},
      {"a.b.ports.example", false}, {".ports.example", false},    {"ports.example", true},
      {"PORTS.example", true},      {"xports.example", true},     {"ports.example.org", true},
      {"app.ports.exampl", true},   {"agent.example", true},
  };
  for (const auto& [host, passes] : cases) {
    // The host under test comes second, so a check that looked only at the first entry would fail
    // here.
    auto checked = check_session_hosts({"first.example", host}, domain);
    EXPECT_EQ(checked.has_value(), passes) << host;
    if (!checked) {
      EXPECT_EQ(checked.error().display(), "Vornix hosts must not use the direct-port host domain");
    }
    // With no port-host domain set, even the hosts refused above pass.
    EXPECT_TRUE(check_session_hosts({host}, std::nullopt)) << host;
  }
}

TEST(SessionConfig, ReadStrictlyWithDefaults) {
  auto minimal = read_vornix_config(
      R"({"tenant":"t1","agent_type":"a","template":"tp","version":"1","allowed_hosts":["h.example"]})");
  ASSERT_TRUE(minimal);
  EXPECT_EQ(minimal->queue_capacity, 64u);
  EXPECT_EQ(minimal->request_timeout_seconds, 60u);
  EXPECT_EQ(minimal->download_timeout_seconds, 300u);
  EXPECT_EQ(minimal->write_timeout_seconds, 15u);
  EXPECT_EQ(minimal->output_queue_timeout_seconds, 5u);
  EXPECT_EQ(minimal->idle_timeout_seconds, 90u);
  EXPECT_EQ(minimal->ping_interval_seconds, 20u);
  EXPECT_FALSE(minimal->service_port.has_value());
  EXPECT_TRUE(minimal->allowed_origins.empty());
  // The array form gives the fields by position: the eighth value, 8, becomes the queue capacity
  // in place of 64, and the fields after it may be left out.
  auto positional = read_vornix_config(R"(["t1","a","tp","1",null,["h.example"],[],8])");
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->queue_capacity, 8u);
  // The members without their braces, so that each bad input can add one more key before closing
  // the object.
  const std::string base =
      R"("tenant":"t1","agent_type":"a","template":"tp","version":"1","allowed_hosts":["h"])";
  // Refused in turn: no required keys, an unknown key, a repeated key, a port one past 65535, null
  // for a number that has a default, text after the object, an array that ends before the hosts,
  // 100,000 open brackets, and an object never closed. The deep nesting must come back as an
  // error, not exhaust the stack.
  for (const std::string& bad : {
           std::string("{}"),
           "{" + base + R"(,"extra":1})",
           "{" + base + R"(,"tenant":"t2"})",
           "{" + base + R"(,"service_port":65536})",
           "{" + base + R"(,"idle_timeout_seconds":null})",
           "{" + base + "} trailing",
           std::string(R"(["t1","a","tp","1",null])"),
           std::string(100000, '['),
           "{" + base,
       }) {
    EXPECT_FALSE(read_vornix_config(bad)) << bad.substr(0, 80);
  }
}

// Gives each test its own scratch database and files, with the environment pointing at them.
class SessionStepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The schema goes in as one transaction, and an empty result means success. A failure here
    // ends SetUp, and the test body does not run.
    ASSERT_EQ(
        qor::testing::pg_exec(
            db_.dsn(), "BEGIN;" + qor::testing::TestPki::read(QOR_ACCOUNTS_SCHEMA) + ";COMMIT;"),
        "");
    reset();
  }
  // Every setting usable again.
  void reset() {
    // Both files name tenant t1, since the step refuses tenants that differ.
    session_ = pki_.write("vornix.json", session_json("t1", {"agent.example"}));
    accounts_ = pki_.write("accounts.json", account_json("t1"));
    const std::map<std::string, std::string> env = {
        {"BRIXEL_OAUTH_CLIENT_ID", "client-1"},
        {"BRIXEL_OAUTH_CLIENT_SECRET", "secret"},
        {"QOR_BRIXEL_OAUTH_BASE_URL", "https://127.0.0.1:1"},
        {"QOR_BRIXEL_ID_TOKEN_ISSUER", "https://issuer.example"},
        {"QOR_CREDENTIAL_KEY_FILE", pki_.write("key", std::string(64, 'a') + "\n")},
        {kDbVar, db_.dsn()},
        {"QOR_STEP_TEST_LITELLM_ADMIN", "admin"},
        {kAccountConfigVar, accounts_},
    };
    // The last argument overwrites an existing value; with 0, a value broken by the previous case
    // would survive the reset.
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
  }
  void TearDown() override { ::unsetenv(kAccountConfigVar); }

  // The file carries the names of the variables, not their values, so a case can break the
  // database by changing kDbVar alone.
  static std::string account_json(const std::string& tenant) {
    return testing::account_json(tenant, kDbVar, "QOR_STEP_TEST_LITELLM_ADMIN");
  }

  // Runs the step to its end on the calling thread and returns its result. The defaults are those
  // of a working setup without a port-host domain.
  std::expected<SessionParts, IngressError> step(std::string path,
                                                 std::optional<std::string> domain = std::nullopt,
                                                 bool agent_api = true, bool file_access = true) {
    auto& io = io_;
    auto future = asio::co_spawn(
        io, build_session_parts(std::move(path), std::move(domain), agent_api, file_access),
        asio::use_future);
    const auto until =
        std::chrono::steady_clock::now() + qor::testing::scaled(std::chrono::seconds(120));
    while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < until) {
      // A context that ran out of work stays stopped, and run_for would then return at once
      // without running later handlers.
      io.restart();
      io.run_for(std::chrono::milliseconds(5));
    }
    // Nothing else runs this context, so get() on an unready future would block forever; the whole
    // test process ends instead.
    if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) std::abort();
    return future.get();
  }

  // The built parts keep sockets on this context, so it outlives every part a
  // test holds (a context destroyed first leaves their sockets on freed services).
  asio::io_context io_;
  qor::testing::TestPki pki_;
  qor::testing::ScratchDatabase db_;
  // Paths of the files that reset() wrote last.
  std::string session_;
  std::string accounts_;
};

TEST_F(SessionStepTest, EachFailureWithItsTextInOrder) {
  struct Case {
    const char* name;
    // Breaks one thing; returns the step's arguments.
    std::function<void(std::string& path, std::optional<std::string>& domain, bool& agent,
                       bool& files)>
        change;
    std::string text;
  };
  // Shared by both missing files: the text does not say which of the two was not found.
  const std::string no_file = "No such file or directory (os error 2)";
  // The host case also unsets the account variable, yet must report the host. The tenant case also
  // points the database at port 1; had the step connected first, the text would be that of the
  // last case.
  const std::vector<Case> cases = {
      {"configuration file missing",
       [&](auto& path, auto&, auto&, auto&) { path = pki_.dir() + "/none.json"; }, no_file},
      {"configuration not JSON",
       [&](auto& path, auto&, auto&, auto&) { path = pki_.write("bad.json", "{\"tenant\":"); },
       "invalid Vornix configuration"},
      {"a host under the port-host domain, in other letter case",
       [&](auto& path, auto& domain, auto&, auto&) {
         path = pki_.write("hosts.json", session_json("t1", {"a.example", "App.Ports.Example"}));
         domain = "ports.example";
         ::unsetenv(kAccountConfigVar);
       },
       "Vornix hosts must not use the direct-port host domain"},
      {"no agent API, before any account setting",
       [&](auto&, auto&, bool& agent, bool& files) {
         // Both flags are off, and the agent text must win over the one for files.
         agent = false;
         files = false;
         ::unsetenv(kAccountConfigVar);
       },
       "Vornix requires QOR_AGENT_CONFIG"},
      {"no file access", [&](auto&, auto&, auto&, bool& files) { files = false; },
       "Vornix requires QOR_ENVIRONMENT_FILES_CONFIG"},
      {"account configuration unset",
       [&](auto&, auto&, auto&, auto&) { ::unsetenv(kAccountConfigVar); },
       "Vornix requires QOR_ACCOUNT_CONFIG"},
      {"account configuration not UTF-8",
       [&](auto&, auto&, auto&, auto&) { ::setenv(kAccountConfigVar, "\xff", 1); },
       "Vornix requires QOR_ACCOUNT_CONFIG"},
      {"account file missing",
       [&](auto&, auto&, auto&, auto&) {
         ::setenv(kAccountConfigVar, (pki_.dir() + "/none.json").c_str(), 1);
       },
       no_file},
      {"account configuration with an unknown key",
       [&](auto&, auto&, auto&, auto&) {
         // Starts from a valid file, so the added key is the only thing wrong with it.
         auto value = json::parse(account_json("t1"));
         value["extra"] = 1;
         ::setenv(kAccountConfigVar, pki_.write("acc-bad.json", value.dump()).c_str(), 1);
       },
       "invalid account configuration"},
      {"tenants differ, before the database",
       [&](auto&, auto&, auto&, auto&) {
         ::setenv(kAccountConfigVar, pki_.write("acc-t2.json", account_json("t2")).c_str(), 1);
         ::setenv(kDbVar, "host=127.0.0.1 port=1 dbname=x user=x", 1);
       },
       "Vornix/account tenant mismatch"},
      {"database URL variable unset", [&](auto&, auto&, auto&, auto&) { ::unsetenv(kDbVar); },
       "invalid account service configuration"},
      {"credential key of 62 digits",
       [&](auto&, auto&, auto&, auto&) {
         ::setenv("QOR_CREDENTIAL_KEY_FILE", pki_.write("key62", std::string(62, 'a')).c_str(), 1);
       },
       "invalid account service configuration"},
      {"database unreachable",
       [&](auto&, auto&, auto&, auto&) {
         ::setenv(kDbVar, "host=127.0.0.1 port=1 dbname=x user=x", 1);
       },
       "identity provider or account service unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Must come before change(), which edits the environment that this restores.
    reset();
    std::string path = session_;
    std::optional<std::string> domain;
    bool agent = true, files = true;
    c.change(path, domain, agent, files);
    auto built = step(path, domain, agent, files);
    // Stops the test here, because error() may not be called on a result that holds a value.
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().display(), c.text);
  }
}

TEST_F(SessionStepTest, ConnectsTheAccountService) {
  // A host equal to the domain, and hosts beside it, pass.
  const std::string path =
      pki_.write("ok.json", session_json("t1", {"ports.example", "agent.example"}));
  auto built = step(path, "ports.example");
  ASSERT_TRUE(built.has_value()) << built.error().display();
  // Fatal, as the pointer is dereferenced below.
  ASSERT_NE(built->accounts, nullptr);
  EXPECT_EQ(built->config.tenant, "t1");
  EXPECT_EQ(built->accounts->config().tenant, "t1");
}

}  // namespace
}  // namespace qor::ingress::assembly
