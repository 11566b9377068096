// The agent-session configuration: its reader and defaults, every rule of
// its validation, the per-user binding id and workspace (pinned to golden
// values and recomputed with the system's sha256sum), and the admission of a
// request by its Host and Origin headers.

#include "ingress/vornix/config.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/command/run_command.hpp"

namespace qor::ingress::vornix {
namespace {

namespace http = boost::beast::http;
using ::qor::agent::error::Kind;

const std::string kIdentityText =
    "Vornix identity must be nonempty, at most 512 bytes and contain no control characters";

VornixConfig base_config() {
  VornixConfig c;
  c.tenant = "t1";
  c.agent_type = "a";
  c.template_name = "tp";
  c.version = "1";
  c.allowed_hosts = {"agent.example"};
  return c;
}

// The SHA-256 hex of `bytes` as sha256sum prints it.
std::string sha256sum(const std::string& bytes) {
  std::string quoted = "'";
  for (const char c : bytes) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += "'";
  auto run = qor::testing::run_command("printf '%s' " + quoted + " | sha256sum");
  EXPECT_EQ(run.exit_code, 0);
  return run.output.substr(0, 64);
}

TEST(VornixConfigReader, SixRequiredKeysTakeEveryDefault) {
  auto c = read_vornix_config(
      R"({"tenant":"t1","agent_type":"a","template":"tp","version":"1","service_port":null,)"
      R"("allowed_hosts":["h.example"]})");
  ASSERT_TRUE(c) << c.error().display();
  EXPECT_EQ(c->queue_capacity, 64u);
  EXPECT_EQ(c->request_timeout_seconds, 60u);
  EXPECT_EQ(c->download_timeout_seconds, 300u);
  EXPECT_EQ(c->write_timeout_seconds, 15u);
  EXPECT_EQ(c->output_queue_timeout_seconds, 5u);
  EXPECT_EQ(c->idle_timeout_seconds, 90u);
  EXPECT_EQ(c->ping_interval_seconds, 20u);
  EXPECT_FALSE(c->service_port);
  EXPECT_TRUE(c->allowed_origins.empty());
  EXPECT_TRUE(validate(*c));
}

TEST(VornixConfigReader, RefusesWhatIsNotTheFormat) {
  const std::string head = R"({"tenant":"t1","agent_type":"a","template":"tp","version":"1",)";
  const std::vector<std::string> bad = {
      head + R"("allowed_hosts":["h"],"service_port":65536})",
      head + R"("allowed_hosts":["h"],"queue_capacity":null})",
      head + R"("allowed_hosts":["h"],"idle_timeout_second":90})",
      head + R"("allowed_hosts":["h"],"allowed_hosts":["h"]})",
      R"({"tenant":"t1","agent_type":"a","template":"tp","allowed_hosts":["h"]})",
      head + R"("allowed_hosts":"h"})",
      head + R"("allowed_hosts":["h"],"queue_capacity":1.0})",
      head + R"("allowed_hosts":["h"]} x)",
      head + R"("allowed_hosts":["h")",  // truncated
      std::string(100000, '['),          // nested far beyond any bound
      head + R"("allowed_hosts":[")" + std::string(1 << 20, 'h') + "\"]",  // truncated, large
  };
  for (const auto& text : bad) EXPECT_FALSE(read_vornix_config(text)) << text.substr(0, 100);
  // The positional form: six required values, the rest defaulted.
  auto positional = read_vornix_config(R"(["t1","a","tp","1",7,["h.example"],[],8])");
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->service_port, 7);
  EXPECT_EQ(positional->queue_capacity, 8u);
  EXPECT_EQ(positional->ping_interval_seconds, 20u);
}

