/*
 * Drives an Okw provider against a peer that plays the login platform, and checks the returned
 * user, the requests the peer saw and the log record of each failure. To ask the platform about a
 * user token the provider needs a service token, which it fetches and caches, and it then presents
 * both. The claims inside the user token are checked as well and must agree with the platform's
 * answer. The fixture replaces the provider's monotonic clock, so the cached token can age without
 * waiting. Some tests build a fresh provider where an empty cache matters.
 */
#include "ingress/accounts/okw.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "testing/certs/certs.hpp"
#include "testing/http1/blocking_server.hpp"
#include "testing/timeout/factor.hpp"
#include "tests/ingress/accounts/peers.hpp"
#include "tests/ingress/common/harness.hpp"

namespace qor::ingress::accounts::providers {
namespace {

using namespace peers;

namespace asio = boost::asio;
namespace http = boost::beast::http;
using nlohmann::json;

// exp is counted in wall-clock seconds since the epoch, hence system_clock; the cached service
// token ages by the separate monotonic clock.
std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Claims that pass against the peer's good answer: the issuer is the prefix plus the productId,
// the audience is that id, the subject equals the uid the platform reports, and the expiry lies
// 600 seconds ahead. The claim rows in FailureTable alter one of them at a time.
json user_claims() {
  return json{{"iss", std::string(kPrefix) + "p1"},
              {"aud", "p1"},
              {"sub", "u-42"},
              {"exp", now_seconds() + 600}};
}

// The third segment is mere filler; the peer answers whatever the test sets, and the provider
// accepts tokens built this way.
std::string user_token(const json& claims) {
  return b64url(R"({"alg":"RS256"})") + "." + b64url(claims.dump()) + ".signature";
}

class OkwTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new testing::TestPki();
    ::setenv("SSL_CERT_FILE", pki_->ca_certificate().c_str(), 1);
  }
  static void TearDownTestSuite() { delete pki_; }

  void SetUp() override {
    ASSERT_EQ(logs_.start("warn"), "");
    peer_ = std::make_unique<PlatformPeer>(*pki_);
    // The five codes are those that blame the user's token, such as 1002 and -5 in FailureTable.
    // The clock reads monotonic_ through this.
    auto made = Okw::create(OkwConfig{"p1", "client-9", "OKW_SECRET"}, transport::Secret(kSecret),
                            OkwEndpoints{peer_->url(), kPrefix, {1001, 1002, 1003, 1004, -5}},
                            [this] { return base::MonotonicInstant(monotonic_.load()); });
    ASSERT_TRUE(made);
    okw_ = std::move(*made);
  }
  void TearDown() override {
    // Provider and peer go before the capture is undone, so that what they may log on the way out
    // still lands in it.
    okw_.reset();
    peer_.reset();
    logs_.restore();
  }

  Result<std::string> verify(const std::string& token) {
    auto future = asio::co_spawn(io_, okw_->verify(token), asio::use_future);
    const auto until =
        std::chrono::steady_clock::now() + qor::testing::scaled(std::chrono::seconds(60));
    // This thread also runs the coroutine, so it polls the future and runs the context in slices
    // of 5 ms. Blocking on the future first would never end.
    while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < until) {
      io_.restart();
      io_.run_for(std::chrono::milliseconds(5));
    }
    return future.get();
  }

  // The test thread is the clock's only writer, so a separate load and store loses no update.
  void advance(std::chrono::steady_clock::duration d) { monotonic_.store(monotonic_.load() + d); }

  static testing::TestPki* pki_;
  ingress::test_support::LogCapture logs_;
  asio::io_context io_;
  std::unique_ptr<PlatformPeer> peer_;
  // Time stands still until advance is called, which makes the lifetime test exact.
  std::atomic<std::chrono::steady_clock::duration> monotonic_{std::chrono::hours(1000)};
  // Declared after monotonic_, which its clock reads, so that it is destroyed first.
  std::shared_ptr<Okw> okw_;
};

testing::TestPki* OkwTest::pki_ = nullptr;

