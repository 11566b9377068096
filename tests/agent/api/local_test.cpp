// The in-process control over the process's real activator and agent state
// on the test Redis, with the environment side in memory: publishing,
// listing, the binding's life and the deletion protocol with its failure
// paths, the managed service's activations of several bindings at once, and
// the embedded stack's connect.

#include "agent/api/local.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "agent/api/managed.hpp"
#include "agent/store/redis_store.hpp"
#include "agent/store/state.hpp"
#include "testing/coroutine/framed.hpp"
#include "testing/timeout/factor.hpp"
#include "tests/agent/api/fixtures.hpp"
#include "tests/agent/api/request_peer.hpp"
#include "tests/agent/api/runner.hpp"
#include "tests/agent/store/store_env.hpp"

namespace qor::agent_api::local {
namespace {

namespace asio = boost::asio;
namespace env = agent::activator;
namespace store = agent::store;
using namespace std::chrono_literals;
using agent::Error;
using agent::ErrorKind;
using store::test::cmd;
using store::test::raw;
using store::test::unique_namespace;

// Environments in memory; a create of an existing id joins it.
class MemoryEnvironment : public env::Environment {
 public:
  env::EnvironmentStatus validate_execution(const env::ExecutionSpec&) const override {
    if (refuse) return std::unexpected(*refuse);
    return {};
  }
  asio::awaitable<env::EnvironmentResult<env::EnvironmentObservation>> create(
      const env::CreateEnvironment& request) override {
    if (on_create) co_await on_create();
    std::lock_guard lock(mutex);
    ++creates;
    last_deadline_ms = request.deadline_ms;
    auto [it, fresh] = environments.try_emplace(
        request.id, env::EnvironmentObservation{request.id, request.tenant,
                                                env::EnvironmentState::Running, true});
    (void)fresh;
    co_return it->second;
  }
  asio::awaitable<env::EnvironmentResult<std::optional<env::EnvironmentObservation>>> get(
      std::string, std::string id) override {
    std::lock_guard lock(mutex);
    ++gets;
    std::optional<env::EnvironmentObservation> out;
    if (auto it = environments.find(id); it != environments.end()) out = it->second;
    co_return out;
  }
  asio::awaitable<env::EnvironmentResult<env::EnvironmentObservation>> remove(
      std::string tenant, std::string id) override {
    if (on_remove) co_await on_remove();
    std::lock_guard lock(mutex);
    removed.push_back(id);
    if (remove_error) co_return std::unexpected(*remove_error);
    auto it = environments.find(id);
    if (it == environments.end()) co_return std::unexpected(env::EnvironmentError::not_found());
    if (keep_on_delete) co_return it->second;  // answered, but still running
    environments.erase(it);
    env::EnvironmentObservation gone{id, answer_tenant.value_or(tenant),
                                     env::EnvironmentState::Deleted, false};
    co_return gone;
  }

  std::mutex mutex;
  std::map<std::string, env::EnvironmentObservation> environments;
  std::optional<env::EnvironmentError> refuse;
  std::optional<env::EnvironmentError> remove_error;
  bool keep_on_delete = false;
  std::optional<std::string> answer_tenant;
  // Runs at the start of every remove: a concurrent writer's turn.
  std::function<asio::awaitable<void>()> on_remove;
  // Runs at the start of every create.
  std::function<asio::awaitable<void>()> on_create;
  std::vector<std::string> removed;
  std::optional<std::uint64_t> last_deadline_ms;
  int creates = 0;
  int gets = 0;
};

// The Redis repository with a concurrent writer: before a commit that the
// hook selects, the hook writes through the same Redis (as another process
// would), so the commit's revision checks meet a real change. Counts the
// commits it forwards.
class ContendedRepository final : public store::Repository {
 public:
  explicit ContendedRepository(std::shared_ptr<store::RedisRepository> inner)
      : inner_(std::move(inner)) {}

