// Execution options of a create: ports, limits, data-plane security, extra
// configuration, tunnel, init timeout and the final validation.

#include "apiserver/contract/execution.hpp"

#include <gtest/gtest.h>

#include "tests/apiserver/contract/fixture.hpp"

namespace qor::apiserver::contract::testing {
namespace {

TEST(ExecutionOptions, Ports) {
  // Ports arrive as text. The first row also holds "+443", which is no error by itself, so the
  // refusal comes from the repeated 8080. The others cover both ends of the range 1 to 65535 and
  // text that isn't wholly decimal digits after an optional sign.
  const std::pair<std::vector<std::string>, std::string> refused[] = {
      {{"8080", "+443", "8080"}, "duplicate forwarded port"},
      {{"0"}, "invalid forwarded port"},
      {{"-1"}, "invalid forwarded port"},
      {{"65536"}, "invalid forwarded port"},
      {{""}, "invalid forwarded port"},
      {{"+"}, "invalid forwarded port"},
      {{"80 "}, "invalid forwarded port"},
      {{"8o"}, "invalid forwarded port"},
      {{"0x50"}, "invalid forwarded port"},
  };
  for (const auto& [ports, message] : refused) {
    // Labels a failure with the last port of the list, the one that matters in these rows.
    EXPECT_EQ(refusal(validate_ports(ports)), message) << ports.back();
  }
  // Sorted by number, not as text, which would put 65535 before 80. The leading plus is dropped
  // and 65535 is still accepted.
  EXPECT_EQ(validate_ports({"9000", "80", "+65535"}),
            (std::vector<std::uint16_t>{80, 9000, 65535}));
  auto spec = translate(with_image({{"ports", {"9000", "80"}}}));
  ASSERT_TRUE(spec);
  // The specification holds the same sorted ports, widened to 32 bits, so the order of the request
  // is lost.
  EXPECT_EQ(spec->execution->ports, (std::vector<std::uint32_t>{80, 9000}));
}

TEST(ExecutionOptions, LimitsDefaultToTheRequests) {
  // With no limits given, each one equals its request. CPU is carried unchanged, while memory and
  // storage are counted in MiB: 256 becomes 256 << 20, or 268435456 bytes.
  auto same = translate(with_image({{"cpu", 500}, {"memory", 256}, {"storageMb", 64}}));
  ASSERT_TRUE(same);
  EXPECT_EQ(same->execution->limits, (control::ResourceLimits{500, 256ULL << 20, 64ULL << 20}));

  // No cpu or memory request is given, so these limits are held against the default requests, 1000
  // and 2 GiB in the golden test, and lie above both.
  auto raised = translate(with_image(
      {{"cpu_limit", 2000}, {"mem_limit", 4096}, {"storageMb", 10}, {"storage_limit_mb", 20}}));
  ASSERT_TRUE(raised);
  EXPECT_EQ(raised->execution->limits, (control::ResourceLimits{2000, 4096ULL << 20, 20ULL << 20}));

  // The limit of 1024 MiB is below the explicit request of 2048 MiB.
  EXPECT_EQ(refusal_of(with_image({{"mem_limit", 1024}, {"memory", 2048}})),
            "resource limits cannot be below requests");
  EXPECT_EQ(refusal_of(with_image({{"storage_limit_mb", 5}})),
            "");  // no disk request: any disk limit is at least 0
  // This is 2^53 + 1, the first refused amount; the next line shows that 2^53 itself passes.
  EXPECT_EQ(refusal_of(with_image({{"cpu_limit", 9007199254740993}})), "invalid resource amount");
  EXPECT_EQ(positive(9007199254740992, 1), std::uint64_t{1} << 53);
  // The product is close to 2^83 and doesn't fit in 64 bits, so the helper must answer with a
  // refusal and not a wrapped amount.
  EXPECT_EQ(refusal(positive(std::numeric_limits<std::int64_t>::max(), 1048576)),
            "invalid resource amount");
  // Zero passes despite the helper's name; it stands for an amount that was not requested.
  EXPECT_EQ(positive(0, 1048576), 0U);
}

TEST(ExecutionOptions, DataPlaneSecurity) {
  // The modes default to None, so a row names them only when it expects something else. In refused
  // rows they are never compared.
  struct Case {
    json data_plane;
    std::string refusal;
    control::DataPlaneSecurityMode tunnel = control::DataPlaneSecurityMode::None;
    control::DataPlaneSecurityMode port_forward = control::DataPlaneSecurityMode::None;
  };
  using M = control::DataPlaneSecurityMode;
  // Null, an empty object and unknown members all mean no security. An array is read by position,
  // so ["tls"] sets only the tunnel. Mode names must match exactly, in case and without blanks. A
  // wrong name and a wrong type or shape give different messages, and an array of three is too
  // long for the two members.
  const Case cases[] = {
      {nullptr, ""},
      {json::object(), ""},
      {{{"unknown", 1}}, ""},
      {json::array({"tls"}), "", M::Tls},
      {{{"tunnelSecurityMode", "tls-token"}, {"portForwardSecurityMode", "tls"}},
       "",
       M::TlsToken,
       M::Tls},
      {{{"tunnelSecurityMode", "TLS"}}, "invalid data-plane security mode"},
      {{{"portForwardSecurityMode", "tls "}}, "invalid data-plane security mode"},
      {{{"tunnelSecurityMode", 1}}, "invalid data-plane security policy"},
      {json::array({"tls", "tls", "tls"}), "invalid data-plane security policy"},
      {"tls", "invalid data-plane security policy"},
      {json::array({nullptr}), "invalid data-plane security policy"},
  };
  for (const auto& c : cases) {
    auto spec = translate(with_image({{"dataPlane", c.data_plane}}));
    EXPECT_EQ(refusal(spec), c.refusal) << c.data_plane.dump();
    // There is a policy to compare only when the translation succeeded.
    if (spec) {
      EXPECT_EQ(spec->execution->data_plane, (control::DataPlanePolicy{c.tunnel, c.port_forward}))
          << c.data_plane.dump();
    }
  }
}

TEST(ExecutionOptions, TunnelPort) {
  // An enabled tunnel with no port, or a port of 1 or less, falls back to 8766; 2 is the first
  // value taken as given. With the tunnel disabled the port isn't judged, so even 70000 passes and
  // no port is set.
  const std::pair<json, std::optional<std::uint32_t>> cases[] = {
      {{{"enabled", true}}, 8766},
      {{{"enabled", true}, {"proxyPort", 1}}, 8766},
      {{{"enabled", true}, {"proxyPort", -3}}, 8766},
      {{{"enabled", true}, {"proxyPort", 2}}, 2},
      {{{"enabled", false}, {"proxyPort", 70000}}, std::nullopt},
  };
  for (const auto& [tunnel, port] : cases) {
    auto spec = translate(with_image({{"tunnel", tunnel}}));
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a successful result.
    ASSERT_TRUE(spec) << tunnel.dump() << " " << spec.error().message;
    EXPECT_EQ(spec->execution->tunnel_http_port, port) << tunnel.dump();
  }
  // 65536 is one above the highest port. Unlike values that are too low, it is refused and not
  // replaced.
  EXPECT_EQ(refusal_of(with_image({{"tunnel", {{"enabled", true}, {"proxyPort", 65536}}}})),
            "invalid tunnel port");
  // The ports come first.
  EXPECT_EQ(refusal_of(with_image(
                {{"ports", {"0"}}, {"tunnel", {{"enabled", true}, {"proxyPort", 65536}}}})),
            "invalid forwarded port");
  // A tunnel beside a published port is refused by the final validation.
  EXPECT_EQ(refusal_of(with_image({{"ports", {"8766"}}, {"tunnel", {{"enabled", true}}}})),
            "invalid request: tunnel listeners must be distinct from control and published ports");
}

TEST(ExecutionOptions, ExtraConfigIsWrittenInKeyByteOrder) {
  // The same members in another textual order are the same request: the
  // carried bytes, and with them the whole specification, must not differ.
  const json first = json::parse(R"({"image": "img", "name": "n",
      "extra_config": {"zeta": 1, "B": {"y": 2, "a": [true, null]}, "alpha": "x"}})");
  // Holds the same members as the first body, with the order changed at the top level, in
  // extra_config and inside B.
  const json second = json::parse(R"({"name": "n", "image": "img",
      "extra_config": {"alpha": "x", "B": {"a": [true, null], "y": 2}, "zeta": 1}})");
  auto a = translate(first);
  auto b = translate(second);
  ASSERT_TRUE(a && b);
  // Byte order puts upper case first, so B (0x42) comes before alpha (0x61). Only object keys are
  // sorted; the array keeps true before null.
  EXPECT_EQ(a->execution->extra_config, R"({"B":{"a":[true,null],"y":2},"alpha":"x","zeta":1})");
  EXPECT_EQ(proto::encode(*a), proto::encode(*b));

