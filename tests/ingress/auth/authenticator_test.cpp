/*
 * Checks how request headers turn into a token, and how a token or an already attached identity
 * turns into an AuthResult under each policy. The parsing and expiry functions are called
 * directly, while the authenticator is a coroutine that the fixture runs to its end on a local
 * io_context. Behind it sits a fake verifier whose call count shows whether a credential got as
 * far as verification. Many checks compare the full display() text, so rewording an error breaks
 * them.
 */
#include "ingress/auth/authenticator.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <string>
#include <vector>

#include "tests/ingress/auth/auth_error_peer.hpp"

namespace qor::ingress::auth {
namespace {

namespace http = boost::beast::http;

// A verifier that knows one token and counts its calls.
class OneTokenVerifier : public CredentialVerifier {
 public:
  std::string describe() const override { return "one-token verifier"; }
  boost::asio::awaitable<AuthResult> verify(std::string token) override {
    // Counted before the token is compared, so rejected tokens count as well.
    ++calls;
    seen = token;
    if (token == "good-token") {
      AuthResult ok = AuthenticatedIdentity{"tenant-a", 4102444800};
      co_return ok;
    }
    AuthResult bad = std::unexpected(AuthError::invalid_token("API key rejected"));
    co_return bad;
  }
  std::atomic<int> calls{0};
  // Holds the token of the latest call, which lets a test see the exact text left after header
  // parsing.
  std::string seen;
};

struct Header {
  std::string name;
  std::string value;
};

http::fields headers(const std::vector<Header>& list) {
  http::fields f;
  // insert() keeps earlier fields of the same name, whereas set() would replace them and the
  // duplicate-header cases would no longer send two fields.
  for (const auto& h : list) f.insert(h.name, h.value);
  return f;
}

class AuthenticatorTest : public ::testing::Test {
 protected:
  // A null attached means that no identity was attached beforehand. The coroutine receives the
  // headers by reference and the identity by pointer, which is sound for temporaries because it
  // finishes before this call returns.
  AuthResult run(const http::fields& f, AuthPolicy policy,
                 const AuthenticatedIdentity* attached = nullptr) {
    boost::asio::io_context io;
    auto future = boost::asio::co_spawn(
        io, authenticator_.authenticate_request_identity_with_policy(f, attached, policy),
        boost::asio::use_future);
    // Must come before get(): no other thread drives this io_context, so waiting on the future
    // first would block forever.
    io.run();
    return future.get();
  }

