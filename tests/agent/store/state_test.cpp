/*
 * Checks how an AgentState loads its credential key, publishes and caches template versions, and
 * creates, reads, lists and deletes bindings with their sealed launch configurations. Two fixtures
 * carry the tests: OnRedis runs against a Redis server and compares the raw stored text, while
 * OnMemory uses a repository that counts reads and commits and can be told to refuse a commit.
 * Both wrap the coroutine interface in blocking calls, so a test reads as a plain sequence of
 * steps. Binding tests follow the order the state demands: publish a template version, create a
 * binding for it, begin its deletion, then finish it. Many assertions compare stored text before
 * and after a call, to prove that a refused or repeated request wrote nothing.
 */
#include "agent/store/state.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "agent/store/credential_key.hpp"
#include "agent/store/redis_store.hpp"
#include "tests/agent/store/memory_repository.hpp"
#include "tests/agent/store/store_env.hpp"

namespace qor::agent::store {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using launch::LaunchConfig;
using test::cmd;
using test::raw;

// The first 32 digits are lower case and the last 32 upper case, so any test that decodes this key
// also covers both letter cases.
constexpr std::string_view kKeyHex =
    "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";

// The host path holds the placeholder ${workspace}, so a binding of this version must supply a
// parameter of that name. The version is set after parsing, which keeps the JSON text constant;
// value() throws if the text is ever refused.
TemplateVersion version_with_mounts(std::string version = "1") {
  auto tv = read_template_version(
                R"({"name":"agent","version":"1","image":"img","isolation_runtime":"rt",)"
                R"("resources":{"cpu_millis":500,"memory_mib":256},)"
                R"("mounts":[{"type":"bind","host_path":"/srv/${workspace}","target":"/w"}]})")
                .value();
  tv.version = std::move(version);
  return tv;
}

// Has no mounts and so needs no parameters, which suits the tests that only publish or look up
// versions.
TemplateVersion plain_version(std::string version) {
  auto tv = read_template_version(
                R"({"name":"agent","version":"1","image":"img","isolation_runtime":"rt",)"
                R"("resources":{"cpu_millis":500,"memory_mib":256}})")
                .value();
  tv.version = std::move(version);
  return tv;
}

// Tenant and agent name are fixed to match the templates above. Two scopes made here differ only
// in binding id and version.
Scope scope(std::string id, std::string version = "1") {
  return Scope{"t", "agent", std::move(version), std::move(id)};
}

mounts::Parameters workspace(std::string value) {
  mounts::Parameters p;
  p["workspace"] = std::move(value);
  return p;
}

// The key is a parameter so that a test can change one secret value and leave the rest of the
// configuration equal.
LaunchConfig launch_config(std::string key = "sk-1") {
  LaunchConfig config;
  config.credential_version = "v1";
  config.env["API_KEY"] = std::move(key);
  config.env["MODEL_NAME"] = "m";
  return config;
}

// Decodes kKeyHex on its own, without the store's reader, so the two can be checked against each
// other. Each step takes two digits, for example "11" gives 17 and "ff" gives 255, and 64 digits
// make 32 bytes.
qor::transport::Secret key_bytes() {
  std::string bytes;
  for (std::size_t i = 0; i < 64; i += 2) {
    bytes += static_cast<char>(std::stoi(std::string(kKeyHex.substr(i, 2)), nullptr, 16));
  }
  return qor::transport::Secret(std::move(bytes));
}

// An agent state over the test run's Redis, in a namespace of its own, with a
// credential key installed.
struct OnRedis {
  test::Runner runner;
  std::string url = qor::testing::redis_url();
  std::string ns = test::unique_namespace();
  // Members are initialised in the order they are declared: this needs url and ns above it, and
  // state below needs repo. Reordering the fields would use them before they are built.
  std::shared_ptr<RedisRepository> repo =
      std::make_shared<RedisRepository>(RedisRepository::lazy(url, ns, 5s, 64).value());
  AgentState state = AgentState(repo).with_credential_key(key_bytes());

  template <class T>
  T run(std::function<asio::awaitable<T>()> body) {
    // Takes a function that makes the coroutine and returns its finished result. The wrappers
    // below capture their arguments by reference, which holds because those arguments outlive this
    // call.
    return runner.run<T>(std::move(body));
  }
  Result<void> publish(const TemplateVersion& tv) {
    return run<Result<void>>([&]() { return state.publish("t", tv); });
  }
  Result<AgentBinding> create(const Scope& s, const mounts::Parameters& p,
                              const std::optional<LaunchConfig>& l) {
    return run<Result<AgentBinding>>(
        [&]() { return state.create_binding_with_parameters(s, p, l); });
  }
  Result<std::optional<LaunchConfig>> launch(const AgentBinding& b) {
    return run<Result<std::optional<LaunchConfig>>>([&]() { return state.launch_config(b); });
  }
  Result<AgentBinding> begin(const Scope& s) {
    return run<Result<AgentBinding>>([&]() { return state.begin_delete(s); });
  }
  Result<void> finish(const AgentBinding& b) {
    return run<Result<void>>([&]() { return state.finish_delete(b); });
  }
  Result<activator::BindingPage> list(const activator::BindingList& q) {
    return run<Result<activator::BindingPage>>([&]() { return state.list_bindings(q); });
  }
  // The raw stored text of a record (nil when absent).
  net::redis::Reply stored(const Key& key) {
    // Reads with a plain GET, past the repository and the state, so it shows the exact text in
    // Redis. The prefix must be added by hand because a Key holds only its own text.
    return raw(url, cmd("GET", repo->prefix() + key.text));
  }
};

// An agent state over the in-memory repository.
struct OnMemory {
  test::Runner runner;
  std::shared_ptr<test::MemoryRepository> repo = std::make_shared<test::MemoryRepository>();
  AgentState state = AgentState(repo).with_credential_key(key_bytes());

