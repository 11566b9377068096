#include "agent/api/local.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <mutex>

#include "agent/store/redis_store.hpp"
#include "testing/redis/redis_env.hpp"
#include "tests/agent/api/fixtures.hpp"
#include "tests/agent/api/runner.hpp"

namespace qor::agent_api::local {
namespace {

namespace asio = boost::asio;
namespace store = agent::store;
using namespace std::chrono_literals;
using agent::Error;
using agent::ErrorKind;

TEST(PageToken, RoundTripAndStrictDecoding) {
  const PageCursor cursor{"tenant-a", "coder", "2.1", "binding:6162"};
  const auto token = encode_page_token(cursor);
  EXPECT_EQ(decode_page_token(token), cursor);
  EXPECT_EQ(
      token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);
  // The compact cursor text is what is encoded.
  const std::string text = R"({"scope":["tenant-a","coder","2.1"],"after":"binding:6162"})";
  EXPECT_EQ(token.size(), (text.size() * 4 + 2) / 3);  // no padding

  EXPECT_FALSE(decode_page_token(""));
  EXPECT_FALSE(decode_page_token(token + "="));
  EXPECT_FALSE(decode_page_token(token + "=="));
  EXPECT_FALSE(decode_page_token(token.substr(0, token.size() - 1) + "+"));
  EXPECT_FALSE(decode_page_token(token.substr(0, token.size() - 1) + "/"));
  EXPECT_FALSE(decode_page_token(token + "A"));  // a length that no byte string has
  // Unused low bits must be zero: "e30" is "{}", "e31" the same bytes with a stray bit.
  EXPECT_FALSE(decode_page_token("e31"));
  // Tokens of arbitrary bytes, encoded independently of the code under test.
  auto encode_raw = [](std::string_view raw) {
    static constexpr std::string_view a =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::uint32_t buf = 0;
    int bits = 0;
    for (unsigned char c : raw) {
      buf = (buf << 8) | c;
      bits += 8;
      while (bits >= 6) {
        bits -= 6;
        out.push_back(a[(buf >> bits) & 63]);
      }
    }
    if (bits > 0) out.push_back(a[(buf << (6 - bits)) & 63]);
    return out;
  };
  EXPECT_EQ(decode_page_token(encode_raw(text)), cursor);
  EXPECT_EQ(
      decode_page_token(encode_raw(R"( {"after":"binding:x","extra":1,"scope":["a","b","c"]} )")),
      (PageCursor{"a", "b", "c", "binding:x"}));
  for (std::string_view bad : {R"({"scope":["a","b"],"after":"binding:x"})",
                               R"({"scope":["a","b","c","d"],"after":"binding:x"})",
                               R"({"scope":["a","b",3],"after":"binding:x"})",
                               R"({"scope":["a","b","c"]})", R"([["a","b","c"],"binding:x"] x)",
                               R"({"scope":["a","b","c"],"after":"binding:x"} {})", "not json"}) {
    EXPECT_FALSE(decode_page_token(encode_raw(bad))) << bad;
  }
}

// The activator side of the in-process control, over the same record store:
// reads come from the records, environment answers are scripted.
class FakeActivator final : public InProcessActivator {
 public:
  explicit FakeActivator(std::shared_ptr<store::RedisRepository> repo) : repo_(std::move(repo)) {}

  store::Repository& repository() override { return *repo_; }

