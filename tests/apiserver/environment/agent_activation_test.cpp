// One agent binding activated end to end: the in-process control over the
// activator and the agent state on the test Redis, the local environment
// over this process's environment service with the real create contract and
// the management API's instance view, and the create sent to the gRPC test
// control plane.

#include <gtest/gtest.h>

#include "agent/api/local.hpp"
#include "agent/store/redis_store.hpp"
#include "agent/store/state.hpp"
#include "apiserver/api/views.hpp"
#include "apiserver/process/environment_application.hpp"
#include "environment_service_fixture.hpp"
#include "testing/timeout/factor.hpp"
#include "tests/agent/store/store_env.hpp"

namespace qor::apiserver::testing {
namespace {

using agent::Error;
using agent::ErrorKind;
using agent_api::RequestContext;
using agent_api::Result;
using agent_api::local::LocalControl;
using Target = agent::activator::Target;

// scope() names the same template and version, and the first test checks this image and port 8080
// again, so a change here has to be made there too.
constexpr std::string_view kTemplate =
    R"({"name":"coder","version":"1","image":"registry.local/coder:1","isolation_runtime":"runc",)"
    R"("env":{"MODEL_NAME":"small"},"resources":{"cpu_millis":500,"memory_mib":256},)"
    R"("service":[{"protocol":"http","port":8080}]})";

// The control and the scope are taken by value and the context is a local, so all of them live in
// the coroutine frame until the activation ends, even when several are started side by side.
asio::awaitable<Result<Target>> activate_once(std::shared_ptr<LocalControl> control,
                                              agent::Scope scope, bool bypass) {
  RequestContext context(qor::testing::scaled(30s));
  const std::optional<std::string> expected;
  co_return co_await control->activate_with_cache(context, scope, expected, bypass);
}

asio::awaitable<agent_api::Result<void>> delete_once(std::shared_ptr<LocalControl> control,
                                                     agent::Scope scope) {
  RequestContext context(qor::testing::scaled(30s));
  co_return co_await control->delete_binding(context, scope);
}

// Only NotFound counts as gone. A read that fails for another reason gives false, so an
// unreachable Redis cannot pass for a removed binding.
asio::awaitable<bool> binding_gone(std::shared_ptr<agent::activator::Activator> activator,
                                   agent::Scope scope) {
  auto read = co_await activator->binding(scope);
  co_return !read && read.error().kind() == ErrorKind::NotFound;
}

// The tenant must be the one scope() uses. A template text that does not parse throws from value()
// instead of returning false.
asio::awaitable<bool> publish_once(std::shared_ptr<agent::activator::Activator> activator) {
  auto published = co_await activator->state().publish(
      "tenant-a", agent::read_template_version(kTemplate).value());
  co_return published.has_value();
}

// Starts all four activations before waiting for one of them, so they overlap. If they do not
// settle, the vector comes back empty, so a caller must check its size before it indexes.
asio::awaitable<std::vector<Result<Target>>> activate_together(
    std::shared_ptr<LocalControl> control, agent::Scope scope) {
  auto executor = co_await asio::this_coro::executor;
  namespace st = agent::store::test;
  auto a = st::start(executor, activate_once(control, scope, false));
  auto b = st::start(executor, activate_once(control, scope, false));
  auto c = st::start(executor, activate_once(control, scope, false));
  auto d = st::start(executor, activate_once(control, scope, false));
  std::vector<Result<Target>> out;
  const bool settled = co_await st::settle(a, b, c, d);
  if (!settled) co_return out;
  // The first dereference reaches the slot and the second its result, which is there only once
  // settle() has reported true.
  for (const auto& slot : {a, b, c, d}) out.push_back(**slot);
  co_return out;
}

// Adds the agent side to the service fixture. A call goes from control_ to activator_, which keeps
// bindings in Redis and reaches service_ through the embedded environment; service_ then sends
// creates to plane_.
class AgentActivationTest : public EnvironmentServiceTest {
 protected:
  void SetUp() override {
    // The base goes first, because the parts below are taken from members it prepares.
    EnvironmentServiceTest::SetUp();
    es::EnvironmentService::Parts parts;
    parts.link = link_;
    parts.operations = operations_;
    parts.clock = clock_.clock();
    service_ = es::EnvironmentService::make(io_.get_executor(), std::move(parts));

    // The Redis address and namespace in this text are not where the test keeps its state: the
    // repository below gets its own from the test settings. The network section is what the
    // embedded environment needs.
    auto config = agent::config::parse(
        R"({"embedded":{"redis_url":"redis://127.0.0.1:1","namespace":"unused",)"
        R"("sandbox_network":{"sandbox_cidrs":["10.88.0.0/16"],"internal_cidrs":[],)"
        R"("public_egress":true,"egress_allow":[]}}})");
    ASSERT_TRUE(config.has_value()) << config.error().display();
    auto environment = process::embedded_environment(service_, *config);
    ASSERT_TRUE(environment.has_value()) << environment.error();
    // A configuration without an embedded section gives a null environment and no error, so the
    // pointer is checked apart from the result.
    ASSERT_TRUE(*environment);

    // A namespace of its own keeps bindings and templates left by other tests on the same Redis
    // out of this one.
    auto repository = std::make_shared<agent::store::RedisRepository>(
        agent::store::RedisRepository::lazy(qor::testing::redis_url(),
                                            agent::store::test::unique_namespace(),
                                            qor::testing::scaled(5s), 64)
            .value());
    activator_ = std::make_shared<agent::activator::Activator>(agent::store::AgentState(repository),
                                                               *environment);
    control_ = std::make_shared<LocalControl>(activator_);
    // Every scope of these tests names this template version, so it is published before the first
    // activation.
    ASSERT_TRUE(run(publish_once(activator_)));
  }
  void TearDown() override {
    // control_ shares activator_, which in turn holds the environment over service_, so the
    // references go from the outside in before the base takes down what they rest on.
    control_.reset();
    activator_.reset();
    EnvironmentServiceTest::TearDown();
  }

