/*
 * Drives a LiteLlm provider over TLS against a peer that plays the LiteLLM proxy, and checks both
 * what the provider returns and the requests the peer recorded. The fixture runs a coroutine to
 * its end and hands back a plain value, so a test reads as a series of calls. The peer keeps its
 * users and keys between calls: tests let ensure create them, then edit the stored records or
 * force a status to reach the repair, refusal and failure paths. Two further suites need no peer
 * and check the quota arithmetic and the refusals at construction.
 */
#include "ingress/accounts/litellm.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "ingress/accounts/token.hpp"
#include "testing/certs/certs.hpp"
#include "testing/http1/blocking_server.hpp"
#include "testing/timeout/factor.hpp"
#include "tests/ingress/accounts/peers.hpp"

namespace qor::ingress::accounts::providers {
namespace {

using namespace peers;

namespace asio = boost::asio;
namespace http = boost::beast::http;
using nlohmann::json;

constexpr const char* kUser = "qor-user-1";
constexpr const char* kKey = "sk-user-key-0123456789";
constexpr const char* kAlias = "brixel-alpha-abcd1234";

// The certificate authority is shared by the suite, while each test gets a fresh peer and
// provider, so recorded requests and forced statuses do not carry over. The leading :: matters:
// inside namespace qor a plain testing finds qor::testing, not GoogleTest.
class LiteLlmTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // SSL_CERT_FILE names OpenSSL's default trust file. It is set before SetUp makes the first
    // provider, so that the peer's certificate can be accepted.
    pki_ = new testing::TestPki();
    ::setenv("SSL_CERT_FILE", pki_->ca_certificate().c_str(), 1);
  }
  static void TearDownTestSuite() { delete pki_; }

  void SetUp() override {
    peer_ = std::make_unique<ProxyPeer>(*pki_);
    // The doubled slash is deliberate: requests are expected at /admin/key/info and the like, so
    // the provider must keep the prefix and drop the trailing slashes before it joins a path.
    make(peer_->url() + "/admin//", "30d");
  }
  void TearDown() override {
    provider_.reset();
    peer_.reset();
  }

  // ASSERT_TRUE returns from this helper alone, so a failure here does not end a test body that
  // called it.
  void make(const std::string& url, std::optional<std::string> duration) {
    ModelConfig config{url,  "https://models.test/v1", "LITELLM_ADMIN", 25.5, duration, 60, 1000,
                       false};
    auto made = LiteLlm::with_key(config, transport::Secret("admin-secret"));
    ASSERT_TRUE(made);
    provider_ = std::move(*made);
  }

  template <class T>
  T run(asio::awaitable<T> op) {
    auto future = asio::co_spawn(io_, std::move(op), asio::use_future);
    const auto until =
        std::chrono::steady_clock::now() + qor::testing::scaled(std::chrono::seconds(60));
    // A zero wait only polls. Blocking on the future here would never finish, because this same
    // thread has to run the coroutine that fulfils it.
    while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < until) {
      // run_for leaves the context stopped once it runs out of handlers, and a stopped context
      // returns at once, so each slice starts with restart.
      io_.restart();
      io_.run_for(std::chrono::milliseconds(5));
    }
    return future.get();
  }

  Status ensure(const std::string& alias = kAlias) {
    return run(provider_->ensure(kUser, transport::Secret(kKey), alias));
  }

  static testing::TestPki* pki_;
  asio::io_context io_;
  std::unique_ptr<ProxyPeer> peer_;
  std::shared_ptr<LiteLlm> provider_;
};

testing::TestPki* LiteLlmTest::pki_ = nullptr;

// Starting from an empty proxy, ensure looks for the key, then for the user, creates what is
// missing and looks again after each creation. Success therefore rests on what the proxy holds
// afterwards.
TEST_F(LiteLlmTest, EnsureCreatesUserAndKey) {
  ASSERT_TRUE(ensure());
  const std::string d = digest(kKey);
  EXPECT_EQ(peer_->targets(), (std::vector<std::string>{
                                  "GET /admin/key/info?key=" + d,
                                  "GET /admin/user/info?user_id=qor-user-1",
                                  "POST /admin/user/new",
                                  "GET /admin/user/info?user_id=qor-user-1",
                                  "POST /admin/key/generate",
                                  "GET /admin/key/info?key=" + d,
                              }));
  std::lock_guard lock(peer_->mutex);
  for (const auto& s : peer_->seen) {
    EXPECT_EQ(s.authorization, "Bearer admin-secret");
    // The key itself travels only in the key creation.
    if (s.target != "/admin/key/generate") {
      EXPECT_EQ(s.target.find(kKey), std::string::npos);
    }
  }
  // json objects keep their keys sorted, so the dumped text does not depend on the order in which
  // the fields were sent. auto_create_key is false because LiteLLM would otherwise issue a key of
  // its own with the new user.
  EXPECT_EQ(peer_->seen[2].body.dump(),
            R"({"auto_create_key":false,"user_id":"qor-user-1","user_role":"internal_user"})");
  EXPECT_EQ(peer_->seen[4].body, (json{{"key", kKey},
                                       {"user_id", kUser},
                                       {"key_alias", kAlias},
                                       {"key_type", "llm_api"},
                                       {"models", json::array({"all-proxy-models"})},
                                       {"max_budget", 25.5},
                                       {"budget_duration", "30d"},
                                       {"rpm_limit", 60},
                                       {"tpm_limit", 1000}}));
  // json compares 60 and 60.0 as equal, so the comparison above cannot tell whether the limit went
  // out as an integer.
  EXPECT_TRUE(peer_->seen[4].body["rpm_limit"].is_number_integer());
}

