#include "apiserver/process/config.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "config_samples.hpp"
#include "tests/apiserver/process/config_spans.hpp"

namespace {

using nlohmann::json;
using qor::apiserver::process::Config;
using qor::apiserver::process::CreateMode;
using qor::apiserver::process::IngressMode;
using qor::transport::SecurityMode;
using qor::transport::SocketAddress;

constexpr const char* kBounds =
    "positive RPC/cache bounds, TLS name and exactly one Coordinator discovery source required";
constexpr const char* kLoopback = "loopback_http requires literal loopback listen address";
constexpr const char* kStandaloneControl = "standalone Ingress must not configure ingress_control";
constexpr const char* kEmbeddedControl = "embedded Ingress requires ingress_control";
constexpr const char* kAgent = "invalid Agent endpoint";

class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qor-apiserver-config-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Reads `text` as the configuration file, the way the process does.
  std::expected<Config, std::string> read(const std::string& text) {
    const std::string path = dir_ + "/config.json";
    std::ofstream(path, std::ios::binary) << text;
    auto config = qor::apiserver::process::read_config_from({"qor-apiserver", "--config", path});
    if (!config) return std::unexpected(config.error().display());
    return std::move(*config);
  }

  // Reads and validates; "" for a valid configuration.
  std::string check(const json& value) {
    auto config = read(value.dump());
    if (!config) return "read: " + config.error();
    auto valid = config->validate();
    return valid ? "" : valid.error().text;
  }

  std::string dir_;
};

// The four required keys, one coordinator source and a TLS name: valid once an
// ingress mode is settled.
json minimal() {
  return json{{"listen", "127.0.0.1:8080"},   {"coordinator_address", "http://127.0.0.1:9000"},
              {"server_name", "coordinator"}, {"rpc_timeout_seconds", 5},
              {"cache_entries", 100},         {"auth_cache_ttl_seconds", 30}};
}

json standalone() {
  json v = minimal();
  v["ingress_mode"] = "standalone";
  return v;
}

json control() { return qor::apiserver::testing::ingress_control(); }

TEST_F(ConfigFile, DefaultsOfAMinimalFile) {
  auto config = read(standalone().dump());
  ASSERT_TRUE(config) << config.error();
  EXPECT_FALSE(config->runtime_profile);
  EXPECT_EQ(config->listen.to_string(), "127.0.0.1:8080");
  EXPECT_EQ(config->create_mode, CreateMode::Central);
  EXPECT_FALSE(config->loopback_http);
  EXPECT_FALSE(config->discovery);
  EXPECT_EQ(config->internal_security, SecurityMode::Mtls);
  EXPECT_EQ(config->ca, "");
  EXPECT_EQ(config->create_unknown_retention_seconds, 600u);
  EXPECT_EQ(config->agent_address, "");
  EXPECT_EQ(config->ingress_mode, IngressMode::Standalone);
  EXPECT_FALSE(config->ingress_control);
  EXPECT_TRUE(config->validate());

  // The default ingress mode is embedded, which needs its control settings.
  EXPECT_EQ(check(minimal()), kEmbeddedControl);
  json embedded = minimal();
  embedded["ingress_control"] = control();
  EXPECT_EQ(check(embedded), "");
  auto with_control = read(embedded.dump());
  ASSERT_TRUE(with_control);
  EXPECT_EQ(with_control->ingress_control->namespace_, "qor");
  EXPECT_EQ(with_control->ingress_control->tls.mode, SecurityMode::Network);
  EXPECT_EQ(with_control->ingress_control->auth_cache_entries, 100u);
}

