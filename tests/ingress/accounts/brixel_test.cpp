/*
 * Runs the Brixel login against a local HTTPS peer that plays the token endpoint, the discovery
 * document and the key set. A test sets what the peer will serve, calls login(), which drives the
 * exchange on the fixture's io_context, and then checks the identity or the error. The peer's hit
 * counts show what was fetched, and so whether the key cache was used or a token was refused
 * early. Cache age follows a clock the tests advance by hand, while token times follow the system
 * clock.
 */
#include "ingress/accounts/brixel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>

#include "base/base64.hpp"
#include "testing/certs/certs.hpp"
#include "testing/command/run_command.hpp"
#include "testing/http1/blocking_server.hpp"
#include "testing/timeout/factor.hpp"
#include "tests/ingress/accounts/peers.hpp"

namespace qor::ingress::accounts::providers {
namespace {

using namespace peers;

namespace asio = boost::asio;
namespace http = boost::beast::http;
using nlohmann::json;

// The issuer is compared as exact text: the token table expects the same URL with a trailing slash
// to be refused.
constexpr const char* kIssuer = "https://accounts.firm.test";
constexpr const char* kClientId = "client-1";
const std::string kDiscovery = "/.well-known/openid-configuration";
const std::string kToken = "/oauth2/v3/token";
// The peer's handler compares the whole request target, so the query must arrive with the path or
// the answer is a 404.
const std::string kKeys = "/keys?v=1";

// Holds one client and one peer per test, and one CA and signer for the whole suite. The client
// starts with no cached keys in each test.
class BrixelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new testing::TestPki();
    // The providers trust the process's default store; point it at the test CA.
    ::setenv("SSL_CERT_FILE", pki_->ca_certificate().c_str(), 1);
    signer_ = new Signer(*pki_, "signing");
  }
  static void TearDownTestSuite() {
    // Reverse order of creation, since the signer was made from the PKI.
    delete signer_;
    delete pki_;
  }

  void SetUp() override {
    peer_ = std::make_unique<FirmPeer>(*pki_);
    // Entries this login cannot read come first: they are skipped, not fatal.
    key_set_ =
        json{{"keys", json::array({7, json{{"kty", "future"}, {"kid", "k1"}},
                                   json{{"kty", "RSA"}, {"kid", "k1"}, {"n", 5}, {"e", "AQAB"}},
                                   json{{"kty", "RSA"}, {"kid", 1}, {"n", "AQAB"}, {"e", "AQAB"}},
                                   json{{"kty", "EC"}, {"kid", "ec"}}, signer_->jwk("k1")})}};
    // Needs the peer's address, so it comes after the peer is made. Tests overwrite it to send the
    // client elsewhere.
    jwks_uri_ = peer_->base_url() + kKeys;
    // The handler reads the fixture's members at each request, so a test changes the next answer
    // by assigning token_reply_, key_set_ or jwks_uri_; the handler need not be set again.
    peer_->set_handler([this](const std::string& target, const std::string&) -> Reply {
      if (target == kToken) return token_reply_;
      if (target == kDiscovery) return Reply{200, json{{"jwks_uri", jwks_uri_}}.dump()};
      if (target == kKeys) return Reply{200, key_set_.dump()};
      return Reply{404, "{}"};
    });
    // The clock passed in reads monotonic_, so the client sees time pass only through advance().
    // It captures the fixture and must not be called after the fixture is gone.
    auto made = Brixel::create(kClientId, transport::Secret("s3cret"),
                               BrixelEndpoints{peer_->base_url(), kIssuer},
                               [this] { return base::MonotonicInstant(monotonic_.load()); });
    ASSERT_TRUE(made);
    brixel_ = std::move(*made);
  }

  void TearDown() override {
    // The client goes before the peer it talks to.
    brixel_.reset();
    peer_.reset();
  }

  static std::int64_t now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  // Built anew at each call, so exp lies 600 seconds after the call, not after the start of the
  // test. There is no nbf and no display_name; tests add them.
  static json claims() {
    return json{{"iss", kIssuer},
                {"aud", kClientId},
                {"sub", "firm-user-1"},
                {"exp", now() + 600},
                {"iat", now()}};
  }

