#include "agent/activator/activator.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

#include "agent/store/redis_store.hpp"
#include "testing/timeout/factor.hpp"
#include "tests/agent/activator/activator_peer.hpp"
#include "tests/agent/store/memory_repository.hpp"
#include "tests/agent/store/store_env.hpp"

namespace qor::agent::activator {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using store::test::pause_for;

// Counts every repository call, so a test can show that a path made none.
class CountingRepository : public store::Repository {
 public:
  explicit CountingRepository(std::shared_ptr<store::Repository> inner)
      : inner_(std::move(inner)) {}
  asio::awaitable<store::Result<std::optional<store::Record>>> get(const store::Key& key) override {
    ++calls;
    co_return co_await inner_->get(key);
  }
  asio::awaitable<store::Result<bool>> commit(const store::Transaction& transaction) override {
    ++calls;
    co_return co_await inner_->commit(transaction);
  }
  asio::awaitable<store::Result<std::vector<store::PageEntry>>> page(
      const store::Index& index, std::optional<std::string> after, std::uint64_t limit) override {
    ++calls;
    co_return co_await inner_->page(index, std::move(after), limit);
  }
  std::atomic<int> calls{0};

 private:
  std::shared_ptr<store::Repository> inner_;
};

// An environment side in memory that counts its calls. A create of an id that
// exists joins it, as the request id of a repeated create does.
class FakeEnvironment : public Environment {
 public:
  EnvironmentStatus validate_execution(const ExecutionSpec& spec) const override {
    ++validations;
    // Overlapping activations validate on different threads at once.
    std::lock_guard lock(spec_mutex);
    last_spec = spec;
    if (refuse) return std::unexpected(*refuse);
    return {};
  }
  asio::awaitable<EnvironmentResult<EnvironmentObservation>> create(
      const CreateEnvironment& request) override {
    ++creates;
    if (create_hook) co_await create_hook();
    std::lock_guard lock(mutex);
    auto [it, fresh] =
        environments.try_emplace(request.id, observation_for(request.tenant, request.id));
    (void)fresh;
    co_return it->second;
  }
  asio::awaitable<EnvironmentResult<std::optional<EnvironmentObservation>>> get(
      std::string tenant, std::string id) override {
    ++gets;
    std::optional<EnvironmentObservation> out;
    {
      std::lock_guard lock(mutex);
      auto it = environments.find(id);
      if (it != environments.end()) out = it->second;
    }
    (void)tenant;
    // Answers only once `get_barrier` gets have read (at most about 5 s), so
    // that overlapping activations all see the same state.
    for (int i = 0; i < qor::testing::scaled(500) && gets < get_barrier; ++i)
      co_await pause_for(10ms);
    co_return out;
  }
  asio::awaitable<EnvironmentResult<EnvironmentObservation>> remove(std::string tenant,
                                                                    std::string id) override {
    ++removes;
    std::lock_guard lock(mutex);
    if (environments.erase(id) == 0) co_return std::unexpected(EnvironmentError::not_found());
    EnvironmentObservation gone{id, tenant, EnvironmentState::Deleted, false};
    co_return gone;
  }

  EnvironmentObservation observation_for(const std::string& tenant, const std::string& id) const {
    return EnvironmentObservation{id, tenant, state, state == EnvironmentState::Running};
  }
  int io() const { return gets + creates + removes; }

