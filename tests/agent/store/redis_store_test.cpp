/*
 * Runs the Redis repository against real servers: the test run's shared one, with a fresh
 * namespace per test, and private ones that tests stop, restart or pause. Repository calls are
 * coroutines driven to completion by a runner, while raw commands check the stored bytes or plant
 * bad data. Expected results separate three outcomes: a refused commit is the value false, a
 * failed read is unavailable, and a write that may have been applied is outcome unknown.
 * Connection handling is observed through a counter of opened connections, so the number and order
 * of calls matter in those tests.
 */
#include "agent/store/redis_store.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "testing/timeout/factor.hpp"
#include "tests/agent/store/redis_store_peer.hpp"
#include "tests/agent/store/store_env.hpp"

namespace qor::agent::store {
namespace {

namespace asio = boost::asio;
using net::redis::Reply;
using qor::testing::run_coroutine;
using test::cmd;
using test::raw;
using namespace std::chrono_literals;

constexpr std::string_view kReadFailed = "Redis read failed or timed out";
// A failed write gets its own message because the server may have applied the command even though
// no usable reply came back.
constexpr std::string_view kWriteUnknown =
    "Redis write outcome unknown; read original identities before retry";

// The version is part of the index scope, so ids under one version share an index and another
// version lands in a different one.
Key sample_binding_key(const std::string& id, const std::string& version = "1") {
  std::vector<std::string> parts;
  parts.emplace_back("t");
  parts.emplace_back("agent");
  parts.push_back(version);
  parts.push_back(id);
  return Key::make("binding", parts).value();
}

Key sample_template_key(const std::string& version) {
  std::vector<std::string> parts;
  parts.emplace_back("t");
  parts.emplace_back("agent");
  parts.push_back(version);
  return Key::make("template", parts).value();
}

// Fields are assigned out of alphabetical order, so the stored text shows the writer's sorting: a,
// b, marker. Each call draws a fresh revision, so two records with the same marker still differ.
Record record(std::string_view marker) {
  nlohmann::json value = nlohmann::json::object();
  value["marker"] = marker;
  value["b"] = 1;
  value["a"] = nlohmann::json::array();
  return Record::of_value(std::move(value));
}

// An empty expected revision means the key must not exist; holds() instead pins the revision of a
// record the test still has at hand.
Check absent(const Key& key) { return Check{key, std::nullopt}; }
Check holds(const Key& key, const Record& r) { return Check{key, r.revision}; }

// A repository on the test run's Redis, in a namespace of its own.
struct Fixture {
  test::Runner runner;
  std::string url = qor::testing::redis_url();
  std::string ns = test::unique_namespace();
  // Declared after url and ns because it is built from them. lazy opens no connection, so the
  // first repository call in a test does.
  RedisRepository repo = RedisRepository::lazy(url, ns, 5s, 64).value();

  // Repository keys omit the namespace prefix, but raw commands need it; without this step they
  // would address a different key.
  std::string full(const std::string& text) const { return repo.prefix() + text; }
  Reply get(const std::string& text) const { return raw(url, cmd("GET", full(text))); }
  Reply members(const Index& index) const {
    // WITHSCORES alternates member and score, so one member gives two elements.
    return raw(url, cmd("ZRANGE", full(index.text), "0", "-1", "WITHSCORES"));
  }

