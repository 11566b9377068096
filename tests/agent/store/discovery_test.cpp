/*
 * Drives the activator registry against a live Redis: leases sit in a sorted set scored by expiry,
 * records in a hash beside it, and one server-side script maintains both. The fixture plays the
 * activator by sending register and remove commands, then lists through the registry itself, while
 * raw commands plant or inspect state directly. A registration's integer reply is the verdict: 1
 * for accepted, 0 for an id held by another live incarnation, -1 for a full registry. The last
 * test turns listed texts into typed registrations and checks which shapes are refused.
 */
#include "agent/store/discovery.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "testing/timeout/factor.hpp"
#include "tests/agent/store/store_env.hpp"
#include "tests/net/redis/replies.hpp"

namespace qor::agent::store::discovery {
namespace {

using net::redis::Reply;
using test::cmd;
using test::raw;
using namespace std::chrono_literals;

// A registry in a namespace of its own, with the writes that activator
// instances send (this system only lists).
struct Registry {
  test::Runner runner;
  std::string url = qor::testing::redis_url();
  std::string ns = test::unique_namespace();
  // Built from url and ns, so it must stay declared after them: members initialise in declaration
  // order. A failed make throws from value() and ends the test at construction.
  RedisRegistry registry = RedisRegistry::make(url, ns, qor::testing::scaled(5s)).value();

  // Splices id and incarnation into the JSON unescaped, so callers must pass text without quotes
  // or backslashes. The listing returns stored texts unchanged, which lets tests compare against
  // this exact string.
  static std::string record(const std::string& id, const std::string& incarnation) {
    return R"({"endpoint":{"id":")" + id + R"(","url":"http://127.0.0.1:9000"},"incarnation":")" +
           incarnation + R"("})";
  }

  // Takes the operation name from args[0], which must exist, and lets command() build the EVAL
  // prefix; the remaining entries follow as script arguments. For a removal the script sees
  // "remove", id and incarnation as ARGV[1] to ARGV[3].
  std::int64_t send(std::vector<std::string> args) {
    auto command = registry.command(args[0]);
    command.insert(command.end(), args.begin() + 1, args.end());
    auto reply = runner.run<Result<std::int64_t>>(
        [&]() { return registry.repository().execute<std::int64_t>(command, true); });
    EXPECT_TRUE(reply.has_value()) << reply.error().display();
    // The fallback -99 lies outside the replies 1, 0 and -1 that the tests compare with, so a
    // failed call cannot pass for a verdict.
    return reply.value_or(-99);
  }
  std::int64_t enroll(const std::string& id, const std::string& incarnation,
                      std::chrono::milliseconds lease) {
    // The lease travels as a plain count of milliseconds: 60s arrives as "60000".
    return send(
        cmd("register", id, incarnation, std::to_string(lease.count()), record(id, incarnation)));
  }
  std::int64_t remove(const std::string& id, const std::string& incarnation) {
    return send(cmd("remove", id, incarnation));
  }
  Result<std::vector<std::string>> list() {
    return runner.run<Result<std::vector<std::string>>>([&]() { return registry.list(); });
  }
  std::vector<std::string> live() { return list().value(); }
};

TEST(ActivatorRegistry, KeysCommandAndArguments) {
  auto registry = RedisRegistry::make("redis://127.0.0.1:1", "prod", 3s).value();
  EXPECT_EQ(registry.leases(), "qor:v2:prod:activators:leases");
  EXPECT_EQ(registry.records(), "qor:v2:prod:activators:records");
  const auto command = registry.command("list");
  ASSERT_EQ(command.size(), 6u);
  EXPECT_EQ(command[0], "EVAL");
  EXPECT_EQ(command[1], registry_script());
  // The key count that EVAL expects after the script: the next two entries become KEYS[1] and
  // KEYS[2], and "list" becomes ARGV[1].
  EXPECT_EQ(command[2], "2");
  EXPECT_EQ(command[3], registry.leases());
  EXPECT_EQ(command[4], registry.records());
  EXPECT_EQ(command[5], "list");
  // Its repository admits one command at a time.
  EXPECT_EQ(RedisRegistry::make("redis://x", "a.b", 3s).error(),
            Error::invalid("invalid namespace, timeout or Redis concurrency budget"));
  EXPECT_EQ(RedisRegistry::make("rediss://127.0.0.1", "prod", 3s).error(),
            Error::invalid("invalid Redis URL"));
}

