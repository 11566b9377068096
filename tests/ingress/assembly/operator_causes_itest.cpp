// What an operator reads when a setting is wrong, through qor-apiserver with
// its ingress embedded: a coordinator link that cannot come up says why
// (record missing, a record of another epoch, Redis authentication refused, a coordinator
// certificate the configured CA does not sign, one that names another server), the agent store's
// Redis says why it is unusable (wrong password, a server that stopped answering) once per outage,
// the stop logs its start and its end, a template read shows no secret, and the metrics page passes
// promtool's check. The answers stay what they were.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "testing/command/child.hpp"
#include "testing/timeout/factor.hpp"
#include "tests/ingress/assembly/embedded_fixture.hpp"
#include "tests/ingress/assembly/own_servers.hpp"

namespace qor::ingress::assembly::testing {
namespace {

using namespace std::chrono_literals;
using apiserver::testing::process::parse_event;
using apiserver::testing::process::slurp;

// Every event of the process's output with `message`, parsed.
std::vector<json> events(const Server& server, const std::string& message) {
  std::vector<json> out;
  std::istringstream lines(server.out());
  for (std::string line; std::getline(lines, line);) {
    json event = parse_event(line);
    if (event.is_object() && event.value("message", "") == message) out.push_back(event);
  }
  return out;
}

class OperatorCausesTest : public EmbeddedIngressTest {
 protected:
  // The process's configuration with `control` merged into ingress_control.
  std::string config_with(const json& control) const {
    json config = json::parse(slurp(config_file()));
    config["ingress_control"].update(control);
    return scratch.write("apiserver-causes.json", config.dump());
  }
  Server::Options options_with(const json& control,
                               std::optional<std::string> agent = std::nullopt) const {
    Server::Options o = options(std::move(agent));
    o.args[1] = config_with(control);
    return o;
  }
  std::string agent_config(const std::string& redis_url) const {
    return scratch.write("agent.json", json{{"timeout_seconds", 10},
                                            {"embedded",
                                             {{"redis_url", redis_url},
                                              {"namespace", unique("causes-agent")},
                                              {"sandbox_network",
                                               {{"sandbox_cidrs", {"10.88.0.0/16"}},
                                                {"internal_cidrs", json::array()},
                                                {"public_egress", true},
                                                {"egress_allow", json::array()}}}}}}
                                           .dump());
  }
  // The status and body of one request through the TLS listener.
  std::pair<int, std::string> curl(const std::string& method, const std::string& path,
                                   const std::optional<std::string>& body = std::nullopt) const {
    static int n = 0;
    const std::string stem = fmt::format("{}/causes-curl-{}", scratch.dir(), n++);
    std::string command = fmt::format(
        "curl -sk --max-time {} -o '{}.body' -w '%{{http_code}}' -X {} "
        "-H 'Authorization: Bearer {}' ",
        qor::testing::scaled(60), stem, method, kKey);
    if (body) {
      command += fmt::format("-H 'content-type: application/json' --data-binary @'{}' ",
                             scratch.write(fmt::format("causes-body-{}.json", n), *body));
    }
    command += fmt::format("'https://127.0.0.1:{}{}'", tls, path);
    const int status = std::atoi(shell(command).c_str());
    return {status, slurp(stem + ".body")};
  }
  // Stops the process with SIGTERM and checks the stop's two log lines.
  void stop_and_check(Server& server) {
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(), 0) << server.err();
    const auto stopping = events(server, "qor-apiserver stopping");
    ASSERT_EQ(stopping.size(), 1u) << server.out();
    EXPECT_EQ(stopping[0]["level"], "INFO");
    EXPECT_EQ(stopping[0]["signal"], "SIGTERM");
    EXPECT_EQ(events(server, "qor-apiserver stopped").size(), 1u) << server.out();
  }
};

constexpr std::string_view kInterrupted =
    "Coordinator route subscription interrupted; retaining synchronized cache";

// Five broken links, five causes; the ingress stays not ready in each.
TEST_F(OperatorCausesTest, TheCoordinatorLinkSaysWhyItIsDown) {
  OwnRedis redis(scratch.dir(), "right-password");
  ASSERT_TRUE(redis.start());

  // A coordinator behind mutual TLS whose certificate the ingress's
  // configured CA does not sign (another authority issued it).
  qor::testing::TestPki other;
  const auto server_cert = pki.issue("localhost");
  const auto client_cert = other.issue("ingress");
  qor::testing::DevPlaneOptions tls_options;
  tls_options.tls =
      qor::testing::DevPlaneOptions::Tls{qor::testing::TestPki::read(other.ca_certificate()),
                                         qor::testing::TestPki::read(server_cert.certificate),
                                         qor::testing::TestPki::read(server_cert.private_key)};
  qor::testing::DevPlane tls_plane(std::move(tls_options));
  ASSERT_TRUE(tls_plane.start().has_value());
  const std::string tls_ns = unique("causes-tls");
  const auto tls_keys = discovery::keys(tls_ns).value();
  redis_cli(fmt::format("SET '{}' '{}'", tls_keys.first,
                        fmt::format(R"({{"schema":1,"epoch":{},"address":"https://{}"}})",
                                    tls_plane.epoch(), tls_plane.address())));
  redis_cli(fmt::format("HSET '{}' header '{}'", tls_keys.second,
                        fmt::format(R"({{"epoch":{}}})", tls_plane.epoch())));

  // A record and header that agree with each other but not with the running
  // coordinator: it started again with a new epoch and nobody wrote it anew.
  const std::string old_epoch_ns = unique("causes-old-epoch");
  const auto old_keys = discovery::keys(old_epoch_ns).value();
  redis_cli(fmt::format("SET '{}' '{}'", old_keys.first,
                        fmt::format(R"({{"schema":1,"epoch":{},"address":"http://{}"}})",
                                    plane->epoch() + 1, plane->address())));
  redis_cli(fmt::format("HSET '{}' header '{}'", old_keys.second,
                        fmt::format(R"({{"epoch":{}}})", plane->epoch() + 1)));

  struct Case {
    std::string name;
    json control;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"no discovery record", {{"namespace", unique("causes-empty")}}, "record missing"},
      {"a record of another epoch than the coordinator's",
       {{"namespace", old_epoch_ns}},
       "coordinator epoch differs from the record"},
      {"wrong Redis password",
       {{"redis_url", redis.url("wrong-password")}},
       "authentication refused"},
      {"coordinator certificate from another CA",
       {{"namespace", tls_ns},
        {"tls",
         {{"mode", "mtls"},
          {"ca", other.ca_certificate()},
          {"certificate", client_cert.certificate},
          {"private_key", client_cert.private_key},
          {"server_name", "localhost"},
          {"peers", {{"coordinator", server_cert.certificate}}}}}},
       "certificate not trusted by the configured CA"},
      // The right authority, but the certificate names another server: told
      // apart from the case above.
      {"coordinator certificate for another name",
       {{"namespace", tls_ns},
        {"tls",
         {{"mode", "mtls"},
          {"ca", pki.ca_certificate()},
          {"certificate", client_cert.certificate},
          {"private_key", client_cert.private_key},
          {"server_name", "wrong.example"},
          {"peers", {{"coordinator", server_cert.certificate}}}}}},
       "certificate does not match the server name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server server(scratch, options_with(c.control));
    ASSERT_GT(server.port(), 0) << server.err();
    // The first attempt logs its cause; the attempts after it, a refresh
    // interval apart (three in the second wait), meet the same cause and
    // add nothing.
    ASSERT_EQ(server.wait_for_events(std::string(kInterrupted), 1, qor::testing::scaled(30s)), 1u)
        << server.out();
    EXPECT_EQ(server.wait_for_events(std::string(kInterrupted), 2, qor::testing::scaled(3s)), 1u)
        << server.out();
    for (const auto& event : events(server, std::string(kInterrupted))) {
      EXPECT_EQ(event["level"], "WARN");
      EXPECT_EQ(event["cause"], c.cause) << event.dump();
    }
    // The answer is unchanged: not ready.
    EXPECT_EQ(status_of(http_get(health, "/readyz")), "HTTP/1.1 503 Service Unavailable");
    // No credential reaches the log.
    EXPECT_EQ(server.out().find("wrong-password"), std::string::npos);
    stop_and_check(server);
  }
}

// A link that was down says once that it is back, when the first snapshot
// of its new stream is applied; the ingress is then ready.
TEST_F(OperatorCausesTest, TheCoordinatorLinkSaysOnceThatItIsBack) {
  const std::string name_space = unique("causes-back");
  Server server(scratch, options_with({{"namespace", name_space}}));
  ASSERT_GT(server.port(), 0) << server.err();
  ASSERT_EQ(server.wait_for_events(std::string(kInterrupted), 1, qor::testing::scaled(30s)), 1u)
      << server.out();
  EXPECT_EQ(status_of(http_get(health, "/readyz")), "HTTP/1.1 503 Service Unavailable");
  const auto keys = discovery::keys(name_space).value();
  redis_cli(fmt::format("SET '{}' '{}'", keys.first,
                        fmt::format(R"({{"schema":1,"epoch":{},"address":"http://{}"}})",
                                    plane->epoch(), plane->address())));
  redis_cli(fmt::format("HSET '{}' header '{}'", keys.second,
                        fmt::format(R"({{"epoch":{}}})", plane->epoch())));
  ASSERT_TRUE(eventually_ready()) << server.out();
  ASSERT_EQ(server.wait_for_events("Coordinator route subscription restored", 1), 1u)
      << server.out();
  stop_and_check(server);
  const auto back = events(server, "Coordinator route subscription restored");
  ASSERT_EQ(back.size(), 1u) << server.out();
  EXPECT_EQ(back[0]["level"], "INFO");
}

// A wrong password in agent.json stops start-up with the same message as
// before, and the log says that authentication was refused, once.
TEST_F(OperatorCausesTest, AWrongAgentStorePasswordIsNamed) {
  OwnRedis redis(scratch.dir(), "right-password");
  ASSERT_TRUE(redis.start());
  Server server(scratch, options(agent_config(redis.url("wrong-password"))));
  EXPECT_EQ(server.wait_exit(), 1);
  EXPECT_NE(server.err().find("Error: Unavailable(\"Redis reconnect failed\")"), std::string::npos)
      << server.err();
  const auto failed = events(server, "Redis connection failed");
  ASSERT_EQ(failed.size(), 1u) << server.out();
  EXPECT_EQ(failed[0]["level"], "WARN");
  EXPECT_EQ(failed[0]["cause"], "authentication refused");
  EXPECT_EQ(failed[0]["redis"], "agent state");
  EXPECT_EQ(server.out().find("wrong-password"), std::string::npos);
}

// A Redis that stops answering (paused) or restarts under a running
// process: every request in the outage answers 503 as before, each cause is
// logged once however many requests meet it, and the recovery once.
TEST_F(OperatorCausesTest, AnAgentStoreOutageIsLoggedOnceWithItsCause) {
  struct Case {
    std::string name;
    bool restart;
    // The warnings by message, each with its cause.
    std::map<std::string, std::string> warnings;
    // One that may come besides them.
    std::optional<std::pair<std::string, std::string>> maybe;
  };
  const std::vector<Case> cases = {
      {"paused", false, {{"Redis connection dropped", "timed out"}}, std::nullopt},
      // Reconnects are refused until the server is back. The open connection
      // is usually known to be closed before the first command, but a
      // command may still meet its end.
      {"restarted",
       true,
       {{"Redis connection failed", "peer unreachable"}},
       std::pair<std::string, std::string>("Redis connection dropped", "connection lost")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OwnRedis redis(scratch.dir(), "right-password");
    ASSERT_TRUE(redis.start());
    Server server(scratch, options(agent_config(redis.url("right-password"))));
    ASSERT_GT(server.port(), 0) << server.err();
    // The ingress serves before its coordinator link is up, and a key cannot
    // be checked until then: the outage begins once the process is ready.
    ASSERT_TRUE(eventually_ready()) << server.err();
    const std::string path = "/api/agent/v2/templates/web/versions/v1";
    {
      const auto [status, body] = curl("GET", path);
      ASSERT_EQ(status, 404) << body << "\n" << server.out();
    }

    if (c.restart) {
      redis.kill();
    } else {
      redis.pause();
    }
    constexpr int kRequests = 4;
    for (int i = 0; i < kRequests; ++i) {
      const auto [status, body] = curl("GET", path);
      EXPECT_EQ(status, 503) << body;
      const auto value = json::parse(body, nullptr, false);
      ASSERT_TRUE(value.is_object()) << body;
      EXPECT_EQ(value["error"]["kind"], "unavailable") << body;
    }
    if (c.restart) {
      ASSERT_TRUE(redis.start());
    } else {
      redis.resume();
    }
    bool back = false;
    for (int i = 0; i < qor::testing::scaled(50) && !back; ++i) {
      back = curl("GET", path).first == 404;
      if (!back) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(back);
    ASSERT_EQ(server.wait_for_events("Redis connection restored", 1), 1u) << server.out();

    std::map<std::string, std::string> warned;
    for (const std::string message : {"Redis connection dropped", "Redis connection failed"}) {
      const auto found = events(server, message);
      EXPECT_LE(found.size(), 1u) << message << "\n" << server.out();
      for (const auto& e : found) {
        EXPECT_EQ(e["level"], "WARN");
        EXPECT_EQ(e["redis"], "agent state");
        warned[message] = e.value("cause", "");
      }
    }
    if (c.maybe && warned.contains(c.maybe->first)) {
      EXPECT_EQ(warned[c.maybe->first], c.maybe->second);
      warned.erase(c.maybe->first);
    }
    EXPECT_EQ(warned, c.warnings) << server.out();
    EXPECT_EQ(events(server, "Redis connection restored").size(), 1u);
    EXPECT_EQ(server.out().find("right-password"), std::string::npos);
    stop_and_check(server);
  }
}

// Every template read answer keeps its shape and shows no secret value; the
// metrics page of the same process passes promtool's check.
TEST_F(OperatorCausesTest, TemplateReadsWithholdSecretsAndMetricsPassPromtool) {
  Server server(scratch, options(agent_config(qor::testing::redis_url())));
  ASSERT_GT(server.port(), 0) << server.err();
  ASSERT_TRUE(eventually_ready()) << server.err();
  const std::string secret = "download-signing-secret-0123456789";
  const std::string api_key = "sk-workload-key-abcdef";
  const json published_template = {{"name", "assistant"},
                                   {"version", "1"},
                                   {"image", "registry.example/agent:1"},
                                   {"isolation_runtime", "runc"},
                                   {"env",
                                    {{"VORNIXBRUME_FILE_DOWNLOAD_SECRET", secret},
                                     {"MODEL_API_KEY", api_key},
                                     {"VORNIXBRUME_WORKSPACE", "/home/agent/workspace"}}},
                                   {"resources", {{"cpu_millis", 500}, {"memory_mib", 256}}},
                                   {"service", {{{"protocol", "http"}, {"port", 8080}}}}};
  const auto published = curl("POST", "/api/agent/v2/templates", published_template.dump());
  ASSERT_EQ(published.first, 200) << published.second;

  const auto read = curl("GET", "/api/agent/v2/templates/assistant/versions/1");
  ASSERT_EQ(read.first, 200) << read.second;
  EXPECT_EQ(read.second.find(secret), std::string::npos) << read.second;
  EXPECT_EQ(read.second.find(api_key), std::string::npos) << read.second;
  const auto value = json::parse(read.second, nullptr, false);
  ASSERT_TRUE(value.is_object()) << read.second;
  const json& env = value["template"]["env"];
  EXPECT_EQ(env["VORNIXBRUME_FILE_DOWNLOAD_SECRET"], "(withheld)");
  EXPECT_EQ(env["MODEL_API_KEY"], "(withheld)");
  EXPECT_EQ(env["VORNIXBRUME_WORKSPACE"], "/home/agent/workspace");
  EXPECT_EQ(value["template"]["name"], "assistant");

  const std::string page = http_get(health, "/metrics");
  ASSERT_EQ(status_of(page), "HTTP/1.1 200 OK");
  const std::string file = scratch.write("metrics.txt", body_of(page));
  ASSERT_STRNE(QOR_PROMTOOL, "") << "promtool is missing: run scripts/setup (package prometheus)";
  const std::string report =
      shell(fmt::format("{} check metrics < '{}' 2>&1; echo $?", QOR_PROMTOOL, file));
  EXPECT_EQ(report, "0\n");
  stop_and_check(server);
}

// A publish answers its template as a read does, secrets withheld; a
// template read back and published again with a secret still withheld is
// refused as invalid (400, kind "invalid") and stores nothing, whatever
// version it names; once every secret is given again it is published.
TEST_F(OperatorCausesTest, APublishWithholdsSecretsAndRefusesTheWithheldMarkAsASecret) {
  Server server(scratch, options(agent_config(qor::testing::redis_url())));
  ASSERT_GT(server.port(), 0) << server.err();
  ASSERT_TRUE(eventually_ready()) << server.err();
  const std::string secret = "download-signing-secret-0123456789";
  const std::string api_key = "sk-workload-key-abcdef";
  const json first = {{"name", "assistant"},
                      {"version", "1"},
                      {"image", "registry.example/agent:1"},
                      {"isolation_runtime", "runc"},
                      {"env",
                       {{"VORNIXBRUME_FILE_DOWNLOAD_SECRET", secret},
                        {"MODEL_API_KEY", api_key},
                        {"VORNIXBRUME_WORKSPACE", "/home/agent/workspace"}}},
                      {"resources", {{"cpu_millis", 500}, {"memory_mib", 256}}},
                      {"service", {{{"protocol", "http"}, {"port", 8080}}}}};
  const auto published = curl("POST", "/api/agent/v2/templates", first.dump());
  ASSERT_EQ(published.first, 200) << published.second;
  EXPECT_EQ(published.second.find(secret), std::string::npos) << published.second;
  EXPECT_EQ(published.second.find(api_key), std::string::npos) << published.second;
  const auto answer = json::parse(published.second, nullptr, false);
  ASSERT_TRUE(answer.is_object()) << published.second;
  json expected = first;
  expected["env"]["VORNIXBRUME_FILE_DOWNLOAD_SECRET"] = "(withheld)";
  expected["env"]["MODEL_API_KEY"] = "(withheld)";
  EXPECT_EQ(answer["template"]["env"], expected["env"]);
  EXPECT_EQ(answer["template"]["name"], "assistant");

  const auto read = curl("GET", "/api/agent/v2/templates/assistant/versions/1");
  ASSERT_EQ(read.first, 200) << read.second;
  const json read_back = json::parse(read.second, nullptr, false)["template"];
  ASSERT_TRUE(read_back.is_object()) << read.second;

  const struct {
    const char* name;
    const char* version;
    std::vector<std::pair<std::string, std::string>> restored;  // variable, its secret
    int status;
    const char* named;  // the variable the refusal names
  } cases[] = {
      {"as read", "1", {}, 400, "MODEL_API_KEY"},
      {"as read, a new version", "2", {}, 400, "MODEL_API_KEY"},
      {"one secret given again",
       "2",
       {{"MODEL_API_KEY", api_key}},
       400,
       "VORNIXBRUME_FILE_DOWNLOAD_SECRET"},
      {"every secret given again",
       "2",
       {{"MODEL_API_KEY", api_key}, {"VORNIXBRUME_FILE_DOWNLOAD_SECRET", secret}},
       200,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json body = read_back;
    body["version"] = c.version;
    for (const auto& [variable, value] : c.restored) body["env"][variable] = value;
    const auto [status, text] = curl("POST", "/api/agent/v2/templates", body.dump());
    EXPECT_EQ(status, c.status) << text;
    if (c.status != 400) continue;
    const auto refusal = json::parse(text, nullptr, false);
    ASSERT_TRUE(refusal.is_object()) << text;
    EXPECT_EQ(refusal["code"], 400);
    EXPECT_EQ(refusal["error"]["kind"], "invalid");
    EXPECT_NE(refusal["message"].get<std::string>().find(c.named), std::string::npos) << text;
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
    EXPECT_EQ(text.find(api_key), std::string::npos) << text;
    if (std::string(c.version) == "2") {
      EXPECT_EQ(curl("GET", "/api/agent/v2/templates/assistant/versions/2").first, 404)
          << "a refused publish stored its template";
    }
  }
  // What the last case stored is the secrets themselves: a republish of the
  // same body is the identical one a publish accepts.
  json again = read_back;
  again["version"] = "2";
  again["env"]["MODEL_API_KEY"] = api_key;
  again["env"]["VORNIXBRUME_FILE_DOWNLOAD_SECRET"] = secret;
  EXPECT_EQ(curl("POST", "/api/agent/v2/templates", again.dump()).first, 200);
  again["env"]["MODEL_API_KEY"] = "another-key";
  EXPECT_EQ(curl("POST", "/api/agent/v2/templates", again.dump()).first, 409);
  stop_and_check(server);
}

}  // namespace
}  // namespace qor::ingress::assembly::testing