TEST_F(OkwTest, VerifiesThroughThePlatform) {
  const std::string token = user_token(user_claims());
  auto user = verify(token);
  ASSERT_TRUE(user) << name(user.error());
  EXPECT_EQ(*user, "u-42");
  EXPECT_EQ(peer_->token_headers["algorithm_type"], "1");
  EXPECT_EQ(json::parse(peer_->token_body), (json{{"grant_type", "client_credentials"},
                                                  {"client_id", "client-9"},
                                                  {"client_secret", kSecret}}));
  EXPECT_EQ(peer_->verify_target, std::string(kVerifyPath) + "?productId=p1");
  // The two tokens travel apart: the user's goes in accessToken, while Authorization carries the
  // service token the peer handed out.
  EXPECT_EQ(peer_->verify_headers["accessToken"], token);
  EXPECT_EQ(peer_->verify_headers["client_id"], "client-9");
  EXPECT_EQ(peer_->verify_headers["Authorization"], "Bearer svc-1");
  // The service token is reused.
  ASSERT_TRUE(verify(token));
  // One token call serves both verifications, but the platform is asked about the user token each
  // time, even for the same text.
  EXPECT_EQ(peer_->token_calls, 1);
  EXPECT_EQ(peer_->verify_calls, 2);
  EXPECT_TRUE(logs_.sink->lines_with("okw_token_verification_failed").empty());
}

TEST_F(OkwTest, ServiceTokenLifetime) {
  // The provider stops using a service token 30 seconds before it expires. With 31 seconds it is
  // usable for 31 - 30 = 1 second: the second call at the same instant reuses it, and one second
  // later a new one is fetched.
  peer_->token = Reply{200, R"({"access_token":"svc-2","expires_in":31})"};
  const std::string token = user_token(user_claims());
  ASSERT_TRUE(verify(token));
  ASSERT_TRUE(verify(token));
  EXPECT_EQ(peer_->token_calls, 1);
  advance(std::chrono::seconds(1));
  ASSERT_TRUE(verify(token));
  EXPECT_EQ(peer_->token_calls, 2);
}

TEST_F(OkwTest, A401DropsTheServiceTokenThatWasUsed) {
  const std::string token = user_token(user_claims());
  ASSERT_TRUE(verify(token));
  // The body is no JSON on purpose: a 401 is judged by its status, whatever the body holds.
  peer_->verify = Reply{401, "not json"};
  auto refused = verify(token);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Error::InvalidOkwAccessToken);
  peer_->verify = Reply{200, R"({"ret":{"code":0},"productId":"p1","uid":"u-42"})"};
  ASSERT_TRUE(verify(token));
  // The first two calls shared one service token. The 401 dropped it from the cache, so the third
  // call had to fetch another, although the clock had not moved.
  EXPECT_EQ(peer_->token_calls, 2);
}