  // The defaults match the one usable entry of the key set that SetUp serves. A test that passes
  // another kid forces a lookup the cache cannot answer.
  static std::string token(const json& payload, const std::string& alg = "RS256",
                           const std::string& kid = "k1") {
    return signer_->sign(json{{"alg", alg}, {"kid", kid}, {"typ", "JWT"}}, payload);
  }

  void answer_with(const std::string& id_token) {
    token_reply_ = Reply{200, json{{"id_token", id_token}, {"access_token", "a"}}.dump()};
  }

  // Blocks until the exchange ends, running io_ on the calling thread in slices of 5 ms so that
  // the deadline is looked at between them.
  Result<AccountIdentity> login(const std::string& code = "code-1") {
    auto future = asio::co_spawn(io_, brixel_->exchange(code), asio::use_future);
    const auto until =
        std::chrono::steady_clock::now() + qor::testing::scaled(std::chrono::seconds(60));
    while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < until) {
      // An io_context that has run out of work stays stopped, and run_for would then return at
      // once without restart().
      io_.restart();
      io_.run_for(std::chrono::milliseconds(5));
    }
    if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      ADD_FAILURE() << "login did not finish";
      // No test expects this error from login(), so a login that hangs also fails the tests that
      // wait for a refusal.
      return std::unexpected(Error::Configuration);
    }
    return future.get();
  }

  // The load and the store are separate steps, so only one thread may advance the clock.
  void advance(std::chrono::steady_clock::duration d) { monotonic_.store(monotonic_.load() + d); }

  static testing::TestPki* pki_;
  static Signer* signer_;
  asio::io_context io_;
  std::unique_ptr<FirmPeer> peer_;
  // This and the next two members are what the peer serves; they are set before a login, not
  // during one.
  json key_set_;
  std::string jwks_uri_;
  Reply token_reply_;
  std::atomic<std::chrono::steady_clock::duration> monotonic_{std::chrono::hours(1000)};
  std::shared_ptr<Brixel> brixel_;
};

testing::TestPki* BrixelTest::pki_ = nullptr;
Signer* BrixelTest::signer_ = nullptr;

TEST_F(BrixelTest, LoginSendsTheFormAndReturnsTheIdentity) {
  json payload = claims();
  payload["display_name"] = "  Ada Lovelace \t";
  answer_with(token(payload));
  // The code holds characters that mean something in a form: plus must become %2B, the space a
  // plus, and the ampersand %26, or the body would be read as other fields.
  auto identity = login("a+b c&d");
  ASSERT_TRUE(identity) << name(identity.error());
  EXPECT_EQ(identity->subject, "firm-user-1");
  EXPECT_EQ(identity->display_name, "Ada Lovelace");
  EXPECT_EQ(peer_->last_body(kToken),
            "grant_type=authorization_code&code=a%2Bb+c%26d&client_id=client-1&client_secret="
            "s3cret&supportAlg=PS256");
  EXPECT_EQ(peer_->last_content_type(kToken), "application/x-www-form-urlencoded");
  EXPECT_EQ(peer_->hits(kDiscovery), 1);
  EXPECT_EQ(peer_->hits(kKeys), 1);
}

