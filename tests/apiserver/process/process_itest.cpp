// The qor-apiserver binary started on loopback: start-up failures, the
// listening event, TLS handshakes, header timeouts, the drain on SIGTERM and
// the accept back-off at the open-file limit.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "apiserver/process/startup.hpp"
#include "testing/certs/certs.hpp"
#include "testing/devplane/devplane.hpp"
#include "testing/timeout/factor.hpp"
#include "tests/apiserver/process/config_samples.hpp"
#include "tests/apiserver/process/process_harness.hpp"
#include "tests/ingress/assembly/session_configs.hpp"

namespace {

using namespace qor::apiserver::testing::process;

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// A TLS client over OpenSSL; `alpn` empty offers none.
struct TlsResult {
  bool handshake = false;
  std::string alpn;
  std::string response;
};

TlsResult tls_request(int port, const std::vector<std::string>& alpn, const std::string& request) {
  TlsResult result;
  Client tcp(port);
  if (!tcp.connected()) return result;
  timeval tv{30, 0};
  setsockopt(tcp.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  if (!alpn.empty()) {
    std::string wire;
    for (const auto& p : alpn) {
      wire.push_back(static_cast<char>(p.size()));
      wire += p;
    }
    SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned>(wire.size()));
  }
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, tcp.fd());
  SSL_set_tlsext_host_name(ssl, "localhost");
  if (SSL_connect(ssl) == 1) {
    result.handshake = true;
    const unsigned char* selected = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(ssl, &selected, &len);
    result.alpn.assign(reinterpret_cast<const char*>(selected), len);
    SSL_write(ssl, request.data(), static_cast<int>(request.size()));
    char buf[4096];
    for (;;) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) break;
      result.response.append(buf, static_cast<std::size_t>(n));
      if (result.response.find("\"message\":\"authentication failed\"}") != std::string::npos) {
        break;
      }
    }
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return result;
}

json plain_config(const std::string& listen = "127.0.0.1:0") {
  return json{{"listen", listen},
              {"loopback_http", true},
              {"coordinator_address", "http://127.0.0.1:1"},
              {"internal_security", "network"},
              {"rpc_timeout_seconds", 5},
              {"cache_entries", 100},
              {"auth_cache_ttl_seconds", 30},
              {"ingress_mode", "standalone"}};
}

json control() { return qor::apiserver::testing::ingress_control(); }

using Env = std::map<std::string, std::optional<std::string>>;

// The environment of an ingress that assembles on loopback with `cert` up to
// the step a case breaks, with `more` over it.
Env ingress_env(const qor::testing::IssuedCert& cert, Env more = {}) {
  Env env = {{"QOR_AGENT_CONFIG", std::nullopt},
             {"QOR_NOFILE_SOFT_LIMIT", std::nullopt},
             {"QOR_DATA_PLANE_INGRESS_TLS_BIND", "127.0.0.1:0"},
             {"QOR_DATA_PLANE_INGRESS_PLAIN_BIND", "127.0.0.1:0"},
             {"QOR_DATA_PLANE_INGRESS_HEALTH_BIND", "127.0.0.1:0"},
             {"QOR_DATA_PLANE_INGRESS_TLS_CERT", cert.certificate},
             {"QOR_DATA_PLANE_INGRESS_TLS_KEY", cert.private_key},
             {"QOR_DATA_PLANE_INGRESS_ALLOW_ANY_CLIENT", "true"}};
  for (auto& [k, v] : more) env[k] = std::move(v);
  return env;
}

// The plain configuration served over TLS with a certificate of `pki`.
json tls_config(qor::testing::TestPki& pki) {
  auto cert = pki.issue("apiserver");
  json config = plain_config();
  config["loopback_http"] = false;
  config["certificate"] = cert.certificate;
  config["private_key"] = cert.private_key;
  return config;
}

const std::string kGet = "GET /api/environment/v1/nodes HTTP/1.1\r\nHost: x\r\n\r\n";

// The answer to a request without an API key: refused before routing and
// without any control-plane call.
void expect_key_refused(const std::string& response) {
  EXPECT_EQ(response.rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u) << response;
  auto body = json::parse(response.substr(response.find("\r\n\r\n") + 4), nullptr, false);
  ASSERT_FALSE(body.is_discarded()) << response;
  EXPECT_EQ(body["code"], 401);
  EXPECT_TRUE(body["data"].is_null());
  EXPECT_EQ(body["message"], "authentication failed");
  EXPECT_EQ(body["error"]["code"], "UNAUTHENTICATED");
  EXPECT_EQ(body["error"]["retry"], "never");
  EXPECT_EQ(body["error"]["outcome"], "not_started");
}

void expect_route_not_found(const std::string& response) {
  EXPECT_EQ(response.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << response;
  auto body = json::parse(response.substr(response.find("\r\n\r\n") + 4), nullptr, false);
  ASSERT_FALSE(body.is_discarded()) << response;
  EXPECT_EQ(body["message"], "route not found");
}

// A loopback port that is taken for the life of the object.
struct HeldPort {
  HeldPort() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd, 1);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~HeldPort() { close(fd); }
  int fd;
  int port;
};

// The two lines of a failed start-up on standard error: "Error: " and the
// message, then "Detail: " and what the message does not say.
struct Stopped {
  std::string error;                  // the first line after "Error: "
  std::optional<std::string> detail;  // the second line after "Detail: "
};

Stopped stopped(const std::string& err) {
  Stopped out;
  std::istringstream lines(err);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.starts_with("Error: ") && out.error.empty()) out.error = line.substr(7);
    if (line.starts_with("Detail: ")) out.detail = line.substr(8);
  }
  return out;
}