// Each row sets up one fault and names the log stage and reason it must give. The caller gets just
// the public error; stage and reason go to the log.
TEST_F(OkwTest, FailureTable) {
  struct Case {
    const char* label;
    Reply token;
    Reply verify;
    json claims;
    std::string raw_token;  // used instead of the claims when set
    const char* stage;
    const char* reason;
    // InvalidOkwAccessToken blames the user's token, Unavailable the platform or our access to it.
    // A code outside the rejection list, such as 7, is therefore Unavailable: it does not show
    // that the token is bad.
    Error error;
    // Status and code are logged as text, with none where there was no answer or no code to
    // report.
    const char* status;
    const char* code;
  };
  const Reply good_token{200, R"({"access_token":"svc-1","expires_in":3600})"};
  const Reply good_verify{200, R"({"ret":{"code":0},"productId":"p1","uid":"u-42"})"};
  auto token_with = [](const std::string& body) { return Reply{200, body}; };
  auto claims_with = [](std::function<void(json&)> f) {
    json c = user_claims();
    f(c);
    return c;
  };
  const std::string long_token(8193, 't');
  const std::string srs = "service_token_response";
  const std::string vrs = "verify_token_response";
  // expires_in must be an integer that leaves time after the 30-second margin: 30 leaves 0, and
  // 3600.0, text and 18446744073709551615 are refused too. An upstream code may be an integer or
  // its text, so +0 and -0 both read as 0, but a blank or a fraction makes it count as missing.
  // Code 0 does not outweigh a status of 403. An exp equal to the current second is already
  // expired, and an audience in an array does not match.
  const std::vector<Case> cases = {
      {"token status", Reply{400, "{}"}, good_verify, user_claims(), "", "service_token_response",
       "http_status", Error::Unavailable, "400", "none"},
      {"token body", token_with("nope"), good_verify, user_claims(), "", "service_token_response",
       "invalid_response_body", Error::Unavailable, "200", "none"},
      {"token missing", token_with(R"({"expires_in":3600})"), good_verify, user_claims(), "",
       "service_token_response", "missing_access_token", Error::Unavailable, "200", "none"},
      {"token too long", token_with(json{{"access_token", long_token}, {"expires_in", 60}}.dump()),
       good_verify, user_claims(), "", "service_token_response", "missing_access_token",
       Error::Unavailable, "200", "none"},
      {"expires_in 30", token_with(R"({"access_token":"s","expires_in":30})"), good_verify,
       user_claims(), "", "service_token_response", "invalid_expiry", Error::Unavailable, "200",
       "none"},
      {"expires_in 3600.0", token_with(R"({"access_token":"s","expires_in":3600.0})"), good_verify,
       user_claims(), "", "service_token_response", "invalid_expiry", Error::Unavailable, "200",
       "none"},
      {"expires_in string", token_with(R"({"access_token":"s","expires_in":"3600"})"), good_verify,
       user_claims(), "", "service_token_response", "invalid_expiry", Error::Unavailable, "200",
       "none"},
      {"expires_in huge", token_with(R"({"access_token":"s","expires_in":18446744073709551615})"),
       good_verify, user_claims(), "", "service_token_response", "invalid_expiry",
       Error::Unavailable, "200", "none"},
      {"verify 503", good_token, Reply{503, "{}"}, user_claims(), "", "verify_token_response",
       "upstream_unavailable", Error::Unavailable, "503", "none"},
      {"verify 429", good_token, Reply{429, "{}"}, user_claims(), "", "verify_token_response",
       "upstream_unavailable", Error::Unavailable, "429", "none"},
      {"verify 401", good_token, Reply{401, "<html>"}, user_claims(), "", "verify_token_response",
       "unauthorized_status", Error::InvalidOkwAccessToken, "401", "none"},
      {"verify body", good_token, Reply{200, "{"}, user_claims(), "", "verify_token_response",
       "invalid_response_body", Error::Unavailable, "200", "none"},
      {"code with a blank", good_token, Reply{200, R"({"ret":{"code":" 0"}})"}, user_claims(), "",
       "verify_token_response", "missing_upstream_code", Error::Unavailable, "200", "none"},
      {"fractional code", good_token, Reply{200, R"({"ret":{"code":0.5}})"}, user_claims(), "",
       "verify_token_response", "missing_upstream_code", Error::Unavailable, "200", "none"},
      {"no ret", good_token, Reply{200, R"({"productId":"p1"})"}, user_claims(), "",
       "verify_token_response", "missing_upstream_code", Error::Unavailable, "200", "none"},
      {"rejected", good_token, Reply{200, R"({"ret":{"code":1002}})"}, user_claims(), "",
       "verify_token_response", "upstream_rejected", Error::InvalidOkwAccessToken, "200", "1002"},
      {"rejected as text", good_token, Reply{200, R"({"ret":{"code":"-5"}})"}, user_claims(), "",
       "verify_token_response", "upstream_rejected", Error::InvalidOkwAccessToken, "200", "-5"},
      {"403 unknown code", good_token, Reply{403, R"({"ret":{"code":7}})"}, user_claims(), "",
       "verify_token_response", "unknown_upstream_code", Error::Unavailable, "403", "7"},
      {"403 code 0", good_token, Reply{403, R"({"ret":{"code":0}})"}, user_claims(), "",
       "verify_token_response", "unexpected_http_status", Error::InvalidOkwAccessToken, "403", "0"},
      {"project mismatch", good_token,
       Reply{200, R"({"ret":{"code":"+0"},"productId":"p2","uid":"u-42"})"}, user_claims(), "",
       "verify_token_response", "project_mismatch", Error::InvalidOkwAccessToken, "200", "0"},
      {"empty uid", good_token, Reply{200, R"({"ret":{"code":"-0"},"productId":"p1","uid":""})"},
       user_claims(), "", "verify_token_response", "missing_uid", Error::InvalidOkwAccessToken,
       "200", "0"},
      {"service token with a line break",
       token_with(R"({"access_token":"svc\r\nX-Injected: 1","expires_in":3600})"), good_verify,
       user_claims(), "", "service_token_response", "missing_access_token", Error::Unavailable,
       "200", "none"},
      {"user token with a line break", good_token, good_verify, json(), "a.e30.b\r\nX-Injected: 1",
       "local_claims", "token_format", Error::InvalidOkwAccessToken, "none", "none"},
      {"two segments", good_token, good_verify, json(), "a.b", "local_claims", "token_format",
       Error::InvalidOkwAccessToken, "none", "none"},
      {"four segments", good_token, good_verify, json(), "a.b.c.d", "local_claims", "token_format",
       Error::InvalidOkwAccessToken, "none", "none"},
      {"payload not base64url", good_token, good_verify, json(), "a.b*c.d", "local_claims",
       "payload_encoding", Error::InvalidOkwAccessToken, "none", "none"},
      {"payload not JSON", good_token, good_verify, json(), "a." + b64url("nope") + ".",
       "local_claims", "claims_json", Error::InvalidOkwAccessToken, "none", "none"},
      {"exp negative", good_token, good_verify, claims_with([](json& c) { c["exp"] = -1; }), "",
       "local_claims", "claims_json", Error::InvalidOkwAccessToken, "none", "none"},
      {"no sub", good_token, good_verify, claims_with([](json& c) { c.erase("sub"); }), "",
       "local_claims", "claims_json", Error::InvalidOkwAccessToken, "none", "none"},
      {"issuer", good_token, good_verify,
       claims_with([](json& c) { c["iss"] = std::string(kPrefix) + "p2"; }), "", "local_claims",
       "issuer_mismatch", Error::InvalidOkwAccessToken, "none", "none"},
      {"aud array", good_token, good_verify,
       claims_with([](json& c) { c["aud"] = json::array({"p1"}); }), "", "local_claims",
       "audience_mismatch", Error::InvalidOkwAccessToken, "none", "none"},
      {"subject", good_token, good_verify, claims_with([](json& c) { c["sub"] = "u-43"; }), "",
       "local_claims", "subject_mismatch", Error::InvalidOkwAccessToken, "none", "none"},
      {"expired now", good_token, good_verify,
       claims_with([](json& c) { c["exp"] = now_seconds(); }), "", "local_claims", "expired",
       Error::InvalidOkwAccessToken, "none", "none"},
  };
  for (const auto& c : cases) {
    // A provider kept from the row before might hold a cached service token and never ask for the
    // one this row sets up.
    auto fresh = Okw::create(OkwConfig{"p1", "client-9", "OKW_SECRET"}, transport::Secret(kSecret),
                             OkwEndpoints{peer_->url(), kPrefix, {1001, 1002, 1003, 1004, -5}});
    ASSERT_TRUE(fresh);
    okw_ = std::move(*fresh);
    peer_->token = c.token;
    peer_->verify = c.verify;
    const std::string token = c.raw_token.empty() ? user_token(c.claims) : c.raw_token;
    const std::size_t before = logs_.sink->lines_with("okw_token_verification_failed").size();
    auto got = verify(token);
    ASSERT_FALSE(got) << c.label;
    EXPECT_EQ(got.error(), c.error) << c.label;
    const auto lines = logs_.sink->lines_with("okw_token_verification_failed");
    ASSERT_EQ(lines.size(), before + 1) << c.label;
    const auto record = json::parse(lines.back());
    // The record may nest its values under fields or keep them at the top; both layouts are read.
    const json& fields = record.contains("fields") ? record["fields"] : record;
    EXPECT_EQ(fields.value("stage", ""), c.stage) << c.label << lines.back();
    EXPECT_EQ(fields.value("reason", ""), c.reason) << c.label << lines.back();
    EXPECT_EQ(fields.value("http_status", ""), c.status) << c.label << lines.back();
    EXPECT_EQ(fields.value("upstream_code", ""), c.code) << c.label << lines.back();
    EXPECT_EQ(fields.value("public_error", ""),
              c.error == Error::Unavailable ? "AUTH_UNAVAILABLE" : "INVALID_OKW_ACCESS_TOKEN")
        << c.label;
    EXPECT_NE(lines.back().find("OKW user access token verification failed"), std::string::npos);
    EXPECT_NE(lines.back().find("WARN"), std::string::npos) << lines.back();
  }
  // Nothing secret reached the log.
  for (const auto& line : logs_.sink->lines_with("")) {
    EXPECT_EQ(line.find(kSecret), std::string::npos);
    EXPECT_EQ(line.find("svc-1"), std::string::npos);
    // Twenty characters of base64url cover the first 15 bytes of the claims, {"aud":"p1","ex,
    // which stop short of the expiry digits. The prefix is therefore the same although user_claims
    // runs again at a later second.
    EXPECT_EQ(line.find(b64url(user_claims().dump()).substr(0, 20)), std::string::npos);
  }
}

