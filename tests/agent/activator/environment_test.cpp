#include "agent/activator/environment.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/activator/environment_request.hpp"

namespace qor::agent::activator {
namespace {

using nlohmann::json;
namespace request = environment_request;
using network::EgressAllow;
using network::EgressProtocol;
using network::PortRange;
using network::SandboxNetworkPolicy;

constexpr std::string_view kCoder =
    R"({"name":"coder","version":"2.1","image":"registry.local/coder:2.1","isolation_runtime":"gvisor","env":{"A":"1","B":""},"resources":{"cpu_millis":1000,"memory_mib":2048,"cpu_limit_millis":2000,"memory_limit_mib":4096},"lifecycle":{"idle_timeout_seconds":600,"idle_action":"pause","pause":{"retention":{"kind":"ttl","ttl_seconds":3600},"timeout_seconds":120,"storage":"local"}},"mounts":[{"type":"bind","host_path":"/srv/agents/${workspace}","target":"/workspace","options":["rw","nodev"],"create_if_missing":true}],"service":[{"protocol":"http","port":8080},{"protocol":"ws","port":8080},{"protocol":"http","port":443},{"protocol":"ssh","port":80}],"init_timeout_seconds":300,"readiness_probe":{"http_get":{"port":8080,"path":"/healthz"},"initial_delay_seconds":1,"period_seconds":5,"timeout_seconds":2}})";

constexpr std::string_view kPlain =
    R"({"name":"n","version":"1","image":"img","isolation_runtime":"rt","resources":{"cpu_millis":500,"memory_mib":256}})";

TemplateVersion tv(std::string_view text) { return read_template_version(text).value(); }

ExecutionSpec rendered_coder() {
  auto t = tv(kCoder);
  auto spec = ExecutionSpec::from_template(t);
  mounts::Parameters p;
  p["workspace"] = "w1";
  spec.mounts = t.render_mounts(p).value();
  return spec;
}

SandboxNetworkPolicy one_pool() {
  SandboxNetworkPolicy p;
  p.sandbox_cidrs = {"10.88.0.0/16"};
  return p;
}

TEST(ExecutionSpecTest, ConversionCarriesRuntimeFieldsAndInheritsTheImageProcess) {
  auto t = tv(kCoder);
  auto spec = ExecutionSpec::from_template(t);
  EXPECT_EQ(spec.image, t.image);
  EXPECT_EQ(spec.isolation_runtime, t.isolation_runtime);
  EXPECT_EQ(spec.env, t.env);
  EXPECT_EQ(spec.service, t.service);
  EXPECT_EQ(spec.mounts, t.mounts);
  EXPECT_EQ(spec.resources, t.resources);
  EXPECT_EQ(spec.lifecycle, t.lifecycle);
  EXPECT_EQ(spec.readiness_probe, t.readiness_probe);
  EXPECT_EQ(spec.init_timeout_seconds, t.init_timeout_seconds);
  EXPECT_TRUE(spec.entrypoint.empty());
  EXPECT_TRUE(spec.working_dir.empty());
  EXPECT_FALSE(spec.user.has_value());
  EXPECT_TRUE(spec.inherit_image_process);
  // Unrendered placeholders fail until the mounts are rendered.
  EXPECT_FALSE(spec.validate().has_value());
  EXPECT_TRUE(rendered_coder().validate().has_value());
  EXPECT_TRUE(ExecutionSpec::from_template(tv(kPlain)).validate().has_value());
}

TEST(ExecutionSpecTest, ProcessOverrideRules) {
  constexpr std::string_view kInherit =
      "image process inheritance cannot include startup overrides";
  constexpr std::string_view kEntry = "entrypoint requires a nonempty executable and NUL-free argv";
  constexpr std::string_view kDir =
      "working_dir must be an absolute environment path without parent traversal";
  struct Case {
    bool inherit;
    std::vector<std::string> entrypoint;
    std::string working_dir;
    std::optional<std::string> user;
    std::string_view failure;  // empty: valid
  };
  const std::vector<Case> cases = {
      {true, {"/bin/agent"}, "", std::nullopt, kInherit},
      {true, {}, "/w", std::nullopt, kInherit},
      {true, {}, "", "root", kInherit},
      {false, {}, "", std::nullopt, kDir},
      {false, {}, "w", std::nullopt, kDir},
      {false, {}, "/a/../b", std::nullopt, kDir},
      {false, {}, "/a/..", std::nullopt, kDir},
      {false, {}, std::string("/a\0b", 4), std::nullopt, kDir},
      {false, {}, "/a/./b", std::nullopt, ""},
      {false, {}, "/a//b", std::nullopt, ""},
      {false, {}, "/a/.../b", std::nullopt, ""},
      {false, {}, "/", std::nullopt, ""},
      {false, {"  "}, "/", std::nullopt, kEntry},
      {false, {"/bin/a", std::string("x\0", 2)}, "/", std::nullopt, kEntry},
      {false, {"/bin/a", ""}, "/", std::nullopt, ""},
      {false, {}, "/", "  ", "invalid process user"},
      {false, {}, "/", "agent", ""},
  };
  for (const auto& c : cases) {
    auto spec = ExecutionSpec::from_template(tv(kPlain));
    spec.inherit_image_process = c.inherit;
    spec.entrypoint = c.entrypoint;
    spec.working_dir = c.working_dir;
    spec.user = c.user;
    auto got = spec.validate();
    if (c.failure.empty()) {
      EXPECT_TRUE(got.has_value()) << c.working_dir << ": " << got.error();
    } else {
      ASSERT_FALSE(got.has_value()) << c.working_dir;
      EXPECT_EQ(got.error(), c.failure) << c.working_dir;
    }
  }
}

TEST(EnvironmentErrorTest, DisplayAndConversion) {
  EXPECT_EQ(EnvironmentError::not_found().display(), "NotFound");
  EXPECT_EQ(EnvironmentError::conflict("a \"b\"").display(), R"(Conflict("a \"b\""))");
  EXPECT_EQ(EnvironmentError::outcome_unknown("x").to_agent_error(),
            Error(ErrorKind::OutcomeUnknown, "x"));
  EXPECT_EQ(EnvironmentError::not_found().to_agent_error(), Error::not_found());
  EXPECT_EQ(EnvironmentError::unsupported("u").to_agent_error(),
            Error(ErrorKind::Unsupported, "u"));
}

TEST(EnvironmentRequestTest, ExactCreateDocument) {
  CreateEnvironment req;
  req.spec = rendered_coder();
  req.id = "qor-0f6c";
  req.tenant = "acme";
  auto doc = request::create_input(req, base::Duration(60, 0), one_pool());
  ASSERT_TRUE(doc.has_value()) << doc.error();
  auto expected = json::parse(R"({
    "namespace": "qor", "name": "0f6c", "image": "registry.local/coder:2.1", "runtime": "gvisor",
    "cpu": 1000, "memory": 2048, "cpu_limit": 2000, "mem_limit": 4096,
    "inheritEntrypoint": true, "env": {"A": "1", "B": ""},
    "ports": ["443", "80", "8080"],
    "createTimeoutSeconds": 60,
    "idleTimeoutSeconds": 600, "idleAction": "pause",
    "pauseOptions": {"retention": {"kind": "ttl", "ttlSeconds": 3600}, "timeoutSeconds": 120, "storage": "local"},
    "mounts": [{"type": "bind", "host_path": "/srv/agents/w1", "target": "/workspace",
                "options": ["rw", "nodev"], "create_if_missing": true}],
    "initCallTimeoutSeconds": 300,
    "readinessProbe": {"httpGet": {"port": 8080, "path": "/healthz"},
                       "initialDelaySeconds": 1, "periodSeconds": 5, "timeoutSeconds": 2}
  })");
  expected["network"] = request::network_input(one_pool()).value();
  EXPECT_EQ(*doc, expected) << doc->dump();
}