// Each bad setting stops start-up with status 1 and its message, and the
// variable, file, address or key it concerns is named: in the message, or on
// the "Detail:" line where the message is a fixed text. Every message is one
// of the operator's table of start-up messages.
TEST(ApiServerProcess, StartupFailures) {
  Scratch scratch;
  HeldPort held;
  qor::testing::TestPki pki;
  const auto ingress_cert = pki.issue("ingress");
  const std::string empty = scratch.write("empty.pem", "");
  const std::string missing = scratch.dir() + "/missing.json";
  const std::string not_a_folder = scratch.write("log-dir-file", "x");

  auto file = [&](const std::string& name, const json& config) {
    return scratch.write(name, config.dump());
  };
  json tls = plain_config();
  tls["loopback_http"] = false;
  tls["certificate"] = empty;
  tls["private_key"] = empty;
  json no_key = plain_config();
  no_key["loopback_http"] = false;
  no_key["certificate"] = ingress_cert.certificate;
  no_key["private_key"] = scratch.dir() + "/missing-key.pem";
  json in_use = plain_config("127.0.0.1:" + std::to_string(held.port));
  json no_timeout = plain_config();
  no_timeout["rpc_timeout_seconds"] = 0;
  json tls_redis = plain_config();
  tls_redis.erase("coordinator_address");
  tls_redis["discovery"] = {{"redis_url", "rediss://127.0.0.1:6380/0"}, {"namespace", "qor"}};
  json embedded = plain_config();
  embedded["ingress_mode"] = "embedded";
  embedded["ingress_control"] = control();
  json embedded_no_control = plain_config();
  embedded_no_control.erase("ingress_mode");
  json embedded_tls_redis = embedded;
  embedded_tls_redis["ingress_control"]["redis_url"] = "rediss://127.0.0.1:6380";
  const std::string agent_broken = scratch.write("agent-broken.json", R"({"timeout_seconds":1,})");
  const std::string agent_unknown = scratch.write("agent-unknown.json", R"({"remote":{}})");
  const std::string agent_remote =
      scratch.write("agent-remote.json", R"({"activator":{"token_env":"T"}})");
  const std::string ssh_config = scratch.write(
      "ssh.json",
      json{{"bind", "127.0.0.1:0"},
           {"host_key", scratch.dir() + "/no-host-key"},
           {"backend_key", scratch.dir() + "/no-backend-key"},
           {"backend_user", "qor"},
           {"backend_host_keys",
            {"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIKu6Hwz0HGobzrkAAJXZT8T5F1nSBOh78Sda06lfVcd3 "
             "environment-host"}},
           {"inline_authorized_keys",
            {{{"public_key",
               "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIJeElgWTh8JkojfUKQmJIANHc3uxNVqxCDsjC9/SxwQz "
               "alice"},
              {"tenant_id", "acme"}}}}}
          .dump());

  const Env no_agent = {{"QOR_AGENT_CONFIG", std::nullopt},
                        {"QOR_NOFILE_SOFT_LIMIT", std::nullopt}};
  const auto ingress_env = [&](Env more) { return ::ingress_env(ingress_cert, std::move(more)); };
  const std::string held_address = "127.0.0.1:" + std::to_string(held.port);

  struct Case {
    const char* name;
    std::vector<std::string> args;
    Env env;
    std::string error;   // the message begins with it
    std::string detail;  // the Detail line holds it; empty: no Detail line
    bool fd_limit_logged = false;
  };
  const std::vector<Case> cases = {
      {"no --config", {}, {}, "error: the following required arguments", ""},
      // Logging comes before the configuration: its failure wins, and the
      // variable is named beside its fixed text.
      {"log format",
       {"--config", missing},
       {{"QOR_LOG_FORMAT", "xml"}},
       "logging initialization failed",
       "QOR_LOG_FORMAT must be text or json"},
      {"log size not a number",
       {"--config", missing},
       {{"QOR_DATA_PLANE_LOG_MAX_SIZE_MB", "abc"}},
       "logging initialization failed",
       "QOR_DATA_PLANE_LOG_MAX_SIZE_MB: invalid digit found in string"},
      {"log size zero",
       {"--config", missing},
       {{"QOR_DATA_PLANE_LOG_MAX_SIZE_MB", "0"}},
       "logging initialization failed",
       "QOR_DATA_PLANE_LOG_MAX_SIZE_MB must be greater than zero"},
      {"log compression",
       {"--config", missing},
       {{"QOR_DATA_PLANE_LOG_COMPRESSION", "zstd"}},
       "logging initialization failed",
       "QOR_DATA_PLANE_LOG_COMPRESSION must be 'none' or 'gzip'"},
      {"log to standard output, not a boolean",
       {"--config", missing},
       {{"QOR_DATA_PLANE_LOG_STDOUT", "maybe"}},
       "logging initialization failed",
       "QOR_DATA_PLANE_LOG_STDOUT must be a boolean"},
      {"log folder is a file",
       {"--config", missing},
       {{"QOR_DATA_PLANE_LOG_DIR", not_a_folder}},
       "logging initialization failed",
       "QOR_DATA_PLANE_LOG_DIR " + not_a_folder + ": "},
      {"sample ratio above 1",
       {"--config", missing},
       {{"QOR_TRACE_SAMPLE_RATIO", "2"}},
       "logging initialization failed",
       "QOR_TRACE_SAMPLE_RATIO must be in [0,1]"},
      {"sample ratio not a number",
       {"--config", missing},
       {{"QOR_TRACE_SAMPLE_RATIO", "half"}},
       "logging initialization failed",
       "QOR_TRACE_SAMPLE_RATIO: invalid float literal"},
      {"OTLP endpoint",
       {"--config", missing},
       {{"QOR_TRACE_ENABLED", "true"},
        {"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "ftp://collector:4318/v1/traces"}},
       "logging initialization failed",
       "OTEL_EXPORTER_OTLP_TRACES_ENDPOINT: unsupported OTLP traces endpoint scheme: ftp"},
      {"missing file",
       {"--config", missing},
       {},
       "No such file or directory (os error 2)",
       "file " + missing + " (--config)"},
      {"configuration is a folder",
       {"--config", scratch.dir()},
       {},
       "Is a directory (os error 21)",
       "file " + scratch.dir() + " (--config)"},
      {"invalid JSON",
       {"--config", scratch.write("bad.json", "{")},
       {},
       "invalid service configuration",
       scratch.dir() + "/bad.json (--config): "},
      {"unknown key",
       {"--config", scratch.write("unknown.json", R"({"listen":"127.0.0.1:0","x":1})")},
       {},
       "invalid service configuration",
       "unknown field `x`"},
      {"a bound of 0",
       {"--config", file("notimeout.json", no_timeout)},
       {},
       "positive RPC/cache bounds, TLS name and exactly one Coordinator discovery source "
       "required",
       "rpc_timeout_seconds must be above 0"},
      {"validation",
       {"--config", file("novalid.json", embedded_no_control)},
       {},
       "embedded Ingress requires ingress_control",
       "key ingress_mode"},
      {"discovery over TLS",
       {"--config", file("rediss.json", tls_redis)},
       {},
       "invalid request: invalid discovery Redis endpoint",
       "key discovery.redis_url"},
      {"empty certificate",
       {"--config", file("tls.json", tls)},
       {},
       "TLS certificate file is empty",
       "key certificate, file " + empty},
      {"missing private key",
       {"--config", file("nokey.json", no_key)},
       {},
       "No such file or directory (os error 2)",
       "key private_key, file " + scratch.dir() + "/missing-key.pem"},
      {"address in use",
       {"--config", file("inuse.json", in_use)},
       {},
       "Address already in use (os error 98)",
       "key listen, address " + held_address},
      {"agent config missing",
       {"--config", file("embedded1.json", embedded)},
       {{"QOR_AGENT_CONFIG", missing}},
       "No such file or directory (os error 2)",
       "QOR_AGENT_CONFIG, file " + missing},
      {"agent config set but empty",
       {"--config", file("embedded2.json", embedded)},
       {{"QOR_AGENT_CONFIG", ""}},
       "No such file or directory (os error 2)",
       "QOR_AGENT_CONFIG, file "},
      {"agent config not JSON",
       {"--config", file("embedded3.json", embedded)},
       {{"QOR_AGENT_CONFIG", agent_broken}},
       "invalid Agent configuration",
       "QOR_AGENT_CONFIG, file " + agent_broken + ": "},
      {"agent config unknown key",
       {"--config", file("embedded4.json", embedded)},
       {{"QOR_AGENT_CONFIG", agent_unknown}},
       "invalid Agent configuration",
       "QOR_AGENT_CONFIG, file " + agent_unknown + ": unknown field `remote`"},
      {"bad open-file limit",
       {"--config", file("embedded5.json", embedded)},
       {{"QOR_AGENT_CONFIG", std::nullopt}, {"QOR_NOFILE_SOFT_LIMIT", "lots"}},
       "invalid QOR_NOFILE_SOFT_LIMIT: ",
       "QOR_NOFILE_SOFT_LIMIT"},
      {"embedded ingress, no agent config",
       {"--config", file("embedded6.json", embedded)},
       no_agent,
       "invalid Ingress configuration: Ingress TLS listener requires a certificate and key",
       "QOR_DATA_PLANE_INGRESS_TLS_CERT and QOR_DATA_PLANE_INGRESS_TLS_KEY",
       true},
      {"embedded ingress, remote agent config",
       {"--config", file("embedded7.json", embedded)},
       {{"QOR_AGENT_CONFIG", agent_remote}, {"QOR_NOFILE_SOFT_LIMIT", std::nullopt}},
       "invalid Ingress configuration: Ingress TLS listener requires a certificate and key",
       "QOR_DATA_PLANE_INGRESS_TLS_CERT and QOR_DATA_PLANE_INGRESS_TLS_KEY",
       true},
      {"ingress port not a number",
       {"--config", file("embedded8.json", embedded)},
       ingress_env({{"QOR_DATA_PLANE_INGRESS_DIRECT_PORT", "http"}}),
       "invalid Ingress configuration: QOR_DATA_PLANE_INGRESS_DIRECT_PORT: ",
       "",
       true},
      {"ingress TLS address in use",
       {"--config", file("embedded9.json", embedded)},
       ingress_env({{"QOR_DATA_PLANE_INGRESS_TLS_BIND", held_address}}),
       "Address already in use (os error 98)",
       "QOR_DATA_PLANE_INGRESS_TLS_BIND, address " + held_address,
       true},
      {"ingress health address in use",
       {"--config", file("embedded10.json", embedded)},
       ingress_env({{"QOR_DATA_PLANE_INGRESS_HEALTH_BIND", held_address}}),
       "Address already in use (os error 98)",
       "QOR_DATA_PLANE_INGRESS_HEALTH_BIND, address " + held_address,
       true},
      {"ingress certificate missing",
       {"--config", file("embedded11.json", embedded)},
       ingress_env({{"QOR_DATA_PLANE_INGRESS_TLS_CERT", scratch.dir() + "/no-cert.pem"}}),
       "No such file or directory (os error 2)",
       "QOR_DATA_PLANE_INGRESS_TLS_CERT, file " + scratch.dir() + "/no-cert.pem",
       true},
      {"ingress key is a folder",
       {"--config", file("embedded12.json", embedded)},
       ingress_env({{"QOR_DATA_PLANE_INGRESS_TLS_KEY", scratch.dir()}}),
       "Is a directory (os error 21)",
       "QOR_DATA_PLANE_INGRESS_TLS_KEY, file " + scratch.dir(),
       true},
      {"ingress discovery over TLS",
       {"--config", file("embedded13.json", embedded_tls_redis)},
       ingress_env({}),
       "invalid discovery Redis endpoint",
       "key ingress_control.redis_url",
       true},
      {"SSH host key missing",
       {"--config", file("embedded14.json", embedded)},
       ingress_env({{"QOR_SSH_CONFIG", ssh_config}}),
       "invalid SSH configuration or target: cannot load SSH host private key",
       "key host_key, file " + scratch.dir() + "/no-host-key",
       true},
      {"SSH configuration missing",
       {"--config", file("embedded15.json", embedded)},
       ingress_env({{"QOR_SSH_CONFIG", missing}}),
       "No such file or directory (os error 2)",
       "QOR_SSH_CONFIG, file " + missing,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server server(scratch, {c.args, c.env});
    EXPECT_EQ(server.wait_exit(), 1);
    const std::string err = server.err();
    const auto got = stopped(err);
    EXPECT_EQ(err.rfind("Error: " + c.error, 0), 0u) << err;
    EXPECT_TRUE(qor::apiserver::process::is_startup_message(got.error)) << err;
    if (c.detail.empty()) {
      EXPECT_FALSE(got.detail) << err;
    } else {
      ASSERT_TRUE(got.detail) << err;
      EXPECT_NE(got.detail->find(c.detail), std::string::npos) << err;
    }
    const std::string out = server.out();
    EXPECT_EQ(out.find("qor-apiserver listening"), std::string::npos);
    EXPECT_EQ(out.find("embedded Ingress FD limit configured") != std::string::npos,
              c.fd_limit_logged)
        << out;
  }
}

// A secret given where something else belongs (a Redis URL with its password
// where a number, an object, one of a set of names, a file or another
// variable's value belongs) stops start-up with its place and kind named and
// no part of the secret printed, to standard error or the log.
TEST(ApiServerProcess, AMisplacedSecretIsNamedByItsPlaceNeverRepeated) {
  Scratch scratch;
  qor::testing::TestPki pki;
  const auto ingress_cert = pki.issue("ingress");
  const auto client_cert = pki.issue("apiserver");
  const std::string password = "pw-5b1e0c7a93";
  const std::string url = "redis://:" + password + "@redis.internal:6379/1";
  auto file = [&](const std::string& name, const json& value) {
    return scratch.write(name, value.dump(2));
  };
  json embedded = plain_config();
  embedded["ingress_mode"] = "embedded";
  embedded["ingress_control"] = control();
  auto with = [](json config, const json::json_pointer& at, const json& value) {
    config[at] = value;
    return config;
  };
  json mtls = plain_config();
  mtls["internal_security"] = "mtls";
  mtls["server_name"] = "localhost";
  mtls["ca"] = url;
  mtls["certificate"] = client_cert.certificate;
  mtls["private_key"] = client_cert.private_key;
  const auto ingress_env = [&](Env more) { return ::ingress_env(ingress_cert, std::move(more)); };
  const std::string plain = file("plain.json", plain_config());
  const std::string embedded_file = file("embedded.json", embedded);
  const struct {
    const char* name;
    std::string config;
    Env env;
    std::string error;   // the message begins with it
    std::string detail;  // the Detail line holds it
  } cases[] = {
      {"an object of the agent configuration", embedded_file,
       ingress_env({{"QOR_AGENT_CONFIG", file("agent.json", json{{"embedded", url}})}}),
       "invalid Agent configuration",
       "invalid type: string, expected struct EmbeddedActivatorConfig at line 2 column"},
      {"a number of the service configuration",
       file("timeout.json", with(plain_config(), "/rpc_timeout_seconds"_json_pointer, url)),
       {{"QOR_AGENT_CONFIG", std::nullopt}},
       "invalid service configuration",
       "invalid type: string, expected u64 at line"},
      {"one of a set of names",
       file("security.json", with(plain_config(), "/internal_security"_json_pointer, url)),
       {{"QOR_AGENT_CONFIG", std::nullopt}},
       "invalid service configuration",
       "unknown variant, expected `mtls` or `network` at line"},
      {"the coordinator link's TLS mode",
       file("link.json", with(embedded, "/ingress_control/tls/mode"_json_pointer, url)),
       ingress_env({}), "invalid service configuration",
       "unknown variant, expected `mtls` or `network` at line"},
      {"a file",
       file("mtls.json", mtls),
       {{"QOR_AGENT_CONFIG", std::nullopt}},
       "No such file or directory (os error 2)",
       "key ca, file (a URL, not repeated: it may hold a password)"},
      {"the ingress's node security mode", embedded_file,
       ingress_env({{"QOR_DATA_PLANE_INGRESS_NODE_SECURITY_MODE", url}}),
       "invalid Ingress configuration: QOR_DATA_PLANE_INGRESS_NODE_SECURITY_MODE: expected "
       "network or mtls",
       ""},
      {"the control-plane routes", embedded_file,
       ingress_env({{"QOR_DATA_PLANE_INGRESS_CONTROL_PLANE_ROUTES", "exact:/," + url}}),
       "invalid Ingress configuration: QOR_DATA_PLANE_INGRESS_CONTROL_PLANE_ROUTES: static "
       "route 2 has an unsupported match kind",
       ""},
      {"the log compression",
       plain,
       {{"QOR_AGENT_CONFIG", std::nullopt}, {"QOR_DATA_PLANE_LOG_COMPRESSION", url}},
       "logging initialization failed",
       "QOR_DATA_PLANE_LOG_COMPRESSION must be 'none' or 'gzip'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server server(scratch, {{"--config", c.config}, c.env});
    EXPECT_EQ(server.wait_exit(), 1);
    const std::string err = server.err();
    const std::string out = server.out();
    EXPECT_EQ(err.rfind("Error: " + c.error, 0), 0u) << err;
    if (!c.detail.empty()) {
      const auto got = stopped(err);
      ASSERT_TRUE(got.detail) << err;
      EXPECT_NE(got.detail->find(c.detail), std::string::npos) << err;
    }
    for (const std::string& part : {password, password.substr(0, 6), password.substr(6)}) {
      EXPECT_EQ(err.find(part), std::string::npos) << err;
      EXPECT_EQ(out.find(part), std::string::npos) << out;
    }
  }
}

// Text logs in files carry no colour codes, whatever NO_COLOR says; standard
// output carries them unless NO_COLOR is set, also when it is a file.
TEST(ApiServerProcess, LogFilesAreNeverColoured) {
  Scratch scratch;
  const std::string config = scratch.write("plain.json", plain_config().dump());
  for (const char* no_color : {"", "1"}) {
    SCOPED_TRACE(std::string("NO_COLOR=") + no_color);
    const std::string dir = scratch.dir() + "/logs-" + (*no_color ? "plain" : "coloured");
    Server server(scratch, {{"--config", config},
                            {{"QOR_DATA_PLANE_LOG_DIR", dir},
                             {"QOR_DATA_PLANE_LOG_COMPRESSION", "none"},
                             {"NO_COLOR", std::string(no_color)},
                             {"QOR_LOG_FORMAT", std::nullopt}}});
    ASSERT_TRUE(server.wait_for_event("qor-apiserver listening")) << server.err();
    server.signal(SIGTERM);
    ASSERT_EQ(server.wait_exit(), 0) << server.err();
    const std::string logged = slurp(dir + "/qor-apiserver.log");
    EXPECT_NE(logged.find("qor-apiserver listening"), std::string::npos) << logged;
    EXPECT_EQ(logged.find('\x1b'), std::string::npos) << logged;
    EXPECT_EQ(server.out().find('\x1b') != std::string::npos, *no_color == '\0') << server.out();
  }
}

// The agent configuration is read section by section from the operator's
// file: a key given twice is refused at any depth, the array form of the
// network policy is accepted, and every error names its line and column in
// the file as written.
TEST(ApiServerProcess, AgentConfigurationIsReadStrictlyWhereWritten) {
  Scratch scratch;
  json embedded = plain_config();
  embedded["ingress_mode"] = "embedded";
  embedded["ingress_control"] = control();
  const std::string config = scratch.write("embedded.json", embedded.dump());
  // Past the agent configuration, start-up stops at the missing listener
  // certificate: the configuration was accepted.
  const std::string accepted =
      "Error: invalid Ingress configuration: Ingress TLS listener requires a certificate and key\n";

  struct Case {
    const char* name;
    std::string file;
    std::string words;  // the reader's, after the file on the Detail line; or all of stderr
  };
  const std::string head =
      "{\n  \"embedded\": {\n    \"redis_url\": \"redis://127.0.0.1:1\",\n"
      "    \"namespace\": \"n\",\n";
  const std::vector<Case> cases = {
      {"repeated key in sandbox_network",
       head + "    \"sandbox_network\": {\n"
              "      \"sandbox_cidrs\": [\"10.0.0.0/8\"],\n"
              "      \"internal_cidrs\": [],\n"
              "      \"public_egress\": false,\n"
              "      \"public_egress\": true,\n"
              "      \"egress_allow\": []\n"
              "    }\n  }\n}\n",
       "duplicate field `public_egress` at line 9 column 21"},
      {"repeated key in an egress exception",
       head + "    \"sandbox_network\": {\n"
              "      \"sandbox_cidrs\": [\"10.0.0.0/8\"], \"internal_cidrs\": [],\n"
              "      \"public_egress\": false,\n"
              "      \"egress_allow\": [\n"
              "        {\"cidr\": \"192.0.2.0/24\", \"protocol\": \"tcp\",\n"
              "         \"ports\": {\"first\": 80, \"last\": 80}, \"cidr\": \"198.51.100.0/24\"}\n"
              "      ]\n    }\n  }\n}\n",
       "duplicate field `cidr` at line 10 column 51"},
      {"wrong type deep in sandbox_network",
       head + "    \"sandbox_network\": {\n"
              "      \"sandbox_cidrs\": [\"10.0.0.0/8\"], \"internal_cidrs\": [],\n"
              "      \"public_egress\": false,\n"
              "      \"egress_allow\": [[\"192.0.2.0/24\", \"tcp\", {\"first\": 80, \"last\": "
              "65536}]]\n"
              "    }\n  }\n}\n",
       "invalid value: integer, expected u16 at line 8 column 74"},
      {"sandbox_network in array form",
       head +
           "    \"sandbox_network\": [[\"10.0.0.0/8\"], [], false,\n"
           "      [[\"192.0.2.0/24\", \"tcp\", [443, 443]], [\"192.0.2.0/24\", \"icmp\", null]]]\n"
           "  }\n}\n",
       accepted},
      {"repeated key in activator",
       "{\n  \"activator\": {\n    \"token_env\": \"A\",\n    \"token_env\": \"B\"\n  }\n}\n",
       "duplicate field `token_env` at line 4 column 15"},
      {"repeated key in discovery",
       "{\n  \"activator\": {\n    \"token_env\": \"A\",\n    \"discovery\": {\n"
       "      \"redis_url\": \"redis://127.0.0.1:1\",\n      \"namespace\": \"a\",\n"
       "      \"namespace\": \"b\"\n    }\n  }\n}\n",
       "duplicate field `namespace` at line 7 column 17"},
      {"unknown key in discovery",
       "{\"activator\": {\"token_env\": \"A\",\n"
       "  \"discovery\": {\"redis_url\": \"redis://127.0.0.1:1\", \"namespace\": \"a\", \"x\": "
       "1}}}\n",
       "unknown field `x`, expected one of `redis_url`, `namespace`, `refresh_seconds` at "
       "line 2 column 73"},
      {"repeated top-level key", "{\"timeout_seconds\": 5,\n \"timeout_seconds\": 6}\n",
       "duplicate field `timeout_seconds` at line 2 column 18"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string agent = scratch.write("agent.json", c.file);
    Server server(scratch,
                  {{"--config", config},
                   {{"QOR_AGENT_CONFIG", agent}, {"QOR_NOFILE_SOFT_LIMIT", std::nullopt}}});
    EXPECT_EQ(server.wait_exit(), 1);
    const std::string err = server.err();
    if (c.words == accepted) {
      EXPECT_EQ(err.substr(0, accepted.size()), accepted) << err;
    } else {
      // The fixed text, then the file and the reader's words naming the place.
      EXPECT_EQ(err, "Error: invalid Agent configuration\nDetail: QOR_AGENT_CONFIG, file " + agent +
                         ": " + c.words + "\n");
    }
    EXPECT_EQ(server.out().find("qor-apiserver listening"), std::string::npos);
  }
}

TEST(ApiServerProcess, ListensOnTheBoundPortAndExitsCleanlyOnSigterm) {
  Scratch scratch;
  json config = plain_config();
  // Loopback HTTP reads no TLS files, so empty paths do not stop start-up.
  config["certificate"] = "";
  config["private_key"] = "";
  // A standalone server reads neither the agent configuration nor the
  // open-file target: broken values of both do not stop it.
  Server server(scratch, {{"--config", scratch.write("c.json", config.dump())},
                          {{"QOR_AGENT_CONFIG", scratch.dir() + "/missing.json"},
                           {"QOR_NOFILE_SOFT_LIMIT", "lots"}}});
  auto event = server.wait_for_event("qor-apiserver listening");
  ASSERT_TRUE(event) << server.err();
  EXPECT_EQ((*event)["level"], "INFO");
  EXPECT_EQ((*event)["target"], "qor_apiserver_process");
  const std::string address = (*event)["address"];
  ASSERT_EQ(address.rfind("127.0.0.1:", 0), 0u) << address;
  const int port = std::stoi(address.substr(10));
  EXPECT_GT(port, 0);
  EXPECT_EQ(server.out().find("embedded Ingress FD limit configured"), std::string::npos);

  Client client(port);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(
      client.send("POST /api/environment/v1/nope HTTP/1.1\r\nHost: x\r\nx-request-id: req-7\r\n"
                  "Content-Length: 7\r\n\r\n{\"a\":1}"));
  const std::string response = client.read_response();
  expect_key_refused(response);
  EXPECT_NE(response.find("x-request-id: req-7\r\n"), std::string::npos) << response;
  EXPECT_NE(response.find("\"requestId\":\"req-7\""), std::string::npos) << response;

  // HEAD gets the head only; the connection stays usable for the next request.
  Client reused(port);
  ASSERT_TRUE(reused.send("HEAD /x HTTP/1.1\r\nHost: x\r\n\r\n" + kGet));
  // Read until the second answer is whole (the HEAD answer has no body, so
  // the second's Content-Length tells where it ends), then check that the
  // connection is still open: waiting longer would only meet the server's
  // header timeout, which is no part of this.
  const auto second_whole = [](const std::string& data) {
    const auto at = data.find("HTTP/1.1 401", 1);
    if (at == std::string::npos) return false;
    const auto head_end = data.find("\r\n\r\n", at);
    const auto length_at = data.find("Content-Length: ", at);
    if (head_end == std::string::npos || length_at == std::string::npos || length_at > head_end) {
      return false;
    }
    return data.size() >= head_end + 4 + std::stoul(data.substr(length_at + 16));
  };
  bool closed = false;
  const std::string both = reused.read_until(second_whole, 30s, closed);
  EXPECT_FALSE(closed);
  EXPECT_TRUE(second_whole(both)) << both;
  pollfd still{reused.fd(), POLLIN, 0};
  EXPECT_EQ(poll(&still, 1, 0), 0) << "the connection was closed after the answers";
  const auto second = both.find("HTTP/1.1 401", 1);
  ASSERT_NE(second, std::string::npos) << both;
  EXPECT_EQ(both.substr(0, second).find("authentication failed"), std::string::npos) << both;
  expect_key_refused(both.substr(second));

  // A client that ends its sending side behind its last request (in the
  // request's own segment, or right after it) gets the answer, and the
  // connection then ends at once: long before the 10-second header deadline
  // that ends a connection waiting for a request.
  const Clock::duration patience = std::min<Clock::duration>(qor::testing::scaled(5s), 8s);
  for (const bool corked : {true, false}) {
    SCOPED_TRACE(corked ? "the end in the request's segment" : "the end after the request");
    Client ending(port);
    ASSERT_TRUE(ending.connected());
    ASSERT_TRUE(ending.send(kGet));
    expect_key_refused(ending.read_response());
    if (corked) {
      const int on = 1;
      ASSERT_EQ(::setsockopt(ending.fd(), IPPROTO_TCP, TCP_CORK, &on, sizeof on), 0);
    }
    ASSERT_TRUE(ending.send(kGet));
    ASSERT_EQ(::shutdown(ending.fd(), SHUT_WR), 0);
    bool ended = false;
    const std::string last = ending.read_until_close(patience, ended);
    EXPECT_TRUE(ended) << "the connection stayed open after the client's end";
    expect_key_refused(last);
  }

  server.signal(SIGTERM);
  EXPECT_EQ(server.wait_exit(), 0) << server.err();
  EXPECT_EQ(server.err(), "");
}

// The cores this test may run on.
std::vector<int> own_cpus() {
  cpu_set_t own;
  CPU_ZERO(&own);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof own, &own) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &own)) cpus.push_back(cpu);
  }
  return cpus;
}

// A process confined to fewer cores than the machine has (by its affinity,
// as a container's cpuset or taskset confines it) runs fewer loops: one core
// gets the two loops that are the least, three cores get three, so the
// three-core process has more threads than the one-core process.
TEST(ApiServerProcess, RunsItsLoopsOnTheCoresItMayUse) {
  std::vector<int> usable = own_cpus();
  if (usable.size() > 3) usable.resize(3);
  if (usable.size() < 3) GTEST_SKIP() << "needs three cores; this test may use " << usable.size();
  Scratch scratch;
  const std::string config = scratch.write("c.json", plain_config().dump());
  auto threads_on = [&](std::vector<int> cpus) {
    Server::Options options{{"--config", config}, {{"QOR_AGENT_CONFIG", std::nullopt}}};
    options.cpus = std::move(cpus);
    Server server(scratch, std::move(options));
    EXPECT_TRUE(server.wait_for_event("qor-apiserver listening")) << server.err();
    const std::size_t n = server.threads();
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(), 0) << server.err();
    return n;
  };
  const std::size_t one = threads_on({usable[0]});
  const std::size_t three = threads_on(usable);
  EXPECT_GT(three, one);
}