  // value() throws when the commit ends in an error, so this suits tests that expect a true or
  // false verdict; those that expect an error use try_commit.
  bool commit(const Transaction& tx) {
    return runner.run<Result<bool>>([&]() { return repo.commit(tx); }).value();
  }
  Result<bool> try_commit(const Transaction& tx) {
    return runner.run<Result<bool>>([&]() { return repo.commit(tx); });
  }
  Result<std::optional<Record>> read(const Key& key) {
    return runner.run<Result<std::optional<Record>>>([&]() { return repo.get(key); });
  }
  Result<std::vector<PageEntry>> page(const Index& index, std::optional<std::string> after,
                                      std::uint64_t limit) {
    return runner.run<Result<std::vector<PageEntry>>>(
        [&]() { return repo.page(index, after, limit); });
  }
};

TEST(RedisRepository, LazyChecksItsArgumentsBeforeAnyNetworkAccess) {
  const std::string url = "redis://127.0.0.1:1";  // nothing listens there
  const std::string invalid = "invalid namespace, timeout or Redis concurrency budget";
  struct Case {
    std::string ns;
    std::chrono::nanoseconds timeout;
    std::size_t budget;
    std::string url;
    std::string error;  // empty: accepted
  };
  // The limits come in pairs: a namespace of 128 characters passes and 129 fails, a budget of 4096
  // passes and 4097 fails. Empty namespaces, a zero budget and a zero timeout are refused too.
  const std::vector<Case> cases = {
      {"prod", 1s, 64, url, ""},
      {std::string(128, 'a'), 1s, 64, url, ""},
      {std::string(129, 'a'), 1s, 64, url, invalid},
      {"", 1s, 64, url, invalid},
      {"a.b", 1s, 64, url, invalid},
      {"a:b", 1s, 64, url, invalid},
      {"a b", 1s, 64, url, invalid},
      {"Az09_-", 1s, 4096, url, ""},
      {"prod", 1s, 4097, url, invalid},
      {"prod", 1s, 0, url, invalid},
      {"prod", 0s, 64, url, invalid},
      {"prod", 1s, 64, "rediss://127.0.0.1:6380", "invalid Redis URL"},
      {"prod", 1s, 64, "http://127.0.0.1:6379", "invalid Redis URL"},
      {"prod", 1s, 64, "not a url", "invalid Redis URL"},
      // The argument checks come before the URL's.
      {"", 1s, 64, "rediss://127.0.0.1:6380", invalid},
  };
  for (const auto& c : cases) {
    auto repo = RedisRepository::lazy(c.url, c.ns, c.timeout, c.budget);
    SCOPED_TRACE(c.ns + " " + c.url + " " + std::to_string(c.budget));
    if (c.error.empty()) {
      ASSERT_TRUE(repo.has_value()) << repo.error().display();
      EXPECT_EQ(repo->prefix(), "qor:v2:" + c.ns + ":");
      // Success with no stored connection and a count of 0 shows that the URL was parsed but not
      // dialled.
      EXPECT_FALSE(RedisRepositoryPeer::has_connection(*repo));
      EXPECT_EQ(RedisRepositoryPeer::reconnects(*repo), 0u);
    } else {
      ASSERT_FALSE(repo.has_value());
      EXPECT_EQ(repo.error(), Error::invalid(c.error));
    }
  }
}

// connect(), reduced to its status (the coroutine runner needs a result type
// that can be default-constructed).
Result<void> connect(const std::string& url, const std::string& ns) {
  return run_coroutine<Result<void>>([&]() -> asio::awaitable<Result<void>> {
    // Unlike lazy, connect settles the schema marker before it returns, so it needs a reachable
    // server.
    auto repo = co_await RedisRepository::connect(url, ns, qor::testing::scaled(5s));
    Result<void> status;
    // Passes just the error on; the repository itself is dropped when the coroutine ends.
    if (!repo) status = std::unexpected(repo.error());
    co_return status;
  });
}

TEST(RedisRepository, SchemaMarkerIsSetOnAFreshNamespaceAndGuardsAForeignOne) {
  const std::string url = qor::testing::redis_url();
  const std::string fresh = test::unique_namespace();
  auto connected = connect(url, fresh);
  ASSERT_TRUE(connected.has_value()) << connected.error().display();
  EXPECT_EQ(raw(url, cmd("GET", "qor:v2:" + fresh + ":schema")), Reply::string("binding-index-v1"));
  // A second start over the same namespace finds its own marker.
  auto again = connect(url, fresh);
  EXPECT_TRUE(again.has_value());

  const std::string foreign = test::unique_namespace();
  // Plants a different marker before the first connect, so the call meets a value it did not
  // write.
  raw(url, cmd("SET", "qor:v2:" + foreign + ":schema", "binding-index-v0"));
  auto refused = connect(url, foreign);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), Error::invalid("Agent state schema initialization conflict"));
  // The refusal must leave the marker it found in place, not overwrite it.
  EXPECT_EQ(raw(url, cmd("GET", "qor:v2:" + foreign + ":schema")),
            Reply::string("binding-index-v0"));
}