TEST(EnvironmentRequestTest, MinimalCreateDocumentAndOptionalSections) {
  CreateEnvironment req;
  req.spec = ExecutionSpec::from_template(tv(kPlain));
  req.id = "qor-x";
  req.tenant = "t";
  // Half a second is a valid timeout, written as one second.
  auto doc = request::create_input(req, base::Duration(0, 500'000'000), one_pool()).value();
  EXPECT_EQ(doc["name"], "x");
  EXPECT_EQ(doc["createTimeoutSeconds"], 1);
  EXPECT_EQ(doc["ports"], json::array());
  for (auto key : {"cpu_limit", "mem_limit", "idleTimeoutSeconds", "idleAction", "pauseOptions",
                   "mounts", "initCallTimeoutSeconds", "readinessProbe"}) {
    EXPECT_FALSE(doc.contains(key)) << key;
  }
  // An idle timeout alone: idle keys without pause options.
  req.spec.lifecycle.idle_timeout_seconds = 30;
  doc = request::create_input(req, base::Duration(60, 0), one_pool()).value();
  EXPECT_EQ(doc["idleTimeoutSeconds"], 30);
  EXPECT_EQ(doc["idleAction"], "delete");
  EXPECT_FALSE(doc.contains("pauseOptions"));
}

TEST(EnvironmentRequestTest, CreateInputRefusals) {
  auto base_request = [] {
    CreateEnvironment req;
    req.spec = ExecutionSpec::from_template(tv(kPlain));
    req.id = "qor-x";
    req.tenant = "t";
    return req;
  };
  struct Case {
    std::function<void(CreateEnvironment&)> change;
    base::Duration timeout;
    EnvironmentError error;
  };
  const auto managed = EnvironmentError::invalid("managed Environment ID must be qor-<name>");
  const auto identity = EnvironmentError::invalid("invalid Environment identity");
  const std::vector<Case> cases = {
      {[](auto& r) { r.id = "qor-"; }, base::Duration(60, 0), managed},
      {[](auto& r) { r.id = "x-abc"; }, base::Duration(60, 0), managed},
      {[](auto& r) { r.id = "qor-" + std::string(257, 'a'); }, base::Duration(60, 0), managed},
      {[](auto& r) { r.tenant = "a/b"; }, base::Duration(60, 0), identity},
      {[](auto& r) { r.tenant = ".."; }, base::Duration(60, 0), identity},
      {[](auto& r) { r.id = "qor-a\\b"; }, base::Duration(60, 0), identity},
      {[](auto&) {}, base::Duration(), EnvironmentError::invalid("invalid Environment timeout")},
      {[](auto&) {}, base::Duration(std::uint64_t{1} << 63, 0),
       EnvironmentError::invalid("invalid Environment timeout")},
      {[](auto& r) { r.spec.env["QOR_X"] = "1"; }, base::Duration(60, 0),
       EnvironmentError::invalid("reserved environment key")},
      {[](auto& r) { r.spec.env["QOR_"] = "1"; }, base::Duration(60, 0),
       EnvironmentError::invalid("reserved environment key")},
      {[](auto& r) { r.spec.resources.memory_limit_mib = std::uint64_t{1} << 43; },
       base::Duration(60, 0),
       EnvironmentError::invalid("Environment resources exceed API Server limits")},
      {[](auto& r) {
         r.spec.inherit_image_process = false;
         r.spec.working_dir = "/";
       },
       base::Duration(60, 0),
       EnvironmentError::unsupported("API Server adapter requires image process inheritance")},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto req = base_request();
    cases[i].change(req);
    auto got = request::create_input(req, cases[i].timeout, one_pool());
    ASSERT_FALSE(got.has_value()) << "case " << i;
    EXPECT_EQ(got.error(), cases[i].error) << "case " << i;
  }
  // The edges that pass.
  auto req = base_request();
  req.id = "qor-" + std::string(256, 'a');
  EXPECT_TRUE(request::create_input(req, base::Duration(60, 0), one_pool()).has_value());
  req = base_request();
  req.spec.env["QOR"] = "1";
  req.spec.resources.memory_limit_mib = (std::uint64_t{1} << 43) - 1;
  EXPECT_TRUE(request::create_input(req, base::Duration(60, 0), one_pool()).has_value());
}

