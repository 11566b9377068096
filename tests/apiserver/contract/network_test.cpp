// The network object: both forms, reading failures, word tables, order of
// refusals and validation limits.

#include "apiserver/contract/network.hpp"

#include <gtest/gtest.h>

#include "tests/apiserver/contract/fixture.hpp"

namespace qor::apiserver::contract::testing {
namespace {

namespace ce = core::execution;

// Starts from a rule that passes every check, then lets each given member replace or add a key, so
// a case names only what it changes. A null member is stored as null, not removed; a rule without
// a key needs an explicit erase.
json rule(json members = json::object()) {
  json r = {{"action", "allow"}, {"direction", "egress"}, {"protocol", "tcp"}, {"priority", 10}};
  for (auto& [key, value] : members.items()) r[key] = value;
  return r;
}

// Supplies both default actions and a mode, the words a traffic object is refused without. A case
// can then vary the rules or the mode alone and know which part caused the refusal.
json traffic(json rules = json::array(), std::string mode = "stateful") {
  return {{"ingressDefaultAction", "deny"},
          {"egressDefaultAction", "allow"},
          {"rules", std::move(rules)},
          {"mode", std::move(mode)}};
}

// Takes its argument by value, so the caller's json stays as it was. A non-empty object that is
// neither legacy form is refused before its traffic or dns is judged unless this key is 2.
json v2(json members) {
  members["schemaVersion"] = 2;
  return members;
}

// The result has two layers: the outer one says whether reading succeeded, the inner one whether
// there is a policy. Null and {} succeed with the inner layer empty.
TEST(NetworkPolicy, NullAndEmptyObjectMeanNoPolicy) {
  for (const json& value : {json(nullptr), json::object()}) {
    auto policy = network_policy(value);
    ASSERT_TRUE(policy);
    EXPECT_FALSE(*policy);
  }
  // The version key alone is enough to make a policy exist, though with neither traffic nor dns
  // set.
  auto empty = network_policy({{"schemaVersion", 2}});
  ASSERT_TRUE(empty && *empty);
  EXPECT_EQ(**empty, ce::NetworkPolicy{});
}

TEST(NetworkPolicy, FormsAndTheirRefusals) {
  // What a lone blockNetwork true becomes: both directions denied, no rules, stateful, and no dns
  // part.
  const ce::NetworkPolicy deny_all{
      ce::TrafficPolicy{
          ce::NetworkAction::Deny, ce::NetworkAction::Deny, {}, ce::TrafficMode::Stateful},
      std::nullopt};
  // Each blacklisted name becomes a deny rule under a default of allow. The spaces in " spaced "
  // survive, although a name made only of spaces is refused.
  const ce::NetworkPolicy blacklist{std::nullopt,
                                    ce::DnsPolicy{ce::NetworkAction::Allow,
                                                  {{ce::NetworkAction::Deny, "ads.example"},
                                                   {ce::NetworkAction::Deny, " spaced "}}}};
  // Refused rows leave the policy unset, and the loop compares policies only where one is set.
  struct Case {
    json value;
    std::string refusal;
    std::optional<ce::NetworkPolicy> policy;
  };
  // An object can be read and refused, or not be readable at all: version 1 gets the version
  // message, while 2.0 and -1 get "invalid network policy". blockNetwork false does not select the
  // legacy form, so it needs a version like any other key. A dnsBlacklist beside version 2 still
  // wins, and the traffic next to it is dropped. Null counts as absent for traffic but not for
  // peer or priority. A missing action or mode is reported like a misspelt one. Positional rules
  // have seven places, so an eighth is unreadable.
  const Case cases[] = {
      {json::array(), "network schemaVersion must be 2", {}},
      {{{"blockNetwork", false}}, "network schemaVersion must be 2", {}},
      {{{"other", 1}}, "network schemaVersion must be 2", {}},
      {{{"schemaVersion", 1}}, "network schemaVersion must be 2", {}},
      {{{"blockNetwork", true}}, "", deny_all},
      {{{"blockNetwork", true}, {"schemaVersion", 2}},
       "legacy network policies cannot be combined",
       {}},
      {{{"blockNetwork", true}, {"dnsBlacklist", {"a"}}},
       "legacy network policies cannot be combined",
       {}},
      // The legacy form ignores the words of a readable traffic object...
      {{{"blockNetwork", true}, {"traffic", {{"mode", "BAD"}}}}, "", deny_all},
      // ...but not a traffic object it cannot read.
      {{{"blockNetwork", true}, {"traffic", {{"mode", 1}}}}, "invalid network policy", {}},
      {{{"dnsBlacklist", {"ads.example", " spaced "}},
        {"schemaVersion", 2},
        {"traffic", traffic()}},
       "",
       blacklist},
      {{{"dnsBlacklist", {"  "}}}, "invalid request: invalid DNS policy pattern", {}},
      {{{"blockNetwork", nullptr}}, "invalid network policy", {}},
      {{{"dnsBlacklist", nullptr}}, "invalid network policy", {}},
      {{{"schemaVersion", 2.0}}, "invalid network policy", {}},
      {{{"schemaVersion", -1}}, "invalid network policy", {}},
      {"text", "invalid network policy", {}},
      {{{"traffic", nullptr}, {"schemaVersion", 2}}, "", ce::NetworkPolicy{}},
      {v2({{"traffic", json::object()}}), "invalid network action", {}},
      {v2({{"traffic", {{"ingressDefaultAction", "allow"}, {"egressDefaultAction", "deny"}}}}),
       "invalid traffic policy mode",
       {}},
      {v2({{"dns", json::object()}}), "invalid network action", {}},
      {v2({{"traffic", traffic({rule({{"peer", nullptr}})})}}), "invalid network policy", {}},
      {v2({{"traffic", traffic({rule({{"priority", nullptr}})})}}), "invalid network policy", {}},
      {v2({{"traffic", traffic({json::array({"allow", "egress", "tcp", json::object(), 0, nullptr,
                                             10, "eighth"})})}}),
       "invalid network policy",
       {}},
  };
  for (const auto& c : cases) {
    auto result = network_policy(c.value);
    EXPECT_EQ(refusal(result), c.refusal) << c.value.dump();
    // The EXPECT above lets the loop go on after a mismatch, so the result must be tested before
    // it is dereferenced.
    if (result && c.policy) {
      ASSERT_TRUE(*result) << c.value.dump();
      EXPECT_EQ(**result, *c.policy) << c.value.dump();
    }
  }
}

TEST(NetworkPolicy, SchemaVersionTwoTranslatesInOrder) {
  // Mixes both spellings of a rule. The array form is read as action, direction, protocol, peer,
  // environment port, environment port range, priority. A range may be a pair such as [1000, 2000]
  // or an object with first and last, and a null environmentPortRange means none. The priority
  // 4294967294 is the highest one accepted.
  json value = v2({{"traffic", traffic({rule({{"peer",
                                               {{"address", "10.0.0.1"},
                                                {"port", 443},
                                                {"cidr", "10.0.0.0/8"},
                                                {"domain", "example.com"},
                                                {"portRange", {1000, 2000}}}},
                                              {"environmentPort", 8080},
                                              {"environmentPortRange", nullptr}}),
                                        json::array({"deny",
                                                     "both",
                                                     "udp",
                                                     json::object(),
                                                     0,
                                                     {{"first", 5}, {"last", 5}},
                                                     4294967294})})},
                   {"dns",
                    {{"defaultAction", "deny"},
                     {"rules", json::array({json::array({"allow", " *.example "})})}}}});
  auto policy = network_policy(value);
  ASSERT_TRUE(policy && *policy) << refusal(policy);
  const ce::TrafficPolicy& t = *(*policy)->traffic;
  EXPECT_EQ(t.ingress_default_action, ce::NetworkAction::Deny);
  EXPECT_EQ(t.egress_default_action, ce::NetworkAction::Allow);
  EXPECT_EQ(t.mode, ce::TrafficMode::Stateful);
  ASSERT_EQ(t.rules.size(), 2U);
  // The peer struct puts address, cidr and domain before port and range, unlike the order of the
  // keys in the input above. Rules must keep their input order, so index 0 is the object form and
  // index 1 the array form.
  EXPECT_EQ(t.rules[0], (ce::NetworkRule{ce::NetworkAction::Allow, ce::NetworkDirection::Egress,
                                         ce::NetworkProtocol::Tcp,
                                         ce::NetworkPeer{"10.0.0.1", "10.0.0.0/8", "example.com",
                                                         443, ce::PortRange{1000, 2000}},
                                         8080, std::nullopt, 10}));
  EXPECT_EQ(t.rules[1], (ce::NetworkRule{ce::NetworkAction::Deny, ce::NetworkDirection::Both,
                                         ce::NetworkProtocol::Udp, ce::NetworkPeer{}, 0,
                                         ce::PortRange{5, 5}, 4294967294}));
  EXPECT_EQ((*policy)->dns,
            (ce::DnsPolicy{ce::NetworkAction::Deny, {{ce::NetworkAction::Allow, " *.example "}}}));
}

TEST(NetworkPolicy, WordsAreExactAndTheFirstBadWordInOrderDecides) {
  // Words are matched without trimming or case folding, hence " egress" and "TCP" fail. Rows with
  // two bad words fix the order: rules one after another, action before direction across two
  // rules, then the mode, then dns. For example, a bad direction beside mode "bad" reports the
  // direction, and mode "bad" beside a bad dns default reports the mode.
  const std::pair<json, std::string> cases[] = {
      {v2({{"traffic", traffic({rule({{"action", "Allow"}})})}}), "invalid network action"},
      {v2({{"traffic", traffic({rule({{"direction", " egress"}})})}}), "invalid network direction"},
      {v2({{"traffic", traffic({rule({{"protocol", "TCP"}})})}}), "invalid network protocol"},
      {v2({{"traffic", traffic(json::array(), "Stateful")}}), "invalid traffic policy mode"},
      {v2({{"traffic", traffic({rule({{"action", "x"}}), rule({{"direction", "x"}})})}}),
       "invalid network action"},
      {v2({{"traffic", traffic({rule({{"direction", "x"}})}, "bad")}}),
       "invalid network direction"},
      {v2({{"traffic", traffic({rule({{"action", "x"}, {"protocol", "x"}})})},
           {"dns", {{"defaultAction", "x"}}}}),
       "invalid network action"},
      {v2({{"traffic", traffic(json::array(), "bad")}, {"dns", {{"defaultAction", "x"}}}}),
       "invalid traffic policy mode"},
      {v2({{"dns",
            {{"defaultAction", "allow"}, {"rules", json::array({json::array({"DENY", "a"})})}}}}),
       "invalid network action"},
  };
  for (const auto& [value, message] : cases) {
    EXPECT_EQ(refusal(network_policy(value)), message) << value.dump();
  }
}

TEST(NetworkPolicy, PrioritiesPortsAndRangesAreBounded) {
  const std::string limit = "invalid request: invalid network policy rule priority or port";
  // Priorities run from 1 through 4294967294. A single port may be 0 through 65535, but a range
  // must start at 1 or above, end at 65535 or below and not run backwards: {7, 7} passes, {6, 5}
  // and {0, 5} do not.
  const std::pair<json, std::string> cases[] = {
      {rule({{"priority", 0}}), limit},
      {rule({{"priority", 4294967295}}), limit},
      {rule({{"priority", 1}}), ""},
      {rule({{"environmentPort", 65535}, {"peer", {{"port", 65535}}}}), ""},
      {rule({{"environmentPort", 65536}}), limit},
      {rule({{"peer", {{"port", 65536}}}}), limit},
      {rule({{"environmentPort", 0}}), ""},
      {rule({{"environmentPortRange", {0, 5}}}), limit},
      {rule({{"environmentPortRange", {6, 5}}}), limit},
      {rule({{"peer", {{"portRange", {1, 65536}}}}}), limit},
      {rule({{"peer", {{"portRange", {7, 7}}}}}), ""},
      {rule({{"peer", json::object()}}), ""},
  };
  for (const auto& [r, message] : cases) {
    EXPECT_EQ(refusal(network_policy(v2({{"traffic", traffic({r})}}))), message) << r.dump();
  }
  // The helper always writes priority 10, so the key has to be erased. A missing priority is
  // readable and then fails the bound just as 0 does, whereas a null one is unreadable.
  json no_priority = rule();
  no_priority.erase("priority");
  EXPECT_EQ(refusal(network_policy(v2({{"traffic", traffic({no_priority})}}))), limit);
}

}  // namespace
}  // namespace qor::apiserver::contract::testing