// A supervisor may stop the process the moment it says it listens: the
// SIGTERM must end it then as later. On one core the process's start-up
// threads run one at a time, which widens any gap between the listening
// event and the signal listeners; several runs give a gap its chances.
TEST(ApiServerProcess, ASigtermRightAfterTheListeningEventEndsIt) {
  const std::vector<int> own = own_cpus();
  ASSERT_FALSE(own.empty());
  const int first = own.front();
  Scratch scratch;
  const std::string config = scratch.write("c.json", plain_config().dump());
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    Server::Options options{{"--config", config}, {{"QOR_AGENT_CONFIG", std::nullopt}}};
    options.cpus = {first};
    Server server(scratch, std::move(options));
    ASSERT_TRUE(server.wait_for_event("qor-apiserver listening", 30s)) << server.err();
    server.signal(SIGTERM);
    ASSERT_EQ(server.wait_exit(15s), 0) << server.err();
  }
}

// The log goes to a pipe whose reader leaves after the listening event: the
// next event's write fails, and the process goes on serving and still ends
// cleanly on SIGTERM.
TEST(ApiServerProcess, SurvivesALogPipeWithoutReader) {
  Scratch scratch;
  qor::testing::TestPki pki;
  json config = tls_config(pki);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  Server::Options options{{"--config", scratch.write("c.json", config.dump())}, {}};
  options.stdout_fd = fds[1];
  Server server(scratch, options);
  close(fds[1]);

  std::string output;
  int port = -1;
  const auto until = Clock::now() + qor::testing::scaled(30s);
  while (port < 0 && Clock::now() < until) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char chunk[4096];
    const ssize_t n = read(fds[0], chunk, sizeof chunk);
    if (n <= 0) break;
    output.append(chunk, static_cast<std::size_t>(n));
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
      auto event = parse_event(line);
      if (!event.is_discarded() && event.value("message", "") == "qor-apiserver listening") {
        const std::string address = event["address"];
        port = std::stoi(address.substr(address.rfind(':') + 1));
      }
    }
  }
  close(fds[0]);
  ASSERT_GT(port, 0) << output << server.err();

  // Each failed handshake writes a warning into the broken pipe.
  for (int i = 0; i < 3; ++i) {
    Client plain(port);
    ASSERT_TRUE(plain.send(kGet));
    bool closed = false;
    plain.read_until_close(30s, closed);
    EXPECT_TRUE(closed);
  }
  auto served = tls_request(port, {"http/1.1"}, kGet);
  ASSERT_TRUE(served.handshake);
  expect_key_refused(served.response);

  ASSERT_TRUE(server.running());
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait_exit(), 0) << server.err();
}