  // The sorting also reaches objects nested inside a member.
  auto nested = translate(with_image({{"extra_config", {{"k", {{"b", 1}, {"a", 2}}}}}}));
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->execution->extra_config, R"({"k":{"a":2,"b":1}})");

  auto empty = translate(with_image({{"extra_config", json::object()}}));
  ASSERT_TRUE(empty);
  // An empty object is carried as no text at all, not as "{}".
  EXPECT_EQ(empty->execution->extra_config, "");

  // Text that is not UTF-8 cannot be written.
  EXPECT_EQ(refusal_of(with_image({{"extra_config", {{"k", std::string("\xff")}}}})),
            "invalid environment extra_config");
}

TEST(ExecutionOptions, InitTimeoutCwdAndFinalValidation) {
  auto defaults = translate(with_image());
  ASSERT_TRUE(defaults);
  // Without a value the timeout is 30 seconds, and cwd stays unset instead of becoming an empty
  // path.
  EXPECT_EQ(defaults->execution->init_timeout_seconds, 30U);
  EXPECT_FALSE(defaults->execution->cwd);

  auto given = translate(
      with_image({{"initCallTimeoutSeconds", 100}, {"cwd", "/work"}, {"failover", true}}));
  ASSERT_TRUE(given);
  EXPECT_EQ(given->execution->init_timeout_seconds, 100U);
  EXPECT_EQ(given->execution->cwd, "/work");
  EXPECT_TRUE(given->execution->failover);

  // Messages starting with "invalid request:" come from the final validation of the finished
  // specification; the others come from translating a single member. The last rows hold two faults
  // each, so the message shows which member is translated first.
  const std::pair<json, std::string> refused[] = {
      {with_image({{"initCallTimeoutSeconds", 100000}}),
       "invalid request: init timeout must be between 1 and 86400 seconds"},
      {with_image({{"cwd", "work"}}),
       "invalid request: environment cwd must be an absolute path without control characters"},
      {{{"rootfs",
         {{"type", "s3"}, {"storageInfo", {{"endpoint", "e"}, {"bucket", "b"}, {"object", "o"}}}}},
        {"inheritEntrypoint", true}},
       "invalid request: inherited entrypoint requires an image rootfs"},
      {with_image({{"tunnel", {{"enabled", true}}},
                   {"network",
                    {{"schemaVersion", 2},
                     {"traffic",
                      {{"ingressDefaultAction", "allow"},
                       {"egressDefaultAction", "allow"},
                       {"mode", "stateless"}}}}}}),
       "invalid request: reverse tunnels require a stateful traffic policy"},
      // Mounts and the network are translated in this order, after the rootfs.
      {with_image({{"mounts", {"bad"}}, {"network", "bad"}}), "invalid mount"},
      {with_image({{"network", "bad"}, {"dataPlane", "bad"}}), "invalid network policy"},
      {{{"rootfs", {{"type", "local"}, {"path", "/r"}}}, {"mounts", {"bad"}}}, "image required"},
  };
  for (const auto& [body, message] : refused) {
    EXPECT_EQ(refusal_of(body), message) << body.dump();
  }
}

TEST(ExecutionOptions, MountsKeepRequestOrderAndStopAtTheFirstRefusal) {
  const json good1 = {{"type", "bind"}, {"target", "/a"}, {"hostPath", "/srv/a"}};
  const json good2 = {{"type", "tmpfs"}, {"target", "/b"}, {"imageUrl", "img"}};
  // Has a type and a target but no source, so it is readable and fails only the source rule.
  const json bad = {{"type", "bind"}, {"target", "/c"}};
  // The third entry would be refused as "invalid mount". Getting the second entry's message shows
  // that the loop stops there.
  EXPECT_EQ(refusal_of(with_image({{"mounts", {good1, bad, "unreadable"}}})),
            "mount requires exactly one source");
  // Given in reverse order of target, so sorting by target would make this fail.
  auto spec = translate(with_image({{"mounts", {good2, good1}}}));
  ASSERT_TRUE(spec);
  ASSERT_EQ(spec->execution->mounts.size(), 2U);
  EXPECT_EQ(spec->execution->mounts[0].target, "/b");
  EXPECT_EQ(spec->execution->mounts[1].target, "/a");
}

}  // namespace
}  // namespace qor::apiserver::contract::testing
