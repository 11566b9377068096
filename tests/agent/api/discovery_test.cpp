/*
 * Exercises discovery of Activator endpoints from the bottom up. The first tests check the pure
 * pieces: validating a member list, reading the config, spreading the pause between passes and
 * turning stored registrations into members. The fixture tests then write registrations to a test
 * Redis and watch a background task copy them into a shared Membership, which keeps its last good
 * list whenever a pass fails. The last test goes through a client built on discovery and stops the
 * refresh task through the managed service.
 */
#include "agent/api/discovery.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "agent/api/client.hpp"
#include "agent/api/managed.hpp"
#include "agent/store/discovery.hpp"
#include "json/reader.hpp"
#include "testing/redis/redis_env.hpp"
#include "testing/timeout/factor.hpp"
#include "tests/agent/api/activator_fake.hpp"
#include "tests/agent/api/fixtures.hpp"
#include "tests/agent/api/runner.hpp"

namespace qor::agent_api::discovery {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using agent::Error;
using agent::ErrorKind;

// Folds the outcome into one string so a test can compare in a single line: "<ok>" on success,
// otherwise the message. The error kind is checked here, so callers need only check the text.
std::string member_failure(std::vector<ActivatorEndpoint> endpoints, bool plaintext = false) {
  auto r = validate_members(std::move(endpoints), plaintext);
  if (r) return "<ok>";
  EXPECT_EQ(r.error().kind(), ErrorKind::Invalid);
  return r.error().message();
}

TEST(ValidateMembers, NormalisesSortsAndRefusesRepeats) {
  auto r = validate_members({{"b", "https://B.test:443/"}, {"a", "https://a.test:8443"}}, false);
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0], (ActivatorEndpoint{"a", "https://a.test:8443"}));
  EXPECT_EQ((*r)[1], (ActivatorEndpoint{"b", "https://b.test"}));
  EXPECT_TRUE(validate_members({}, false)->empty());

  const std::string dup = "duplicate Activator instance id or address";
  EXPECT_EQ(member_failure({{"a", "https://x.test"}, {"a", "https://y.test"}}), dup);
  // These two differ as text and match only once the trailing slash is dropped, so repeats have to
  // be looked for after normalising.
  EXPECT_EQ(member_failure({{"a", "https://x.test"}, {"b", "https://x.test/"}}), dup);
  EXPECT_EQ(member_failure({{"a", "https://x.test/p"}}),
            "service URL must be a permitted HTTP(S) origin without credentials");
  EXPECT_EQ(member_failure({{"a", "http://x.test"}}),
            "service URL must be a permitted HTTP(S) origin without credentials");
  EXPECT_EQ(member_failure({{"a", "http://x.test"}}, true), "<ok>");
  // A lone space is neither zero-length nor a control character, yet it is refused with the same
  // message.
  EXPECT_EQ(member_failure({{" ", "https://x.test"}}),
            "Activator instance id must be nonempty, at most 512 bytes and contain no control "
            "characters");
}

TEST(DiscoveryConfig, ReaderAndPeriod) {
  auto config = json::parse<DiscoveryConfig>(
      R"({"redis_url":"redis://127.0.0.1:1","namespace":"n"})",
      [](json::Reader& r, DiscoveryConfig& c) { return read_json(r, c); });
  ASSERT_TRUE(config);
  // The input leaves refresh_seconds out, so 5 is the default.
  EXPECT_EQ(config->refresh_seconds, 5u);
  // The reader is strict: an unknown key, a repeated key and a missing redis_url each fail the
  // parse.
  for (const char* bad :
       {R"({"redis_url":"r","namespace":"n","extra":1})",
        R"({"redis_url":"r","namespace":"n","namespace":"m"})", R"({"namespace":"n"})"}) {
    EXPECT_FALSE((json::parse<DiscoveryConfig>(bad, [](json::Reader& r, DiscoveryConfig& c) {
      return read_json(r, c);
    }))) << bad;
  }

  test::Runner runner;
  auto membership = std::make_shared<Membership>();
  // The values just outside 1..300. The refusal comes back from start itself, before there is a
  // task to stop.
  for (std::uint64_t seconds : {0, 301}) {
    DiscoveryConfig c{"redis://127.0.0.1:1", "n", seconds};
    auto task = start(runner.executor(), c, membership, false);
    ASSERT_FALSE(task);
    EXPECT_EQ(task.error(), Error(ErrorKind::Invalid, "discovery refresh_seconds must be 1..300"));
  }
  // The period is valid here, so the space in the namespace is what gets refused. The message is
  // shared with other settings.
  DiscoveryConfig bad_ns{"redis://127.0.0.1:1", "bad namespace", 5};
  auto task = start(runner.executor(), bad_ns, membership, false);
  ASSERT_FALSE(task);
  EXPECT_EQ(task.error(),
            Error(ErrorKind::Invalid, "invalid namespace, timeout or Redis concurrency budget"));
  // The config is valid; a default-constructed executor has nothing to run on, so start has to
  // refuse it.
  DiscoveryConfig no_runtime{"redis://127.0.0.1:1", "n", 5};
  EXPECT_FALSE(start(asio::any_io_executor(), no_runtime, membership, false));
}