  template <class T>
  T run(std::function<asio::awaitable<T>()> body) {
    return runner.run<T>(std::move(body));
  }
  Result<std::optional<TemplateVersion>> lookup(const std::string& version) {
    // Goes through the state and therefore through its template cache; repo->gets tells whether
    // the store was read as well.
    return run<Result<std::optional<TemplateVersion>>>(
        [&]() { return state.template_version("t", "agent", version); });
  }
  void seed(const TemplateVersion& tv) {
    // Puts the record straight into the repository without publish, so the state's checks and its
    // cache take no part. The tenant must be the same "t" that lookup uses.
    repo->store(template_key("t", tv.name, tv.version).value(), Record::of_value(to_value(tv)));
  }
  void seed(const AgentBinding& b) {
    // Lets a test start from a binding in a chosen phase and generation, which creation through
    // the state would not allow.
    repo->store(binding_key(b.scope).value(), Record::of_value(b.to_value()));
  }
};

// ---------------------------------------------------------------------------

TEST(CredentialKeyFile, Table) {
  // The process id in the name keeps test processes that run at the same time out of each other's
  // files.
  const auto dir =
      std::filesystem::temp_directory_path() / ("qor-key-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Binary mode keeps bytes such as \r\n and \xff as they are. The stream is a temporary, so it is
  // flushed and closed before the path is returned.
  auto file = [&](const std::string& name, const std::string& content) {
    const auto path = dir / name;
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  };
  const std::string hex(kKeyHex);
  // The three errors separate a file that cannot be read as text, text of the wrong length once
  // outer white space is gone, and text of the right length with a character that is no hex digit.
  const auto unreadable = Error::unavailable("credential key file unreadable");
  const auto length = Error::invalid("credential key must be 64 hex characters");
  const auto digit = Error::invalid("invalid credential key");
  struct Case {
    std::string name;
    std::string path;
    std::optional<Error> error;
  };
  // Position 10 starts a digit pair, so the pair becomes "+5". A number parser that allows a sign
  // would take it for 5, but the key reader must refuse it.
  std::string with_plus = hex;
  with_plus[10] = '+';
  // The g is the second digit of the last pair, "Fg", where a parser that stops at the first bad
  // character would still return a number.
  std::string with_g = hex;
  with_g[63] = 'g';
  // Position 30 also starts a pair, giving " f", which a parser that skips leading blanks would
  // accept. White space is dropped around the key but not within it.
  std::string with_blank = hex;
  with_blank[30] = ' ';
  // The non-ASCII case has 62 digits and a two-byte letter: 64 bytes but 63 characters, so the
  // length error shows that characters are counted. The case that is not UTF-8 also has 64 bytes,
  // yet reports an unreadable file, so the encoding is checked first.
  const std::vector<Case> cases = {
      {"digits and a newline", file("a", hex + "\n"), std::nullopt},
      {"lower case", file("b", "  \t" + std::string(64, 'a') + "\r\n"), std::nullopt},
      {"upper case", file("c", std::string(64, 'F')), std::nullopt},
      {"Unicode white space around", file("d", "\u3000" + hex + "\u00a0"), std::nullopt},
      {"63 digits", file("e", hex.substr(1)), length},
      {"65 digits", file("f", hex + "0"), length},
      {"a non-ASCII character", file("g", hex.substr(2) + "\u00e9"), length},
      {"empty file", file("h", ""), length},
      {"a plus", file("i", with_plus), digit},
      {"a g", file("j", with_g), digit},
      {"a blank inside", file("k", with_blank), digit},
      {"not UTF-8", file("l", hex.substr(1) + "\xff"), unreadable},
      {"missing file", (dir / "missing").string(), unreadable},
      {"a directory", dir.string(), unreadable},
      {"an empty value", "", unreadable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = AgentState(std::make_shared<test::MemoryRepository>())
                     .with_credential_key_file(std::string_view(c.path));
    if (!c.error) {
      ASSERT_TRUE(state.has_value()) << state.error().display();
      EXPECT_TRUE(state->cipher().has_value());
    } else {
      ASSERT_FALSE(state.has_value());
      // Compares the whole error, not just its kind, so the message texts are fixed here too.
      EXPECT_EQ(state.error(), *c.error);
    }
  }
  // Beside the message, what the operator needs: the variable, the file and,
  // for a file that cannot be read, why.
  const std::string var = "QOR_CREDENTIAL_KEY_FILE, file ";
  const std::string not_utf8 = file("o", hex.substr(1) + "\xff");
  // One byte over the limit: 1 << 20 is 1,048,576 bytes. The content is all valid hex digits, so
  // only the size can account for the detail expected below.
  const std::string too_large = file("p", std::string((1 << 20) + 1, 'a'));
  const std::string short_key = file("q", hex.substr(1));
  // The system errors are provoked by a path that does not exist, by a directory, and by a path
  // that treats a regular file as a directory. For the short key the detail names only variable
  // and file, since the error message already gives the reason.
  const std::vector<std::pair<std::string, std::string>> details = {
      {(dir / "missing").string(),
       var + (dir / "missing").string() + ": No such file or directory (os error 2)"},
      {dir.string(), var + dir.string() + ": Is a directory (os error 21)"},
      {short_key + "/key", var + short_key + "/key: Not a directory (os error 20)"},
      {not_utf8, var + not_utf8 + ": not UTF-8 text"},
      {too_large, var + too_large + ": larger than 1 MiB"},
      {"", "QOR_CREDENTIAL_KEY_FILE is set but empty"},
      {short_key, var + short_key},
  };
  for (const auto& [path, detail] : details) {
    SCOPED_TRACE(path);
    std::string got;
    // The optional second argument receives the detail text; the table above calls the same method
    // without it.
    auto state = AgentState(std::make_shared<test::MemoryRepository>())
                     .with_credential_key_file(std::string_view(path), &got);
    ASSERT_FALSE(state.has_value());
    EXPECT_EQ(got, detail);
  }

  // The decoded bytes are the key: a value sealed with them opens with the
  // key given directly.
  auto loaded = read_credential_key_file(file("m", hex)).value();
  EXPECT_EQ(loaded, key_bytes());

  // Through the environment: unset means no cipher, and no error.
  ::unsetenv("QOR_CREDENTIAL_KEY_FILE");
  // A missing variable still gives a usable state. The lack of a key shows only when something
  // asks for the cipher, as the next check does.
  auto none = AgentState(std::make_shared<test::MemoryRepository>()).with_deployment_credentials();
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->cipher().error(),
            Error::unavailable("binding credential encryption is not configured"));
  ::setenv("QOR_CREDENTIAL_KEY_FILE", file("n", hex).c_str(), 1);
  // The variable is removed right after this call and before the assertions, because a failing
  // ASSERT leaves the test at once and would otherwise leave it set for later tests in the
  // process.
  auto set = AgentState(std::make_shared<test::MemoryRepository>()).with_deployment_credentials();
  ::unsetenv("QOR_CREDENTIAL_KEY_FILE");
  ASSERT_TRUE(set.has_value());
  EXPECT_TRUE(set->cipher().has_value());
  std::filesystem::remove_all(dir);
}

TEST(TemplateCache, ConcurrentLookupsShareOneStoreRead) {
  OnMemory m;
  // Keeps the first read pending long enough for the other lookups to arrive while it is still
  // running. Without the delay, later lookups could be answered by a finished load and the test
  // would not cover sharing.
  m.repo->get_delay = 100ms;
  const auto tv = plain_version("1");
  m.seed(tv);
  const Key key = template_key("t", "agent", "1").value();
  auto results = m.run<std::vector<Result<std::optional<TemplateVersion>>>>(
      [&]() -> asio::awaitable<std::vector<Result<std::optional<TemplateVersion>>>> {
        auto ex = co_await asio::this_coro::executor;
        // The layers mean different things: the outer optional is empty until the lookup has
        // finished, the Result carries a store error, and the inner optional is empty when the
        // version does not exist.
        std::vector<std::shared_ptr<std::optional<Result<std::optional<TemplateVersion>>>>> slots;
        // All eight lookups are started before any is waited for; awaiting each in turn would run
        // them one after another.
        for (int i = 0; i < 8; ++i) {
          slots.push_back(test::start(ex, m.state.template_version("t", "agent", "1")));
        }
        for (auto& s : slots) co_await test::settle(s);
        std::vector<Result<std::optional<TemplateVersion>>> out;
        // The double dereference passes through the shared pointer and the outer optional, which
        // must be filled by now. That is why the slots are settled in a loop of their own first.
        for (auto& s : slots) out.push_back(std::move(**s));
        co_return out;
      });
  for (const auto& r : results) {
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->value(), tv);
  }
  // Eight lookups, one read: those that came later waited for the load already under way.
  EXPECT_EQ(m.repo->gets(key), 1);
  // Later lookups are answered from the cache.
  EXPECT_EQ(m.lookup("1")->value(), tv);
  EXPECT_EQ(m.repo->gets(key), 1);
}

TEST(TemplateCache, AbsenceIsNeverCachedAndTheOldestInsertedKeyIsEvicted) {
  OnMemory m;
  const Key key2 = template_key("t", "agent", "2").value();
  // An absent version is a successful, empty result and not an error. Both lookups reach the
  // store, so the count is 2.
  EXPECT_EQ(m.lookup("2").value(), std::nullopt);
  EXPECT_EQ(m.lookup("2").value(), std::nullopt);
  EXPECT_EQ(m.repo->gets(key2), 2);
  // Published meanwhile (by another process, say): the next lookup finds it.
  m.seed(plain_version("2"));
  // This is the third read, and the first to find a value. The lookup after it is served from the
  // cache, so the count stays at 3.
  EXPECT_EQ(m.lookup("2")->value(), plain_version("2"));
  EXPECT_EQ(m.repo->gets(key2), 3);
  EXPECT_EQ(m.lookup("2")->value(), plain_version("2"));
  EXPECT_EQ(m.repo->gets(key2), 3);

  // Key "2" was inserted first. Fill the cache to 1024 keys (absent versions
  // take a place too), use "2" once more, then one new key evicts it anyway.
  for (int i = 0; i < 1023; ++i) (void)m.lookup("missing-" + std::to_string(i));
  // Version "2" and the 1023 missing ones fill all 1024 places, and the unchanged count shows it
  // is still cached. This use does not renew its place, as it would in a cache that drops the
  // least recently used key.
  EXPECT_EQ(m.lookup("2")->value(), plain_version("2"));
  EXPECT_EQ(m.repo->gets(key2), 3);
  (void)m.lookup("one-more");
  // The 1025th key pushed "2" out, so this lookup reads the store for the fourth time.
  EXPECT_EQ(m.lookup("2")->value(), plain_version("2"));
  EXPECT_EQ(m.repo->gets(key2), 4);

  // A failed load leaves the cell empty; the next lookup reads again.
  const Key broken = template_key("t", "agent", "broken").value();
  // An empty object is a well-formed record but no template version, so the read succeeds and the
  // decoding fails.
  m.repo->store(broken, Record::of_value(nlohmann::json::object()));
  EXPECT_EQ(m.lookup("broken").error().kind(), Error::Kind::Corrupt);
  EXPECT_EQ(m.lookup("broken").error().kind(), Error::Kind::Corrupt);
  // Two failed lookups cost two reads: an error is handed to the caller but not kept for the next
  // one.
  EXPECT_EQ(m.repo->gets(broken), 2);
}

TEST(Publish, OnceAndIdenticalRepublish) {
  OnRedis r;
  const auto tv = plain_version("1");
  ASSERT_TRUE(r.publish(tv).has_value());
  const Key key = template_key("t", "agent", "1").value();
  const auto first = r.stored(key);
  ASSERT_NE(first.type, net::redis::Reply::Type::Nil);
  // Fixes the stored layout, with env directly before image at the start of the value. A change in
  // how keys are ordered would show up here.
  EXPECT_NE(first.str.find(R"("value":{"env":{},"image":"img")"), std::string::npos) << first.str;

  // An identical version succeeds without a write: the whole text, revision included, must equal
  // the first one.
  EXPECT_TRUE(r.publish(tv).has_value());
  EXPECT_EQ(r.stored(key), first);
  auto other = tv;
  // A single differing field under the same name and version is enough for a conflict.
  other.image = "img2";
  EXPECT_EQ(r.publish(other).error(), Error::conflict("template versions are immutable"));
  EXPECT_EQ(r.stored(key), first);

  // A tenant made only of a blank counts as empty.
  EXPECT_EQ(r.run<Result<void>>([&]() { return r.state.publish(" ", tv); }).error(),
            Error::invalid(
                "tenant must be nonempty, at most 512 bytes and contain no control characters"));
  auto invalid = tv;
  invalid.image = "";
  EXPECT_EQ(r.publish(invalid).error().kind(), Error::Kind::Invalid);

  // Refused, but the record is gone when read back.
  OnMemory m;
  // The hook decides the fate of a commit: false refuses it, an error makes it fail, and an empty
  // optional lets it go ahead. Here nothing is stored after the refusal, so publish has no record
  // to compare with and reports a change instead of the immutability conflict.
  m.repo->on_commit = [](const Transaction&) { return std::optional<Result<bool>>(false); };
  EXPECT_EQ(m.run<Result<void>>([&]() { return m.state.publish("t", tv); }).error(),
            Error::conflict("template changed"));
}

TEST(CreateBinding, CreatesOnceAndConfirmsIdenticalRequests) {
  OnRedis r;
  ASSERT_TRUE(r.publish(version_with_mounts()).has_value());
  const Scope s = scope("b1");

  auto created = r.create(s, workspace("alice"), launch_config());
  ASSERT_TRUE(created.has_value()) << created.error().display();
  EXPECT_EQ(created->scope, s);
  // 36 characters is the length of a UUID in text form, 32 hex digits and 4 hyphens.
  EXPECT_EQ(created->generation.size(), 36u);
  EXPECT_EQ(created->environment_id, "qor-" + created->generation);
  EXPECT_EQ(created->phase, BindingPhase::Active);
  EXPECT_EQ(created->parameters, workspace("alice"));
  // Reads the binding back through the state, so what create returned is shown to be what was
  // stored.
  EXPECT_EQ(
      r.run<Result<std::optional<AgentBinding>>>([&]() { return r.state.binding(s); })->value(),
      *created);
  EXPECT_EQ(r.launch(*created)->value(), launch_config());

  // The stored binding lists its keys in byte order; the launch record holds
  // no clear text.
  const Key bkey = binding_key(s).value();
  const Key lkey = launch_key(s).value();
  const auto stored_binding = r.stored(bkey);
  const auto stored_launch = r.stored(lkey);
  EXPECT_NE(stored_binding.str.find(R"("value":{"environment_id":")"), std::string::npos);
  EXPECT_EQ(stored_launch.str.find("sk-1"), std::string::npos);

  // Same request again: the first binding, nothing written.
  auto again = r.create(s, workspace("alice"), launch_config());
  ASSERT_TRUE(again.has_value()) << again.error().display();
  // Equality covers the generation and environment id too, so the repeat did not make new ones.
  EXPECT_EQ(*again, *created);
  EXPECT_EQ(r.stored(bkey), stored_binding);
  EXPECT_EQ(r.stored(lkey), stored_launch);
  // Without a launch configuration the existing binding is returned too.
  EXPECT_EQ(r.create(s, workspace("alice"), std::nullopt).value(), *created);

  // Conflicts, each leaving the records as they were.
  EXPECT_EQ(r.create(s, workspace("bob"), launch_config()).error(),
            Error::conflict("binding parameters are immutable"));
  EXPECT_EQ(r.create(s, workspace("alice"), launch_config("sk-2")).error(),
            Error::conflict("binding startup configuration is immutable"));
  auto other_version = launch_config();
  // The credential version is part of the comparison even when every environment value is the
  // same.
  other_version.credential_version = "v2";
  EXPECT_EQ(r.create(s, workspace("alice"), other_version).error(),
            Error::conflict("binding startup configuration is immutable"));
  EXPECT_EQ(r.stored(bkey), stored_binding);
  EXPECT_EQ(r.stored(lkey), stored_launch);

  // A binding made without a launch configuration has none to match.
  const Scope bare = scope("bare");
  auto plain = r.create(bare, workspace("x"), std::nullopt);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(r.launch(*plain).value(), std::nullopt);
  EXPECT_EQ(r.create(bare, workspace("x"), launch_config()).error(),
            Error::conflict("binding startup configuration is immutable"));
  // The refused request must not leave a launch record beside a binding that was created without
  // one.
  EXPECT_EQ(r.stored(launch_key(bare).value()).type, net::redis::Reply::Type::Nil);

  // Deleting: not created again until the deletion has finished.
  auto deleting = r.begin(s);
  ASSERT_TRUE(deleting.has_value());
  // The request is identical to the original, so the phase alone causes the refusal.
  EXPECT_EQ(r.create(s, workspace("alice"), launch_config()).error(),
            Error::conflict("binding is deleting"));
  ASSERT_TRUE(r.finish(*deleting).has_value());
  auto reborn = r.create(s, workspace("alice"), launch_config());
  ASSERT_TRUE(reborn.has_value());
  // The same scope and input still give a new generation, which is how later calls tell this
  // binding from the deleted one.
  EXPECT_NE(reborn->generation, created->generation);
  EXPECT_NE(reborn->environment_id, created->environment_id);
}

TEST(CreateBinding, RefusesBadInputBeforeWriting) {
  OnRedis r;
  ASSERT_TRUE(r.publish(version_with_mounts()).has_value());
  EXPECT_EQ(r.create(scope("b", "9"), workspace("a"), std::nullopt).error(),
            Error::invalid("template version does not exist"));
  // The template's host path needs a value for workspace, and the error names the missing
  // parameter.
  EXPECT_EQ(r.create(scope("b"), mounts::Parameters{}, std::nullopt).error(),
            Error::invalid("missing mount parameter: workspace"));
  EXPECT_EQ(
      r.create(Scope{"t", "agent", "1", ""}, workspace("a"), std::nullopt).error(),
      Error::invalid(
          "binding_id must be nonempty, at most 512 bytes and contain no control characters"));
  auto bad = launch_config();
  // The extra lower-case name makes the whole configuration invalid, although the entries already
  // in it are accepted elsewhere.
  bad.env["api_key"] = "x";
  EXPECT_EQ(r.create(scope("b"), workspace("a"), bad).error(),
            Error::invalid("invalid private model configuration"));
  // Covers the refusals above that used binding id "b": none of them left a record.
  EXPECT_EQ(r.stored(binding_key(scope("b")).value()).type, net::redis::Reply::Type::Nil);

  // Without a cipher a launch configuration is refused before any read.
  OnMemory m;
  m.seed(version_with_mounts());
  // Shares the repository with m.state but has no credential key, so the two differ only in their
  // ability to seal and open.
  const AgentState keyless(m.repo);
  auto refused = m.run<Result<AgentBinding>>([&]() {
    return keyless.create_binding_with_parameters(scope("b"), workspace("a"), launch_config());
  });
  EXPECT_EQ(refused.error(), Error::unavailable("binding credential encryption is not configured"));
  // Seeding does not count as a read, so zero means the cipher was checked before the template or
  // binding was looked up.
  EXPECT_EQ(m.repo->total_gets(), 0);
  // With nothing to seal, the same state creates the binding without a cipher. Reading its launch
  // configuration needs none either, because there is no launch record to open.
  auto without = m.run<Result<AgentBinding>>([&]() {
    return keyless.create_binding_with_parameters(scope("b"), workspace("a"), std::nullopt);
  });
  ASSERT_TRUE(without.has_value());
  EXPECT_EQ(m.run<Result<std::optional<LaunchConfig>>>([&]() {
               return keyless.launch_config(*without);
             }).value(),
            std::nullopt);

  // Refused commit, and the binding is not there when read back.
  m.repo->on_commit = [](const Transaction&) { return std::optional<Result<bool>>(false); };
  auto changed = m.run<Result<AgentBinding>>([&]() {
    // Uses a scope not created before; "b" already exists and would be found instead of reaching
    // the refused commit.
    return m.state.create_binding_with_parameters(scope("c"), workspace("a"), std::nullopt);
  });
  EXPECT_EQ(changed.error(), Error::conflict("binding changed"));
}

TEST(LaunchConfig, OpensOnlyForTheBindingItWasSealedFor) {
  OnRedis r;
  ASSERT_TRUE(r.publish(version_with_mounts()).has_value());
  auto a = r.create(scope("a"), workspace("w"), launch_config()).value();
  auto b = r.create(scope("b"), workspace("w"), launch_config()).value();

  // a's sealed record copied under b's launch key does not open for b.
  raw(r.url, cmd("SET", r.repo->prefix() + launch_key(b.scope).value().text,
                 r.stored(launch_key(a.scope).value()).str));
  EXPECT_EQ(r.launch(b).error(), Error::corrupt("credential decryption failed"));
  // Nor for an earlier generation of a.
  auto old = a;
  // The launch key depends on the scope only, so the very same record is read. The altered
  // generation alone makes it fail to open.
  old.generation = "00000000-0000-4000-8000-000000000000";
  EXPECT_EQ(r.launch(old).error(), Error::corrupt("credential decryption failed"));
  EXPECT_EQ(r.launch(a)->value(), launch_config());

  // Too short to be sealed, and bytes that are not bytes.
  raw(r.url, cmd("SET", r.repo->prefix() + launch_key(b.scope).value().text,
                 R"({"revision":"r","value":[1,2,3]})"));
  EXPECT_EQ(r.launch(b).error(), Error::corrupt("invalid encrypted credential"));
  // A byte ends at 255, so 256 makes the value impossible to read as bytes.
  raw(r.url, cmd("SET", r.repo->prefix() + launch_key(b.scope).value().text,
                 R"({"revision":"r","value":[1,256]})"));
  EXPECT_EQ(r.launch(b).error().kind(), Error::Kind::Corrupt);

  // A launch record but no cipher.
  const AgentState keyless(r.repo);
  // Here a launch record exists, so the missing cipher is an error. It must not be reported as a
  // binding without a launch configuration.
  EXPECT_EQ(r.run<Result<std::optional<LaunchConfig>>>([&]() {
               return keyless.launch_config(a);
             }).error(),
            Error::unavailable("binding credential encryption is not configured"));
  // The record under b still holds the value 256. Callers outside the store get the general text
  // and the kind Unavailable, not the details of the corruption.
  EXPECT_EQ(to_agent_error(r.launch(b).error()),
            agent::Error(agent::ErrorKind::Unavailable, "invalid stored Agent state"));
}

TEST(ListBindings, PagesWithOpaqueTokens) {
  OnRedis r;
  ASSERT_TRUE(r.publish(version_with_mounts("1")).has_value());
  ASSERT_TRUE(r.publish(version_with_mounts("2")).has_value());
  std::vector<AgentBinding> made;
  // Created out of order on purpose, so a listing in creation order would fail the comparisons
  // below.
  for (const char* id : {"c", "a", "b"})
    made.push_back(r.create(scope(id), workspace("w"), std::nullopt).value());
  (void)r.create(scope("z", "2"), workspace("w"), std::nullopt).value();
  // Listings follow the text of the binding key, so the expected order is computed from the keys
  // and not from the ids.
  std::sort(made.begin(), made.end(), [](const auto& x, const auto& y) {
    return binding_key(x.scope)->text < binding_key(y.scope)->text;
  });

  activator::BindingList query{"t", "agent", "1", 2, std::nullopt};
  auto first = r.list(query);
  ASSERT_TRUE(first.has_value()) << first.error().display();
  ASSERT_EQ(first->bindings.size(), 2u);
  EXPECT_EQ(first->bindings[0], made[0]);
  EXPECT_EQ(first->bindings[1], made[1]);
  ASSERT_TRUE(first->next_page_token.has_value());
  // The token holds the query's scope and the key of the last binding returned, here the second of
  // three. The next page starts after that key.
  const auto cursor = PageCursor::from_token(*first->next_page_token).value();
  EXPECT_EQ(cursor, (PageCursor{"t", "agent", "1", binding_key(made[1].scope)->text}));

  query.page_token = first->next_page_token;
  auto second = r.list(query).value();
  ASSERT_EQ(second.bindings.size(), 1u);
  EXPECT_EQ(second.bindings[0], made[2]);
  EXPECT_FALSE(second.next_page_token.has_value());

  // Exactly a page's worth gives no token.
  activator::BindingList three{"t", "agent", "1", 3, std::nullopt};
  // Three bindings with a page size of 3 end the listing at once, so a client is not sent to fetch
  // an empty page.
  EXPECT_FALSE(r.list(three)->next_page_token.has_value());

  struct Case {
    std::string name;
    std::optional<std::string> token;
    std::string error;
  };
  const auto other_version = PageCursor{"t", "agent", "2", binding_key(scope("z", "2"))->text};
  // The first two tokens decode properly but do not belong to this query, either by scope or
  // because the position is no binding key. The last three fail as tokens, the final one because
  // it lacks the fields of a cursor.
  const std::vector<Case> cases = {
      {"another version's token", other_version.to_token(),
       "page token does not match query scope"},
      {"not a binding key", PageCursor{"t", "agent", "1", "template:00"}.to_token(),
       "page token does not match query scope"},
      {"padding", *first->next_page_token + "=", "invalid page token"},
      {"not Base64", std::string("***"), "invalid page token"},
      {"not a cursor", std::string("e30"), "invalid page token"},  // "{}"
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    activator::BindingList q{"t", "agent", "1", 2, c.token};
    EXPECT_EQ(r.list(q).error(), Error::invalid(c.error));
  }
  // A page of size 0 could never make progress, so it is refused.
  activator::BindingList zero{"t", "agent", "1", 0, std::nullopt};
  EXPECT_EQ(r.list(zero).error(), Error::invalid("invalid AgentBinding page size or token"));

  // An index member whose record holds a binding of another scope.
  const auto intruder = r.stored(binding_key(scope("z", "2")).value());
  // The index still lists b, but the record under its key now belongs to version "2". The listing
  // fails as a whole and neither skips the entry nor returns a binding outside the requested
  // scope.
  raw(r.url, cmd("SET", r.repo->prefix() + binding_key(scope("b")).value().text, intruder.str));
  auto mismatch = r.list(three);
  EXPECT_EQ(mismatch.error(), Error::corrupt("AgentBinding index scope mismatch"));
}

TEST(PageCursor, TextAndTokenForms) {
  const PageCursor c{"t", "a", "1", "binding:5b2274222c2261222c2231222c2262225d"};
  // Fixes the text a token is made from: scope first, then after, without blanks.
  EXPECT_EQ(c.to_text(),
            R"({"scope":["t","a","1"],"after":"binding:5b2274222c2261222c2231222c2262225d"})");
  EXPECT_EQ(PageCursor::from_token(c.to_token()).value(), c);
  EXPECT_EQ(c.to_token().find_first_of("=+/"), std::string::npos);
  // Only the URL-safe alphabet, without padding, in its one canonical form.
  EXPECT_EQ(PageCursor::from_token("eyJzY29wZSI6WyJ0IiwiYSIsIjEiXSwiYWZ0ZXIiOiJ4In0").value(),
            (PageCursor{"t", "a", "1", "x"}));
  // The second token differs from the accepted one only in its last character. A three-character
  // tail has 18 bits for two bytes, and the two spare bits must be zero: 0 stands for 52, which
  // ends in 00, but 1 stands for 53, which ends in 01. A lone character has too few bits for a
  // byte.
  for (const char* bad : {"eyJzY29wZSI6WyJ0IiwiYSIsIjEiXSwiYWZ0ZXIiOiJ4In0=",
                          "eyJzY29wZSI6WyJ0IiwiYSIsIjEiXSwiYWZ0ZXIiOiJ4In1", "e30+", "e30/", "e"}) {
    EXPECT_FALSE(PageCursor::from_token(bad).has_value()) << bad;
  }
  // Reading is more lenient than writing: the fields may come as an array in fixed order, or as an
  // object in any order with unknown fields ignored.
  EXPECT_EQ(PageCursor::read(R"([["t","a","1"],"x"])").value(), (PageCursor{"t", "a", "1", "x"}));
  EXPECT_EQ(PageCursor::read(R"({"after":"x","extra":[1],"scope":["t","a","1"]})").value(),
            (PageCursor{"t", "a", "1", "x"}));
  // Refused are a missing field, a scope of two parts, a repeated field, and an array that is too
  // short.
  for (const char* bad : {R"({"scope":["t","a","1"]})", R"({"scope":["t","a"],"after":"x"})",
                          R"({"scope":["t","a","1"],"after":"x","after":"y"})", R"(["x"])"}) {
    EXPECT_FALSE(PageCursor::read(bad).has_value()) << bad;
  }
}

TEST(DeleteBinding, BeginAndFinishRemoveTheRecords) {
  OnRedis r;
  ASSERT_TRUE(r.publish(version_with_mounts()).has_value());
  const Scope s = scope("d");
  EXPECT_EQ(r.begin(s).error(), Error::conflict("binding missing"));
  auto created = r.create(s, workspace("w"), launch_config()).value();
  // Same generation, but the stored binding is not deleting yet: refused.
  EXPECT_EQ(r.finish(created).error(), Error::conflict("binding deletion identity mismatch"));

  auto deleting = r.begin(s);
  ASSERT_TRUE(deleting.has_value());
  EXPECT_EQ(deleting->phase, BindingPhase::Deleting);
  // Marking a binding keeps its generation, which finish_delete later uses to recognise it.
  EXPECT_EQ(deleting->generation, created.generation);
  const Key bkey = binding_key(s).value();
  const auto marked = r.stored(bkey);
  // Already deleting: returned as it is, nothing written.
  EXPECT_EQ(r.begin(s).value(), *deleting);
  EXPECT_EQ(r.stored(bkey), marked);

  // Same generation, another environment: refused.
  auto other_env = *deleting;
  other_env.environment_id = "qor-other";
  EXPECT_EQ(r.finish(other_env).error(), Error::conflict("binding deletion identity mismatch"));

  ASSERT_TRUE(r.finish(*deleting).has_value());
  EXPECT_EQ(r.stored(bkey).type, net::redis::Reply::Type::Nil);
  EXPECT_EQ(r.stored(launch_key(s).value()).type, net::redis::Reply::Type::Nil);
  // The range 0 to -1 covers the whole index. Its entry must go together with the records, or
  // listings would still name a deleted binding.
  EXPECT_TRUE(
      raw(r.url, cmd("ZRANGE", r.repo->prefix() + bkey.index->text, "0", "-1")).elements.empty());
  // Gone already: success.
  EXPECT_TRUE(r.finish(*deleting).has_value());

  // A newer binding of the scope is left in place.
  auto reborn = r.create(s, workspace("w"), std::nullopt).value();
  // The old deletion names a generation that is no longer stored, so its work counts as done.
  // Acting on the scope alone would remove the new binding.
  EXPECT_TRUE(r.finish(*deleting).has_value());
  EXPECT_EQ(
      r.run<Result<std::optional<AgentBinding>>>([&]() { return r.state.binding(s); })->value(),
      reborn);
}

TEST(DeleteBinding, ContentionAndLifecycleChangesWithAFakeStore) {
  const Scope s = scope("d");
  // Built by hand with a fixed generation, so each block can seed it and compare the stored record
  // exactly.
  AgentBinding binding;
  binding.scope = s;
  binding.generation = "11111111-1111-4111-8111-111111111111";
  binding.environment_id = "qor-" + binding.generation;

  {  // Every commit refused: 32 attempts, then contention.
    OnMemory m;
    m.seed(binding);
    m.repo->on_commit = [](const Transaction&) { return std::optional<Result<bool>>(false); };
    auto r = m.run<Result<AgentBinding>>([&]() { return m.state.begin_delete(s); });
    EXPECT_EQ(r.error(), Error::conflict("binding deletion contention"));
    EXPECT_EQ(m.repo->commits(), 32);
    // After 32 refusals the stored binding is still the original one, not marked as deleting.
    EXPECT_EQ(m.repo->stored(binding_key(s).value())->value, binding.to_value());
  }
  {  // The 32nd attempt applies.
    OnMemory m;
    m.seed(binding);
    int refusals = 31;
    // The return type is spelled out because the two returns, false and nullopt, have different
    // types. The counter refuses attempts 1 to 31 as it falls from 31 to 0, and attempt 32 goes
    // through.
    m.repo->on_commit = [&](const Transaction&) -> std::optional<Result<bool>> {
      if (refusals-- > 0) return false;
      return std::nullopt;
    };
    auto r = m.run<Result<AgentBinding>>([&]() { return m.state.begin_delete(s); });
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->phase, BindingPhase::Deleting);
    EXPECT_EQ(m.repo->commits(), 32);
  }
  {  // Replaced by a newer generation between the attempts.
    OnMemory m;
    m.seed(binding);
    auto newer = binding;
    newer.generation = "22222222-2222-4222-8222-222222222222";
    // Stores the newer binding just before refusing, as if another process had won the race. The
    // next read finds a different generation, and begin_delete stops after one commit instead of
    // marking a binding it was not asked to delete.
    m.repo->on_commit = [&](const Transaction&) -> std::optional<Result<bool>> {
      m.seed(newer);
      return false;
    };
    auto r = m.run<Result<AgentBinding>>([&]() { return m.state.begin_delete(s); });
    EXPECT_EQ(r.error(), Error::conflict("binding lifecycle changed"));
    EXPECT_EQ(m.repo->commits(), 1);
  }
  {  // Removed meanwhile; a store failure passes through.
    OnMemory m;
    m.seed(binding);
    // An error differs from a refusal: begin_delete passes it on unchanged instead of reporting
    // contention.
    m.repo->on_commit = [](const Transaction&) -> std::optional<Result<bool>> {
      return std::unexpected(Error::outcome_unknown("lost"));
    };
    auto r = m.run<Result<AgentBinding>>([&]() { return m.state.begin_delete(s); });
    EXPECT_EQ(r.error(), Error::outcome_unknown("lost"));
  }
  {  // finish_delete does not retry a refused commit.
    OnMemory m;
    auto deleting = binding;
    deleting.phase = BindingPhase::Deleting;
    m.seed(deleting);
    m.repo->on_commit = [](const Transaction&) { return std::optional<Result<bool>>(false); };
    // The stored binding matches the argument and is already deleting, so only the refused commit
    // can fail the call. One commit is counted, which leaves it to the caller to try again.
    auto r = m.run<Result<void>>([&]() { return m.state.finish_delete(deleting); });
    EXPECT_EQ(r.error(), Error::conflict("binding changed during deletion"));
    EXPECT_EQ(m.repo->commits(), 1);
  }
}

}  // namespace
}  // namespace qor::agent::store