TEST_F(OkwTest, AnswerSizeBoundary) {
  const std::string head = R"({"access_token":"svc-1","expires_in":3600,"pad":")";
  const std::string tail = R"("})";
  // The padding fills the answer to exactly the limit and sits in a field the provider ignores, so
  // size is the one thing tested.
  peer_->token.body = head + std::string(kMaxAnswerBody - head.size() - tail.size(), 'p') + tail;
  ASSERT_EQ(peer_->token.body.size(), kMaxAnswerBody);
  const std::string token = user_token(user_claims());
  EXPECT_TRUE(verify(token));
  // One byte more, on a provider with an empty cache.
  auto fresh = Okw::create(OkwConfig{"p1", "client-9", "OKW_SECRET"}, transport::Secret(kSecret),
                           OkwEndpoints{peer_->url(), kPrefix, {1001, 1002, 1003, 1004, -5}});
  ASSERT_TRUE(fresh);
  okw_ = std::move(*fresh);
  // The extra byte goes inside the padding text, so the answer is still valid JSON and fails for
  // its size alone, though it is logged as invalid_response_body.
  peer_->token.body.insert(head.size(), "p");
  EXPECT_EQ(verify(token).error(), Error::Unavailable);
  EXPECT_EQ(logs_.sink->count({"invalid_response_body", "service_token_response"}), 1u);
  // The verify-token answer has the same bound.
  peer_->token.body = R"({"access_token":"svc-1","expires_in":3600})";
  const std::string vhead = R"({"ret":{"code":0},"productId":"p1","uid":"u-42","pad":")";
  peer_->verify.body =
      vhead + std::string(kMaxAnswerBody + 1 - vhead.size() - tail.size(), 'p') + tail;
  EXPECT_EQ(verify(token).error(), Error::Unavailable);
  peer_->verify.body.erase(vhead.size(), 1);
  EXPECT_TRUE(verify(token));
}

