/*
 * Tests the node directory's three concerns with a clock moved by hand: how long a message stays
 * fresh, which messages are refused, and which node is chosen for a new environment. update
 * replaces the node list, after which snapshot, select and select_for answer until the window
 * ends. Both select calls take from the nodes that accept allocations, and select_for first
 * narrows these by the spec's required constraints. They share one cursor, which survives updates
 * and clear, so expected picks depend on the calls made earlier in the same test.
 */
#include "apiserver/clients/node_directory.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/apiserver/clients/node_directory_peer.hpp"
#include "tests/base/manual_clock.hpp"

namespace qor::apiserver::clients::directory {
namespace {

using namespace std::chrono_literals;
using base::testing::ManualClock;

// The addresses and the session are derived from the id, so that none of the fields that must not
// be empty is empty and a test can spoil one at a time.
control::NodeEndpoint node(const std::string& id, bool accepting = true,
                           control::StringMap labels = {}) {
  control::NodeEndpoint n;
  n.node_id = id;
  n.address = id + ":7000";
  n.session_id = "session-" + id;
  n.relay_address = id + ":7001";
  n.labels = std::move(labels);
  n.accepting_allocations = accepting;
  return n;
}

control::NodeDirectory message(std::vector<control::NodeEndpoint> nodes,
                               std::uint64_t valid_for_millis = 5000) {
  return {1, std::move(nodes), valid_for_millis};
}

// Calls pick n times in order and writes "-" where no node was given. Each successful call moves
// the directory's cursor, so a second run of picks continues where the first one ended.
std::vector<std::string> picks(std::function<std::optional<control::NodeEndpoint>()> pick, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    auto chosen = pick();
    out.push_back(chosen ? chosen->node_id : "-");
  }
  return out;
}

using Ids = std::vector<std::string>;

struct DirectoryTest : ::testing::Test {
  // Must be declared before dir, which is initialized from this clock; members are constructed in
  // declaration order.
  base::testing::ManualClock time;
  Directory dir{time.clock()};
};

TEST_F(DirectoryTest, FreshnessIsTheMessagesWindowCappedAtFiveSeconds) {
  struct Case {
    std::uint64_t valid_for_millis;
    std::chrono::milliseconds window;
  };
  // The window is the smaller of the message's value and 5000 ms: 2000 stays 2000, 60000 is cut to
  // 5000. The clock is not set back between cases, so each update must start its window at the
  // current time.
  for (const auto& c : {Case{2000, 2000ms}, Case{60000, 5000ms}, Case{1, 1ms}}) {
    SCOPED_TRACE(c.valid_for_millis);
    ASSERT_TRUE(dir.update(message({node("a")}, c.valid_for_millis)));
    time.advance(c.window - 1ns);
    EXPECT_TRUE(dir.snapshot().has_value());
    EXPECT_TRUE(dir.select().has_value());
    time.advance(1ns);  // exactly at fresh_until: stale
    EXPECT_EQ(dir.snapshot(), std::nullopt);
    EXPECT_EQ(dir.select(), std::nullopt);
    EXPECT_EQ(dir.select_for(control::EnvironmentSpec{}), std::nullopt);
    // Naming a node by its id does not get round freshness: a stale directory gives no node, even
    // for a spec that asks for "a" itself.
    control::EnvironmentSpec pinned;
    pinned.scheduling.emplace().required_node.push_back({{{"NODE_ID", "a"}}, {}});
    EXPECT_EQ(dir.select_for(pinned), std::nullopt);
  }
}

TEST_F(DirectoryTest, InvalidMessagesClearTheDirectory) {
  using Edit = std::function<void(control::NodeDirectory&)>;
  const std::pair<const char*, Edit> cases[] = {
      {"epoch 0", [](auto& m) { m.epoch = 0; }},
      {"valid_for_millis 0", [](auto& m) { m.valid_for_millis = 0; }},
      {"empty node_id", [](auto& m) { m.nodes[1].node_id.clear(); }},
      {"empty address", [](auto& m) { m.nodes[1].address.clear(); }},
      {"empty relay_address", [](auto& m) { m.nodes[1].relay_address.clear(); }},
      {"empty session_id", [](auto& m) { m.nodes[1].session_id.clear(); }},
      {"node_id twice", [](auto& m) { m.nodes[1].node_id = "a"; }},
  };
  for (const auto& [name, edit] : cases) {
    SCOPED_TRACE(name);
    // A valid list is loaded before each bad message, so an absent snapshot afterwards shows that
    // the refusal cleared it. Most edits spoil the second node, which means a valid first node
    // must not be kept either.
    ASSERT_TRUE(dir.update(message({node("a"), node("b")})));
    auto bad = message({node("a"), node("b")});
    edit(bad);
    auto result = dir.update(bad);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), make_status(StatusCode::DataLoss, "invalid node directory"));
    EXPECT_EQ(dir.snapshot(), std::nullopt);
  }
}