TEST(RedisRepository, CommitCreatesReplacesAndDeletesWithTheBindingsIndex) {
  Fixture f;
  const Key key = sample_binding_key("b1");
  ASSERT_TRUE(key.index.has_value());

  // Create: the record JSON under P + key, the full key in the index, score 0.
  const Record first = record("one");
  ASSERT_TRUE(f.commit(Transaction::make({absent(key)}, {Put{key, first}}).value()));
  EXPECT_EQ(f.get(key.text), Reply::string(write_record(first).value()));
  // Spells out the bytes by hand, because the comparison above uses write_record on both sides and
  // would not notice a change in the format.
  EXPECT_EQ(f.get(key.text).str, "{\"revision\":\"" + first.revision.text +
                                     "\",\"value\":{\"a\":[],\"b\":1,\"marker\":\"one\"}}");
  auto listed = f.members(*key.index);
  ASSERT_EQ(listed.elements.size(), 2u);
  // The index member is the full prefixed key, whereas page() returns texts without the prefix.
  EXPECT_EQ(listed.elements[0].str, f.full(key.text));
  EXPECT_EQ(listed.elements[1].str, "0");
  EXPECT_EQ(f.read(key).value(), first);

  // Creating again is refused; replacing with the current revision applies.
  const Record second = record("two");
  // absent(key) no longer holds, so the commit comes back as false and not as an error.
  EXPECT_FALSE(f.commit(Transaction::make({absent(key)}, {Put{key, second}}).value()));
  ASSERT_TRUE(f.commit(Transaction::make({holds(key, first)}, {Put{key, second}}).value()));
  EXPECT_EQ(f.read(key).value(), second);
  // Two elements still mean one member: replacing a record does not list its key twice.
  EXPECT_EQ(f.members(*key.index).elements.size(), 2u);
  // The old revision is stale now.
  EXPECT_FALSE(f.commit(Transaction::make({holds(key, first)}, {Put{key, record("x")}}).value()));
  EXPECT_EQ(f.read(key).value(), second);

  // Delete: the record and its index member go.
  ASSERT_TRUE(f.commit(Transaction::with_deletes({holds(key, second)}, {}, {key}).value()));
  EXPECT_EQ(f.get(key.text).type, Reply::Type::Nil);
  EXPECT_TRUE(f.members(*key.index).elements.empty());
  EXPECT_EQ(f.read(key).value(), std::nullopt);

  // A template record touches no index: only its own key appears.
  const Key tkey = sample_template_key("1");
  ASSERT_TRUE(f.commit(Transaction::make({absent(tkey)}, {Put{tkey, record("t")}}).value()));
  // Finding a single key also shows that deleting the last binding removed its index, since Redis
  // drops a sorted set once it is empty. No schema marker appears either, because lazy does not
  // write one.
  auto keys = raw(f.url, cmd("KEYS", f.repo.prefix() + "*"));
  ASSERT_EQ(keys.elements.size(), 1u);
  EXPECT_EQ(keys.elements[0].str, f.full(tkey.text));
}

TEST(RedisRepository, AFailedCheckAmongSeveralLeavesEveryKeyByteIdentical) {
  Fixture f;
  const Key a = sample_binding_key("a");
  const Key b = sample_binding_key("b");
  const Key c = sample_binding_key("c", "2");  // another version: another index
  const Key t = sample_template_key("1");
  const Record ra = record("a");
  const Record rb = record("b");
  ASSERT_TRUE(
      f.commit(Transaction::make({absent(a), absent(b)}, {Put{a, ra}, Put{b, rb}}).value()));

  // DUMP serialises a stored value and gives nil for a missing key, so comparing snapshots catches
  // changed, created and removed keys alike. At the start c, t and the index of c are absent.
  auto snapshot = [&] {
    std::vector<Reply> out;
    for (const auto& k : {a, b, c, t}) {
      out.push_back(raw(f.url, cmd("DUMP", f.full(k.text))));
    }
    out.push_back(raw(f.url, cmd("DUMP", f.full(a.index->text))));
    out.push_back(raw(f.url, cmd("DUMP", f.full(c.index->text))));
    return out;
  };
  const auto before = snapshot();

  struct Case {
    std::string name;
    std::vector<Check> checks;
  };
  // This record is not stored; its fresh revision matches nothing in Redis.
  const Record stale = record("stale");
  // Traced for the first case: c is absent and a has the revision of ra, but b holds that of rb
  // and not that of stale, so the commit returns false.
  const std::vector<Case> cases = {
      // Every check but one holds; the one is in first, middle or last place.
      {"stale revision last", {absent(c), holds(a, ra), holds(b, stale)}},
      {"stale revision first", {holds(b, stale), absent(c), holds(a, ra)}},
      {"absence expected of an existing key", {absent(c), holds(a, ra), absent(b)}},
      {"revision expected of a missing key", {holds(a, ra), holds(c, stale), holds(b, rb)}},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    std::vector<Check> checks = cs.checks;
    // Holds in each case, and is needed because Transaction refuses a put on an unchecked key.
    checks.push_back(absent(t));
    // The writes mix a creation in another index, a replacement, a template and a deletion, so a
    // partly applied commit would show in the snapshot.
    std::vector<Put> puts;
    puts.push_back(Put{c, record("new c")});
    puts.push_back(Put{b, record("new b")});
    puts.push_back(Put{t, record("new t")});
    std::vector<Key> deletes;
    deletes.push_back(a);
    auto tx = Transaction::with_deletes(std::move(checks), std::move(puts), std::move(deletes));
    // The transaction is well formed, so the refusal below has to come from the state on the
    // server.
    ASSERT_TRUE(tx.has_value()) << tx.error().display();
    EXPECT_FALSE(f.commit(*tx));
    EXPECT_EQ(snapshot(), before);
  }
}

