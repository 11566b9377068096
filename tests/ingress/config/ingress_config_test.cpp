#include "ingress/config/ingress_config.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/ssl/context.hpp>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "process/resource.hpp"
#include "testing/certs/certs.hpp"
#include "tests/ingress/config/env_fixture.hpp"

namespace qor::ingress::config {
namespace {

using testing::CleanIngressEnv;
using Vars = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kP = "QOR_DATA_PLANE_INGRESS_";

std::string var(const std::string& suffix) { return kP + suffix; }

// The smallest environment that reads: certificate, key and open access.
void set_base(CleanIngressEnv& env) {
  env.set(var("TLS_CERT"), "/etc/qor/tls.crt");
  env.set(var("TLS_KEY"), "/etc/qor/tls.key");
  env.set(var("ALLOW_ANY_CLIENT"), "true");
}

std::expected<IngressConfig, ConfigError> read_with(const Vars& vars) {
  CleanIngressEnv env;
  set_base(env);
  for (const auto& [name, value] : vars) env.set(name, value);
  return IngressConfig::from_env();
}

TEST(IngressConfigTest, NothingSetFailsOnTheListenerCertificate) {
  CleanIngressEnv env;
  auto c = IngressConfig::from_env();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().display(),
            "invalid Ingress configuration: Ingress TLS listener requires a certificate and key");
}

TEST(IngressConfigTest, CertificateAndKeyAloneFailOnTheClientAllowList) {
  CleanIngressEnv env;
  env.set(var("TLS_CERT"), "c");
  env.set(var("TLS_KEY"), "k");
  auto c = IngressConfig::from_env();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message,
            "Ingress requires QOR_DATA_PLANE_INGRESS_ALLOWED_CLIENT_CIDRS unless unrestricted "
            "development access is explicitly enabled");
}

TEST(IngressConfigTest, EveryDefault) {
  auto c = read_with({});
  ASSERT_TRUE(c) << c.error().display();
  EXPECT_EQ(c->tls_bind.to_string(), "0.0.0.0:8443");
  EXPECT_EQ(c->plain_bind.to_string(), "0.0.0.0:8080");
  EXPECT_EQ(c->health_bind.to_string(), "127.0.0.1:18080");
  EXPECT_EQ(c->tls_cert, "/etc/qor/tls.crt");
  EXPECT_EQ(c->tls_key, "/etc/qor/tls.key");
  EXPECT_EQ(c->control_plane_address, "127.0.0.1:8888");
  ASSERT_EQ(c->control_plane_routes.size(), 21U);
  EXPECT_EQ(c->control_plane_routes[0], (StaticRoute{StaticRoute::Kind::Exact, "/"}));
  EXPECT_EQ(c->control_plane_routes[1], (StaticRoute{StaticRoute::Kind::Exact, "/healthz"}));
  EXPECT_EQ(c->control_plane_routes[2], (StaticRoute{StaticRoute::Kind::Prefix, "/terminal"}));
  EXPECT_EQ(c->control_plane_routes[20],
            (StaticRoute{StaticRoute::Kind::Prefix, "/global-scheduler"}));
  EXPECT_EQ(kDefaultControlPlaneRoutes.size(), 475U);
  EXPECT_TRUE(c->proxy_routes.empty());
  EXPECT_EQ(c->direct_port, 50090);
  EXPECT_EQ(c->tunnel_port, 8765);
  EXPECT_FALSE(c->port_host_domain);
  EXPECT_EQ(c->node_security_mode, IngressNodeSecurityMode::Network);
  EXPECT_EQ(c->node_tls_ca, "");
  EXPECT_EQ(c->node_tls_server_name, "");
  EXPECT_EQ(c->h2_connections_per_node, 2U);
  EXPECT_EQ(c->h2_max_connections_per_node, 4U);
  EXPECT_EQ(c->backend_http_max_connections_per_endpoint, 64U);
  EXPECT_EQ(c->backend_http_max_idle_connections, 1024U);
  EXPECT_EQ(c->backend_http_max_idle_connections_per_endpoint, 64U);
  EXPECT_EQ(c->backend_http_idle_timeout, std::chrono::seconds(5));
  EXPECT_EQ(c->backend_http_acquire_timeout, std::chrono::milliseconds(3000));
  EXPECT_EQ(c->proxy_max_idle_connections, 512U);
  EXPECT_EQ(c->proxy_idle_timeout, std::chrono::seconds(30));
  EXPECT_EQ(c->proxy_connect_timeout, std::chrono::seconds(5));
  EXPECT_EQ(c->drain_timeout, std::chrono::seconds(30));
  EXPECT_EQ(c->upload_memory_bytes, 268435456U);
  EXPECT_TRUE(c->allowed_client_cidrs.empty());
  EXPECT_TRUE(c->allow_any_client);
  EXPECT_EQ(c->command_watch_max_subscriptions_per_connection, 4096U);
  EXPECT_EQ(c->command_watch_queue_capacity, 256U);
  EXPECT_EQ(c->command_watch_max_frame_bytes, 1048576U);
  EXPECT_EQ(c->command_watch_ping_interval, std::chrono::seconds(20));
  EXPECT_EQ(c->command_watch_queue_memory_bytes,
            command_watch_default_queue_memory(process::resource::memory_available()));
  EXPECT_EQ(c->etcd_username, "");
  EXPECT_TRUE(c->etcd_password.empty());
}

