#include "core/scheduling.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "tests/core/invalid_message.hpp"

namespace qor::core::scheduling {
namespace {

using testing_support::invalid_message;

using Op = LabelOperator;

LabelRequirement req(std::string key, Op op, std::vector<std::string> values = {}) {
  return {std::move(key), op, std::move(values)};
}

LabelSelector sel(LabelMap match_labels, std::vector<LabelRequirement> expressions = {}) {
  return {std::move(match_labels), std::move(expressions)};
}

LabelSelector where(std::vector<LabelRequirement> expressions) {
  return sel({}, std::move(expressions));
}

PlacementGroup group(PlacementTarget target, std::vector<LabelSelector> selectors, bool required,
                     bool anti) {
  PlacementGroup g{.target = target, .required = required, .anti = anti};
  for (auto& s : selectors) g.terms.push_back({std::move(s), 1});
  return g;
}

constexpr const char* kEmptyKey = "empty identity or label key";
constexpr const char* kOperands = "invalid label selector operands";
constexpr const char* kTerms = "placement group requires 1..256 terms";
constexpr const char* kWeight = "preference weight must be positive";
constexpr const char* kDevice = "invalid or duplicate device request";
constexpr const char* kGroups = "at most 8 placement groups";
constexpr const char* kTopology = "topology max_skew and min_domains must be positive";

TEST(LabelInteger, OperandSyntax) {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::string text;
    std::optional<std::int64_t> value;
  };
  const Case cases[] = {
      {"0", 0},
      {"+5", 5},
      {"-5", -5},
      {"06", 6},
      {"-0", 0},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"+0009223372036854775807", kMax},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {" 6", std::nullopt},
      {"6 ", std::nullopt},
      {"+-5", std::nullopt},
      {"--5", std::nullopt},
      {"++5", std::nullopt},
      {"1_000", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {"\xD9\xA1", std::nullopt},  // ARABIC-INDIC DIGIT ONE is not an ASCII digit
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_label_integer(c.text), c.value) << testing::PrintToString(c.text);
  }
}

TEST(LabelSelectorMatches, PairsAndRequirements) {
  const LabelMap labels = {{"zone", "a"},
                           {"gen", "6"},
                           {"padded", "06"},
                           {"spaced", " 6"},
                           {"huge", "9223372036854775808"},
                           {"five", "5"},
                           {"empty", ""}};
  struct Case {
    const char* name;
    LabelSelector selector;
    LabelMap labels;
    bool matches;
  };
  const Case cases[] = {
      {"empty selector, empty labels", {}, {}, true},
      {"empty selector, any labels", {}, labels, true},
      {"pair against empty labels", sel({{"zone", "a"}}), {}, false},
      {"pair present", sel({{"zone", "a"}}), labels, true},
      {"pair value differs by case", sel({{"zone", "A"}}), labels, false},
      {"pair with empty value", sel({{"empty", ""}}), labels, true},
      {"pair key absent", sel({{"rack", "a"}}), labels, false},
      {"In present", where({req("zone", Op::In, {"b", "a"})}), labels, true},
      {"In other value", where({req("zone", Op::In, {"b"})}), labels, false},
      {"In absent", where({req("rack", Op::In, {"a"})}), labels, false},
      {"In without values", where({req("zone", Op::In)}), labels, false},
      {"NotIn absent", where({req("rack", Op::NotIn, {"a"})}), labels, true},
      {"NotIn listed", where({req("zone", Op::NotIn, {"a"})}), labels, false},
      {"NotIn other", where({req("zone", Op::NotIn, {"b"})}), labels, true},
      {"Exists", where({req("zone", Op::Exists)}), labels, true},
      {"Exists absent", where({req("rack", Op::Exists)}), labels, false},
      {"DoesNotExist absent", where({req("rack", Op::DoesNotExist)}), labels, true},
      {"DoesNotExist present", where({req("zone", Op::DoesNotExist)}), labels, false},
      {"Gt +5 vs 6", where({req("gen", Op::Gt, {"+5"})}), labels, true},
      {"Gt 5 vs 06", where({req("padded", Op::Gt, {"5"})}), labels, true},
      {"Gt 5 vs ' 6'", where({req("spaced", Op::Gt, {"5"})}), labels, false},
      {"Gt 5 vs 2^63", where({req("huge", Op::Gt, {"5"})}), labels, false},
      {"Gt 5 vs 5", where({req("five", Op::Gt, {"5"})}), labels, false},
      {"Lt 5 vs 5", where({req("five", Op::Lt, {"5"})}), labels, false},
      {"Lt 7 vs 6", where({req("gen", Op::Lt, {"7"})}), labels, true},
      {"Lt -1 vs 6", where({req("gen", Op::Lt, {"-1"})}), labels, false},
      {"Gt reads first operand only", where({req("gen", Op::Gt, {"1", "x"})}), labels, true},
      {"Gt without operand", where({req("gen", Op::Gt)}), labels, false},
      {"Gt non-integer operand", where({req("gen", Op::Gt, {"x"})}), labels, false},
      {"Gt absent label", where({req("rack", Op::Gt, {"1"})}), labels, false},
      {"Gt empty label", where({req("empty", Op::Gt, {"-1"})}), labels, false},
      {"all hold", sel({{"zone", "a"}}, {req("gen", Op::Exists), req("rack", Op::DoesNotExist)}),
       labels, true},
      {"second requirement fails",
       sel({{"zone", "a"}}, {req("gen", Op::Exists), req("zone", Op::DoesNotExist)}), labels,
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.selector.matches(c.labels), c.matches) << c.name;
  }
}