TEST(RedisRepository, ACheckedKeyThatIsNotARecordLeavesTheOutcomeUnknown) {
  Fixture f;
  const Key a = sample_binding_key("a");
  const Key t = sample_template_key("1");

  // The index key holds a string: the script stops before writing.
  raw(f.url, cmd("SET", f.full(a.index->text), "not a sorted set"));
  // The check on a would hold, yet the wrong type of the index key fails the script. A failed
  // write script is reported as outcome unknown, even though the lines below show that nothing was
  // written.
  auto r = f.try_commit(Transaction::make({absent(a)}, {Put{a, record("a")}}).value());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Error::outcome_unknown(std::string(kWriteUnknown)));
  EXPECT_EQ(f.get(a.text).type, Reply::Type::Nil);
  EXPECT_EQ(raw(f.url, cmd("GET", f.full(a.index->text))), Reply::string("not a sorted set"));

  // A stored text the server cannot decode, and a record key of another type.
  raw(f.url, cmd("SET", f.full(t.text), "{not json"));
  // Expecting a revision forces a look inside the stored text, which is what fails here; a check
  // for absence would not need to decode it.
  auto undecodable =
      f.try_commit(Transaction::make({Check{t, Revision::make()}}, {Put{t, record("t")}}).value());
  ASSERT_FALSE(undecodable.has_value());
  EXPECT_EQ(undecodable.error(), Error::outcome_unknown(std::string(kWriteUnknown)));
  EXPECT_EQ(f.get(t.text), Reply::string("{not json"));

  // The string has to go first, because HSET on a key of another type is itself an error.
  raw(f.url, cmd("DEL", f.full(t.text)));
  raw(f.url, cmd("HSET", f.full(t.text), "f", "v"));
  // The key exists as a hash, so even a check for absence ends in an error and not in a plain
  // false.
  auto wrong = f.try_commit(Transaction::make({absent(t)}, {Put{t, record("t")}}).value());
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().kind(), Error::Kind::OutcomeUnknown);

  // The failures dropped the connection; the next call opens a new one.
  const auto opened = RedisRepositoryPeer::reconnects(f.repo);
  // This key was not stored, but a successful empty result is enough to prove that the new
  // connection works.
  EXPECT_TRUE(f.read(sample_template_key("2")).has_value());
  EXPECT_EQ(RedisRepositoryPeer::reconnects(f.repo), opened + 1);
}

