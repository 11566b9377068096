// Deeply nested bodies against the real qor-apiserver with its embedded
// ingress and activator (development control plane with its node relay, test
// Redis): every body-taking route of the management API and of the ingress's
// agent API answers a body of 400,000 nested arrays with its 4xx, and the
// process goes on serving.

#include "testing/command/run_command.hpp"
#include "testing/timeout/factor.hpp"
#include "tests/ingress/assembly/embedded_fixture.hpp"

namespace {

using namespace qor::apiserver::testing::process;
using qor::ingress::assembly::testing::kKey;
using qor::ingress::assembly::testing::unique;
constexpr std::size_t kDeep = 400000;

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

struct Reply {
  int status = 0;  // 0: no answer
  json body;       // discarded when not JSON
  std::string text;
};

class DeepBodyTest : public qor::ingress::assembly::testing::EmbeddedIngressTest {
 protected:
  // The embedded activator on the test Redis, so the agent API serves too.
  Server::Options options_with_agent() {
    const json agent{{"timeout_seconds", 30},
                     {"embedded",
                      {{"redis_url", qor::testing::redis_url()},
                       {"namespace", unique("deep-agent")},
                       {"sandbox_network",
                        {{"sandbox_cidrs", {"10.0.0.0/8"}},
                         {"internal_cidrs", json::array()},
                         {"public_egress", false},
                         {"egress_allow", json::array()}}}}}};
    return options(scratch.write("agent.json", agent.dump()));
  }

  // One request through curl; `body_file` empty sends no body.
  Reply send(const std::string& method, const std::string& url, const std::string& body_file,
             const std::vector<std::string>& headers = {}) const {
    const std::string out = scratch.dir() + "/" + unique("answer");
    std::string command = fmt::format(
        "curl -sS -k --max-time {} -o {} -w '%{{http_code}}' -X {} -H 'Expect:' "
        "-H 'Authorization: Bearer {}' -H 'content-type: application/json'",
        qor::testing::scaled(120), out, method, kKey);
    for (const auto& h : headers) command += " -H " + shell_quote(h);
    if (!body_file.empty()) command += " --data-binary @" + body_file;
    command += " " + shell_quote(url);
    auto ran = qor::testing::run_command(command + " 2>/dev/null");
    Reply reply;
    try {
      reply.status = std::stoi(ran.output);
    } catch (...) {
      reply.status = 0;
    }
    reply.text = slurp(out);
    reply.body = json::parse(reply.text, nullptr, false);
    return reply;
  }