  asio::awaitable<store::Result<std::optional<store::Record>>> get(const store::Key& key) override {
    co_return co_await inner_->get(key);
  }
  asio::awaitable<store::Result<bool>> commit(const store::Transaction& tx) override {
    ++commits;
    if (before_commit) co_await before_commit(tx);
    co_return co_await inner_->commit(tx);
  }
  asio::awaitable<store::Result<std::vector<store::PageEntry>>> page(
      const store::Index& index, std::optional<std::string> after, std::uint64_t limit) override {
    co_return co_await inner_->page(index, std::move(after), limit);
  }

  std::function<asio::awaitable<void>(const store::Transaction&)> before_commit;
  std::atomic<int> commits{0};

 private:
  std::shared_ptr<store::RedisRepository> inner_;
};

class LocalControlTest : public ::testing::Test {
 protected:
  LocalControlTest()
      : redis(std::make_shared<store::RedisRepository>(
            store::RedisRepository::lazy(qor::testing::redis_url(), unique_namespace(), 5s, 16)
                .value())),
        repo(std::make_shared<ContendedRepository>(redis)),
        activator(std::make_shared<env::Activator>(
            store::AgentState(repo).with_credential_key(transport::Secret(std::string(32, 'k'))),
            environment)),
        control(activator) {}

  // Stores a binding record (and a launch record) as the state store would,
  // bypassing the contended repository.
  agent::AgentBinding seed(const agent::Scope& scope, bool with_launch = true,
                           agent::BindingPhase phase = agent::BindingPhase::Active) {
    auto binding = test::sample_binding(scope);
    binding.generation = "gen-" + scope.binding_id;
    binding.environment_id = "env-" + scope.binding_id;
    binding.phase = phase;
    std::vector<store::Check> checks;
    std::vector<store::Put> puts;
    auto key = store::binding_key(scope).value();
    checks.push_back({key, std::nullopt});
    puts.push_back(store::put(key, binding));
    if (with_launch) {
      auto launch = store::launch_key(scope).value();
      checks.push_back({launch, std::nullopt});
      puts.push_back(store::put(launch, std::string_view("sealed")));
    }
    EXPECT_TRUE(commit_now(store::Transaction::make(std::move(checks), std::move(puts)).value()));
    return binding;
  }
  // Overwrites the binding record whatever it holds, as another writer would.
  static asio::awaitable<void> overwrite(std::shared_ptr<store::RedisRepository> redis,
                                         agent::AgentBinding binding) {
    auto key = store::binding_key(binding.scope).value();
    auto current = co_await redis->get(key);
    std::vector<store::Check> checks;
    checks.push_back({key, current && *current ? std::optional((*current)->revision)
                                               : std::optional<store::Revision>()});
    std::vector<store::Put> puts;
    puts.push_back(store::put(key, binding));
    auto applied = co_await redis->commit(
        store::Transaction::make(std::move(checks), std::move(puts)).value());
    EXPECT_TRUE(applied.value_or(false));
  }
  static asio::awaitable<agent::AgentBinding> read_binding(
      std::shared_ptr<store::RedisRepository> redis, agent::Scope scope) {
    auto found = co_await redis->get(store::binding_key(scope).value());
    co_return agent::binding_from_value(found.value().value().value).value();
  }
  static asio::awaitable<store::Result<bool>> commit_on(
      std::shared_ptr<store::RedisRepository> redis, store::Transaction tx) {
    co_return co_await redis->commit(tx);
  }
  bool commit_now(store::Transaction tx) {
    return runner.run(commit_on(redis, std::move(tx))).value_or(false);
  }
  static asio::awaitable<store::Result<std::optional<store::Record>>> get_on(
      std::shared_ptr<store::RedisRepository> redis, store::Key key) {
    co_return co_await redis->get(key);
  }
  std::optional<store::Record> record(const store::Key& key) {
    return runner.run(get_on(redis, key)).value();
  }
  std::optional<agent::AgentBinding> stored_binding(const agent::Scope& scope) {
    auto found = record(store::binding_key(scope).value());
    if (!found) return std::nullopt;
    return agent::binding_from_value(found->value).value();
  }