TEST_F(LiteLlmTest, KeyInOrderCostsOneCall) {
  ASSERT_TRUE(ensure());
  peer_->seen.clear();
  ASSERT_TRUE(ensure());
  EXPECT_EQ(peer_->targets().size(), 1u);
}

TEST_F(LiteLlmTest, RepairsOnlyWhatIsOff) {
  ASSERT_TRUE(ensure());
  peer_->seen.clear();
  ASSERT_TRUE(ensure("okw-beta-abcd1234"));
  // The three are the key lookup, the update and a fresh lookup that has to show the change.
  ASSERT_EQ(peer_->targets().size(), 3u);
  EXPECT_EQ(peer_->seen[1].target, "/admin/key/update");
  // An update names the key by its digest, whereas the creation had to send the key itself.
  EXPECT_EQ(peer_->seen[1].body, (json{{"key", digest(kKey)}, {"key_alias", "okw-beta-abcd1234"}}));
  // Models lost their group: only models is repaired.
  peer_->keys[digest(kKey)]["models"] = json::array({"gpt-x"});
  peer_->seen.clear();
  ASSERT_TRUE(ensure("okw-beta-abcd1234"));
  EXPECT_EQ(peer_->seen[1].body,
            (json{{"key", digest(kKey)}, {"models", json::array({"all-proxy-models"})}}));
  // A repair that does not take is Unavailable.
  peer_->keys[digest(kKey)]["models"] = nullptr;
  peer_->forced["/admin/key/update"] = 200;  // answered, but nothing changes
  EXPECT_EQ(ensure("okw-beta-abcd1234").error(), Error::Unavailable);
}

// The answers of the user and key creations and of the repair are judged by
// their status: ensure goes on from their head, without waiting for a body.
TEST_F(LiteLlmTest, CreationAndRepairAnswersAreJudgedByTheirStatusAlone) {
  peer_->hold_creation_bodies = true;
  ASSERT_TRUE(ensure());
  ASSERT_TRUE(ensure("okw-beta-abcd1234"));
  std::lock_guard lock(peer_->mutex);
  EXPECT_EQ(peer_->held_bodies, (std::vector<std::pair<std::string, bool>>{
                                    {"/admin/user/new", true},
                                    {"/admin/key/generate", true},
                                    {"/admin/key/update", true},
                                }));
}

TEST_F(LiteLlmTest, ForeignOrBlockedKeysAreForbiddenWithoutRepair) {
  ASSERT_TRUE(ensure());
  for (auto change : {std::function<void(json&)>([](json& k) { k["user_id"] = "someone"; }),
                      std::function<void(json&)>([](json& k) { k.erase("user_id"); }),
                      std::function<void(json&)>([](json& k) { k["blocked"] = true; })}) {
    json saved = peer_->keys[digest(kKey)];
    change(peer_->keys[digest(kKey)]);
    peer_->seen.clear();
    // This alias differs from the stored one, so a repair would be due if the key were acceptable;
    // the refusal has to come before it.
    EXPECT_EQ(ensure("other-alias").error(), Error::Forbidden);
    EXPECT_EQ(run(provider_->quota(kUser, transport::Secret(kKey))).error(), Error::Forbidden);
    EXPECT_EQ(peer_->targets().size(), 2u);  // the two lookups, no repair
    peer_->keys[digest(kKey)] = saved;
  }
}

TEST_F(LiteLlmTest, ExistingUserAndBareUserAnswers) {
  peer_->users[kUser] = json{{"user_id", kUser}};
  peer_->wrap_user_info = false;
  ASSERT_TRUE(ensure());
  EXPECT_EQ(peer_->targets()[2], "POST /admin/key/generate");
  // A user lookup that names another user is Unavailable.
  peer_->keys.clear();
  // The keys had to go first, since a matching key would end ensure before it asks about the user.
  peer_->users[kUser] = json{{"user_id", "other"}};
  EXPECT_EQ(ensure().error(), Error::Unavailable);
}