TEST_F(ConfigFile, AcceptedValueForms) {
  struct Case {
    const char* name;
    json edit;
    std::function<bool(const Config&)> holds;
  };
  const std::vector<Case> cases = {
      {"enum as one-key object with null",
       {{"create_mode", {{"local_first", nullptr}}}},
       [](const Config& c) { return c.create_mode == CreateMode::LocalFirst; }},
      {"security mode as one-key object",
       {{"internal_security", {{"network", nullptr}}}},
       [](const Config& c) { return c.internal_security == SecurityMode::Network; }},
      {"ingress mode as one-key object",
       {{"ingress_mode", {{"standalone", nullptr}}}},
       [](const Config& c) { return c.ingress_mode == IngressMode::Standalone; }},
      {"largest u64",
       {{"rpc_timeout_seconds", 18446744073709551615ull}},
       [](const Config& c) { return c.rpc_timeout_seconds == 18446744073709551615ull; }},
      {"null sections are none",
       {{"runtime_profile", nullptr}, {"discovery", nullptr}, {"ingress_control", nullptr}},
       [](const Config& c) { return !c.runtime_profile && !c.discovery && !c.ingress_control; }},
      {"discovery without poll_seconds",
       {{"coordinator_address", ""},
        {"discovery", {{"redis_url", "redis://r"}, {"namespace", "n"}}}},
       [](const Config& c) { return c.discovery && c.discovery->poll_seconds == 2; }},
      {"discovery as an array of two",
       {{"coordinator_address", ""}, {"discovery", json::array({"redis://r", "n"})}},
       [](const Config& c) { return c.discovery && c.discovery->namespace_ == "n"; }},
      {"discovery as an array of three",
       {{"coordinator_address", ""}, {"discovery", json::array({"redis://r", "n", 7})}},
       [](const Config& c) { return c.discovery && c.discovery->poll_seconds == 7; }},
      {"IPv6 listen",
       {{"listen", "[::1]:0"}},
       [](const Config& c) { return c.listen.v6 && c.listen.to_string() == "[::1]:0"; }},
      {"escaped text",
       {{"server_name", "co\u00f6rd\n"}},
       [](const Config& c) { return c.server_name == "co\u00f6rd\n"; }},
  };
  for (const auto& c : cases) {
    json v = standalone();
    for (auto& [k, value] : c.edit.items()) v[k] = value;
    auto config = read(v.dump());
    ASSERT_TRUE(config) << c.name << ": " << config.error();
    EXPECT_TRUE(c.holds(*config)) << c.name;
  }
}

