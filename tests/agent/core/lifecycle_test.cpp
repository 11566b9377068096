/*
 * Fixes the JSON form and the limits of an agent's lifecycle policy: what happens when it is idle,
 * and how a pause is kept. Text goes through read_lifecycle, which judges shape and number type,
 * and the resulting policy goes through validate, which judges ranges and combinations. A policy
 * can therefore be readable and still invalid. The writers are tested against both readers, and
 * the equality test separates a missing pause from one filled with defaults.
 */
#include "agent/core/lifecycle.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qor::agent::lifecycle {
namespace {

// Used where the text is expected to parse. It returns a value, and ASSERT macros need a void
// function, so a failure is recorded with EXPECT and the test goes on with a default policy.
LifecyclePolicy read(std::string_view text) {
  auto p = read_lifecycle(text);
  EXPECT_TRUE(p) << text << ": " << (p ? "" : p.error().display());
  return p.value_or(LifecyclePolicy{});
}

TEST(AgentLifecycle, EmptyObjectIsTheDefaultPolicy) {
  const auto p = read("{}");
  EXPECT_TRUE(is_default(p));
  EXPECT_TRUE(validate(p));
  EXPECT_EQ(p, LifecyclePolicy{});
  // For pause, null means the same as leaving the member out. The other members refuse null, as
  // ReaderStrictness shows.
  EXPECT_TRUE(is_default(read(R"({"pause":null})")));
}

TEST(AgentLifecycle, EmptyPauseObjectTakesThePauseDefaults) {
  const auto p = read(R"({"pause":{}})");
  ASSERT_TRUE(p.pause);
  // An empty pause object is not the same as no pause: it creates a PausePolicy and fills in each
  // member, here 90000 seconds (25 hours) of retention.
  EXPECT_EQ(p.pause->retention, RetentionPolicy::ttl(90000));
  EXPECT_EQ(p.pause->timeout_seconds, 300u);
  EXPECT_EQ(p.pause->storage, CheckpointStorage::Configured);
  EXPECT_TRUE(validate(p));
  // The policy stops being the default once pause is present, even though nothing in it was set by
  // hand.
  EXPECT_FALSE(is_default(p));
}

TEST(AgentLifecycle, ValidationTable) {
  struct Case {
    std::string_view text;
    std::string_view message;  // empty: valid
  };
  // Rows with two mistakes fix the order of the checks: the idle timeout's range comes before the
  // pause timeout, and the pause timeout before the TTL. The largest idle timeout is
  // 9223372036854775807, the maximum of a signed 64-bit integer, and one more is refused. Idle
  // pause needs a timeout above 0 but no pause object.
  const Case cases[] = {
      {R"({"idle_action":"pause"})", "idle pause requires a positive idle timeout"},
      {R"({"idle_action":"pause","idle_timeout_seconds":1})", ""},
      {R"({"idle_action":"pause","idle_timeout_seconds":1,"pause":{}})", ""},
      {R"({"idle_timeout_seconds":9223372036854775808,"idle_action":"pause","pause":{"timeout_seconds":0}})",
       "idle timeout exceeds the public Sandbox API range"},
      {R"({"idle_timeout_seconds":9223372036854775807})", ""},
      {R"({"pause":{"timeout_seconds":0}})", "pause timeout must be between 1 and 3600 seconds"},
      {R"({"pause":{"timeout_seconds":3601}})", "pause timeout must be between 1 and 3600 seconds"},
      {R"({"pause":{"timeout_seconds":1}})", ""},
      {R"({"pause":{"timeout_seconds":3600}})", ""},
      {R"({"pause":{"retention":{"kind":"ttl","ttl_seconds":0}}})",
       "pause retention TTL must be positive"},
      {R"({"pause":{"retention":{"kind":"forever"}}})", ""},
      {R"({"pause":{"timeout_seconds":0,"retention":{"kind":"ttl","ttl_seconds":0}}})",
       "pause timeout must be between 1 and 3600 seconds"},
      // A pause policy is checked even when the idle action is "delete".
      {R"({"idle_action":"delete","pause":{"timeout_seconds":0}})",
       "pause timeout must be between 1 and 3600 seconds"},
  };
  for (const auto& c : cases) {
    const auto p = read(c.text);
    auto got = validate(p);
    if (c.message.empty()) {
      // The streamed part runs only when the expectation fails, so error() is not called on a
      // successful result.
      EXPECT_TRUE(got) << c.text << ": " << got.error();
    } else {
      // ASSERT leaves the test here, because the next line needs an error to read.
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error(), c.message) << c.text;
    }
  }
}