TEST(VornixConfigValidate, RulesInOrder) {
  struct Case {
    const char* name;
    std::function<void(VornixConfig&)> change;
    std::optional<std::string> error;  // the Invalid message; nullopt: passes
  };
  const std::string inv(kInvalidConfig);
  const std::vector<Case> cases = {
      {"base", [](VornixConfig&) {}, std::nullopt},
      {"blank tenant", [](VornixConfig& c) { c.tenant = " "; }, kIdentityText},
      {"control in agent type", [](VornixConfig& c) { c.agent_type = "a\x01"; }, kIdentityText},
      {"template of 513 bytes", [](VornixConfig& c) { c.template_name = std::string(513, 't'); },
       kIdentityText},
      {"empty version", [](VornixConfig& c) { c.version.clear(); }, kIdentityText},
      {"identity before hosts",
       [](VornixConfig& c) {
         c.version.clear();
         c.allowed_hosts.clear();
       },
       kIdentityText},
      {"no hosts", [](VornixConfig& c) { c.allowed_hosts.clear(); }, inv},
      {"service port 0", [](VornixConfig& c) { c.service_port = 0; }, inv},
      {"service port 1", [](VornixConfig& c) { c.service_port = 1; }, std::nullopt},
      {"queue 0", [](VornixConfig& c) { c.queue_capacity = 0; }, inv},
      {"queue 1", [](VornixConfig& c) { c.queue_capacity = 1; }, std::nullopt},
      {"queue 1024", [](VornixConfig& c) { c.queue_capacity = 1024; }, std::nullopt},
      {"queue 1025", [](VornixConfig& c) { c.queue_capacity = 1025; }, inv},
      {"ping equal to idle", [](VornixConfig& c) { c.ping_interval_seconds = 90; }, inv},
      {"request timeout 0", [](VornixConfig& c) { c.request_timeout_seconds = 0; }, inv},
      {"download timeout 86400", [](VornixConfig& c) { c.download_timeout_seconds = 86400; },
       std::nullopt},
      {"download timeout 86401", [](VornixConfig& c) { c.download_timeout_seconds = 86401; }, inv},
      {"write timeout 0", [](VornixConfig& c) { c.write_timeout_seconds = 0; }, inv},
      {"output queue timeout 0", [](VornixConfig& c) { c.output_queue_timeout_seconds = 0; }, inv},
      {"idle 86401 with ping below", [](VornixConfig& c) { c.idle_timeout_seconds = 86401; }, inv},
      {"ping 0", [](VornixConfig& c) { c.ping_interval_seconds = 0; }, inv},
      {"host IPv4", [](VornixConfig& c) { c.allowed_hosts = {"127.0.0.1"}; }, std::nullopt},
      {"host IPv6", [](VornixConfig& c) { c.allowed_hosts = {"[::1]"}; }, std::nullopt},
      {"host in upper case kept", [](VornixConfig& c) { c.allowed_hosts = {"Agent.Example"}; },
       std::nullopt},
      {"host with port", [](VornixConfig& c) { c.allowed_hosts = {"agent.example:443"}; }, inv},
      {"host with empty port", [](VornixConfig& c) { c.allowed_hosts = {"agent.example:"}; }, inv},
      {"host with user-info", [](VornixConfig& c) { c.allowed_hosts = {"u@agent.example"}; }, inv},
      {"empty host", [](VornixConfig& c) { c.allowed_hosts = {""}; }, inv},
      {"host with a path", [](VornixConfig& c) { c.allowed_hosts = {"agent.example/x"}; }, inv},
      {"origin https", [](VornixConfig& c) { c.allowed_origins = {"https://app.example"}; },
       std::nullopt},
      {"origin non-default port",
       [](VornixConfig& c) { c.allowed_origins = {"http://127.0.0.1:8080"}; }, std::nullopt},
      {"origin trailing slash",
       [](VornixConfig& c) { c.allowed_origins = {"https://app.example/"}; }, inv},
      {"origin upper-case host",
       [](VornixConfig& c) { c.allowed_origins = {"https://App.example"}; }, inv},
      {"origin default https port",
       [](VornixConfig& c) { c.allowed_origins = {"https://app.example:443"}; }, inv},
      {"origin default http port",
       [](VornixConfig& c) { c.allowed_origins = {"http://app.example:80"}; }, inv},
      {"origin other scheme", [](VornixConfig& c) { c.allowed_origins = {"wss://app.example"}; },
       inv},
      {"origin with user", [](VornixConfig& c) { c.allowed_origins = {"https://u@app.example"}; },
       inv},
      {"origin not a URL", [](VornixConfig& c) { c.allowed_origins = {"app.example"}; }, inv},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VornixConfig config = base_config();
    c.change(config);
    auto checked = validate(config);
    if (!c.error) {
      EXPECT_TRUE(checked) << checked.error().display();
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().kind(), Kind::Invalid);
    EXPECT_EQ(checked.error().message(), *c.error);
  }
}