TEST_F(OkwTest, IdentityValuesAndPayloadForms) {
  peer_->verify = Reply{200, R"({"ret":{"code":0},"productId":"p1","uid":12345})"};
  // The platform reports the uid as a number. The subject may be that number or its text, since
  // both come down to the same identity text.
  for (const json& sub : {json(12345), json("12345")}) {
    json c = user_claims();
    c["sub"] = sub;
    auto user = verify(user_token(c));
    ASSERT_TRUE(user) << sub.dump();
    EXPECT_EQ(*user, "12345");
  }
  // A padded payload (two payload lengths, one or two "=") and an empty third
  // segment pass.
  json c = user_claims();
  c["sub"] = 12345;
  // Two more characters move the payload length to another remainder modulo 3, which changes the
  // number of padding signs.
  for (const std::string& extra : {std::string(""), std::string("ab")}) {
    json d = c;
    d["x"] = "a" + extra;
    std::string p = base::base64_encode(d.dump(), true);
    // The encoder writes the standard alphabet, so + and / are mapped to their base64url
    // counterparts; the padding stays.
    for (char& ch : p) {
      if (ch == '+') ch = '-';
      if (ch == '/') ch = '_';
    }
    EXPECT_TRUE(verify("h." + p + ".")) << p;
  }
  // An identity is non-empty text or a number rendered as text; an empty text, an array or a
  // boolean yields nothing.
  EXPECT_EQ(identity_value(json(-7)), "-7");
  EXPECT_EQ(identity_value(json(1.5)), "1.5");
  EXPECT_EQ(identity_value(json("")), std::nullopt);
  EXPECT_EQ(identity_value(json::array()), std::nullopt);
  EXPECT_EQ(identity_value(json(true)), std::nullopt);
}