TEST(EnvironmentRequestTest, NetworkSectionRules) {
  SandboxNetworkPolicy policy;
  policy.sandbox_cidrs = {"10.88.1.7/16"};
  policy.internal_cidrs = {"100.100.0.0/16"};
  policy.public_egress = true;
  policy.egress_allow = {EgressAllow{"192.168.5.10/32", EgressProtocol::Tcp, PortRange{443, 443}},
                         EgressAllow{"172.16.0.0/12", EgressProtocol::Icmp, std::nullopt}};
  auto section = request::network_input(policy).value();
  EXPECT_EQ(section["schemaVersion"], 2);
  const auto& traffic = section["traffic"];
  EXPECT_EQ(traffic["ingressDefaultAction"], "deny");
  EXPECT_EQ(traffic["egressDefaultAction"], "deny");
  EXPECT_EQ(traffic["mode"], "stateful");
  const auto& rules = traffic["rules"];
  ASSERT_EQ(rules.size(), 1u + 14u + 1u + 2u + 1u);
  EXPECT_EQ(rules[0], json::parse(R"({"action":"allow","direction":"egress","protocol":"any",
                                      "peer":{"cidr":"0.0.0.0/0"},"priority":100})"));
  EXPECT_EQ(rules[1]["peer"]["cidr"], "0.0.0.0/8");
  EXPECT_EQ(rules[14]["peer"]["cidr"], "240.0.0.0/4");
  EXPECT_EQ(rules[15], json::parse(R"({"action":"deny","direction":"egress","protocol":"any",
                                       "peer":{"cidr":"100.100.0.0/16"},"priority":200})"));
  EXPECT_EQ(rules[16], json::parse(R"({"action":"allow","direction":"egress","protocol":"tcp",
       "peer":{"cidr":"192.168.5.10/32","portRange":{"first":443,"last":443}},"priority":300})"));
  EXPECT_EQ(rules[17], json::parse(R"({"action":"allow","direction":"egress","protocol":"icmp",
       "peer":{"cidr":"172.16.0.0/12"},"priority":300})"));
  // Host bits are kept as written.
  EXPECT_EQ(rules[18], json::parse(R"({"action":"deny","direction":"both","protocol":"any",
       "peer":{"cidr":"10.88.1.7/16"},"priority":400})"));

  // One pool alone: the 14 reserved blocks and the pool.
  auto minimal = request::network_input(one_pool()).value();
  EXPECT_EQ(minimal["traffic"]["rules"].size(), 15u);
}