struct ErrorCase {
  const char* label;
  Vars vars;
  std::string message;
};

TEST(IngressConfigTest, EachFailureMessage) {
  const std::string mtls_rule =
      "Ingress mTLS mode requires the Relay CA/server name and Ingress client certificate/key";
  const std::string h2_rule =
      "H2 connection counts must be non-zero and max must be >= initial count";
  const std::string pool_rule =
      "backend HTTP pool limits must be non-zero and per-endpoint idle must not exceed "
      "per-endpoint connections";
  const std::string pool_timeouts = "backend HTTP pool timeouts must be non-zero";
  const std::string proxy_timeouts = "reverse proxy HTTP timeouts must be non-zero";
  const std::string watch_rule = "command watch limits and ping interval must be non-zero";
  const std::string domain_rule = "QOR_DATA_PLANE_INGRESS_PORT_HOST_DOMAIN must be a DNS domain";
  const std::string mtls_paths_without_name = "";
  const std::vector<ErrorCase> cases = {
      {"host name in TLS bind",
       {{var("TLS_BIND"), "localhost:8443"}},
       "QOR_DATA_PLANE_INGRESS_TLS_BIND: invalid socket address syntax"},
      {"empty plain bind",
       {{var("PLAIN_BIND"), ""}},
       "QOR_DATA_PLANE_INGRESS_PLAIN_BIND: invalid socket address syntax"},
      {"IPv6 bind without brackets",
       {{var("HEALTH_BIND"), "::1:80"}},
       "QOR_DATA_PLANE_INGRESS_HEALTH_BIND: invalid socket address syntax"},
      {"bind port out of range",
       {{var("TLS_BIND"), "127.0.0.1:65536"}},
       "QOR_DATA_PLANE_INGRESS_TLS_BIND: invalid socket address syntax"},
      {"empty key", {{var("TLS_KEY"), ""}}, "Ingress TLS listener requires a certificate and key"},
      {"blank upstream",
       {{var("CONTROL_PLANE_ADDRESS"), " \t "}},
       "Ingress upstream address is required"},
      {"only commas",
       {{var("CONTROL_PLANE_ROUTES"), ",,"}},
       "QOR_DATA_PLANE_INGRESS_CONTROL_PLANE_ROUTES: at least one control-plane static route is "
       "required"},
      {"whole-ingress prefix",
       {{var("CONTROL_PLANE_ROUTES"), "exact:/,prefix:/"}},
       "QOR_DATA_PLANE_INGRESS_CONTROL_PLANE_ROUTES: prefix:/ would capture the whole ingress; use "
       "explicit prefixes instead"},
      {"auth cache ttl",
       {{var("AUTH_CACHE_TTL_SEC"), "30s"}},
       "QOR_DATA_PLANE_INGRESS_AUTH_CACHE_TTL_SEC: invalid digit found in string"},
      {"port too large",
       {{var("DIRECT_PORT"), "70000"}},
       "QOR_DATA_PLANE_INGRESS_DIRECT_PORT: number too large to fit in target type"},
      {"port with a leading blank",
       {{var("DIRECT_PORT"), " 80"}},
       "QOR_DATA_PLANE_INGRESS_DIRECT_PORT: invalid digit found in string"},
      {"empty port",
       {{var("TUNNEL_PORT"), ""}},
       "QOR_DATA_PLANE_INGRESS_TUNNEL_PORT: cannot parse integer from empty string"},
      {"negative port",
       {{var("TUNNEL_PORT"), "-1"}},
       "QOR_DATA_PLANE_INGRESS_TUNNEL_PORT: invalid digit found in string"},
      {"empty domain", {{var("PORT_HOST_DOMAIN"), ""}}, domain_rule},
      {"64-byte label",
       {{var("PORT_HOST_DOMAIN"), std::string(64, 'a') + ".example"}},
       domain_rule},
      {"label starting with a hyphen", {{var("PORT_HOST_DOMAIN"), "-apps.example"}}, domain_rule},
      {"two dots in a row", {{var("PORT_HOST_DOMAIN"), "apps..example"}}, domain_rule},
      {"underscore in a label", {{var("PORT_HOST_DOMAIN"), "my_apps.example"}}, domain_rule},
      {"domain over 253 bytes",
       {{var("PORT_HOST_DOMAIN"), std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                                      std::string(63, 'c') + "." + std::string(63, 'd')}},
       domain_rule},
      {"unknown security mode",
       {{var("NODE_SECURITY_MODE"), "tls"}},
       "QOR_DATA_PLANE_INGRESS_NODE_SECURITY_MODE: expected network or mtls"},
      {"security mode text not repeated",
       {{var("NODE_SECURITY_MODE"), "redis://:secret-pw@h"}},
       "QOR_DATA_PLANE_INGRESS_NODE_SECURITY_MODE: expected network or mtls"},
      {"mtls without a server name",
       {{var("NODE_SECURITY_MODE"), "mtls"},
        {var("NODE_TLS_CA"), "ca.pem"},
        {var("NODE_TLS_CLIENT_CERT"), "c.pem"},
        {var("NODE_TLS_CLIENT_KEY"), "k.pem"}},
       mtls_rule},
      {"mtls without files", {{var("NODE_SECURITY_MODE"), "mtls"}}, mtls_rule},
      {"initial above max",
       {{var("H2_CONNECTIONS_PER_NODE"), "5"}, {var("H2_MAX_CONNECTIONS_PER_NODE"), "4"}},
       h2_rule},
      {"zero initial", {{var("H2_CONNECTIONS_PER_NODE"), "0"}}, h2_rule},
      {"unparsable max",
       {{var("H2_MAX_CONNECTIONS_PER_NODE"), "four"}},
       "QOR_DATA_PLANE_INGRESS_H2_MAX_CONNECTIONS_PER_NODE: invalid digit found in string"},
      {"count beyond 64 bits",
       {{var("H2_MAX_CONNECTIONS_PER_NODE"), "18446744073709551616"}},
       "QOR_DATA_PLANE_INGRESS_H2_MAX_CONNECTIONS_PER_NODE: number too large to fit in target "
       "type"},
      {"idle per endpoint above connections",
       {{var("BACKEND_HTTP_MAX_IDLE_CONNECTIONS_PER_ENDPOINT"), "65"}},
       pool_rule},
      {"zero total idle", {{var("BACKEND_HTTP_MAX_IDLE_CONNECTIONS"), "0"}}, pool_rule},
      {"zero idle per endpoint",
       {{var("BACKEND_HTTP_MAX_IDLE_CONNECTIONS_PER_ENDPOINT"), "0"}},
       pool_rule},
      {"backend connections",
       {{var("BACKEND_HTTP_MAX_CONNECTIONS_PER_ENDPOINT"), "x"}},
       "QOR_DATA_PLANE_INGRESS_BACKEND_HTTP_MAX_CONNECTIONS_PER_ENDPOINT: invalid digit found in "
       "string"},
      {"zero backend idle timeout", {{var("BACKEND_HTTP_IDLE_TIMEOUT_SEC"), "0"}}, pool_timeouts},
      {"zero acquire timeout", {{var("BACKEND_HTTP_ACQUIRE_TIMEOUT_MS"), "0"}}, pool_timeouts},
      {"proxy idle connections",
       {{var("PROXY_MAX_IDLE_CONNECTIONS"), "-3"}},
       "QOR_DATA_PLANE_INGRESS_PROXY_MAX_IDLE_CONNECTIONS: invalid digit found in string"},
      {"zero proxy idle timeout", {{var("PROXY_IDLE_TIMEOUT_SEC"), "0"}}, proxy_timeouts},
      {"zero proxy connect timeout", {{var("PROXY_CONNECT_TIMEOUT_SEC"), "0"}}, proxy_timeouts},
      {"fractional drain",
       {{var("DRAIN_TIMEOUT_SEC"), "1.5"}},
       "QOR_DATA_PLANE_INGRESS_DRAIN_TIMEOUT_SEC: invalid digit found in string"},
      {"upload memory below one largest upload",
       {{var("UPLOAD_MEMORY_BYTES"), "67108863"}},
       "upload memory must be at least 67108864 bytes (one largest upload)"},
      {"address without prefix",
       {{var("ALLOWED_CLIENT_CIDRS"), "10.0.0.0/8,10.0.0.1"}},
       "QOR_DATA_PLANE_INGRESS_ALLOWED_CLIENT_CIDRS: invalid IP address syntax"},
      {"prefix too long",
       {{var("ALLOWED_CLIENT_CIDRS"), "10.0.0.0/33"}},
       "QOR_DATA_PLANE_INGRESS_ALLOWED_CLIENT_CIDRS: invalid IP address syntax"},
      {"yes is no boolean",
       {{var("ALLOW_ANY_CLIENT"), "yes"}},
       "QOR_DATA_PLANE_INGRESS_ALLOW_ANY_CLIENT: invalid boolean yes"},
      {"empty boolean",
       {{var("ALLOW_ANY_CLIENT"), ""}},
       "QOR_DATA_PLANE_INGRESS_ALLOW_ANY_CLIENT: invalid boolean "},
      {"blank around a boolean",
       {{var("ALLOW_ANY_CLIENT"), " true"}},
       "QOR_DATA_PLANE_INGRESS_ALLOW_ANY_CLIENT: invalid boolean  true"},
      {"false without networks",
       {{var("ALLOW_ANY_CLIENT"), "false"}},
       "Ingress requires QOR_DATA_PLANE_INGRESS_ALLOWED_CLIENT_CIDRS unless unrestricted "
       "development access is explicitly enabled"},
      {"zero subscriptions",
       {{"QOR_COMMAND_WATCH_MAX_SUBSCRIPTIONS_PER_CONNECTION", "0"}},
       watch_rule},
      {"zero queue", {{"QOR_COMMAND_WATCH_QUEUE_CAPACITY", "0"}}, watch_rule},
      {"zero frame", {{"QOR_COMMAND_WATCH_MAX_FRAME_BYTES", "0"}}, watch_rule},
      {"zero ping", {{"QOR_COMMAND_WATCH_PING_INTERVAL_SECS", "0"}}, watch_rule},
      {"unparsable ping",
       {{"QOR_COMMAND_WATCH_PING_INTERVAL_SECS", "+"}},
       "QOR_COMMAND_WATCH_PING_INTERVAL_SECS: invalid digit found in string"},
      {"etcd certificate alone",
       {{var("ETCD_TLS_CERT"), "c.pem"}},
       "etcd TLS client certificate and key must be configured together"},
      {"etcd key alone",
       {{var("ETCD_TLS_KEY"), "k.pem"}},
       "etcd TLS client certificate and key must be configured together"},
      {"etcd user alone",
       {{var("ETCD_USERNAME"), "root"}},
       "etcd username and password must be configured together"},
      {"etcd password alone",
       {{var("ETCD_PASSWORD"), "pw"}},
       "etcd username and password must be configured together"},
      {"etcd TLS rule first",
       {{var("ETCD_TLS_CERT"), "c.pem"}, {var("ETCD_USERNAME"), "root"}},
       "etcd TLS client certificate and key must be configured together"},
      {"first variable in reading order wins",
       {{var("DIRECT_PORT"), "x"}, {var("TLS_BIND"), "bad"}},
       "QOR_DATA_PLANE_INGRESS_TLS_BIND: invalid socket address syntax"},
      {"routes before ports",
       {{var("DIRECT_PORT"), "x"}, {var("CONTROL_PLANE_ROUTES"), "/a"}},
       "QOR_DATA_PLANE_INGRESS_CONTROL_PLANE_ROUTES: static route 1 must use exact:/path or "
       "prefix:/path"},
  };
  for (const auto& c : cases) {
    auto got = read_with(c.vars);
    ASSERT_FALSE(got) << c.label;
    EXPECT_EQ(got.error().message, c.message) << c.label;
  }
}

