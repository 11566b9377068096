#include "net/pg/settings.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "net/pg/error.hpp"
#include "net/pg/trust.hpp"
#include "testing/certs/certs.hpp"

namespace qor::net::pg {
namespace {

TEST(PgSettings, ReadsBothFormsAndOverrides) {
  auto uri = Settings::parse("postgresql://alice:s3cret@db.test:6543/accounts?sslmode=disable");
  ASSERT_TRUE(uri.has_value());
  EXPECT_EQ(uri->get("host"), "db.test");
  EXPECT_EQ(uri->get("port"), "6543");
  EXPECT_EQ(uri->get("password"), "s3cret");
  EXPECT_EQ(uri->get("sslmode"), "disable");
  uri->set("sslmode", "verify-full");
  uri->set("connect_timeout", "10");
  EXPECT_EQ(uri->get("sslmode"), "verify-full");
  EXPECT_EQ(uri->get("connect_timeout"), "10");

  auto kv = Settings::parse("host=127.0.0.1 port=5432 dbname='a b' options='-c search_path=x'");
  ASSERT_TRUE(kv.has_value());
  EXPECT_EQ(kv->get("dbname"), "a b");
  EXPECT_EQ(kv->get("options"), "-c search_path=x");
  EXPECT_FALSE(kv->get("user").has_value());
}

TEST(PgSettings, RejectsWhatLibpqRejects) {
  for (const char* bad : {"host", "nosuchkey=1", "postgresql://host/db?nosuch=1",
                          "host='unterminated", "postgresql://[::1"}) {
    auto parsed = Settings::parse(bad);
    ASSERT_FALSE(parsed.has_value()) << bad;
    EXPECT_EQ(parsed.error().kind(), PgError::Kind::Configuration) << bad;
  }
}

TEST(PgTrustFile, SystemRootsPlusCertificatesOfTheCaFile) {
  testing::TestPki pki;
  const auto other = pki.self_signed("other");
  const std::string ca = testing::TestPki::read(pki.ca_certificate());
  const std::string key = testing::TestPki::read(other.private_key);

  struct Case {
    std::string name;
    std::optional<std::string> content;  // nullopt: no CA file given
    bool ok;
    std::size_t added;
  };
  const std::vector<Case> cases = {
      {"none", std::nullopt, true, 0},
      {"ca", ca, true, 1},
      {"two and a key between", ca + key + testing::TestPki::read(other.certificate), true, 2},
      {"key only", key, true, 0},
      {"empty", "", true, 0},
      {"damaged base64", "-----BEGIN CERTIFICATE-----\n@@@@\n-----END CERTIFICATE-----\n", false,
       0},
      {"no end line", "-----BEGIN CERTIFICATE-----\nMIIB\n", false, 0},
      {"not a certificate", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", false,
       0},
  };
  for (const auto& c : cases) {
    std::optional<std::string> path;
    if (c.content) path = pki.write("ca-" + std::to_string(&c - cases.data()) + ".pem", *c.content);
    auto trust = TrustFile::create(path);
    ASSERT_EQ(trust.has_value(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(trust.error().kind(), PgError::Kind::Configuration) << c.name;
      continue;
    }
    EXPECT_EQ((*trust)->added(), c.added) << c.name;
    const std::string written = testing::TestPki::read((*trust)->path());
    if (c.added > 0) {
      EXPECT_NE(written.find(ca.substr(0, 40)), std::string::npos) << c.name;
    }
    // The public roots come first and stay.
    EXPECT_GT(written.size(), 10'000u) << c.name;
  }

  auto missing = TrustFile::create(pki.dir() + "/no-such-file.pem");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), PgError::Kind::Configuration);

  std::string path;
  {
    auto trust = TrustFile::create(std::nullopt);
    ASSERT_TRUE(trust.has_value());
    path = (*trust)->path();
    EXPECT_TRUE(std::filesystem::exists(path));
  }
  EXPECT_FALSE(std::filesystem::exists(path)) << "the file goes with its owner";
}

// The log tells a statement the server refused (the operator mends a grant,
// a disk) from a connection that went: a refusal whose "restored" line never
// comes would hide the second.
TEST(PgErrors, OnlyAnAnswerOverAWorkingConnectionIsARefusal) {
  using Kind = PgError::Kind;
  const struct {
    PgError error;
    bool refusal;
    std::string_view cause;
  } cases[] = {
      {PgError(Kind::Server, "permission denied for table accounts", "42501"), true,
       "permission denied"},
      {PgError(Kind::Server, "could not extend file", "53100"), true, "server out of resources"},
      {PgError(Kind::Server, "password authentication failed", "28P01"), true,
       "authentication refused"},
      {PgError(Kind::Server, "division by zero", "22012"), true, ""},
      // Class 08, connection exception: the server says the connection ends.
      {PgError(Kind::Server, "connection failure", "08006"), false, "connection lost"},
      {PgError(Kind::Server, "protocol violation", "08P01"), false, "connection lost"},
      {PgError(Kind::Server, "connection does not exist", "08003"), false, "connection lost"},
      // Class 57, operator intervention: a shutdown, a terminated backend.
      {PgError(Kind::Server, "terminating connection", "57P01"), false, "server shutting down"},
      {PgError(Kind::Connection, "server closed the connection"), false, "connection lost"},
      {PgError(Kind::Timeout, "statement timed out"), false, "timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.display());
    EXPECT_EQ(is_refusal(c.error), c.refusal);
    EXPECT_EQ(outage_cause(c.error), c.cause);
  }
}

}  // namespace
}  // namespace qor::net::pg