TEST(LabelSelectorValidate, KeysThenOperands) {
  struct Case {
    const char* name;
    LabelSelector selector;
    std::string message;
  };
  const Case cases[] = {
      {"empty", {}, ""},
      {"value may be blank", sel({{"k", "  "}, {"e", ""}}), ""},
      {"empty key", sel({{"", "v"}}), kEmptyKey},
      {"blank key", sel({{" \t", "v"}}), kEmptyKey},
      {"key of U+3000 only", sel({{"\xE3\x80\x80", "v"}}), kEmptyKey},
      {"key with zero width space", sel({{"\xE2\x80\x8B", "v"}}), ""},
      {"In one", where({req("k", Op::In, {""})}), ""},
      {"In none", where({req("k", Op::In)}), kOperands},
      {"NotIn none", where({req("k", Op::NotIn)}), kOperands},
      {"Exists none", where({req("k", Op::Exists)}), ""},
      {"Exists one", where({req("k", Op::Exists, {"v"})}), kOperands},
      {"DoesNotExist one", where({req("k", Op::DoesNotExist, {"v"})}), kOperands},
      {"Gt +5", where({req("k", Op::Gt, {"+5"})}), ""},
      {"Lt min", where({req("k", Op::Lt, {"-9223372036854775808"})}), ""},
      {"Gt none", where({req("k", Op::Gt)}), kOperands},
      {"Gt two", where({req("k", Op::Gt, {"1", "x"})}), kOperands},
      {"Gt decimal point", where({req("k", Op::Gt, {"1.5"})}), kOperands},
      {"Gt sign alone", where({req("k", Op::Gt, {"-"})}), kOperands},
      {"Gt empty", where({req("k", Op::Gt, {""})}), kOperands},
      {"Lt overflow", where({req("k", Op::Lt, {"9223372036854775808"})}), kOperands},
      {"blank requirement key before its operands", where({req("  ", Op::Exists, {"v"})}),
       kEmptyKey},
      {"pair key before requirements", sel({{" ", "v"}}, {req("k", Op::In)}), kEmptyKey},
      {"requirements in list order", where({req("k", Op::In), req(" ", Op::Exists)}), kOperands},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(invalid_message(c.selector.validate()), c.message) << c.name;
  }
}

TEST(PeerTermValidate, SelectorThenTopologyKeyThenTenants) {
  struct Case {
    const char* name;
    PeerTerm term;
    std::string message;
  };
  const Case cases[] = {
      {"valid, no tenants", {{}, "zone", {}}, ""},
      {"valid tenants", {{}, "zone", {"t1", "t2"}}, ""},
      {"blank topology key", {{}, " ", {}}, kEmptyKey},
      {"blank tenant", {{}, "zone", {"t1", "\n"}}, kEmptyKey},
      {"selector first", {where({req("k", Op::Exists, {"v"})}), "", {}}, kOperands},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(invalid_message(c.term.validate()), c.message) << c.name;
  }
}