TEST(VornixConfigValidate, ErrorTextIsTheAgentErrorForm) {
  VornixConfig config = base_config();
  config.queue_capacity = 0;
  EXPECT_EQ(validate(config).error().display(), R"(Invalid("invalid Vornix configuration"))");
  config = base_config();
  config.tenant = "";
  EXPECT_EQ(validate(config).error().display(), "Invalid(\"" + kIdentityText + "\")");
}

TEST(VornixIdentities, GoldenVectorsMatchSha256sum) {
  struct Case {
    std::string tenant, agent_type, template_name, user;
    std::string binding_input, workspace_input;
    std::string binding_hex, workspace_hex;
  };
  const std::vector<Case> cases = {
      {"t1", "a", "tp", "u1", R"(["t1","u1","a"])", R"(["t1","tp","u1"])",
       "6ffb3983634555872d0de9a0a565eb22d650cb3c4fc2e5f14460f3f3f43b6942",
       "eb733b45657a2bf238d922a9c4ab07d33f2eefc73b320f539e7c832c7c4a0007"},
      // A quotation mark and a backslash are escaped, nothing else is.
      {"tenant-a", "assistant", "tp", "u\"q\\x", R"(["tenant-a","u\"q\\x","assistant"])",
       R"(["tenant-a","tp","u\"q\\x"])",
       "b244fae43fe07ac63d5db884c4b4565758a06f411f2cbb83148a6d9570020fdf",
       "92bdc0edb79225c64b5be7178aeb8642f3475195d87cf5af98084defdaa4d7f9"},
      // Non-ASCII bytes and the slash go in as they are.
      {"tenant-a", "assistant", "tp", "\xC3\xBC/\xC3\x9F",
       "[\"tenant-a\",\"\xC3\xBC/\xC3\x9F\",\"assistant\"]",
       "[\"tenant-a\",\"tp\",\"\xC3\xBC/\xC3\x9F\"]",
       "3e7388ea9a7a0ec7f6d3b8359b8d90db778ad2330dbd36ce6cc409d8b759ca45", ""},
  };
  EXPECT_EQ(std::string(R"(["t1","u1","a"])").size(), 15u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    VornixConfig config = base_config();
    config.tenant = c.tenant;
    config.agent_type = c.agent_type;
    config.template_name = c.template_name;
    EXPECT_EQ(sha256sum(c.binding_input), c.binding_hex);
    auto scope = vornix_scope(config, c.user);
    ASSERT_TRUE(scope);
    EXPECT_EQ(scope->binding_id, "vornix-" + c.binding_hex);
    EXPECT_EQ(scope->binding_id.size(), 71u);
    EXPECT_EQ(scope->tenant, c.tenant);
    EXPECT_EQ(scope->template_name, c.template_name);
    EXPECT_EQ(scope->version, "1");
    auto parameters = vornix_parameters(config, c.user);
    ASSERT_TRUE(parameters);
    ASSERT_EQ(parameters->size(), 1u);
    const std::string expected_workspace =
        c.workspace_hex.empty() ? sha256sum(c.workspace_input) : c.workspace_hex;
    EXPECT_EQ(sha256sum(c.workspace_input), expected_workspace);
    EXPECT_EQ(parameters->at("workspace"), "w-" + expected_workspace);
    EXPECT_EQ(parameters->at("workspace").size(), 66u);
  }
}

