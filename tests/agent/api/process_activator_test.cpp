// The in-process control over the process's real activator and agent state
// on the test Redis, with an environment side in memory: the whole binding
// life (publish, prepare, activate, delete) and the embedded stack's connect.

#include "agent/api/process_activator.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>

#include "agent/store/redis_store.hpp"
#include "agent/store/state.hpp"
#include "tests/agent/api/fixtures.hpp"
#include "tests/agent/api/runner.hpp"
#include "tests/agent/store/store_env.hpp"

namespace qor::agent_api::local {
namespace {

namespace asio = boost::asio;
namespace env = agent::activator;
using namespace std::chrono_literals;
using agent::Error;
using agent::ErrorKind;
using agent::store::test::cmd;
using agent::store::test::raw;
using agent::store::test::unique_namespace;

// Environments in memory; a create of an existing id joins it.
class MemoryEnvironment : public env::Environment {
 public:
  // Returns the refusal the test has set, word for word, so the test can follow that error out
  // through publish.
  env::EnvironmentStatus validate_execution(const env::ExecutionSpec&) const override {
    if (refuse) return std::unexpected(*refuse);
    return {};
  }
  asio::awaitable<env::EnvironmentResult<env::EnvironmentObservation>> create(
      const env::CreateEnvironment& request) override {
    // None of these coroutines awaits anything while it holds the lock, so it is never held across
    // a suspension.
    std::lock_guard lock(mutex);
    ++creates;
    // try_emplace leaves an existing entry as it is, and the stored one is returned either way.
    // `creates` counts calls, not environments.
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
    // An unknown id is a successful answer with an empty optional, whereas remove reports
    // not_found for it.
    std::optional<env::EnvironmentObservation> out;
    if (auto it = environments.find(id); it != environments.end()) out = it->second;
    co_return out;
  }
  asio::awaitable<env::EnvironmentResult<env::EnvironmentObservation>> remove(
      std::string tenant, std::string id) override {
    std::lock_guard lock(mutex);
    ++removes;
    auto it = environments.find(id);
    if (it == environments.end()) co_return std::unexpected(env::EnvironmentError::not_found());
    // Returns the stored Running observation and keeps the entry, so the caller gets a valid reply
    // that does not confirm the deletion.
    if (keep_on_delete) co_return it->second;  // answered, but still running
    environments.erase(it);
    // The entry is already erased at this point; answer_tenant changes just the tenant named in
    // the reply.
    env::EnvironmentObservation gone{id, answer_tenant.value_or(tenant),
                                     env::EnvironmentState::Deleted, false};
    co_return gone;
  }

  std::mutex mutex;
  std::map<std::string, env::EnvironmentObservation> environments;
  std::optional<env::EnvironmentError> refuse;
  bool keep_on_delete = false;
  std::optional<std::string> answer_tenant;
  int creates = 0;
  int gets = 0;
  int removes = 0;
};

// Builds the stack from the bottom up: repository, agent state, activator, in-process control. The
// initializers use the members above them, so the declaration order must stay. The environment is
// kept as a member so that a test can steer it and read its counters under a running activator.
struct Fixture {
  test::Runner runner;
  // Each fixture takes its own namespace, which keeps its keys apart from those of other tests on
  // the same Redis. value() throws if the repository refuses its settings, so a bad setup ends the
  // test at once.
  std::shared_ptr<agent::store::RedisRepository> repo =
      std::make_shared<agent::store::RedisRepository>(
          agent::store::RedisRepository::lazy(qor::testing::redis_url(), unique_namespace(), 5s, 16)
              .value());
  std::shared_ptr<MemoryEnvironment> environment = std::make_shared<MemoryEnvironment>();
  std::shared_ptr<env::Activator> activator = std::make_shared<env::Activator>(
      agent::store::AgentState(repo).with_credential_key(transport::Secret(std::string(32, 'k'))),
      environment);
  LocalControl control{std::make_shared<ProcessActivator>(activator)};

