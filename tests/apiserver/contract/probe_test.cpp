// Probe objects: reading, defaults per kind and the validator's bounds.

#include "apiserver/contract/probe.hpp"

#include <gtest/gtest.h>

#include "apiserver/contract/create.hpp"
#include "json/reader.hpp"
#include "tests/apiserver/contract/fixture.hpp"

namespace qor::apiserver::contract::testing {
namespace {

namespace cp = core::probes;

// Covers only the shape of a probe and drops the reader's error. Bounds on values are left to
// encode, so a probe with port 0 is read here and refused there.
std::optional<RawProbe> read_probe(const json& value) {
  auto probe = ::qor::json::from_value<RawProbe>(value);
  if (!probe) return std::nullopt;
  return *probe;
}

// ASSERT macros need a function returning void, so a failed read is recorded with EXPECT and then
// returned as an error. Without that return the next line would dereference an empty optional.
StatusOr<cp::ProbeSpec> encode(const json& value, bool readiness) {
  auto probe = read_probe(value);
  EXPECT_TRUE(probe) << value.dump();
  if (!probe) return std::unexpected(invalid("unreadable"));
  return probe->encode(readiness);
}

TEST(Probe, DefaultsPerKind) {
  const json http = {{"httpGet", {{"port", 8080}}}};
  auto readiness = encode(http, true);
  ASSERT_TRUE(readiness);
  // The numbers are initial delay, period, timeout and failure threshold. The same input gives 0,
  // 2, 1, 1 for readiness and 0, 10, 2, 3 for a health check; only the flag differs.
  EXPECT_EQ(*readiness, (cp::ProbeSpec{cp::HttpGet{"/", 8080}, 0, 2, 1, 1}));
  auto health = encode(http, false);
  ASSERT_TRUE(health);
  EXPECT_EQ(*health, (cp::ProbeSpec{cp::HttpGet{"/", 8080}, 0, 10, 2, 3}));

  // Four different values show that each key lands in its own field. The empty second argument is
  // kept, since only the first must be non-empty.
  auto given = encode({{"exec", {{"command", {"/bin/check", ""}}}},
                       {"initialDelaySeconds", 5},
                       {"periodSeconds", 7},
                       {"timeoutSeconds", 3},
                       {"failureThreshold", 5}},
                      false);
  ASSERT_TRUE(given);
  EXPECT_EQ(*given, (cp::ProbeSpec{cp::Exec{{"/bin/check", ""}}, 5, 7, 3, 5}));

  // Seven positions, null where nothing is given: the kind's defaults apply.
  auto tcp =
      encode(json::array({nullptr, {{"port", 22}}, nullptr, 0, nullptr, nullptr, nullptr}), false);
  ASSERT_TRUE(tcp);
  EXPECT_EQ(*tcp, (cp::ProbeSpec{cp::TcpSocket{22}, 0, 10, 2, 3}));

  // A null threshold acts like a missing one and gives readiness its 1. That matters because a
  // readiness probe with a threshold of its own is refused.
  auto null_threshold =
      encode({{"tcpSocket", {{"port", 22}}}, {"failureThreshold", nullptr}}, true);
  ASSERT_TRUE(null_threshold);
  EXPECT_EQ(null_threshold->failure_threshold, 1U);
}

TEST(Probe, EncodingRefusals) {
  // One message serves three refusals: no action, more than one action, and a readiness probe that
  // sets failureThreshold.
  const std::string one_action =
      "probe requires exactly one action; readiness uses the initialization deadline";
  const std::string timing = "invalid request: probe timing or failure threshold is out of range";
  const std::string http = "invalid request: HTTP probe requires a port and an origin-form path";
  const std::string exec =
      "invalid request: exec probe requires a bounded nonempty argv without NUL";
  const json tcp = {{"port", 22}};
  // Adds a valid action to the given members, so a refusal can come only from the timing or the
  // threshold.
  const auto with_tcp = [&](json members) {
    members["tcpSocket"] = tcp;
    return members;
  };
  const auto http_path = [](std::string path) {
    return json{{"httpGet", {{"port", 80}, {"path", std::move(path)}}}};
  };
  const auto exec_of = [](json command) { return json{{"exec", {{"command", command}}}}; };
  struct Case {
    json probe;
    bool readiness;
    std::string refusal;
  };
  // A null action counts as absent, so httpGet null beside exec is still one action. Period and
  // initial delay go up to 86400 and timeout up to 3600, which may exceed the period: 3600 passes
  // with the default period of 10. A path of "/" plus 2047 letters is 2048 long and passes; one
  // more letter fails. The path needs exactly one leading slash and no space. An argv may hold 256
  // entries, not 257, and its total size is bounded too.
  const Case cases[] = {
      {json::object(), false, one_action},
      {{{"httpGet", {{"port", 80}}}, {"exec", {{"command", {"x"}}}}}, false, one_action},
      {{{"httpGet", nullptr}, {"exec", {{"command", {"x"}}}}}, false, ""},
      {with_tcp({{"failureThreshold", 5}}), true, one_action},
      {with_tcp({{"failureThreshold", 5}}), false, ""},
      {with_tcp({{"failureThreshold", 0}}), false, timing},
      {with_tcp({{"periodSeconds", 0}}), false, timing},
      {with_tcp({{"timeoutSeconds", 0}}), true, timing},
      {with_tcp({{"timeoutSeconds", 3600}}), false, ""},
      {with_tcp({{"timeoutSeconds", 3601}}), false, timing},
      {with_tcp({{"periodSeconds", 86400}}), false, ""},
      {with_tcp({{"periodSeconds", 86401}}), false, timing},
      {with_tcp({{"initialDelaySeconds", 86401}}), false, timing},
      {http_path("/"), false, ""},
      {http_path("/" + std::string(2047, 'a')), false, ""},
      {http_path("/" + std::string(2048, 'a')), false, http},
      {http_path("health"), false, http},
      {http_path("//health"), false, http},
      {http_path("/a b"), false, http},
      {{{"httpGet", {{"port", 0}}}}, false, http},
      {{{"tcpSocket", {{"port", 0}}}}, false, "invalid request: probe port must be positive"},
      {exec_of(json::array()), false, exec},
      {exec_of({""}), false, exec},
      {exec_of({"x", ""}), false, ""},
      {exec_of(std::vector<std::string>(257, "x")), false, exec},
      {exec_of(std::vector<std::string>(256, "x")), false, ""},
      {exec_of({"x", std::string(16384, 'a')}), false, exec},
  };
  for (const auto& c : cases) {
    // The dump is cut to 200 characters because some rows carry thousands of characters.
    EXPECT_EQ(refusal(encode(c.probe, c.readiness)), c.refusal) << c.probe.dump().substr(0, 200);
  }
}

TEST(Probe, UnreadableProbesMakeTheCreateUnreadable) {
  // These fail while being read, before any bound is checked. Port 70000 does not fit a port and
  // 4294967296 does not fit 32 bits. Unknown keys are refused inside the actions as well. A probe
  // array must have exactly seven places, so six and eight both fail. Null is refused for
  // initialDelaySeconds, although the threshold accepts it.
  const json unreadable[] = {
      {{"initialDelay", 1}},
      {{"httpGet", json::object()}},
      {{"httpGet", {{"port", 80}, {"scheme", "http"}}}},
      {{"httpGet", {{"port", 70000}}}},
      {{"httpGet", {{"port", 80}, {"path", nullptr}}}},
      {{"tcpSocket", {{"port", nullptr}}}},
      {{"exec", {{"command", nullptr}}}},
      {{"tcpSocket", {{"port", 22}}}, {"timeoutSeconds", -1}},
      {{"tcpSocket", {{"port", 22}}}, {"timeoutSeconds", 1.5}},
      {{"tcpSocket", {{"port", 22}}}, {"initialDelaySeconds", nullptr}},
      {{"tcpSocket", {{"port", 22}}}, {"failureThreshold", 4294967296}},
      json::array({nullptr, {{"port", 22}}, nullptr, 0, nullptr, nullptr}),
      json::array({nullptr, {{"port", 22}}, nullptr, 0, nullptr, nullptr, nullptr, nullptr}),
      json::array({nullptr, json::array({22, "extra"}), nullptr, 0, nullptr, nullptr, nullptr}),
      "probe",
  };
  for (const auto& probe : unreadable) {
    // Each probe is tried alone and then inside a create, where the failure makes the whole create
    // unreadable instead of giving a probe message.
    EXPECT_FALSE(read_probe(probe)) << probe.dump();
    EXPECT_EQ(refusal(read_create({{"readinessProbe", probe}})), "invalid create request")
        << probe.dump();
  }
  // Unlike the probe array, the array form of httpGet may stop early: the port alone is enough and
  // the path may follow.
  EXPECT_TRUE(read_probe({{"httpGet", json::array({8080})}}));
  EXPECT_TRUE(read_probe({{"httpGet", json::array({8080, "/ready"})}}));
}

TEST(Probe, CreateEncodesReadinessBeforeHealthcheck) {
  const json bad_readiness = {{"tcpSocket", {{"port", 0}}}};
  const json bad_health = {{"httpGet", {{"port", 0}}}};
  // Both probes are bad with different messages, so the port message proves that readiness is
  // encoded first. The body also lacks inheritEntrypoint, which shows that encoding comes before
  // the entrypoint rule.
  EXPECT_EQ(
      refusal_of(with_image({{"readinessProbe", bad_readiness}, {"healthcheckProbe", bad_health}})),
      "invalid request: probe port must be positive");
  // Probes need the image's own entrypoint.
  EXPECT_EQ(refusal_of(with_image({{"healthcheckProbe", {{"tcpSocket", {{"port", 22}}}}}})),
            "invalid request: workload probes require inherit_entrypoint");
  auto spec = translate(with_image({{"inheritEntrypoint", true},
                                    {"readinessProbe", {{"httpGet", {{"port", 8080}}}}},
                                    {"healthcheckProbe", {{"tcpSocket", {{"port", 22}}}}}}));
  ASSERT_TRUE(spec) << spec.error().message;
  ASSERT_TRUE(spec->execution->readiness_probe);
  // A period of 2 here and a threshold of 3 below are defaults that differ between the kinds (10
  // and 1 for the other), so swapped probes or a wrong flag would show.
  EXPECT_EQ(spec->execution->readiness_probe->period_seconds, 2U);
  ASSERT_TRUE(spec->execution->healthcheck_probe);
  EXPECT_EQ(spec->execution->healthcheck_probe->failure_threshold, 3U);
}

}  // namespace
}  // namespace qor::apiserver::contract::testing