TEST(OkwConfigurationTest, CreateAndEndpoints) {
  const OkwEndpoints endpoints{"https://platform.test", kPrefix, {1, 2, 3, 4, 5}};
  EXPECT_EQ(Okw::create({"", "c", "E"}, transport::Secret("s"), endpoints).error(),
            Error::Configuration);
  EXPECT_EQ(Okw::create({"p", "", "E"}, transport::Secret("s"), endpoints).error(),
            Error::Configuration);
  EXPECT_EQ(Okw::create({"p", "c", "E"}, transport::Secret(""), endpoints).error(),
            Error::Configuration);
  // A plain http base URL is refused, as the client secret and both tokens travel to it.
  EXPECT_EQ(Okw::create({"p", "c", "E"}, transport::Secret("s"),
                        {"http://platform.test", kPrefix, {1, 2, 3, 4, 5}})
                .error(),
            Error::Configuration);
  ::setenv("QOR_OKW_CONNECT_BASE_URL", "https://platform.test/connect", 1);
  ::setenv("QOR_OKW_ISSUER_PREFIX", kPrefix, 1);
  ::unsetenv("QOR_OKW_REJECTION_CODES");
  EXPECT_EQ(okw_endpoints_from_env().error(), "QOR_OKW_REJECTION_CODES is not set");
  // The list must hold exactly five non-zero integers. Zero cannot be a rejection because the
  // platform uses code 0 for success, and the trailing comma in the last entry leaves an empty
  // sixth item.
  for (const char* bad : {"1,2,3,4", "1,2,3,4,0", "1,2,3,4,5,6", "1,2,3,4,x", "1,2,3,4,5,"}) {
    ::setenv("QOR_OKW_REJECTION_CODES", bad, 1);
    EXPECT_FALSE(okw_endpoints_from_env()) << bad;
  }
  ::setenv("QOR_OKW_REJECTION_CODES", "1,2,-3,+4,5", 1);
  auto read = okw_endpoints_from_env();
  ASSERT_TRUE(read) << read.error();
  // A leading plus is accepted and dropped, so +4 reads as 4.
  EXPECT_EQ(read->rejection_codes, (std::vector<std::int64_t>{1, 2, -3, 4, 5}));
  for (const char* name :
       {"QOR_OKW_CONNECT_BASE_URL", "QOR_OKW_ISSUER_PREFIX", "QOR_OKW_REJECTION_CODES"}) {
    ::unsetenv(name);
  }
}

}  // namespace
}  // namespace qor::ingress::accounts::providers
