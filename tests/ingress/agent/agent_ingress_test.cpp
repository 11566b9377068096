// The agent API and managed agent access through a test-built ingress on
// loopback, driven by curl: the embedded activator over the agent state in
// the test Redis, its environments created through this process's
// environment service and the development control plane, whose node relay
// serves a small HTTP service per environment.

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/ssl.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fstream>
#include <map>
#include <set>

#include "agent/core/template_version.hpp"
#include "apiserver/api/views.hpp"
#include "apiserver/environment/create_dispatch.hpp"
#include "apiserver/operations/operations.hpp"
#include "apiserver/process/environment_application.hpp"
#include "ingress/agent/access.hpp"
#include "ingress/agent/install.hpp"
#include "ingress/server/listeners.hpp"
#include "ingress/to_environment/install.hpp"
#include "net/http1/server.hpp"
#include "testing/certs/certs.hpp"
#include "testing/devplane/devplane.hpp"
#include "testing/timeout/factor.hpp"
#include "tests/agent/api/request_peer.hpp"
#include "tests/apiserver/clients/clients_fixture.hpp"
#include "tests/apiserver/clients/clients_peer.hpp"
#include "tests/ingress/common/listen.hpp"
#include "tests/ingress/common/plane_fixture.hpp"
#include "transport/tls.hpp"

namespace qor::ingress::agent {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using coordinator::testing::CoordinatorFixture;
using coordinator::testing::kWait;
using nlohmann::json;
namespace api = qor::apiserver;

// The two keys stand for two tenants, so that one can be shown not to see what the other has
// published or bound.
constexpr std::string_view kKeyA = "agent-key-tenant-a-0123456789abcdefghij";
constexpr std::string_view kKeyB = "agent-key-tenant-b-0123456789abcdefghij";
// The one declared service is HTTP on port 8080. That is where the 8080 in later expectations
// comes from when a request names no port.
constexpr std::string_view kTemplate =
    R"({"name":"coder","version":"1","image":"registry.local/coder:1","isolation_runtime":"runc",)"
    R"("env":{"MODEL_NAME":"small"},"resources":{"cpu_millis":500,"memory_mib":256},)"
    R"("service":[{"protocol":"http","port":8080}]})";

// The defaults, exit code -1 and status 0, cannot be mistaken for an answered request.
struct CurlResult {
  int exit_code = -1;
  int status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names, last value

  // With exceptions turned off, a body that is not JSON gives a discarded value, so a plain-text
  // answer fails an assertion instead of throwing out of the test.
  json json_body() const { return json::parse(body, nullptr, false); }
  // A missing header and an empty one both give an empty string. The tests use this to assert that
  // a header is absent.
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct Listeners {
  std::uint16_t tls = 0, plain = 0;
  test_support::ListenerTasks tasks;
};

// Wraps the result in an optional, which can be default constructed even where T cannot. Callers
// therefore remove one extra layer with `*` before they see the operation's own result; exceptions
// pass through unchanged.
template <class T>
asio::awaitable<std::optional<T>> optional_of(asio::awaitable<T> op) {
  std::optional<T> out(co_await std::move(op));
  co_return out;
}

// Each test builds what it needs on top of SetUp: build_agent_api first, then make_ingress, which
// hands the stored API to the ingress, then start, which opens the ports that curl uses. A test
// that skips build_agent_api leaves the API null.
class AgentIngressTest : public test_support::PlaneFixture {
 protected:
  void SetUp() override {
    CoordinatorFixture::SetUp();
    start_plane(kKeyA, kKeyB);
    // A fatal assertion inside start_plane returns from that function alone. Without this check,
    // set-up would go on and use a plane that did not start.
    if (HasFatalFailure()) return;

    // This process's environment service over the development plane.
    auto client_settings = api::testing::network_settings("http://" + dev->address());
    // Watches run in the background from here on, which is why TearDown has to wait for their
    // tasks to finish.
    client_settings.start_watches = true;
    client_settings.watch_pause = std::chrono::milliseconds(100);
    auto made = api::clients::Clients::make(ioc.get_executor(), std::move(client_settings));
    ASSERT_TRUE(made.has_value()) << made.error().display();
    clients = *made;
    api::environment::EnvironmentService::Parts parts;
    // The create link and the operations share one set of clients, so both talk to the same
    // development plane.
    parts.link = api::environment::clients_create_link(clients);
    parts.operations = std::make_shared<api::operations::Operations>(clients);
    service = api::environment::EnvironmentService::make(ioc.get_executor(), std::move(parts));

    issue_server_tls();
  }

  void TearDown() override {
    // Tear-down runs from the outside in: the listeners stop taking requests first, then the API,
    // the service and the clients below them are released, and the plane goes last.
    stop(listeners);
    agent_api.reset();
    service.reset();
    // TearDown also runs after a failed SetUp, in which case the clients may never have been made.
    if (clients) {
      clients->stop();
      // The task list is a reference into the clients, so waiting on it has to come before they
      // are released. The wait also ends the watches while the plane they talk to is still up.
      const auto& tasks = apiserver::clients::ClientsPeer::watch_tasks(*clients);
      EXPECT_TRUE(apiserver::clients::WatchTasksPeer::wait_finished(
          tasks, qor::testing::scaled(std::chrono::seconds(10))));
      clients.reset();
    }
    stop_plane();
    CoordinatorFixture::TearDown();
  }