TEST(PlacementGroupValidate, TermCountSelectorsAndWeights) {
  auto with_terms = [](std::size_t n, std::uint32_t weight) {
    PlacementGroup g;
    g.terms.assign(n, WeightedSelector{{}, weight});
    return g;
  };
  PlacementGroup selector_before_weight;
  selector_before_weight.terms = {{sel({{"", "v"}}), 0}};
  PlacementGroup zero_weight_second;
  zero_weight_second.terms = {{{}, 1}, {{}, 0}};

  struct Case {
    const char* name;
    PlacementGroup group;
    std::string message;
  };
  const Case cases[] = {
      {"no terms", with_terms(0, 1), kTerms},
      {"one term", with_terms(1, 1), ""},
      {"256 terms", with_terms(256, 1), ""},
      {"257 terms", with_terms(257, 1), kTerms},
      {"257 terms of weight 0", with_terms(257, 0), kTerms},
      {"zero weight", zero_weight_second, kWeight},
      {"selector before weight", selector_before_weight, kEmptyKey},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(invalid_message(c.group.validate()), c.message) << c.name;
  }
}

TEST(DeviceRequests, CountModelAndDuplicates) {
  using K = DeviceKind;
  struct Case {
    const char* name;
    std::vector<DeviceRequest> requests;
    std::string message;
  };
  const Case cases[] = {
      {"none", {}, ""},
      {"one without model", {{K::Gpu, std::nullopt, 1}}, ""},
      {"zero count", {{K::Gpu, std::nullopt, 0}}, kDevice},
      {"blank model", {{K::Gpu, " ", 1}}, kDevice},
      {"empty model", {{K::Gpu, "", 1}}, kDevice},
      {"two without model", {{K::Gpu, std::nullopt, 1}, {K::Gpu, std::nullopt, 2}}, kDevice},
      {"without and with model", {{K::Gpu, std::nullopt, 1}, {K::Gpu, "a100", 1}}, ""},
      {"same model twice", {{K::Gpu, "a100", 1}, {K::Gpu, "a100", 4}}, kDevice},
      {"same model, other kind", {{K::Gpu, "x1", 1}, {K::Npu, "x1", 1}}, ""},
      {"models differ by case", {{K::Gpu, "a100", 1}, {K::Gpu, "A100", 1}}, ""},
      {"models differ by spaces", {{K::Gpu, "a100", 1}, {K::Gpu, " a100", 1}}, ""},
      {"later duplicate",
       {{K::Npu, std::nullopt, 1}, {K::Gpu, std::nullopt, 1}, {K::Npu, std::nullopt, 1}},
       kDevice},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(invalid_message(validate_requests(c.requests)), c.message) << c.name;
  }
}

TEST(LabelHelpers, ValidateLabelsAndNonempty) {
  EXPECT_EQ(invalid_message(validate_labels({})), "");
  EXPECT_EQ(invalid_message(validate_labels({{"a", ""}, {"b", " "}})), "");
  EXPECT_EQ(invalid_message(validate_labels({{"a", "x"}, {"\xC2\xA0", "x"}})), kEmptyKey);
  EXPECT_EQ(invalid_message(nonempty(" x ")), "");
  EXPECT_EQ(invalid_message(nonempty("\xE2\x80\xA8")), kEmptyKey);
}

SchedulingPolicy valid_policy() {
  SchedulingPolicy p;
  p.labels = {{"team", "core"}};
  p.devices = {{DeviceKind::Gpu, "a100", 2}};
  p.required_node = {sel({{"zone", "a"}})};
  p.preferred_node = {{where({req("gen", Op::Gt, {"4"})}), 10}};
  p.required_affinity = {{{}, "zone", {"t1"}}};
  p.required_anti_affinity = {{{}, "host", {}}};
  p.preferred_affinity = {{{{}, "zone", {}}, 3}};
  p.preferred_anti_affinity = {{{{}, "rack", {}}, 4}};
  p.topology_spread = {{"zone", {}, 1, 1, WhenUnsatisfiable::Second}};
  p.placement_groups = {group(PlacementTarget::First, {sel({{"zone", "a"}})}, true, false)};
  return p;
}