TEST(VornixIdentities, StableAcrossTemplateAndVersionAndDistinctPerUser) {
  VornixConfig config = base_config();
  const auto first = vornix_scope(config, "u1")->binding_id;
  config.template_name = "other";
  config.version = "9";
  EXPECT_EQ(vornix_scope(config, "u1")->binding_id, first);
  EXPECT_NE(vornix_scope(config, "u2")->binding_id, first);
  // The workspace follows the template, not the agent type or version.
  const auto workspace = vornix_parameters(config, "u1")->at("workspace");
  config.agent_type = "b";
  config.version = "10";
  EXPECT_EQ(vornix_parameters(config, "u1")->at("workspace"), workspace);
  config.template_name = "third";
  EXPECT_NE(vornix_parameters(config, "u1")->at("workspace"), workspace);
}

TEST(VornixIdentities, UserIdRules) {
  VornixConfig config = base_config();
  EXPECT_TRUE(vornix_scope(config, std::string(256, 'u')));
  auto long_id = vornix_scope(config, std::string(257, 'u'));
  ASSERT_FALSE(long_id);
  EXPECT_EQ(long_id.error().message(), kInvalidConfig);
  EXPECT_EQ(vornix_parameters(config, std::string(257, 'u')).error().message(), kInvalidConfig);
  for (const std::string& bad :
       {std::string(), std::string("  "), std::string("u\n"), std::string("u\xC2\x85")}) {
    auto refused = vornix_scope(config, bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), Kind::Invalid);
    EXPECT_EQ(refused.error().message(), kIdentityText);
    EXPECT_EQ(vornix_parameters(config, bad).error().message(), kIdentityText);
  }
}

TEST(VornixAdmission, HostAndOriginTable) {
  VornixConfig config = base_config();
  config.allowed_hosts = {"agent.example", "127.0.0.1", "[::1]"};
  config.allowed_origins = {"https://app.example", "http://127.0.0.1:5173"};
  struct Case {
    const char* name;
    std::vector<std::string> hosts;
    std::vector<std::string> origins;
    bool admitted;
  };
  const std::vector<Case> cases = {
      {"allowed host", {"agent.example"}, {}, true},
      {"upper case and a port", {"AGENT.Example:8443"}, {}, true},
      {"loopback with port", {"127.0.0.1:1234"}, {}, true},
      {"IPv6 literal", {"[::1]:80"}, {}, true},
      {"user-info is not part of the host", {"x@agent.example"}, {}, true},
      {"other host", {"evil.example"}, {}, false},
      {"suffix of an allowed host", {"xagent.example"}, {}, false},
      {"no Host", {}, {}, false},
      {"two Hosts", {"agent.example", "agent.example"}, {}, false},
      {"Host with a control byte", {"agent.example\x01"}, {}, false},
      {"Host with a non-ASCII byte", {"agent.example\xC3\xA9"}, {}, false},
      {"Host not an authority", {"agent.example/x"}, {}, false},
      {"allowed origin", {"agent.example"}, {"https://app.example"}, true},
      {"second allowed origin", {"agent.example"}, {"http://127.0.0.1:5173"}, true},
      {"origin with upper-case letter", {"agent.example"}, {"https://App.example"}, false},
      {"origin with trailing slash", {"agent.example"}, {"https://app.example/"}, false},
      {"two allowed origins",
       {"agent.example"},
       {"https://app.example", "https://app.example"},
       false},
      {"origin null", {"agent.example"}, {"null"}, false},
      {"origin on a refused host", {"evil.example"}, {"https://app.example"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::fields headers;
    for (const auto& h : c.hosts) headers.insert(http::field::host, h);
    for (const auto& o : c.origins) headers.insert(http::field::origin, o);
    EXPECT_EQ(admitted(config, headers), c.admitted);
  }
  // Without configured origins every Origin is refused.
  config.allowed_origins.clear();
  http::fields headers;
  headers.insert(http::field::host, "agent.example");
  EXPECT_TRUE(admitted(config, headers));
  headers.insert(http::field::origin, "https://app.example");
  EXPECT_FALSE(admitted(config, headers));
}

}  // namespace
}  // namespace qor::ingress::vornix