  // Creates an environment through the management API; its id, or "".
  std::string create_environment(const std::string& api) const {
    const std::string body =
        scratch.write("create.json", R"({"name":"web","image":"registry.example/app:1"})");
    const auto created = send("POST", api + "/api/environment/v1/environments", body);
    if (created.status != 200 || !created.body.is_object()) {
      ADD_FAILURE() << created.status << " " << created.text;
      return {};
    }
    // The operation envelope carries the result as Base64 in "data".
    const std::string data = created.body.value("data", "");
    const auto decoded =
        qor::testing::run_command("printf '%s' " + shell_quote(data) + " | base64 -d");
    const auto result = json::parse(decoded.output, nullptr, false);
    if (!result.is_object()) {
      ADD_FAILURE() << created.text;
      return {};
    }
    return result.value("environmentId", "");
  }
};

TEST_F(DeepBodyTest, EveryBodyTakingRouteRefusesADeepBodyAndTheProcessServesOn) {
  Server server(scratch, options_with_agent());
  const int api_port = server.port();
  ASSERT_GT(api_port, 0) << server.err();
  // The agent API checks keys through the coordinator link, which comes up
  // after the ingress serves.
  ASSERT_TRUE(eventually_ready()) << server.err();
  const std::string api = fmt::format("http://127.0.0.1:{}", api_port);
  const std::string ingress = fmt::format("https://127.0.0.1:{}", tls);

  // 800,000 bytes: under the 1 MiB body limit of both APIs.
  const std::string deep = scratch.write("deep.json", nested(kDeep));
  // Under the 8 KiB limit of the key administration bodies.
  const std::string deep_small = scratch.write("deep-small.json", nested(4000));

  struct Route {
    std::string method;
    std::string url;
    std::string body;
    int status;
    std::string message;  // the management envelope's message, or the agent error's
    std::vector<std::string> headers = {};
  };
  // The lifecycle routes address the caller's own environment, so that a
  // body the reader let through would reach the operations executor, which
  // keeps and compares it.
  const std::string id = create_environment(api);
  ASSERT_FALSE(id.empty());
  const std::string env = api + "/api/environment/v1/environments/" + id;
  const std::string legacy = api + "/api/environment/" + id;
  const std::string agent = ingress + "/api/agent/v2/templates";
  const std::string bad = "invalid JSON request";
  const std::string bad_agent = "invalid managed request JSON";
  const std::vector<Route> routes = {
      {"POST", api + "/api/environment/v1/environments", deep, 400, bad},
      {"POST", api + "/api/environment/create", deep, 400, bad},
      {"POST", env + "/reload", deep, 400, bad, {"x-qor-request-id: reload-1"}},
      {"POST", env + "/pause", deep, 400, bad, {"x-qor-request-id: pause-1"}},
      {"POST", env + "/resume", deep, 400, bad, {"x-qor-request-id: resume-1"}},
      {"POST", env + "/snapshots", deep, 400, bad, {"x-qor-request-id: snapshot-1"}},
      {"POST", env + "/invoke", deep, 400, bad},
      {"PUT", env + "/network", deep, 400, bad, {"x-qor-request-id: network-1"}},
      {"DELETE", env, deep, 400, bad, {"x-qor-request-id: delete-1"}},
      {"POST", legacy + "/reload", deep, 400, bad, {"x-qor-request-id: reload-2"}},
      {"DELETE", legacy, deep, 400, bad, {"x-qor-request-id: delete-2"}},
      {"GET", api + "/api/environment/v1/snapshots", deep, 400, bad},
      {"POST", api + "/api/environment/v1/snapshots", deep, 400, bad},
      {"DELETE",
       api + "/api/environment/v1/snapshots/s1",
       deep,
       400,
       bad,
       {"x-qor-request-id: snapshot-2"}},
      {"GET", env, deep, 400, bad},
      {"POST", api + "/api/admin/v1/keys", deep, 413, "request body too large"},
      {"POST", api + "/api/admin/v1/keys", deep_small, 400, bad},
      {"PUT", api + "/api/admin/v1/keys/k1", deep_small, 400, bad},
      {"POST", agent, deep, 400, bad_agent},
      {"POST", agent + "/t1/versions/v1/bindings/b1/resolve", deep, 400, bad_agent},
  };
  for (const auto& r : routes) {
    SCOPED_TRACE(r.method + " " + r.url + " " + r.body);
    const auto answer = send(r.method, r.url, r.body, r.headers);
    EXPECT_EQ(answer.status, r.status) << answer.text;
    // The agent API's error answer carries the agent error under "error";
    // the management envelope has its message at the top.
    std::string message;
    if (answer.body.is_object()) {
      message = r.url.starts_with(ingress) ? answer.body["error"].value("message", "")
                                           : answer.body.value("message", "");
    }
    EXPECT_EQ(message, r.message) << answer.text;
    ASSERT_TRUE(server.running()) << server.err();
    // The next request of both APIs is served.
    EXPECT_EQ(send("GET", api + "/api/environment/v1/capabilities", "").status, 200);
    EXPECT_EQ(send("GET", agent + "/t1/versions/v1", "").status, 404);
  }

  // Nesting up to the limit still reaches the executor: a reload with a
  // body 128 levels deep is answered by the operation, and its repetition
  // with the same request id is compared with the kept body.
  const std::string limit = scratch.write("limit.json", nested(128));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const auto reached = send("POST", env + "/reload", limit, {"x-qor-request-id: reload-3"});
    EXPECT_NE(reached.status, 0);
    EXPECT_NE(reached.body.value("message", ""), bad) << reached.text;
    ASSERT_TRUE(server.running()) << server.err();
  }

  ASSERT_TRUE(server.running()) << server.err();
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait_exit(), 0) << server.err();
}

}  // namespace