TEST_F(DirectoryTest, SnapshotListsEveryNodeAndAnEmptyListIsFresh) {
  ASSERT_TRUE(dir.update(message({node("a"), node("b", false)})));
  ASSERT_TRUE(dir.snapshot());
  EXPECT_EQ(dir.snapshot()->size(), 2u) << "nodes that refuse allocations are listed too";

  // An empty list is a real answer and differs from having no fresh message: snapshot returns an
  // empty list, not nullopt, while select has nothing to choose from.
  ASSERT_TRUE(dir.update(message({})));
  ASSERT_TRUE(dir.snapshot());
  EXPECT_TRUE(dir.snapshot()->empty());
  EXPECT_EQ(dir.select(), std::nullopt);

  ASSERT_TRUE(dir.update(message({node("a", false)})));
  EXPECT_EQ(dir.select(), std::nullopt);
  EXPECT_EQ(DirectoryPeer::cursor(dir), 0u) << "no accepting node leaves the cursor alone";
}

TEST_F(DirectoryTest, RoundRobinSkipsNodesThatRefuseAllocations) {
  ASSERT_TRUE(dir.update(message({node("A"), node("B", false), node("C")})));
  // Only A and C count, so the position is the cursor modulo 2. Cursor 0 gives A, 1 gives C, 2
  // gives A again and 1 gives C. After each pick the cursor becomes the chosen position plus one,
  // which is why it ends at 2 and not at 4.
  EXPECT_EQ(picks([&] { return dir.select(); }, 4), (Ids{"A", "C", "A", "C"}));
  EXPECT_EQ(DirectoryPeer::cursor(dir), 2u);
}

TEST_F(DirectoryTest, CursorContinuesModuloTheCurrentCount) {
  ASSERT_TRUE(dir.update(message(
      {node("A"), node("B"), node("C"), node("D"), node("E"), node("F"), node("G"), node("H")})));
  EXPECT_EQ(picks([&] { return dir.select(); }, 7).back(), "G");
  EXPECT_EQ(DirectoryPeer::cursor(dir), 7u);
  // The cursor of 7 carries over to the shorter list: 7 % 2 = 1 picks Y, and the cursor becomes 2.
  ASSERT_TRUE(dir.update(message({node("X"), node("Y")})));
  EXPECT_EQ(dir.select()->node_id, "Y");
  EXPECT_EQ(DirectoryPeer::cursor(dir), 2u);
  dir.clear();
  EXPECT_EQ(DirectoryPeer::cursor(dir), 2u) << "clearing keeps the cursor";
}

control::LabelSelector requires_label(const std::string& key, const std::string& value) {
  control::LabelSelector s;
  s.match_labels[key] = value;
  return s;
}

control::EnvironmentSpec spec_requiring(control::SchedulingPolicy policy) {
  control::EnvironmentSpec spec;
  spec.id = "env";
  spec.scheduling = std::move(policy);
  return spec;
}

// Builds a required group with a single label term, aimed at the First target. With anti set,
// nodes matching the label are excluded; otherwise only matching nodes are admitted. Tests change
// required or target afterwards to get groups that must not constrain the choice.
control::PlacementGroup node_group(const std::string& key, const std::string& value, bool anti) {
  control::PlacementGroup group;
  group.target = control::PlacementTarget::First;
  group.required = true;
  group.anti = anti;
  group.terms.push_back({requires_label(key, value), 1});
  return group;
}

TEST_F(DirectoryTest, RequiredLabelNarrowsTheRoundRobin) {
  ASSERT_TRUE(
      dir.update(message({node("A", true, {{"zone", "x"}}), node("B", true),
                          node("C", false, {{"zone", "x"}}), node("D", true, {{"zone", "x"}})})));
  control::SchedulingPolicy policy;
  policy.required_node.push_back(requires_label("zone", "x"));
  auto spec = spec_requiring(policy);
  // B lacks the label and C refuses allocations, which leaves A and D. Cursor 0 gives A, 1 gives
  // D, and 2 % 2 = 0 gives A again.
  EXPECT_EQ(picks([&] { return dir.select_for(spec); }, 3), (Ids{"A", "D", "A"}));
}

TEST_F(DirectoryTest, NodeIdSelectorPinsTheNodeWhateverItsOwnLabelSays) {
  // A carries a label that claims to be node B. If labels were consulted for NODE_ID, A would
  // qualify too and be picked first; matching against node_id leaves B alone.
  ASSERT_TRUE(dir.update(message({node("A", true, {{"NODE_ID", "B"}}), node("B")})));
  control::SchedulingPolicy policy;
  policy.required_node.push_back(requires_label("NODE_ID", "B"));
  auto spec = spec_requiring(policy);
  EXPECT_EQ(picks([&] { return dir.select_for(spec); }, 2), (Ids{"B", "B"}));
}