struct AcceptCase {
  const char* label;
  Vars vars;
  std::function<void(const IngressConfig&)> check;
};

TEST(IngressConfigTest, AcceptedValues) {
  const std::vector<AcceptCase> cases = {
      {"TRUE",
       {{var("ALLOW_ANY_CLIENT"), "TRUE"}},
       [](const IngressConfig& c) { EXPECT_TRUE(c.allow_any_client); }},
      {"1",
       {{var("ALLOW_ANY_CLIENT"), "1"}},
       [](const IngressConfig& c) { EXPECT_TRUE(c.allow_any_client); }},
      {"false with networks",
       {{var("ALLOW_ANY_CLIENT"), "0"}, {var("ALLOWED_CLIENT_CIDRS"), "10.0.0.0/8"}},
       [](const IngressConfig& c) {
         EXPECT_FALSE(c.allow_any_client);
         EXPECT_EQ(c.allowed_client_cidrs.size(), 1U);
       }},
      {"IPv6 binds",
       {{var("TLS_BIND"), "[::1]:443"}, {var("PLAIN_BIND"), "127.0.0.1:0"}},
       [](const IngressConfig& c) {
         EXPECT_EQ(c.tls_bind.to_string(), "[::1]:443");
         EXPECT_TRUE(c.tls_bind.v6);
         EXPECT_EQ(c.plain_bind.port, 0);
       }},
      {"leading plus",
       {{var("DIRECT_PORT"), "+8080"}},
       [](const IngressConfig& c) { EXPECT_EQ(c.direct_port, 8080); }},
      {"zero where zero is allowed",
       {{var("DIRECT_PORT"), "0"},
        {var("TUNNEL_PORT"), "0"},
        {var("AUTH_CACHE_TTL_SEC"), "0"},
        {var("PROXY_MAX_IDLE_CONNECTIONS"), "0"},
        {var("DRAIN_TIMEOUT_SEC"), "0"}},
       [](const IngressConfig& c) {
         EXPECT_EQ(c.direct_port, 0);
         EXPECT_EQ(c.tunnel_port, 0);
         EXPECT_EQ(c.proxy_max_idle_connections, 0U);
         EXPECT_EQ(c.drain_timeout.count(), 0);
       }},
      {"value that is not UTF-8 counts as unset",
       {{var("DIRECT_PORT"), "\xff"}},
       [](const IngressConfig& c) { EXPECT_EQ(c.direct_port, 50090); }},
      {"MTLS with blanks",
       {{var("NODE_SECURITY_MODE"), " MTLS "},
        {var("NODE_TLS_CA"), "ca.pem"},
        {var("NODE_TLS_SERVER_NAME"), "relay"},
        {var("NODE_TLS_CLIENT_CERT"), "c.pem"},
        {var("NODE_TLS_CLIENT_KEY"), "k.pem"}},
       [](const IngressConfig& c) {
         EXPECT_EQ(c.node_security_mode, IngressNodeSecurityMode::Mtls);
         EXPECT_EQ(c.node_tls_server_name, "relay");
       }},
      {"equal H2 counts",
       {{var("H2_CONNECTIONS_PER_NODE"), "4"}, {var("H2_MAX_CONNECTIONS_PER_NODE"), "4"}},
       [](const IngressConfig& c) { EXPECT_EQ(c.h2_connections_per_node, 4U); }},
      {"idle per endpoint equal to connections",
       {{var("BACKEND_HTTP_MAX_IDLE_CONNECTIONS_PER_ENDPOINT"), "64"},
        {var("BACKEND_HTTP_MAX_CONNECTIONS_PER_ENDPOINT"), "64"}},
       [](const IngressConfig& c) {
         EXPECT_EQ(c.backend_http_max_idle_connections_per_endpoint, 64U);
       }},
      {"one millisecond acquire",
       {{var("BACKEND_HTTP_ACQUIRE_TIMEOUT_MS"), "1"}},
       [](const IngressConfig& c) {
         EXPECT_EQ(c.backend_http_acquire_timeout, std::chrono::milliseconds(1));
       }},
      {"upload memory of exactly one largest upload",
       {{var("UPLOAD_MEMORY_BYTES"), "67108864"}},
       [](const IngressConfig& c) { EXPECT_EQ(c.upload_memory_bytes, 67108864U); }},
      {"watch queue memory as set",
       {{"QOR_COMMAND_WATCH_QUEUE_MEMORY_BYTES", "33554432"}},
       [](const IngressConfig& c) { EXPECT_EQ(c.command_watch_queue_memory_bytes, 33554432U); }},
      {"watch queue memory 0: the default",
       {{"QOR_COMMAND_WATCH_QUEUE_MEMORY_BYTES", "0"}},
       [](const IngressConfig& c) {
         EXPECT_EQ(c.command_watch_queue_memory_bytes, command_watch_default_queue_memory());
       }},
      {"huge durations saturate",
       {{var("DRAIN_TIMEOUT_SEC"), "18446744073709551615"}},
       [](const IngressConfig& c) {
         EXPECT_EQ(c.drain_timeout, std::chrono::seconds(std::numeric_limits<std::int64_t>::max()));
       }},
      {"domain normalized",
       {{var("PORT_HOST_DOMAIN"), " Apps.Example.COM.. "}},
       [](const IngressConfig& c) { EXPECT_EQ(c.port_host_domain, "apps.example.com"); }},
      {"63-byte label",
       {{var("PORT_HOST_DOMAIN"), std::string(63, 'a')}},
       [](const IngressConfig& c) { EXPECT_EQ(c.port_host_domain, std::string(63, 'a')); }},
      {"networks with blanks and a trailing comma",
       {{var("ALLOWED_CLIENT_CIDRS"), " 10.0.0.0/8, ,::1/128,"}},
       [](const IngressConfig& c) {
         ASSERT_EQ(c.allowed_client_cidrs.size(), 2U);
         EXPECT_EQ(c.allowed_client_cidrs[0].address.to_string(), "10.0.0.0");
         EXPECT_EQ(c.allowed_client_cidrs[0].prefix, 8);
         EXPECT_EQ(c.allowed_client_cidrs[1].address.to_string(), "::1");
         EXPECT_EQ(c.allowed_client_cidrs[1].prefix, 128);
       }},
      {"one route",
       {{var("CONTROL_PLANE_ROUTES"), "exact:/"}},
       [](const IngressConfig& c) {
         ASSERT_EQ(c.control_plane_routes.size(), 1U);
         EXPECT_EQ(c.control_plane_routes[0], (StaticRoute{StaticRoute::Kind::Exact, "/"}));
       }},
      {"upstream address kept untrimmed",
       {{var("CONTROL_PLANE_ADDRESS"), " api:8888 "}},
       [](const IngressConfig& c) { EXPECT_EQ(c.control_plane_address, " api:8888 "); }},
      {"etcd settings in pairs",
       {{var("ETCD_TLS_CERT"), "c"},
        {var("ETCD_TLS_KEY"), "k"},
        {var("ETCD_USERNAME"), "u"},
        {var("ETCD_PASSWORD"), "p"}},
       [](const IngressConfig& c) {
         EXPECT_EQ(c.etcd_username, "u");
         EXPECT_EQ(c.etcd_password.expose(), "p");
         EXPECT_EQ(fmt::format("{}", c.etcd_password), "[redacted]");
       }},
  };
  for (const auto& c : cases) {
    auto got = read_with(c.vars);
    ASSERT_TRUE(got) << c.label << ": " << got.error().display();
    SCOPED_TRACE(c.label);
    c.check(*got);
  }
}