  // The agent configuration of the embedded mode, on its own namespace.
  std::string embedded_config() const {
    return fmt::format(
        R"({{"timeout_seconds":30,"embedded":{{"redis_url":"{}","namespace":"{}-agents",)"
        R"("sandbox_network":{{"sandbox_cidrs":["10.88.0.0/16"],"internal_cidrs":[],)"
        R"("public_egress":true,"egress_allow":[]}}}}}})",
        qor::testing::redis_url(), ns);
  }

  // As start-up does it: the file read and parsed, the embedded mode over
  // this process's environment service.
  void build_agent_api() {
    // The configuration is parsed here to derive the environment and parsed again by load from the
    // file. Both come from embedded_config, so the two readings agree.
    auto config = qor::agent::config::parse(embedded_config());
    ASSERT_TRUE(config.has_value()) << config.error().display();
    auto environment = api::process::embedded_environment(service, *config);
    ASSERT_TRUE(environment.has_value()) << environment.error();
    const std::string path = write_file(embedded_config());
    auto built =
        await(optional_of(AgentApi::load(ioc.get_executor(), path, std::move(*environment))));
    // The file can go now, because await has returned and loading has finished. It is removed
    // before the assertion so that a failed load leaves nothing behind.
    std::remove(path.c_str());
    ASSERT_TRUE(built->has_value()) << (*built).error().display();
    // The first star removes the optional added by optional_of, the second the result of load.
    agent_api = **built;
  }

  // Passing false installs managed access with a null API, which gives the disabled behaviour. A
  // test can also use it to register its own forwarding first and then install again with the real
  // API.
  std::shared_ptr<server::Ingress> make_ingress(bool with_agent_api) {
    auto ingress = plane_ingress(loopback());
    ingress->with_connector(relay_connector());
    install(ingress->setup(), with_agent_api ? agent_api : nullptr);
    return ingress;
  }

  void start(const std::shared_ptr<server::Ingress>& ingress) {
    auto tls = test_support::bind_loopback(ioc);
    auto plain = test_support::bind_loopback(ioc);
    // The ports are picked by the system at binding, so they are read here, before the acceptors
    // are moved into their tasks.
    listeners.tls = tls.local_endpoint().port();
    listeners.plain = plain.local_endpoint().port();
    listeners.tasks.spawn(strand,
                          test_support::serve_listener(ingress, std::move(tls), tls_context));
    // A null TLS context makes this the plaintext listener, against which the 426 answers are
    // tested.
    listeners.tasks.spawn(strand, test_support::serve_listener(ingress, std::move(plain), nullptr));
  }

  void stop(Listeners& l) { l.tasks.stop(strand, kWait); }

  // curl against the TLS (or plain) listener; `body_file` is sent as the body.
  CurlResult curl(std::string method, std::string path, std::vector<std::string> headers = {},
                  std::optional<std::string> body_file = std::nullopt, bool tls = true) {
    // The stem names the files for body and head, and run_curl gets the same stem to find them
    // again after the command has ended.
    const std::string base = test_support::temp_stem("agent-curl");
    // The -w option prints the status code, and --globoff keeps curl from expanding brackets or
    // braces in the URL. Method, URL and headers stand in single quotes for the shell, so none of
    // them may contain a single quote.
    std::string command = fmt::format(
        "curl -sS --max-time {5} -o '{0}.body' -D '{0}.head' -w '%{{http_code}}' -X '{1}' "
        "--globoff '{2}://127.0.0.1:{3}{4}'",
        base, method, tls ? "https" : "http", tls ? listeners.tls : listeners.plain, path,
        qor::testing::scaled(40));
    // Only the test's own CA is given, so the request also checks the certificate the listener
    // presents for 127.0.0.1.
    if (tls) command += fmt::format(" --cacert '{}'", pki.ca_certificate());
    for (const auto& h : headers) command += fmt::format(" -H '{}'", h);
    // --data-binary sends the file byte for byte; plain --data would strip newlines and change the
    // length, which matters for bodies sized exactly at the limit.
    if (body_file)
      command +=
          fmt::format(" -H 'content-type: application/json' --data-binary '@{}'", *body_file);
    return from_curl(test_support::run_curl(std::move(command), base));
  }

  static CurlResult from_curl(test_support::CurlOutput ran) {
    CurlResult out;
    out.exit_code = ran.exit_code;
    out.status = ran.status;
    out.body = std::move(ran.body);
    out.headers = test_support::parse_head(ran.head);
    return out;
  }

  // A body that stalls after its first bytes: `(printf ...; sleep) | curl -T -`.
  CurlResult curl_stalled(const std::string& path, int stall_seconds) {
    const std::string base = test_support::temp_stem("agent-curl");
    // The subshell prints the eight bytes `{"name":` and then sleeps with the pipe still open, so
    // curl can neither finish the body nor state its length; hence the chunked encoding. There is
    // no -D option, so only the status and the body of the result are of use.
    std::string command = fmt::format(
        "(printf '{{\"name\":'; sleep {0}) | curl -sS --max-time {6} -o '{1}.body' "
        "-w '%{{http_code}}' -X POST -T - -H 'transfer-encoding: chunked' -H '{2}' "
        "--cacert '{3}' 'https://127.0.0.1:{4}{5}'",
        stall_seconds, base, key_a(), pki.ca_certificate(), listeners.tls, path,
        qor::testing::scaled(40));
    return from_curl(test_support::run_curl(std::move(command), base));
  }