TEST(RedisRepository, GetReportsAnUnreadableRecordAsCorrupt) {
  Fixture f;
  const Key t = sample_template_key("1");
  struct Case {
    std::string stored;
    bool readable;
  };
  // Object and array forms are both readable, with fields in either order and whitespace around
  // them. Unknown, duplicate, missing or mistyped fields fail, as do trailing text and wrong array
  // lengths.
  const std::vector<Case> cases = {
      {R"({"revision":"r","value":null})", true},
      {R"(["r",{"x":1}])", true},
      {" {\"value\":1,\"revision\":\"r\"}\n", true},
      {R"({"revision":"r","value":1,"extra":2})", false},
      {R"({"revision":"r","revision":"s","value":1})", false},
      {R"({"revision":"r"})", false},
      {R"({"revision":1,"value":1})", false},
      {R"({"revision":"r","value":1}x)", false},
      {R"(["r"])", false},
      {R"(["r",1,2])", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    // Written raw because these texts have to bypass the repository's own writer; SET also
    // replaces the previous case's value.
    raw(f.url, cmd("SET", f.full(t.text), c.stored));
    auto r = f.read(t);
    if (c.readable) {
      ASSERT_TRUE(r.has_value()) << r.error().display();
      EXPECT_EQ((*r)->revision.text, "r");
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), Error::Kind::Corrupt);
    }
  }
  raw(f.url, cmd("SET", f.full(t.text), R"(["r"])"));
  // The error keeps the parser's detail, so the message names the struct and the element count it
  // wanted.
  EXPECT_NE(f.read(t).error().message().find("struct Record with 2 elements"), std::string::npos);
}

TEST(RedisRepository, PagesFollowKeyOrderAfterAnExclusiveBound) {
  Fixture f;
  std::vector<Key> keys;
  // Inserted out of order, so a page in insertion order would fail the comparison with the sorted
  // texts.
  for (const char* id : {"e", "a", "d", "b", "c"}) keys.push_back(sample_binding_key(id));
  for (const auto& k : keys) {
    ASSERT_TRUE(f.commit(Transaction::make({absent(k)}, {Put{k, record(k.text)}}).value()));
  }
  std::vector<std::string> sorted;
  for (const auto& k : keys) sorted.push_back(k.text);
  // Members share score 0, and Redis orders equal scores by member bytes. With a common prefix
  // that matches sorting the unprefixed texts.
  std::sort(sorted.begin(), sorted.end());
  const Index index = *keys[0].index;

  std::vector<std::string> seen;
  std::optional<std::string> after;
  // Five keys in pages of two come back as 2, 2 and 1, and the short page ends the loop. The cap
  // of 10 rounds keeps a bound that fails to advance from looping for ever.
  for (int round = 0; round < 10; ++round) {
    auto page = f.page(index, after, 2);
    ASSERT_TRUE(page.has_value()) << page.error().display();
    for (const auto& [text, rec] : *page) {
      seen.push_back(text);
      // Each record was committed with its own key text as marker, so this catches a page that
      // pairs a key with another key's record.
      EXPECT_EQ(rec.value["marker"], text);
    }
    if (page->size() < 2) break;
    // The bound is exclusive, so passing the last key seen neither repeats it nor skips the next
    // one.
    after = page->back().first;
  }
  EXPECT_EQ(seen, sorted);

  // A bound between members, an empty index and a zero limit.
  auto from_b = f.page(index, sorted[1], 10).value();
  // The bound is sorted[1], which leaves the keys at positions 2, 3 and 4.
  ASSERT_EQ(from_b.size(), 3u);
  EXPECT_EQ(from_b[0].first, sorted[2]);
  // Version "9" has no bindings, and an index that does not exist reads as an empty page, not as
  // an error.
  EXPECT_TRUE(f.page(*sample_binding_key("x", "9").index, std::nullopt, 10).value().empty());
  EXPECT_TRUE(f.page(index, sorted.back(), 10).value().empty());

  // A member outside the prefix is corrupt.
  raw(f.url, cmd("SET", "elsewhere", R"({"revision":"r","value":1})"));
  // The key behind this member holds a valid record, so the failure comes from the missing prefix
  // and not from the record.
  raw(f.url, cmd("ZADD", f.full(index.text), "0", "elsewhere"));
  auto outside = f.page(index, std::nullopt, 10);
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error(), Error::corrupt("invalid AgentBinding index member"));
  // Restores the index for the checks below. The key itself is deleted too, because "elsewhere"
  // lies outside this test's namespace on the shared server.
  raw(f.url, cmd("ZREM", f.full(index.text), "elsewhere"));
  raw(f.url, cmd("DEL", "elsewhere"));

  // A member whose record was removed by hand fails the whole page.
  raw(f.url, cmd("DEL", f.full(sorted[3])));
  // The index still lists sorted[3], so the page asks for a record that is gone.
  auto missing = f.page(index, std::nullopt, 10);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), Error::unavailable(std::string(kReadFailed)));
  // Pages that stop before the hole still work.
  EXPECT_EQ(f.page(index, std::nullopt, 3).value().size(), 3u);
}

