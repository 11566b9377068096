// Received scheduling policies into the domain model: the order in which
// failures are found, enumeration offsets, and what a converted policy holds.

#include "control/convert/scheduling.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "proto/codec.hpp"

namespace qor::control::convert {
namespace {

namespace c = control;
namespace cs = core::scheduling;

// Builds scheduling policy messages from small helpers whose defaults are valid, spoils chosen
// parts and passes them to scheduling::try_from. Most tests convert a whole policy, because some
// rules hold only across it, such as unique devices or the number of groups. Others convert a
// single element to see what that step checks by itself. The results show two stages: elements are
// converted first and the policy as a whole is checked afterwards. Tests compare error texts
// through one helper and successful results by value.
std::string error_of(const core::Result<cs::SchedulingPolicy>& r) {
  if (r) return "";
  EXPECT_EQ(r.error().kind(), core::Error::Kind::Invalid) << r.error().diagnostic();
  return r.error().message();
}

c::LabelRequirement requirement(std::string key, c::LabelOperator op,
                                std::vector<std::string> values = {}) {
  return {std::move(key), op, std::move(values)};
}

c::LabelSelector selector(c::StringMap labels = {}, std::vector<c::LabelRequirement> ex = {}) {
  return {std::move(labels), std::move(ex)};
}

// Weight 1 is the smallest one accepted, so the default term is valid and a test passes 0 to break
// it.
c::WeightedSelector weighted(c::LabelSelector s = {}, std::uint32_t weight = 1) {
  return {std::move(s), weight};
}

// The selector defaults to one that is present but empty, which is valid. Passing nullopt instead
// leaves the submessage out, which is an error.
c::PeerTerm peer(std::string topology_key = "zone",
                 std::optional<c::LabelSelector> s = selector()) {
  return {std::move(s), std::move(topology_key), {}};
}

// One default term keeps the group valid, since a group without terms is refused.
c::PlacementGroup group(c::PlacementTarget target = c::PlacementTarget::First,
                        std::vector<c::WeightedSelector> terms = {weighted()}) {
  return {target, std::move(terms), true, false, false};
}

c::TopologySpread spread(std::optional<c::LabelSelector> s = selector()) {
  return {"zone", std::move(s), 1, 1, c::WhenUnsatisfiable::First};
}

// With nothing in its lists there is no element to reject, and the result must also pass the
// domain's own validate().
TEST(SchedulingConversion, DefaultPolicyConvertsToAnEmptyValidPolicy) {
  auto r = scheduling::try_from(c::SchedulingPolicy{});
  ASSERT_TRUE(r) << r.error().diagnostic();
  EXPECT_EQ(*r, cs::SchedulingPolicy{});
  EXPECT_TRUE(r->validate());
}

// Each case mixes faults that different steps find; the expected text is the
// one the earliest step reports.
TEST(SchedulingConversion, FirstFailureInConversionOrderWins) {
  // Each build function changes a fresh default policy, so a row lists only what it breaks.
  struct Case {
    const char* name;
    std::function<void(c::SchedulingPolicy&)> build;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"nine valid groups", [](auto& p) { p.placement_groups.assign(9, group()); },
       "at most 8 placement groups"},
      {"nine groups, one with target 0",
       [](auto& p) {
         // Nine groups alone give the limit error of the row above. Here the bad target wins, so
         // groups are converted one by one before they are counted.
         p.placement_groups.assign(9, group());
         p.placement_groups[5].target = c::PlacementTarget::Unspecified;
       },
       "invalid placement target"},
      {"target 3 is checked before the empty term list",
       [](auto& p) { p.placement_groups = {group(static_cast<c::PlacementTarget>(3), {})}; },
       "invalid placement target"},
      {"group without terms",
       [](auto& p) { p.placement_groups = {group(c::PlacementTarget::Second, {})}; },
       "placement group requires 1..256 terms"},
      {"group with 257 terms",
       [](auto& p) {
         // 257 is one more than the largest number of terms allowed.
         p.placement_groups = {group(c::PlacementTarget::First, std::vector(257, weighted()))};
       },
       "placement group requires 1..256 terms"},
      {"device kind 0 before a blank selector key",
       [](auto& p) {
         // Both faults are found while elements are converted, and devices come before
         // required_node.
         p.devices = {{c::DeviceKind::Unspecified, std::nullopt, 1}};
         p.required_node = {selector({{" ", "v"}})};
       },
       "invalid scheduling enum"},
      {"blank required selector key",
       [](auto& p) {
         // The device is valid this time, which proves that the blank key is reported once nothing
         // comes before it.
         p.devices = {{c::DeviceKind::Gpu, std::nullopt, 1}};
         p.required_node = {selector({{" ", "v"}})};
       },
       "empty identity or label key"},
      {"spread without selector before blank affinity topology key",
       [](auto& p) {
         // The blank topology key stands in an earlier member, yet the spread's missing selector
         // is reported. Topology keys are therefore checked only after all elements have been
         // converted.
         p.required_affinity = {peer(" ")};
         p.topology_spread = {spread(std::nullopt)};
       },
       "missing scheduling submessage"},
      {"blank affinity topology key", [](auto& p) { p.required_affinity = {peer(" ")}; },
       "empty identity or label key"},
      {"term weight 0 in one of nine groups",
       [](auto& p) {
         p.placement_groups.assign(9, group());
         // The weight is in the ninth group and still wins over the limit of eight, so weights are
         // checked before groups are counted.
         p.placement_groups[8].terms[0].weight = 0;
       },
       "preference weight must be positive"},
      {"preferred node weight 0 comes after blank policy label key",
       [](auto& p) {
         // Both faults belong to the later stage, where the policy's own labels are looked at
         // before preference weights.
         p.labels = {{"", "v"}};
         p.preferred_node = {weighted(selector(), 0)};
       },
       "empty identity or label key"},
      {"preferred node weight 0", [](auto& p) { p.preferred_node = {weighted(selector(), 0)}; },
       "preference weight must be positive"},
      {"preferred node without selector",
       [](auto& p) {
         // An absent selector is not the same as an empty one, which the helper's default shows to
         // be valid.
         p.preferred_node = {c::WeightedSelector{std::nullopt, 1}};
       },
       "missing scheduling submessage"},
      {"preferred affinity without term",
       [](auto& p) {
         p.preferred_affinity = {c::WeightedPeer{std::nullopt, 1}};
       },
       "missing scheduling submessage"},
      {"peer term without selector",
       [](auto& p) { p.required_anti_affinity = {peer("zone", std::nullopt)}; },
       "missing scheduling submessage"},
      {"blank tenant of a preferred anti-affinity term",
       [](auto& p) {
         auto term = peer();
         // A tab counts as blank, and the valid first tenant shows that the whole list is
         // examined.
         term.tenants = {"t1", "\t"};
         p.preferred_anti_affinity = {c::WeightedPeer{term, 1}};
       },
       "empty identity or label key"},
      {"when_unsatisfiable 3",
       [](auto& p) {
         p.topology_spread = {spread()};
         p.topology_spread[0].when_unsatisfiable = static_cast<c::WhenUnsatisfiable>(3);
       },
       "invalid scheduling enum"},
      {"spread selector is checked before its enum",
       [](auto& p) {
         // A blank key inside a selector is found when that selector is converted, which happens
         // before the spread's enumeration is read.
         auto s = spread(selector({{"", "v"}}));
         s.when_unsatisfiable = c::WhenUnsatisfiable::Unspecified;
         p.topology_spread = {s};
       },
       "empty identity or label key"},
      {"max_skew 0",
       [](auto& p) {
         p.topology_spread = {spread()};
         // The other limit, min_domains, keeps its valid value of 1, so max_skew alone causes the
         // error.
         p.topology_spread[0].max_skew = 0;
       },
       "topology max_skew and min_domains must be positive"},
      {"device count 0",
       [](auto& p) {
         // A zero count and a blank model share one error text with duplicates, so the text alone
         // doesn't tell which rule was broken.
         p.devices = {{c::DeviceKind::Npu, std::nullopt, 0}};
       },
       "invalid or duplicate device request"},
      {"blank device model",
       [](auto& p) {
         p.devices = {{c::DeviceKind::Npu, " ", 1}};
       },
       "invalid or duplicate device request"},
      {"label operator 7 in a later expression",
       [](auto& p) {
         // The first expression is valid, so the error can only come from the second one.
         p.required_node = {selector({}, {requirement("a", c::LabelOperator::Exists),
                                          requirement("b", static_cast<c::LabelOperator>(7))})};
       },
       "invalid scheduling enum"},
      {"label operator 0",
       [](auto& p) {
         p.required_node = {selector({}, {requirement("a", c::LabelOperator::Unspecified)})};
       },
       "invalid scheduling enum"},
  };
  for (const auto& tc : cases) {
    // A new policy for each row keeps the faults of one case out of the next.
    c::SchedulingPolicy policy;
    tc.build(policy);
    EXPECT_EQ(error_of(scheduling::try_from(std::move(policy))), tc.error) << tc.name;
  }
}

TEST(SchedulingConversion, LabelOperands) {
  struct Case {
    c::LabelOperator op;
    std::vector<std::string> values;
    bool valid;
  };
  using enum c::LabelOperator;
  // Gt and Lt take exactly one signed 64-bit integer. A plus sign is allowed, but a space, a
  // fraction or a lone minus sign is not. 9223372036854775807 is accepted and one more is refused,
  // and the same holds at the negative end. Exists refuses operands and In refuses an empty list.
  // NotIn accepts a blank value, because only keys have to be non-blank.
  const std::vector<Case> cases = {
      {Gt, {"+5"}, true},
      {Gt, {"-9223372036854775808"}, true},
      {Lt, {"9223372036854775807"}, true},
      {Gt, {"1.5"}, false},
      {Gt, {"-"}, false},
      {Gt, {""}, false},
      {Gt, {"9223372036854775808"}, false},
      {Lt, {"-9223372036854775809"}, false},
      {Gt, {"1", "2"}, false},
      {Gt, {" 1"}, false},
      {Exists, {"x"}, false},
      {DoesNotExist, {}, true},
      {In, {}, false},
      {NotIn, {" "}, true},
  };
  for (const auto& tc : cases) {
    auto policy = c::SchedulingPolicy{};
    // The key "k" is valid, so any error must come from the operands.
    policy.required_node = {selector({}, {requirement("k", tc.op, tc.values)})};
    EXPECT_EQ(error_of(scheduling::try_from(std::move(policy))),
              tc.valid ? "" : "invalid label selector operands")
        << static_cast<int>(tc.op) << " " << testing::PrintToString(tc.values);
  }
}

TEST(SchedulingConversion, DeviceRequestsDifferByKindAndModel) {
  const c::DeviceRequest gpu_any{c::DeviceKind::Gpu, std::nullopt, 1};
  const c::DeviceRequest gpu_a100{c::DeviceKind::Gpu, "a100", 2};
  const c::DeviceRequest npu_any{c::DeviceKind::Npu, std::nullopt, 1};
  struct Case {
    std::vector<c::DeviceRequest> devices;
    bool valid;
  };
  // Two requests clash when both kind and model are equal, and an absent model counts as a model
  // of its own. The last row puts another device between the equal ones, so comparing neighbours
  // would not be enough.
  const std::vector<Case> cases = {
      {{gpu_any, gpu_a100}, true},
      {{gpu_any, npu_any}, true},
      {{gpu_any, gpu_any}, false},
      {{gpu_a100, npu_any, gpu_a100}, false},
  };
  for (const auto& tc : cases) {
    c::SchedulingPolicy policy;
    policy.devices = tc.devices;
    EXPECT_EQ(error_of(scheduling::try_from(std::move(policy))),
              tc.valid ? "" : "invalid or duplicate device request");
  }
}

TEST(SchedulingConversion, BlankKeysAndValues) {
  c::SchedulingPolicy blank_key;
  blank_key.labels = {{"   ", "v"}};
  EXPECT_EQ(error_of(scheduling::try_from(blank_key)), "empty identity or label key");

  c::SchedulingPolicy blank_value;
  blank_value.labels = {{"k", "   "}};
  // A blank tenant is an error, but an empty tenant list is not.
  blank_value.required_affinity = {peer()};  // no tenants
  EXPECT_EQ(error_of(scheduling::try_from(blank_value)), "");
}

TEST(SchedulingConversion, EnumerationsAreWireValueMinusOne) {
  using W = c::LabelOperator;
  using D = cs::LabelOperator;
  const std::vector<std::pair<W, D>> ops = {
      {W::In, D::In},         {W::NotIn, D::NotIn},
      {W::Exists, D::Exists}, {W::DoesNotExist, D::DoesNotExist},
      {W::Gt, D::Gt},         {W::Lt, D::Lt}};
  for (auto [wire, domain] : ops) {
    std::vector<std::string> values;
    // The operand "1" suits all four operators, being a non-empty list for In and NotIn and an
    // integer for Gt and Lt. The other two must have none, or the requirement would be invalid for
    // a reason that has nothing to do with numbering.
    if (wire == W::In || wire == W::NotIn || wire == W::Gt || wire == W::Lt) values = {"1"};
    auto r = scheduling::try_from(requirement("k", wire, values));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->op, domain);
  }
  EXPECT_EQ(scheduling::try_from(c::DeviceRequest{c::DeviceKind::Gpu, {}, 1})->kind,
            cs::DeviceKind::Gpu);
  EXPECT_EQ(scheduling::try_from(c::DeviceRequest{c::DeviceKind::Npu, {}, 1})->kind,
            cs::DeviceKind::Npu);
  EXPECT_EQ(scheduling::try_from(group(c::PlacementTarget::First))->target,
            cs::PlacementTarget::First);
  EXPECT_EQ(scheduling::try_from(group(c::PlacementTarget::Second))->target,
            cs::PlacementTarget::Second);
  auto second = spread();
  second.when_unsatisfiable = c::WhenUnsatisfiable::Second;
  EXPECT_EQ(scheduling::try_from(second)->when_unsatisfiable, cs::WhenUnsatisfiable::Second);
  // A negative number needs a lower bound in the check, since testing only for values that are too
  // large would let it through.
  EXPECT_EQ(scheduling::try_from(c::DeviceRequest{static_cast<c::DeviceKind>(-1), {}, 1}).error(),
            core::Error::invalid("invalid scheduling enum"));
}

