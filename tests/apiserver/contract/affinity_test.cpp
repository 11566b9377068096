// Scheduling affinities: limits, expressions, grouping and ordering.

#include "apiserver/contract/affinity.hpp"

#include <gtest/gtest.h>

#include "apiserver/contract/create.hpp"
#include "tests/apiserver/contract/fixture.hpp"

namespace qor::apiserver::contract::testing {
namespace {

using Op = control::LabelOperator;

// Stands for an operator of type 0, which the Expressions test shows coming out as Op::In. The
// braces fill LabelOp by position, so the order type, key, values matters.
LabelOp in(std::string key, std::vector<std::string> values) {
  return LabelOp{0, std::move(key), std::move(values)};
}

// Short form with the two rarely set members last. The braces fill Affinity by position: weight
// and ordered go in the middle, and the literal false is the preferredAntiOtherLabels option,
// which only the Limits test turns on.
Affinity affinity(std::int32_t kind, std::int32_t strength, std::vector<LabelOp> ops,
                  std::int64_t weight = 0, bool ordered = false) {
  return Affinity{kind, strength, weight, ordered, false, std::move(ops)};
}

// Adds the same team label to each request, so a test comparing a whole policy must expect it too.
StatusOr<control::SchedulingPolicy> of(std::vector<Affinity> list) {
  return affinities(std::move(list), {{"team", "core"}});
}

TEST(Affinities, EmptyListKeepsOnlyTheLabels) {
  auto policy = of({});
  ASSERT_TRUE(policy);
  // Comparing against a default policy with only labels set means a stray group, device or node
  // term would also fail here.
  control::SchedulingPolicy expected;
  expected.labels = {{"team", "core"}};
  EXPECT_EQ(*policy, expected);
}

TEST(Affinities, Limits) {
  // The list is 256 copies of one affinity, so only the count is under test: duplicates are
  // accepted, and the 257th entry tips it over.
  const Affinity valid = affinity(0, 2, {in("zone", {"a"})});
  EXPECT_EQ(refusal(of(std::vector<Affinity>(256, valid))), "");
  EXPECT_EQ(refusal(of(std::vector<Affinity>(257, valid))), "too many affinity alternatives");

  // Applies one change to a fresh copy of the valid affinity. Cases therefore don't affect each
  // other, and a refusal can only stem from the member just changed.
  auto with = [&](auto change) {
    Affinity a = valid;
    change(a);
    return refusal(of({a}), StatusCode::InvalidArgument);
  };
  const std::string bad = "invalid affinity";
  // Together with the accepted values used in this file, these cases pin the ranges: kind 0 to 1,
  // affinity 0 to 3, weight 0 to 1000, and 1 to 64 label operators.
  EXPECT_EQ(with([](Affinity& a) { a.kind = 2; }), bad);
  EXPECT_EQ(with([](Affinity& a) { a.kind = -1; }), bad);
  EXPECT_EQ(with([](Affinity& a) { a.affinity = 4; }), bad);
  EXPECT_EQ(with([](Affinity& a) { a.affinity = -1; }), bad);
  EXPECT_EQ(with([](Affinity& a) { a.weight = 1001; }), bad);
  EXPECT_EQ(with([](Affinity& a) { a.weight = -1; }), bad);
  EXPECT_EQ(with([](Affinity& a) { a.label_ops.clear(); }), bad);
  EXPECT_EQ(with([](Affinity& a) { a.label_ops.assign(65, in("k", {"v"})); }), bad);
  EXPECT_EQ(with([](Affinity& a) { a.label_ops.assign(64, in("k", {"v"})); }), "");
  EXPECT_EQ(with([](Affinity& a) { a.weight = 1000; }), "");
  // The range checks come before the unsupported option.
  EXPECT_EQ(with([](Affinity& a) {
              a.kind = 5;
              a.preferred_anti_other_labels = true;
            }),
            bad);
  Affinity unsupported = valid;
  unsupported.preferred_anti_other_labels = true;
  // Type 9 with an empty key would itself be an invalid expression. Getting Unimplemented instead
  // shows that the option is judged before the expressions are looked at.
  unsupported.label_ops = {LabelOp{9, "", {}}};
  EXPECT_EQ(refusal(of({unsupported}), StatusCode::Unimplemented),
            "preferredAntiOtherLabels is not supported");
}

TEST(Affinities, Expressions) {
  const std::string bad = "invalid affinity expression";
  // Types 0 to 3 exist. Types 0 and 1 need at least one value, while 2 and 3 take none. A key made
  // only of blanks is refused.
  const std::pair<LabelOp, std::string> refused[] = {
      {LabelOp{0, "  ", {"a"}}, bad}, {LabelOp{4, "k", {"a"}}, bad}, {LabelOp{-1, "k", {"a"}}, bad},
      {LabelOp{0, "k", {}}, bad},     {LabelOp{1, "k", {}}, bad},    {LabelOp{2, "k", {}}, ""},
      {LabelOp{3, "k", {}}, ""},
  };
  for (const auto& [op, message] : refused) {
    EXPECT_EQ(refusal(of({affinity(0, 0, {op})})), message) << op.type << " " << op.label_key;
  }

  // Four operators give five expressions, because type 1 expands to Exists followed by NotIn on
  // the same key. Type 2 keeps its values although it only tests existence, and the blanks around
  // " gpu " are carried, not trimmed.
  auto policy = of({affinity(0, 0,
                             {LabelOp{1, "zone", {"a"}}, LabelOp{2, " gpu ", {"x"}},
                              LabelOp{3, "spot", {}}, in("arch", {"amd64", "arm64"})})});
  ASSERT_TRUE(policy);
  // Must hold before the index 0 below is used.
  ASSERT_EQ(policy->placement_groups.size(), 1U);
  const auto& expressions = policy->placement_groups[0].terms[0].selector->expressions;
  EXPECT_EQ(expressions, (std::vector<control::LabelRequirement>{
                             {"zone", Op::Exists, {}},
                             {"zone", Op::NotIn, {"a"}},
                             {" gpu ", Op::Exists, {"x"}},
                             {"spot", Op::DoesNotExist, {}},
                             {"arch", Op::In, {"amd64", "arm64"}},
                         }));
}

TEST(Affinities, GroupsByTargetStrengthAndSenseInOrderOfFirstUse) {
  // Entries one and three share kind 0 and affinity 2, so they merge into the first group as two
  // terms. Entry two has another kind, and entry four another affinity, so both open groups of
  // their own. Weight 0 becomes 1, which is why zone a and zone b end up with equal weights.
  auto policy = of({
      affinity(0, 2, {in("zone", {"a"})}, 0),
      affinity(1, 0, {in("rack", {"r1"})}, 7, true),
      affinity(0, 2, {in("zone", {"b"})}, 1),
      affinity(0, 3, {in("host", {"h"})}, 1000),
  });
  ASSERT_TRUE(policy);
  const auto selector = [](std::string key, std::string value) {
    return control::LabelSelector{{}, {{std::move(key), Op::In, {std::move(value)}}}};
  };
  EXPECT_EQ(
      policy->placement_groups,
      (std::vector<control::PlacementGroup>{
          {control::PlacementTarget::First,
           {{selector("zone", "a"), 1}, {selector("zone", "b"), 1}},
           true,
           false,
           false},
          {control::PlacementTarget::Second, {{selector("rack", "r1"), 7}}, false, false, true},
          {control::PlacementTarget::First, {{selector("host", "h"), 1000}}, true, true, false},
      }));

  // Both entries fall into one group, which has a single ordering flag, so false against true
  // can't be represented. In the next check affinity 0 and 1 make two groups, and each keeps its
  // own flag.
  EXPECT_EQ(refusal(of({affinity(0, 0, {in("a", {"1"})}, 0, false),
                        affinity(0, 0, {in("b", {"2"})}, 0, true)})),
            "inconsistent preference ordering");
  EXPECT_EQ(refusal(of({affinity(0, 0, {in("a", {"1"})}, 0, false),
                        affinity(0, 1, {in("b", {"2"})}, 0, true)})),
            "");
}

TEST(Affinities, ReadFromTheCreate) {
  auto create = read_create(json::parse(R"({"scheduleAffinities": [
      {"kind": 1, "affinity": 2, "weight": 5, "preferredPriority": true, "note": "ignored",
       "labelOps": [{"type": 1, "labelKey": "zone", "labelValues": ["a"]}, [0, "arch", ["x"]]]},
      [0, 0]]})"));
  ASSERT_TRUE(create);
  ASSERT_EQ(create->schedule_affinities.size(), 2U);
  // Mixes both shapes: the affinity is an object with an ignored unknown member, while its second
  // operator is an array read by position.
  const Affinity& first = create->schedule_affinities[0];
  EXPECT_EQ(first.kind, 1);
  EXPECT_EQ(first.affinity, 2);
  EXPECT_EQ(first.weight, 5);
  EXPECT_TRUE(first.preferred_priority);
  ASSERT_EQ(first.label_ops.size(), 2U);
  EXPECT_EQ(first.label_ops[1].label_key, "arch");
  // The short array [0, 0] leaves the remaining members at their defaults. Reading accepts the
  // missing operators; refusing them is left to affinities(), as Limits shows.
  EXPECT_TRUE(create->schedule_affinities[1].label_ops.empty());

  // Integers must be written as integers, so 1.0 and "1" fail, and 2147483648 is one above the
  // 32-bit maximum. The array has seven elements for six members.
  const json unreadable[] = {
      {{"labelOps", nullptr}}, {{"labelOps", {{{"labelValues", nullptr}}}}},
      {{"kind", 1.0}},         {{"kind", "1"}},
      {{"kind", 2147483648}},  json::array({0, 0, 0, false, false, json::array(), "seventh"}),
  };
  for (const auto& a : unreadable) {
    EXPECT_EQ(refusal(read_create({{"scheduleAffinities", {a}}})), "invalid create request")
        << a.dump();
  }
}

}  // namespace
}  // namespace qor::apiserver::contract::testing
