// Reading a create body: both shapes, member types and defaults.

#include "apiserver/contract/create.hpp"

#include <gtest/gtest.h>

#include "tests/apiserver/contract/fixture.hpp"

namespace qor::apiserver::contract::testing {
namespace {

// Both shapes must give identical results. A null rootfs, network or dataPlane is how the reader
// reports a member that was not given, and the idle action falls back to Delete.
TEST(CreateReader, EmptyObjectAndEmptyArrayGiveEveryDefault) {
  for (const json& body : {json::object(), json::array()}) {
    auto create = read_create(body);
    ASSERT_TRUE(create) << body.dump();
    EXPECT_EQ(create->name, "");
    EXPECT_EQ(create->namespace_, "");
    EXPECT_FALSE(create->cwd);
    EXPECT_TRUE(create->rootfs.is_null());
    EXPECT_EQ(create->cpu, 0);
    EXPECT_FALSE(create->storage_mb);
    EXPECT_TRUE(create->env.empty());
    EXPECT_EQ(create->idle_action, core::lifecycle::IdleAction::Delete);
    EXPECT_FALSE(create->pause_options);
    EXPECT_FALSE(create->restart_policy);
    EXPECT_FALSE(create->readiness_probe);
    EXPECT_TRUE(create->mounts.empty());
    EXPECT_TRUE(create->extra_config.empty());
    EXPECT_TRUE(create->network.is_null());
    EXPECT_TRUE(create->data_plane.is_null());
    EXPECT_FALSE(create->tunnel.enabled);
    EXPECT_EQ(create->tunnel.proxy_port, 0);
  }
}

TEST(CreateReader, ArrayIsReadByPositionUpToThirtyFourMembers) {
  // A short array fills the leading members only; cpu, further along, keeps its default of 0.
  auto two = read_create(json::array({"web", "team"}));
  ASSERT_TRUE(two);
  EXPECT_EQ(two->name, "web");
  EXPECT_EQ(two->namespace_, "team");
  EXPECT_EQ(two->cpu, 0);

  // Position 7 is cpu, 34 the tunnel; null is taken where the member takes it.
  json full = json::array();
  // Starts with null everywhere, then replaces it at the indices listed below. Those left alone,
  // such as 4 and 5, show which members accept null.
  for (int i = 0; i < 34; ++i) full.push_back(nullptr);
  full[0] = "n";
  full[1] = "ns";
  full[2] = "img";
  full[3] = "rt";
  // Indices count from zero, so the seventh position is index 6.
  full[6] = 1500;
  full[7] = 0;
  full[8] = 0;
  full[9] = 0;
  full[11] = 0;
  full[12] = json::object();
  full[13] = json::object();
  full[14] = "";
  full[15] = 0;
  full[16] = "pause";
  full[19] = json::array();
  full[20] = 0;
  full[21] = 0;
  full[22] = 0;
  full[23] = true;
  full[26] = false;
  full[27] = "";
  full[28] = json::array({"80"});
  full[29] = json::array();
  full[30] = json::object();
  // The tunnel may itself be an array, read as enabled and then proxyPort.
  full[33] = json::array({true, 9000});
  auto create = read_create(full);
  ASSERT_TRUE(create);
  EXPECT_EQ(create->runtime, "rt");
  EXPECT_EQ(create->cpu, 1500);
  EXPECT_EQ(create->idle_action, core::lifecycle::IdleAction::Pause);
  EXPECT_TRUE(create->inherit_entrypoint);
  EXPECT_EQ(create->ports, std::vector<std::string>{"80"});
  EXPECT_TRUE(create->tunnel.enabled);
  EXPECT_EQ(create->tunnel.proxy_port, 9000);

  // Only the length changes here: a 35th element is refused even when it is null, unlike an
  // unknown key in an object, which is ignored.
  full.push_back(nullptr);
  EXPECT_EQ(refusal(read_create(full)), "invalid create request");
}

TEST(CreateReader, RefusedShapesAndMemberTypes) {
  // The first four are neither object nor array; the others get one member wrong. 2.0 and 1e3 are
  // refused although whole, because JSON reads them as floating point, and 9223372036854775808 is
  // 2^63, one above the signed 64-bit maximum. A restart policy needs its three numbers in either
  // shape, and pauseOptions refuses unknown members, which the tunnel and the body ignore.
  const json refused[] = {
      nullptr,
      "text",
      5,
      true,
      {{"name", nullptr}},
      {{"cpu", 2.0}},
      {{"cpu", 1e3}},
      {{"cpu", "2"}},
      json::parse(R"({"cpu": 9223372036854775808})"),
      {{"scheduleAffinities", nullptr}},
      {{"ports", nullptr}},
      {{"ports", {80}}},
      {{"mounts", nullptr}},
      {{"env", nullptr}},
      {{"env", {{"A", 1}}}},
      {{"labels", {{"A", true}}}},
      {{"extra_config", nullptr}},
      {{"tunnel", nullptr}},
      {{"inheritEntrypoint", nullptr}},
      {{"failover", nullptr}},
      {{"idleAction", "Pause"}},
      {{"idleAction", {{"pause", nullptr}}}},
      {{"restartPolicy", {{"maxAttempts", 3}, {"initialBackoffSeconds", 1}}}},
      {{"restartPolicy",
        {{"maxAttempts", -1}, {"initialBackoffSeconds", 1}, {"maxBackoffSeconds", 2}}}},
      {{"restartPolicy", {3, 1}}},
      {{"pauseOptions", {{"unknown", 1}}}},
      {{"readinessProbe", {{"initialDelay", 1}}}},
      {{"scheduleAffinities", {nullptr}}},
      {{"tunnel", {{"proxyPort", 1.5}}}},
  };
  // The dump names the failing body, since the message is the same for each case.
  for (const auto& body : refused) {
    EXPECT_EQ(refusal(read_create(body)), "invalid create request") << body.dump();
  }
}

TEST(CreateReader, AcceptedValuesThatLaterRulesJudge) {
  auto create = read_create(json::parse(R"({
      "cpu": -1, "cwd": null, "storageMb": null, "pauseOptions": null,
      "readinessProbe": null, "healthcheckProbe": null, "idleAction": "pause",
      "extra_config": {"n": 1, "o": {"x": 1}, "z": null},
      "restartPolicy": [3, 1, 10],
      "tunnel": {"enabled": true, "other": 1},
      "rootfs": 7, "network": "text", "unknownMember": {"deep": [1, 2]}})"));
  ASSERT_TRUE(create);
  // The reader checks the type, not the range, so a negative amount passes through.
  EXPECT_EQ(create->cpu, -1);
  // Null in an optional member reads the same as leaving it out.
  EXPECT_FALSE(create->cwd);
  EXPECT_FALSE(create->storage_mb);
  EXPECT_EQ(create->idle_action, core::lifecycle::IdleAction::Pause);
  // The null entry counts: keys of extra_config are kept whatever their value.
  EXPECT_EQ(create->extra_config.size(), 3U);
  ASSERT_TRUE(create->restart_policy);
  // Read by position from [3, 1, 10]: attempts, initial backoff, maximum backoff.
  EXPECT_EQ(create->restart_policy->max_attempts, 3U);
  EXPECT_EQ(create->restart_policy->initial_backoff_seconds, 1U);
  EXPECT_EQ(create->restart_policy->max_backoff_seconds, 10U);
  EXPECT_TRUE(create->tunnel.enabled);
  // Zero here means no port was given; the translation later replaces it with 8766, as the
  // TunnelPort test shows.
  EXPECT_EQ(create->tunnel.proxy_port, 0);
  // Rootfs and network are carried as raw JSON, so even a number or plain text is accepted until
  // they are translated.
  EXPECT_EQ(create->rootfs, 7);
  EXPECT_EQ(create->network, "text");

  // A body of unknown members only reads like the empty object.
  EXPECT_TRUE(read_create({{"other", {{"a", {1, 2}}}}}));
}

TEST(CreateReader, RepeatedKeyOfTheBodyTextKeepsTheLaterValue) {
  // The body is parsed into a value before it is read: the later occurrence
  // is the one the contract sees.
  auto create = read_create(json::parse(R"({"name": "first", "name": "second"})"));
  ASSERT_TRUE(create);
  EXPECT_EQ(create->name, "second");
}

TEST(CreateReader, NestingIsBoundedWhereverItOccurs) {
  // Deep values are refused before anything walks them recursively (the
  // fingerprint of a body serializes it whole).
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // The deep value sits under an unknown member, so the bound must cover parts of the body that
  // are otherwise ignored. No dump is added to the message, because dumping recurses through the
  // value.
  auto unknown = json::parse(R"({"image": "img", "junk": )" + deep + "}");
  EXPECT_EQ(refusal(read_create(unknown)), "invalid create request");
  // Here the rootfs is a string that holds JSON text. To the body reader it is one flat string, so
  // the depth is refused only when the rootfs is read, hence the other message.
  EXPECT_EQ(refusal_of({{"image", "img"}, {"rootfs", "{\"a\": " + deep + "}"}}), "invalid rootfs");

  // Moderate nesting inside a member that keeps any value is carried.
  const std::string fifty = std::string(50, '[') + std::string(50, ']');
  // Fifty brackets plus the two enclosing objects stay within the bound.
  auto moderate = read_create(json::parse(R"({"extra_config": {"k": )" + fifty + "}}"));
  ASSERT_TRUE(moderate);
  // The text has no blanks, so the compact dump must give back exactly the same characters.
  EXPECT_EQ(moderate->extra_config.at("k").dump(), fifty);
}

}  // namespace
}  // namespace qor::apiserver::contract::testing
