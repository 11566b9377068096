// The create budget and the scheduling timeout.

#include "apiserver/contract/timeouts.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "tests/apiserver/contract/fixture.hpp"

namespace qor::apiserver::contract::testing {
namespace {

// Pins the arithmetic that turns create, scheduling and initialization seconds into one create
// budget, along with its refusals and overflow limits. The same resolution is then checked with a
// default configured through a variable, and with the values read from a create body. Settings
// come from a FakeEnvironment, so a test decides which variables are visible.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

TEST(CreateBudget, Table) {
  const std::string reserve = "create budget must reserve at least 30 seconds beyond scheduling";
  struct Case {
    // Passed to resolve_create_timeout in this order: create, scheduling, initialization, with 0
    // for unset.
    std::int64_t c, s, n;
    std::int64_t budget;  // -1: refused with `refusal`
    std::string refusal;
  };
  // Unset scheduling and initialization count as 30 each, and 30 more is reserved: {0, 100, 0}
  // gives 100 + 30 + 30 = 160. With both create and scheduling set, create must be at least
  // scheduling + 30, so 70 fits in 100 and 71 does not; the larger of create and the sum wins,
  // hence 100 for {100, 20, 0}. With create alone, the initialization time is added on top: 31 +
  // 30 = 61. The kMax rows sit on both sides of the last sum that fits.
  const Case cases[] = {
      {0, 0, 0, 90, ""},
      {0, 30, 0, 90, ""},
      {0, 100, 0, 160, ""},
      {31, 0, 0, 61, ""},
      {100, 0, 0, 130, ""},
      {30, 0, 0, -1, reserve},
      {100, 70, 0, 130, ""},
      {100, 71, 0, -1, reserve},
      {100, 20, 0, 100, ""},
      {50, 50, 0, -1, reserve},
      {20, 30, 0, -1, reserve},
      {0, 0, 100, 160, ""},
      {31, 0, 100, 131, ""},
      {-1, 30, 0, -1, "timeouts cannot be negative"},
      {0, -1, 0, -1, "timeouts cannot be negative"},
      {0, 0, -1, -1, "timeouts cannot be negative"},
      {0, 0, kMax, -1, "timeout overflow"},
      {0, kMax - 7, 0, -1, "timeout overflow"},
      {kMax, 0, kMax - 30, -1, "timeout overflow"},
      {kMax, kMax - 30, 1, -1, "timeout overflow"},
      {kMax, 0, 0, -1, "timeout overflow"},
      {kMax - 29, 0, 0, -1, "timeout overflow"},
      {kMax - 30, 0, 0, kMax, ""},
      {kMax - 31, 0, 0, kMax - 1, ""},
      {0, 0, kMax - 59, -1, "timeout overflow"},
      {0, 0, kMax - 60, kMax, ""},
      {0, 0, kMax - 61, kMax - 1, ""},
  };
  const FakeEnvironment env;
  for (const auto& c : cases) {
    auto budget = resolve_create_timeout(c.c, c.s, c.n, env.settings());
    EXPECT_EQ(refusal(budget), c.refusal) << c.c << " " << c.s << " " << c.n;
    if (budget) {
      EXPECT_EQ(*budget, c.budget) << c.c << " " << c.s << " " << c.n;
    }
  }
}

TEST(CreateBudget, ConfiguredDefaultIsReadAtEveryCall) {
  // Text that is not a plain whole number in 64-bit range is ignored, not refused, and the result
  // falls back to 90. "30" also ends at 90, because it lies below the 30 + 30 + 30 minimum.
  const std::pair<std::string, std::int64_t> cases[] = {
      {"300", 300},
      {"+300", 300},
      {"30", 90},
      {"-5", 90},
      {" 300", 90},
      {"300s", 90},
      {"", 90},
      {"+", 90},
      {"-", 90},
      {"+-300", 90},
      {"3.5", 90},
      {"99999999999999999999", 90},
      {"9223372036854775807", kMax},
  };
  FakeEnvironment env;
  for (const auto& [text, budget] : cases) {
    env.variables["QOR_ENVIRONMENT_CREATE_TIMEOUT"] = text;
    auto result = resolve_create_timeout(0, 0, 0, env.settings());
    ASSERT_TRUE(result) << text;
    EXPECT_EQ(*result, budget) << text;
  }
  // The initialization budget is a floor the configured default cannot lower.
  env.variables["QOR_ENVIRONMENT_CREATE_TIMEOUT"] = "120";
  // 30 + 100 + 30 = 160, which exceeds the configured 120.
  EXPECT_EQ(resolve_create_timeout(0, 0, 100, env.settings()), 160);
  env.variables.clear();
  EXPECT_EQ(resolve_create_timeout(0, 0, 0, env.settings()), 90);
}

// Tests the parser directly, since the budget hides the difference between a negative value and an
// unreadable one. Leading zeros stay decimal, and a digit outside ASCII is refused.
TEST(CreateBudget, VariableSyntax) {
  EXPECT_EQ(parse_budget_variable("-9223372036854775808"),
            std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(parse_budget_variable("-9223372036854775809"), std::nullopt);
  EXPECT_EQ(parse_budget_variable("0042"), 42);
  EXPECT_EQ(parse_budget_variable("٣"), std::nullopt);
}

TEST(CreateTimeouts, FromTheBody) {
  const FakeEnvironment env;
  // Each expected pair is the budget, then the scheduling timeout. A create timeout of 31 alone
  // still reports scheduling as 30.
  const std::pair<json, CreateTimeouts> cases[] = {
      {json::object(), {90, 30}},
      {{{"createTimeoutSeconds", 100}, {"scheduleTimeoutSeconds", 70}}, {130, 70}},
      {{{"scheduleTimeoutSeconds", 100}}, {160, 100}},
      {{{"createTimeoutSeconds", 31}}, {61, 30}},
      {json::array(), {90, 30}},
  };
  for (const auto& [body, timeouts] : cases) {
    EXPECT_EQ(create_timeouts(body, env.settings()), timeouts) << body.dump();
  }
  EXPECT_EQ(refusal(create_timeouts(json("text"), env.settings())), "invalid create request");
  // 1.0 is refused for its type before the negative scheduling value is considered.
  EXPECT_EQ(refusal(create_timeouts({{"createTimeoutSeconds", 1.0}, {"scheduleTimeoutSeconds", -1}},
                                    env.settings())),
            "invalid create request");
  EXPECT_EQ(refusal(create_timeouts({{"createTimeoutSeconds", -1}, {"scheduleTimeoutSeconds", 40}},
                                    env.settings())),
            "timeouts cannot be negative");
}

}  // namespace
}  // namespace qor::apiserver::contract::testing