TEST_F(DirectoryTest, UnsatisfiableConstraintsGiveNoNode) {
  // Both nodes accept work, but neither carries the required label: the create
  // must go to the Coordinator rather than to a node that breaks the policy.
  ASSERT_TRUE(dir.update(message({node("A", true, {{"zone", "y"}}), node("B")})));
  control::SchedulingPolicy policy;
  policy.required_node.push_back(requires_label("zone", "x"));
  EXPECT_EQ(dir.select_for(spec_requiring(policy)), std::nullopt);

  // The qualifying node exists but refuses allocations: the same.
  ASSERT_TRUE(dir.update(message({node("A", false, {{"zone", "x"}}), node("B")})));
  EXPECT_EQ(dir.select_for(spec_requiring(policy)), std::nullopt);
}

// A required policy that cannot be evaluated must not be treated as no policy. Both nodes would be
// eligible without it, so a returned node would mean the broken constraint had been dropped.
TEST_F(DirectoryTest, PolicyThatCannotBeConvertedGivesNoNode) {
  ASSERT_TRUE(dir.update(message({node("A"), node("B")})));
  struct Case {
    const char* name;
    control::SchedulingPolicy policy;
  };
  control::SchedulingPolicy bad_target;
  bad_target.placement_groups.push_back(node_group("zone", "x", false));
  bad_target.placement_groups[0].target = static_cast<control::PlacementTarget>(3);
  control::SchedulingPolicy bad_selector;
  bad_selector.required_node.push_back({});
  bad_selector.required_node[0].expressions.push_back(
      {"zone", control::LabelOperator::In, {}});  // In needs an operand
  for (const auto& c :
       {Case{"placement target 3", bad_target}, Case{"In without operands", bad_selector}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dir.select_for(spec_requiring(c.policy)), std::nullopt);
  }
}

TEST_F(DirectoryTest, PoliciesWithoutNodeConstraintsUseThePlainRoundRobin) {
  // Neither node has zone x, so applying any of these policies as a constraint would give no node
  // at all. Getting one shows they were left out, and the order A, B, A follows the shared cursor
  // over both nodes.
  ASSERT_TRUE(dir.update(message({node("A", true, {{"zone", "y"}}), node("B")})));
  control::SchedulingPolicy preferences;  // only a preference and an unrequired group
  preferences.preferred_node.push_back({requires_label("zone", "x"), 5});
  preferences.placement_groups.push_back(node_group("zone", "x", false));
  preferences.placement_groups[0].required = false;
  control::SchedulingPolicy second_target;  // required, but evaluated by the Coordinator
  second_target.placement_groups.push_back(node_group("zone", "x", false));
  second_target.placement_groups[0].target = control::PlacementTarget::Second;

  EXPECT_EQ(dir.select_for(control::EnvironmentSpec{})->node_id, "A");
  EXPECT_EQ(dir.select_for(spec_requiring(preferences))->node_id, "B");
  EXPECT_EQ(dir.select_for(spec_requiring(second_target))->node_id, "A");
}

TEST_F(DirectoryTest, RequiredPlacementGroupsAdmitOrExclude) {
  ASSERT_TRUE(dir.update(
      message({node("A", true, {{"gpu", "h"}}), node("B"), node("C", true, {{"gpu", "h"}})})));
  control::SchedulingPolicy with;
  with.placement_groups.push_back(node_group("gpu", "h", false));
  control::SchedulingPolicy without;
  without.placement_groups.push_back(node_group("gpu", "h", true));
  // The group admits A and C, and the two picks leave the cursor at 2. The anti group then leaves
  // B alone, where any cursor modulo 1 is 0, so B is chosen each time.
  EXPECT_EQ(picks([&] { return dir.select_for(spec_requiring(with)); }, 2), (Ids{"A", "C"}));
  EXPECT_EQ(picks([&] { return dir.select_for(spec_requiring(without)); }, 2), (Ids{"B", "B"}));
}

// The two calls index lists of different length, all three nodes for select and only A and C for
// select_for, with the same cursor. C can therefore come up several times in a row.
TEST_F(DirectoryTest, SelectAndSelectForShareOneCursor) {
  ASSERT_TRUE(dir.update(
      message({node("A", true, {{"zone", "x"}}), node("B"), node("C", true, {{"zone", "x"}})})));
  control::SchedulingPolicy policy;
  policy.required_node.push_back(requires_label("zone", "x"));
  auto spec = spec_requiring(policy);
  EXPECT_EQ(dir.select()->node_id, "A");          // cursor 1
  EXPECT_EQ(dir.select_for(spec)->node_id, "C");  // 1 % 2 = 1 -> C, cursor 2
  EXPECT_EQ(dir.select()->node_id, "C");          // 2 % 3 = 2 -> C, cursor 3
  EXPECT_EQ(dir.select_for(spec)->node_id, "C");  // 3 % 2 = 1 -> C, cursor 2
  EXPECT_EQ(DirectoryPeer::cursor(dir), 2u);
}

}  // namespace
}  // namespace qor::apiserver::clients::directory
