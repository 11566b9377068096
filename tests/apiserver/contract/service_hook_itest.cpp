// The environment service with the real create contract, against the test
// control plane: what a create body becomes on the wire, refusals that send
// nothing, and repeats of one body that must be recognised as the same create.

#include <cstdlib>

#include "tests/apiserver/environment/environment_service_fixture.hpp"
#include "tests/apiserver/environment/environment_service_peer.hpp"

namespace qor::apiserver::testing {
namespace {

control::CreateEnvironmentRequest decoded_create(const qor::testing::RecordedCall& call) {
  auto r = proto::decode<control::CreateEnvironmentRequest>(call.request);
  EXPECT_TRUE(r);
  return r ? *r : control::CreateEnvironmentRequest{};
}

class ContractServiceTest : public EnvironmentServiceTest {
 protected:
  void make_contract_service() {
    es::EnvironmentService::Parts parts;
    parts.link = link_;
    parts.operations = operations_;
    parts.clock = clock_.clock();
    service_ = es::EnvironmentService::make(io_.get_executor(), std::move(parts));
  }
};

TEST_F(ContractServiceTest, BodyIsTranslatedAndCreatedUnderItsBudget) {
  // Read at every create; set before any create runs.
  ASSERT_EQ(::setenv("QOR_ENVIRONMENT_CREATE_TIMEOUT", "120", 1), 0);
  make_contract_service();
  auto answer = create(
      {{"name", "web"}, {"image", "registry.example/app:1"}, {"scheduleTimeoutSeconds", 40}}, "r1");
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(*answer, running("default-web", "r1"));

  auto calls = plane_.calls(kCreatePath);
  ASSERT_EQ(calls.size(), 1u);
  auto sent = decoded_create(calls[0]);
  ASSERT_TRUE(sent.spec);
  EXPECT_EQ(sent.spec->id, "default-web");
  EXPECT_EQ(sent.spec->tenant_id, "t1");
  EXPECT_EQ(sent.spec->runtime_class, "runsc");
  EXPECT_EQ(sent.spec->env.at("EXECD_HTTP_PORT"), "5009");
  EXPECT_EQ(sent.create_timeout_seconds, 100u);  // 40 + 60
  EXPECT_EQ(sent.schedule_timeout_seconds, 40u);

  auto defaulted = create({{"name", "api"}, {"image", "registry.example/app:1"}}, "r2");
  ASSERT_TRUE(defaulted) << defaulted.error().message;
  calls = plane_.calls(kCreatePath);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(decoded_create(calls[1]).create_timeout_seconds, 120u);
  EXPECT_EQ(decoded_create(calls[1]).schedule_timeout_seconds, 30u);
  ::unsetenv("QOR_ENVIRONMENT_CREATE_TIMEOUT");
}

TEST_F(ContractServiceTest, RefusedBodiesSendNothing) {
  make_contract_service();
  const std::pair<nlohmann::json, std::string> cases[] = {
      {nlohmann::json::object(), "image required"},
      {{{"image", "img"}, {"cpu", 1.5}}, "invalid create request"},
      {{{"image", "img"}, {"ports", {"0"}}}, "invalid forwarded port"},
  };
  for (const auto& [body, message] : cases) {
    auto answer = create(body, "r-" + message);
    ASSERT_FALSE(answer) << body.dump();
    EXPECT_EQ(answer.error().code, StatusCode::InvalidArgument);
    EXPECT_EQ(answer.error().message, message);
  }
  EXPECT_TRUE(plane_.calls(kCreatePath).empty());
  EXPECT_EQ(environment::EnvironmentServicePeer::active_count(*service_), 0u);
}

TEST_F(ContractServiceTest, SameBodyWithMembersInAnotherOrderIsTheSameCreate) {
  make_contract_service();
  const auto first = nlohmann::json::parse(R"({"name": "web", "image": "img",
      "extra_config": {"zeta": 1, "alpha": {"b": 2, "a": 1}}, "labels": {"y": "1", "x": "2"}})");
  const auto reordered = nlohmann::json::parse(R"({"labels": {"x": "2", "y": "1"},
      "extra_config": {"alpha": {"a": 1, "b": 2}, "zeta": 1}, "image": "img", "name": "web"})");
  ASSERT_TRUE(create(first, "r1"));
  // The same request id: the stored answer.
  auto repeat = create(reordered, "r1");
  ASSERT_TRUE(repeat) << repeat.error().message;
  EXPECT_EQ(*repeat, running("default-web", "r1"));
  // Another request id for the same environment: the `EnvironmentSpec`s must
  // compare equal for the existing environment to be reused.
  auto other_key = create(reordered, "r2");
  ASSERT_TRUE(other_key) << other_key.error().message;
  EXPECT_EQ(plane_.calls(kCreatePath).size(), 1u);
}

}  // namespace
}  // namespace qor::apiserver::testing
