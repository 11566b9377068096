// Building the connection from its settings, and API-key verification with
// its cache, against the test control plane.

#include "control/messages/all.hpp"
#include "coordinator_fixture.hpp"
#include "tests/ingress/coordinator/connection_peer.hpp"

namespace qor::ingress::coordinator::testing {
namespace {

using qor::testing::RecordedCall;
using qor::testing::Reply;

// Each case starts from settings that are accepted and spoils them with one edit, so the refusal
// can only come from that edit. The messages also fix the order of the checks: a zero interval
// together with a bad namespace reports the interval.
TEST(CoordinatorSettings, RefusedSettings) {
  asio::io_context ioc;
  struct Case {
    const char* what;
    std::function<void(config::ControlConfig&)> edit;
    std::string expected;
  };
  const std::string positive = "positive control intervals and cache budget required";
  // 2^62 seconds fits in 64 bits but not once it is converted to a fine clock unit: signed 64-bit
  // nanoseconds end near 9.2 * 10^9 seconds.
  const std::uint64_t huge = std::uint64_t{1} << 62;
  std::vector<Case> cases = {
      {"rpc timeout 0", [](auto& c) { c.rpc_timeout_seconds = 0; }, positive},
      {"refresh 0", [](auto& c) { c.refresh_seconds = 0; }, positive},
      {"cache entries 0", [](auto& c) { c.auth_cache_entries = 0; }, positive},
      {"zero checked before the namespace",
       [](auto& c) {
         c.refresh_seconds = 0;
         c.namespace_ = "a.b";
       },
       positive},
      {"rpc timeout beyond the clock", [=](auto& c) { c.rpc_timeout_seconds = huge; },
       "control intervals out of range"},
      {"refresh beyond the clock", [](auto& c) { c.refresh_seconds = UINT64_MAX; },
       "control intervals out of range"},
      {"cache lifetime beyond the clock", [=](auto& c) { c.auth_cache_seconds = huge; },
       "control intervals out of range"},
      {"namespace with a dot", [](auto& c) { c.namespace_ = "a.b"; }, "invalid Redis namespace"},
      {"empty namespace", [](auto& c) { c.namespace_.clear(); }, "invalid Redis namespace"},
      {"namespace of 129", [](auto& c) { c.namespace_ = std::string(129, 'a'); },
       "invalid Redis namespace"},
      {"bad Redis URL", [](auto& c) { c.redis_url = "http://x"; },
       "invalid discovery Redis endpoint"},
  };
  for (auto& c : cases) {
    config::ControlConfig cfg;
    cfg.redis_url = "redis://127.0.0.1:6379";
    cfg.namespace_ = "prod";
    cfg.tls.mode = transport::SecurityMode::Network;
    cfg.rpc_timeout_seconds = 5;
    cfg.refresh_seconds = 5;
    cfg.auth_cache_seconds = 0;  // zero is accepted
    cfg.auth_cache_entries = 1;
    // Proves that the unedited settings pass. Without this, a mistake in the base values could
    // make a case succeed for the wrong reason.
    ASSERT_TRUE(CoordinatorConnection::make(ioc.get_executor(), cfg).has_value()) << c.what;
    c.edit(cfg);
    auto made = CoordinatorConnection::make(ioc.get_executor(), cfg);
    ASSERT_FALSE(made.has_value()) << c.what;
    EXPECT_EQ(made.error(), c.expected) << c.what;
  }
  config::ControlConfig cfg;
  cfg.redis_url = "redis://127.0.0.1:6379";
  cfg.namespace_ = "prod";
  // The value 1 passes the zero checks, which leaves the unreadable CA file as the reason for the
  // refusal.
  cfg.rpc_timeout_seconds = cfg.refresh_seconds = cfg.auth_cache_entries = 1;
  cfg.tls.mode = transport::SecurityMode::Mtls;
  cfg.tls.ca = "/nonexistent/ca.pem";
  EXPECT_FALSE(CoordinatorConnection::make(ioc.get_executor(), cfg).has_value());
}

std::string key(std::size_t n, char c = 'k') { return std::string(n, c); }

Reply verified(std::string tenant, std::uint64_t expires = 0) {
  control::VerifyApiKeyResponse r;
  // An expiry of 1 doubles as a marker: verified("", 1) sends a caller whose tenant is empty,
  // while verified("") sends no caller at all.
  if (!tenant.empty() || expires == 1) r.caller = control::CallerContext{std::move(tenant), false};
  // Zero stands for a key without expiry and is read back as nullopt.
  r.expires_at_unix_seconds = expires;
  return Reply::message(proto::encode(r));
}

class VerifyTest : public CoordinatorFixture {
 protected:
  void SetUp() override {
    CoordinatorFixture::SetUp();
    auto c = settings();
    // The connection reads the test's clocks, so cache lifetimes pass by advance() and not by
    // sleeping.
    build(c, clocks.clocks());
  }
  std::expected<AuthenticatedIdentity, AuthError> verify(std::string k) {
    return await(connection->verify(std::move(k)));
  }
  // The tests see the cache through this count: a hit leaves it unchanged, a miss raises it by
  // one.
  std::size_t calls() const { return plane.calls(kVerifyPath).size(); }
  TestClocks clocks;
};

// The run is never started here, so there is no channel to ask. The caller gets an error at once
// and not a wait for the connection.
TEST_F(VerifyTest, NoChannelYet) {
  auto r = verify(key(40));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AuthError::iam_unavailable("Coordinator connection not ready"));
  EXPECT_EQ(r.error().display(), "IAM service is unavailable: Coordinator connection not ready");
}

TEST_F(VerifyTest, KeyLengthsAndCacheHits) {
  connect();
  // Accepted lengths run from 32 to 512. These are the values just outside and the empty key; they
  // are refused before any call is made.
  for (std::size_t n : {31u, 513u, 0u}) {
    auto r = verify(key(n));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "invalid bearer token: API key length") << n;
  }
  EXPECT_EQ(calls(), 0u);

