// Domain execution options and network policies into their messages, checked
// on the encoded bytes where the encoding is what a peer sees.

#include "control/convert/execution.hpp"

#include <gtest/gtest.h>

#include <string>

#include "proto/codec.hpp"

namespace qor::control::convert {
namespace {

namespace c = control;
namespace ce = core::execution;
namespace cp = core::probes;

// Each test fills a domain value, hands it to one of the execution::to_wire overloads and inspects
// the message that comes back. Whole-value comparisons show that a member arrived in the right
// place. Byte comparisons show what member values cannot: whether an empty submessage is written
// and which number an enumerator gets. The conversion runs in one direction only, so nothing is
// decoded here. The tests share no state and can run in any order.
TEST(ExecutionToWire, DefaultOptionsWriteOnlyEmptyDataPlaneAndLimits) {
  auto wire = execution::to_wire(ce::ExecutionOptions{});
  // Presence is the point here, since an absent submessage would leave no bytes at all. Tag 0x22
  // is 4 << 3 | 2 and 0x42 is 8 << 3 | 2, where 2 is the length-delimited wire type. The expected
  // string needs its explicit length 4 because it contains zero bytes, and a plain literal would
  // stop at the first one.
  ASSERT_TRUE(wire.data_plane.has_value());
  ASSERT_TRUE(wire.limits.has_value());
  // field 4 (data_plane) and field 8 (limits), each with length 0.
  EXPECT_EQ(proto::encode(wire), std::string("\x22\x00\x42\x00", 4));
}

TEST(ExecutionToWire, EveryFieldIsCarried) {
  ce::ExecutionOptions d;
  d.rootfs = ce::Rootfs{ce::StorageSource::image("registry/app@sha256:ab"), true};
  // The two mounts differ in source variant, in options and in create_if_missing, so a converter
  // that reused one element or wrote a fixed value would fail on the other.
  d.mounts = {
      ce::Mount{"bind", "/data", {"ro", "noexec"}, ce::StorageSource::local("/srv/data"), true},
      ce::Mount{"erofs",
                "/models",
                {},
                ce::StorageSource::s3({"https://s3", "b", "o", "id", "secret"}),
                false},
  };
  // Leaving traffic out while dns is set shows that the two halves of a policy are carried
  // independently.
  d.network = ce::NetworkPolicy{std::nullopt, ce::DnsPolicy{ce::NetworkAction::Deny, {}}};
  // The two modes differ so that swapping them would be noticed.
  d.data_plane = {ce::DataPlaneSecurityMode::Tls, ce::DataPlaneSecurityMode::TlsToken};
  d.ports = {22, 65535};
  d.failover = true;
  d.inherit_entrypoint = true;
  d.limits = {1500, 1 << 30, 5};
  d.extra_config = R"({"a":1})";
  d.readiness_probe = cp::ProbeSpec{cp::HttpGet{"/ready", 8080}, 1, 2, 3, 1};
  d.healthcheck_probe = cp::ProbeSpec{cp::Exec{{"/bin/check", "-q"}}, 0, 10, 5, 3};
  d.init_timeout_seconds = 120;
  d.cwd = "/work";
  d.tunnel_http_port = 65535;

  const auto w = execution::to_wire(d);
  // The lines below read through both optionals, so the test has to stop here if either is empty.
  ASSERT_TRUE(w.rootfs && w.rootfs->source);
  EXPECT_TRUE(w.rootfs->readonly);
  // The index is checked apart from the text because it names the variant that was chosen.
  // std::get would throw on a different one.
  EXPECT_EQ(w.rootfs->source->source.index(), c::StorageSource::kImage);
  EXPECT_EQ(std::get<c::StorageSource::kImage>(w.rootfs->source->source), "registry/app@sha256:ab");
  ASSERT_EQ(w.mounts.size(), 2u);
  EXPECT_EQ(w.mounts[0].type, "bind");
  EXPECT_EQ(w.mounts[0].target, "/data");
  EXPECT_EQ(w.mounts[0].options, (std::vector<std::string>{"ro", "noexec"}));
  EXPECT_TRUE(w.mounts[0].create_if_missing);
  EXPECT_EQ(w.mounts[0].source->source.index(), c::StorageSource::kLocal);
  EXPECT_EQ(std::get<c::StorageSource::kLocal>(w.mounts[0].source->source), "/srv/data");
  EXPECT_EQ(w.mounts[1].source->source.index(), c::StorageSource::kS3);
  EXPECT_EQ(std::get<c::StorageSource::kS3>(w.mounts[1].source->source),
            (c::S3Source{"https://s3", "b", "o", "id", "secret"}));
  EXPECT_FALSE(w.mounts[1].create_if_missing);
  ASSERT_TRUE(w.network);
  EXPECT_FALSE(w.network->traffic);
  EXPECT_EQ(w.network->dns, (c::DnsPolicy{c::NetworkAction::Deny, {}}));
  // Comparing an optional with a plain value also tests presence, because an empty optional is
  // unequal to every value. The limits comparison further down relies on the same rule.
  EXPECT_EQ(w.data_plane, (c::DataPlanePolicy{c::DataPlaneSecurityMode::Tls,
                                              c::DataPlaneSecurityMode::TlsToken}));
  EXPECT_EQ(w.ports, (std::vector<std::uint32_t>{22, 65535}));
  EXPECT_TRUE(w.failover);
  EXPECT_TRUE(w.inherit_entrypoint);
  EXPECT_EQ(w.limits, (c::ResourceLimits{1500, 1 << 30, 5}));
  EXPECT_EQ(w.extra_config, R"({"a":1})");
  ASSERT_TRUE(w.readiness_probe);
  // The wire probe lists the port before the path, while the domain HttpGet above takes the path
  // first. The four numbers after the action keep their order.
  EXPECT_EQ(*w.readiness_probe, (c::ProbeSpec{c::HttpGetProbe{8080, "/ready"}, 1, 2, 3, 1}));
  ASSERT_TRUE(w.healthcheck_probe);
  EXPECT_EQ(*w.healthcheck_probe, (c::ProbeSpec{c::ExecProbe{{"/bin/check", "-q"}}, 0, 10, 5, 3}));
  EXPECT_EQ(w.init_timeout_seconds, 120u);
  EXPECT_EQ(w.cwd, "/work");
  EXPECT_EQ(w.tunnel_http_port, 65535u);
}

// Values from 32768 up have the top bit of a 16-bit number set. Passed through a signed 16-bit
// step, 65535 would turn into 4294967295 and 40000 into 4294941760.
TEST(ExecutionToWire, PortsAreWidenedNeverSignExtended) {
  ce::ExecutionOptions d;
  d.ports = {22, 65535};
  d.tunnel_http_port = 40000;
  d.readiness_probe = cp::ProbeSpec{cp::TcpSocket{65535}, 0, 1, 1, 1};
  const auto w = execution::to_wire(d);
  EXPECT_EQ(w.ports, (std::vector<std::uint32_t>{22, 65535}));
  EXPECT_EQ(w.tunnel_http_port, 40000u);
  EXPECT_EQ(std::get<c::TcpSocketProbe>(w.readiness_probe->action).port, 65535u);
  // Packed field 5: 22 is one byte, 65535 three (ff ff 03).
  const auto bytes = proto::encode(c::ExecutionOptions{.ports = w.ports});
  // The encoded message is built from the ports alone, because w also holds data_plane and limits,
  // whose tags would add bytes. Tag 0x2a is 5 << 3 | 2, and the length 4 is one byte for 22 plus
  // three for 65535.
  EXPECT_EQ(bytes, std::string("\x2a\x04\x16\xff\xff\x03", 6));
}

// The wire enumerations keep 0 for unspecified, so a domain value cast straight across would be
// off by one and Allow would read as unspecified.
TEST(NetworkToWire, EnumerationsAreDomainPositionPlusOne) {
  ce::TrafficPolicy traffic{
      ce::NetworkAction::Allow, ce::NetworkAction::Deny, {}, ce::TrafficMode::Stateful};
  auto w = execution::to_wire(ce::NetworkPolicy{traffic, std::nullopt});
  ASSERT_TRUE(w.traffic);
  EXPECT_FALSE(w.dns);
  EXPECT_EQ(w.traffic->ingress_default_action, c::NetworkAction::Allow);
  EXPECT_EQ(w.traffic->egress_default_action, c::NetworkAction::Deny);
  EXPECT_EQ(w.traffic->mode, c::TrafficMode::Stateful);
  // An empty rule list writes nothing, which is why the bytes below go from field 2 directly to
  // field 4.
  EXPECT_TRUE(w.traffic->rules.empty());
  // TrafficPolicy: 1 = 1, 2 = 2, 4 = 2.
  EXPECT_EQ(proto::encode(*w.traffic), std::string("\x08\x01\x10\x02\x20\x02", 6));

  // Every first variant must still be written as 1, never as the unspecified 0.
  struct Case {
    ce::NetworkAction action;
    ce::NetworkDirection direction;
    ce::NetworkProtocol protocol;
    c::NetworkAction wire_action;
    c::NetworkDirection wire_direction;
    c::NetworkProtocol wire_protocol;
  };
  // Four protocols set the number of rows, and the shorter enumerations repeat values to fill
  // them. The rows don't cover every combination, as each enumeration is converted by itself.
  const Case cases[] = {
      {ce::NetworkAction::Allow, ce::NetworkDirection::Ingress, ce::NetworkProtocol::Any,
       c::NetworkAction::Allow, c::NetworkDirection::Ingress, c::NetworkProtocol::Any},
      {ce::NetworkAction::Deny, ce::NetworkDirection::Egress, ce::NetworkProtocol::Tcp,
       c::NetworkAction::Deny, c::NetworkDirection::Egress, c::NetworkProtocol::Tcp},
      {ce::NetworkAction::Allow, ce::NetworkDirection::Both, ce::NetworkProtocol::Udp,
       c::NetworkAction::Allow, c::NetworkDirection::Both, c::NetworkProtocol::Udp},
      {ce::NetworkAction::Allow, ce::NetworkDirection::Both, ce::NetworkProtocol::Icmp,
       c::NetworkAction::Allow, c::NetworkDirection::Both, c::NetworkProtocol::Icmp},
  };
  for (const auto& tc : cases) {
    ce::NetworkRule rule;
    rule.action = tc.action;
    rule.direction = tc.direction;
    rule.protocol = tc.protocol;
    // The row's action goes into both the traffic rule and the DNS rule, while the default actions
    // stay Allow. In the Deny row, a converter that copied the default into a rule would therefore
    // fail.
    auto policy = execution::to_wire(ce::NetworkPolicy{
        ce::TrafficPolicy{
            ce::NetworkAction::Allow, ce::NetworkAction::Allow, {rule}, ce::TrafficMode::Stateless},
        ce::DnsPolicy{ce::NetworkAction::Allow, {{tc.action, "*.example"}}}});
    const auto& r = policy.traffic->rules.at(0);
    EXPECT_EQ(r.action, tc.wire_action);
    EXPECT_EQ(r.direction, tc.wire_direction);
    EXPECT_EQ(r.protocol, tc.wire_protocol);
    EXPECT_EQ(policy.traffic->mode, c::TrafficMode::Stateless);
    EXPECT_EQ(policy.dns->default_action, c::NetworkAction::Allow);
    EXPECT_EQ(policy.dns->rules.at(0), (c::DnsRule{tc.wire_action, "*.example"}));
  }
}

// A domain rule holds its peer directly, while the message holds it as an optional. The converter
// must set that optional even when the peer has no content, which shows up as tag 0x22 with length
// 0.
TEST(NetworkToWire, RuleWithEmptyPeerHasAPresentEmptyPeer) {
  ce::NetworkRule rule;
  rule.priority = 1;
  auto w = execution::to_wire(ce::NetworkPolicy{
      ce::TrafficPolicy{
          ce::NetworkAction::Allow, ce::NetworkAction::Allow, {rule}, ce::TrafficMode::Stateless},
      std::nullopt});
  const auto& r = w.traffic->rules.at(0);
  ASSERT_TRUE(r.peer.has_value());
  EXPECT_EQ(*r.peer, c::NetworkPeer{});
  EXPECT_FALSE(r.environment_port_range);
  // action 1, direction 1, protocol 1, peer (field 4) empty, priority 1.
  EXPECT_EQ(proto::encode(r), std::string("\x08\x01\x10\x01\x18\x01\x22\x00\x38\x01", 10));
}

TEST(NetworkToWire, RuleFieldsAndRangesAreCarried) {
  ce::NetworkRule rule;
  rule.peer = {"10.0.0.1", "10.0.0.0/8", "db.internal", 5432, ce::PortRange{1000, 2000}};
  rule.environment_port = 80;
  rule.environment_port_range = ce::PortRange{8000, 8100};
  // This is 2^32 - 2, above the largest signed 32-bit value, so a signed step on the way would
  // show.
  rule.priority = 4294967294u;
  auto w = execution::to_wire(ce::NetworkPolicy{ce::TrafficPolicy{ce::NetworkAction::Deny,
                                                                  ce::NetworkAction::Deny,
                                                                  {rule, ce::NetworkRule{}},
                                                                  ce::TrafficMode::Stateful},
                                                std::nullopt});
  ASSERT_EQ(w.traffic->rules.size(), 2u);
  const auto& r = w.traffic->rules[0];
  // The wire peer has the port second and the domain peer has it fourth. The neighbouring texts
  // share one type, so a mix-up among them would compile and only this comparison would catch it.
  EXPECT_EQ(*r.peer, (c::NetworkPeer{"10.0.0.1", 5432, "10.0.0.0/8", "db.internal",
                                     c::PortRange{1000, 2000}}));
  EXPECT_EQ(r.environment_port, 80u);
  EXPECT_EQ(r.environment_port_range, (c::PortRange{8000, 8100}));
  EXPECT_EQ(r.priority, 4294967294u);
  // The second rule was left at its defaults, so its peer is present but has no port range.
  EXPECT_FALSE(w.traffic->rules[1].peer->port_range);
}

TEST(ExecutionToWire, StorageSourcesAndProbeActionsKeepTheirVariant) {
  EXPECT_EQ(execution::to_wire(ce::StorageSource::image("img")).source.index(),
            c::StorageSource::kImage);
  // Even a source with no values filled in keeps its variant, because the choice of variant is
  // information in itself.
  EXPECT_EQ(execution::to_wire(ce::StorageSource::s3({})).source.index(), c::StorageSource::kS3);
  EXPECT_EQ(execution::to_wire(ce::StorageSource::local("/p")).source.index(),
            c::StorageSource::kLocal);
  // A set member is written even when its text is empty: key 0x0a, length 0.
  EXPECT_EQ(proto::encode(execution::to_wire(ce::StorageSource::image(""))),
            std::string("\x0a\x00", 2));

  // The literal indices fix the order of the alternatives: HTTP is 1, TCP is 2 and exec is 3.
  EXPECT_EQ(execution::to_wire(cp::ProbeSpec{cp::HttpGet{"/", 1}}).action.index(), 1u);
  EXPECT_EQ(execution::to_wire(cp::ProbeSpec{cp::TcpSocket{1}}).action.index(), 2u);
  EXPECT_EQ(execution::to_wire(cp::ProbeSpec{cp::Exec{{"x"}}}).action.index(), 3u);
}

}  // namespace
}  // namespace qor::control::convert