TEST_F(ConfigFile, ReaderRejections) {
  // Every one of these is refused by the reader with one fixed message.
  auto edited = [](std::function<void(json&)> edit) {
    json v = standalone();
    edit(v);
    return v.dump();
  };
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"misspelt key", edited([](json& v) { v["lsten"] = "127.0.0.1:1"; })},
      {"listen twice",
       R"({"listen":"127.0.0.1:1","listen":"127.0.0.1:2",)"
       R"("coordinator_address":"c","server_name":"s","rpc_timeout_seconds":1,)"
       R"("cache_entries":1,"auth_cache_ttl_seconds":1,"ingress_mode":"standalone"})"},
      {"null given twice",
       R"({"discovery":null,"discovery":null,"listen":"127.0.0.1:1",)"
       R"("rpc_timeout_seconds":1,"cache_entries":1,"auth_cache_ttl_seconds":1})"},
      {"fraction", R"({"listen":"127.0.0.1:1","rpc_timeout_seconds":5.0,"cache_entries":1,)"
                   R"("auth_cache_ttl_seconds":1})"},
      {"exponent", R"({"listen":"127.0.0.1:1","rpc_timeout_seconds":1e3,"cache_entries":1,)"
                   R"("auth_cache_ttl_seconds":1})"},
      {"negative", edited([](json& v) { v["rpc_timeout_seconds"] = -1; })},
      {"minus zero", R"({"listen":"127.0.0.1:1","rpc_timeout_seconds":-0,"cache_entries":1,)"
                     R"("auth_cache_ttl_seconds":1})"},
      {"beyond u64", R"({"listen":"127.0.0.1:1","rpc_timeout_seconds":18446744073709551616,)"
                     R"("cache_entries":1,"auth_cache_ttl_seconds":1})"},
      {"number as string", edited([](json& v) { v["rpc_timeout_seconds"] = "5"; })},
      {"null number", edited([](json& v) { v["cache_entries"] = nullptr; })},
      {"enum in capitals", edited([](json& v) { v["create_mode"] = "Central"; })},
      {"unknown enum value", edited([](json& v) { v["ingress_mode"] = "remote"; })},
      {"enum object with a value", edited([](json& v) {
         v["create_mode"] = {{"central", 1}};
       })},
      {"boolean null", edited([](json& v) { v["loopback_http"] = nullptr; })},
      {"boolean as string", edited([](json& v) { v["loopback_http"] = "true"; })},
      {"text null", edited([](json& v) { v["ca"] = nullptr; })},
      {"listen host name", edited([](json& v) { v["listen"] = "localhost:8080"; })},
      {"listen without port", edited([](json& v) { v["listen"] = "127.0.0.1"; })},
      {"listen port too large", edited([](json& v) { v["listen"] = "127.0.0.1:65536"; })},
      {"listen IPv6 without brackets", edited([](json& v) { v["listen"] = "::1:80"; })},
      {"listen leading zero", edited([](json& v) { v["listen"] = "127.0.0.01:80"; })},
      {"missing listen", edited([](json& v) { v.erase("listen"); })},
      {"missing rpc_timeout_seconds", edited([](json& v) { v.erase("rpc_timeout_seconds"); })},
      {"missing cache_entries", edited([](json& v) { v.erase("cache_entries"); })},
      {"missing auth_cache_ttl_seconds",
       edited([](json& v) { v.erase("auth_cache_ttl_seconds"); })},
      {"discovery unknown key", edited([](json& v) {
         v["discovery"] = {{"redis_url", "r"}, {"namespace", "n"}, {"x", 1}};
       })},
      {"discovery missing namespace", edited([](json& v) {
         v["discovery"] = {{"redis_url", "r"}};
       })},
      {"discovery array of four", edited([](json& v) {
         v["discovery"] = json::array({"r", "n", 2, 3});
       })},
      {"ingress_control unknown key", edited([](json& v) {
         json c = control();
         c["extra"] = 1;
         v["ingress_control"] = c;
       })},
      {"ingress_control missing key", edited([](json& v) {
         json c = control();
         c.erase("refresh_seconds");
         v["ingress_control"] = c;
       })},
      {"runtime_profile unknown key", edited([](json& v) {
         v["runtime_profile"] = {{"x", 1}};
       })},
      {"not an object", R"("listen")"},
      {"trailing data", standalone().dump() + " {}"},
      {"syntax error", R"({"listen":)"},
  };
  for (const auto& [name, text] : cases) {
    auto config = read(text);
    ASSERT_FALSE(config) << name;
    EXPECT_EQ(config.error(), "invalid service configuration") << name;
  }
}

TEST_F(ConfigFile, ArrayShape) {
  // Values in key order: runtime_profile .. auth_cache_ttl_seconds.
  json fifteen = json::array({nullptr, "127.0.0.1:8080", "local_first", false, "http://c:1",
                              nullptr, "network", "", "", "", "", 5, 100, 600, 30});
  auto config = read(fifteen.dump());
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->create_mode, CreateMode::LocalFirst);
  EXPECT_EQ(config->rpc_timeout_seconds, 5u);
  EXPECT_EQ(config->auth_cache_ttl_seconds, 30u);
  // The last three take their defaults.
  EXPECT_EQ(config->agent_address, "");
  EXPECT_EQ(config->ingress_mode, IngressMode::Embedded);
  EXPECT_FALSE(config->ingress_control);

  json eighteen = fifteen;
  eighteen.push_back("http://agent:1");
  eighteen.push_back("standalone");
  eighteen.push_back(nullptr);
  auto full = read(eighteen.dump());
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->agent_address, "http://agent:1");
  EXPECT_EQ(full->ingress_mode, IngressMode::Standalone);
  EXPECT_TRUE(full->validate());

  json nineteen = eighteen;
  nineteen.push_back(nullptr);
  json fourteen = fifteen;
  fourteen.erase(14);
  json no_discovery_slot = json::array({nullptr, "127.0.0.1:8080", "central", false, "c"});
  for (const auto& bad : {nineteen, fourteen, no_discovery_slot}) {
    auto refused = read(bad.dump());
    ASSERT_FALSE(refused) << bad.dump();
    EXPECT_EQ(refused.error(), "invalid service configuration");
  }
}