TEST_F(BrixelTest, TokenEndpointStatuses) {
  answer_with(token(claims()));
  const std::vector<std::pair<unsigned, Error>> cases = {
      {400, Error::Unauthorized}, {401, Error::Unauthorized}, {302, Error::Unauthorized},
      {404, Error::Unauthorized}, {429, Error::Unavailable},  {500, Error::Unavailable},
      {503, Error::Unavailable},  {599, Error::Unavailable}};
  const Reply good = token_reply_;
  for (const auto& [status, error] : cases) {
    // Every status carries a body that would log in under 200, so the status alone decides the
    // result.
    token_reply_ = Reply{status, good.body};
    auto got = login();
    ASSERT_FALSE(got) << status;
    EXPECT_EQ(got.error(), error) << status;
  }
  EXPECT_EQ(peer_->hits("/elsewhere"), 0);  // the redirect was not followed
  // A refused token request must end the login before any key lookup starts.
  EXPECT_EQ(peer_->hits(kDiscovery), 0);
  // Answers that are not usable token answers.
  const std::vector<std::pair<std::string, Error>> bodies = {
      {"not json", Error::Unavailable},
      {R"({"id_token":1})", Error::Unauthorized},
      {R"({"access_token":"a"})", Error::Unauthorized},
      {R"(["x"])", Error::Unauthorized},
      {R"({"id_token":"x"} trailing)", Error::Unavailable},
      {std::string(200, '[') + std::string(200, ']'), Error::Unavailable},
      {R"({"id_token":"not.a.token"})", Error::Unauthorized},
  };
  // A body that cannot be read as one JSON document, including one nested 200 deep, is the
  // provider's failure: Unavailable. Readable JSON without a usable ID token is Unauthorized.
  for (const auto& [body, error] : bodies) {
    token_reply_ = Reply{200, body};
    auto got = login();
    ASSERT_FALSE(got) << body;
    EXPECT_EQ(got.error(), error) << body;
  }
  token_reply_ = good;
  // The same client still logs in after all these failures, so none of them leaves it in a bad
  // state.
  EXPECT_TRUE(login());
}

TEST_F(BrixelTest, NoAnswerIsUnavailable) {
  // A port where nothing listens.
  auto made = Brixel::create(kClientId, transport::Secret("s"),
                             BrixelEndpoints{"https://127.0.0.1:1", kIssuer});
  // Creation succeeds although nothing listens there; the failure shows only at the exchange.
  ASSERT_TRUE(made);
  brixel_ = std::move(*made);
  auto got = login();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), Error::Unavailable);
}

TEST_F(BrixelTest, SizeBoundaries) {
  // An answer body of exactly 262144 bytes is read; one more byte is not.
  const std::string id_token = token(claims());
  const std::string head = R"({"id_token":")" + id_token + R"(","pad":")";
  const std::string tail = R"("})";
  // The pad member fills the body up to the limit: its length is the limit less what stands before
  // and after it.
  token_reply_ =
      Reply{200, head + std::string(kMaxAnswerBody - head.size() - tail.size(), 'p') + tail};
  ASSERT_EQ(token_reply_.body.size(), kMaxAnswerBody);
  EXPECT_TRUE(login());
  // The extra byte goes inside the pad string, so the body stays valid JSON and only its length
  // can be the reason for refusal.
  token_reply_.body.insert(head.size(), "p");
  auto over = login();
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), Error::Unavailable);

  // An ID token of exactly 32768 bytes is examined (and here passes); one of
  // 32769 is refused before any key lookup.
  const std::size_t signature_chars = 342;  // 256 bytes
  // An unpadded signature of 256 bytes is 85 groups of four characters and two more, 342 in all.
  // With the two dots, 32424 characters remain for header and payload.
  std::string exact;
  // Base64 lengths skip every value of the form 4k+1: vary the header too.
  for (std::size_t extra = 0; extra < 4 && exact.empty(); ++extra) {
    const std::string header =
        b64url(json{{"alg", "RS256"}, {"kid", "k1"}, {"x", std::string(extra, 'x')}}.dump());
    // Tries payload sizes without signing, because the signature's length is fixed and known. With
    // extra 0 the header is 33 bytes, or 44 characters, which leaves 32380 for the payload: 24285
    // bytes of JSON.
    for (std::size_t pad = 23000; pad < 25000 && exact.empty(); ++pad) {
      json payload = claims();
      payload["pad"] = std::string(pad, 'x');
      const std::string body = b64url(payload.dump());
      if (header.size() + 1 + body.size() + 1 + signature_chars == kMaxIdTokenBytes) {
        exact = header + "." + body;
        // The signature covers header, dot and payload; the right side is evaluated before the
        // second dot is appended.
        exact += "." + signer_->signature(exact, "RS256");
      }
    }
  }
  // Fails here if the search found no fit, rather than testing an empty token below.
  ASSERT_EQ(exact.size(), kMaxIdTokenBytes);
  answer_with(exact);
  EXPECT_TRUE(login());
  const int fetches = peer_->hits(kDiscovery);
  // A new client has no cached keys, so a lookup for the longer token would show in the peer's
  // count. The error alone proves little, as the added character also spoils the signature.
  brixel_ = std::move(*Brixel::create(kClientId, transport::Secret("s3cret"),
                                      BrixelEndpoints{peer_->base_url(), kIssuer}));
  answer_with(exact + "A");
  auto too_long = login();
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), Error::Unauthorized);
  EXPECT_EQ(peer_->hits(kDiscovery), fetches);
}