  // Shared with the authenticator so that tests can read the counters, and declared first because
  // members are initialised in declaration order. GoogleTest builds a new fixture for each test,
  // so calls starts at 0.
  std::shared_ptr<OneTokenVerifier> verifier_ = std::make_shared<OneTokenVerifier>();
  IngressAuthenticator authenticator_ = IngressAuthenticator::with_verifier(verifier_);
};

TEST(AuthErrorTest, TextsAndStatusesInDeclarationOrder) {
  const std::vector<std::pair<AuthError, std::pair<std::string, unsigned>>> cases = {
      {AuthError::missing_token(), {"missing bearer token", 401}},
      {AuthError::ambiguous("x"), {"ambiguous credentials: x", 400}},
      {AuthError::invalid_token("x"), {"invalid bearer token: x", 401}},
      {AuthError::expired_token(), {"bearer token is expired", 401}},
      {AuthErrorPeer::iam_validation_failed("x"), {"IAM validation failed: x", 401}},
      {AuthError::iam_unavailable("x"), {"IAM service is unavailable: x", 503}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& [error, expected] = cases[i];
    // The row index doubles as the expected enumerator value, so a new or moved Kind needs its row
    // at the same position.
    EXPECT_EQ(static_cast<std::size_t>(error.kind()), i);
    EXPECT_EQ(error.display(), expected.first);
    EXPECT_EQ(error.http_status(), expected.second);
  }
}

TEST(RequestTokenTest, CredentialTable) {
  struct Case {
    const char* label;
    std::vector<Header> headers;
    std::optional<std::string> token;  // nullopt: no credential
    std::string error;                 // empty: no error
  };
  // The two Authorization messages differ by whether the value contains a space: "Bearer", "" and
  // "Bearer<tab>abc" have none and report the scheme, while "Basic abc" has one and reports a
  // missing non-empty token. Duplicate fields are rejected even when equal, yet the same token in
  // Authorization and X-Auth is accepted once.
  const std::vector<Case> cases = {
      {"nothing", {}, std::nullopt, ""},
      {"bearer", {{"Authorization", "Bearer abc"}}, "abc", ""},
      {"scheme in capitals", {{"authorization", "BEARER abc"}}, "abc", ""},
      {"scheme in small letters", {{"authorization", "bearer abc"}}, "abc", ""},
      {"several spaces and trailing ones", {{"authorization", "Bearer    abc  "}}, "abc", ""},
      {"spaces inside the token stay", {{"authorization", "Bearer a b"}}, "a b", ""},
      {"basic scheme",
       {{"authorization", "Basic abc"}},
       std::nullopt,
       "invalid bearer token: Authorization must contain a non-empty Bearer token"},
      {"bearer alone",
       {{"authorization", "Bearer"}},
       std::nullopt,
       "invalid bearer token: Authorization must use Bearer scheme"},
      {"empty value",
       {{"authorization", ""}},
       std::nullopt,
       "invalid bearer token: Authorization must use Bearer scheme"},
      {"tab instead of space",
       {{"authorization", "Bearer\tabc"}},
       std::nullopt,
       "invalid bearer token: Authorization must use Bearer scheme"},
      {"x-auth", {{"X-Auth", "  tok  "}}, "tok", ""},
      {"same token twice", {{"authorization", "Bearer tok"}, {"x-auth", "tok"}}, "tok", ""},
      {"different tokens",
       {{"authorization", "Bearer a"}, {"x-auth", "b"}},
       std::nullopt,
       "ambiguous credentials: Authorization and X-Auth contain different tokens"},
      {"two equal x-auth fields",
       {{"x-auth", "t"}, {"x-auth", "t"}},
       std::nullopt,
       "ambiguous credentials: multiple X-Auth headers"},
      {"two authorization fields",
       {{"authorization", "Bearer t"}, {"Authorization", "Bearer t"}},
       std::nullopt,
       "ambiguous credentials: multiple Authorization headers"},
      {"blank x-auth",
       {{"x-auth", "   "}},
       std::nullopt,
       "invalid bearer token: X-Auth token is empty"},
      {"byte above 0x7E",
       {{"authorization", "Bearer ab\xc3\xa9"}},
       std::nullopt,
       "invalid bearer token: Authorization is not valid ASCII"},
      {"control character in x-auth",
       {{"x-auth", "ab\x01"}},
       std::nullopt,
       "invalid bearer token: X-Auth is not valid ASCII"},
      {"bad authorization wins over a good x-auth",
       {{"authorization", "Basic x"}, {"x-auth", "good-token"}},
       std::nullopt,
       "invalid bearer token: Authorization must contain a non-empty Bearer token"},
  };
  for (const auto& c : cases) {
    auto got = request_token(headers(c.headers));
    if (c.error.empty()) {
      // A fatal assertion leaves the test, so rows after the first one failing here are not run;
      // the label tells which row it was.
      ASSERT_TRUE(got) << c.label << ": " << got.error().display();
      // Compares optionals, so a request without credentials must succeed with nullopt, which is
      // distinct from an error.
      EXPECT_EQ(*got, c.token) << c.label;
    } else {
      ASSERT_FALSE(got) << c.label;
      EXPECT_EQ(got.error().display(), c.error) << c.label;
    }
  }
}

// Values that a header map never holds (its fields lose surrounding blanks),
// checked on the parser itself.
TEST(RequestTokenTest, BearerValuesWithSurroundingBlanks) {
  const std::string non_empty = "Authorization must contain a non-empty Bearer token";
  // detail() is the bare reason, without the "invalid bearer token: " prefix that display() adds.
  EXPECT_EQ(parse_bearer_token("Bearer   ").error().detail(), non_empty);
  // A leading blank is not skipped: the value fails with the same reason as a foreign scheme such
  // as "Basic abc".
  EXPECT_EQ(parse_bearer_token(" Bearer abc").error().detail(), non_empty);
  EXPECT_EQ(parse_bearer_token("Bearer abc  ").value(), "abc");
}

TEST_F(AuthenticatorTest, PoliciesWithoutCredential) {
  auto optional = run(headers({}), AuthPolicy::Optional);
  ASSERT_TRUE(optional);
  // Optional without a credential yields a default-constructed identity, not an error.
  EXPECT_EQ(*optional, AuthenticatedIdentity{});
  auto required = run(headers({}), AuthPolicy::Required);
  ASSERT_FALSE(required);
  EXPECT_EQ(required.error().display(), "missing bearer token");
  EXPECT_EQ(required.error().http_status(), 401U);
  EXPECT_EQ(verifier_->calls, 0);
}

TEST_F(AuthenticatorTest, PresentCredentialIsAlwaysVerified) {
  auto good = run(headers({{"authorization", "Bearer  good-token "}}), AuthPolicy::Optional);
  ASSERT_TRUE(good);
  EXPECT_EQ(good->tenant_id, "tenant-a");
  EXPECT_EQ(verifier_->seen, "good-token");
  auto bad = run(headers({{"x-auth", "nope"}}), AuthPolicy::Optional);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "invalid bearer token: API key rejected");
  auto malformed = run(headers({{"authorization", "Basic x"}}), AuthPolicy::Optional);
  ASSERT_FALSE(malformed);
  // Two, not three: "good-token" and "nope" reached the verifier, while "Basic x" failed in
  // parsing. Optional therefore excuses a missing credential but not a bad one.
  EXPECT_EQ(verifier_->calls, 2);
}

TEST_F(AuthenticatorTest, AttachedIdentitySparesTheVerifier) {
  const AuthenticatedIdentity attached{"tenant-b", std::nullopt};
  // "garbage" would be an error if it were parsed, so success shows that the attached identity
  // takes precedence over the header.
  auto got = run(headers({{"authorization", "garbage"}}), AuthPolicy::Required, &attached);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->tenant_id, "tenant-b");
  EXPECT_EQ(verifier_->calls, 0);

