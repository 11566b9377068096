// qor-apiserver with its ingress embedded, against the development control
// plane (with its node relay) found through a discovery record in the test
// Redis: the ingress is assembled and serves, its health listener answers,
// environments are reached through it, and SIGTERM drains it.

#include "tests/ingress/assembly/embedded_fixture.hpp"

namespace qor::ingress::assembly::testing {
namespace {

TEST_F(EmbeddedIngressTest, ServesHealthReadinessAndMetricsAndDrainsOnSigterm) {
  Server server(scratch, options());
  auto serving = server.wait_for_event("Data Plane Ingress serving");
  ASSERT_TRUE(serving) << server.err();
  EXPECT_EQ((*serving)["level"], "INFO");
  EXPECT_EQ((*serving)["tls"], fmt::format("127.0.0.1:{}", tls));
  EXPECT_EQ((*serving)["plain"], fmt::format("127.0.0.1:{}", plain));
  EXPECT_EQ((*serving)["health"], fmt::format("127.0.0.1:{}", health));
  ASSERT_GT(server.port(), 0) << server.err();
  EXPECT_TRUE(server.wait_for_event("embedded Ingress FD limit configured"));

  EXPECT_EQ(status_of(http_get(health, "/healthz")), "HTTP/1.1 200 OK");
  // Ready once the coordinator's first route snapshot is applied.
  EXPECT_TRUE(eventually_ready());
  const std::string metrics = http_get(health, "/metrics");
  ASSERT_EQ(status_of(metrics), "HTTP/1.1 200 OK") << metrics;
  const std::string page = body_of(metrics);
  EXPECT_NE(page.find("# TYPE"), std::string::npos) << page;

  // promtool reads the live page; it reports nothing but missing help texts.
  const std::string in = pki.write("metrics.txt", page);
  const std::string report_path = in + ".out";
  const int status =
      std::system(fmt::format("promtool check metrics < '{}' > '{}' 2>&1", in, report_path).c_str());
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_NE(WEXITSTATUS(status), 127) << "promtool is missing: run scripts/setup";
  const std::string report = qor::testing::TestPki::read(report_path);
  EXPECT_NE(WEXITSTATUS(status), 1) << report;  // 1: the page did not parse
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) {
      EXPECT_NE(line.find("no help text"), std::string::npos) << line;
    }
  }

  // A client with a keep-alive connection open on the plain listener does
  // not hold the process up: it is closed by the drain.
  const int idle = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(plain);
  ASSERT_EQ(::connect(idle, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

  server.signal(SIGTERM);
  EXPECT_EQ(server.wait_exit(), 0) << server.err();
  EXPECT_EQ(server.err(), "");
  ::close(idle);
  for (auto port : {tls, plain, health}) EXPECT_TRUE(port_free(port)) << port;
}

TEST_F(EmbeddedIngressTest, EmbeddedActivatorSetsItsSchemaMarkerAndRefusesAnother) {
  const std::string agent_ns = unique("agent");
  const std::string marker_key = fmt::format("qor:v2:{}:schema", agent_ns);
  const std::string agent = scratch.write(
      "agent.json",
      json{{"timeout_seconds", 30},
           {"embedded",
            {{"redis_url", qor::testing::redis_url()},
             {"namespace", agent_ns},
             {"sandbox_network",
              {{"sandbox_cidrs", {"10.0.0.0/8"}},
               {"internal_cidrs", json::array()},
               {"public_egress", false},
               {"egress_allow", json::array()}}}}}}
          .dump());

  // A fresh store gets the marker; the next start finds it and goes on.
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    Server server(scratch, options(agent));
    ASSERT_TRUE(server.wait_for_event("Data Plane Ingress serving")) << server.err();
    EXPECT_EQ(redis_cli("GET '" + marker_key + "'"), "binding-index-v1");
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(), 0) << server.err();
  }

  // A store of another layout is never written and the process does not start.
  redis_cli("SET '" + marker_key + "' other-layout");
  Server refused(scratch, options(agent));
  EXPECT_EQ(refused.wait_exit(), 1);
  // The agent error's display: its kind, then the message in parentheses.
  const std::string err = refused.err();
  EXPECT_EQ(err.rfind("Error: Invalid(", 0), 0u) << err;
  EXPECT_NE(err.find("Agent state schema initialization conflict"), std::string::npos) << err;
  EXPECT_EQ(redis_cli("GET '" + marker_key + "'"), "other-layout");
  EXPECT_EQ(refused.out().find("qor-apiserver listening"), std::string::npos);
  for (auto port : {tls, plain, health}) EXPECT_TRUE(port_free(port)) << port;
}

TEST_F(EmbeddedIngressTest, ProxiesToAnEnvironmentCreatedThroughTheManagementApi) {
  auto opts = options();
  opts.env["QOR_DATA_PLANE_INGRESS_DRAIN_TIMEOUT_SEC"] = "20";
  Server server(scratch, opts);
  const int api = server.port();
  ASSERT_GT(api, 0) << server.err();
  ASSERT_TRUE(eventually_ready());
  const std::string auth = fmt::format("-H 'Authorization: Bearer {}'", kKey);

  // Created through the management API; its environment id is in the
  // operation envelope's Base64 data.
  const std::string created = shell(fmt::format(
      "curl -sS --max-time 60 {} -H 'content-type: application/json' "
      "-d '{{\"name\":\"web\",\"image\":\"registry.example/app:1\"}}' "
      "http://127.0.0.1:{}/api/environment/v1/environments"
      " | sed -n 's/.*\"data\":\"\\([A-Za-z0-9+\\/=]*\\)\".*/\\1/p' | base64 -d",
      auth, api));
  auto result = json::parse(created, nullptr, false);
  ASSERT_TRUE(result.is_object()) << created;
  const std::string id = result.value("environmentId", "");
  ASSERT_FALSE(id.empty()) << created;

  // Reached through the ingress's TLS listener once its route has arrived.
  const std::string url = fmt::format("https://127.0.0.1:{}/{}/8080", tls, id);
  std::string answer;
  const auto until = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < until) {
    answer = shell(fmt::format("curl -sk --max-time 10 {} {}/", auth, url));
    if (answer == "environment " + id + "\n") break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(answer, "environment " + id + "\n");

  // A request still uploading when SIGTERM arrives is carried to its end:
  // 96 KiB at 32 KiB/s, echoed back by the environment.
  std::string body(96 * 1024, 'x');
  for (std::size_t i = 0; i < body.size(); i += 61) body[i] = static_cast<char>('a' + i % 26);
  const std::string in = scratch.write("upload.bin", body);
  const std::string out = scratch.dir() + "/echoed.bin";
  FILE* upload = ::popen(fmt::format("curl -sk --max-time 60 {} -H 'Expect:' --limit-rate 32K "
                                     "--data-binary @{} -o {} -w '%{{http_code}}' {}/body",
                                     auth, in, out, url)
                             .c_str(),
                         "r");
  ASSERT_NE(upload, nullptr);
  std::this_thread::sleep_for(1s);
  server.signal(SIGTERM);
  std::string status;
  char buf[64];
  while (std::fgets(buf, sizeof buf, upload) != nullptr) status += buf;
  ::pclose(upload);
  EXPECT_EQ(status, "200");
  const std::string echoed = qor::testing::TestPki::read(out);
  EXPECT_TRUE(echoed == body) << "echoed " << echoed.size() << " bytes: " << echoed.substr(0, 80);
  EXPECT_EQ(server.wait_exit(), 0) << server.err();
}

}  // namespace
}  // namespace qor::ingress::assembly::testing