TEST(RedisRepository, ReconnectsAfterTheServerStopsAndComesBack) {
  test::OwnRedis server;
  test::Runner runner;
  // Created before the server is started, which works because lazy does not connect.
  auto repo = RedisRepository::lazy(server.url(), test::unique_namespace(), 2s, 4).value();
  const Key t = sample_template_key("1");
  auto read = [&] {
    return runner.run<Result<std::optional<Record>>>([&]() { return repo.get(t); });
  };

  // Lazy with the server down; the first call fails to connect.
  auto down = read();
  ASSERT_FALSE(down.has_value());
  EXPECT_EQ(down.error(), Error::unavailable("Redis reconnect failed"));
  // The counter covers connections that were opened and stored, so a failed attempt leaves it at
  // 0.
  EXPECT_EQ(RedisRepositoryPeer::reconnects(repo), 0u);

  server.start();
  ASSERT_TRUE(read().has_value());
  // Reuses the connection opened by the read, so the count is still 1 after two calls.
  ASSERT_TRUE(runner.run<Result<void>>([&]() { return repo.check_schema(); }).has_value());
  EXPECT_EQ(RedisRepositoryPeer::reconnects(repo), 1u);

  // Stopped: the call fails (on the old connection or on reconnecting), and
  // the calls after it fail to reconnect.
  server.stop();
  auto lost = read();
  ASSERT_FALSE(lost.has_value());
  // Compares just the kind, since the two possible failure paths carry different messages.
  EXPECT_EQ(lost.error().kind(), Error::Kind::Unavailable);
  EXPECT_EQ(read().error(), Error::unavailable("Redis reconnect failed"));
  auto write = runner.run<Result<void>>([&]() { return repo.check_schema(); });
  // The error is unavailable and not outcome unknown, because without a connection the command
  // could not be sent.
  EXPECT_EQ(write.error(), Error::unavailable("Redis reconnect failed"));

  // Back: the next call connects again.
  server.start();
  auto back = read();
  ASSERT_TRUE(back.has_value()) << back.error().display();
  // One connection before the stop and one after the restart; the failed attempts in between do
  // not count.
  EXPECT_EQ(RedisRepositoryPeer::reconnects(repo), 2u);
}

// The server stops answering for a while (CLIENT PAUSE from another client).
TEST(RedisRepository, ASilentServerGivesTheReadAndWriteTimeouts) {
  test::OwnRedis server;
  // The password makes opening a connection depend on an answered AUTH, which the paused server
  // withholds further down.
  server.start_with_password();
  test::Runner runner;
  auto repo =
      RedisRepository::lazy(server.url_with_password(), test::unique_namespace(), 300ms, 8).value();
  const Key t = sample_template_key("1");
  // Opens the connection ahead of the pause, so the two calls below time out waiting for replies
  // and not while connecting.
  ASSERT_TRUE(runner.run<Result<void>>([&]() { return repo.check_schema(); }).has_value());
  ASSERT_EQ(RedisRepositoryPeer::reconnects(repo), 1u);

  // The pause of 1500 ms outlasts both waits that follow, the concurrent calls and the later
  // connection attempt, which take about 300 ms each.
  raw(server.url_with_password(), cmd("CLIENT", "PAUSE", "1500", "ALL"));
  // Two calls fail on the same connection: it is dropped once.
  struct Both {
    Result<std::optional<Record>> read;
    Result<bool> write;
  };
  const auto tx = Transaction::make({absent(t)}, {Put{t, record("t")}}).value();
  auto both = runner.run<Both>([&]() -> asio::awaitable<Both> {
    auto ex = co_await asio::this_coro::executor;
    // Both calls are started before either is awaited, so they wait on the same connection at the
    // same time.
    auto write = test::start(ex, repo.commit(tx));
    auto read = test::start(ex, repo.get(t));
    co_await test::settle(write, read);
    // Two dereferences are needed: start() gives a shared pointer to an optional, which is filled
    // once settle() has returned.
    Both out{std::move(**read), std::move(**write)};
    co_return out;
  });
  ASSERT_FALSE(both.read.has_value());
  EXPECT_EQ(both.read.error(), Error::unavailable(std::string(kReadFailed)));
  ASSERT_FALSE(both.write.has_value());
  EXPECT_EQ(both.write.error(), Error::outcome_unknown(std::string(kWriteUnknown)));
  // The connection must go after a timeout, since a late reply on it could be taken for the answer
  // to a later command.
  EXPECT_FALSE(RedisRepositoryPeer::has_connection(repo));

  // Opening a connection needs AUTH answered: the deadline passes first.
  auto fresh =
      RedisRepository::lazy(server.url_with_password(), test::unique_namespace(), 300ms, 8).value();
  // A repository without a connection gets stuck one step earlier, at AUTH, and so reports the
  // reconnect timeout instead of the read failure.
  auto opening = runner.run<Result<std::optional<Record>>>([&]() { return fresh.get(t); });
  EXPECT_EQ(opening.error(), Error::unavailable("Redis reconnect timed out"));
  EXPECT_FALSE(RedisRepositoryPeer::has_connection(fresh));

  // Once the pause is over the next call opens one new connection. (The
  // paused commands may still run then: the write outcome was unknown.)
  std::this_thread::sleep_for(1500ms);
  auto after = runner.run<Result<std::optional<Record>>>([&]() { return repo.get(t); });
  ASSERT_TRUE(after.has_value()) << after.error().display();
  // The first connection plus one replacement: had the two failures each caused a reconnect, the
  // count would be higher.
  EXPECT_EQ(RedisRepositoryPeer::reconnects(repo), 2u);
}

