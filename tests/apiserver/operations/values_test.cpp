#include "apiserver/operations/values.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace {

using namespace qor::apiserver::operations;
using nlohmann::json;
using qor::net::grpc::StatusCode;

TEST(OperationArguments, TimeoutSeconds) {
  struct Case {
    const char* body;
    std::optional<std::uint64_t> expected;  // nothing: refused
  };
  const Case cases[] = {
      {R"({})", 300},
      {R"({"timeoutSeconds": null})", 300},
      {R"({"timeoutSeconds": 0})", 300},
      {R"({"timeoutSeconds": 1})", 1},
      {R"({"timeoutSeconds": 3600})", 3600},
      {R"({"timeoutSeconds": 3601})", std::nullopt},
      {R"({"timeoutSeconds": -1})", std::nullopt},
      {R"({"timeoutSeconds": 1.5})", std::nullopt},
      {R"({"timeoutSeconds": 1e2})", std::nullopt},
      {R"({"timeoutSeconds": "10"})", std::nullopt},
      {R"({"timeoutSeconds": 18446744073709551615})", std::nullopt},
      {R"([1, 2])", 300},  // not an object: no members
  };
  for (const auto& c : cases) {
    auto got = number(json::parse(c.body), "timeoutSeconds", 300, 3600);
    if (c.expected) {
      ASSERT_TRUE(got) << c.body;
      EXPECT_EQ(*got, *c.expected) << c.body;
    } else {
      ASSERT_FALSE(got) << c.body;
      EXPECT_EQ(got.error().code, StatusCode::InvalidArgument);
      EXPECT_EQ(got.error().message, "invalid timeoutSeconds");
    }
  }
  // A value built in code as a signed integer counts as a whole number too.
  EXPECT_EQ(number(json{{"timeoutSeconds", 7}}, "timeoutSeconds", 300, 3600).value(), 7u);
}

TEST(OperationArguments, SnapshotName) {
  struct Case {
    json body;
    std::optional<std::string> name;
    const char* refusal;
  };
  const Case cases[] = {
      {json::object(), std::nullopt, nullptr},
      {json{{"name", ""}}, std::nullopt, nullptr},
      {json{{"name", " base "}}, "base", nullptr},
      {json{{"name", "\u00a0base\u3000"}}, "base", nullptr},
      {json{{"name", "  "}}, std::nullopt, "snapshot name cannot be blank"},
      {json{{"name", nullptr}}, std::nullopt, "invalid snapshot name"},
      {json{{"name", 7}}, std::nullopt, "invalid snapshot name"},
  };
  for (const auto& c : cases) {
    auto got = snapshot_name(c.body);
    if (c.refusal) {
      ASSERT_FALSE(got) << c.body;
      EXPECT_EQ(got.error().code, StatusCode::InvalidArgument);
      EXPECT_EQ(got.error().message, c.refusal);
    } else {
      ASSERT_TRUE(got) << c.body;
      EXPECT_EQ(*got, c.name) << c.body;
    }
  }
}

TEST(OperationArguments, SameArgumentsComparesNumbersByClass) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {R"({"a":1,"b":[1,2]})", R"({"b":[1,2],"a":1})", true},
      {R"({"a":1})", R"({"a":1.0})", false},
      {R"({"a":-1})", R"({"a":-1})", true},
      {R"({"a":-1})", R"({"a":-1.0})", false},
      {R"({"a":1.5})", R"({"a":1.5})", true},
      {R"({"a":[1,2]})", R"({"a":[2,1]})", false},
      {R"({"a":1})", R"({"a":1,"b":null})", false},
      {R"({"a":"1"})", R"({"a":1})", false},
      {R"({})", R"({})", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_arguments(json::parse(c.a), json::parse(c.b)), c.same) << c.a << " " << c.b;
  }
  // A signed and an unsigned non-negative integer are the same number.
  EXPECT_TRUE(same_arguments(json{{"a", 5}}, json::parse(R"({"a":5})")));
}

TEST(SnapshotValue, ChecksTemplateIdentityAndTenant) {
  qor::control::ReusableSnapshot s;
  s.id = "s1";
  s.names = {"b", "a"};
  const qor::control::CallerContext t1{"t1", false}, t2{"t2", false}, admin{"ops", true};

  auto missing = snapshot_value(s, t1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, StatusCode::DataLoss);
  EXPECT_EQ(missing.error().message, "invalid snapshot metadata");

  s.template_.emplace();
  auto no_tenant = snapshot_value(s, t1);
  ASSERT_FALSE(no_tenant);
  EXPECT_EQ(no_tenant.error().message, "invalid snapshot identity");

  s.template_->tenant_id = "t1";
  EXPECT_EQ(snapshot_value(s, t1).value().dump(), R"({"names":["b","a"],"snapshotId":"s1"})");
  EXPECT_TRUE(snapshot_value(s, admin));
  auto foreign = snapshot_value(s, t2);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().code, StatusCode::PermissionDenied);
  EXPECT_EQ(foreign.error().message, "snapshot belongs to another tenant");

  s.id.clear();
  EXPECT_EQ(snapshot_value(s, admin).error().message, "invalid snapshot identity");
}

TEST(OperationRequestId, Rule) {
  const std::string max(128, 'a');
  struct Case {
    std::string value;
    const char* operation;
    bool ok;
  };
  const Case cases[] = {
      {"pause-0b5e8a52-6f0e-4d7a-9d55-3f0a7c2b1e11", "pause", true},
      {"pause-", "pause", false},
      {"pause", "pause", false},
      {"pause-a", "pause", true},
      {"pause-" + max, "pause", true},
      {"pause-" + max + "a", "pause", false},
      {"pause-.a", "pause", false},
      {"pause-_a", "pause", false},
      {"pause--a", "pause", false},
      {"pause-a._-", "pause", true},
      {"pause-a b", "pause", false},
      {"pause-\xc3\xa9", "pause", false},
      {"snapshot-a1", "snapshot", true},
      {"snapshots-a1", "snapshot", false},
      {"Pause-a", "pause", false},
      {"", "resume", false},
  };
  for (const auto& c : cases) EXPECT_EQ(operation_id(c.value, c.operation), c.ok) << c.value;
}

TEST(PageSize, QueryValue) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::uint32_t> expected;
  };
  const Case cases[] = {
      {std::nullopt, 0u},
      {"0", 0u},
      {"+7", 7u},
      {"1000", 1000u},
      {"1001", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {" 5", std::nullopt},
      {"5a", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> query;
    if (c.value) query["pageSize"] = *c.value;
    auto got = page_size(query);
    if (c.expected) {
      ASSERT_TRUE(got) << c.value.value_or("<absent>");
      EXPECT_EQ(*got, *c.expected);
    } else {
      ASSERT_FALSE(got) << *c.value;
      EXPECT_EQ(got.error().message, "invalid page size");
    }
  }
}

}  // namespace