  std::string write_file(const std::string& content) {
    // The process id and a counter keep names apart between parallel runs and between files of one
    // test. The caller removes the file.
    const std::string path =
        fmt::format("{}/qor-agent-body-{}-{}", ::testing::TempDir(), ::getpid(), ++calls);
    // The stream is a temporary, so the content is flushed and closed before curl or the loader
    // opens the path.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  CurlResult publish_template(std::string_view text = kTemplate) {
    auto file = write_file(std::string(text));
    auto out = curl("POST", "/api/agent/v2/templates", {key_a()}, file);
    std::remove(file.c_str());
    return out;
  }

  asio::awaitable<AgentResult<void>> publish_through_api() {
    RequestContext context(qor::testing::scaled(std::chrono::seconds(30)));
    auto version = qor::agent::read_template_version(kTemplate);
    if (!version) {
      AgentResult<void> bad = std::unexpected(AgentError(AgentErrorKind::Invalid, "template"));
      co_return bad;
    }
    // This goes straight to the managed service, without listener, key or HTTP parsing, so the
    // tenant has to be named here. The version lives in the coroutine's frame and stays valid
    // while the call is suspended.
    co_return co_await agent_api->managed().publish(context, "tenant-a", *version);
  }

  // The two tenants send their keys in different forms, x-auth here and a bearer token below, so
  // both ways of authenticating are used across the tests.
  static std::string key_a() { return fmt::format("x-auth: {}", kKeyA); }
  static std::string key_b() { return fmt::format("authorization: Bearer {}", kKeyB); }

  std::size_t running_environments() const {
    std::size_t n = 0;
    // Environments are counted by state and not by the length of the list, so one that is listed
    // but no longer running does not count.
    for (const auto& e : dev->environments()) n += e.state == 3 ? 1 : 0;  // Running
    return n;
  }

