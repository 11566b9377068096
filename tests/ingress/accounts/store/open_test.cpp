// Opening the store: the connection settings it imposes, TLS, and the schema
// version check.

#include <gtest/gtest.h>
#include <stdlib.h>

#include "fixture.hpp"
#include "ingress/accounts/store/store.hpp"
#include "tests/ingress/accounts/store/store_peer.hpp"

namespace qor::ingress::accounts::store {
namespace {

namespace asio = boost::asio;
namespace pg = net::pg;

// Opens a store and reports "ok" or the error's name; `probe`, when given,
// runs on the open store's pool and its text result is appended.
std::string open(const std::string& url, const std::optional<std::string>& ca_file, bool plaintext,
                 const char* probe = nullptr) {
  return testing::run_to_end<std::string>([&](asio::io_context&) -> asio::awaitable<std::string> {
    auto store = co_await AccountStore::from_url(url, ca_file, plaintext);
    if (!store) co_return std::string(name(store.error().kind));
    std::string out = "ok";
    if (probe != nullptr) {
      auto lease = co_await AccountStorePeer::store_pool(**store).acquire();
      if (!lease) co_return "no lease";
      const pg::Params none;
      auto rows = co_await lease->query(probe, none);
      if (!rows) co_return rows.error().display();
      out += " " + rows->text(0, 0).value_or("?");
    }
    co_return out;
  });
}

TEST(AccountStoreOpen, SchemaVersionMustBeExactlyOne) {
  struct Case {
    const char* name;
    const char* change;  // after the schema is applied; nullptr: no schema at all
    const char* expected;
  };
  const Case cases[] = {
      {"version 1", "", "ok"},
      {"no schema", nullptr, "Configuration"},
      {"empty table", "DELETE FROM qor_accounts.schema_version", "Configuration"},
      {"two rows", "INSERT INTO qor_accounts.schema_version VALUES (1)", "Configuration"},
      {"version 2", "UPDATE qor_accounts.schema_version SET version=2", "Configuration"},
      {"null version",
       "ALTER TABLE qor_accounts.schema_version ALTER version DROP NOT NULL;"
       "UPDATE qor_accounts.schema_version SET version=NULL",
       "Configuration"},
      {"bigint version", "ALTER TABLE qor_accounts.schema_version ALTER version TYPE bigint",
       "Configuration"},
      {"table missing", "DROP TABLE qor_accounts.schema_version", "Configuration"},
  };
  for (const auto& c : cases) {
    testing::ScratchDatabase db;
    if (c.change != nullptr) {
      ASSERT_EQ(apply_schema(db.dsn()), "") << c.name;
      ASSERT_EQ(testing::pg_exec(db.dsn(), c.change), "") << c.name;
    }
    EXPECT_EQ(open(db.dsn(), std::nullopt, true), c.expected) << c.name;
  }
}

TEST(AccountStoreOpen, ImposesTimeoutsAndTlsChoiceOverTheConnectionString) {
  testing::ScratchDatabase db;
  ASSERT_EQ(apply_schema(db.dsn()), "");
  // Server options in the string are replaced by the two timeouts.
  const std::string with_options =
      testing::pg_with(db.dsn(), "options", "-c search_path=elsewhere -c statement_timeout=1");
  EXPECT_EQ(open(with_options, std::nullopt, true, "SHOW statement_timeout"), "ok 10s");
  EXPECT_EQ(open(with_options, std::nullopt, true, "SHOW lock_timeout"), "ok 5s");
  EXPECT_EQ(open(with_options, std::nullopt, true, "SHOW search_path"), "ok \"$user\", public");

  // Plaintext allowed: no TLS even when the string asks for it, and the CA
  // file is not looked at.
  const std::string asks_tls = testing::pg_with(db.dsn(), "sslmode", "require");
  EXPECT_EQ(open(asks_tls, std::string("/no/such/ca.pem"), true,
                 "SELECT ssl::text FROM pg_stat_ssl WHERE pid=pg_backend_pid()"),
            "ok false");
  // Plaintext not allowed: TLS even when the string turns it off, so this
  // server without TLS cannot be reached.
  const std::string no_tls = testing::pg_with(db.dsn(), "sslmode", "disable");
  EXPECT_EQ(open(no_tls, std::nullopt, false), "Unavailable");

  EXPECT_EQ(open("host=127.0.0.1 port=1 dbname=x user=x", std::nullopt, true), "Unavailable");
  EXPECT_EQ(open("postgresql://[::1", std::nullopt, true), "Configuration");
  EXPECT_EQ(open("nosuchkeyword=1", std::nullopt, true), "Configuration");
}

// A connection string the parser refuses holds the password all the same:
// the refusal says what it is and repeats none of it (the parser's own
// message quotes the string).
TEST(AccountStoreOpen, ARefusedConnectionStringIsNotRepeated) {
  const std::string password = "pw-7f3c9e1b";
  const std::string refused[] = {
      "qor:" + password + "@db.internal:5432/qor",  // a URL without its scheme
      "postgresql://qor:" + password + "@[::1/qor",
      "postgresql://qor:" + password + "@db.internal/qor?sslmode",
      "host=db.internal password='" + password,
      "postgresql://qor:" + password + "@db.internal/qor?no_such_option=1",
  };
  for (const auto& url : refused) {
    SCOPED_TRACE(url);
    const auto words =
        testing::run_to_end<std::string>([&](asio::io_context&) -> asio::awaitable<std::string> {
          auto store = co_await AccountStore::from_url(url, std::nullopt, true);
          if (store) co_return std::string("opened");
          co_return std::string(name(store.error().kind)) + ": " + store.error().text + " | " +
              store.error().detail;
        });
    EXPECT_EQ(words.rfind("Configuration: ", 0), 0u) << words;
    EXPECT_EQ(words.find(password), std::string::npos) << words;
    EXPECT_EQ(words.find(password.substr(3)), std::string::npos) << words;
  }
}

TEST(AccountStoreOpen, ConnectReadsTheUrlFromTheNamedVariable) {
  testing::ScratchDatabase db;
  ASSERT_EQ(apply_schema(db.dsn()), "");
  AccountConfig config;
  config.database_url_env = "QOR_TEST_ACCOUNT_STORE_URL_UNSET";
  config.database_allow_plaintext = true;
  ::unsetenv(config.database_url_env.c_str());
  auto connect = [&] {
    return testing::run_to_end<std::string>([&](asio::io_context&) -> asio::awaitable<std::string> {
      auto store = co_await AccountStore::connect(config);
      co_return store ? "ok" : std::string(name(store.error().kind));
    });
  };
  EXPECT_EQ(connect(), "Configuration");
  ::setenv(config.database_url_env.c_str(), "\xff\xfe", 1);
  EXPECT_EQ(connect(), "Configuration");
  ::setenv(config.database_url_env.c_str(), db.dsn().c_str(), 1);
  EXPECT_EQ(connect(), "ok");
  ::unsetenv(config.database_url_env.c_str());
}

TEST(AccountStoreOpen, VerifiesTheServerAgainstTheCaFileAndTheHostName) {
  testing::TestPki pki;
  const auto server = pki.issue_with_names("db", "DNS:db.test,IP:127.0.0.1");
  testing::TlsCluster cluster(server);
  ASSERT_EQ(apply_schema(cluster.dsn("db.test")), "");
  const std::string ca = pki.ca_certificate();
  const std::string probe = "SELECT ssl::text FROM pg_stat_ssl WHERE pid=pg_backend_pid()";

  EXPECT_EQ(open(cluster.dsn("db.test"), ca, false, probe.c_str()), "ok true");
  // Asking for no TLS changes nothing.
  EXPECT_EQ(open(testing::pg_with(cluster.dsn("db.test"), "sslmode", "disable"), ca, false,
                 probe.c_str()),
            "ok true");
  // A name the certificate does not carry.
  EXPECT_EQ(open(cluster.dsn("wrong.test"), ca, false), "Unavailable");
  // Only the public roots: the test authority is unknown.
  EXPECT_EQ(open(cluster.dsn("db.test"), std::nullopt, false), "Unavailable");
  const auto other = pki.self_signed("other");
  EXPECT_EQ(open(cluster.dsn("db.test"), other.certificate, false), "Unavailable");
  // A CA file with only a key leaves the public roots, which do not know
  // this server; a damaged certificate is refused before any connection.
  EXPECT_EQ(open(cluster.dsn("db.test"), other.private_key, false), "Unavailable");
  const std::string damaged =
      pki.write("damaged.pem", "-----BEGIN CERTIFICATE-----\n@@\n-----END CERTIFICATE-----\n");
  EXPECT_EQ(open(cluster.dsn("db.test"), damaged, false), "Configuration");
  EXPECT_EQ(open(cluster.dsn("db.test"), pki.dir() + "/missing.pem", false), "Configuration");
}

}  // namespace
}  // namespace qor::ingress::accounts::store