TEST(AgentLifecycle, ReaderStrictness) {
  struct Case {
    std::string_view text;
    bool ok;
  };
  // The kind may follow the members that depend on it, but each kind accepts just its own: ttl
  // requires ttl_seconds and forever refuses it. Enum values are case-sensitive and may also be
  // written as an object holding null. Integers must be written as integers, so 1.0 fails. The
  // reader takes the full unsigned 64-bit range, up to 18446744073709551615, although validate
  // refuses the upper half.
  const Case cases[] = {
      {R"({"pause":{"retention":{"ttl_seconds":5,"kind":"ttl"}}})", true},
      {R"({"pause":{"retention":{"kind":"forever","ttl_seconds":5}}})", false},
      {R"({"pause":{"retention":{"ttl_seconds":5}}})", false},
      {R"({"pause":{"retention":{"kind":"weekly"}}})", false},
      {R"({"pause":{"retention":{"kind":"ttl"}}})", false},
      {R"({"pause":{"retention":{"kind":"ttl","ttl_seconds":5,"x":1}}})", false},
      {R"({"pause":{"retention":{"kind":"ttl","kind":"ttl","ttl_seconds":5}}})", false},
      {R"({"pause":{"retention":{"kind":5}}})", false},
      {R"({"pause":{"retention":"ttl"}})", false},
      {R"({"pause":{"retention":["ttl",5]}})", true},
      {R"({"pause":{"retention":["ttl"]}})", false},
      {R"({"pause":{"retention":["forever"]}})", true},
      {R"({"pause":{"retention":["forever",1]}})", false},
      {R"({"pause":{"retention":[]}})", false},
      {R"({"pause":{"storage":"local"}})", true},
      {R"({"pause":{"storage":{"local":null}}})", true},
      {R"({"pause":{"storage":"Local"}})", false},
      {R"({"pause":{"storage":{"local":1}}})", false},
      {R"({"pause":{"storage":null}})", false},
      {R"({"idle_action":null})", false},
      {R"({"idle_timeout_seconds":null})", false},
      {R"({"idle_timeout_seconds":1.0})", false},
      {R"({"idle_timeout_seconds":-1})", false},
      {R"({"idle_timeout_seconds":"5"})", false},
      {R"({"idle_timeout_seconds":18446744073709551615})", true},
      {R"({"idle_timeout_seconds":18446744073709551616})", false},
      {R"({"idle_timeout_seconds":1,"idle_timeout_seconds":1})", false},
      {R"({"idle":1})", false},
      // The environment's policy restarts a failed runtime; a binding's has
      // no such member, whatever it holds.
      {R"({"restart":{"max_attempts":1,"initial_backoff_seconds":1,"max_backoff_seconds":1}})",
       false},
      {R"({"restart":null})", false},
      {R"([600,"pause",null])", true},
      {R"([600,"pause",null,1])", false},
      {R"([])", true},
      {R"({"pause":[{"kind":"forever"},10,"shared"]})", true},
      {R"({"pause":[{"kind":"forever"},10,"shared",1]})", false},
  };
  for (const auto& c : cases) {
    auto got = read_lifecycle(c.text);
    EXPECT_EQ(got.has_value(), c.ok) << c.text << (got ? "" : ": " + got.error().display());
  }
  // Array elements follow the declared order: idle timeout, idle action, pause. Elements missing
  // at the end take defaults, which is why an empty array is accepted above, and a fourth is
  // refused.
  const auto arr = read("[600,\"pause\",null]");
  EXPECT_EQ(arr.idle_timeout_seconds, 600u);
  EXPECT_EQ(arr.idle_action, IdleAction::Pause);
  EXPECT_FALSE(arr.pause);

  // The ttl kind has no default for its seconds, so here a short array is an error, and the
  // message counts the elements after the tag.
  auto ttl_array = read_lifecycle(R"({"pause":{"retention":["ttl"]}})");
  EXPECT_NE(ttl_array.error().message().find("struct variant RetentionPolicy::Ttl with 1 element"),
            std::string::npos);
  // Even an empty restart object is refused, and as an unknown member, so the message does not
  // hint that the struct has such a field.
  auto restart = read_lifecycle(R"({"restart":{}})");
  ASSERT_FALSE(restart);
  EXPECT_NE(restart.error().message().find("unknown field `restart`"), std::string::npos)
      << restart.error().message();
  auto not_object = read_lifecycle(R"({"pause":{"retention":5}})");
  EXPECT_NE(not_object.error().message().find("internally tagged enum RetentionPolicy"),
            std::string::npos);
}