TEST(RedisRepository, AdmissionIsFirstComeFirstServedAndBoundedByTheDeadline) {
  const std::string url = qor::testing::redis_url();
  test::Runner runner(1);
  // A budget of 1 makes the calls run one at a time, so the order of admission can be read from
  // the list.
  auto repo = RedisRepository::lazy(url, test::unique_namespace(), 5s, 1).value();
  const std::string list = repo.prefix() + "order";
  const std::string marker = repo.prefix() + "never";
  const std::string blocker = repo.prefix() + "blocker";

  struct Outcome {
    std::vector<std::string> order;
    std::optional<Error> refused;
  };
  auto outcome = runner.run<Outcome>([&]() -> asio::awaitable<Outcome> {
    auto ex = co_await asio::this_coro::executor;
    // The first call holds the only permit for about 400 ms; the others
    // queue behind it in the order they arrive.
    auto held = test::start(
        ex, repo.execute<std::optional<std::string>>(cmd("BLPOP", blocker, "0.4"), false));
    // The pushes start while BLPOP waits on an empty list. RPUSH appends, so the list records the
    // order in which they were admitted.
    std::vector<std::shared_ptr<std::optional<Result<std::int64_t>>>> queued;
    for (int i = 0; i < 6; ++i) {
      queued.push_back(
          test::start(ex, repo.execute<std::int64_t>(cmd("RPUSH", list, std::to_string(i)), true)));
    }
    // Gives the calls time to queue. About 350 ms of the hold remain afterwards, well beyond the
    // 100 ms the next call is prepared to wait.
    co_await test::pause_for(50ms);
    // This one gives up waiting long before the permit is free.
    auto refused = co_await repo.execute_until<std::optional<std::string>>(
        cmd("SET", marker, "sent"), true, std::chrono::steady_clock::now() + 100ms);
    // The holder and the pushes must finish before LRANGE runs, or the list could be read
    // incomplete.
    co_await test::settle(held);
    for (auto& q : queued) co_await test::settle(q);
    Outcome out;
    // Stays empty if the call got through, which the first assertion after the run then reports.
    if (!refused) out.refused = refused.error();
    auto order =
        co_await repo.execute<std::vector<std::string>>(cmd("LRANGE", list, "0", "-1"), false);
    if (order) out.order = std::move(*order);
    co_return out;
  });
  ASSERT_TRUE(outcome.refused.has_value());
  EXPECT_EQ(*outcome.refused, Error::unavailable("Redis admission timed out"));
  EXPECT_EQ(outcome.order, (std::vector<std::string>{"0", "1", "2", "3", "4", "5"}));
  // The SET was not sent. That makes the refusal certain, so even a write reports unavailable here
  // and not outcome unknown.
  EXPECT_EQ(raw(url, cmd("GET", marker)).type, Reply::Type::Nil);
  // Refused admission is not a failed command: the connection stays.
  EXPECT_EQ(RedisRepositoryPeer::reconnects(repo), 1u);
  EXPECT_TRUE(RedisRepositoryPeer::has_connection(repo));
}

}  // namespace
}  // namespace qor::agent::store