  mutable std::atomic<int> validations{0};
  std::atomic<int> gets{0};
  std::atomic<int> creates{0};
  std::atomic<int> removes{0};
  mutable std::mutex spec_mutex;
  mutable ExecutionSpec last_spec;
  std::optional<EnvironmentError> refuse;
  EnvironmentState state = EnvironmentState::Running;
  int get_barrier = 0;
  std::function<asio::awaitable<void>()> create_hook;
  std::mutex mutex;
  std::map<std::string, EnvironmentObservation> environments;
};

constexpr std::string_view kTemplate =
    R"({"name":"agent","version":"1","image":"img","isolation_runtime":"rt","env":{"MODEL_NAME":"t"},"resources":{"cpu_millis":500,"memory_mib":256},"service":[{"protocol":"http","port":8080}]})";

// The activator over the agent state on the test Redis, in a namespace of
// its own, with a hand-driven monotonic clock.
struct Fixture {
  store::test::Runner runner;
  std::shared_ptr<CountingRepository> repo =
      std::make_shared<CountingRepository>(std::make_shared<store::RedisRepository>(
          store::RedisRepository::lazy(qor::testing::redis_url(), store::test::unique_namespace(),
                                       5s, 64)
              .value()));
  std::shared_ptr<FakeEnvironment> env = std::make_shared<FakeEnvironment>();
  std::shared_ptr<base::MonotonicInstant> now =
      std::make_shared<base::MonotonicInstant>(std::chrono::steady_clock::now());
  Activator activator{store::AgentState(repo), env, [n = now] { return *n; }};

  Fixture() {
    auto published =
        runner.run<store::Result<void>>([this]() -> asio::awaitable<store::Result<void>> {
          co_return co_await activator.state().publish("t",
                                                       read_template_version(kTemplate).value());
        });
    EXPECT_TRUE(published.has_value());
  }

  static Scope scope(std::string id = "b1") { return Scope{"t", "agent", "1", std::move(id)}; }

  AgentResult<Target> activate(Scope s, std::optional<std::string> expected = std::nullopt,
                               bool bypass = false) {
    return runner.run<AgentResult<Target>>([&]() -> asio::awaitable<AgentResult<Target>> {
      co_return co_await activator.activate_with_cache(s, expected, bypass, std::nullopt);
    });
  }
  std::optional<AgentBinding> stored(Scope s) {
    return runner.run<std::optional<AgentBinding>>(
        [&]() -> asio::awaitable<std::optional<AgentBinding>> {
          auto got = co_await activator.state().binding(s);
          EXPECT_TRUE(got.has_value());
          co_return got.has_value() ? *got : std::nullopt;
        });
  }
};

TEST(ActivatorTest, CreatesBindingAndEnvironmentThenServesHitsWithoutIo) {
  Fixture f;
  auto first = f.activate(Fixture::scope());
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first->binding.environment_id, "qor-" + first->binding.generation);
  EXPECT_EQ(first->service.size(), 1u);
  EXPECT_EQ(f.env->creates, 1);
  EXPECT_EQ(f.env->environments.count(first->binding.environment_id), 1u);
  EXPECT_EQ(f.stored(Fixture::scope()), first->binding);

  const int store_calls = f.repo->calls;
  const int env_io = f.env->io();
  const int validations = f.env->validations;
  *f.now += 17999s;
  auto second = f.activate(Fixture::scope(), first->binding.generation);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(f.repo->calls, store_calls);
  EXPECT_EQ(f.env->io(), env_io);
  EXPECT_EQ(f.env->validations, validations);

  // The hit refreshed the entry; once left alone for 18000 s it is not served.
  *f.now += 17999s;
  ASSERT_TRUE(f.activate(Fixture::scope()).has_value());
  EXPECT_EQ(f.env->io(), env_io);
  *f.now += 18000s;
  ASSERT_TRUE(f.activate(Fixture::scope()).has_value());
  EXPECT_EQ(f.env->gets, 2);
  EXPECT_EQ(f.env->creates, 1);

  // bypasscache runs the full activation although an entry is cached.
  ASSERT_TRUE(f.activate(Fixture::scope(), std::nullopt, true).has_value());
  EXPECT_EQ(f.env->gets, 3);
}