TEST(DiscoveryPause, SpreadsBetweenEightyAndOneHundredTwentyPercent) {
  // For 5000 ms the range 4000..6000 holds 2001 values, and the result is 4000 plus the random
  // number modulo 2001. The last two arguments are the high and low words of that number: 2000
  // gives 6000, and 2001 wraps round to 4000.
  EXPECT_EQ(jittered_sleep_ms(5000, 0, 0), 4000u);
  EXPECT_EQ(jittered_sleep_ms(5000, 0, 2000), 6000u);
  EXPECT_EQ(jittered_sleep_ms(5000, 0, 2001), 4000u);
  // 2^64 mod 2001 = 604: the high word counts.
  EXPECT_EQ(jittered_sleep_ms(5000, 1, 0), 4000u + 604u);
  std::uint64_t lo = ~0ull, hi = 0;
  for (std::uint64_t i = 0; i < 20000; ++i) {
    // Multiplying the index by large odd constants scatters both words, with unsigned wrap-around.
    // The samples are the same on every run, so the bounds below cannot fail by chance.
    const auto v = jittered_sleep_ms(5000, i * 0x9E3779B97F4A7C15ull, ~i * 0xBF58476D1CE4E5B9ull);
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  EXPECT_GE(lo, 4000u);
  EXPECT_LE(hi, 6000u);
  // Staying in range is not enough: the samples must also come within 100 ms of both ends, which a
  // fixed or narrow pause would not.
  EXPECT_LT(lo, 4100u);
  EXPECT_GT(hi, 5900u);
}

TEST(DiscoveryPass, RegistrationsThatDoNotReadFailThePass) {
  const Error stored(ErrorKind::Unavailable, "invalid stored Agent state");
  // Registrations that cannot be read give Unavailable, unlike the Invalid for a well-formed http
  // origin that the plaintext setting forbids.
  EXPECT_EQ(members_from_registrations({"{"}, true).error(), stored);
  EXPECT_EQ(members_from_registrations(
                {R"({"endpoint":{"id":"a","url":"ftp://x"},"incarnation":"i"})"}, true)
                .error(),
            stored);
  // The endpoint is fine here; the missing incarnation alone makes the registration unreadable.
  EXPECT_EQ(members_from_registrations({R"({"endpoint":{"id":"a","url":"http://x.test"}})"}, true)
                .error(),
            stored);
  // One forbidden http member fails the whole list, and the good https one is not returned alone.
  // The next call passes the same data with plaintext allowed. The second entry puts incarnation
  // first, so key order does not matter.
  auto ok = members_from_registrations(
      {R"({"endpoint":{"id":"b","url":"http://x.test/"},"incarnation":"i"})",
       R"({"incarnation":"j","endpoint":{"id":"a","url":"https://y.test"}})"},
      false);
  EXPECT_EQ(ok.error(),
            Error(ErrorKind::Invalid,
                  "service URL must be a permitted HTTP(S) origin without credentials"));
  ok = members_from_registrations(
      {R"({"endpoint":{"id":"b","url":"http://x.test/"},"incarnation":"i"})",
       R"({"incarnation":"j","endpoint":{"id":"a","url":"https://y.test"}})"},
      true);
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)[0].id, "a");
  EXPECT_EQ((*ok)[1].url, "http://x.test");
}

// The activator registry on the test Redis, written the way activator
// instances write it.
class RegistryTest : public ::testing::Test {
 protected:
  // The process id separates test processes that share one Redis, and the counter separates the
  // tests within a process.
  static std::string next_namespace() {
    static std::atomic<int> counter{0};
    return "agentapi-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  }

  // The first argument names the operation and must be present; the registry turns it into the
  // start of the command, and the rest are appended in order. A failed call is reported here and
  // returns -99, which also fails a caller that expects 1.
  std::int64_t send(std::vector<std::string> args) {
    auto command = registry.command(args[0]);
    command.insert(command.end(), args.begin() + 1, args.end());
    auto reply = runner.run(run_command(std::move(command)));
    EXPECT_TRUE(reply) << reply.error().display();
    return reply.value_or(-99);
  }
  asio::awaitable<agent::store::Result<std::int64_t>> run_command(std::vector<std::string> c) {
    co_return co_await registry.repository().execute<std::int64_t>(std::move(c), true);
  }
  // The id and url are spliced into the JSON without escaping, so they must not contain quotes or
  // backslashes. The incarnation in the JSON matches the separate argument, and remove passes the
  // same one.
  void enroll(const std::string& id, const std::string& url) {
    std::vector<std::string> args;
    args.emplace_back("register");
    args.push_back(id);
    args.emplace_back("inc-1");
    args.emplace_back("60000");
    args.push_back(R"({"endpoint":{"id":")" + id + R"(","url":")" + url +
                   R"("},"incarnation":"inc-1"})");
    EXPECT_EQ(send(std::move(args)), 1);
  }
  void remove(const std::string& id) {
    std::vector<std::string> args;
    args.emplace_back("remove");
    args.push_back(id);
    args.emplace_back("inc-1");
    send(std::move(args));
  }
  // Waits (bounded) until the membership satisfies `done`.
  bool wait_for(const std::shared_ptr<Membership>& m,
                const std::function<bool(const std::vector<ActivatorEndpoint>&)>& done) {
    // Unscaled, 200 polls of 50 ms give about 10 seconds.
    for (int i = 0; i < qor::testing::scaled(200); ++i) {
      if (done(m->snapshot())) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Order matters: members are initialised as declared, and registry reads url and ns.
  test::Runner runner;
  std::string url = qor::testing::redis_url();
  std::string ns = next_namespace();
  agent::store::discovery::RedisRegistry registry =
      agent::store::discovery::RedisRegistry::make(url, ns, qor::testing::scaled(5s)).value();
};

TEST_F(RegistryTest, RefreshFollowsTheLiveMembersAndKeepsTheLastGoodList) {
  enroll("b", "https://b.test:443/");
  enroll("a", "https://a.test:8443");
  auto membership = std::make_shared<Membership>();
  auto task = start(runner.executor(), DiscoveryConfig{url, ns, 1}, membership, false);
  ASSERT_TRUE(task) << task.error().display();
  ASSERT_TRUE(wait_for(membership, [](const auto& m) { return m.size() == 2; }));
  const auto first = membership->snapshot();
  EXPECT_EQ(first[0], (ActivatorEndpoint{"a", "https://a.test:8443"}));
  EXPECT_EQ(first[1], (ActivatorEndpoint{"b", "https://b.test"}));

  // A plain-http member fails the whole pass: the last list stays.
  enroll("c", "http://c.test");
  // With a period of 1 second, this wait leaves room for more than one pass. A shorter one could
  // succeed merely because no refresh had run.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(membership->snapshot(), first);
  // So does a second registration of the same origin.
  remove("c");
  // Without its slash this is the origin that "a" already holds, so the pass fails as a duplicate.
  enroll("c", "https://a.test:8443/");
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(membership->snapshot(), first);
  remove("c");
  // Removing only "c" would bring back a list equal to the first, which looks the same as a
  // stalled task. Dropping "b" as well makes the recovery visible.
  remove("b");
  ASSERT_TRUE(wait_for(membership, [](const auto& m) { return m.size() == 1; }));
  // No live member empties the membership.
  remove("a");
  ASSERT_TRUE(wait_for(membership, [](const auto& m) { return m.empty(); }));

  // Once stopped and joined, the task never writes again; stopped again (as
  // the handle's end does), there is nothing left to wait for.
  EXPECT_TRUE(runner.run((*task)->stop_within(qor::testing::scaled(10s))));
  EXPECT_TRUE(runner.run((*task)->stop_within(qor::testing::scaled(10s))));
  // The membership is already empty, so a pass that still ran would show up as "d".
  enroll("d", "https://d.test");
  std::this_thread::sleep_for(2500ms);
  EXPECT_TRUE(membership->snapshot().empty());
}

TEST_F(RegistryTest, UnreachableRegistryKeepsTheMembership) {
  auto membership = std::make_shared<Membership>();
  // Seeded by hand, so a failed pass treated as an empty registry would wipe this entry and be
  // noticed.
  membership->replace({{"a", "https://a.test"}});
  const std::string dead = test::refused_url();  // "http://127.0.0.1:PORT"
  const std::string redis_dead = "redis://" + dead.substr(7);
  auto task = start(runner.executor(), DiscoveryConfig{redis_dead, ns, 1}, membership, false);
  // An unreachable Redis does not make start fail; it only makes the passes fail.
  ASSERT_TRUE(task);
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(membership->snapshot(), (std::vector<ActivatorEndpoint>{{"a", "https://a.test"}}));
  // Between failed passes the task still ends when its owner stops it.
  EXPECT_TRUE(runner.run((*task)->stop_within(qor::testing::scaled(10s))));
}

// The coroutine holds its own reference to the client, but the context is a bare pointer that the
// caller must keep alive until the run ends.
asio::awaitable<Result<agent::AgentBinding>> get_binding(std::shared_ptr<client::ActivatorClient> c,
                                                         RequestContext* context,
                                                         agent::Scope scope) {
  co_return co_await c->binding(*context, scope);
}

TEST_F(RegistryTest, DiscoveredClientReachesRegisteredInstances) {
  const auto scope = test::sample_scope();
  test::ActivatorFake fake([&](const test::SeenRequest&) {
    return test::Reply{200, test::binding_text(test::sample_binding(scope))};
  });
  client::ClientSettings settings;
  settings.token = transport::Secret(test::kToken);
  settings.timeout = 10s;
  settings.allow_plaintext = true;
  auto c = client::ActivatorClient::with_discovery(runner.executor(), DiscoveryConfig{url, ns, 1},
                                                   settings);
  ASSERT_TRUE(c) << c.error().display();
  // Empty until discovery delivers: nothing is sent and nothing is marked.
  RequestContext before(qor::testing::scaled(10s));
  // Nothing is enrolled in this namespace yet, so the result does not depend on whether a first
  // pass has already run.
  auto r = runner.run(get_binding(*c, &before, scope));
  EXPECT_EQ(r.error(), Error(ErrorKind::Unavailable, "Activator unavailable"));
  EXPECT_FALSE(before.progress().may_have_written());

  enroll("fake", fake.url());
  bool reached = false;
  for (int i = 0; i < qor::testing::scaled(100) && !reached; ++i) {
    // Each attempt gets a new context, so time used and progress recorded by a failed call do not
    // carry over to the next.
    RequestContext context(qor::testing::scaled(10s));
    reached = runner.run(get_binding(*c, &context, scope)).has_value();
    if (!reached) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(reached);
  EXPECT_GE(fake.count(), 1u);
  // The owner's drain reaches the refresh task through the client, as a
  // control of the managed service.
  agent_api::managed::ManagedService managed(*c, runner.executor());
  EXPECT_TRUE(runner.run(managed.stop_within(qor::testing::scaled(10s))));
  c->reset();
}

}  // namespace
}  // namespace qor::agent_api::discovery