  std::shared_ptr<api::clients::Clients> clients;
  std::shared_ptr<api::environment::EnvironmentService> service;
  std::shared_ptr<const AgentApi> agent_api;
  Listeners listeners;
  int calls = 0;
};

struct RouteCase {
  const char* label;
  const char* method;
  std::string path;
  int status;
  // Unused for rows that expect 200, which are compared with the empty listing instead.
  std::string message;  // the answer's "message" (display text), or a plain-text body part
  std::vector<std::string> headers = {};
};

TEST_F(AgentIngressTest, ManagementRoutesAnswerWithJsonAndTraceIds) {
  build_agent_api();
  auto ingress = make_ingress(true);
  start(ingress);
  auto invalid = [](std::string m) { return AgentError(AgentErrorKind::Invalid, m).display(); };

  // Publishing, then reading the version back; a template named with a
  // slash is reached through %2F inside one segment.
  auto published = publish_template();
  ASSERT_EQ(published.status, 200) << published.body;
  EXPECT_EQ(published.json_body()["template"]["name"], "coder");
  // No trace id was sent, so the answer carries a generated one of 36 characters.
  EXPECT_EQ(published.header("x-trace-id").size(), 36U);
  std::string slashed(kTemplate);
  // The search includes the quotes, seven characters in all, so it hits the template's name and
  // not the "coder" within the image reference.
  slashed.replace(slashed.find("\"coder\""), 7, "\"team/coder\"");
  ASSERT_EQ(publish_template(slashed).status, 200);
  auto read = curl("GET", "/api/agent/v2/templates/team%2Fcoder/versions/1",
                   {key_a(), "x-trace-id: my trace 1"});
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(read.json_body()["template"]["name"], "team/coder");
  EXPECT_EQ(read.header("x-trace-id"), "my trace 1");
  EXPECT_EQ(read.header("content-type"), "application/json");

  const std::string bindings = "/api/agent/v2/templates/coder/versions/1/bindings";
  // A query is refused before the route is looked up, so an unknown path with "?x=1" gives 400 and
  // not 404, and a bare question mark already counts as a query. The prefix alone is the exception
  // and stays 404. The binding listing takes parameters, but only its own, each at most once, with
  // a page size from 1 to 100.
  const std::vector<RouteCase> cases = {
      {"bare query mark", "GET", "/api/agent/v2/templates/coder/versions/1?", 400,
       invalid("this managed API does not accept query parameters")},
      {"query on an unknown path", "GET", "/api/agent/v2/nothing?x=1", 400,
       invalid("this managed API does not accept query parameters")},
      {"bare prefix", "GET", "/api/agent/v2?x=1", 404, "NotFound"},
      {"prefix with slash", "GET", "/api/agent/v2/", 404, "NotFound"},
      {"other method on a known path", "PUT", "/api/agent/v2/templates", 404, "NotFound"},
      {"other literal", "GET", "/api/agent/v2/templates/coder/releases/1", 404, "NotFound"},
      {"unknown version", "GET", "/api/agent/v2/templates/coder/versions/9", 404, "NotFound"},
      {"slash splits segments", "GET", "/api/agent/v2/templates/team/coder/versions/1", 404,
       "NotFound"},
      {"empty listing", "GET", bindings, 200, ""},
      {"page size 0", "GET", bindings + "?page_size=0", 400,
       invalid("invalid AgentBinding page size or token")},
      {"page size 101", "GET", bindings + "?page_size=101", 400,
       invalid("invalid AgentBinding page size or token")},
      {"page size abc", "GET", bindings + "?page_size=abc", 400, invalid("invalid page_size")},
      {"page size twice", "GET", bindings + "?page_size=1&page_size=1", 400,
       invalid("duplicate pagination parameter")},
      {"unknown pagination parameter", "GET", bindings + "?limit=1", 400,
       invalid("unknown pagination parameter")},
      {"control byte in a binding id", "GET", bindings + "/b%01", 400,
       invalid("invalid path identifier")},
      {"bytes that are not UTF-8", "GET", bindings + "/%FF", 400,
       invalid("invalid UTF-8 path identifier")},
      {"unknown binding", "GET", bindings + "/b-none", 404, "NotFound"},
      {"resolve needs POST", "GET", bindings + "/b1/resolve", 404, "NotFound"},
      {"bad trace id", "GET", bindings, 400, invalid("invalid X-Trace-Id"), {"x-trace-id: a\tb"}},
  };
  for (const auto& c : cases) {
    auto headers = c.headers;
    // Each row gets a valid key, so that authentication passes and the answer is the one given by
    // the route.
    headers.push_back(key_a());
    auto got = curl(c.method, c.path, headers);
    EXPECT_EQ(got.exit_code, 0) << c.label;
    EXPECT_EQ(got.status, c.status) << c.label << ": " << got.body;
    auto body = got.json_body();
    // The lookups below need an object. This stops the test with the raw body in the message if
    // the answer was not JSON.
    ASSERT_TRUE(body.is_object()) << c.label << ": " << got.body;
    if (c.status == 200) {
      EXPECT_EQ(body, json::parse(R"({"bindings":[]})")) << c.label;
    } else {
      EXPECT_EQ(body["code"], c.status) << c.label;
      EXPECT_EQ(body["message"], c.message) << c.label;
    }
    // A refused trace id is neither echoed nor replaced, so this one answer has no such header.
    if (std::string(c.label) == "bad trace id") {
      EXPECT_EQ(got.header("x-trace-id"), "") << c.label;
    } else {
      EXPECT_EQ(got.header("x-trace-id").size(), 36U) << c.label;
    }
  }
  // The not-found body in full.
  auto missing = curl("GET", bindings + "/b-none", {key_a(), "x-trace-id: t-404"});
  EXPECT_EQ(missing.body, R"({"code":404,"error":{"kind":"not_found"},"message":"NotFound"})");
  EXPECT_EQ(missing.header("x-trace-id"), "t-404");

  // Bodies: at most 1 MiB is read; the JSON must be the expected type.
  auto exact = write_file(std::string(1024 * 1024, ' '));
  // One byte more than the file above. Exactly 1 MiB of spaces is read in full and fails as JSON,
  // while the extra byte fails on size; the two different messages mark the boundary.
  auto over = write_file(std::string(1024 * 1024 + 1, ' '));
  auto no_protocol = write_file(R"({"port":8080})");
  auto extra_key = write_file(R"({"protocol":"http","extra":1})");
  EXPECT_EQ(curl("POST", "/api/agent/v2/templates", {key_a()}, exact).json_body()["message"],
            invalid("invalid managed request JSON"));
  EXPECT_EQ(curl("POST", "/api/agent/v2/templates", {key_a()}, over).json_body()["message"],
            invalid("invalid or oversized managed request"));
  EXPECT_EQ(curl("POST", bindings + "/b1/resolve", {key_a()}, no_protocol).json_body()["message"],
            invalid("invalid managed request JSON"));
  EXPECT_EQ(curl("POST", bindings + "/b1/resolve", {key_a()}, extra_key).json_body()["message"],
            invalid("invalid managed request JSON"));
  for (const auto& f : {exact, over, no_protocol, extra_key}) std::remove(f.c_str());

  // Authentication comes first and answers in plain text; TLS only.
  auto anonymous = curl("GET", bindings);
  EXPECT_EQ(anonymous.status, 401);
  // Unlike the API's own errors, this is a bare text and not a JSON object, so it is compared
  // whole.
  EXPECT_EQ(anonymous.body, "missing bearer token");
  auto plain = curl("GET", bindings, {key_a()}, std::nullopt, false);
  EXPECT_EQ(plain.status, 426);
  // Another tenant does not see tenant-a's templates.
  EXPECT_EQ(curl("GET", "/api/agent/v2/templates/coder/versions/1", {key_b()}).status, 404);
}

TEST_F(AgentIngressTest, TheFirstRequestToABindingActivatesItsEnvironment) {
  build_agent_api();
  auto ingress = make_ingress(true);
  start(ingress);
  ASSERT_EQ(publish_template().status, 200);
  const std::string binding = "/api/agent/v2/templates/coder/versions/1/bindings/b1";
  // Publishing a template starts nothing; environments appear only once a binding is resolved.
  EXPECT_EQ(running_environments(), 0U);

  // The binding is made and its environment created by the first resolve.
  auto http_port = write_file(R"({"protocol":"http","port":null})");
  // The request leaves the port null, so the template's HTTP service decides it and the answer
  // says 8080.
  auto resolved = curl("POST", binding + "/resolve", {key_a()}, http_port);
  ASSERT_EQ(resolved.status, 200) << resolved.body;
  const auto answer = resolved.json_body();
  const std::string environment = answer["environment_id"];
  EXPECT_EQ(answer["port"], 8080);
  EXPECT_EQ(answer["protocol"], "http");
  EXPECT_EQ(running_environments(), 1U);
  // A fatal check, because the lines below index the first element.
  ASSERT_EQ(dev->environments().size(), 1U);
  EXPECT_EQ(dev->environments()[0].id, environment);
  // The request body names no tenant; it comes from the key that was sent.
  EXPECT_EQ(dev->environments()[0].tenant_id, "tenant-a");

  // It is stored, listed, and a second resolve finds the same environment.
  auto stored = curl("GET", binding, {key_a()});
  ASSERT_EQ(stored.status, 200) << stored.body;
  EXPECT_EQ(stored.json_body()["binding"]["environment_id"], environment);
  EXPECT_EQ(stored.json_body()["binding"]["phase"], "active");
  auto listed =
      curl("GET", "/api/agent/v2/templates/coder/versions/1/bindings?page_size=10", {key_a()});
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(listed.json_body()["bindings"].size(), 1U);
  // The one binding fits in a page of ten, so the token is left out altogether and not sent as
  // null.
  EXPECT_FALSE(listed.json_body().contains("next_page_token"));
  auto again = curl("POST", binding + "/resolve", {key_a()}, http_port);
  EXPECT_EQ(again.json_body()["environment_id"], environment);
  // Equal ids alone could hide a repeated create call; the counter shows that the second resolve
  // made none.
  EXPECT_EQ(dev->create_calls(), 1U);
  // A protocol the template does not serve is refused by the managed service.
  auto ws = write_file(R"({"protocol":"ws"})");
  EXPECT_EQ(curl("POST", binding + "/resolve", {key_a()}, ws).status, 400);

  // Deleting removes the binding and its environment.
  auto deleted = curl("DELETE", binding, {key_a()});
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(deleted.body, R"({"status":"deleted"})");
  EXPECT_EQ(curl("GET", binding, {key_a()}).status, 404);
  // The delete may be answered before the environment has stopped, so its end is polled for and
  // not checked at once.
  EXPECT_TRUE(eventually([&] { return running_environments() == 0; }));
  for (const auto& f : {http_port, ws}) std::remove(f.c_str());
}

TEST_F(AgentIngressTest, ManagedAccessNamesTheBindingOnEveryAnswer) {
  build_agent_api();
  auto ingress = make_ingress(true);
  start(ingress);
  ASSERT_EQ(publish_template().status, 200);
  const std::string by_template = "/agent/http/a/b?x=1&target=urn:qor:template:coder:1";

  // A template target gets a new binding each time; the answer names it.
  // Nothing forwards direct paths in this ingress, so the activated
  // environment is reached no further than the relay forwarding.
  auto first = curl("GET", by_template, {key_a()});
  auto second = curl("GET", by_template, {key_a()});
  for (const auto* got : {&first, &second}) {
    // With no forwarding installed for direct paths, 502 is the furthest a successful selection
    // can get. It shows that the binding headers are added to failures as well.
    EXPECT_EQ(got->status, 502) << got->body;
    EXPECT_EQ(got->header("x-qor-binding-id").size(), 36U);
    EXPECT_EQ(got->header("x-qor-binding-urn"),
              "urn:qor:binding:coder:1:" + got->header("x-qor-binding-id"));
  }
  // Two identical requests to a template produce two bindings, and each has its own running
  // environment although neither request was served.
  EXPECT_NE(first.header("x-qor-binding-id"), second.header("x-qor-binding-id"));
  EXPECT_EQ(running_environments(), 2U);

  // A binding target keeps its id, also on an agent error after the notice
  // (no declared service on that port).
  const std::string by_binding = "/agent/http/?target=urn:qor:binding:coder:1:b7";
  // The template declares port 8080 only, so selecting 9999 fails after the binding is already
  // known. That is why the error still names b7.
  auto wrong_port = curl("GET", by_binding + "&port=9999", {key_a()});
  EXPECT_EQ(wrong_port.status, 400) << wrong_port.body;
  EXPECT_EQ(wrong_port.header("x-qor-binding-id"), "b7");
  EXPECT_EQ(wrong_port.header("x-qor-binding-urn"), "urn:qor:binding:coder:1:b7");
  // Errors of managed access carry no trace id, unlike those of the agent API paths.
  EXPECT_EQ(wrong_port.header("x-trace-id"), "");
  EXPECT_EQ(wrong_port.json_body()["error"]["kind"], "invalid");

  struct GateCase {
    const char* label;
    std::string path;
    std::vector<std::string> headers;
    bool tls;
    int status;
    std::string body_part;
    // Whether the answer must name the binding. It may do so only once the request has been parsed
    // and its tenant is known.
    bool notice;
  };
  // The first three rows fail before a scope exists and so carry no binding header. In the last
  // one the key of tenant-b puts b7 into that tenant's own scope, where no such template is
  // published: the result is 404, yet the binding is named.
  const std::vector<GateCase> cases = {
      {"parse error, no notice",
       "/agent/http?port=1",
       {key_a()},
       true,
       400,
       "managed target required",
       false},
      {"plaintext listener", by_binding, {key_a()}, false, 426, "TLS listener", false},
      {"no credential", by_binding, {}, true, 401, "missing bearer token", false},
      {"the other tenant's binding has its own scope",
       by_binding,
       {key_b()},
       true,
       404,
       "NotFound",
       true},
  };
  for (const auto& c : cases) {
    auto got = curl("GET", c.path, c.headers, std::nullopt, c.tls);
    EXPECT_EQ(got.status, c.status) << c.label << ": " << got.body;
    EXPECT_NE(got.body.find(c.body_part), std::string::npos) << c.label << ": " << got.body;
    EXPECT_EQ(!got.header("x-qor-binding-id").empty(), c.notice) << c.label;
  }
}

// Forwarding that writes its answer on the connection itself, in chunks.
class ChunkedForwarding final : public services::FamilyHandler {
 public:
  asio::awaitable<pipeline::Reply> handle(services::RequestCall& call) const override {
    net::http1::ResponseHead head;
    head.result(boost::beast::http::status::ok);
    // The head goes out on the connection here, before this handler returns. Headers added
    // afterwards to the returned reply would come too late, so the binding headers have to be
    // attached to the exchange beforehand.
    auto ec = co_await call.exchange->start_chunks(std::move(head));
    // The body is the target as this handler received it, which lets the test read back exactly
    // what was forwarded. Each step runs only if the one before it succeeded.
    if (!ec) ec = co_await call.exchange->write_chunk(std::string(call.head.target()));
    if (!ec) ec = co_await call.exchange->finish_chunks();
    pipeline::Reply written = pipeline::empty(200);
    // This marks the reply as already written on the connection; its status just repeats what was
    // sent.
    written.answered = true;
    co_return written;
  }
};

TEST_F(AgentIngressTest, AnswersTheForwardingWritesItselfCarryTheBindingHeaders) {
  build_agent_api();
  // This first installation passes a null API. The chunked handler is registered next, and the
  // installation after it supplies the real API.
  auto ingress = make_ingress(false);
  ingress->families().with_handler(pipeline::Family::Direct, std::make_shared<ChunkedForwarding>());
  install(ingress->setup(), agent_api);
  start(ingress);
  ASSERT_EQ(publish_template().status, 200);
  auto got = curl("GET", "/agent/http/in?a=%7e&target=urn:qor:binding:coder:1:b-chunk", {key_a()});
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.header("x-qor-binding-id"), "b-chunk");
  EXPECT_EQ(got.header("x-qor-binding-urn"), "urn:qor:binding:coder:1:b-chunk");
  // The forwarded target: the binding's environment and service port, the
  // path, and the query without the target, exactly as the client wrote it.
  ASSERT_EQ(dev->environments().size(), 1U);
  // The client asked for "/agent/http/in?a=%7e&target=...". The target parameter is gone and "%7e"
  // has been neither decoded nor changed to upper case.
  EXPECT_EQ(got.body, "/" + dev->environments()[0].id + "/8080/in?a=%7e");
}

// The request's agent budget bounds reading its body too: a client that
// stops sending gets the time-out answer when the budget ends.
TEST_F(AgentIngressTest, AStalledBodyEndsWithTheRequestBudget) {
  build_agent_api();
  // The same managed service is wrapped again with a budget of one second in place of the
  // configured thirty. This has to happen before make_ingress, which takes the API as it is then.
  agent_api =
      std::make_shared<const AgentApi>(agent_api->managed_handle(), std::chrono::seconds(1));
  auto ingress = make_ingress(true);
  start(ingress);
  // The client stalls for four seconds against a budget of one, so the answer has to come while
  // the body is still incomplete. Four seconds is also well below curl's own limit, so curl is not
  // what ends the request.
  auto got = curl_stalled("/api/agent/v2/templates", 4);
  EXPECT_EQ(got.status, 503) << got.body;
  EXPECT_EQ(
      got.json_body()["message"],
      AgentError(AgentErrorKind::Unavailable, "read or request admission timed out").display())
      << got.body;
}

TEST_F(AgentIngressTest, WithoutAnAgentApiManagedAccessIsDisabled) {
  // build_agent_api was not called, so the API is null whatever the argument.
  auto ingress = make_ingress(false);
  start(ingress);
  auto disabled = curl("GET", "/agent/http?target=urn:qor:template:coder:1", {key_a()});
  EXPECT_EQ(disabled.status, 404);
  EXPECT_EQ(disabled.body, "managed access is disabled");
  // Malformed managed requests are still answered with the agent error.
  auto malformed = curl("GET", "/agent/http?port=1&port=2", {key_a()});
  // Parsing comes before the check for a missing API, so a duplicate parameter is reported as such
  // and not as disabled access.
  EXPECT_EQ(malformed.status, 400);
  EXPECT_EQ(malformed.json_body()["error"]["message"], "duplicate target or port parameter");
  // Agent API paths fall through to the later rules.
  auto unrouted = curl("GET", "/api/agent/v2/templates", {key_a()});
  EXPECT_EQ(unrouted.status, 404);
  EXPECT_EQ(unrouted.body, "route not found");
}

// The selection of a managed request reaches the environment's service over
// the node relay; a stale selection is re-selected once, and only once.
TEST_F(AgentIngressTest, SelectedServiceIsReachedAndReselectedOnce) {
  build_agent_api();
  auto ingress = make_ingress(true);
  // The ingress is never started in this test. Its parts are called directly, and the template is
  // published without going through HTTP.
  ASSERT_EQ(await(optional_of(publish_through_api()))->has_value(), true);

  pipeline::RequestHead head;
  head.method(boost::beast::http::verb::get);
  head.target("/agent/http/hello?target=urn:qor:binding:coder:1:b-reach");
  head.version(11);
  head.set("x-auth", kKeyA);
  // The head is rewritten in place: after this call its target is the internal form checked below,
  // and the path the client sent is no longer in it.
  auto gate = *await(optional_of(
      prepare_managed(ingress->families(), ingress->settings().authenticator(), head, true)));
  ASSERT_TRUE(gate.has_value()) << gate.error().body;
  ManagedAccess access = std::move(*gate);
  // The real id is kept here because the test overwrites the one in the selection twice further
  // down.
  const std::string environment = access.retry.selection.environment_id;
  EXPECT_EQ(head.target(), "/" + environment + "/8080/hello");
  EXPECT_EQ(access.identity.tenant_id, "tenant-a");
  EXPECT_EQ(access.notice.binding_id(), "b-reach");

  auto exchange = [&](services::IngressStream& s) {
    std::string request = "GET /hello HTTP/1.1\r\nhost: agent\r\n\r\n";
    EXPECT_TRUE(await(s.write_some(std::span<const char>(request))));
    std::string answer;
    std::string buffer(4096, '\0');
    const std::string expected = "environment " + environment + "\n";
    // The answer may arrive in pieces, so reading goes on until the expected line is there, the
    // stream ends or fails, or 100 reads have been made. Waiting for the end alone could hang on a
    // connection that is kept alive.
    for (int i = 0; i < 100 && answer.find(expected) == std::string::npos; ++i) {
      auto n = await(s.read_some(std::span<char>(buffer)));
      if (!n || *n == 0) break;
      answer.append(buffer.data(), *n);
    }
    return answer;
  };

  // A stale selection (its environment is not routed) is re-selected once
  // and reaches the binding's environment.
  access.retry.selection.environment_id = "qor-gone";
  {
    // The inner scope closes this stream before the next attempt is made.
    auto stream = *await(optional_of(access.connect_service(ingress->streams(), false)));
    ASSERT_TRUE(stream.has_value()) << stream.error().display();
    // This flag records that the one re-selection is used up. It stays set, and the second attempt
    // below depends on that.
    EXPECT_TRUE(access.retry.selection.retried);
    EXPECT_EQ(access.retry.selection.environment_id, environment);
    EXPECT_EQ(access.forwarding_uri().value(), "/" + environment + "/8080/hello");
    auto answer = exchange(*stream);
    EXPECT_NE(answer.find("environment " + environment + "\n"), std::string::npos) << answer;
  }
  // No second re-selection: the open failure itself is the answer.
  access.retry.selection.environment_id = "qor-gone";
  auto refused = *await(optional_of(access.connect_service(ingress->streams(), false)));
  ASSERT_FALSE(refused.has_value());
  // The error held is the failure to open the stream and not an agent error, so the caller learns
  // the original cause.
  ASSERT_TRUE(std::holds_alternative<pipeline::IngressOpenError>(refused.error().error));
  EXPECT_EQ(access.retry.selection.environment_id, "qor-gone");
  // Declining is not a failure: the call succeeds with false, and the selection keeps the id it
  // had.
  auto declined = *await(optional_of(access.reselect()));
  ASSERT_TRUE(declined.has_value());
  EXPECT_FALSE(*declined);
  // Re-selecting found the environment the binding already had, so still only one was ever
  // created.
  EXPECT_EQ(dev->create_calls(), 1U);

  // A deadline already passed stops the selection before the activator is
  // asked: the template target's new binding is never made.
  auto expired =
      std::make_shared<RequestContext>(agent_api::request::RequestContextPeer::context_until(
          std::chrono::steady_clock::now() - std::chrono::seconds(1)));
  qor::agent::Scope late{"tenant-a", "coder", "1", "b-late"};
  // The context's deadline lies one second in the past, so the selection must give up with
  // Unavailable before it does any work.
  auto late_selection =
      *await(optional_of(access::select(agent_api->managed(), late, expired, std::nullopt, false)));
  ASSERT_FALSE(late_selection.has_value());
  EXPECT_EQ(late_selection.error(),
            AgentError(AgentErrorKind::Unavailable, "request deadline expired"));
  // Reading needs a context of its own, since the expired one would fail for its deadline and
  // prove nothing about the binding.
  RequestContext reader(qor::testing::scaled(std::chrono::seconds(10)));
  auto never_made = *await(optional_of(agent_api->managed().binding(reader, late)));
  ASSERT_FALSE(never_made.has_value());
  EXPECT_EQ(never_made.error().kind(), AgentErrorKind::NotFound);
  EXPECT_EQ(dev->create_calls(), 1U);
}

// A template whose binding serves HTTP and WebSocket.
constexpr std::string_view kChatTemplate =
    R"({"name":"chat","version":"1","image":"registry.local/chat:1","isolation_runtime":"runc",)"
    R"("resources":{"cpu_millis":500,"memory_mib":256},)"
    R"("service":[{"protocol":"http","port":8080},{"protocol":"ws","port":8081}]})";

// The API and the text are taken by value so that the coroutine's frame owns them; references to a
// caller's temporaries could dangle once it is suspended.
asio::awaitable<AgentResult<void>> publish_version(std::shared_ptr<const AgentApi> api,
                                                   std::string text) {
  RequestContext context(qor::testing::scaled(std::chrono::seconds(30)));
  auto version = qor::agent::read_template_version(text);
  if (!version) {
    AgentResult<void> bad = std::unexpected(AgentError(AgentErrorKind::Invalid, "template"));
    co_return bad;
  }
  co_return co_await api->managed().publish(context, "tenant-a", *version);
}

// Managed access forwarded by direct proxying: an ordinary request and a
// WebSocket reach the binding's environment with the path the client asked
// for, and both answers name the binding.
TEST_F(AgentIngressTest, ManagedRequestsAndUpgradesReachTheSelectedService) {
  build_agent_api();
  auto ingress = make_ingress(true);
  // This adds the direct proxying that the earlier managed access test leaves out, so a selected
  // request now gets an answer from the environment and not a 502.
  to_environment::install(ingress->setup());
  start(ingress);
  ASSERT_EQ(await(optional_of(publish_version(agent_api, std::string(kChatTemplate))))->has_value(),
            true);

  auto http = curl("GET", "/agent/http/hello?target=urn:qor:binding:chat:1:b-chat", {key_a()});
  EXPECT_EQ(http.status, 200) << http.body;
  // A match at position 0 means that the body starts with this text, which is how the
  // environment's service introduces itself.
  EXPECT_EQ(http.body.rfind("environment ", 0), 0U) << http.body;
  EXPECT_EQ(http.header("x-qor-binding-id"), "b-chat");

  // The environment's echo service lives at "/echo": the upgrade must be
  // sent there, not to the ingress-side "/{environment}/{port}/echo" form.
  namespace websocket = boost::beast::websocket;
  // The client makes blocking calls, so its context only has to exist and is never run.
  asio::io_context io;
  auto client_tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  client_tls->load_verify_file(pki.ca_certificate());
  client_tls->set_verify_mode(asio::ssl::verify_peer);
  websocket::stream<asio::ssl::stream<tcp::socket>> ws(io, *client_tls);
  boost::beast::get_lowest_layer(ws).connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), listeners.tls));
  // The connection goes to an address, so the name has to be given separately, for the server to
  // pick its certificate and for the check on the next line. Both must be set before the TLS
  // handshake.
  SSL_set_tlsext_host_name(ws.next_layer().native_handle(), "localhost");
  ws.next_layer().set_verify_callback(asio::ssl::host_name_verification("localhost"));
  ws.next_layer().handshake(asio::ssl::stream_base::client);
  // The key travels in the upgrade request itself, so the decorator has to be in place before the
  // WebSocket handshake.
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& request) { request.set("x-auth", std::string(kKeyA)); }));
  websocket::response_type switched;
  boost::system::error_code ec;
  // No port is given, so the upgrade selects the template's WebSocket service on 8081. The form
  // that returns an error code is used so that a refusal can be printed along with the response.
  ws.handshake(switched, "localhost", "/agent/ws/echo?target=urn:qor:binding:chat:1:b-chat&token=t",
               ec);
  ASSERT_FALSE(ec) << ec.message() << "\n" << switched;
  // The binding is named on the switching response, the last point at which headers can be sent on
  // this connection.
  EXPECT_EQ(switched["x-qor-binding-id"], "b-chat");
  ws.write(asio::buffer(std::string("over the binding")));
  boost::beast::flat_buffer buffer;
  ws.read(buffer);
  EXPECT_EQ(boost::beast::buffers_to_string(buffer.data()), "over the binding");
  // The test is over once the echo has come back, so the result of closing is not checked.
  ws.close(websocket::close_code::normal, ec);
  // The HTTP request and the upgrade name the same binding, so they share one environment although
  // they use different ports.
  EXPECT_EQ(dev->create_calls(), 1U);
}

}  // namespace
}  // namespace qor::ingress::agent