// The watch queues' default memory is a thirty-second of what the process
// may use, never less than 16 MiB; the memory the process may use is the
// machine's at most.
TEST(IngressConfigTest, WatchQueueMemoryIsSizedToTheMachine) {
  EXPECT_EQ(command_watch_default_queue_memory(std::uint64_t{32} << 30), std::uint64_t{1} << 30);
  EXPECT_EQ(command_watch_default_queue_memory(std::uint64_t{1} << 30), 32U << 20);
  EXPECT_EQ(command_watch_default_queue_memory(256U << 20), 16U << 20);
  EXPECT_EQ(command_watch_default_queue_memory(0), 16U << 20);
  const std::uint64_t machine = static_cast<std::uint64_t>(::sysconf(_SC_PHYS_PAGES)) *
                                static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  EXPECT_GT(process::resource::memory_available(), 0U);
  EXPECT_LE(process::resource::memory_available(), machine);
}

TEST(IngressConfigTest, ProxyRoutesFile) {
  qor::testing::TestPki files;  // only for its temporary folder
  const std::string good = files.write(
      "routes.json", R"([{"name":"docs","path_prefix":"/docs/","upstream":"http://docs:3000"}])");
  const std::string bad = files.write("bad.json", R"({"name":"docs"})");
  const std::string bad_route = files.write(
      "bad-route.json", R"([{"name":"a","path_prefix":"a","upstream":"http://docs:3000"}])");
  const std::string latin1 = files.write("latin1.json", "[\xe9]");

  auto ok = read_with({{var("PROXY_ROUTES_FILE"), good}});
  ASSERT_TRUE(ok) << ok.error().display();
  ASSERT_EQ(ok->proxy_routes.size(), 1U);
  EXPECT_EQ(ok->proxy_routes[0].path_prefix, "/docs");

  auto missing = read_with({{var("PROXY_ROUTES_FILE"), files.dir() + "/none.json"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "read proxy routes file: No such file or directory (os error 2)");

  auto not_text = read_with({{var("PROXY_ROUTES_FILE"), latin1}});
  ASSERT_FALSE(not_text);
  EXPECT_TRUE(not_text.error().message.starts_with("read proxy routes file: "))
      << not_text.error().message;

  auto not_json = read_with({{var("PROXY_ROUTES_FILE"), bad}});
  ASSERT_FALSE(not_json);
  EXPECT_TRUE(not_json.error().message.starts_with("invalid proxy routes JSON: "))
      << not_json.error().message;

  auto invalid = read_with({{var("PROXY_ROUTES_FILE"), bad_route}});
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message, "invalid path_prefix for proxy route a");

  auto raw = read_with({{var("PROXY_ROUTES_FILE"), "/tmp/r\xff.json"}});
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().message, "proxy routes file: environment variable was not valid unicode");

  // Read after the routes and before the ports: a bad file hides a bad port.
  auto order = read_with({{var("PROXY_ROUTES_FILE"), bad_route}, {var("DIRECT_PORT"), "x"}});
  ASSERT_FALSE(order);
  EXPECT_EQ(order.error().message, "invalid path_prefix for proxy route a");
}

TEST(IngressConfigTest, PortHostDomainThatIsNotUnicode) {
  auto c = read_with({{var("PORT_HOST_DOMAIN"), "apps\xfe"}});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message, "port host domain: environment variable was not valid unicode");
}

TEST(IngressConfigTest, PeerAllowList) {
  const auto v4 = *IpAddress::parse("10.1.2.3");
  const auto mapped = *IpAddress::parse("::ffff:10.1.2.3");
  const std::vector<IpNetwork> nets = {*IpNetwork::parse("10.0.0.0/8"),
                                       *IpNetwork::parse("fd00::/8")};
  EXPECT_TRUE(peer_allowed(nets, false, v4));
  EXPECT_FALSE(peer_allowed(nets, false, mapped));
  EXPECT_TRUE(peer_allowed(nets, false, *IpAddress::parse("fd12::1")));
  EXPECT_FALSE(peer_allowed(nets, false, *IpAddress::parse("11.0.0.1")));
  EXPECT_FALSE(peer_allowed({}, false, v4));
  EXPECT_TRUE(peer_allowed({}, true, v4));
  EXPECT_TRUE(peer_allowed({*IpNetwork::parse("10.1.2.0/23")}, false, v4));
  EXPECT_FALSE(peer_allowed({*IpNetwork::parse("10.1.4.0/23")}, false, v4));
  EXPECT_TRUE(peer_allowed({*IpNetwork::parse("0.0.0.0/0")}, false, v4));
  EXPECT_FALSE(IpAddress::parse("010.1.2.3"));
  EXPECT_FALSE(IpAddress::parse("10.1.2"));
}

// ---- node-relay pool settings ----

class H2PoolConfigTest : public ::testing::Test {
 protected:
  IngressConfig mtls_config() {
    IngressConfig c;
    c.node_security_mode = IngressNodeSecurityMode::Mtls;
    c.node_tls_ca = pki_.ca_certificate();
    c.node_tls_server_name = "relay.internal";
    c.node_tls_client_cert = client_.certificate;
    c.node_tls_client_key = client_.private_key;
    c.h2_connections_per_node = 3;
    c.h2_max_connections_per_node = 7;
    return c;
  }
  qor::testing::TestPki pki_;
  qor::testing::IssuedCert client_ = pki_.issue("ingress", qor::testing::KeyFormat::Sec1);
};

TEST_F(H2PoolConfigTest, NetworkModeTouchesNoFile) {
  IngressConfig c;
  c.node_tls_ca = "/nonexistent/ca.pem";
  c.h2_connections_per_node = 1;
  c.h2_max_connections_per_node = 9;
  auto p = c.h2_pool_config();
  ASSERT_TRUE(p) << p.error().display();
  EXPECT_FALSE(p->tls);
  EXPECT_FALSE(p->server_name);
  EXPECT_EQ(p->handshake_timeout, std::chrono::seconds(3));
  EXPECT_EQ(p->keepalive_interval, std::chrono::seconds(30));
  EXPECT_EQ(p->keepalive_timeout, std::chrono::seconds(10));
  EXPECT_EQ(p->idle_timeout, std::chrono::seconds(300));
  EXPECT_EQ(p->initial_connections, 1U);
  EXPECT_EQ(p->max_connections, 9U);
}

TEST_F(H2PoolConfigTest, MutualTlsBuildsASharedClientContext) {
  for (const auto format : {qor::testing::KeyFormat::Pkcs1, qor::testing::KeyFormat::Pkcs8,
                            qor::testing::KeyFormat::Sec1}) {
    client_ = pki_.issue("ingress", format);
    auto p = mtls_config().h2_pool_config();
    ASSERT_TRUE(p) << p.error().display();
    ASSERT_TRUE(p->tls);
    EXPECT_EQ(p->server_name, "relay.internal");
    EXPECT_EQ(p->initial_connections, 3U);
    EXPECT_EQ(p->max_connections, 7U);
    SSL_CTX* ctx = p->tls->native_handle();
    EXPECT_NE(SSL_CTX_get0_certificate(ctx), nullptr);
    EXPECT_EQ(SSL_CTX_get_verify_mode(ctx) & SSL_VERIFY_PEER, SSL_VERIFY_PEER);
  }
}

TEST_F(H2PoolConfigTest, FileFailuresNameTheFileRole) {
  const std::string key_only =
      pki_.write("key-only.pem", qor::testing::TestPki::read(client_.private_key));
  const std::string cert_only =
      pki_.write("cert-only.pem", qor::testing::TestPki::read(client_.certificate));
  const std::string empty = pki_.write("empty.pem", "");
  const std::string broken =
      pki_.write("broken.pem", "-----BEGIN CERTIFICATE-----\n@@@@\n-----END CERTIFICATE-----\n");
  const auto other = pki_.self_signed("other");

  struct Case {
    const char* label;
    std::function<void(IngressConfig&)> change;
    std::string message_start;
    bool exact;
  };
  const std::vector<Case> cases = {
      {"missing CA", [&](IngressConfig& c) { c.node_tls_ca = pki_.dir() + "/none.pem"; },
       "open node TLS CA: No such file or directory (os error 2)", true},
      {"CA that is a folder", [&](IngressConfig& c) { c.node_tls_ca = pki_.dir(); },
       "read node TLS CA: ", false},
      {"CA with a broken block", [&](IngressConfig& c) { c.node_tls_ca = broken; },
       "read node TLS CA: ", false},
      {"CA holding only a key", [&](IngressConfig& c) { c.node_tls_ca = key_only; },
       "node TLS CA contains no certificates", true},
      {"empty CA", [&](IngressConfig& c) { c.node_tls_ca = empty; },
       "node TLS CA contains no certificates", true},
      {"missing client certificate",
       [&](IngressConfig& c) { c.node_tls_client_cert = pki_.dir() + "/none.pem"; },
       "open Relay TLS client certificate: No such file or directory (os error 2)", true},
      {"broken client certificate", [&](IngressConfig& c) { c.node_tls_client_cert = broken; },
       "read Relay TLS client certificate: ", false},
      {"missing client key",
       [&](IngressConfig& c) { c.node_tls_client_key = pki_.dir() + "/none.pem"; },
       "open Relay TLS client key: No such file or directory (os error 2)", true},
      {"client key file without a key",
       [&](IngressConfig& c) { c.node_tls_client_key = cert_only; },
       "Relay TLS client key is empty", true},
      {"client key that does not match",
       [&](IngressConfig& c) { c.node_tls_client_key = other.private_key; },
       "configure Relay TLS client identity: ", false},
      {"empty client chain", [&](IngressConfig& c) { c.node_tls_client_cert = key_only; },
       "configure Relay TLS client identity: ", false},
  };
  for (const auto& c : cases) {
    auto config = mtls_config();
    c.change(config);
    auto p = config.h2_pool_config();
    ASSERT_FALSE(p) << c.label;
    if (c.exact) {
      EXPECT_EQ(p.error().message, c.message_start) << c.label;
    } else {
      EXPECT_TRUE(p.error().message.starts_with(c.message_start))
          << c.label << ": " << p.error().message;
      EXPECT_GT(p.error().message.size(), c.message_start.size()) << c.label;
    }
  }
  auto config = mtls_config();
  config.node_tls_ca = key_only;
  EXPECT_EQ(config.h2_pool_config().error().display(),
            "invalid Ingress configuration: node TLS CA contains no certificates");
}

}  // namespace
}  // namespace qor::ingress::config