  // An attached identity with an empty tenant counts as no credential: Required answers
  // MissingToken and Optional lets it through.
  const AuthenticatedIdentity anonymous;
  auto required = run(headers({}), AuthPolicy::Required, &anonymous);
  ASSERT_FALSE(required);
  EXPECT_EQ(required.error().kind(), AuthError::Kind::MissingToken);
  auto optional = run(headers({}), AuthPolicy::Optional, &anonymous);
  ASSERT_TRUE(optional);
  EXPECT_EQ(optional->tenant_id, "");
}

TEST(AttachedIdentityTest, ExpiryIsInclusiveOfTheCurrentSecond) {
  // A fixed instant keeps the boundary exact: an expiry equal to now still passes, and one second
  // less is expired.
  const std::int64_t now = 1'700'000'000;
  const AuthenticatedIdentity due{"t", now};
  const AuthenticatedIdentity past{"t", now - 1};
  EXPECT_TRUE(check_attached_identity(due, AuthPolicy::Required, now));
  auto expired = check_attached_identity(past, AuthPolicy::Required, now);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().display(), "bearer token is expired");
  // Expiry is checked before the tenant.
  const AuthenticatedIdentity expired_anonymous{"", now - 1};
  // The empty tenant alone would give MissingToken under Required, so ExpiredToken proves the
  // order of the checks.
  EXPECT_EQ(check_attached_identity(expired_anonymous, AuthPolicy::Required, now).error().kind(),
            AuthError::Kind::ExpiredToken);
  EXPECT_GT(now_unix_seconds(), 1'700'000'000);
}

}  // namespace
}  // namespace qor::ingress::auth