TEST_F(BrixelTest, TokenTable) {
  struct Case {
    const char* label;
    std::function<std::string()> make;
    // Three outcomes: an outer nullopt is a refusal, D() is a login without a display name, and a
    // string is the name expected.
    std::optional<std::optional<std::string>> display;  // nullopt: Unauthorized
  };
  // Returns a function rather than a token, so the times in the claims are counted from the moment
  // the case runs. Captures are copies because the arguments are gone by then.
  auto with = [](std::function<void(json&)> change, const std::string& alg = "RS256",
                 const std::string& kid = "k1") {
    return [=] {
      json payload = claims();
      change(payload);
      return token(payload, alg, kid);
    };
  };
  auto same = [](json&) {};
  using D = std::optional<std::string>;
  // The time cases show a tolerance: 20 seconds off passes, 31 past exp or 40 before nbf does not.
  // The name limit counts characters, not bytes: 127 letters and one two-byte character make 129
  // bytes and still pass. An unsuitable name is dropped and the login goes on, but a name of the
  // wrong type refuses the token.
  const std::vector<Case> cases = {
      {"RS256", with(same), D()},
      {"PS256", with(same, "PS256"), D()},
      {"expired 20 s ago", with([](json& p) { p["exp"] = now() - 20; }), D()},
      {"expired 31 s ago", with([](json& p) { p["exp"] = now() - 31; }), std::nullopt},
      {"exp as a fraction", with([](json& p) { p["exp"] = now() + 600.5; }), std::nullopt},
      {"nbf 20 s ahead", with([](json& p) { p["nbf"] = now() + 20; }), D()},
      {"nbf 40 s ahead", with([](json& p) { p["nbf"] = now() + 40; }), std::nullopt},
      {"aud array with the client", with([](json& p) {
         p["aud"] = json::array({"other", kClientId});
       }),
       D()},
      {"aud of another client", with([](json& p) { p["aud"] = "other"; }), std::nullopt},
      {"wrong iss", with([](json& p) { p["iss"] = "https://accounts.firm.test/"; }), std::nullopt},
      {"no exp", with([](json& p) { p.erase("exp"); }), std::nullopt},
      {"no aud", with([](json& p) { p.erase("aud"); }), std::nullopt},
      {"no sub", with([](json& p) { p.erase("sub"); }), std::nullopt},
      {"empty sub", with([](json& p) { p["sub"] = ""; }), std::nullopt},
      {"numeric sub", with([](json& p) { p["sub"] = 5; }), std::nullopt},
      {"display name null", with([](json& p) { p["display_name"] = nullptr; }), D()},
      {"display name of 128 characters",
       with([](json& p) { p["display_name"] = std::string(127, 'n') + "\xC3\xA9"; }),
       D(std::string(127, 'n') + "\xC3\xA9")},
      {"display name of 129 characters",
       with([](json& p) { p["display_name"] = std::string(129, 'n'); }), D()},
      {"display name with U+202E", with([](json& p) {
         // The literal is split because c is a hexadecimal digit and would otherwise be read as
         // part of the escape before it.
         p["display_name"] =
             "ab\xE2\x80\xAE"
             "c";
       }),
       D()},
      {"display name of blanks", with([](json& p) { p["display_name"] = " \xE3\x80\x80 "; }), D()},
      {"numeric display name", with([](json& p) { p["display_name"] = 7; }), std::nullopt},
      {"unknown kid", with(same, "RS256", "k9"), std::nullopt},
      {"bad signature",
       [] {
         std::string t = token(claims());
         // Swaps one character for another valid one, so the text still decodes. The last
         // character is avoided because some of its bits are not part of the signature.
         t[t.size() - 5] = t[t.size() - 5] == 'A' ? 'B' : 'A';
         return t;
       },
       std::nullopt},
      {"RS256 signature labelled PS256",
       [] {
         const std::string input =
             b64url(json{{"alg", "PS256"}, {"kid", "k1"}}.dump()) + "." + b64url(claims().dump());
         // The signature is genuine for the RS256 scheme, so the case passes only if the client
         // verifies by the algorithm the header names.
         return input + "." + signer_->signature(input, "RS256");
       },
       std::nullopt},
      {"payload changed after signing",
       [] {
         std::string t = token(claims());
         const auto first = t.find('.');
         const auto second = t.find('.', first + 1);
         json p = claims();
         p["sub"] = "someone-else";
         // Keeps the original header and signature and replaces only the middle part.
         return t.substr(0, first + 1) + b64url(p.dump()) + t.substr(second);
       },
       std::nullopt},
  };
  // One client runs all cases, so most of them use the keys cached by the first login.
  for (const auto& c : cases) {
    answer_with(c.make());
    auto got = login();
    if (!c.display) {
      ASSERT_FALSE(got) << c.label;
      EXPECT_EQ(got.error(), Error::Unauthorized) << c.label;
    } else {
      // The streamed text is evaluated only when the assertion fails, so error() is not called on
      // a successful login.
      ASSERT_TRUE(got) << c.label << ": " << name(got.error());
      EXPECT_EQ(got->subject, "firm-user-1") << c.label;
      EXPECT_EQ(got->display_name, *c.display) << c.label;
    }
  }
}