  // The control takes its arguments by reference: they live in the frames.
  asio::awaitable<Result<void>> publish_on(RequestContext* context, std::string tenant,
                                           agent::TemplateVersion tv) {
    co_return co_await control.publish(*context, tenant, tv);
  }
  Result<void> publish(const agent::TemplateVersion& tv, std::string tenant = "tenant-a") {
    RequestContext context(qor::testing::scaled(10s));
    auto r = runner.run(publish_on(&context, std::move(tenant), tv));
    EXPECT_TRUE(context.progress().may_have_written());
    return r;
  }
  asio::awaitable<Result<activator::BindingPage>> list_on(RequestContext* context,
                                                          activator::BindingList query) {
    co_return co_await control.list_bindings(*context, query);
  }
  Result<activator::BindingPage> list(activator::BindingList query) {
    RequestContext context(qor::testing::scaled(10s));
    auto r = runner.run(list_on(&context, std::move(query)));
    EXPECT_FALSE(context.progress().may_have_written());
    return r;
  }
  asio::awaitable<Result<void>> remove_on(RequestContext* context, agent::Scope scope) {
    co_return co_await control.delete_binding(*context, scope);
  }
  Result<void> remove(const agent::Scope& scope) {
    RequestContext context(qor::testing::scaled(10s));
    auto r = runner.run(remove_on(&context, scope));
    EXPECT_TRUE(context.progress().may_have_written());
    return r;
  }
  asio::awaitable<Result<agent::AgentBinding>> prepare_on(agent::Scope scope,
                                                          agent::launch::LaunchConfig launch) {
    RequestContext context(qor::testing::scaled(10s));
    const activator::Parameters none;
    co_return co_await control.prepare_binding(context, scope, launch, none);
  }
  Result<agent::AgentBinding> prepare(const agent::Scope& scope) {
    agent::launch::LaunchConfig launch;
    launch.credential_version = "v1";
    launch.env["MODEL_NAME"] = "m";
    return runner.run(prepare_on(scope, launch));
  }
  asio::awaitable<Result<activator::Target>> activate_on(RequestContext* context,
                                                         agent::Scope scope) {
    const std::optional<std::string> expected;
    co_return co_await control.activate(*context, scope, expected);
  }
  Result<activator::Target> activate(const agent::Scope& scope) {
    RequestContext context(qor::testing::scaled(10s));
    return runner.run(activate_on(&context, scope));
  }
  asio::awaitable<Result<agent::AgentBinding>> binding_on(RequestContext* context,
                                                          agent::Scope scope) {
    co_return co_await control.binding(*context, scope);
  }
  Result<agent::AgentBinding> binding(const agent::Scope& scope) {
    RequestContext context(qor::testing::scaled(10s));
    auto r = runner.run(binding_on(&context, scope));
    EXPECT_FALSE(context.progress().may_have_written());
    return r;
  }

