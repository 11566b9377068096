/*
 * Exercises the reader for a sandbox network policy: two CIDR lists, a public egress flag and a
 * list of allowed egress rules. One test reads a full policy whose rules use the different JSON
 * spellings, and the other feeds it malformed variants built from a shared fragment. The reader
 * judges structure and number ranges only, so a policy that reads well may still hold a
 * meaningless CIDR or a reversed port range.
 */
#include "agent/core/network.hpp"

#include <gtest/gtest.h>

namespace qor::agent::network {
namespace {

TEST(AgentNetworkPolicy, ReadsAFullPolicy) {
  // The rules mix the accepted spellings: ports as an object, as null, left out and as an array, a
  // protocol as a string or as an object holding null, and one whole rule as an array.
  auto p = read_sandbox_network(R"({
    "sandbox_cidrs": ["10.0.0.0/8"], "internal_cidrs": ["192.168.0.0/16", "172.16.0.0/12"],
    "public_egress": true,
    "egress_allow": [
      {"cidr": "10.1.0.0/16", "protocol": "tcp", "ports": {"first": 443, "last": 443}},
      {"cidr": "10.2.0.0/16", "protocol": "udp", "ports": null},
      {"cidr": "10.3.0.0/16", "protocol": {"icmp": null}},
      ["10.4.0.0/16", "tcp", null],
      {"cidr": "10.5.0.0/16", "protocol": "tcp", "ports": [1, 0]}
    ]})");
  ASSERT_TRUE(p) << p.error().display();
  EXPECT_EQ(p->sandbox_cidrs, std::vector<std::string>{"10.0.0.0/8"});
  EXPECT_EQ(p->internal_cidrs.size(), 2u);
  EXPECT_TRUE(p->public_egress);
  // ASSERT stops the test when the count is wrong, because the lines below index up to element 4.
  ASSERT_EQ(p->egress_allow.size(), 5u);
  // The extra parentheses keep the macro from reading the comma inside the braces as a separator
  // between arguments.
  EXPECT_EQ(p->egress_allow[0].ports, (PortRange{443, 443}));
  EXPECT_EQ(p->egress_allow[1].protocol, EgressProtocol::Udp);
  // Null ports and absent ports both read as no value, so the two spellings cannot be told apart
  // afterwards.
  EXPECT_FALSE(p->egress_allow[1].ports);
  EXPECT_EQ(p->egress_allow[2].protocol, EgressProtocol::Icmp);
  EXPECT_FALSE(p->egress_allow[2].ports);
  EXPECT_EQ(p->egress_allow[3], (EgressAllow{"10.4.0.0/16", EgressProtocol::Tcp, std::nullopt}));
  // The reader does not compare first with last.
  EXPECT_EQ(p->egress_allow[4].ports, (PortRange{1, 0}));
}

TEST(AgentNetworkPolicy, ReaderStrictness) {
  // A fragment without braces that leaves out egress_allow on purpose, so each case can add the
  // member, omit it or put something after it.
  const std::string base_allow = R"("sandbox_cidrs":[],"internal_cidrs":[],"public_egress":false)";
  // Wraps a single rule in an otherwise valid policy, so a refusal can be traced to the rule.
  auto with_rule = [&](std::string_view rule) {
    return "{" + base_allow + R"(,"egress_allow":[)" + std::string(rule) + "]}";
  };
  struct Case {
    // Holds a std::string rather than a view because most rows are joined at run time, and a view
    // of such a temporary would dangle.
    std::string text;
    bool ok;
  };
  // All four policy members are required, even when empty, and none may repeat. Ports have to fit
  // 16 bits, so 65535 passes and 65536 fails. Leaving out ports works in an object but not in an
  // array, where ["c","tcp"] is one element short and null has to be written. The text c passes as
  // a CIDR because the reader does not parse it.
  const Case cases[] = {
      {"{" + base_allow + R"(,"egress_allow":[]})", true},
      {"{" + base_allow + "}", false},
      {"{" + base_allow + R"(,"egress_allow":[],"ingress":[]})", false},
      {"{" + base_allow + R"(,"egress_allow":[],"public_egress":true})", false},
      {R"({"sandbox_cidrs":null,"internal_cidrs":[],"public_egress":false,"egress_allow":[]})",
       false},
      {with_rule(R"({"cidr":"c","protocol":"TCP"})"), false},
      {with_rule(R"({"cidr":"c","protocol":"tcp"})"), true},
      {with_rule(R"({"cidr":"c","protocol":"udp"})"), true},
      {with_rule(R"({"cidr":"c","protocol":"icmp"})"), true},
      {with_rule(R"({"cidr":"c","protocol":5})"), false},
      {with_rule(R"({"cidr":"c"})"), false},
      {with_rule(R"({"cidr":"c","protocol":"tcp","ports":{"first":65535,"last":65535}})"), true},
      {with_rule(R"({"cidr":"c","protocol":"tcp","ports":{"first":65536,"last":1}})"), false},
      {with_rule(R"({"cidr":"c","protocol":"tcp","ports":{"first":-1,"last":1}})"), false},
      {with_rule(R"({"cidr":"c","protocol":"tcp","ports":{"first":80.5,"last":81}})"), false},
      {with_rule(R"({"cidr":"c","protocol":"tcp","ports":{"first":80}})"), false},
      {with_rule(R"({"cidr":"c","protocol":"tcp","ports":{"first":80,"last":81,"x":1}})"), false},
      {with_rule(R"(["c","tcp"])"), false},
      {with_rule(R"(["c","tcp",[80,81]])"), true},
      {with_rule(R"(["c","tcp",[80]])"), false},
      {R"([[],[],false,[]])", true},
      {R"([[],[],false])", false},
  };
  for (const auto& c : cases) {
    auto got = read_sandbox_network(c.text);
    EXPECT_EQ(got.has_value(), c.ok) << c.text << (got ? "" : ": " + got.error().display());
  }
  auto missing = read_sandbox_network("{" + base_allow + "}");
  // Checks that the message names the absent member, so an author can find the mistake without
  // guessing.
  EXPECT_NE(missing.error().message().find("`egress_allow`"), std::string::npos);
  auto unexpected = read_sandbox_network("{" + base_allow + R"(,"egress_allow":[],"ingress":[]})");
  EXPECT_NE(unexpected.error().message().find(
                "`sandbox_cidrs`, `internal_cidrs`, `public_egress`, `egress_allow`"),
            std::string::npos);
  auto protocol = read_sandbox_network(with_rule(R"({"cidr":"c","protocol":"TCP"})"));
  EXPECT_NE(protocol.error().message().find("`tcp`, `udp`, `icmp`"), std::string::npos);
  auto short_rule = read_sandbox_network(with_rule(R"(["c","tcp"])"));
  // Each struct states its own full element count, here 3 for a rule, then 4 for the policy and 2
  // for a port range. A new field changes the matching number.
  EXPECT_NE(short_rule.error().message().find("struct EgressAllow with 3 elements"),
            std::string::npos);
  auto short_policy = read_sandbox_network(R"([[],[],false])");
  EXPECT_NE(short_policy.error().message().find("struct SandboxNetworkPolicy with 4 elements"),
            std::string::npos);
  auto short_range = read_sandbox_network(with_rule(R"(["c","tcp",[80]])"));
  EXPECT_NE(short_range.error().message().find("struct PortRange with 2 elements"),
            std::string::npos);
  auto not_object = read_sandbox_network(R"("x")");
  EXPECT_NE(not_object.error().message().find("struct SandboxNetworkPolicy"), std::string::npos);
}

}  // namespace
}  // namespace qor::agent::network