TEST(EnvironmentRequestTest, NetworkErrorTable) {
  const auto pools = EnvironmentError::invalid(
      "Environment network requires address pools and at most 256 configured rules");
  const auto cidr = EnvironmentError::invalid("Environment network requires an IPv4 CIDR");
  const auto overlap =
      EnvironmentError::invalid("egress exception overlaps an Environment address pool");
  const auto ports = EnvironmentError::invalid(
      "TCP/UDP exceptions require a valid port range; ICMP does not accept ports");
  auto with = [](std::function<void(SandboxNetworkPolicy&)> change) {
    SandboxNetworkPolicy p;
    p.sandbox_cidrs = {"10.1.0.0/16"};
    change(p);
    return p;
  };
  auto allow = [](std::string cidr, EgressProtocol proto, std::optional<PortRange> range) {
    return EgressAllow{std::move(cidr), proto, range};
  };
  struct Case {
    std::string name;
    SandboxNetworkPolicy policy;
    EnvironmentError error;
  };
  const std::vector<Case> cases = {
      {"no pool", with([](auto& p) { p.sandbox_cidrs.clear(); }), pools},
      {"257 entries", with([](auto& p) { p.internal_cidrs.assign(256, "10.2.0.0/16"); }), pools},
      {"pool not cidr", with([](auto& p) { p.sandbox_cidrs = {"10.1.0.0"}; }), cidr},
      {"prefix 33", with([](auto& p) { p.sandbox_cidrs = {"10.1.0.0/33"}; }), cidr},
      {"ipv6 pool", with([](auto& p) { p.sandbox_cidrs = {"fd00::/8"}; }), cidr},
      {"octet 256", with([](auto& p) { p.internal_cidrs = {"10.256.0.0/16"}; }), cidr},
      {"exception not cidr", with([&](auto& p) {
         p.egress_allow = {allow("example", EgressProtocol::Icmp, std::nullopt)};
       }),
       cidr},
      {"exception contains pool", with([&](auto& p) {
         p.egress_allow = {allow("10.0.0.0/8", EgressProtocol::Icmp, std::nullopt)};
       }),
       overlap},
      {"pool contains exception", with([&](auto& p) {
         p.egress_allow = {allow("10.1.2.0/24", EgressProtocol::Icmp, std::nullopt)};
       }),
       overlap},
      {"icmp with ports", with([&](auto& p) {
         p.egress_allow = {allow("8.8.8.8/32", EgressProtocol::Icmp, PortRange{1, 2})};
       }),
       ports},
      {"tcp without ports", with([&](auto& p) {
         p.egress_allow = {allow("8.8.8.8/32", EgressProtocol::Tcp, std::nullopt)};
       }),
       ports},
      {"tcp first 0", with([&](auto& p) {
         p.egress_allow = {allow("8.8.8.8/32", EgressProtocol::Tcp, PortRange{0, 5})};
       }),
       ports},
      {"udp first above last", with([&](auto& p) {
         p.egress_allow = {allow("8.8.8.8/32", EgressProtocol::Udp, PortRange{9, 5})};
       }),
       ports},
  };
  for (const auto& c : cases) {
    auto got = request::network_input(c.policy);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error(), c.error) << c.name;
  }
  // 256 entries in all still pass.
  EXPECT_TRUE(request::network_input(with([](auto& p) {
                p.internal_cidrs.assign(255, "10.2.0.0/16");
              })).has_value());
}