TEST(ActivatorRegistry, ListsLiveInstancesInLeaseOrder) {
  Registry r;
  EXPECT_TRUE(r.live().empty());
  EXPECT_EQ(r.enroll("late", "i1", 60s), 1);
  // Enrolled second but expiring first, so it has to be listed ahead of "late": 30 s sorts before
  // 60 s.
  EXPECT_EQ(r.enroll("early", "i1", 30s), 1);
  EXPECT_EQ(r.live(), (std::vector<std::string>{Registry::record("early", "i1"),
                                                Registry::record("late", "i1")}));
  // A renewal moves the expiry and replaces the record.
  EXPECT_EQ(r.enroll("early", "i1", 90s), 1);
  // "early" now expires after about 90 s against 60 s for "late", which swaps the order.
  EXPECT_EQ(r.live(), (std::vector<std::string>{Registry::record("late", "i1"),
                                                Registry::record("early", "i1")}));

  // Removal needs the matching incarnation, and replies 1 either way.
  EXPECT_EQ(r.remove("late", "other"), 1);
  EXPECT_EQ(r.live().size(), 2u);
  EXPECT_EQ(r.remove("late", "i1"), 1);
  EXPECT_EQ(r.live(), (std::vector<std::string>{Registry::record("early", "i1")}));
  EXPECT_EQ(r.remove("never-registered", "i1"), 1);

  // A live member without its record fails the whole listing.
  raw(r.url, cmd("ZADD", r.registry.leases(), "99999999999999", "ghost"));
  // "ghost" has a lease score but no hash entry. The error covers the call as a whole, so the
  // healthy "early" is not returned either.
  auto broken = r.list();
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error(), Error::unavailable("Redis read failed or timed out"));
}

