// Verified TLS against a throw-away cluster whose certificate comes from the
// test authority.

#include <gtest/gtest.h>

#include "net/pg/pool.hpp"
#include "net/pg/trust.hpp"
#include "testing/pg/pg_env.hpp"

namespace qor::net::pg {
namespace {

namespace asio = boost::asio;
const Params kNoParams;

// Connects with verify-full against `trust` and reports whether TLS carried
// the session ("ok") or the error, with its cause for the log after a "|".
std::string try_connect(const std::string& dsn, const TrustFile& trust) {
  auto settings = Settings::parse(dsn);
  EXPECT_TRUE(settings.has_value());
  if (!settings) return "bad settings";
  settings->set("sslmode", "verify-full");
  settings->set("sslrootcert", trust.path());
  return testing::run_to_end<std::string>(
      [&](asio::io_context& ioc) -> asio::awaitable<std::string> {
        Pool pool(ioc.get_executor(), *settings);
        auto lease = co_await pool.acquire();
        if (!lease) {
          co_return lease.error().display() + "|" + std::string(outage_cause(lease.error()));
        }
        auto rows = co_await lease->query(
            "SELECT ssl::text FROM pg_stat_ssl WHERE pid=pg_backend_pid()", kNoParams);
        if (!rows) co_return rows.error().display();
        co_return rows->text(0, 0).value_or("") == "true" ? "ok" : "no tls";
      });
}

TEST(PgTls, VerifyFullChecksTheAuthorityAndTheHostName) {
  testing::TestPki pki;
  const auto server = pki.issue_with_names("db", "DNS:db.test,DNS:localhost,IP:127.0.0.1");
  testing::TlsCluster cluster(server);

  auto with_ca = TrustFile::create(pki.ca_certificate());
  ASSERT_TRUE(with_ca.has_value());
  auto public_only = TrustFile::create(std::nullopt);
  ASSERT_TRUE(public_only.has_value());

  EXPECT_EQ(try_connect(cluster.dsn("db.test"), **with_ca), "ok");
  EXPECT_EQ(try_connect(cluster.dsn("localhost"), **with_ca), "ok");

  // A wrong host name and an unknown authority fail with causes of their own.
  const std::string wrong_host = try_connect(cluster.dsn("wrong.test"), **with_ca);
  EXPECT_TRUE(wrong_host.starts_with("connect")) << wrong_host;
  EXPECT_NE(wrong_host.find("wrong.test"), std::string::npos) << wrong_host;
  EXPECT_TRUE(wrong_host.ends_with("|certificate does not match the server name")) << wrong_host;

  const std::string unknown_ca = try_connect(cluster.dsn("db.test"), **public_only);
  EXPECT_TRUE(unknown_ca.starts_with("connect")) << unknown_ca;
  EXPECT_TRUE(unknown_ca.ends_with("|certificate not trusted by the configured CA")) << unknown_ca;
}

}  // namespace
}  // namespace qor::net::pg