TEST(EnvironmentRequestTest, OperationIdDigestVector) {
  // sha256 of the bytes ["t","qor-abc"] and ["a\"b","qor-1"].
  EXPECT_EQ(request::operation_id("create", "t", "qor-abc").value(),
            "activator-create-029affcc34f886d3b16658f0d2f5fbac43d318d2ecf85fa3814a0bfa5b43a85c");
  EXPECT_EQ(request::operation_id("delete", "t", "qor-abc").value(),
            "activator-delete-029affcc34f886d3b16658f0d2f5fbac43d318d2ecf85fa3814a0bfa5b43a85c");
  EXPECT_EQ(request::operation_id("create", "a\"b", "qor-1").value(),
            "activator-create-ff76da80be1ab40259a8d3bc834916139d062dfdcb2d005402c675cc4d51ea87");
  for (auto [tenant, id] :
       std::vector<std::pair<std::string, std::string>>{{".", "qor-1"},
                                                        {"t", ".."},
                                                        {"a/b", "qor-1"},
                                                        {"t", "qor\x01"},
                                                        {"", "qor-1"},
                                                        {"t", "qor-\xc2\x85"}}) {
    auto got = request::operation_id("create", tenant, id);
    ASSERT_FALSE(got.has_value()) << tenant << " " << id;
    EXPECT_EQ(got.error(), EnvironmentError::invalid("invalid Environment identity"));
  }
}

TEST(EnvironmentRequestTest, ReadingAnswers) {
  EXPECT_EQ(request::created("t", "qor-1",
                             json::parse(R"({"environmentId":"qor-1","status":"running","x":1})")),
            request::observation("t", "qor-1", EnvironmentState::Running));
  const auto unknown = EnvironmentError::outcome_unknown("invalid API Server create response");
  for (auto text :
       {R"({"environmentId":"qor-1","status":"pending"})",
        R"({"environmentId":"qor-2","status":"running"})", R"({"status":"running"})", R"([1])"}) {
    EXPECT_EQ(request::created("t", "qor-1", json::parse(text)), std::unexpected(unknown)) << text;
  }

  struct Case {
    std::string status;
    std::optional<EnvironmentState> state;
    std::optional<EnvironmentError> error;
  };
  const std::vector<Case> cases = {
      {"pending", EnvironmentState::Pending, {}},
      {"running", EnvironmentState::Running, {}},
      {"pausing", EnvironmentState::Pausing, {}},
      {"paused", EnvironmentState::Paused, {}},
      {"starting", EnvironmentState::Starting, {}},
      {"resuming", EnvironmentState::Starting, {}},
      {"failed", EnvironmentState::Failed, {}},
      {"deleting",
       {},
       EnvironmentError::conflict("Environment is not available for Agent activation")},
      {"unknown", {}, EnvironmentError::unavailable("unknown API Server instance state")},
      {"Running", {}, EnvironmentError::unavailable("unknown API Server instance state")},
  };
  for (const auto& c : cases) {
    json doc = json::object();
    doc["id"] = "qor-1";
    doc["status"] = c.status;
    auto got = request::observed("t", "qor-1", doc);
    if (c.state) {
      ASSERT_TRUE(got.has_value()) << c.status;
      EXPECT_EQ(got->state, *c.state);
      EXPECT_EQ(got->ready, *c.state == EnvironmentState::Running);
      EXPECT_EQ(got->tenant, "t");
    } else {
      EXPECT_EQ(got, std::unexpected(*c.error)) << c.status;
    }
  }
  EXPECT_EQ(request::observed("t", "qor-1", json::parse(R"({"id":"qor-1","status":3})")),
            std::unexpected(EnvironmentError::unavailable("unknown API Server instance state")));
  EXPECT_EQ(
      request::observed("t", "qor-1", json::parse(R"({"id":"qor-2","status":"running"})")),
      std::unexpected(EnvironmentError::unavailable("API Server instance identity mismatch")));
}

}  // namespace
}  // namespace qor::agent::activator