TEST(ActivatorRegistry, LeasesExpireAndArePurgedByTheNextRegistration) {
  Registry r;
  // A lease of 0 ms expires at once: its expiry equals the server time.
  EXPECT_EQ(r.enroll("gone", "i1", 0ms), 1);
  // Listing filters out the expired lease but deletes nothing, so the record is still in the hash
  // afterwards.
  EXPECT_TRUE(r.live().empty());
  EXPECT_EQ(raw(r.url, cmd("HEXISTS", r.registry.records(), "gone")), net::redis::integer_reply(1));

  // The next registration of any instance purges it from both keys.
  // Long enough for the checks below on a loaded machine (a sanitizer build
  // under load took more than 300 ms for them).
  EXPECT_EQ(r.enroll("held", "first", qor::testing::scaled(5s)), 1);
  EXPECT_EQ(raw(r.url, cmd("HEXISTS", r.registry.records(), "gone")), net::redis::integer_reply(0));
  EXPECT_EQ(raw(r.url, cmd("ZSCORE", r.registry.leases(), "gone")).type, Reply::Type::Nil);

  // Another live incarnation holds the id until its lease has run out; the
  // refused registration writes nothing, purge included.
  EXPECT_EQ(r.enroll("expired", "i1", 0ms), 1);
  // "held" belongs to "first" under a running lease, so "second" gets 0 and the listing still
  // shows the first record.
  EXPECT_EQ(r.enroll("held", "second", 60s), 0);
  EXPECT_EQ(r.live(), (std::vector<std::string>{Registry::record("held", "first")}));
  EXPECT_EQ(raw(r.url, cmd("HEXISTS", r.registry.records(), "expired")),
            net::redis::integer_reply(1));
  // Waits out the lease (bounded).
  const auto until = std::chrono::steady_clock::now() + qor::testing::scaled(60s);
  // Polls until the lease of 5 s (scaled) ends. The limit of 60 s, scaled alike, turns a lease
  // that does not end into a failed check instead of a hang.
  while (!r.live().empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(r.live().empty());
  // With the lease over, the same request that got 0 is accepted, and its purge now removes
  // "expired" as well.
  EXPECT_EQ(r.enroll("held", "second", 60s), 1);
  EXPECT_EQ(r.live(), (std::vector<std::string>{Registry::record("held", "second")}));
  EXPECT_EQ(raw(r.url, cmd("HEXISTS", r.registry.records(), "expired")),
            net::redis::integer_reply(0));
}

TEST(ActivatorRegistry, HoldsAtMost4096LiveInstances) {
  Registry r;
  // 4096 live instances, written in one step.
  raw(r.url, cmd("EVAL",
                 "for i = 1, 4096 do redis.call('ZADD', KEYS[1], '99999999999999', 'id' .. i); "
                 "redis.call('HSET', KEYS[2], 'id' .. i, ARGV[1]) end return 1",
                 "2", r.registry.leases(), r.registry.records(), Registry::record("x", "i1")));
  // The registry is full, so a new id gets -1 and no lease is written for it.
  EXPECT_EQ(r.enroll("newcomer", "i1", 60s), -1);
  EXPECT_EQ(raw(r.url, cmd("ZSCORE", r.registry.leases(), "newcomer")).type, Reply::Type::Nil);
  // "id7" is already a member and its planted record carries incarnation "i1", so this is a
  // renewal, which the limit does not block. The total stays at 4096.
  EXPECT_EQ(r.enroll("id7", "i1", 60s), 1);
  EXPECT_EQ(r.live().size(), 4096u);
}

TEST(ActivatorRegistry, RegistrationsAreReadAndTheirEndpointsChecked) {
  Registry r;
  EXPECT_EQ(r.enroll("a1", "i1", 60s), 1);
  auto listed =
      r.runner.run<Result<std::vector<Registration>>>([&]() { return r.registry.registrations(); });
  ASSERT_TRUE(listed.has_value()) << listed.error().display();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].endpoint.id, "a1");
  EXPECT_EQ((*listed)[0].endpoint.url, "http://127.0.0.1:9000");
  EXPECT_EQ((*listed)[0].incarnation, "i1");

  const std::string endpoint = R"({"id":"a","url":"https://activator.local:8443"})";
  struct Case {
    std::string text;
    std::optional<Error> error;
  };
  // Field order is free, an unknown key such as "lease" is ignored, and a two-element array reads
  // as endpoint, then incarnation. Missing or duplicate fields and malformed text share one
  // generic message, whereas an endpoint that parses but breaks the id rule gets a specific one.
  const std::vector<Case> cases = {
      {R"({"incarnation":"i","endpoint":)" + endpoint + "}", std::nullopt},
      {R"({"endpoint":)" + endpoint + R"(,"incarnation":"i","lease":5})", std::nullopt},
      {"[" + endpoint + R"(,"i"])", std::nullopt},
      {R"(["a","i"])", Error::corrupt("invalid Activator registration")},
      {R"({"endpoint":)" + endpoint + "}", Error::corrupt("invalid Activator registration")},
      {R"({"endpoint":)" + endpoint + R"(,"incarnation":"i","incarnation":"j"})",
       Error::corrupt("invalid Activator registration")},
      {"[" + endpoint + "]", Error::corrupt("invalid Activator registration")},
      {"not json", Error::corrupt("invalid Activator registration")},
      {R"({"endpoint":{"id":"","url":"http://127.0.0.1:1"},"incarnation":"i"})",
       Error::corrupt("Activator instance id must be nonempty, at most 512 bytes and contain no "
                      "control characters")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> texts;
    // A good text goes first, so a refused case shows that one bad entry fails the whole batch
    // instead of being skipped; an accepted case must yield two registrations.
    texts.push_back(Registry::record("ok", "i"));
    texts.push_back(c.text);
    auto read = read_registrations(texts);
    if (!c.error) {
      ASSERT_TRUE(read.has_value()) << read.error().display();
      EXPECT_EQ(read->size(), 2u);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error(), *c.error);
    }
  }
  // Registration::read keeps the parser's detail, here the struct name, which read_registrations
  // replaces with its generic message.
  EXPECT_NE(Registration::read("[]").error().message().find("struct Registration"),
            std::string::npos);
}

}  // namespace
}  // namespace qor::agent::store::discovery