// Against the development control plane: the client set's watch streams
// open to it, the server serves, and SIGTERM still ends the process cleanly
// while those streams are open, the watches joined before it exits.
TEST(ApiServerProcess, RunsAgainstTheDevelopmentControlPlane) {
  qor::testing::DevPlane plane;
  auto started = plane.start();
  ASSERT_TRUE(started) << started.error();
  Scratch scratch;
  json config = plain_config();
  config["coordinator_address"] = "http://" + plane.address();
  Server server(scratch, {{"--config", scratch.write("c.json", config.dump())}, {}});
  const int port = server.port();
  ASSERT_GT(port, 0) << server.err();

  Client client(port);
  ASSERT_TRUE(client.send(kGet));
  expect_key_refused(client.read_response());

  ASSERT_TRUE(server.running());
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait_exit(), 0) << server.err();
  EXPECT_EQ(server.err(), "");
  EXPECT_NE(server.out().find("qor-apiserver stopped"), std::string::npos) << server.out();
  EXPECT_EQ(server.out().find("API tasks still running after the drain"), std::string::npos)
      << server.out();
}

TEST(ApiServerProcess, TlsHandshakes) {
  Scratch scratch;
  qor::testing::TestPki pki;
  json config = tls_config(pki);
  // The JSON layout here; the other tests read the default text layout.
  Server server(scratch, {{"--config", scratch.write("c.json", config.dump())},
                          {{"QOR_LOG_FORMAT", "json"}}});
  const int port = server.port();
  ASSERT_GT(port, 0) << server.err();

  auto http11 = tls_request(port, {"h2", "http/1.1"}, kGet);
  ASSERT_TRUE(http11.handshake);
  EXPECT_EQ(http11.alpn, "http/1.1");
  expect_key_refused(http11.response);

  auto no_alpn = tls_request(port, {}, kGet);
  ASSERT_TRUE(no_alpn.handshake);
  EXPECT_EQ(no_alpn.alpn, "");
  expect_key_refused(no_alpn.response);

  auto h2_only = tls_request(port, {"h2"}, kGet);
  EXPECT_FALSE(h2_only.handshake);
  auto failed = server.wait_for_event("API TLS handshake failed");
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["level"], "WARN");
  EXPECT_TRUE((*failed).contains("error"));

  // Plain HTTP spoken to the TLS listener.
  {
    Client plain(port);
    ASSERT_TRUE(plain.send(kGet));
    bool closed = false;
    plain.read_until_close(30s, closed);
    EXPECT_TRUE(closed);
  }
  EXPECT_EQ(server.wait_for_events("API TLS handshake failed", 2), 2u) << server.out();

  // A client that connects and says nothing: the handshake limit is 10 s.
  Client silent(port);
  ASSERT_TRUE(silent.connected());
  bool closed = false;
  silent.read_until_close(40s, closed);
  EXPECT_TRUE(closed);
  auto timed_out = server.wait_for_event("API TLS handshake timed out");
  ASSERT_TRUE(timed_out) << server.out();
  EXPECT_EQ((*timed_out)["level"], "WARN");
  EXPECT_FALSE((*timed_out).contains("error"));

  server.signal(SIGTERM);
  EXPECT_EQ(server.wait_exit(), 0);
}

