/*
 * Checks the validation rules of the lifecycle policies, the JSON readers of their two
 * enumerations and the test that ties a runtime id to an environment and generation. The tests run
 * through tables and stream the row's name or input into the failure output, so a failing row can
 * be found. Validators go through invalid_message, which turns success into "", so one string
 * comparison covers both outcomes. Messages are compared whole: rewording one in a validator means
 * changing the constants here too.
 */
#include "core/lifecycle.hpp"

#include <gtest/gtest.h>

#include "core/checkpoint.hpp"
#include "tests/core/invalid_message.hpp"

namespace qor::core::lifecycle {
namespace {

using testing_support::invalid_message;

constexpr std::string_view kIdle = "idle pause requires a positive idle timeout";
constexpr std::string_view kRestart =
    "restart requires attempts and 0 < initial backoff <= maximum backoff";
constexpr std::string_view kTtl = "retention TTL must be positive";
// Names retention as well, yet a zero TTL is expected to give kTtl; in these tests only a timeout
// of 0 or above 3600 leads to this message.
constexpr std::string_view kPause =
    "pause requires positive retention and timeout at most 3600 seconds";

// Storage is fixed because no row here depends on it.
PausePolicy pause(RetentionPolicy retention, std::uint64_t timeout) {
  return PausePolicy{retention, timeout, CheckpointStorage::Configured};
}

// Only one message comes back per policy, so rows with two faults pin the order of the checks. In
// "pause rule before idle rule" the idle timeout is 0 with IdleAction::Pause, which alone gives
// kIdle, but the TTL of 0 is reported first.
TEST(LifecyclePolicyValidate, RulesInOrder) {
  struct Case {
    const char* name;
    LifecyclePolicy policy;
    std::string_view message;  // "" when valid
  };
  // Initialisers go by position: idle timeout, restart, idle action, pause; a reordered struct
  // would change what the rows mean. RestartPolicy takes attempts, initial and maximum backoff, so
  // {3, 6, 5} fails because 6 > 5 while {1, 5, 5} passes.
  const Case cases[] = {
      {"idle delete without timeout", {0, std::nullopt, IdleAction::Delete, std::nullopt}, ""},
      {"idle pause without timeout", {0, std::nullopt, IdleAction::Pause, std::nullopt}, kIdle},
      {"idle pause with timeout", {1, std::nullopt, IdleAction::Pause, std::nullopt}, ""},
      {"restart with equal backoffs", {0, RestartPolicy{1, 5, 5}, IdleAction::Delete, {}}, ""},
      {"restart with zero initial backoff",
       {0, RestartPolicy{1, 0, 5}, IdleAction::Delete, {}},
       kRestart},
      {"restart without attempts", {0, RestartPolicy{0, 1, 5}, IdleAction::Delete, {}}, kRestart},
      {"restart with initial above maximum",
       {0, RestartPolicy{3, 6, 5}, IdleAction::Delete, {}},
       kRestart},
      {"pause rule before idle rule",
       {0, std::nullopt, IdleAction::Pause, pause(RetentionPolicy::ttl(0), 10)},
       kTtl},
      {"idle rule before restart rule",
       {0, RestartPolicy{}, IdleAction::Pause, std::nullopt},
       kIdle},
      {"pause with TTL and timeout 0 reports the TTL",
       {0, std::nullopt, IdleAction::Delete, pause(RetentionPolicy::ttl(0), 0)},
       kTtl},
      {"pause timeout 0",
       {0, {}, IdleAction::Delete, pause(RetentionPolicy::forever(), 0)},
       kPause},
      {"pause timeout 3600", {0, {}, IdleAction::Delete, pause(RetentionPolicy::ttl(1), 3600)}, ""},
      {"pause timeout 3601",
       {0, {}, IdleAction::Delete, pause(RetentionPolicy::forever(), 3601)},
       kPause},
  };
  for (const auto& c : cases) EXPECT_EQ(invalid_message(c.policy.validate()), c.message) << c.name;
  // The nested policies can also be validated alone and must give the same messages as through
  // LifecyclePolicy.
  EXPECT_EQ(invalid_message(RetentionPolicy::ttl(0).validate()), kTtl);
  EXPECT_EQ(invalid_message(RetentionPolicy::ttl(1).validate()), "");
  EXPECT_EQ(invalid_message(RetentionPolicy::forever().validate()), "");
  EXPECT_EQ(invalid_message(pause(RetentionPolicy::ttl(0), 0).validate()), kTtl);
}

// A variant may be a bare string or an object with the variant as its key and null as its value.
// Names are case-sensitive, so "Pause" is refused.
TEST(LifecycleJson, EnumerationReaders) {
  const std::pair<std::string_view, std::string_view> idle[] = {
      {R"("delete")", "ok delete"},
      {R"({"pause":null})", "ok pause"},
      {R"("Pause")", "unknown variant, expected `delete` or `pause`"},
      {R"(5)", "invalid type: integer, expected enum IdleAction"},
      {R"({"pause":1})", "invalid type: integer, expected unit"},
  };
  for (const auto& [text, expected] : idle) {
    auto r = json::parse<IdleAction>(text);
    // The "ok " prefix keeps a parsed value distinct from an error message, so one expected string
    // serves both outcomes.
    EXPECT_EQ(r ? "ok " + std::string(to_string(*r)) : r.error().message(), expected) << text;
  }
  const std::pair<std::string_view, std::string_view> storage[] = {
      {R"("configured")", "ok configured"},
      {R"("local")", "ok local"},
      {R"({"shared":null})", "ok shared"},
      {R"("global")", "unknown variant, expected one of `configured`, `local`, `shared`"},
      {R"(null)", "invalid type: null, expected enum CheckpointStorage"},
  };
  for (const auto& [text, expected] : storage) {
    auto r = json::parse<CheckpointStorage>(text);
    EXPECT_EQ(r ? "ok " + std::string(to_string(*r)) : r.error().message(), expected) << text;
  }
}

TEST(RuntimeId, BelongsToGeneration) {
  // After "env-a-7" comes either nothing or "-r" and a decimal number from 1 to 2^64-1. The value
  // is bounded, not the digit count: a long run of zeros ending in 1 passes, while
  // 18446744073709551616 is one too large.
  const std::pair<std::string_view, bool> cases[] = {
      {"env-a-7", true},
      {"env-a-7-r1", true},
      {"env-a-7-r012", true},
      {"env-a-7-r18446744073709551615", true},
      {"env-a-7-r0000000000000000000000001", true},
      {"env-a-7-r18446744073709551616", false},
      {"env-a-7-r0", false},
      {"env-a-7-r00", false},
      {"env-a-7-r", false},
      {"env-a-7-r+1", false},
      {"env-a-7-r-1", false},
      {"env-a-7-r 1", false},
      {"env-a-7-r1x", false},
      {"env-a-70", false},
      {"env-a-8", false},
      {"env-a-7-", false},
      {"env-a-7-x1", false},
      {"env-b-7", false},
      {"", false},
  };
  for (const auto& [id, valid] : cases) {
    EXPECT_EQ(checkpoint::valid_runtime_id("env-a", 7, id), valid) << id;
  }
  // The generation itself may be 0 or the 64-bit maximum; only the number after "-r" has to be
  // positive.
  EXPECT_TRUE(checkpoint::valid_runtime_id("e", 18446744073709551615u, "e-18446744073709551615"));
  EXPECT_TRUE(checkpoint::valid_runtime_id("e", 0, "e-0-r5"));
}

}  // namespace
}  // namespace qor::core::lifecycle