// Elements with faults the element conversion does not check (weights, counts)
// pass their own conversion and are carried unchanged.
TEST(SchedulingConversion, ElementConversionsLeavePolicyChecksToThePolicy) {
  // The same zero weight makes a whole policy fail with "preference weight must be positive".
  auto w = scheduling::try_from(weighted(selector(), 0));
  ASSERT_TRUE(w);
  EXPECT_EQ(w->weight, 0u);
  // The blank model and the zero count are both refused in a policy, yet here they arrive
  // unchanged.
  auto d = scheduling::try_from(c::DeviceRequest{c::DeviceKind::Npu, std::string(" "), 0});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->model, " ");
  auto t = scheduling::try_from(peer(" "));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->topology_key, " ");
}

TEST(SchedulingConversion, ConvertedPolicyKeepsEveryMemberInWireOrder) {
  c::SchedulingPolicy wire;
  wire.labels = {{"tier", "gold"}};
  // The order must be kept as received, and one request has a model while the other has none.
  wire.devices = {{c::DeviceKind::Npu, "m1", 2}, {c::DeviceKind::Gpu, std::nullopt, 1}};
  wire.required_node = {
      selector({{"zone", "a"}}, {requirement("gen", c::LabelOperator::Gt, {"3"})}),
      selector({{"zone", "b"}})};
  wire.preferred_node = {weighted(selector({{"ssd", "yes"}}), 7)};
  wire.required_affinity = {peer("rack")};
  // The surrounding spaces must survive, so the blank test may not trim the stored text.
  wire.required_affinity[0].tenants = {" t "};
  // The four affinity lists use different topology keys, so a term that landed in the wrong list
  // would show.
  wire.required_anti_affinity = {peer("host")};
  wire.preferred_affinity = {c::WeightedPeer{peer("zone"), 3}};
  wire.preferred_anti_affinity = {c::WeightedPeer{peer("row"), 4}};
  // 2 and 3 differ so that exchanging the two limits would be noticed.
  wire.topology_spread = {
      c::TopologySpread{"zone", selector(), 2, 3, c::WhenUnsatisfiable::Second}};
  wire.placement_groups = {
      c::PlacementGroup{c::PlacementTarget::Second, {weighted(selector(), 5)}, true, true, true}};

  auto r = scheduling::try_from(wire);
  ASSERT_TRUE(r) << r.error().diagnostic();
  cs::SchedulingPolicy want;
  want.labels = {{"tier", "gold"}};
  want.devices = {{cs::DeviceKind::Npu, "m1", 2}, {cs::DeviceKind::Gpu, std::nullopt, 1}};
  want.required_node = {cs::LabelSelector{{{"zone", "a"}}, {{"gen", cs::LabelOperator::Gt, {"3"}}}},
                        cs::LabelSelector{{{"zone", "b"}}, {}}};
  want.preferred_node = {{cs::LabelSelector{{{"ssd", "yes"}}, {}}, 7}};
  want.required_affinity = {{{}, "rack", {" t "}}};
  want.required_anti_affinity = {{{}, "host", {}}};
  want.preferred_affinity = {{{{}, "zone", {}}, 3}};
  want.preferred_anti_affinity = {{{{}, "row", {}}, 4}};
  want.topology_spread = {{"zone", {}, 2, 3, cs::WhenUnsatisfiable::Second}};
  want.placement_groups = {{cs::PlacementTarget::Second, {{{}, 5}}, true, true, true}};
  // Comparing whole policies also catches a member that was filled although the message left it
  // empty.
  EXPECT_EQ(*r, want);
}

// Each entry has tag 0x0a, length 6, then three bytes for the key and three for the value. The
// literals are split because a hex escape takes in every hex digit after it, so "\x01b" would be
// read as one number.
TEST(SchedulingConversion, DomainMapsIterateInKeyOrderWhateverTheWireOrder) {
  // labels {"b":"2"}, {"a":"1"} written in that order (map entries 1 = key, 2 = value).
  const std::string bytes(
      "\x0a\x06\x0a\x01"
      "b"
      "\x12\x01"
      "2"
      "\x0a\x06\x0a\x01"
      "a"
      "\x12\x01"
      "1",
      16);
  auto wire = proto::decode<c::SchedulingPolicy>(bytes);
  ASSERT_TRUE(wire) << wire.error().display();
  auto r = scheduling::try_from(std::move(*wire));
  ASSERT_TRUE(r);
  std::vector<std::string> keys;
  // Iteration order is what is tested here, so the keys are collected as the map yields them and
  // not looked up.
  for (const auto& [k, v] : r->labels) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace qor::control::convert