  // Queued replies are used in order, so the first key gets tenant-a and the second tenant-b. The
  // keys have the shortest and the longest accepted length.
  plane.enqueue(kVerifyPath, verified("tenant-a"));
  plane.enqueue(kVerifyPath, verified("tenant-b"));
  auto a = verify(key(32, 'a'));
  auto b = verify(key(512, 'b'));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, (AuthenticatedIdentity{"tenant-a", std::nullopt}));
  EXPECT_EQ(*b, (AuthenticatedIdentity{"tenant-b", std::nullopt}));
  ASSERT_EQ(calls(), 2u);
  // The key is sent unchanged and nothing but the channel's identity rides along.
  auto sent = proto::decode<control::VerifyApiKeyRequest>(plane.calls(kVerifyPath)[1].request);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->api_key, key(512, 'b'));
  // No deadline travels with the call; the limit is kept on this side, as CoordinatorDeadline
  // shows.
  EXPECT_FALSE(plane.calls(kVerifyPath)[0].timeout().has_value());
  EXPECT_EQ(plane.calls(kVerifyPath)[0].find("qor-component"), "ingress");

  // Hits: no further call, same identity.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(verify(key(32, 'a')), a);
    EXPECT_EQ(verify(key(512, 'b')), b);
  }
  EXPECT_EQ(calls(), 2u);

  // After the cache lifetime the coordinator is asked again.
  clocks.advance(30s);
  plane.enqueue(kVerifyPath, verified("tenant-a"));
  EXPECT_TRUE(verify(key(32, 'a')));
  // The clock stands exactly 30 s after the entries were made, so an entry is already stale at the
  // end of its lifetime, not just after it.
  EXPECT_EQ(calls(), 3u);
}

// An entry lives until the earlier of the cache lifetime and the key's own expiry, here 5 s and
// not 30 s. At now + 4 the key is still a hit; at now + 5 it must be verified again.
TEST_F(VerifyTest, ExpiryCapsTheCacheLifetime) {
  connect();
  const std::int64_t now = clocks.unix->load();
  plane.enqueue(kVerifyPath, verified("tenant-a", static_cast<std::uint64_t>(now + 5)));
  auto first = verify(key(40));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->expires_at, now + 5);
  clocks.advance(4s);
  EXPECT_EQ(verify(key(40)), first);
  EXPECT_EQ(calls(), 1u);
  clocks.advance(1s);  // the key's own expiry, well before the 30 s lifetime
  plane.enqueue(kVerifyPath, Reply::failure(16, "revoked"));
  auto again = verify(key(40));
  ASSERT_FALSE(again);
  EXPECT_EQ(calls(), 2u);
  // The stale entry is gone and the failure that followed it was not stored.
  EXPECT_EQ(CoordinatorConnectionPeer::cached_keys(*connection), 0u);
}