TEST_F(ConfigFile, ValidationMessagesInOrder) {
  auto with = [](json base, json edit) {
    for (auto& [k, v] : edit.items()) {
      if (v.is_string() && v == "<erase>") {
        base.erase(k);
      } else {
        base[k] = v;
      }
    }
    return base;
  };
  const json bad_profile = {
      {"rootfs", {{"runtime_class", "r"}, {"type", "local"}}},
      {"bootstrap", {{"type", "image"}, {"target", "relative"}, {"entrypoint", json::array()}}}};
  const json discovery = {{"redis_url", "redis://r"}, {"namespace", "n"}};
  struct Case {
    const char* name;
    json config;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"valid", standalone(), ""},
      {"runtime profile first",
       with(standalone(), {{"runtime_profile", bad_profile}, {"rpc_timeout_seconds", 0}}),
       "invalid request: runtime profile requires one matching local/EROFS or OCI image source, "
       "an absolute target and an entrypoint beneath it"},
      {"both sources", with(standalone(), {{"discovery", discovery}}), kBounds},
      {"no source", with(standalone(), {{"coordinator_address", "<erase>"}}), kBounds},
      {"discovery only",
       with(standalone(), {{"coordinator_address", ""}, {"discovery", discovery}}), ""},
      {"zero poll",
       with(standalone(),
            {{"coordinator_address", ""},
             {"discovery", {{"redis_url", "r"}, {"namespace", "n"}, {"poll_seconds", 0}}}}),
       kBounds},
      {"zero rpc timeout", with(standalone(), {{"rpc_timeout_seconds", 0}}), kBounds},
      {"zero cache", with(standalone(), {{"cache_entries", 0}}), kBounds},
      {"zero auth ttl", with(standalone(), {{"auth_cache_ttl_seconds", 0}}), kBounds},
      {"zero retention", with(standalone(), {{"create_unknown_retention_seconds", 0}}), kBounds},
      {"mtls without name", with(standalone(), {{"server_name", "<erase>"}}), kBounds},
      {"explicit mtls without name",
       with(standalone(), {{"server_name", ""}, {"internal_security", "mtls"}}), kBounds},
      {"blank name passes", with(standalone(), {{"server_name", "  "}}), ""},
      {"network without name",
       with(standalone(), {{"server_name", "<erase>"}, {"internal_security", "network"}}), ""},
      {"bounds before loopback",
       with(standalone(), {{"cache_entries", 0}, {"loopback_http", true}, {"listen", "0.0.0.0:1"}}),
       kBounds},
      {"loopback before ingress",
       with(minimal(), {{"loopback_http", true}, {"listen", "0.0.0.0:1"}}), kLoopback},
      {"standalone with control", with(standalone(), {{"ingress_control", control()}}),
       kStandaloneControl},
      {"standalone with null control", with(standalone(), {{"ingress_control", nullptr}}), ""},
      {"embedded without control", minimal(), kEmbeddedControl},
      {"ingress before agent", with(minimal(), {{"agent_address", "ftp://x"}}), kEmbeddedControl},
      {"agent last", with(standalone(), {{"agent_address", "ftp://x"}}), kAgent},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.config), c.message) << c.name;
}