namespace qor::ingress::agent {
namespace {

// A template target through direct proxying: each request binds anew, is
// answered by its own binding's environment, and learns that binding.
TEST_F(AgentIngressTest, TemplateTargetsAreForwardedToTheirNewBinding) {
  build_agent_api();
  auto ingress = make_ingress(true);
  to_environment::install(ingress->setup());
  start(ingress);
  ASSERT_EQ(publish_template().status, 200);
  std::set<std::string> bindings;
  for (int i = 0; i < 2; ++i) {
    // The query has a parameter besides the target, so this also covers a request whose query is
    // not empty once the target is taken out.
    auto got = curl("GET", "/agent/http/hi?q=a~b&target=urn:qor:template:coder:1", {key_a()});
    ASSERT_EQ(got.status, 200) << got.body;
    const std::string id = got.header("x-qor-binding-id");
    EXPECT_EQ(got.header("x-qor-binding-urn"), "urn:qor:binding:coder:1:" + id);
    RequestContext reader(qor::testing::scaled(std::chrono::seconds(10)));
    // The binding is looked up by the id in the answer's header, and the body must name the
    // environment stored for it. That ties header and body together: an answer from the other
    // request's environment would fail here.
    auto stored = *await(optional_of(
        agent_api->managed().binding(reader, qor::agent::Scope{"tenant-a", "coder", "1", id})));
    ASSERT_TRUE(stored.has_value()) << id;
    EXPECT_EQ(got.body, "environment " + stored->environment_id + "\n");
    bindings.insert(id);
  }
  // A set drops duplicates, so a size of two proves that the ids differ, and the create count
  // confirms one environment for each.
  EXPECT_EQ(bindings.size(), 2U);
  EXPECT_EQ(dev->create_calls(), 2U);
}

}  // namespace
}  // namespace qor::ingress::agent