  asio::awaitable<Result<agent::TemplateVersion>> template_version(
      const std::string& tenant, const std::string& name, const std::string& version) override {
    std::vector<std::string> parts;
    parts.push_back(tenant);
    parts.push_back(name);
    parts.push_back(version);
    auto key = store::Key::make("template", parts).value();
    auto record = co_await repo_->get(key);
    if (!record || !*record) {
      Result<agent::TemplateVersion> missing = std::unexpected(Error::not_found());
      co_return missing;
    }
    Result<agent::TemplateVersion> out =
        agent::template_version_from_value((*record)->value).value();
    co_return out;
  }
  asio::awaitable<Result<agent::AgentBinding>> binding(const agent::Scope& scope) override {
    auto key = binding_key(scope).value();
    auto record = co_await repo_->get(key);
    if (!record || !*record) {
      Result<agent::AgentBinding> missing = std::unexpected(Error::not_found());
      co_return missing;
    }
    Result<agent::AgentBinding> out = agent::binding_from_value((*record)->value).value();
    co_return out;
  }
  asio::awaitable<void> invalidate(const agent::Scope&) override {
    invalidations++;
    co_return;
  }
  asio::awaitable<Result<activator::Target>> activate_with_cache(
      const agent::Scope& scope, const std::optional<std::string>&, bool,
      std::uint64_t deadline_ms) override {
    last_deadline_ms = deadline_ms;
    Result<activator::Target> out = activator::Target{test::sample_binding(scope), {}};
    co_return out;
  }
  asio::awaitable<Result<agent::AgentBinding>> prepare_binding(
      const agent::Scope& scope, const agent::launch::LaunchConfig&,
      const activator::Parameters&) override {
    prepares++;
    Result<agent::AgentBinding> out = test::sample_binding(scope);
    co_return out;
  }
  asio::awaitable<Status> validate_template_execution(const agent::TemplateVersion&) override {
    co_return execution_check;
  }
  asio::awaitable<Result<EnvironmentDeletion>> delete_environment(
      const agent::AgentBinding& binding) override {
    std::lock_guard lock(mutex);
    deleted_environments.push_back(binding.environment_id);
    Result<EnvironmentDeletion> next = EnvironmentDeletion::Gone;
    if (!deletions.empty()) {
      next = deletions.front();
      deletions.pop_front();
    }
    co_return next;
  }

  std::mutex mutex;
  std::deque<Result<EnvironmentDeletion>> deletions;
  std::vector<std::string> deleted_environments;
  Status execution_check;
  std::atomic<int> invalidations{0};
  std::atomic<int> prepares{0};
  std::atomic<std::uint64_t> last_deadline_ms{0};