  test::Runner runner;
  std::shared_ptr<store::RedisRepository> redis;
  std::shared_ptr<ContendedRepository> repo;
  std::shared_ptr<MemoryEnvironment> environment = std::make_shared<MemoryEnvironment>();
  std::shared_ptr<env::Activator> activator;
  LocalControl control;
};

TEST_F(LocalControlTest, PublishIsIdempotentAndImmutable) {
  const auto tv = test::sample_template();
  ASSERT_TRUE(publish(tv)) << publish(tv).error().display();
  const auto key = store::template_key("tenant-a", tv.name, tv.version).value();
  const auto first = record(key);
  ASSERT_TRUE(first);
  // Again with the same content: accepted, nothing written.
  EXPECT_TRUE(publish(tv));
  EXPECT_EQ(record(key)->revision, first->revision);
  auto changed = tv;
  changed.image = "other-image";
  EXPECT_EQ(publish(changed).error(),
            Error(ErrorKind::Conflict, "template versions are immutable"));
  EXPECT_EQ(record(key)->revision, first->revision);

  // The environment check comes first, then the tenant, then the template.
  EXPECT_EQ(publish(tv, "").error(),
            Error(ErrorKind::Invalid,
                  "tenant must be nonempty, at most 512 bytes and contain no control characters"));
  environment->refuse = env::EnvironmentError::unsupported("runtime not offered");
  EXPECT_EQ(publish(tv, "").error(), Error(ErrorKind::Unsupported, "runtime not offered"));
  auto other = test::sample_template("coder", "3.0");
  EXPECT_EQ(publish(other).error(), Error(ErrorKind::Unsupported, "runtime not offered"));
  EXPECT_FALSE(record(store::template_key("tenant-a", "coder", "3.0").value()));
  environment->refuse.reset();
  auto broken = tv;
  broken.version = "9";
  broken.image = "";
  auto refused = publish(broken);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Invalid);
}

TEST_F(LocalControlTest, ListsPageByPage) {
  ASSERT_TRUE(publish(test::sample_template()));
  ASSERT_TRUE(publish(test::sample_template("coder", "2.2")));
  for (const char* id : {"a", "b", "c"}) seed(test::sample_scope(id));
  activator::BindingList query{"tenant-a", "coder", "2.1", 3, std::nullopt};
  auto page = list(query);
  ASSERT_TRUE(page) << page.error().display();
  EXPECT_EQ(page->bindings.size(), 3u);
  EXPECT_FALSE(page->next_page_token);  // ends exactly at the last binding

  seed(test::sample_scope("d"));
  page = list(query);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->bindings.size(), 3u);
  ASSERT_TRUE(page->next_page_token);
  EXPECT_EQ(page->bindings[0].scope.binding_id, "a");
  query.page_token = page->next_page_token;
  auto next = list(query);
  ASSERT_TRUE(next) << next.error().display();
  ASSERT_EQ(next->bindings.size(), 1u);
  EXPECT_EQ(next->bindings[0].scope.binding_id, "d");
  EXPECT_FALSE(next->next_page_token);

  // A token does not need its last binding to exist any more.
  activator::BindingList small{"tenant-a", "coder", "2.1", 1, std::nullopt};
  auto one = list(small);
  ASSERT_TRUE(one && one->next_page_token);
  ASSERT_TRUE(remove(test::sample_scope("a")));
  small.page_token = one->next_page_token;
  auto after_gone = list(small);
  ASSERT_TRUE(after_gone);
  EXPECT_EQ(after_gone->bindings.at(0).scope.binding_id, "b");
}

TEST_F(LocalControlTest, BadTokensAndQueries) {
  ASSERT_TRUE(publish(test::sample_template()));
  ASSERT_TRUE(publish(test::sample_template("coder", "2.2")));
  for (const char* id : {"a", "b"}) seed(test::sample_scope(id));
  activator::BindingList query{"tenant-a", "coder", "2.1", 1, std::nullopt};
  auto page = list(query);
  ASSERT_TRUE(page && page->next_page_token);
  const std::string token = *page->next_page_token;

  const Error invalid_token(ErrorKind::Invalid, "invalid page token");
  const Error other_scope(ErrorKind::Invalid, "page token does not match query scope");
  for (const std::string& bad :
       {token + "=", std::string(), std::string("e30"), token + "!", token.substr(1)}) {
    query.page_token = bad;
    EXPECT_EQ(list(query).error(), invalid_token) << bad;
  }
  // Made for another version of the template.
  activator::BindingList other = query;
  other.version = "2.2";
  other.page_token = token;
  EXPECT_EQ(list(other).error(), other_scope);
  // A cursor whose "after" is not a binding key.
  query.page_token = store::PageCursor{"tenant-a", "coder", "2.1", "template:00"}.to_token();
  EXPECT_EQ(list(query).error(), other_scope);

  query.page_token = std::string(16385, 'A');
  EXPECT_EQ(list(query).error(),
            Error(ErrorKind::Invalid, "invalid AgentBinding page size or token"));
  query.page_token.reset();
  query.page_size = 101;
  EXPECT_EQ(list(query).error(),
            Error(ErrorKind::Invalid, "invalid AgentBinding page size or token"));
  // A version never published, whatever the index holds.
  seed(agent::Scope{"tenant-a", "coder", "9.9", "x"});
  EXPECT_EQ(list(activator::BindingList{"tenant-a", "coder", "9.9", 10, std::nullopt}).error(),
            Error::not_found());
}