TEST_F(VerifyTest, FailuresAreNotCached) {
  connect();
  const auto now = static_cast<std::uint64_t>(clocks.unix->load());
  struct Case {
    const char* what;
    Reply reply;
    AuthError expected;
  };
  // Only status 16 blames the key; other failing statuses count as an outage, so a valid key is
  // not reported as bad. The empty tenant comes with an expiry of 1, long past, yet reports the
  // tenant, so that check comes first. An expiry equal to the current second already counts as
  // expired.
  std::vector<Case> cases = {
      {"rejected", Reply::failure(16, "no"), AuthError::invalid_token("API key rejected")},
      {"unavailable", Reply::failure(14, "down"),
       AuthError::iam_unavailable("Coordinator verification unavailable")},
      {"permission denied", Reply::failure(7, "x"),
       AuthError::iam_unavailable("Coordinator verification unavailable")},
      {"no caller", Reply::message(proto::encode(control::VerifyApiKeyResponse{})),
       AuthError::invalid_token("missing tenant")},
      {"empty tenant", verified("", 1), AuthError::invalid_token("missing tenant")},
      {"expires this second", verified("t", now), AuthError::expired_token()},
      {"expired", verified("t", now - 10), AuthError::expired_token()},
      {"expiry 2^63", verified("t", std::uint64_t{1} << 63),
       AuthError::invalid_token("expiry overflow")},
  };
  for (auto& c : cases) {
    plane.enqueue(kVerifyPath, c.reply);
    const auto before = calls();
    // The same key serves each case on purpose: had one failure been cached, the next case would
    // make no call and the count would not rise.
    auto r = verify(key(64, 'x'));
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.expected) << c.what;
    EXPECT_EQ(calls(), before + 1) << c.what;
    EXPECT_EQ(CoordinatorConnectionPeer::cached_keys(*connection), 0u) << c.what;
  }
  EXPECT_EQ((AuthError::expired_token()).display(), "bearer token is expired");
  // The largest representable expiry is accepted.
  plane.enqueue(kVerifyPath, verified("t", (std::uint64_t{1} << 63) - 1));
  // 2^63 - 1 still fits the signed 64-bit expiry, one less than the value refused above.
  auto far = verify(key(64, 'x'));
  ASSERT_TRUE(far);
  EXPECT_EQ(far->expires_at, std::numeric_limits<std::int64_t>::max());
}

TEST_F(VerifyTest, CoordinatorDeadline) {
  auto c = settings();
  c.rpc_timeout_seconds = 1;
  // Built without the test clocks, because the deadline has to pass in real time: the reply takes
  // 3 s against a limit of 1 s.
  build(c);
  connect();
  Reply slow = verified("t");
  slow.delay = 3s;
  plane.enqueue(kVerifyPath, slow);
  auto r = verify(key(40));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AuthError::iam_unavailable("Coordinator deadline"));
  EXPECT_EQ(CoordinatorConnectionPeer::cached_keys(*connection), 0u);
}

TEST_F(VerifyTest, FullCacheEvictsAndZeroLifetimeReusesNothing) {
  auto c = settings();
  c.auth_cache_entries = 1;
  build(c, clocks.clocks());
  connect();
  plane.set_handler(kVerifyPath, [](const RecordedCall&) { return verified("t"); });
  ASSERT_TRUE(verify(key(40, 'a')));
  ASSERT_TRUE(verify(key(40, 'b')));  // evicts the first
  EXPECT_EQ(CoordinatorConnectionPeer::cached_keys(*connection), 1u);
  // Needs a third call because the single slot held b by then.
  ASSERT_TRUE(verify(key(40, 'a')));
  EXPECT_EQ(calls(), 3u);
  stop_run();

  c = settings();
  c.auth_cache_seconds = 0;
  build(c, clocks.clocks());
  connect();
  // Drops the calls of the first half, so the count below covers only the connection with lifetime
  // zero.
  plane.clear_calls();
  ASSERT_TRUE(verify(key(40, 'a')));
  ASSERT_TRUE(verify(key(40, 'a')));
  EXPECT_EQ(calls(), 2u);
}

}  // namespace
}  // namespace qor::ingress::coordinator::testing