TEST(ActivatorTest, ExpectedGenerations) {
  Fixture f;
  // Nothing stored and a generation expected: no binding is created.
  EXPECT_EQ(f.activate(Fixture::scope(), "g-old").error(),
            Error(ErrorKind::Conflict, "selected AgentBinding no longer exists"));
  EXPECT_FALSE(f.stored(Fixture::scope()).has_value());

  auto first = f.activate(Fixture::scope()).value();
  const int gets = f.env->gets;
  // Another generation than the cached one is a miss: the stored binding
  // decides, and it is of the cached generation, so this is a conflict...
  EXPECT_EQ(f.activate(Fixture::scope(), "g-other").error(),
            Error(ErrorKind::Conflict, "selected AgentBinding lifecycle changed"));
  EXPECT_EQ(f.env->gets, gets);  // refused before the environment was asked

  // The current generation is cached again before the binding is replaced.
  ASSERT_TRUE(f.activate(Fixture::scope()).has_value());
  // ...but when the binding was replaced by a new generation, the caller that
  // saw the new one is served although the cache held the old one.
  auto replaced = f.runner.run<bool>([&]() -> asio::awaitable<bool> {
    auto deleting = co_await f.activator.state().begin_delete(Fixture::scope());
    if (!deleting) co_return false;
    auto finished = co_await f.activator.state().finish_delete(*deleting);
    co_return finished.has_value();
  });
  ASSERT_TRUE(replaced);
  auto fresh = f.runner.run<store::Result<AgentBinding>>(
      [&]() -> asio::awaitable<store::Result<AgentBinding>> {
        co_return co_await f.activator.state().create_binding(Fixture::scope());
      });
  ASSERT_TRUE(fresh.has_value());
  auto served = f.activate(Fixture::scope(), fresh->generation);
  ASSERT_TRUE(served.has_value()) << served.error();
  EXPECT_EQ(served->binding, *fresh);
}

TEST(ActivatorTest, ObservationStateTable) {
  struct Case {
    EnvironmentState state;
    std::optional<Error> error;  // nullopt: success
  };
  const Error not_ready(ErrorKind::NotReady,
                        "Environment is not ready; retry the same AgentBinding");
  const std::vector<Case> cases = {
      {EnvironmentState::Pending, not_ready},
      {EnvironmentState::Running, std::nullopt},
      {EnvironmentState::Pausing, std::nullopt},
      {EnvironmentState::Paused, std::nullopt},
      {EnvironmentState::Starting, std::nullopt},
      {EnvironmentState::Failed,
       Error(ErrorKind::Conflict, "Environment failed; inspect Platform state")},
      {EnvironmentState::Deleted,
       Error(ErrorKind::Conflict, "Environment was deleted; create a new AgentBinding lifecycle")},
  };
  Fixture f;
  int n = 0;
  for (const auto& c : cases) {
    f.env->state = c.state;
    const auto s = Fixture::scope("b" + std::to_string(n++));
    auto got = f.activate(s);
    const int gets = f.env->gets;
    auto again = f.activate(s);  // cached only on success
    if (c.error) {
      EXPECT_EQ(got, std::unexpected(*c.error)) << to_string(c.state);
      EXPECT_EQ(f.env->gets, gets + 1) << to_string(c.state);
    } else {
      EXPECT_TRUE(got.has_value()) << to_string(c.state);
      EXPECT_EQ(f.env->gets, gets) << to_string(c.state);
    }
  }
  // Running but not ready is not ready either.
  class NotReadyEnv : public FakeEnvironment {};
  f.env->state = EnvironmentState::Running;
  const auto s = Fixture::scope("unready");
  auto made = f.activate(s);
  ASSERT_TRUE(made.has_value());
  f.env->environments[made->binding.environment_id].ready = false;
  EXPECT_EQ(f.activate(s, std::nullopt, true), std::unexpected(not_ready));
}

TEST(ActivatorTest, IdentityMismatchAndEnvironmentErrors) {
  Fixture f;
  auto made = f.activate(Fixture::scope()).value();
  f.env->environments[made.binding.environment_id].tenant = "other";
  EXPECT_EQ(
      f.activate(Fixture::scope(), std::nullopt, true),
      std::unexpected(Error(ErrorKind::Unavailable, "Environment response identity mismatch")));
  f.env->refuse = EnvironmentError::unsupported("nope");
  EXPECT_EQ(f.activate(Fixture::scope(), std::nullopt, true),
            std::unexpected(Error(ErrorKind::Unsupported, "nope")));
  EXPECT_EQ(f.activate(Scope{"t", "agent", "1", ""}).error().kind(), ErrorKind::Invalid);
  EXPECT_EQ(f.activate(Scope{"t", "agent", "9", "b"}), std::unexpected(Error::not_found()));
}