TEST_F(LiteLlmTest, UserCreationConflictGoesOn) {
  // Plays a second caller who creates the user between our lookup and our creation: the creation
  // meets a conflict, yet the next lookup finds the user.
  peer_->create_on_conflict = true;
  ASSERT_TRUE(ensure());
  const auto targets = peer_->targets();
  ASSERT_EQ(targets.size(), 6u);
  EXPECT_EQ(targets[2], "POST /admin/user/new");
  EXPECT_EQ(targets[3], "GET /admin/user/info?user_id=qor-user-1");
  EXPECT_EQ(targets[4], "POST /admin/key/generate");
  // A 409 after which the user is still missing is Unavailable.
  peer_->create_on_conflict = false;
  peer_->keys.clear();
  peer_->users.clear();
  peer_->forced["/admin/user/new"] = 409;
  EXPECT_EQ(ensure().error(), Error::Unavailable);
}

TEST_F(LiteLlmTest, StatusesAndBodies) {
  const std::vector<std::pair<std::string, unsigned>> cases = {
      {"/admin/key/info", 500}, {"/admin/key/info", 401},     {"/admin/user/info", 503},
      {"/admin/user/new", 400}, {"/admin/key/generate", 400}, {"/admin/key/generate", 302}};
  for (const auto& [path, status] : cases) {
    // Leftover records would let ensure stop early: a stored user, for one, would skip
    // /admin/user/new and its forced 400.
    peer_->keys.clear();
    peer_->users.clear();
    peer_->forced = {{path, status}};
    EXPECT_EQ(ensure().error(), Error::Unavailable) << path << " " << status;
  }
  peer_->forced.clear();
  EXPECT_EQ(run(provider_->quota(kUser, transport::Secret(kKey))).error(), Error::Unavailable);
}

TEST_F(LiteLlmTest, NullBudgetDurationAndNoAnswer) {
  make(peer_->url(), std::nullopt);
  ASSERT_TRUE(ensure());
  EXPECT_EQ(peer_->seen[4].target, "/key/generate");
  EXPECT_TRUE(peer_->seen[4].body["budget_duration"].is_null());
  make("https://127.0.0.1:1", std::nullopt);
  EXPECT_EQ(ensure().error(), Error::Unavailable);
}

TEST_F(LiteLlmTest, QuotaThroughThePeer) {
  ASSERT_TRUE(ensure());
  auto& key = peer_->keys[digest(kKey)];
  // Spend given as text still counts: 25.5 - 2.5 makes the balance of 23.0 below.
  key["spend"] = "2.5";
  key["budget_reset_at"] = "2027-01-01T00:00:00Z";
  auto q = run(provider_->quota(kUser, transport::Secret(kKey)));
  ASSERT_TRUE(q);
  EXPECT_EQ(to_json(*q),
            R"({"ok":true,"available":true,"quota":{"total":25.5,"balance":23.0,"used":2.5,)"
            R"("low_balance":false,"exhausted":false,"reset_period":"30d",)"
            R"("reset_at":"2027-01-01T00:00:00Z"}})");
}

TEST_F(LiteLlmTest, AnswerSizeBoundary) {
  ASSERT_TRUE(ensure());
  // The bound is inclusive: an answer of exactly kMaxAnswerBody bytes is read, and one byte more
  // is Unavailable for quota and ensure alike.
  peer_->key_info_size = kMaxAnswerBody;
  EXPECT_TRUE(run(provider_->quota(kUser, transport::Secret(kKey))));
  peer_->key_info_size = kMaxAnswerBody + 1;
  EXPECT_EQ(run(provider_->quota(kUser, transport::Secret(kKey))).error(), Error::Unavailable);
  EXPECT_EQ(ensure().error(), Error::Unavailable);
}

