// The real qor-apiserver process with its embedded ingress, the development
// control plane with its node relay and the test Redis, driven from outside
// as a user would: the agent API configured by the assembly from
// QOR_AGENT_CONFIG activates a binding's environment through the API
// server's own environment service, managed access reaches that
// environment's service over HTTP and WebSocket, and deleting the binding
// deletes the environment; a paused environment is woken by the assembly's
// route resolver when a request arrives for it.

#include <boost/asio/connect.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cctype>
#include <cstdlib>
#include <map>

#include "testing/timeout/factor.hpp"
#include "tests/ingress/assembly/embedded_fixture.hpp"

namespace qor::ingress::assembly::testing {
namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

// States of the development plane's environments.
constexpr int kRunning = 3;
constexpr int kDeleted = 5;
constexpr int kPaused = 8;

struct Answer {
  int status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names, last value
  json json_body() const { return json::parse(body, nullptr, false); }
};

class AgentProcessTest : public EmbeddedIngressTest {
 protected:
  // The agent configuration of the embedded activator on its own namespace.
  std::string agent_config() const {
    return scratch.write("agent.json", json{{"timeout_seconds", 60},
                                            {"embedded",
                                             {{"redis_url", qor::testing::redis_url()},
                                              {"namespace", agent_ns},
                                              {"sandbox_network",
                                               {{"sandbox_cidrs", {"10.88.0.0/16"}},
                                                {"internal_cidrs", json::array()},
                                                {"public_egress", true},
                                                {"egress_allow", json::array()}}}}}}
                                           .dump());
  }

  // curl with the tenant's key: `base` is "https://127.0.0.1:{tls}" or the API.
  Answer curl(const std::string& method, const std::string& url,
              std::optional<std::string> body = std::nullopt, const std::string& extra = "") const {
    static int n = 0;
    const std::string stem = fmt::format("{}/curl-{}", scratch.dir(), n++);
    std::string command = fmt::format(
        "curl -sk --max-time {4} -o '{0}.body' -D '{0}.head' -w '%{{http_code}}' -X {1} "
        "-H 'Authorization: Bearer {2}' {3} ",
        stem, method, kKey, extra, qor::testing::scaled(60));
    if (body) {
      command += fmt::format("-H 'content-type: application/json' --data-binary @'{}' ",
                             scratch.write(fmt::format("curl-{}.json", n), *body));
    }
    command += "'" + url + "'";
    Answer out;
    const std::string code = shell(command);
    out.status = std::atoi(code.c_str());
    out.body = apiserver::testing::process::slurp(stem + ".body");
    std::istringstream head(apiserver::testing::process::slurp(stem + ".head"));
    for (std::string line; std::getline(head, line);) {
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
      while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
      out.headers[name] = value;
    }
    return out;
  }
  std::string ingress_url(const std::string& path) const {
    return fmt::format("https://127.0.0.1:{}{}", tls, path);
  }

  std::optional<qor::testing::EnvironmentView> environment(const std::string& id) const {
    for (const auto& e : plane->environments()) {
      if (e.id == id) return e;
    }
    return std::nullopt;
  }
  template <class Condition>
  static bool eventually(Condition condition) {
    const auto until = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < until) {
      if (condition()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return condition();
  }

  // One message through a WebSocket opened on the ingress's TLS listener.
  std::string echo_over_websocket(const std::string& target, const std::string& message,
                                  std::string* binding_id) const {
    asio::io_context io;
    asio::ssl::context client(asio::ssl::context::tls_client);
    client.load_verify_file(pki.ca_certificate());
    client.set_verify_mode(asio::ssl::verify_peer);
    websocket::stream<asio::ssl::stream<tcp::socket>> ws(io, client);
    boost::system::error_code ec;
    boost::beast::get_lowest_layer(ws).connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), tls), ec);
    if (ec) return "connect: " + ec.message();
    SSL_set_tlsext_host_name(ws.next_layer().native_handle(), "localhost");
    ws.next_layer().set_verify_callback(asio::ssl::host_name_verification("localhost"));
    ws.next_layer().handshake(asio::ssl::stream_base::client, ec);
    if (ec) return "TLS: " + ec.message();
    ws.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
      request.set("authorization", fmt::format("Bearer {}", kKey));
    }));
    websocket::response_type switched;
    ws.handshake(switched, "localhost", target, ec);
    if (ec) return "upgrade: " + ec.message();
    *binding_id = std::string(switched["x-qor-binding-id"]);
    ws.write(asio::buffer(message), ec);
    if (ec) return "write: " + ec.message();
    boost::beast::flat_buffer buffer;
    ws.read(buffer, ec);
    if (ec) return "read: " + ec.message();
    ws.close(websocket::close_code::normal, ec);
    return boost::beast::buffers_to_string(buffer.data());
  }

  std::string agent_ns = unique("agents");
};

constexpr std::string_view kTemplate =
    R"({"name":"smoke","version":"1","image":"registry.example/agent:1",)"
    R"("isolation_runtime":"runc","resources":{"cpu_millis":500,"memory_mib":256},)"
    R"("service":[{"protocol":"http","port":8080},{"protocol":"ws","port":8080}]})";

