// Pause options of a create, pause bodies and retention.

#include "apiserver/contract/pause.hpp"

#include <gtest/gtest.h>

#include "apiserver/contract/create.hpp"
#include "tests/apiserver/contract/fixture.hpp"

namespace qor::apiserver::contract::testing {
namespace {

using core::lifecycle::RetentionPolicy;

TEST(PauseRetention, Bodies) {
  const std::string bad = "invalid pause request";
  const std::string timeout = "pause timeout must be from 1 through 3600 seconds";
  const std::string zero = "invalid request: retention TTL must be positive";
  // The default equals the fallback that the loop passes in, so an accepted row without its own
  // retention asserts that the fallback came through unchanged.
  struct Case {
    json body;
    std::string refusal;
    RetentionPolicy retention = RetentionPolicy::ttl(90000);
  };
  // Null means absent here for both members. In object form "forever" ignores a ttlSeconds beside
  // it, but the array ["forever", 1] is refused for its extra place. The array body holds
  // retention and then the timeout, with no third place, and storage is refused as a key. A ttl of
  // 0 is readable and fails later, with its own message.
  const Case cases[] = {
      {json::object(), ""},
      {json::array(), ""},
      {{{"timeoutSeconds", 3600}}, ""},
      {{{"timeoutSeconds", 3601}}, timeout},
      {{{"timeoutSeconds", 0}}, timeout},
      {{{"timeoutSeconds", nullptr}, {"retention", nullptr}}, ""},
      {{{"timeoutSeconds", 1.5}}, bad},
      {{{"timeoutSeconds", -1}}, bad},
      {{{"retention", {{"kind", "forever"}, {"ttlSeconds", 5}}}}, "", RetentionPolicy::forever()},
      {{{"retention", {{"kind", "ttl"}, {"ttlSeconds", 60}}}}, "", RetentionPolicy::ttl(60)},
      {{{"retention", {"ttl", 60}}}, "", RetentionPolicy::ttl(60)},
      {{{"retention", {"forever"}}}, "", RetentionPolicy::forever()},
      {{{"retention", {{"kind", "ttl"}, {"ttlSeconds", 60}, {"extra", 1}}}}, bad},
      {{{"retention", {{"kind", "ttl"}}}}, bad},
      {{{"retention", {"ttl"}}}, bad},
      {{{"retention", {"ttl", 60, 1}}}, bad},
      {{{"retention", {"forever", 1}}}, bad},
      {{{"retention", {{"kind", "TTL"}, {"ttlSeconds", 60}}}}, bad},
      {{{"retention", {{"ttlSeconds", 60}}}}, bad},
      {{{"retention", "forever"}}, bad},
      {{{"retention", {{"kind", "ttl"}, {"ttlSeconds", 0}}}}, zero},
      {{{"storage", "local"}}, bad},
      {json::array({nullptr, 60, "third"}), bad},
      {json::array({json::array({"ttl", 7}), 60}), "", RetentionPolicy::ttl(7)},
      {nullptr, bad},
      {"text", bad},
  };
  for (const auto& c : cases) {
    auto retention = pause_retention(c.body, RetentionPolicy::ttl(90000));
    EXPECT_EQ(refusal(retention), c.refusal) << c.body.dump();
    if (retention) {
      EXPECT_EQ(*retention, c.retention) << c.body.dump();
    }
  }
  // The fallback passes through the same check as a given retention, so a zero default is refused
  // even when the body names nothing.
  EXPECT_EQ(refusal(pause_retention(json::object(), RetentionPolicy::ttl(0))), zero);
  EXPECT_EQ(pause_retention(json::object(), RetentionPolicy::forever()),
            RetentionPolicy::forever());
}

TEST(PauseOptions, InsideTheCreate) {
  // An empty object still yields options, filled with a ttl of 90000, a timeout of 300 and the
  // configured storage.
  auto defaults = read_create({{"pauseOptions", json::object()}});
  ASSERT_TRUE(defaults && defaults->pause_options);
  EXPECT_EQ(defaults->pause_options->retention, RetentionPolicy::ttl(90000));
  EXPECT_EQ(defaults->pause_options->timeout_seconds, 300U);
  EXPECT_EQ(defaults->pause_options->storage, core::lifecycle::CheckpointStorage::Configured);

  // Positions are retention, timeout, storage: one more than a pause body accepts.
  auto positional = read_create({{"pauseOptions", json::array({{"forever"}, 60, "shared"})}});
  ASSERT_TRUE(positional && positional->pause_options);
  EXPECT_EQ(positional->pause_options->retention, RetentionPolicy::forever());
  EXPECT_EQ(positional->pause_options->timeout_seconds, 60U);
  EXPECT_EQ(positional->pause_options->storage, core::lifecycle::CheckpointStorage::Shared);

  // Stricter than a pause body: null is refused for each member instead of meaning absent. Storage
  // words are case-sensitive, and a fourth position is one too many.
  const json unreadable[] = {
      {{"other", 1}},          {{"retention", nullptr}},
      {{"storage", nullptr}},  {{"timeoutSeconds", nullptr}},
      {{"storage", "Shared"}}, json::array({{"forever"}, 60, "shared", "fourth"}),
  };
  // The create reports its own general message, not the "invalid pause request" that a pause body
  // gets.
  for (const auto& pause : unreadable) {
    EXPECT_EQ(refusal(read_create({{"pauseOptions", pause}})), "invalid create request")
        << pause.dump();
  }
}

}  // namespace
}  // namespace qor::apiserver::contract::testing
