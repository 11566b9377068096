// The activator's and the file access's view of the environment service:
// the answers of each adapter operation.

#include "apiserver/process/environment_application.hpp"
#include "apiserver/process/file_directory.hpp"
#include "environment_service_fixture.hpp"
#include "tests/apiserver/environment/environment_service_peer.hpp"

namespace qor::apiserver::testing {
namespace {

using agent::activator::EnvironmentError;
using ingress::files::ReadError;
using Kind = EnvironmentError::Kind;
using qor::testing::Reply;

const std::string kUnknown = "Environment write result is unknown; inspect the original ID";

class AdaptersTest : public EnvironmentServiceTest {
 protected:
  void SetUp() override {
    EnvironmentServiceTest::SetUp();
    make_service();
  }
  process::ServiceApplication application() { return process::ServiceApplication(service_); }
  process::ServiceFileDirectory directory() { return process::ServiceFileDirectory(service_); }
  void publish(const std::string& id, const std::string& tenant, control::EnvironmentState state) {
    auto entry = owner(published(id, tenant));
    entry.record->state = state;
    ASSERT_TRUE(run(link_->put_owner(entry)));
  }
};

TEST_F(AdaptersTest, CreateRequestMapsTheServiceAnswers) {
  auto app = application();
  auto created = run(app.create_request("t1", create_body("env-1"), "r1"));
  ASSERT_TRUE(created);
  EXPECT_EQ(*created, running(environment_id("env-1"), "r1"));

  auto invalid = run(app.create_request("t1", {{"name", "env-x"}}, "r2"));  // no image
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error(), (EnvironmentError{Kind::Invalid, "API Server rejected request"}));

  publish(environment_id("env-9"), "t2", control::EnvironmentState::Running);
  auto foreign = run(app.create_request("t1", create_body("env-9"), "r3"));
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error(),
            (EnvironmentError{Kind::Conflict, "Environment identity/specification conflict"}));

  plane_.enqueue(kCreatePath, Reply::failure(14, "down"));
  auto unknown = run(app.create_request("t1", create_body("env-2"), "r4"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), (EnvironmentError{Kind::OutcomeUnknown, kUnknown}));
}

TEST_F(AdaptersTest, AStoredAnswerWhoseEnvironmentIsGoneIsForgotten) {
  auto app = application();
  ASSERT_TRUE(run(app.create_request("t1", create_body("env-1"), "r1")));
  // While the environment exists a repeat is the stored answer: one create.
  ASSERT_TRUE(run(app.create_request("t1", create_body("env-1"), "r1")));
  EXPECT_EQ(plane_.calls(kCreatePath).size(), 1u);
  EXPECT_EQ(environment::EnvironmentServicePeer::completed_count(*service_), 1u);

  // Deleted behind the activator's back: the repeat still hands back the
  // stored answer (the local environment confirms and finds it gone), but
  // the service forgets it...
  publish(environment_id("env-1"), "t1", control::EnvironmentState::Deleted);
  auto replayed = run(app.create_request("t1", create_body("env-1"), "r1"));
  ASSERT_TRUE(replayed);
  EXPECT_EQ(plane_.calls(kCreatePath).size(), 1u);
  EXPECT_EQ(environment::EnvironmentServicePeer::completed_count(*service_), 0u);
  EXPECT_FALSE(run(app.instance("t1", environment_id("env-1"))).value());

  // ...so the next attempt with the same request id creates it again.
  auto again = run(app.create_request("t1", create_body("env-1"), "r1"));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, running(environment_id("env-1"), "r1"));
  EXPECT_EQ(plane_.calls(kCreatePath).size(), 2u);
  EXPECT_TRUE(run(app.instance("t1", environment_id("env-1"))).value());

  // Nothing stored under a request id: nothing to forget.
  EXPECT_FALSE(service_->forget_created("t1", "nothing-stored"));
}

TEST_F(AdaptersTest, EmbeddedEnvironmentFromTheAgentConfiguration) {
  auto build = [&](const std::string& text) {
    auto config = agent::config::parse(text);
    EXPECT_TRUE(config.has_value()) << text;
    return process::embedded_environment(service_, config.value_or(agent::config::AgentConfig{}));
  };
  auto embedded = [](const std::string& network) {
    return R"({"embedded":{"redis_url":"redis://127.0.0.1:1","namespace":"n","sandbox_network":)" +
           network + "}}";
  };
  // No embedded section: no environment, and no error.
  auto none = build(R"({"activator":{"token_env":"T"}})");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, nullptr);

  auto built = build(embedded(
      R"({"sandbox_cidrs":["10.88.0.0/16"],"internal_cidrs":[],"public_egress":false,"egress_allow":[]})"));
  ASSERT_TRUE(built.has_value()) << built.error();
  EXPECT_NE(*built, nullptr);

  // A policy the conversion refuses stops start-up with the conversion's text...
  EXPECT_EQ(
      build(embedded(
          R"({"sandbox_cidrs":[],"internal_cidrs":[],"public_egress":false,"egress_allow":[]})")),
      std::unexpected(std::string("Invalid(\"Environment network requires address pools and at "
                                  "most 256 configured rules\")")));
  // ...while one the reader refuses is refused with the file: the reader's
  // text names the key and its place in the file.
  auto unread = agent::config::parse(embedded(R"({"sandbox_cidrs":["10.88.0.0/16"]})"));
  ASSERT_FALSE(unread.has_value());
  EXPECT_EQ(unread.error().display(), "missing field `internal_cidrs` at line 1 column 115");
}