TEST(ApiServerProcess, StalledRequestHeadIsClosed) {
  Scratch scratch;
  Server server(scratch, {{"--config", scratch.write("c.json", plain_config().dump())}, {}});
  const int port = server.port();
  ASSERT_GT(port, 0) << server.err();

  Client client(port);
  ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: x\r\n"));  // the head never ends
  bool closed = false;
  const auto start = Clock::now();
  client.read_until_close(40s, closed);
  EXPECT_TRUE(closed);
  // Not closed before the header timeout: the real 10-second limit applied,
  // not a shorter one. (A fixed early window would scale with the test
  // timeout factor past the product's own, unscaled, limit.)
  EXPECT_GE(Clock::now() - start, 9s);

  // The server still serves others.
  Client next(port);
  ASSERT_TRUE(next.send(kGet));
  expect_key_refused(next.read_response());
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait_exit(), 0);
}

// Stop signals that keep coming once the stop has begun (a second Ctrl-C,
// a supervisor's TERM beside the terminal's INT) are absorbed through the
// drain and the teardown that follows: the process still exits 0, never
// killed by the second signal. Signals every fraction of a millisecond until
// it has exited (its pid is kept until it is reaped), in rounds.
TEST(ApiServerProcess, StopSignalsThatKeepComingDoNotKillTheStoppingProcess) {
  Scratch scratch;
  const std::string config = scratch.write("c.json", plain_config().dump());
  for (int round = 0; round < 10; ++round) {
    Server server(scratch, {{"--config", config}, {}});
    ASSERT_GT(server.port(), 0) << server.err();
    server.signal(SIGTERM);
    const auto until = Clock::now() + qor::testing::scaled(std::chrono::milliseconds(60s));
    bool exited = false;
    while (!exited && Clock::now() < until) {
      siginfo_t info{};
      exited = ::waitid(P_PID, static_cast<id_t>(server.pid()), &info,
                        WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == server.pid();
      if (!exited) {
        ::kill(server.pid(), round % 2 == 0 ? SIGTERM : SIGINT);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
    ASSERT_TRUE(exited) << "round " << round << ": still running";
    EXPECT_EQ(server.wait_exit(), 0) << "round " << round << server.err().substr(0, 2000);
  }
}

// The listening socket of `pid` on loopback `port`, as a descriptor of this
// process (pidfd_getfd), or the reason it cannot be had here.
std::variant<int, std::string> borrow_listener(pid_t pid, int port) {
  std::set<std::string> inodes;
  for (const char* table : {"tcp", "tcp6"}) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      const auto colon = local.rfind(':');
      if (state == "0A" && colon != std::string::npos &&
          std::stoi(local.substr(colon + 1), nullptr, 16) == port) {
        inodes.insert(inode);
      }
    }
  }
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(fds, ec)) {
    std::error_code link_ec;
    const std::string target = std::filesystem::read_symlink(entry.path(), link_ec).string();
    if (link_ec || target.rfind("socket:[", 0) != 0) continue;
    if (inodes.count(target.substr(8, target.size() - 9)) == 0) continue;
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) return std::string("pidfd_open: ") + std::strerror(errno);
    const int fd = static_cast<int>(
        ::syscall(SYS_pidfd_getfd, pidfd, std::stoi(entry.path().filename().string()), 0));
    const int why = errno;
    ::close(pidfd);
    if (fd < 0) return std::string("pidfd_getfd: ") + std::strerror(why);
    return fd;
  }
  return std::string("no listening socket of port ") + std::to_string(port) + " in " + fds;
}