TEST_F(BrixelTest, ForeignAlgorithmsAreRefusedBeforeAnyFetch) {
  for (const char* alg : {"HS256", "ES256", "none", "RS512"}) {
    answer_with(signer_->sign(json{{"alg", "RS256"}, {"kid", "k1"}}, claims()));
    std::string t = token_reply_.body;
    const std::string header = b64url(json{{"alg", alg}, {"kid", "k1"}}.dump());
    const std::string id_token = json::parse(t)["id_token"];
    // Puts the foreign header before the payload and signature of a valid token. The signature no
    // longer fits either, so it is the zero fetch counts below that show the header was enough to
    // refuse.
    answer_with(header + id_token.substr(id_token.find('.')));
    auto got = login();
    ASSERT_FALSE(got) << alg;
    EXPECT_EQ(got.error(), Error::Unauthorized) << alg;
  }
  // A header without kid, and one that is not JSON.
  answer_with(b64url(R"({"alg":"RS256"})") + ".e30.sig");
  EXPECT_EQ(login().error(), Error::Unauthorized);
  answer_with(b64url("{") + ".e30.sig");
  EXPECT_EQ(login().error(), Error::Unauthorized);
  EXPECT_EQ(peer_->hits(kDiscovery), 0);
  EXPECT_EQ(peer_->hits(kKeys), 0);
}

TEST_F(BrixelTest, KeySetIsCachedForAnHour) {
  answer_with(token(claims()));
  ASSERT_TRUE(login());
  EXPECT_EQ(peer_->hits(kKeys), 1);
  // The token's exp is unaffected, because this moves only the cache clock; otherwise a token
  // valid for 600 seconds would be refused here.
  advance(std::chrono::seconds(3600));
  ASSERT_TRUE(login());
  EXPECT_EQ(peer_->hits(kKeys), 1);  // fetched exactly 3600 s ago: still used
  // One nanosecond past the hour is enough: the set is renewed when its age exceeds 3600 seconds,
  // and discovery is repeated with it.
  advance(std::chrono::nanoseconds(1));
  ASSERT_TRUE(login());
  EXPECT_EQ(peer_->hits(kDiscovery), 2);
  EXPECT_EQ(peer_->hits(kKeys), 2);
}