TEST(SchedulingPolicyValidate, FirstFailureWinsInRuleOrder) {
  struct Case {
    const char* name;
    void (*edit)(SchedulingPolicy&);
    std::string message;
  };
  const Case cases[] = {
      {"valid", [](SchedulingPolicy&) {}, ""},
      {"default policy", [](SchedulingPolicy& p) { p = {}; }, ""},
      {"eight groups",
       [](SchedulingPolicy& p) { p.placement_groups.resize(8, p.placement_groups[0]); }, ""},
      {"nine groups, the first without terms",
       [](SchedulingPolicy& p) {
         p.placement_groups.resize(9, p.placement_groups[0]);
         p.placement_groups[0].terms.clear();
       },
       kGroups},
      {"group before labels",
       [](SchedulingPolicy& p) {
         p.placement_groups[0].terms[0].weight = 0;
         p.labels[" "] = "x";
       },
       kWeight},
      {"labels before devices",
       [](SchedulingPolicy& p) {
         p.labels[""] = "x";
         p.devices[0].count = 0;
       },
       kEmptyKey},
      {"devices before required node",
       [](SchedulingPolicy& p) {
         p.devices.push_back(p.devices[0]);
         p.required_node.push_back(sel({{" ", "x"}}));
       },
       kDevice},
      {"required node before preferred node",
       [](SchedulingPolicy& p) {
         p.required_node.push_back(where({req("k", Op::In)}));
         p.preferred_node[0].selector.match_labels[""] = "x";
       },
       kOperands},
      {"preferred node selector before its weight",
       [](SchedulingPolicy& p) {
         p.preferred_node[0].weight = 0;
         p.preferred_node[0].selector.expressions.push_back(req("k", Op::Lt, {"x"}));
       },
       kOperands},
      {"preferred node weight before affinity",
       [](SchedulingPolicy& p) {
         p.preferred_node[0].weight = 0;
         p.required_affinity[0].topology_key = "";
       },
       kWeight},
      {"required anti-affinity before preferred affinity",
       [](SchedulingPolicy& p) {
         p.required_anti_affinity[0].tenants = {" "};
         p.preferred_affinity[0].weight = 0;
       },
       kEmptyKey},
      {"preferred affinity term before its weight",
       [](SchedulingPolicy& p) {
         p.preferred_affinity[0].weight = 0;
         p.preferred_affinity[0].term.selector.expressions.push_back(req("k", Op::In));
       },
       kOperands},
      {"preferred anti-affinity weight before spreads",
       [](SchedulingPolicy& p) {
         p.preferred_anti_affinity[0].weight = 0;
         p.topology_spread[0].max_skew = 0;
       },
       kWeight},
      {"spread key before its selector",
       [](SchedulingPolicy& p) {
         p.topology_spread[0].topology_key = "\t";
         p.topology_spread[0].selector.expressions.push_back(req("k", Op::In));
       },
       kEmptyKey},
      {"spread selector before its bounds",
       [](SchedulingPolicy& p) {
         p.topology_spread[0].max_skew = 0;
         p.topology_spread[0].selector.expressions.push_back(req("k", Op::In));
       },
       kOperands},
      {"spread min_domains 0", [](SchedulingPolicy& p) { p.topology_spread[0].min_domains = 0; },
       kTopology},
      {"spread max_skew 0", [](SchedulingPolicy& p) { p.topology_spread[0].max_skew = 0; },
       kTopology},
  };
  for (const auto& c : cases) {
    auto policy = valid_policy();
    c.edit(policy);
    EXPECT_EQ(invalid_message(policy.validate()), c.message) << c.name;
  }
}

TEST(SchedulingPolicyMatchesNode, RequiredSelectorsAreAlternatives) {
  const LabelMap node = {{"zone", "b"}};
  SchedulingPolicy p;
  EXPECT_TRUE(p.matches_node({}));
  p.required_node = {sel({{"zone", "a"}}), sel({{"zone", "b"}})};
  EXPECT_TRUE(p.matches_node(node));
  p.required_node = {sel({{"zone", "a"}}), sel({{"zone", "c"}})};
  EXPECT_FALSE(p.matches_node(node));
  // Preferences, groups and spreads play no part.
  p.required_node = {sel({{"zone", "b"}})};
  p.preferred_node = {{sel({{"zone", "x"}}), 1}};
  p.placement_groups = {group(PlacementTarget::First, {sel({{"zone", "x"}})}, true, false)};
  EXPECT_TRUE(p.matches_node(node));
}