// A stop that no signal began (here the accept loop's end, after its
// listening socket was shut down under it) absorbs stop signals as one that
// a signal began: a SIGTERM during its teardown does not kill the process,
// which still prints its "Error:" line and exits 1. Signals every fraction of
// a millisecond from the listener's end until the process has exited, in
// rounds: the teardown after the stop's last log line is short.
TEST(ApiServerProcess, ASigtermDuringAStopThatNoSignalBeganDoesNotKillIt) {
  Scratch scratch;
  const std::string config = scratch.write("c.json", plain_config().dump());
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Server server(scratch, {{"--config", config}, {}});
    const int port = server.port();
    ASSERT_GT(port, 0) << server.err();
    auto borrowed = borrow_listener(server.pid(), port);
    if (const auto* why = std::get_if<std::string>(&borrowed)) {
      GTEST_SKIP() << "cannot reach the server's listening socket (" << *why
                   << "); the stop this test makes needs it";
    }
    const int listener = std::get<int>(borrowed);
    // Every accept on the shared socket now fails with EINVAL, which no
    // retry outlasts.
    ASSERT_EQ(::shutdown(listener, SHUT_RDWR), 0) << std::strerror(errno);
    ::close(listener);
    const auto until = Clock::now() + qor::testing::scaled(std::chrono::milliseconds(60s));
    bool exited = false;
    while (!exited && Clock::now() < until) {
      siginfo_t info{};
      exited = ::waitid(P_PID, static_cast<id_t>(server.pid()), &info,
                        WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == server.pid();
      // Only once the stop has begun: a signal before it would begin a stop
      // of its own.
      if (!exited && server.count_events("qor-apiserver stopping") > 0) {
        ::kill(server.pid(), SIGTERM);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
    ASSERT_TRUE(exited) << "still running";
    EXPECT_EQ(server.wait_exit(), 1) << server.err().substr(0, 2000);
    EXPECT_EQ(server.err().rfind("Error: ", 0), 0u) << server.err().substr(0, 2000);
    const auto stopping = server.wait_for_event("qor-apiserver stopping", 1s);
    ASSERT_TRUE(stopping) << server.out().substr(0, 2000);
    EXPECT_EQ((*stopping)["reason"], "accept loop ended");
    EXPECT_EQ((*stopping)["level"], "WARN");
  }
}

TEST(ApiServerProcess, SigtermDrainsConnections) {
  // Authenticated requests read their bodies: a key of the development
  // control plane.
  const std::string key(40, 'k');
  qor::testing::DevPlaneOptions options;
  options.keys[key] = qor::testing::ApiKeyIdentity{"t1", false, 0};
  qor::testing::DevPlane plane(options);
  auto started = plane.start();
  ASSERT_TRUE(started) << started.error();
  Scratch scratch;
  json config = plain_config();
  config["coordinator_address"] = "http://" + plane.address();
  Server server(scratch, {{"--config", scratch.write("c.json", config.dump())}, {}});
  const int port = server.port();
  ASSERT_GT(port, 0) << server.err();
  const std::string post =
      "POST /x HTTP/1.1\r\nHost: x\r\nx-auth: " + key + "\r\nContent-Length: 7\r\n\r\n";

  // An idle persistent connection, after one exchange.
  Client idle(port);
  ASSERT_TRUE(idle.send(kGet));
  expect_key_refused(idle.read_response());
  // A request in progress: head and part of the body.
  Client in_flight(port);
  ASSERT_TRUE(in_flight.send(post + "{\"a\""));
  // A request that never completes.
  Client stalled(port);
  ASSERT_TRUE(stalled.send(post + "{"));
  std::this_thread::sleep_for(300ms);  // let the server read what was sent

  server.signal(SIGTERM);
  bool closed = false;
  idle.read_until_close(10s, closed);
  EXPECT_TRUE(closed) << "idle connection not closed at once";

  // The request in progress completes, then its connection closes. The
  // drain tells the connections one after the other: give it time to reach
  // this one too before the request completes.
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(in_flight.send(":1}"));
  const std::string answered = in_flight.read_response();
  expect_route_not_found(answered);
  EXPECT_NE(answered.find("Connection: close"), std::string::npos) << answered;
  in_flight.read_until_close(10s, closed);
  EXPECT_TRUE(closed);

  // A further signal during the drain changes nothing.
  server.signal(SIGINT);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(server.running());

  // New connections are no longer served.
  Client late(port);
  if (late.connected()) {
    late.send(kGet);
    const std::string nothing = late.read_until_close(5s, closed);
    EXPECT_EQ(nothing, "");
  }

  // The stalled request is answered at its 10-second body bound, within the
  // 15-second drain, and its connection closes.
  const std::string timed_out = stalled.read_until_close(40s, closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(timed_out.rfind("HTTP/1.1 504 ", 0), 0u) << timed_out;
  EXPECT_NE(timed_out.find("request body timeout"), std::string::npos) << timed_out;
  EXPECT_EQ(server.wait_exit(), 0) << server.err();
  EXPECT_EQ(server.err(), "");
  EXPECT_EQ(server.count_events("API connection task failed"), 0u);
}

// What a process holds: its descriptors, and how many of them are the
// listener (the socket most of its descriptors share: the listener and the
// loops' copies of it).
struct Held {
  std::size_t descriptors = 0;
  std::size_t listener = 0;
};

Held held_by(pid_t pid) {
  Held held;
  std::map<std::string, std::size_t> sockets;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    ++held.descriptors;
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (!ec && target.starts_with("socket:")) ++sockets[target];
  }
  for (const auto& [socket, n] : sockets) held.listener = std::max(held.listener, n);
  return held;
}

bool set_soft_nofile(pid_t pid, rlim_t soft) {
  rlimit limit{};
  if (prlimit(pid, RLIMIT_NOFILE, nullptr, &limit) != 0) return false;
  limit.rlim_cur = soft;
  return prlimit(pid, RLIMIT_NOFILE, &limit, nullptr) == 0;
}

// One request on a new connection, answered.
void expect_answered_on_a_new_connection(int port) {
  Client client(port);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send(kGet));
  expect_key_refused(client.read_response(10s));
}

// Connections beyond the open-file limit: the accept that the limit refuses
// is the API listener's WARN, the process keeps running, and once the
// clients have gone a new connection is answered again.
void flood_past_the_limit(Server& server, int port) {
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 80; ++i) {
    clients.push_back(std::make_unique<Client>(port));
    ASSERT_TRUE(clients.back()->connected());
  }
  auto failed = server.wait_for_event("API accept failed");
  ASSERT_TRUE(failed) << server.out() << server.err();
  EXPECT_EQ((*failed)["level"], "WARN");
  EXPECT_NE(std::string((*failed)["error"]).find("Too many open files"), std::string::npos);
  EXPECT_TRUE(server.running());

  clients.clear();  // descriptors come free as the server sees these close
  const auto until = Clock::now() + qor::testing::scaled(60s);
  std::string response;
  int attempts = 0, refused = 0;
  while (response.empty() && Clock::now() < until) {
    ++attempts;
    Client next(port);
    if (!next.connected()) {
      ++refused;
      std::this_thread::sleep_for(50ms);
      continue;
    }
    if (next.send(kGet)) response = next.read_response(5s);
  }
  ASSERT_FALSE(response.empty()) << attempts << " attempts, " << refused
                                 << " not connected; running: " << server.running() << "\n"
                                 << server.out() << server.err();
  expect_key_refused(response);
  EXPECT_TRUE(server.running());
}