TEST(ActivatorTest, OverlappingActivationsOfOneBindingCreateOneEnvironment) {
  Fixture f;
  ASSERT_TRUE(f.runner.run<bool>([&]() -> asio::awaitable<bool> {
    auto made = co_await f.activator.state().create_binding(Fixture::scope());
    co_return made.has_value();
  }));
  f.env->get_barrier = 4;  // all pass `get` before any creates
  auto ok = f.runner.run<bool>([&]() -> asio::awaitable<bool> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::shared_ptr<std::optional<AgentResult<Target>>>> slots;
    for (int i = 0; i < 4; ++i) {
      slots.push_back(store::test::start(
          ex,
          f.activator.activate_with_cache(Fixture::scope(), std::nullopt, false, std::nullopt)));
    }
    bool settled = co_await store::test::settle(slots[0], slots[1], slots[2], slots[3]);
    for (auto& s : slots) settled = settled && (*s)->has_value();
    co_return settled;
  });
  EXPECT_TRUE(ok);
  EXPECT_EQ(f.env->gets, 4);
  EXPECT_EQ(f.env->creates, 4);
  EXPECT_EQ(f.env->environments.size(), 1u);
  // The last one stored its result: the next call is a hit.
  const int io = f.env->io();
  ASSERT_TRUE(f.activate(Fixture::scope()).has_value());
  EXPECT_EQ(f.env->io(), io);
}

TEST(ActivatorTest, InvalidateDuringActivationKeepsTheResultOutOfTheCache) {
  Fixture f;
  f.env->create_hook = [&]() -> asio::awaitable<void> {
    co_await f.activator.invalidate(Fixture::scope());
  };
  ASSERT_TRUE(f.activate(Fixture::scope()).has_value());
  f.env->create_hook = nullptr;
  const int gets = f.env->gets;
  ASSERT_TRUE(f.activate(Fixture::scope()).has_value());
  EXPECT_EQ(f.env->gets, gets + 1);
}

TEST(ActivatorTest, BindingDeletedDuringCreateLeavesNoEnvironment) {
  Fixture f;
  // The binding is removed while its environment is being created; nothing
  // would ever delete that environment, so the activation does.
  f.env->create_hook = [&]() -> asio::awaitable<void> {
    auto deleting = co_await f.activator.state().begin_delete(Fixture::scope());
    EXPECT_TRUE(deleting.has_value());
    if (deleting) {
      auto finished = co_await f.activator.state().finish_delete(*deleting);
      EXPECT_TRUE(finished.has_value());
    }
  };
  EXPECT_EQ(f.activate(Fixture::scope()), std::unexpected(Error::not_found()));
  EXPECT_TRUE(f.env->environments.empty());
  EXPECT_EQ(f.env->removes, 1);

  // Moved into deletion meanwhile: a change, and no environment either.
  f.env->create_hook = [&]() -> asio::awaitable<void> {
    auto begun = co_await f.activator.state().begin_delete(Fixture::scope("b2"));
    EXPECT_TRUE(begun.has_value());
  };
  EXPECT_EQ(f.activate(Fixture::scope("b2")),
            std::unexpected(Error(ErrorKind::Conflict, "binding changed during activation")));
  EXPECT_TRUE(f.env->environments.empty());
}

TEST(ActivatorTest, LaunchConfigurationEnvReachesTheSpec) {
  Fixture f;
  launch::LaunchConfig launch;
  launch.credential_version = "v1";
  launch.env["MODEL_NAME"] = "m";
  auto prepared =
      f.runner.run<AgentResult<AgentBinding>>([&]() -> asio::awaitable<AgentResult<AgentBinding>> {
        co_return co_await f.activator.prepare_binding(Fixture::scope(), {}, launch);
      });
  // No credential key is installed, so the store refuses to seal it; the
  // environment check ran first with the launch env merged in.
  EXPECT_FALSE(prepared.has_value());
  EXPECT_EQ(f.env->last_spec.env.at("MODEL_NAME"), "m");
}

