/*
 * Checks how credentials are read from request headers, how an identity already attached to a
 * request expires, and what digests and error texts look like. The header table feeds the same
 * fields to request_token and bearer, so each row shows where the two rules part. A shorter table
 * gives raw values straight to the parser. The expiry test runs the authenticator on a private
 * io_context, then repeats the boundary with a fixed time. The closing tests pin the exact digest
 * form and the order and wording of the errors.
 */
#include "ingress/accounts/token.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <optional>
#include <string>
#include <vector>

#include "ingress/accounts/error.hpp"
#include "ingress/auth/authenticator.hpp"

namespace qor::ingress::accounts {
namespace {

namespace http = boost::beast::http;
using auth::AuthError;

// Cases list these in a vector, so that a row can hold the same header twice and in a set order.
struct Header {
  std::string name;
  std::string value;
};

http::fields fields_of(const std::vector<Header>& list) {
  // insert appends a field even when the name is already there, whereas set would replace it. The
  // case with two Authorization headers depends on this. Names compare without regard to case.
  http::fields f;
  for (const auto& h : list) f.insert(h.name, h.value);
  return f;
}

// One request's headers read by both credential rules: the ingress's
// `request_token` (which takes a tenant API key from Authorization or X-Auth)
// and the agent-session hosts' `bearer` (which takes a business-session token
// from Authorization alone). A null text means the read succeeds with `token`.
struct HeaderCase {
  // Printed with every failed check, as all rows run in one test.
  const char* label;
  std::vector<Header> headers;
  // request_token: the token, or the error's display text and status.
  std::optional<std::string> ingress_token;
  // Null with an absent ingress_token is a success too: the request simply carries no credential.
  const char* ingress_error;
  // Compared only for errors; rows that succeed hold 0.
  unsigned ingress_status;
  // bearer: the token, or Unauthorized.
  std::optional<std::string> session_token;
};

// The two sizes lie on either side of bearer's limit: it takes 512 bytes and refuses 513, while
// request_token takes both.
const std::string k512(512, 't');
const std::string k513(513, 't');

std::vector<HeaderCase> header_cases() {
  // In these rows the choice between the two texts depends on a space in the value. "Bearer" and
  // "Bearer\tabc" have none and get this one; "Basic abc" has one and gets the other, although its
  // scheme is wrong.
  const char* no_scheme = "invalid bearer token: Authorization must use Bearer scheme";
  const char* non_empty =
      "invalid bearer token: Authorization must contain a non-empty Bearer token";
  // The session rule is the stricter one. It refuses any X-Auth beside the bearer, even an equal
  // one, as well as a second space, and a space or tab in the token. For request_token,
  // conflicting headers give 400 and malformed ones 401; an empty X-Auth is an error, not an
  // absent header.
  return {
      {"bearer", {{"Authorization", "Bearer abc"}}, "abc", nullptr, 0, "abc"},
      {"scheme in mixed case", {{"authorization", "bEaReR abc"}}, "abc", nullptr, 0, "abc"},
      {"scheme in capitals", {{"authorization", "BEARER abc"}}, "abc", nullptr, 0, "abc"},
      {"x-auth with the same token",
       {{"Authorization", "Bearer abc"}, {"X-Auth", "abc"}},
       "abc",
       nullptr,
       0,
       std::nullopt},
      {"empty x-auth beside a bearer",
       {{"Authorization", "Bearer abc"}, {"X-Auth", ""}},
       std::nullopt,
       "invalid bearer token: X-Auth token is empty",
       401,
       std::nullopt},
      {"x-auth alone", {{"X-Auth", "abc"}}, "abc", nullptr, 0, std::nullopt},
      {"no credential", {}, std::nullopt, nullptr, 0, std::nullopt},
      {"two equal authorization headers",
       {{"Authorization", "Bearer abc"}, {"authorization", "Bearer abc"}},
       std::nullopt,
       "ambiguous credentials: multiple Authorization headers",
       400,
       std::nullopt},
      {"different tokens",
       {{"Authorization", "Bearer a"}, {"X-Auth", "b"}},
       std::nullopt,
       "ambiguous credentials: Authorization and X-Auth contain different tokens",
       400,
       std::nullopt},
      {"scheme word alone",
       {{"Authorization", "Bearer"}},
       std::nullopt,
       no_scheme,
       401,
       std::nullopt},
      {"empty value", {{"Authorization", ""}}, std::nullopt, no_scheme, 401, std::nullopt},
      {"tab in place of the space",
       {{"Authorization", "Bearer\tabc"}},
       std::nullopt,
       no_scheme,
       401,
       std::nullopt},
      {"basic scheme",
       {{"Authorization", "Basic abc"}},
       std::nullopt,
       non_empty,
       401,
       std::nullopt},
      {"two spaces before the token",
       {{"Authorization", "Bearer  abc"}},
       "abc",
       nullptr,
       0,
       std::nullopt},
      {"tab inside the token",
       {{"Authorization", "Bearer ab\tc"}},
       "ab\tc",
       nullptr,
       0,
       std::nullopt},
      {"space inside the token",
       {{"Authorization", "Bearer a b"}},
       "a b",
       nullptr,
       0,
       std::nullopt},
      {"token of 512 bytes", {{"Authorization", "Bearer " + k512}}, k512, nullptr, 0, k512},
      {"token of 513 bytes", {{"Authorization", "Bearer " + k513}}, k513, nullptr, 0, std::nullopt},
      {"byte above 0x7E",
       {{"Authorization", "Bearer ab\xc3\xa9"}},
       std::nullopt,
       "invalid bearer token: Authorization is not valid ASCII",
       401,
       std::nullopt},
      {"control character",
       {{"Authorization", "Bearer ab\x01"}},
       std::nullopt,
       "invalid bearer token: Authorization is not valid ASCII",
       401,
       std::nullopt},
      {"DEL",
       {{"Authorization", "Bearer ab\x7f"}},
       std::nullopt,
       "invalid bearer token: Authorization is not valid ASCII",
       401,
       std::nullopt},
      {"scheme of seven letters",
       {{"Authorization", "Bearerx abc"}},
       std::nullopt,
       non_empty,
       401,
       std::nullopt},
  };
}

TEST(HeaderTableTest, RequestTokenAndBearerReadTheSameHeaders) {
  for (const auto& c : header_cases()) {
    // Held in a local because the token that bearer returns points into these fields.
    const http::fields headers = fields_of(c.headers);
    auto ingress = auth::request_token(headers);
    if (c.ingress_error == nullptr) {
      ASSERT_TRUE(ingress) << c.label << ": " << ingress.error().display();
      // Compares optionals, so a row without a credential must give an empty result and not an
      // empty string.
      EXPECT_EQ(*ingress, c.ingress_token) << c.label;
    } else {
      ASSERT_FALSE(ingress) << c.label;
      EXPECT_EQ(ingress.error().display(), c.ingress_error) << c.label;
      EXPECT_EQ(ingress.error().http_status(), c.ingress_status) << c.label;
    }
    auto session = bearer(headers);
    if (c.session_token) {
      ASSERT_TRUE(session) << c.label;
      EXPECT_EQ(*session, *c.session_token) << c.label;
      // The token is a view into the header value: nothing was copied.
      const auto value = headers[http::field::authorization];
      // Both ends of the token must lie within the stored value. A copy would have its own memory,
      // outside that range.
      EXPECT_GE(session->data(), value.data()) << c.label;
      EXPECT_LE(session->data() + session->size(), value.data() + value.size()) << c.label;
    } else {
      ASSERT_FALSE(session) << c.label;
      // Whatever is wrong with the headers, bearer gives the same error and text, so the reason
      // does not reach the caller.
      EXPECT_EQ(session.error(), Error::Unauthorized) << c.label;
      EXPECT_EQ(display(session.error()), "business session is invalid or expired") << c.label;
    }
  }
}

// An Authorization value read on its own (values a header map may trim).
TEST(HeaderTableTest, ParseBearerTokenValues) {
  // Exactly one of token and error is set in each row.
  struct Case {
    const char* value;
    const char* token;  // null: the error below
    const char* error;
  };
  // Spaces around the token are dropped, so "Bearer    abc  " gives "abc", while those inside it
  // stay. A space before the scheme is not skipped and makes the value invalid.
  const Case cases[] = {
      {"Bearer abc", "abc", nullptr},
      {"bearer abc", "abc", nullptr},
      {"Bearer    abc  ", "abc", nullptr},
      {"Bearer a b", "a b", nullptr},
      {"Bearer", nullptr, "invalid bearer token: Authorization must use Bearer scheme"},
      {"", nullptr, "invalid bearer token: Authorization must use Bearer scheme"},
      {"Bearer\tabc", nullptr, "invalid bearer token: Authorization must use Bearer scheme"},
      {"Bearer   ", nullptr,
       "invalid bearer token: Authorization must contain a non-empty Bearer token"},
      {" Bearer abc", nullptr,
       "invalid bearer token: Authorization must contain a non-empty Bearer token"},
      {"Basic abc", nullptr,
       "invalid bearer token: Authorization must contain a non-empty Bearer token"},
  };
  for (const auto& c : cases) {
    auto got = auth::parse_bearer_token(c.value);
    if (c.token != nullptr) {
      ASSERT_TRUE(got) << c.value;
      EXPECT_EQ(*got, c.token);
    } else {
      ASSERT_FALSE(got) << c.value;
      EXPECT_EQ(got.error().display(), c.error) << c.value;
      EXPECT_EQ(got.error().http_status(), 401u) << c.value;
    }
  }
}

// The identity attached to a request is re-checked for expiry on every
// authentication of that request: the current second is still valid.
TEST(HeaderTableTest, AttachedIdentityExpiresAfterItsSecond) {
  // A verifier that refuses with an error of its own. If the authenticator consulted it in spite
  // of the attached identity, the expected results below would not come out.
  class NoVerifier : public auth::CredentialVerifier {
   public:
    std::string describe() const override { return "none"; }
    boost::asio::awaitable<auth::AuthResult> verify(std::string) override {
      auth::AuthResult refused = std::unexpected(AuthError::iam_unavailable("not expected"));
      co_return refused;
    }
  };
  const auto authenticator =
      auth::IngressAuthenticator::with_verifier(std::make_shared<NoVerifier>());
  // Runs one authentication to its end. The headers and the identity are passed by reference and
  // by pointer, which works because the coroutine finishes before this lambda returns.
  auto run = [&](const auth::AuthenticatedIdentity& attached) {
    boost::asio::io_context io;
    // A malformed header beside the attached identity is not read.
    const http::fields headers = fields_of({{"Authorization", "Basic x"}});
    auto future = boost::asio::co_spawn(io,
                                        authenticator.authenticate_request_identity_with_policy(
                                            headers, &attached, auth::AuthPolicy::Required),
                                        boost::asio::use_future);
    // Must come before get(): the coroutine runs only inside run(), so waiting on the future first
    // would block for good.
    io.run();
    return future.get();
  };
  // The wall clock may tick between reading it here and inside the check;
  // "now" gets a second of slack, "now - 1" none is needed.
  const std::int64_t now = auth::now_unix_seconds();
  const auth::AuthenticatedIdentity current{"tenant-a", now + 1};
  auto passed = run(current);
  ASSERT_TRUE(passed) << passed.error().display();
  // The attached identity comes back unchanged, expiry included.
  EXPECT_EQ(*passed, current);

  // The clock is read afresh, and a tick before the check only makes the identity older. This side
  // therefore can't fail by timing.
  const auth::AuthenticatedIdentity expired{"tenant-a", auth::now_unix_seconds() - 1};
  auto refused = run(expired);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "bearer token is expired");
  EXPECT_EQ(refused.error().http_status(), 401u);