// The limit is set from what the process holds once it serves (every loop
// with its copy of the listener, whatever the machine's cores), a few
// descriptors above it: the connections past those are refused by the
// limit, and the descriptors of the ones served come back.
TEST(ApiServerProcess, AcceptBacksOffAtTheOpenFileLimit) {
  Scratch scratch;
  Server server(scratch, {{"--config", scratch.write("c.json", plain_config().dump())}, {}});
  const int port = server.port();
  ASSERT_GT(port, 0) << server.err();
  // Answered: the loops have their copies by then.
  expect_answered_on_a_new_connection(port);
  ASSERT_TRUE(qor::testing::wait_until([&] { return held_by(server.pid()).listener >= 3; }, 10s));
  const Held started = held_by(server.pid());
  ASSERT_TRUE(set_soft_nofile(server.pid(), started.descriptors + 8));

  flood_past_the_limit(server, port);
  // Every connection's descriptor came back (give or take a connection
  // the process makes of its own to its control plane).
  EXPECT_TRUE(qor::testing::wait_until(
      [&] { return held_by(server.pid()).descriptors <= started.descriptors + 2; }, 10s))
      << held_by(server.pid()).descriptors << " held, " << started.descriptors << " at the start";
  EXPECT_EQ(held_by(server.pid()).listener, started.listener);
  EXPECT_EQ(server.count_events("API listener accepts on fewer loops than it has"), 0U);
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait_exit(), 0);
}

// Where the open-file limit leaves room for copies of the listener on some
// loops only, or on none, the process says so and serves: the loops with a
// copy accept for all, and with none its own accept loop does. The limits
// come from what a first run of the process holds: the loops' copies, each
// with its loop's reactor (an epoll, an eventfd and a timerfd, made on the
// loop's first use), and the rest; half of what the limit leaves above the
// rest may go to copies.
TEST(ApiServerProcess, ServesWhereNotEveryLoopCanHaveItsListener) {
  Scratch scratch;
  const std::string config = scratch.write("c.json", plain_config().dump());
  Held full;
  {
    Server probe(scratch, {{"--config", config}, {}});
    const int port = probe.port();
    ASSERT_GT(port, 0) << probe.err();
    expect_answered_on_a_new_connection(port);
    ASSERT_TRUE(qor::testing::wait_until([&] { return held_by(probe.pid()).listener >= 3; }, 10s));
    full = held_by(probe.pid());
    probe.signal(SIGTERM);
    ASSERT_EQ(probe.wait_exit(), 0);
  }
  const std::size_t loops = full.listener - 1;
  ASSERT_GE(loops, 2U);
  const std::size_t rest = full.descriptors - 4 * loops;

  struct Case {
    const char* name;
    std::size_t above_the_rest;  // the soft limit, over what the rest holds
    std::size_t accepting;       // loops with a copy of the listener
  };
  const std::vector<Case> cases = {
      {"no loop has a copy", 4, 0},
      {"one loop has a copy", 12, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server server(scratch, {{"--config", config}, {}, rlim_t{rest + c.above_the_rest}});
    const int port = server.port();
    ASSERT_GT(port, 0) << server.err();
    auto fewer = server.wait_for_event("API listener accepts on fewer loops than it has");
    ASSERT_TRUE(fewer) << server.out();
    EXPECT_EQ((*fewer)["level"], "WARN");
    EXPECT_EQ((*fewer)["accepting"], std::to_string(c.accepting)) << server.out();
    EXPECT_EQ((*fewer)["loops"], std::to_string(loops));
    EXPECT_EQ((*fewer)["open_file_limit"], std::to_string(rest + c.above_the_rest));
    for (int i = 0; i < 20; ++i) {
      SCOPED_TRACE(i);
      expect_answered_on_a_new_connection(port);
    }
    flood_past_the_limit(server, port);
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(), 0) << server.err();
  }
}