TEST_F(BrixelTest, UnknownKidRefetchesAndKeepsTheNewSet) {
  answer_with(token(claims()));
  ASSERT_TRUE(login());
  // The provider rotated to k2; a token with k3 finds neither.
  Signer second(*pki_, "second");
  // From here the peer no longer serves k1, though the client still has it cached.
  key_set_ = json{{"keys", json::array({second.jwk("k2")})}};
  answer_with(second.sign(json{{"alg", "RS256"}, {"kid", "k3"}}, claims()));
  auto missing = login();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), Error::Unauthorized);
  // One refetch for the unknown kid, and no further try after the new set lacks it too.
  EXPECT_EQ(peer_->hits(kKeys), 2);
  // The new set stayed: a k2 token needs no fetch, and k1 is gone.
  answer_with(second.sign(json{{"alg", "PS256"}, {"kid", "k2"}}, claims()));
  EXPECT_TRUE(login());
  EXPECT_EQ(peer_->hits(kKeys), 2);
}

TEST_F(BrixelTest, BadKeySetLocationsAreUnavailableAndKeepTheCache) {
  answer_with(token(claims()));
  ASSERT_TRUE(login());
  const std::string host = peer_->address();
  const std::vector<std::string> uris = {
      "http://" + host + kKeys,
      "https://localhost" + kKeys,
      "https://" + host + ":8443" + kKeys,
      "https://user@" + host + kKeys,
      "https://:pw@" + host + kKeys,
      "/keys",
  };
  // The kid k-new is not cached, so each login has to ask for the key set again. Each location
  // differs from the OAuth host in scheme, name, port or user part, or is not an absolute URL.
  for (const auto& uri : uris) {
    jwks_uri_ = uri;
    answer_with(token(claims(), "RS256", "k-new"));
    auto got = login();
    ASSERT_FALSE(got) << uri;
    EXPECT_EQ(got.error(), Error::Unavailable) << uri;
  }
  // Still the one fetch of the first login: these locations are refused before any request for
  // keys.
  EXPECT_EQ(peer_->hits(kKeys), 1);
  // Discovery documents and key sets that are not usable.
  jwks_uri_ = peer_->base_url() + kKeys;
  // These sets are fetched from the right place but have no array under keys.
  for (const json& set : {json{{"keys", "x"}}, json::array(), json{{"other", 1}}}) {
    key_set_ = set;
    answer_with(token(claims(), "RS256", "k-new"));
    EXPECT_EQ(login().error(), Error::Unavailable) << set.dump();
  }
  // The cached k1 set is still used, without a fetch.
  const int fetches = peer_->hits(kKeys);
  answer_with(token(claims()));
  EXPECT_TRUE(login());
  EXPECT_EQ(peer_->hits(kKeys), fetches);
  // The default port written out and a host in capitals are the same place.
  jwks_uri_ = "https://" + host + ":443" + kKeys;
  key_set_ = json{{"keys", json::array({signer_->jwk("k1"), signer_->jwk("k-new")})}};
  answer_with(token(claims(), "RS256", "k-new"));
  // Success needs the newly served k-new, so the location with the port written out must have been
  // accepted.
  EXPECT_TRUE(login());
}

// The key set may only come from the OAuth host itself: a document that
// points at another host serving a valid set (another live firm peer, with
// a certificate of the trusted CA) sends that host nothing.
TEST_F(BrixelTest, KeySetOnAnotherLiveHostIsNeverFetched) {
  FirmPeer other(*pki_);
  other.set_handler([](const std::string& target, const std::string&) -> Reply {
    if (target == kKeys)
      return Reply{200, json{{"keys", json::array({signer_->jwk("k1")})}}.dump()};
    return Reply{404, "{}"};
  });
  // With equal addresses the test would prove nothing, as the other peer would count as the OAuth
  // host.
  ASSERT_NE(other.address(), peer_->address());
  jwks_uri_ = other.base_url() + kKeys;
  answer_with(token(claims()));
  auto got = login();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), Error::Unavailable);
  EXPECT_EQ(other.hits(kKeys), 0);
  EXPECT_EQ(peer_->hits(kKeys), 0);
}