TEST(AgentLifecycle, WritersAndTreeReader) {
  LifecyclePolicy p;
  p.idle_timeout_seconds = 600;
  p.idle_action = IdleAction::Pause;
  p.pause = PausePolicy{RetentionPolicy::forever(), 30, CheckpointStorage::Shared};
  // The forever kind writes no ttl_seconds. That matters because the reader would refuse the
  // member.
  EXPECT_EQ(
      to_text(p),
      R"({"idle_timeout_seconds":600,"idle_action":"pause","pause":{"retention":{"kind":"forever"},"timeout_seconds":30,"storage":"shared"}})");
  // The tree sorts keys at each level, so storage comes before timeout_seconds here and after it
  // in the text.
  EXPECT_EQ(
      to_value(p).dump(),
      R"({"idle_action":"pause","idle_timeout_seconds":600,"pause":{"retention":{"kind":"forever"},"storage":"shared","timeout_seconds":30}})");
  p.pause->retention = RetentionPolicy::ttl(7);
  EXPECT_EQ(
      to_text(p),
      R"({"idle_timeout_seconds":600,"idle_action":"pause","pause":{"retention":{"kind":"ttl","ttl_seconds":7},"timeout_seconds":30,"storage":"shared"}})");
  // Run with the ttl kind, so that the round trips through tree and text also cover a retention
  // that carries a number.
  EXPECT_EQ(lifecycle_from_value(to_value(p)).value(), p);
  EXPECT_EQ(read_lifecycle(to_text(p)).value(), p);
  EXPECT_EQ(to_value(CheckpointStorage::Local).dump(), R"("local")");
  // A missing pause is left out rather than written as null, while the two idle members are
  // written even at their defaults.
  EXPECT_EQ(to_text(LifecyclePolicy{}), R"({"idle_timeout_seconds":0,"idle_action":"delete"})");
  // A restart policy the environment's side set never reaches a binding's
  // JSON.
  LifecyclePolicy restarting = p;
  // Both outputs are the same with and without this member, so it cannot survive being written and
  // read back. Code that needs it must carry it some other way.
  restarting.restart = core::lifecycle::RestartPolicy{3, 1, 10};
  EXPECT_EQ(to_text(restarting), to_text(p));
  EXPECT_EQ(to_value(restarting), to_value(p));
}

TEST(AgentLifecycle, Equality) {
  LifecyclePolicy without;
  without.idle_timeout_seconds = 10;
  LifecyclePolicy with_default_pause = without;
  with_default_pause.pause = default_pause();
  // A missing pause and a default pause compare unequal. A caller that looks for changes sees a
  // difference when pause goes from absent to {}.
  EXPECT_NE(without, with_default_pause);
  LifecyclePolicy other_storage = with_default_pause;
  other_storage.pause->storage = CheckpointStorage::Local;
  EXPECT_NE(with_default_pause, other_storage);
  LifecyclePolicy forever = with_default_pause;
  forever.pause->retention = RetentionPolicy::forever();
  EXPECT_NE(with_default_pause, forever);
  // Ties default_pause() to the reader's own defaults. If one changes without the other, this
  // fails.
  EXPECT_EQ(with_default_pause, read(R"({"idle_timeout_seconds":10,"pause":{}})"));
}

}  // namespace
}  // namespace qor::agent::lifecycle