// Every seconds setting at the edges of its unsigned 64-bit range: read as
// written, validated (zero is refused), and converted to a span that never
// wraps: from 9,223,372,037 s up a nanosecond count would overflow, and from
// 2^63 a signed seconds count turns negative.
TEST_F(ConfigFile, SecondsBoundaries) {
  using std::chrono::seconds;
  constexpr std::uint64_t kTop = 18446744073709551615ull;
  constexpr std::uint64_t kSignedTop = 9223372036854775807ull;
  struct Case {
    std::uint64_t written;
    bool valid;
    seconds span;
  };
  const Case cases[] = {
      {0, false, seconds(0)},
      {1, true, seconds(1)},
      {9223372036, true, seconds(9223372036)},
      {9223372037, true, qor::base::kLongestSpan},
      {kSignedTop, true, qor::base::kLongestSpan},
      {kTop, true, qor::base::kLongestSpan},
  };
  EXPECT_EQ(qor::base::kLongestSpan, seconds(9223372036));
  for (const auto& c : cases) {
    json value = standalone();
    value.erase("coordinator_address");
    value["rpc_timeout_seconds"] = c.written;
    value["create_unknown_retention_seconds"] = c.written;
    value["auth_cache_ttl_seconds"] = c.written;
    value["discovery"] = {
        {"redis_url", "redis://r"}, {"namespace", "n"}, {"poll_seconds", c.written}};
    auto config = read(value.dump());
    ASSERT_TRUE(config) << c.written << ": " << config.error();
    EXPECT_EQ(config->rpc_timeout_seconds, c.written);
    EXPECT_EQ(config->validate().has_value(), c.valid) << c.written;
    EXPECT_EQ(config->rpc_timeout(), c.span) << c.written;
    EXPECT_EQ(config->create_unknown_retention(), c.span) << c.written;
    EXPECT_EQ(auth_cache_ttl(*config), c.span) << c.written;
    EXPECT_EQ(poll_span(*config->discovery), c.span) << c.written;
    // Compared with nanosecond spans, as the sweeper and the caches do.
    EXPECT_EQ(std::chrono::nanoseconds(1) < config->create_unknown_retention(), c.written > 0)
        << c.written;
  }
}

TEST_F(ConfigFile, LoopbackRule) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"127.0.0.1:8080", true}, {"127.0.0.1:0", true},
      {"127.1.2.3:443", true},  {"127.255.255.255:1", true},
      {"[::1]:8080", true},     {"0.0.0.0:8080", false},
      {"10.0.0.1:8080", false}, {"[::ffff:127.0.0.1]:8080", false},
      {"[::]:8080", false},     {"128.0.0.1:80", false},
  };
  for (const auto& [listen, loopback] : cases) {
    json v = standalone();
    v["listen"] = listen;
    v["loopback_http"] = true;
    EXPECT_EQ(check(v), loopback ? "" : kLoopback) << listen;
    v["loopback_http"] = false;
    EXPECT_EQ(check(v), "") << listen;
  }
}

TEST_F(ConfigFile, AgentEndpoint) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"", ""},
      {"http://10.0.0.5:8080/agents/v1", ""},
      {"https://agent.example", ""},
      {"HTTP://Agent.Example:80/x?q#f", ""},
      {"  http://agent\t.example/  ", ""},
      {"http://[::1]:9000", ""},
      {"http:agent.example", ""},
      {"ftp://agent.example", kAgent},
      {"http://user@agent.example", kAgent},
      {"http://:secret@agent.example", kAgent},
      {"http://user:secret@agent.example", kAgent},
      {"file:///tmp/x", kAgent},
      {"mailto:ops@example.com", kAgent},
      {"localhost:8080", kAgent},  // a scheme "localhost" and no host
      {"10.0.0.5:8080", "relative URL without a base"},
      {"/agents", "relative URL without a base"},
      {"http://", "empty host"},
      {"http://agent.example:99999", "invalid port number"},
      {"http://agent.example:8a", "invalid port number"},
      {"http://[::1", "invalid IPv6 address"},
      {"http://[::g]/", "invalid IPv6 address"},
      {"http://1.2.3.256/", "invalid IPv4 address"},
      {"http://1.2.3.4.5/", "invalid IPv4 address"},
      {"http://a<b/", "invalid domain character"},
  };
  for (const auto& [address, message] : cases) {
    json v = standalone();
    v["agent_address"] = address;
    EXPECT_EQ(check(v), message) << address;
  }
}

TEST(SocketAddressText, ParsesLiteralsOnly) {
  auto v4 = SocketAddress::parse("192.168.1.20:65535");
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->to_string(), "192.168.1.20:65535");
  auto scoped = SocketAddress::parse("[fe80::1%2]:80");
  ASSERT_TRUE(scoped);
  EXPECT_EQ(scoped->scope_id, 2u);
  for (const char* bad : {"", ":80", "1.2.3.4:", "1.2.3.4:+80", "1.2.3.4: 80", "[::1]80",
                          "[::1]:", "[fe80::1%eth0]:80", "1.2.3:80", "example.com:80"}) {
    EXPECT_FALSE(SocketAddress::parse(bad)) << bad;
  }
}

}  // namespace