  // Exactly at the current second, on a fixed clock.
  const auth::AuthenticatedIdentity at{"tenant-a", 1000};
  // An identity that expires at 1000 passes at 1000 and is refused at 1001. Sessions in the
  // account store differ: they have already ended in the second that equals their expiry.
  EXPECT_TRUE(auth::check_attached_identity(at, auth::AuthPolicy::Required, 1000));
  EXPECT_EQ(auth::check_attached_identity(at, auth::AuthPolicy::Required, 1001).error().kind(),
            AuthError::Kind::ExpiredToken);
}

TEST(DigestTest, LowerCaseHexOfSha256) {
  // The published SHA-256 values of the empty string and "abc" pin both the algorithm and the
  // lower-case form.
  EXPECT_EQ(digest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The explicit length keeps the zero byte and the "b" after it; without it the string would end
  // at "a".
  const std::string with_nul("a\0b", 3);
  for (const std::string& text : {std::string("x"), with_nul, std::string(100000, 'z')}) {
    const auto d = digest(text);
    // 32 bytes of hash, two hex digits each, whatever the input's length.
    ASSERT_EQ(d.size(), 64u);
    EXPECT_EQ(d.find_first_not_of("0123456789abcdef"), std::string::npos) << d;
  }
  // A digest that stopped at the zero byte would be the same for both.
  EXPECT_NE(digest(with_nul), digest("a"));
}

TEST(ErrorTest, DisplayTextsAndNamesInOrder) {
  // The position in this list is the enumerator's number, since the loop casts the index to Error.
  // Adding or moving an enumerator means changing the list in the same place, or the names after
  // it no longer match.
  const std::vector<std::pair<std::string_view, std::string_view>> expected = {
      {"Invalid", "invalid login request"},
      {"Unauthorized", "business session is invalid or expired"},
      {"InvalidOkwAccessToken", "OKW access token is invalid, expired, or revoked"},
      {"Forbidden", "account is disabled or access is forbidden"},
      {"AccountDisabled", "account is disabled or deleted"},
      {"AgreementRequired", "registration agreement is required"},
      {"Unavailable", "identity provider or account service unavailable"},
      {"Configuration", "invalid account service configuration"},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto error = static_cast<Error>(i);
    EXPECT_EQ(name(error), expected[i].first);
    EXPECT_EQ(display(error), expected[i].second);
  }
}

}  // namespace
}  // namespace qor::ingress::accounts