// Where a start-up refusal points: each names its key (with the file and
// the line and column) or its variable, and repeats no value that may be a
// secret. Values that are none (a relative path, a word) are repeated, since
// they are what the operator must find.
TEST(ApiServerProcess, StartupRefusalsNameTheirPlaceAndRepeatNoSecret) {
  Scratch scratch;
  qor::testing::TestPki pki;
  const auto ingress_cert = pki.issue("ingress");
  const std::string password = "pw-3c9d51e2b7";
  const std::string url = "redis://:" + password + "@127.0.0.1:6380/0";
  // A file where the folder of a relative path would go, and a folder where
  // the log file would go: neither can be made, not even by root.
  scratch.write("log-parent-file", "x");
  std::filesystem::create_directories(scratch.dir() + "/logs-here/qor-apiserver.log");
  const std::string cwd = std::filesystem::current_path().string();
  const std::string no_folder =
      std::filesystem::relative(scratch.dir() + "/log-parent-file/logs", cwd).string();
  const std::string no_file = std::filesystem::relative(scratch.dir() + "/logs-here", cwd).string();
  ASSERT_NE(no_folder.front(), '/');

  // "localhost" is no IP address; the key is on line 2, the reader's place
  // is just after its value, column 29.
  const std::string bad_listen =
      scratch.write("listen.json", "{\n  \"listen\": \"localhost:28888\",\n" +
                                       plain_config().dump().substr(1) + "\n");
  json embedded = plain_config();
  embedded["ingress_mode"] = "embedded";
  embedded["ingress_control"] = control();
  const std::string embedded_file = scratch.write("embedded.json", embedded.dump());
  const std::string tls_agent =
      scratch.write("agent-tls.json", qor::ingress::assembly::testing::embedded_agent_json(
                                          "rediss://:" + password + "@127.0.0.1:6380", "n"));
  json misplaced_ca = plain_config();
  misplaced_ca["internal_security"] = "mtls";
  misplaced_ca["server_name"] = "localhost";
  // A URL without user information, its password in the query.
  misplaced_ca["ca"] = "/etc/qor/postgresql://db.internal/accounts?password=" + password;
  misplaced_ca["certificate"] = ingress_cert.certificate;
  misplaced_ca["private_key"] = ingress_cert.private_key;

  const auto ingress_env = [&](Env more) { return ::ingress_env(ingress_cert, std::move(more)); };
  const std::string plain = scratch.write("plain.json", plain_config().dump());
  const Env no_agent = {{"QOR_AGENT_CONFIG", std::nullopt}};

  const struct {
    const char* name;
    std::string config;
    Env env;
    std::string error;                  // the message begins with it
    std::vector<std::string> place;     // the Error or Detail line holds each
    std::optional<std::string> secret;  // appears nowhere
  } cases[] = {
      {"listen is a host name",
       bad_listen,
       no_agent,
       "invalid service configuration",
       {"file " + bad_listen + " (--config)",
        "key listen: invalid socket address syntax at line 2 column 29"},
       std::nullopt},
      {"rediss:// in the agent file",
       embedded_file,
       ingress_env({{"QOR_AGENT_CONFIG", tls_agent}}),
       "Invalid(\"invalid Redis URL\")",
       {"QOR_AGENT_CONFIG, file " + tls_agent, "key embedded.redis_url", "TLS is not supported"},
       password},
      {"a relative log folder under a file",
       plain,
       {{"QOR_AGENT_CONFIG", std::nullopt}, {"QOR_DATA_PLANE_LOG_DIR", no_folder}},
       "logging initialization failed",
       {"QOR_DATA_PLANE_LOG_DIR " + no_folder + ": Not a directory"},
       std::nullopt},
      {"a relative log folder whose file is a folder",
       plain,
       {{"QOR_AGENT_CONFIG", std::nullopt}, {"QOR_DATA_PLANE_LOG_DIR", no_file}},
       "logging initialization failed",
       {"QOR_DATA_PLANE_LOG_DIR file " + no_file + "/qor-apiserver.log"},
       std::nullopt},
      {"a word where a boolean belongs",
       embedded_file,
       ingress_env({{"QOR_DATA_PLANE_INGRESS_ALLOW_ANY_CLIENT", "yes"}}),
       "invalid Ingress configuration: QOR_DATA_PLANE_INGRESS_ALLOW_ANY_CLIENT: invalid "
       "boolean yes",
       {},
       std::nullopt},
      {"a URL with its password where a boolean belongs",
       embedded_file,
       ingress_env({{"QOR_DATA_PLANE_INGRESS_ALLOW_ANY_CLIENT", url}}),
       "invalid Ingress configuration: QOR_DATA_PLANE_INGRESS_ALLOW_ANY_CLIENT: invalid "
       "boolean (a URL, not repeated",
       {},
       password},
      {"a URL with its password in a path setting, behind a leading /",
       scratch.write("ca.json", misplaced_ca.dump()),
       no_agent,
       "No such file or directory (os error 2)",
       {"key ca, file (a URL, not repeated"},
       password},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server server(scratch, {{"--config", c.config}, c.env});
    EXPECT_EQ(server.wait_exit(), 1);
    const std::string err = server.err();
    const std::string out = server.out();
    EXPECT_EQ(err.rfind("Error: " + c.error, 0), 0u) << err;
    const auto got = stopped(err);
    EXPECT_TRUE(qor::apiserver::process::is_startup_message(got.error)) << err;
    const std::string lines = got.error + "\n" + got.detail.value_or("");
    for (const auto& part : c.place) EXPECT_NE(lines.find(part), std::string::npos) << err;
    if (c.secret) {
      for (const std::string& piece : {*c.secret, c.secret->substr(0, 6), c.secret->substr(6)}) {
        EXPECT_EQ(err.find(piece), std::string::npos) << err;
        EXPECT_EQ(out.find(piece), std::string::npos) << out;
      }
    }
  }
}

// A filter that lets no warning through (a level misspelt, read as a target
// name with everything else off) is named on standard error once, with the
// directive that did it, and the process serves all the same; a filter that
// lets warnings through says nothing.
TEST(ApiServerProcess, ALogFilterThatSilencesEveryWarningIsNamedAtStartUp) {
  Scratch scratch;
  const struct {
    std::string filter;
    std::string directive;  // empty: no line
  } cases[] = {
      {"verbose", "\"verbose\""},
      {"inf", "\"inf\""},
      {"off", "\"off\""},
      {"warn,qor_apiserver_process=info", ""},
      {"qor_apiserver_process", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    // A port of its own, since the listening event may be filtered out: the
    // process serves once it accepts there.
    int port = 0;
    {
      HeldPort probe;
      port = probe.port;
    }
    const std::string config =
        scratch.write("plain.json", plain_config("127.0.0.1:" + std::to_string(port)).dump());
    Server server(scratch, {{"--config", config},
                            {{"QOR_AGENT_CONFIG", std::nullopt},
                             {"QOR_LOG", c.filter},
                             {"QOR_LOG_FORMAT", std::nullopt}}});
    const auto until = Clock::now() + qor::testing::scaled(30s);
    bool serving = false;
    while (!serving && Clock::now() < until) {
      const int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<std::uint16_t>(port));
      serving = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      close(fd);
      if (!serving) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(serving) << server.err();
    // The line, when there is one, comes before the process serves.
    const std::string err = server.err();
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(), 0) << server.err();
    EXPECT_EQ(server.err(), err);
    if (c.directive.empty()) {
      EXPECT_EQ(err, "");
      continue;
    }
    std::vector<std::string> lines;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 1u) << err;
    EXPECT_EQ(lines[0].rfind("qor-apiserver: QOR_LOG=" + c.filter + " lets no warning", 0), 0u)
        << lines[0];
    EXPECT_NE(lines[0].find("directive " + c.directive), std::string::npos) << lines[0];
    // The filter is kept as it was given: nothing reaches the log.
    EXPECT_EQ(server.out(), "");
  }
}

}  // namespace