TEST(ActivatorTest, DeleteBindingRemovesEnvironmentAndRecords) {
  Fixture f;
  auto made = f.activate(Fixture::scope()).value();
  auto deleted = f.runner.run<AgentResult<void>>([&]() -> asio::awaitable<AgentResult<void>> {
    co_return co_await f.activator.delete_binding(Fixture::scope());
  });
  ASSERT_TRUE(deleted.has_value()) << deleted.error();
  EXPECT_TRUE(f.env->environments.empty());
  EXPECT_FALSE(f.stored(Fixture::scope()).has_value());
  // Not served from the cache afterwards: a new lifecycle starts.
  auto again = f.activate(Fixture::scope());
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(again->binding.generation, made.binding.generation);
  EXPECT_EQ(f.runner.run<AgentResult<void>>([&]() -> asio::awaitable<AgentResult<void>> {
    co_return co_await f.activator.delete_binding(Fixture::scope("none"));
  }),
            std::unexpected(Error::not_found()));
}

// The cache at its real capacity: full, it stays at 200000 entries and a
// new scope evicts the least recently used one. The store is in memory here:
// filling the cache takes 200000 full activations.
TEST(ActivatorTest, FullCacheEvictsTheLeastRecentlyUsedScope) {
  store::test::Runner runner;
  auto repo = std::make_shared<store::test::MemoryRepository>();
  auto env = std::make_shared<FakeEnvironment>();
  Activator activator{store::AgentState(repo), env};
  const auto scope = [](std::size_t n) { return Fixture::scope("b" + std::to_string(n)); };

  struct Seen {
    bool filled = false;
    std::size_t full = 0;
    std::size_t after = 0;
    int first_hit_io = -1;    // I/O of re-activating scope 0 (refreshed before the insert)
    int second_miss_io = -1;  // I/O of re-activating scope 1 (evicted)
  };
  auto seen = runner.run<Seen>([&]() -> asio::awaitable<Seen> {
    Seen out;
    auto published =
        co_await activator.state().publish("t", read_template_version(kTemplate).value());
    if (!published) co_return out;
    out.filled = true;
    for (std::size_t n = 0; n < Activator::kCapacity && out.filled; ++n) {
      auto made =
          co_await activator.activate_with_cache(scope(n), std::nullopt, false, std::nullopt);
      out.filled = made.has_value();
    }
    out.full = co_await ActivatorPeer::cached_entries(activator);
    // A hit on the oldest scope makes it the most recent; the new scope then
    // pushes out the next oldest, scope 1.
    auto hit = co_await activator.activate_with_cache(scope(0), std::nullopt, false, std::nullopt);
    out.filled = out.filled && hit.has_value();
    auto fresh = co_await activator.activate_with_cache(scope(Activator::kCapacity), std::nullopt,
                                                        false, std::nullopt);
    out.filled = out.filled && fresh.has_value();
    out.after = co_await ActivatorPeer::cached_entries(activator);
    int io = env->io();
    auto again =
        co_await activator.activate_with_cache(scope(0), std::nullopt, false, std::nullopt);
    out.first_hit_io = again.has_value() ? env->io() - io : -1;
    io = env->io();
    auto evicted =
        co_await activator.activate_with_cache(scope(1), std::nullopt, false, std::nullopt);
    out.second_miss_io = evicted.has_value() ? env->io() - io : -1;
    co_return out;
  });
  ASSERT_TRUE(seen.filled);
  EXPECT_EQ(seen.full, Activator::kCapacity);
  EXPECT_EQ(seen.after, Activator::kCapacity);
  EXPECT_EQ(seen.first_hit_io, 0);
  EXPECT_EQ(seen.second_miss_io, 1);  // one `get`: the environment exists already
}

}  // namespace
}  // namespace qor::agent::activator