 private:
  std::shared_ptr<store::RedisRepository> repo_;
};

class LocalControlTest : public ::testing::Test {
 protected:
  static std::string next_namespace() {
    static std::atomic<int> counter{0};
    return "agentapi-local-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  }

  LocalControlTest()
      : repo(std::make_shared<store::RedisRepository>(
            store::RedisRepository::lazy(qor::testing::redis_url(), next_namespace(), 5s, 16)
                .value())),
        activator(std::make_shared<FakeActivator>(repo)),
        control(activator) {}

  // Stores a binding record (and a launch record) as the state store would.
  agent::AgentBinding seed(const agent::Scope& scope, bool with_launch = true,
                           agent::BindingPhase phase = agent::BindingPhase::Active) {
    auto binding = test::sample_binding(scope);
    binding.generation = "gen-" + scope.binding_id;
    binding.environment_id = "env-" + scope.binding_id;
    binding.phase = phase;
    std::vector<store::Check> checks;
    std::vector<store::Put> puts;
    auto key = binding_key(scope).value();
    checks.push_back({key, std::nullopt});
    puts.push_back({key, store::Record::of_value(binding.to_value())});
    if (with_launch) {
      auto launch = launch_key(scope).value();
      const std::string sealed = "sealed";
      checks.push_back({launch, std::nullopt});
      puts.push_back(
          {launch, store::Record::of_bytes(std::span(
                       reinterpret_cast<const std::uint8_t*>(sealed.data()), sealed.size()))});
    }
    auto tx = store::Transaction::make(std::move(checks), std::move(puts)).value();
    EXPECT_TRUE(runner.run(commit(tx)).value_or(false));
    return binding;
  }
  asio::awaitable<store::Result<bool>> commit(store::Transaction tx) {
    co_return co_await repo->commit(tx);
  }
  asio::awaitable<store::Result<std::optional<store::Record>>> get_record(store::Key key) {
    co_return co_await repo->get(key);
  }
  std::optional<store::Record> record(const store::Key& key) {
    return runner.run(get_record(key)).value();
  }

  asio::awaitable<Status> publish(RequestContext* context, std::string tenant,
                                  agent::TemplateVersion tv) {
    co_return co_await control.publish(*context, tenant, tv);
  }
  Status publish_now(const agent::TemplateVersion& tv, std::string tenant = "tenant-a") {
    RequestContext context(10s);
    auto r = runner.run(publish(&context, std::move(tenant), tv));
    EXPECT_TRUE(context.progress().may_have_written());
    return r;
  }
  asio::awaitable<Result<activator::BindingPage>> list(RequestContext* context,
                                                       activator::BindingList query) {
    co_return co_await control.list_bindings(*context, query);
  }
  Result<activator::BindingPage> list_now(activator::BindingList query) {
    RequestContext context(10s);
    auto r = runner.run(list(&context, std::move(query)));
    EXPECT_FALSE(context.progress().may_have_written());
    return r;
  }
  asio::awaitable<Status> remove(RequestContext* context, agent::Scope scope) {
    co_return co_await control.delete_binding(*context, scope);
  }
  Status remove_now(const agent::Scope& scope) {
    RequestContext context(10s);
    auto r = runner.run(remove(&context, scope));
    EXPECT_TRUE(context.progress().may_have_written());
    return r;
  }

  test::Runner runner;
  std::shared_ptr<store::RedisRepository> repo;
  std::shared_ptr<FakeActivator> activator;
  LocalControl control;
};

TEST_F(LocalControlTest, PublishIsIdempotentAndImmutable) {
  const auto tv = test::sample_template();
  ASSERT_TRUE(publish_now(tv)) << publish_now(tv).error().display();
  std::vector<std::string> parts;
  parts.push_back("tenant-a");
  parts.push_back(tv.name);
  parts.push_back(tv.version);
  const auto key = store::Key::make("template", parts).value();
  const auto first = record(key);
  ASSERT_TRUE(first);
  // Again with the same content: accepted, nothing written.
  EXPECT_TRUE(publish_now(tv));
  EXPECT_EQ(record(key)->revision, first->revision);
  auto changed = tv;
  changed.image = "other-image";
  EXPECT_EQ(publish_now(changed).error(),
            Error(ErrorKind::Conflict, "template versions are immutable"));
  EXPECT_EQ(record(key)->revision, first->revision);

  // The environment check comes first, then the tenant, then the template.
  EXPECT_EQ(publish_now(tv, "").error(),
            Error(ErrorKind::Invalid,
                  "tenant must be nonempty, at most 512 bytes and contain no control characters"));
  activator->execution_check =
      std::unexpected(Error(ErrorKind::Unsupported, "runtime not offered"));
  EXPECT_EQ(publish_now(tv, "").error(), Error(ErrorKind::Unsupported, "runtime not offered"));
  activator->execution_check = {};
  auto broken = tv;
  broken.version = "9";
  broken.image = "";
  auto refused = publish_now(broken);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Invalid);
}

TEST_F(LocalControlTest, ListsPageByPage) {
  ASSERT_TRUE(publish_now(test::sample_template()));
  ASSERT_TRUE(publish_now(test::sample_template("coder", "2.2")));
  for (const char* id : {"a", "b", "c"}) seed(test::sample_scope(id));
  activator::BindingList query{"tenant-a", "coder", "2.1", 3, std::nullopt};
  auto page = list_now(query);
  ASSERT_TRUE(page) << page.error().display();
  EXPECT_EQ(page->bindings.size(), 3u);
  EXPECT_FALSE(page->next_page_token);  // ends exactly at the last binding

  seed(test::sample_scope("d"));
  page = list_now(query);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->bindings.size(), 3u);
  ASSERT_TRUE(page->next_page_token);
  EXPECT_EQ(page->bindings[0].scope.binding_id, "a");
  query.page_token = page->next_page_token;
  auto next = list_now(query);
  ASSERT_TRUE(next) << next.error().display();
  ASSERT_EQ(next->bindings.size(), 1u);
  EXPECT_EQ(next->bindings[0].scope.binding_id, "d");
  EXPECT_FALSE(next->next_page_token);