// Only the key whose kid is the token's verifies it: a key without kid (of
// another signer) listed before it is not taken for it.
TEST_F(BrixelTest, KeyWithoutKidIsNotTakenForTheTokensKid) {
  Signer second(*pki_, "second");
  json kidless = second.jwk("unused");
  kidless.erase("kid");
  // The keyless-kid entry belongs to another signer and stands first, so taking it for k1 would
  // make the signature check fail and the login with it.
  key_set_ = json{{"keys", json::array({kidless, signer_->jwk("k1")})}};
  answer_with(token(claims()));
  auto got = login();
  ASSERT_TRUE(got) << static_cast<int>(got.error());
  EXPECT_EQ(got->subject, "firm-user-1");
  // A token of the second signer finds no key of its kid.
  answer_with(second.sign(json{{"alg", "RS256"}, {"kid", "k9"}}, claims()));
  // The entry without kid could verify this signature, so the refusal comes from the kid alone.
  got = login();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), Error::Unauthorized);
}

TEST_F(BrixelTest, ConcurrentLoginsShareOneFetch) {
  answer_with(token(claims()));
  // Both exchanges are queued before io_ runs, so both begin with an empty key cache.
  auto a = asio::co_spawn(io_, brixel_->exchange("a"), asio::use_future);
  auto b = asio::co_spawn(io_, brixel_->exchange("b"), asio::use_future);
  const auto until =
      std::chrono::steady_clock::now() + qor::testing::scaled(std::chrono::seconds(60));
  while ((a.wait_for(std::chrono::seconds(0)) != std::future_status::ready ||
          b.wait_for(std::chrono::seconds(0)) != std::future_status::ready) &&
         std::chrono::steady_clock::now() < until) {
    io_.restart();
    io_.run_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(a.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  ASSERT_EQ(b.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
  // Each login sends its own code, but the two share a single discovery and key set request.
  EXPECT_EQ(peer_->hits(kToken), 2);
  EXPECT_EQ(peer_->hits(kDiscovery), 1);
  EXPECT_EQ(peer_->hits(kKeys), 1);
}

TEST(BrixelConfigurationTest, CreateAndEndpoints) {
  // Each refused call has one unusable value: an empty client id, an empty secret, or a base URL
  // that is not https.
  EXPECT_EQ(Brixel::create("", transport::Secret("s"), {"https://h", "i"}).error(),
            Error::Configuration);
  EXPECT_EQ(Brixel::create("c", transport::Secret(""), {"https://h", "i"}).error(),
            Error::Configuration);
  EXPECT_EQ(Brixel::create("c", transport::Secret("s"), {"http://h", "i"}).error(),
            Error::Configuration);
  // A base URL may carry a path and a trailing slash.
  EXPECT_TRUE(Brixel::create("c", transport::Secret("s"), {"https://h/base/", "i"}));
  ::unsetenv("QOR_BRIXEL_OAUTH_BASE_URL");
  ::setenv("QOR_BRIXEL_ID_TOKEN_ISSUER", "https://issuer", 1);
  EXPECT_EQ(brixel_endpoints_from_env().error(), "QOR_BRIXEL_OAUTH_BASE_URL is not set");
  ::setenv("QOR_BRIXEL_OAUTH_BASE_URL", "https://login.firm.test/base", 1);
  // Reads the environment again at this call, so the variable set just above is seen. Both
  // variables are removed by the end because they belong to the whole process.
  auto endpoints = brixel_endpoints_from_env();
  ASSERT_TRUE(endpoints);
  EXPECT_EQ(endpoints->oauth_base_url, "https://login.firm.test/base");
  EXPECT_EQ(endpoints->id_token_issuer, "https://issuer");
  ::unsetenv("QOR_BRIXEL_ID_TOKEN_ISSUER");
  EXPECT_EQ(brixel_endpoints_from_env().error(), "QOR_BRIXEL_ID_TOKEN_ISSUER is not set");
  ::unsetenv("QOR_BRIXEL_OAUTH_BASE_URL");
}

}  // namespace
}  // namespace qor::ingress::accounts::providers