TEST_F(LocalControlTest, IndexEntriesOfOtherBindingsAreStoredStateFaults) {
  ASSERT_TRUE(publish(test::sample_template()));
  // A record under this version's key that holds a binding of another version.
  auto binding = test::sample_binding(agent::Scope{"tenant-a", "coder", "2.0", "z"});
  std::vector<store::Check> checks;
  std::vector<store::Put> puts;
  auto key = store::binding_key(test::sample_scope("z")).value();
  checks.push_back({key, std::nullopt});
  puts.push_back(store::put(key, binding));
  ASSERT_TRUE(commit_now(store::Transaction::make(std::move(checks), std::move(puts)).value()));
  EXPECT_EQ(list(activator::BindingList{"tenant-a", "coder", "2.1", 10, std::nullopt}).error(),
            Error(ErrorKind::Unavailable, "invalid stored Agent state"));
}

TEST_F(LocalControlTest, BindingLife) {
  const auto scope = test::sample_scope();
  const auto tv = test::sample_template();

  // The environment side refuses the template: its error, and nothing stored.
  environment->refuse = env::EnvironmentError::unsupported("no such runtime");
  EXPECT_EQ(publish(tv), std::unexpected(Error(ErrorKind::Unsupported, "no such runtime")));
  EXPECT_EQ(prepare(scope), std::unexpected(Error::not_found()));
  environment->refuse.reset();
  ASSERT_TRUE(publish(tv));

  auto prepared = prepare(scope);
  ASSERT_TRUE(prepared.has_value()) << prepared.error();
  EXPECT_EQ(environment->creates, 0);  // preparing runs nothing

  auto target = activate(scope);
  ASSERT_TRUE(target.has_value()) << target.error();
  EXPECT_EQ(target->binding, *prepared);
  EXPECT_EQ(target->service, tv.service);
  EXPECT_EQ(environment->creates, 1);
  const int gets = environment->gets;
  ASSERT_TRUE(activate(scope).has_value());
  EXPECT_EQ(environment->gets, gets);  // served from the activation cache

  // The environment answers but is still there: the binding stays deleting,
  // cannot be activated, and a later deletion finishes once it is gone.
  environment->keep_on_delete = true;
  EXPECT_EQ(remove(scope),
            std::unexpected(
                Error(ErrorKind::OutcomeUnknown,
                      "Platform has not confirmed deletion; retry this AgentBinding deletion")));
  EXPECT_EQ(binding(scope)->phase, agent::BindingPhase::Deleting);
  EXPECT_EQ(activate(scope), std::unexpected(Error(ErrorKind::Conflict, "binding is deleting")));
  environment->keep_on_delete = false;
  const int commits = repo->commits;
  ASSERT_TRUE(remove(scope).has_value());
  // Phase one was not written again: the one commit is the removal.
  EXPECT_EQ(repo->commits.load(), commits + 1);
  EXPECT_TRUE(environment->environments.empty());
  EXPECT_EQ(binding(scope), std::unexpected(Error::not_found()));
  EXPECT_FALSE(record(store::launch_key(scope).value()));
  EXPECT_EQ(environment->removed,
            (std::vector<std::string>{prepared->environment_id, prepared->environment_id}));
  EXPECT_EQ(remove(scope), std::unexpected(Error::not_found()));

  // A new life: new generation, new environment.
  auto again = activate(scope);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_NE(again->binding.generation, prepared->generation);
  EXPECT_EQ(environment->creates, 2);

  // A deletion answered for another tenant is refused, and nothing removed.
  environment->answer_tenant = "tenant-b";
  EXPECT_EQ(remove(scope), std::unexpected(Error(ErrorKind::Unavailable,
                                                 "Environment response identity mismatch")));
  EXPECT_EQ(binding(scope)->phase, agent::BindingPhase::Deleting);
}