TEST(QuotaArithmeticTest, Table) {
  struct Case {
    json key;
    // -1 stands for unknown. Without a usable budget, total and balance are -1 but the spend is
    // kept. A negative spend makes used and balance -1 instead of giving a balance of 10 + 1 = 11.
    double total, balance, used;
    // Low depends on the share that is left: 1 of 10 is low, 1.01 of 10 is not, and neither is
    // 0.666667 of 1. A budget of 0 is exhausted without being low.
    bool low, exhausted;
  };
  // The balance is rounded to six decimals and used is not: 1 - 0.3333333333 gives 0.666667. Text
  // such as +10 or 1e0 is read as a number, while a leading blank, inf or a boolean leaves the
  // budget unknown.
  const std::vector<Case> cases = {
      {{{"max_budget", 10}, {"spend", 9}}, 10, 1, 9, true, false},
      {{{"max_budget", 10}, {"spend", 8.99}}, 10, 1.01, 8.99, false, false},
      {{{"max_budget", 10}, {"spend", 10}}, 10, 0, 10, true, true},
      {{{"max_budget", 10}, {"spend", 12}}, 10, -2, 12, true, true},
      {{{"max_budget", 1}, {"spend", 0.3333333333}}, 1, 0.666667, 0.3333333333, false, false},
      {{{"max_budget", 10}, {"spend", "2.5"}}, 10, 7.5, 2.5, false, false},
      {{{"max_budget", "+10"}, {"spend", "1e0"}}, 10, 9, 1, false, false},
      {{{"max_budget", 10}, {"spend", -1}}, 10, -1, -1, false, false},
      {{{"spend", 1}}, -1, -1, 1, false, false},
      {{{"max_budget", 0}, {"spend", 0}}, 0, 0, 0, false, true},
      {{{"max_budget", -0.0}, {"spend", 0}}, 0, 0, 0, false, true},
      {{{"max_budget", "abc"}, {"spend", 1}}, -1, -1, 1, false, false},
      {{{"max_budget", " 5"}, {"spend", 1}}, -1, -1, 1, false, false},
      {{{"max_budget", "inf"}, {"spend", 1}}, -1, -1, 1, false, false},
      {{{"max_budget", true}, {"spend", nullptr}}, -1, -1, -1, false, false},
      {{{"max_budget", 18446744073709551615u}, {"spend", 0}},
       18446744073709551615.0,
       18446744073709551615.0,
       0,
       false,
       false},
  };
  for (const auto& c : cases) {
    const ModelQuota q = quota_of(c.key);
    EXPECT_EQ(q.total, c.total) << c.key.dump();
    EXPECT_DOUBLE_EQ(q.balance, c.balance) << c.key.dump();
    EXPECT_EQ(q.used, c.used) << c.key.dump();
    EXPECT_EQ(q.low_balance, c.low) << c.key.dump();
    EXPECT_EQ(q.exhausted, c.exhausted) << c.key.dump();
    // -0.0 == 0 holds, so the sign needs its own check; a negative zero would show up as -0.0 in
    // the JSON answer.
    EXPECT_FALSE(std::signbit(q.total) && q.total == 0) << c.key.dump();
  }
  // Reset fields.
  EXPECT_EQ(quota_of(json{{"budget_reset_at", "t"}}).reset_at, "");
  EXPECT_EQ(quota_of(json{{"budget_duration", ""}, {"budget_reset_at", "t"}}).reset_at, "");
  const auto both = quota_of(json{{"budget_duration", "7d"}, {"budget_reset_at", "t"}});
  EXPECT_EQ(both.reset_period, "7d");
  EXPECT_EQ(both.reset_at, "t");
  EXPECT_EQ(quota_of(json{{"budget_duration", 7}, {"budget_reset_at", "t"}}).reset_period, "");
}

TEST(LiteLlmConfigurationTest, KeyAndSection) {
  ModelConfig good{
      "https://m.test", "https://a.test", "QOR_TEST_LITELLM_KEY", 1, std::nullopt, 1, 1, false};
  EXPECT_EQ(LiteLlm::with_key(good, transport::Secret("")).error(), Error::Configuration);
  // The key is sent in the Authorization header, where a line break would end the field and begin
  // another, so it is refused at construction.
  EXPECT_EQ(LiteLlm::with_key(good, transport::Secret("k\r\nX: y")).error(), Error::Configuration);
  ModelConfig bad = good;
  bad.rpm_limit = 0;
  EXPECT_EQ(LiteLlm::with_key(bad, transport::Secret("k")).error(), Error::Configuration);
  ::unsetenv("QOR_TEST_LITELLM_KEY");
  EXPECT_EQ(LiteLlm::create(good).error(), Error::Configuration);
  ::setenv("QOR_TEST_LITELLM_KEY", "\xC3\x28", 1);
  // 0xC3 must be followed by a continuation byte and 0x28 is not one, so this value is invalid
  // UTF-8.
  EXPECT_EQ(LiteLlm::create(good).error(), Error::Configuration);
  ::setenv("QOR_TEST_LITELLM_KEY", "", 1);
  EXPECT_EQ(LiteLlm::create(good).error(), Error::Configuration);
  ::setenv("QOR_TEST_LITELLM_KEY", "admin", 1);
  EXPECT_TRUE(LiteLlm::create(good));
  ::unsetenv("QOR_TEST_LITELLM_KEY");
}

}  // namespace
}  // namespace qor::ingress::accounts::providers