  // A token does not need its last binding to exist any more.
  activator::BindingList small{"tenant-a", "coder", "2.1", 1, std::nullopt};
  auto one = list_now(small);
  ASSERT_TRUE(one && one->next_page_token);
  ASSERT_TRUE(remove_now(test::sample_scope("a")));
  small.page_token = one->next_page_token;
  auto after_gone = list_now(small);
  ASSERT_TRUE(after_gone);
  EXPECT_EQ(after_gone->bindings.at(0).scope.binding_id, "b");
}

TEST_F(LocalControlTest, BadTokensAndQueries) {
  ASSERT_TRUE(publish_now(test::sample_template()));
  ASSERT_TRUE(publish_now(test::sample_template("coder", "2.2")));
  for (const char* id : {"a", "b"}) seed(test::sample_scope(id));
  activator::BindingList query{"tenant-a", "coder", "2.1", 1, std::nullopt};
  auto page = list_now(query);
  ASSERT_TRUE(page && page->next_page_token);
  const std::string token = *page->next_page_token;

  const Error invalid_token(ErrorKind::Invalid, "invalid page token");
  const Error other_scope(ErrorKind::Invalid, "page token does not match query scope");
  for (const std::string& bad :
       {token + "=", std::string(), std::string("e30"), token + "!", token.substr(1)}) {
    query.page_token = bad;
    EXPECT_EQ(list_now(query).error(), invalid_token) << bad;
  }
  // Made for another version of the template.
  activator::BindingList other = query;
  other.version = "2.2";
  other.page_token = token;
  EXPECT_EQ(list_now(other).error(), other_scope);
  // A cursor whose "after" is not a binding key.
  query.page_token = encode_page_token(PageCursor{"tenant-a", "coder", "2.1", "template:00"});
  EXPECT_EQ(list_now(query).error(), other_scope);

  query.page_token = std::string(16385, 'A');
  EXPECT_EQ(list_now(query).error(),
            Error(ErrorKind::Invalid, "invalid AgentBinding page size or token"));
  query.page_token.reset();
  query.page_size = 101;
  EXPECT_EQ(list_now(query).error(),
            Error(ErrorKind::Invalid, "invalid AgentBinding page size or token"));
  // A version never published, whatever the index holds.
  seed(agent::Scope{"tenant-a", "coder", "9.9", "x"});
  EXPECT_EQ(list_now(activator::BindingList{"tenant-a", "coder", "9.9", 10, std::nullopt}).error(),
            Error::not_found());
}

TEST_F(LocalControlTest, IndexEntriesOfOtherBindingsAreStoredStateFaults) {
  ASSERT_TRUE(publish_now(test::sample_template()));
  // A record under this version's key that holds a binding of another version.
  auto binding = test::sample_binding(agent::Scope{"tenant-a", "coder", "2.0", "z"});
  std::vector<store::Check> checks;
  std::vector<store::Put> puts;
  auto key = binding_key(test::sample_scope("z")).value();
  checks.push_back({key, std::nullopt});
  puts.push_back({key, store::Record::of_value(binding.to_value())});
  ASSERT_TRUE(
      runner.run(commit(store::Transaction::make(std::move(checks), std::move(puts)).value()))
          .value());
  EXPECT_EQ(list_now(activator::BindingList{"tenant-a", "coder", "2.1", 10, std::nullopt}).error(),
            Error(ErrorKind::Unavailable, "invalid stored Agent state"));
}

TEST_F(LocalControlTest, DeletionResumesAfterAPartialFailure) {
  const auto scope = test::sample_scope("del");
  const auto binding = seed(scope);
  {
    std::lock_guard lock(activator->mutex);
    activator->deletions.push_back(EnvironmentDeletion::NotDeleted);
    activator->deletions.push_back(EnvironmentDeletion::Gone);
  }
  EXPECT_EQ(remove_now(scope).error(),
            Error(ErrorKind::OutcomeUnknown,
                  "Platform has not confirmed deletion; retry this AgentBinding deletion"));
  const auto key = binding_key(scope).value();
  auto marked = record(key);
  ASSERT_TRUE(marked);
  EXPECT_EQ(agent::binding_from_value(marked->value)->phase, agent::BindingPhase::Deleting);

  // Phase one is not written again; the environment is asked again, then the
  // records go together.
  auto again = runner.run(begin_delete(*repo, scope));
  ASSERT_TRUE(again);
  EXPECT_EQ(record(key)->revision, marked->revision);
  EXPECT_TRUE(remove_now(scope));
  EXPECT_FALSE(record(key));
  EXPECT_FALSE(record(launch_key(scope).value()));
  EXPECT_EQ(activator->deleted_environments,
            (std::vector<std::string>{binding.environment_id, binding.environment_id}));
  EXPECT_GE(activator->invalidations.load(), 4);
  // Gone now.
  EXPECT_EQ(remove_now(scope).error(), Error::not_found());
}

TEST_F(LocalControlTest, DeletionCases) {
  // Never existed: NotFound, nothing asked of the environment.
  EXPECT_EQ(remove_now(test::sample_scope("never")).error(), Error::not_found());
  EXPECT_TRUE(activator->deleted_environments.empty());

  // Without a launch record, and with its environment already gone.
  const auto lone = test::sample_scope("lone");
  seed(lone, false);
  EXPECT_TRUE(remove_now(lone));
  EXPECT_FALSE(record(binding_key(lone).value()));

  // An environment error passes through and leaves the binding "deleting".
  const auto failing = test::sample_scope("failing");
  seed(failing);
  {
    std::lock_guard lock(activator->mutex);
    activator->deletions.push_back(
        Result<EnvironmentDeletion>(std::unexpected(Error(ErrorKind::Unavailable, "node away"))));
  }
  EXPECT_EQ(remove_now(failing).error(), Error(ErrorKind::Unavailable, "node away"));
  EXPECT_EQ(agent::binding_from_value(record(binding_key(failing).value())->value)->phase,
            agent::BindingPhase::Deleting);

  // A bad scope still marks the write progress.
  RequestContext context(10s);
  agent::Scope bad = lone;
  bad.binding_id = "\n";
  auto r = runner.run(remove(&context, bad));
  EXPECT_EQ(r.error().kind(), ErrorKind::Invalid);
  EXPECT_TRUE(context.progress().may_have_written());
}

TEST_F(LocalControlTest, RemovalLeavesANewerLifeAlone) {
  const auto scope = test::sample_scope("life");
  auto old_life = seed(scope);
  old_life.phase = agent::BindingPhase::Deleting;
  // The stored binding is a newer life (another generation): nothing to remove.
  auto newer = old_life;
  newer.generation = "gen-next";
  EXPECT_TRUE(runner.run(finish_delete(*repo, newer)));
  EXPECT_TRUE(record(binding_key(scope).value()));
  // Same generation but still active: refused.
  EXPECT_EQ(runner.run(finish_delete(*repo, old_life)).error(),
            Error(ErrorKind::Conflict, "binding deletion identity mismatch"));
  EXPECT_EQ(runner.run(begin_delete(*repo, test::sample_scope("nobody"))).error(),
            Error(ErrorKind::Conflict, "binding missing"));
}

TEST_F(LocalControlTest, ReadsLeaveProgressAndActivationGetsTheDeadline) {
  const auto scope = test::sample_scope();
  RequestContext context(10s);
  auto read = [&](RequestContext* c) -> asio::awaitable<Result<agent::AgentBinding>> {
    co_return co_await control.binding(*c, scope);
  };
  EXPECT_EQ(runner.run(read(&context)).error(), Error::not_found());
  EXPECT_FALSE(context.progress().may_have_written());

  auto expired = RequestContext::until(RequestContext::clock::now() - 1s);
  auto activate = [&](RequestContext* c) -> asio::awaitable<Result<activator::Target>> {
    const std::optional<std::string> generation;
    co_return co_await control.activate(*c, scope, generation);
  };
  const auto before = agent::unix_time_millis().value();
  ASSERT_TRUE(runner.run(activate(&expired)));
  const auto after = agent::unix_time_millis().value();
  EXPECT_TRUE(expired.progress().may_have_written());
  EXPECT_GE(activator->last_deadline_ms.load(), before);
  EXPECT_LE(activator->last_deadline_ms.load(), after);

  // A launch configuration refused before any lookup.
  const agent::launch::LaunchConfig five{"v1",
                                         {{"API_KEY", "k"},
                                          {"API_BASE", "b"},
                                          {"MODEL_NAME", "m"},
                                          {"MODEL_PROVIDER", "p"},
                                          {"X", "y"}}};
  auto prepare = [&](RequestContext* c) -> asio::awaitable<Result<agent::AgentBinding>> {
    const activator::Parameters none;
    co_return co_await control.prepare_binding(*c, scope, five, none);
  };
  RequestContext writer(10s);
  EXPECT_EQ(runner.run(prepare(&writer)).error(),
            Error(ErrorKind::Invalid, "invalid private model configuration"));
  EXPECT_EQ(activator->prepares.load(), 0);
  EXPECT_TRUE(writer.progress().may_have_written());
}

}  // namespace
}  // namespace qor::agent_api::local