  // The context lives in this frame and the body holds a reference to it, so the call must block
  // until the coroutine is done. Callers name T explicitly because it cannot be deduced from a
  // lambda passed as a std::function.
  template <class T>
  T run(std::function<asio::awaitable<T>(RequestContext&)> body) {
    RequestContext context(10s);
    return runner.run(body(context));
  }
  Status publish(const agent::TemplateVersion& tv) {
    // The control takes its arguments by reference: they must outlive the call.
    const std::string tenant = "tenant-a";
    return run<Status>([&](RequestContext& c) { return control.publish(c, tenant, tv); });
  }
  Result<agent::AgentBinding> prepare(const agent::Scope& scope) {
    agent::launch::LaunchConfig launch;
    launch.credential_version = "v1";
    launch.env["MODEL_NAME"] = "m";
    const activator::Parameters parameters;
    return run<Result<agent::AgentBinding>>(
        [&](RequestContext& c) { return control.prepare_binding(c, scope, launch, parameters); });
  }
  Result<activator::Target> activate(const agent::Scope& scope) {
    // Left empty: the activation does not insist on a particular generation.
    const std::optional<std::string> expected;
    return run<Result<activator::Target>>(
        [&](RequestContext& c) { return control.activate(c, scope, expected); });
  }
  Status remove(const agent::Scope& scope) {
    return run<Status>([&](RequestContext& c) { return control.delete_binding(c, scope); });
  }
  Result<agent::AgentBinding> binding(const agent::Scope& scope) {
    return run<Result<agent::AgentBinding>>(
        [&](RequestContext& c) { return control.binding(c, scope); });
  }
};

// One scope is taken through its whole life in order, and each step relies on the state the one
// before it left in Redis and in the environment.
TEST(ProcessActivatorTest, BindingLifeThroughTheInProcessControl) {
  Fixture f;
  const auto scope = test::sample_scope();
  const auto tv = test::sample_template();

  // The environment side refuses the template: its error, and nothing stored.
  f.environment->refuse = env::EnvironmentError::unsupported("no such runtime");
  EXPECT_EQ(f.publish(tv), std::unexpected(Error(ErrorKind::Unsupported, "no such runtime")));
  EXPECT_EQ(f.prepare(scope), std::unexpected(Error::not_found()));
  f.environment->refuse.reset();
  auto published = f.publish(tv);
  ASSERT_TRUE(published.has_value()) << published.error();

  auto prepared = f.prepare(scope);
  ASSERT_TRUE(prepared.has_value()) << prepared.error();
  EXPECT_EQ(f.environment->creates, 0);  // preparing runs nothing

  auto target = f.activate(scope);
  ASSERT_TRUE(target.has_value()) << target.error();
  // Activation hands back the binding exactly as it was prepared, generation included, and this is
  // the first point at which an environment is created.
  EXPECT_EQ(target->binding, *prepared);
  EXPECT_EQ(target->service, tv.service);
  EXPECT_EQ(f.environment->creates, 1);
  // Remembered so that the second activation can be shown to add no lookup on the environment
  // side.
  const int gets = f.environment->gets;
  ASSERT_TRUE(f.activate(scope).has_value());
  EXPECT_EQ(f.environment->gets, gets);  // served from the activation cache

  // The environment answers but is still there: the binding stays deleting,
  // cannot be activated, and a later deletion finishes once it is gone.
  f.environment->keep_on_delete = true;
  EXPECT_EQ(f.remove(scope),
            std::unexpected(Error(ErrorKind::OutcomeUnknown,
                                  "Platform has not confirmed deletion; retry this AgentBinding deletion")));
  // The phase is stored before the environment has confirmed anything, so a deletion that was cut
  // short stays visible and blocks new activations.
  EXPECT_EQ(f.binding(scope)->phase, agent::BindingPhase::Deleting);
  EXPECT_EQ(f.activate(scope), std::unexpected(Error(ErrorKind::Conflict, "binding is deleting")));
  f.environment->keep_on_delete = false;
  // The binding is already Deleting here, so remove must accept that phase and finish the work
  // instead of reporting a conflict.
  ASSERT_TRUE(f.remove(scope).has_value());
  EXPECT_TRUE(f.environment->environments.empty());
  EXPECT_EQ(f.binding(scope), std::unexpected(Error::not_found()));

  // A new life: new generation, new environment.
  auto again = f.activate(scope);
  // No prepare comes in between: the template is still published, and activation alone makes the
  // binding anew. The different generation keeps the old life and the new one distinguishable.
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_NE(again->binding.generation, prepared->generation);
  EXPECT_EQ(f.environment->creates, 2);

  // A deletion answered for another tenant is refused, and nothing removed.
  f.environment->answer_tenant = "tenant-b";
  EXPECT_EQ(f.remove(scope),
            std::unexpected(Error(ErrorKind::Unavailable, "Environment response identity mismatch")));
  // The reply names the wrong tenant, so it does not count as a confirmation and the binding stays
  // Deleting instead of disappearing.
  EXPECT_EQ(f.binding(scope)->phase, agent::BindingPhase::Deleting);
}

// The embedded stack's connect: the schema marker created once, a foreign
// one never overwritten, and the credential key file read.
TEST(ProcessActivatorTest, ConnectChecksTheStoreAndTheCredentialKey) {
  test::Runner runner;
  auto environment = std::make_shared<MemoryEnvironment>();
  const auto url = qor::testing::redis_url();
  // Each call connects from scratch with a given namespace. The configuration is a local, which is
  // enough because the run blocks until connect has answered.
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
  // The marker now exists with the expected value, so a second connect accepts it; initialization
  // can be repeated.
  EXPECT_TRUE(connect(fresh).has_value());

  const auto foreign = unique_namespace();
  // Plants a marker of another version before connecting. The read after the refusal proves that
  // the old value survived.
  raw(url, cmd("SET", "qor:v2:" + foreign + ":schema", "binding-index-v0"));
  auto refused = connect(foreign);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "Invalid(\"Agent state schema initialization conflict\")");
  EXPECT_EQ(raw(url, cmd("GET", "qor:v2:" + foreign + ":schema")),
            net::redis::Reply::string("binding-index-v0"));

  EXPECT_EQ(connect("bad namespace").error(),
            Error(ErrorKind::Invalid, "invalid namespace, timeout or Redis concurrency budget"));

  const std::string key_file = ::testing::TempDir() + "/agentwire-credential-key";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before connect reads it.
  std::ofstream(key_file) << "not hex\n";
  ::setenv("QOR_CREDENTIAL_KEY_FILE", key_file.c_str(), 1);
  // This namespace has already connected twice, so the key file is the one thing that can cause
  // the error.
  EXPECT_EQ(connect(fresh).error(),
            Error(ErrorKind::Invalid, "credential key must be 64 hex characters"));
  // Opening the file again truncates it. The 64 characters are valid hex, and the newline after
  // them must not count towards the length. The same path now succeeds, so the file is read at
  // each connect.
  std::ofstream(key_file) << std::string(64, 'a') << "\n";
  EXPECT_TRUE(connect(fresh).has_value());
  ::unsetenv("QOR_CREDENTIAL_KEY_FILE");
}

}  // namespace
}  // namespace qor::agent_api::local