TEST_F(AdaptersTest, InstanceIsNothingForUnknownDeletedAndForeignEnvironments) {
  auto app = application();
  publish("mine", "t1", control::EnvironmentState::Running);
  publish("gone", "t1", control::EnvironmentState::Deleted);
  publish("theirs", "t2", control::EnvironmentState::Running);
  auto mine = run(app.instance("t1", "mine"));
  ASSERT_TRUE(mine);
  // The management API's instance object.
  EXPECT_EQ(*mine, (nlohmann::json{{"failure", nullptr},
                                   {"id", "mine"},
                                   {"image", ""},
                                   {"required_cpu", 0},
                                   {"required_mem", 0},
                                   {"status", "running"},
                                   {"tenant_id", "t1"}}));
  for (const char* id : {"gone", "unknown"}) {
    SCOPED_TRACE(id);
    auto r = run(app.instance("t1", id));
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
  }
  // Another tenant's environment reads as not found (PERMISSION_DENIED on a read).
  auto theirs = run(app.instance("t1", "theirs"));
  ASSERT_FALSE(theirs);
  EXPECT_EQ(theirs.error(), (EnvironmentError::not_found()));
}

TEST_F(AdaptersTest, DeleteRequestReportsNotFoundAndMapsOtherFailures) {
  auto app = application();
  EXPECT_TRUE(run(app.delete_request("t1", "env-1", nlohmann::json::object(), "d1")));
  operations_->answer = std::unexpected(make_status(StatusCode::NotFound, "instance not found"));
  auto missing = run(app.delete_request("t1", "env-1", nlohmann::json::object(), "d2"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), (EnvironmentError::not_found()));
  operations_->answer = std::unexpected(make_status(StatusCode::Unavailable, "down"));
  auto unknown = run(app.delete_request("t1", "env-1", nlohmann::json::object(), "d3"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), (EnvironmentError{Kind::OutcomeUnknown, kUnknown}));
}

TEST_F(AdaptersTest, AuthorizeAllowsTheTenantsReadableEnvironmentsOnly) {
  using S = control::EnvironmentState;
  publish("run", "t1", S::Running);
  publish("pausing", "t1", S::Pausing);
  publish("paused", "t1", S::Paused);
  publish("resuming", "t1", S::Resuming);
  publish("pending", "t1", S::Pending);
  publish("failed", "t1", S::Failed);
  publish("theirs", "t2", S::Running);
  struct Case {
    std::string tenant;
    std::string id;
    std::optional<ReadError> error;
  };
  const Case cases[] = {
      {"t1", "run", std::nullopt},
      {"t1", "pausing", std::nullopt},
      {"t1", "paused", std::nullopt},
      {"t1", "resuming", std::nullopt},
      {"t1", "pending", ReadError::Runtime},
      {"t1", "failed", ReadError::Runtime},
      {"t1", "theirs", ReadError::NotFound},
      {"t1", "unknown", ReadError::NotFound},
      {"   ", "run", ReadError::Identity},
      {"t1", "", ReadError::Identity},
      // White space is Unicode's White_Space, not only ASCII's.
      {"\t\n\v\f\r ", "run", ReadError::Identity},
      {"\u00a0", "run", ReadError::Identity},
      {"t1", "\u2003\u3000\u0085", ReadError::Identity},
  };
  auto dir = directory();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tenant + "/" + c.id);
    const auto fetched_before = plane_.calls(kGetPath).size();
    auto r = run(dir.authorize(c.tenant, c.id));
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error);
    } else {
      EXPECT_TRUE(r);
    }
    // Identity failures are decided without a lookup; an environment the
    // directory does not hold is asked of the Coordinator once.
    const auto fetched = plane_.calls(kGetPath).size() - fetched_before;
    if (c.error == ReadError::Identity) {
      EXPECT_EQ(fetched, 0u);
    }
    if (c.id == "unknown") {
      EXPECT_EQ(fetched, 1u);
    }
  }
}

}  // namespace
}  // namespace qor::apiserver::testing