  // With bypass set, the activation cache is passed over and the environment is asked again; the
  // third test needs this to see a change made behind the cache.
  Result<Target> activate(const std::string& binding_id, bool bypass = false) {
    return run(activate_once(control_, scope(binding_id), bypass));
  }
  static agent::Scope scope(const std::string& binding_id) {
    return agent::Scope{"tenant-a", "coder", "1", binding_id};
  }
  // The environment ids of the creates the control plane received.
  std::vector<std::string> created_ids() {
    // Ids come in the order the calls were recorded, repeats included. A request that does not
    // decode fails the test, while one without a spec is just left out.
    std::vector<std::string> ids;
    for (const auto& call : plane_.calls(kCreatePath)) {
      auto request = proto::decode<control::CreateEnvironmentRequest>(call.request);
      EXPECT_TRUE(request.has_value());
      if (request && request->spec) ids.push_back(request->spec->id);
    }
    return ids;
  }

  std::shared_ptr<agent::activator::Activator> activator_;
  std::shared_ptr<LocalControl> control_;
};

TEST_F(AgentActivationTest, ActivatesThroughTheEnvironmentServiceAndTheControlPlane) {
  auto target = activate("b1");
  ASSERT_TRUE(target.has_value()) << target.error();
  const std::string id = target->binding.environment_id;
  // The id follows from the binding's generation, so a binding that keeps its generation keeps its
  // environment id as well.
  EXPECT_EQ(id, "qor-" + target->binding.generation);
  ASSERT_EQ(target->service.size(), 1u);
  EXPECT_EQ(target->service[0].port, 8080);

  // The control plane got one create, translated by the real contract for
  // the binding's tenant.
  const auto calls = plane_.calls(kCreatePath);
  ASSERT_EQ(calls.size(), 1u);
  auto sent = proto::decode<control::CreateEnvironmentRequest>(calls[0].request);
  ASSERT_TRUE(sent.has_value());
  ASSERT_TRUE(sent->spec.has_value());
  EXPECT_EQ(sent->spec->id, id);
  EXPECT_EQ(sent->spec->tenant_id, "tenant-a");
  EXPECT_EQ(sent->spec->image, "registry.local/coder:1");
  ASSERT_TRUE(sent->caller.has_value());
  EXPECT_EQ(sent->caller->tenant_id, "tenant-a");

  // The next activation is answered from the activation cache: no call at all.
  plane_.clear_calls();
  // The record was emptied just before, so the check below covers every path of this second
  // activation and not only the create.
  auto again = activate("b1");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *target);
  EXPECT_TRUE(plane_.calls().empty());

  // Deleting the binding deletes its environment through the service's
  // lifecycle executor and removes the binding.
  ASSERT_TRUE(run(delete_once(control_, scope("b1"))).has_value());
  EXPECT_TRUE(run(binding_gone(activator_, scope("b1"))));
}

TEST_F(AgentActivationTest, OverlappingActivationsSendOneCreate) {
  store_.delay_ms = 300;  // every activation reaches the create before the first answers
  auto results = run(activate_together(control_, scope("b2")));
  ASSERT_EQ(results.size(), 4u);
  for (const auto& r : results) {
    ASSERT_TRUE(r.has_value()) << r.error();
    // Equal bindings show that the four callers share one generation instead of each making their
    // own.
    EXPECT_EQ(r->binding, results[0]->binding);
  }
  EXPECT_EQ(created_ids(), std::vector<std::string>{results[0]->binding.environment_id});
}

// The environment of a binding disappears while the service still holds the
// answer of its create: the activation must not report it running.
TEST_F(AgentActivationTest, AnEnvironmentGoneBehindTheStoredAnswerIsCreatedAgain) {
  auto target = activate("b3");
  ASSERT_TRUE(target.has_value()) << target.error();
  const std::string id = target->binding.environment_id;

  // The deleted record goes straight into the link, so neither the activator nor the service takes
  // part in the deletion and both still hold their old answers.
  auto deleted = owner(published(id, "tenant-a", 1, 2));
  deleted.record->state = control::EnvironmentState::Deleted;
  ASSERT_TRUE(run(link_->put_owner(deleted)));

  // Without the bypass the activation cache would return the old target. The service replays its
  // stored create answer, the check of the instance finds the environment deleted, and the stored
  // answer is forgotten.
  EXPECT_EQ(activate("b3", true),
            std::unexpected(Error(ErrorKind::NotReady,
                                  "Environment is not ready; retry the same AgentBinding")));
  EXPECT_EQ(created_ids().size(), 1u);  // that answer was the stored one

  auto recreated = activate("b3");
  ASSERT_TRUE(recreated.has_value()) << recreated.error();
  EXPECT_EQ(recreated->binding, target->binding);
  // The same id appears twice because the binding kept its generation: once from the first
  // activation and once from the one after the stored answer was dropped.
  EXPECT_EQ(created_ids(), (std::vector<std::string>{id, id}));
}

}  // namespace
}  // namespace qor::apiserver::testing