TEST_F(LocalControlTest, DeletionCases) {
  // Never existed: NotFound, nothing asked of the environment.
  EXPECT_EQ(remove(test::sample_scope("never")).error(), Error::not_found());
  EXPECT_TRUE(environment->removed.empty());

  // Without a launch record, and with its environment already gone.
  const auto lone = test::sample_scope("lone");
  seed(lone, false);
  EXPECT_TRUE(remove(lone));
  EXPECT_FALSE(stored_binding(lone));

  // An environment error passes through and leaves the binding "deleting".
  const auto failing = test::sample_scope("failing");
  seed(failing);
  environment->remove_error = env::EnvironmentError::unavailable("node away");
  EXPECT_EQ(remove(failing).error(), Error(ErrorKind::Unavailable, "node away"));
  EXPECT_EQ(stored_binding(failing)->phase, agent::BindingPhase::Deleting);
  environment->remove_error.reset();
  EXPECT_TRUE(remove(failing));
  EXPECT_FALSE(record(store::launch_key(failing).value()));

  // A bad scope still marks the write progress.
  RequestContext context(qor::testing::scaled(10s));
  agent::Scope bad = lone;
  bad.binding_id = "\n";
  auto r = runner.run(remove_on(&context, bad));
  EXPECT_EQ(r.error().kind(), ErrorKind::Invalid);
  EXPECT_TRUE(context.progress().may_have_written());
}

// The failure paths of the deletion protocol, each met by a real concurrent
// write to the same Redis at the moment it matters.
TEST_F(LocalControlTest, DeletionLosesToConcurrentWriters) {
  {  // Every marking commit finds the record rewritten: 32 attempts, then contention.
    const auto scope = test::sample_scope("busy");
    const auto binding = seed(scope);
    int rewrites = 0;
    repo->before_commit = [&](const store::Transaction&) -> asio::awaitable<void> {
      ++rewrites;
      co_await overwrite(redis, binding);
    };
    const int before = repo->commits;
    EXPECT_EQ(remove(scope).error(), Error(ErrorKind::Conflict, "binding deletion contention"));
    EXPECT_EQ(repo->commits - before, 32);
    EXPECT_EQ(rewrites, 32);
    EXPECT_EQ(stored_binding(scope)->phase, agent::BindingPhase::Active);
    EXPECT_TRUE(environment->removed.empty());
    repo->before_commit = nullptr;
  }
  {  // The 32nd attempt applies.
    const auto scope = test::sample_scope("last");
    const auto binding = seed(scope);
    int refusals = 31;
    repo->before_commit = [&](const store::Transaction&) -> asio::awaitable<void> {
      if (refusals-- > 0) co_await overwrite(redis, binding);
    };
    EXPECT_TRUE(remove(scope));
    EXPECT_FALSE(stored_binding(scope));
    repo->before_commit = nullptr;
  }
  {  // Replaced by a newer life while being marked.
    const auto scope = test::sample_scope("reborn");
    auto binding = seed(scope);
    auto newer = binding;
    newer.generation = "gen-next";
    newer.environment_id = "env-next";
    repo->before_commit = [&](const store::Transaction&) -> asio::awaitable<void> {
      co_await overwrite(redis, newer);
    };
    const int before = repo->commits;
    EXPECT_EQ(remove(scope).error(), Error(ErrorKind::Conflict, "binding lifecycle changed"));
    EXPECT_EQ(repo->commits - before, 1);
    EXPECT_EQ(stored_binding(scope), newer);
    repo->before_commit = nullptr;
  }
  {  // The removal loses to a writer after the environment went: no retry,
     // the binding stays "deleting" and a repeat finishes it.
    const auto scope = test::sample_scope("raced");
    seed(scope);
    int removals = 0;
    repo->before_commit = [&](const store::Transaction& tx) -> asio::awaitable<void> {
      if (tx.deletes().empty()) co_return;
      ++removals;
      auto current = co_await read_binding(redis, scope);
      co_await overwrite(redis, current);  // same life, another revision
    };
    EXPECT_EQ(remove(scope).error(), Error(ErrorKind::Conflict, "binding changed during deletion"));
    EXPECT_EQ(removals, 1);
    EXPECT_EQ(stored_binding(scope)->phase, agent::BindingPhase::Deleting);
    EXPECT_TRUE(record(store::launch_key(scope).value()));
    repo->before_commit = nullptr;
    EXPECT_TRUE(remove(scope));
    EXPECT_FALSE(stored_binding(scope));
    EXPECT_FALSE(record(store::launch_key(scope).value()));
  }
  {  // While the environment is deleted, the record is made to name another
     // environment: the removal refuses it and leaves it in place.
    const auto scope = test::sample_scope("moved");
    seed(scope);
    environment->on_remove = [&]() -> asio::awaitable<void> {
      auto current = co_await read_binding(redis, scope);
      current.environment_id = "env-elsewhere";
      co_await overwrite(redis, current);
    };
    EXPECT_EQ(remove(scope).error(),
              Error(ErrorKind::Conflict, "binding deletion identity mismatch"));
    environment->on_remove = nullptr;
    EXPECT_EQ(stored_binding(scope)->environment_id, "env-elsewhere");
    EXPECT_TRUE(record(store::launch_key(scope).value()));
  }
  {  // A new life made while the old one's environment is deleted is left alone.
    const auto scope = test::sample_scope("successor");
    seed(scope);
    agent::AgentBinding successor;
    environment->on_remove = [&]() -> asio::awaitable<void> {
      successor = co_await read_binding(redis, scope);
      successor.generation = "gen-next-life";
      successor.phase = agent::BindingPhase::Active;
      co_await overwrite(redis, successor);
    };
    auto removed = remove(scope);
    EXPECT_TRUE(removed) << removed.error();
    environment->on_remove = nullptr;
    EXPECT_EQ(stored_binding(scope), successor);
  }
}