TEST_F(AgentProcessTest, ABindingIsActivatedReachedAndDeletedThroughTheProcess) {
  Server server(scratch, options(agent_config()));
  const int api = server.port();
  ASSERT_GT(api, 0) << server.err();
  ASSERT_TRUE(eventually_ready()) << server.err();

  auto published = curl("POST", ingress_url("/api/agent/v2/templates"), std::string(kTemplate));
  ASSERT_EQ(published.status, 200) << published.body;
  EXPECT_EQ(published.json_body()["template"]["name"], "smoke");

  // The first resolve makes the binding and activates its environment
  // through this process's environment service and the control plane.
  const std::string binding = ingress_url("/api/agent/v2/templates/smoke/versions/1/bindings/b1");
  auto resolved = curl("POST", binding + "/resolve", R"({"protocol":"http"})");
  ASSERT_EQ(resolved.status, 200) << resolved.body << "\n" << server.err();
  const std::string id = resolved.json_body().value("environment_id", "");
  ASSERT_EQ(id.rfind("qor-", 0), 0U) << resolved.body;
  EXPECT_EQ(resolved.json_body(),
            json({{"environment_id", id}, {"port", 8080}, {"protocol", "http"}}));
  auto running = environment(id);
  ASSERT_TRUE(running);
  EXPECT_EQ(running->state, kRunning);
  EXPECT_EQ(running->tenant_id, "tenant-a");
  EXPECT_EQ(plane->create_calls(), 1U);

  // Again, from the activation cache and past it: the same environment,
  // read back through the management API's instance view.
  for (const char* body : {R"({"protocol":"http"})", R"({"protocol":"http","bypasscache":true})"}) {
    auto again = curl("POST", binding + "/resolve", std::string(body));
    ASSERT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(again.json_body()["environment_id"], id);
  }
  EXPECT_EQ(plane->create_calls(), 1U);
  auto stored = curl("GET", binding);
  ASSERT_EQ(stored.status, 200) << stored.body;
  EXPECT_EQ(stored.json_body()["binding"]["environment_id"], id);
  auto listed = curl("GET", ingress_url("/api/agent/v2/templates/smoke/versions/1/bindings"));
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(listed.json_body()["bindings"].size(), 1U);

  // Managed access reaches the environment's service over HTTP ...
  const std::string urn = "urn:qor:binding:smoke:1:b1";
  Answer reached;
  EXPECT_TRUE(eventually([&] {
    reached = curl("GET", ingress_url("/agent/http/hello?target=" + urn));
    return reached.status == 200;
  })) << reached.status
      << " " << reached.body;
  EXPECT_EQ(reached.body, "environment " + id + "\n");
  EXPECT_EQ(reached.headers["x-qor-binding-id"], "b1");
  EXPECT_EQ(reached.headers["x-qor-binding-urn"], urn);
  // ... and over WebSocket, to the environment's echo at "/echo".
  std::string echoed_by;
  EXPECT_EQ(echo_over_websocket("/agent/ws/echo?target=" + urn, "over the binding", &echoed_by),
            "over the binding");
  EXPECT_EQ(echoed_by, "b1");
  EXPECT_EQ(plane->create_calls(), 1U);

  // Deleting the binding deletes its environment.
  auto deleted = curl("DELETE", binding);
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(deleted.body, R"({"status":"deleted"})");
  EXPECT_EQ(curl("GET", binding).status, 404);
  EXPECT_TRUE(eventually([&] {
    auto seen = environment(id);
    return !seen || seen->state == kDeleted;
  })) << "state "
      << environment(id).value_or(qor::testing::EnvironmentView{}).state;

  server.signal(SIGTERM);
  EXPECT_EQ(server.wait_exit(), 0) << server.err();
}

// A paused environment is routed no longer; a request for it wakes it
// through the assembly's route resolver and the coordinator.
TEST_F(AgentProcessTest, APausedEnvironmentIsWokenByARequestThroughTheIngress) {
  Server server(scratch, options());
  const int api = server.port();
  ASSERT_GT(api, 0) << server.err();
  ASSERT_TRUE(eventually_ready()) << server.err();
  const std::string api_url =
      fmt::format("http://127.0.0.1:{}/api/environment/v1/environments", api);

  auto created = curl("POST", api_url, R"({"name":"sleepy","image":"registry.example/app:1"})",
                      "-H 'x-qor-request-id: create-sleepy'");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = "default-sleepy";
  const std::string url = ingress_url("/" + id + "/8080/");
  Answer answer;
  EXPECT_TRUE(eventually([&] {
    answer = curl("GET", url);
    return answer.status == 200;
  })) << answer.status
      << " " << answer.body;
  EXPECT_EQ(answer.body, "environment " + id + "\n");

  auto paused = curl("POST", api_url + "/" + id + "/pause", std::nullopt,
                     "-H 'x-qor-request-id: pause-sleepy'");
  ASSERT_EQ(paused.status, 200) << paused.body;
  ASSERT_TRUE(eventually([&] { return environment(id) && environment(id)->state == kPaused; }));

  auto woken = curl("GET", url);
  EXPECT_EQ(woken.status, 200) << woken.body << "\n" << server.err();
  EXPECT_EQ(woken.body, "environment " + id + "\n");
  EXPECT_EQ(environment(id)->state, kRunning);

  server.signal(SIGTERM);
  EXPECT_EQ(server.wait_exit(), 0) << server.err();
}

}  // namespace
}  // namespace qor::ingress::assembly::testing