TEST(SchedulingPolicyNodeEligible, NodeIdLabelAndRequiredFirstGroups) {
  using T = PlacementTarget;
  const LabelMap gpu_node = {{"zone", "a"}, {"gpu", "yes"}, {"NODE_ID", "impostor"}};
  struct Case {
    const char* name;
    SchedulingPolicy policy;
    std::string node_id;
    LabelMap labels;
    bool eligible;
  };
  auto required = [](std::vector<LabelSelector> selectors) {
    SchedulingPolicy p;
    p.required_node = std::move(selectors);
    return p;
  };
  auto groups = [](std::vector<PlacementGroup> gs) {
    SchedulingPolicy p;
    p.placement_groups = std::move(gs);
    return p;
  };
  const Case cases[] = {
      {"empty policy, node without labels", {}, "n1", {}, true},
      {"id overrides the node's own NODE_ID", required({sel({{"NODE_ID", "n1"}})}), "n1", gpu_node,
       true},
      {"node's own NODE_ID value is not seen", required({sel({{"NODE_ID", "impostor"}})}), "n1",
       gpu_node, false},
      {"In on NODE_ID lists the node",
       required({where({req("NODE_ID", Op::In, {"n1", "n3"})})}),
       "n3",
       {},
       true},
      {"In on NODE_ID omits the node",
       required({where({req("NODE_ID", Op::In, {"n1", "n3"})})}),
       "n2",
       {},
       false},
      {"required node selectors fail first",
       [&] {
         auto p = required({sel({{"zone", "b"}})});
         p.placement_groups = {group(T::First, {sel({{"zone", "a"}})}, true, false)};
         return p;
       }(),
       "n1", gpu_node, false},
      {"required First group, a term matches",
       groups({group(T::First, {sel({{"zone", "x"}}), sel({{"gpu", "yes"}})}, true, false)}), "n1",
       gpu_node, true},
      {"required First group, nothing matches",
       groups({group(T::First, {sel({{"zone", "x"}})}, true, false)}), "n1", gpu_node, false},
      {"anti group with a matching term",
       groups({group(T::First, {sel({{"zone", "x"}}), sel({{"zone", "a"}})}, true, true)}), "n1",
       gpu_node, false},
      {"anti group without a matching term",
       groups({group(T::First, {sel({{"zone", "x"}})}, true, true)}), "n1", gpu_node, true},
      {"Second group never counts", groups({group(T::Second, {sel({{"zone", "x"}})}, true, false)}),
       "n1", gpu_node, true},
      {"preferred group never counts",
       groups({group(T::First, {sel({{"zone", "x"}})}, false, false)}), "n1", gpu_node, true},
      {"preferred anti group never counts",
       groups({group(T::First, {sel({{"zone", "a"}})}, false, true)}), "n1", gpu_node, true},
      {"every required group must pass",
       groups({group(T::First, {sel({{"zone", "a"}})}, true, false),
               group(T::First, {sel({{"gpu", "yes"}})}, true, true)}),
       "n1", gpu_node, false},
      {"group sees NODE_ID",
       groups({group(T::First, {sel({{"NODE_ID", "n9"}})}, true, false)}),
       "n9",
       {},
       true},
      {"preferences and spreads play no part",
       [] {
         SchedulingPolicy p;
         p.preferred_node = {{sel({{"zone", "x"}}), 1}};
         p.topology_spread = {{"zone", sel({{"zone", "x"}}), 1, 1, WhenUnsatisfiable::First}};
         p.devices = {{DeviceKind::Npu, std::nullopt, 8}};
         return p;
       }(),
       "n1",
       {},
       true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.policy.node_eligible(c.node_id, c.labels), c.eligible) << c.name;
  }
}

}  // namespace
}  // namespace qor::core::scheduling