TEST_F(LocalControlTest, ReadsLeaveProgressAndActivationGetsTheDeadline) {
  ASSERT_TRUE(publish(test::sample_template()));
  const auto scope = test::sample_scope();
  EXPECT_EQ(binding(scope).error(), Error::not_found());

  // An expired request still activates with a deadline of now.
  auto expired = request::RequestContextPeer::context_until(RequestContext::clock::now() - 1s);
  const auto before = agent::unix_time_millis().value();
  auto activated = runner.run(activate_on(&expired, scope));
  const auto after = agent::unix_time_millis().value();
  EXPECT_TRUE(expired.progress().may_have_written());
  ASSERT_TRUE(activated) << activated.error();
  ASSERT_TRUE(environment->last_deadline_ms);
  EXPECT_GE(*environment->last_deadline_ms, before);
  EXPECT_LE(*environment->last_deadline_ms, after);

  // A launch configuration refused before any lookup, write progress marked.
  const agent::launch::LaunchConfig five{"v1",
                                         {{"API_KEY", "k"},
                                          {"API_BASE", "b"},
                                          {"MODEL_NAME", "m"},
                                          {"MODEL_PROVIDER", "p"},
                                          {"X", "y"}}};
  auto refused = runner.run(prepare_on(test::sample_scope("five"), five));
  EXPECT_EQ(refused.error(), Error(ErrorKind::Invalid, "invalid private model configuration"));
  EXPECT_FALSE(stored_binding(test::sample_scope("five")));
}

// Two bindings of one template version resolved at the same moment, as two
// users' first requests are: each gets its own binding and environment. The
// activations that go one at a time are those of one binding, never of one
// template. The two creates meet at the environment (each waits there for
// the other), so both activations are under way at once in every round.
TEST_F(LocalControlTest, BindingsOfOneTemplateActivatedAtOnceEachGetTheirOwn) {
  ASSERT_TRUE(publish(test::sample_template()));
  managed::ManagedService service(std::make_shared<LocalControl>(activator), runner.executor());

  struct Meeting {
    std::atomic<int> arrived{0};
    std::atomic<bool> all{false};
  };
  auto meeting = std::make_shared<Meeting>();
  // The bound only lets a lone create go on when the other never comes.
  environment->on_create = [&meeting]() -> asio::awaitable<void> {
    const auto round = meeting;
    if (++round->arrived == 2) round->all = true;
    asio::steady_timer poll(co_await asio::this_coro::executor);
    const auto until = std::chrono::steady_clock::now() + qor::testing::scaled(5s);
    while (!round->all && std::chrono::steady_clock::now() < until) {
      poll.expires_after(1ms);
      auto [ec] = co_await poll.async_wait(asio::as_tuple(asio::use_awaitable));
      (void)ec;
    }
  };
  auto resolve = [&service](RequestContext* context,
                            agent::Scope scope) -> asio::awaitable<Result<managed::Resolved>> {
    auto resolving = service.resolve(*context, scope, agent::Protocol::Http, 8080);
    co_return co_await context->run(std::move(resolving));
  };

  constexpr int kRounds = 5;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    meeting = std::make_shared<Meeting>();
    const int creates = environment->creates;
    const agent::Scope scopes[] = {test::sample_scope("r" + std::to_string(round) + "-a"),
                                   test::sample_scope("r" + std::to_string(round) + "-b")};
    std::unique_ptr<RequestContext> contexts[] = {
        std::make_unique<RequestContext>(qor::testing::scaled(30s)),
        std::make_unique<RequestContext>(qor::testing::scaled(30s))};
    std::promise<Result<managed::Resolved>> done[2];
    for (int i = 0; i < 2; ++i) {
      asio::co_spawn(runner.executor(), qor::testing::framed(resolve, contexts[i].get(), scopes[i]),
                     [&promise = done[i]](std::exception_ptr, Result<managed::Resolved> r) {
                       promise.set_value(std::move(r));
                     });
    }
    std::set<std::string> environments;
    for (int i = 0; i < 2; ++i) {
      const auto r = done[i].get_future().get();
      ASSERT_TRUE(r.has_value()) << scopes[i].binding_id << ": " << r.error();
      EXPECT_EQ(r->target.binding.scope, scopes[i]);
      EXPECT_EQ(r->port, 8080);
      ASSERT_FALSE(r->target.binding.environment_id.empty());
      environments.insert(r->target.binding.environment_id);
    }
    EXPECT_TRUE(meeting->all) << "the two activations were never under way at once";
    EXPECT_EQ(environments.size(), 2u);
    std::lock_guard lock(environment->mutex);
    EXPECT_EQ(environment->creates, creates + 2);
    for (const auto& id : environments) EXPECT_TRUE(environment->environments.contains(id)) << id;
  }
  environment->on_create = nullptr;
}

// The embedded stack's connect: the schema marker created once, a foreign
// one never overwritten, and the credential key file read.
TEST(LocalControlConnect, ChecksTheStoreAndTheCredentialKey) {
  test::Runner runner;
  auto environment = std::make_shared<MemoryEnvironment>();
  const auto url = qor::testing::redis_url();
  auto connect = [&](std::string ns) {
    agent::config::EmbeddedActivatorConfig embedded;
    embedded.redis_url = url;
    embedded.namespace_ = std::move(ns);
    return runner.run(LocalControl::connect(embedded, environment));
  };
  ::unsetenv("QOR_CREDENTIAL_KEY_FILE");

  const auto fresh = unique_namespace();
  ASSERT_TRUE(connect(fresh).has_value());
  EXPECT_EQ(raw(url, cmd("GET", "qor:v2:" + fresh + ":schema")),
            net::redis::Reply::string("binding-index-v1"));
  EXPECT_TRUE(connect(fresh).has_value());

  const auto foreign = unique_namespace();
  raw(url, cmd("SET", "qor:v2:" + foreign + ":schema", "binding-index-v0"));
  auto refused = connect(foreign);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "Invalid(\"Agent state schema initialization conflict\")");
  EXPECT_EQ(raw(url, cmd("GET", "qor:v2:" + foreign + ":schema")),
            net::redis::Reply::string("binding-index-v0"));

  EXPECT_EQ(connect("bad namespace").error(),
            Error(ErrorKind::Invalid, "invalid namespace, timeout or Redis concurrency budget"));

  const std::string key_file = ::testing::TempDir() + "/agentwire-credential-key";
  std::ofstream(key_file) << "not hex\n";
  ::setenv("QOR_CREDENTIAL_KEY_FILE", key_file.c_str(), 1);
  EXPECT_EQ(connect(fresh).error(),
            Error(ErrorKind::Invalid, "credential key must be 64 hex characters"));
  std::ofstream(key_file) << std::string(64, 'a') << "\n";
  EXPECT_TRUE(connect(fresh).has_value());
  ::unsetenv("QOR_CREDENTIAL_KEY_FILE");
}

}  // namespace
}  // namespace qor::agent_api::local
