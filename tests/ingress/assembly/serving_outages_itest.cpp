// What an operator reads while qor-apiserver serves and a peer it depends on
// fails, through the real process with requests flowing: each failure logs
// one WARN when it begins, with its cause and the setting to look at,
// however many requests meet it, and one INFO when it ends; the answers stay
// what they were (503 while the peer is away). And a certificate outside its
// validity is named at start-up with its dates, while the process starts.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "discovery/discovery.hpp"
#include "testing/command/child.hpp"
#include "testing/timeout/factor.hpp"
#include "tests/ingress/assembly/embedded_fixture.hpp"
#include "tests/ingress/assembly/own_servers.hpp"
#include "tests/ingress/vornix/session_process_fixture.hpp"

namespace qor::ingress::assembly::testing {
namespace {

using namespace std::chrono_literals;
using apiserver::testing::process::parse_event;

const std::string kPassword = "right-password";

// The messages of every outage and recovery event the process logs.
const std::set<std::string> kOutageWarnings = {"Coordinator discovery failed",
                                               "Control plane connection failed",
                                               "Redis connection failed",
                                               "Redis connection dropped",
                                               "Redis error reply",
                                               "PostgreSQL connection failed",
                                               "PostgreSQL connection dropped",
                                               "PostgreSQL refused the statement",
                                               "Account provider unreachable",
                                               "Account provider refused the request",
                                               "Agent service unreachable"};
const std::set<std::string> kRecoveries = {
    "Coordinator discovery restored",   "Control plane connection restored",
    "Redis connection restored",        "Redis accepts commands again",
    "PostgreSQL connection restored",   "PostgreSQL accepts the statement again",
    "Account provider answering again", "Agent service answering again"};

// An event the log must hold: its message and fields it must carry.
struct Event {
  std::string message;
  std::map<std::string, std::string> fields;

  bool matches(const json& e) const {
    if (e.value("message", "") != message) return false;
    for (const auto& [name, value] : fields) {
      if (!e.contains(name) || e[name] != value) return false;
    }
    return true;
  }
};

std::vector<json> events_of(const Server& server, const std::set<std::string>& messages) {
  std::vector<json> out;
  std::istringstream lines(server.out());
  for (std::string line; std::getline(lines, line);) {
    json event = parse_event(line);
    if (event.is_object() && messages.contains(event.value("message", ""))) {
      out.push_back(std::move(event));
    }
  }
  return out;
}

class ServingOutagesTest : public SessionProcessFixture {
 protected:
  void SetUp() override {
    SessionProcessFixture::SetUp();
    ASSERT_TRUE(redis.start());
    ASSERT_TRUE(pg.init());
    ASSERT_TRUE(pg.start()) << pg.log();
    // Every authorization code names its own firm user.
    start_peers(pg.dsn(), [](const std::string& body) {
      const auto at = body.find("code=");
      return "firm-" + (at == std::string::npos ? std::string("none")
                                                : body.substr(at + 5, body.find('&', at) - at - 5));
    });
  }

  // The discovery record of `name_space` in the test's own Redis (or in
  // `store`): the record and the header in one step, as a coordinator that
  // moves writes them, so that no lookup sees one without the other.
  void publish(const std::string& name_space, const std::string& address, std::uint64_t epoch,
               OwnRedis* store = nullptr) {
    OwnRedis& redis = store != nullptr ? *store : this->redis;
    const auto keys = discovery::keys(name_space).value();
    // HSET answers how many fields it added: 1, or 0 for a header replaced.
    const std::string written = redis.cli(
        fmt::format("EVAL \"redis.call('SET', KEYS[1], ARGV[1]); "
                    "return redis.call('HSET', KEYS[2], 'header', ARGV[2])\" 2 '{}' '{}' '{}' '{}'",
                    keys.first, keys.second,
                    fmt::format(R"({{"schema":1,"epoch":{},"address":"{}"}})", epoch, address),
                    fmt::format(R"({{"epoch":{}}})", epoch)));
    EXPECT_TRUE(written == "0" || written == "1") << written << ": the record of " << name_space;
  }

  // The process with the management API finding its coordinator through
  // the record of `name_space` in the own Redis (or in `store`), with
  // `password` in its URL, with `security` merged into the configuration,
  // and the agent API on the own Redis when `agent`.
  Server::Options api_options(const std::string& name_space, const std::string& password,
                              const json& security, bool agent,
                              const OwnRedis* store = nullptr) const {
    json config = json::parse(apiserver::testing::process::slurp(config_file()));
    config.erase("coordinator_address");
    config["discovery"] = {{"redis_url", (store != nullptr ? *store : redis).url(password)},
                           {"namespace", name_space},
                           {"poll_seconds", 1}};
    config.update(security);
    Server::Options o = options(
        agent
            ? std::optional<std::string>(scratch.write(
                  "agent.json", embedded_agent_json(redis.url(kPassword), unique("outage-agents"))))
            : std::nullopt);
    o.args[1] = scratch.write("apiserver-outages.json", config.dump());
    return o;
  }

  // A management API request with a key nobody issued, so that every one
  // asks the control plane: 401 when it answered, 503 when it could not.
  std::string management() {
    const std::string key = fmt::format("unknown-key-{:032}", ++requests_);
    return shell(
        fmt::format("curl -s --max-time {} -o /dev/null -w '%{{http_code}}' -H "
                    "'Authorization: Bearer {}' "
                    "http://127.0.0.1:{}/api/environment/v1/capabilities",
                    qor::testing::scaled(60), key, api_port));
  }
  // `n` management API requests as `management` makes them, sixteen at a
  // time: each status with how many answered it ("200 503").
  std::string management_burst(int n) {
    std::string out = shell(fmt::format(
        "seq 1 {} | xargs -P 16 -I@ curl -s --max-time {} -o /dev/null -w '%{{http_code}}\\n' "
        "-H 'Authorization: Bearer unknown-burst-key-@-0123456789abcdef0123456789' "
        "http://127.0.0.1:{}/api/environment/v1/capabilities | sort | uniq -c",
        n, qor::testing::scaled(60), api_port));
    std::string flat;
    std::istringstream lines(out);
    for (std::string count, status; lines >> count >> status;) {
      flat += (flat.empty() ? "" : " ") + count + " " + status;
    }
    return flat;
  }
  // An agent API request of the management API, forwarded to the agent
  // service of `agent_address`: its answer, or 502 when none comes.
  std::string agent_service() {
    return shell(
        fmt::format("curl -s --max-time {} -o /dev/null -w '%{{http_code}}' -H "
                    "'Authorization: Bearer {}' http://127.0.0.1:{}/api/agent/agents",
                    qor::testing::scaled(60), kKey, api_port));
  }
  // An agent template read through the ingress: 404 from its store, 503
  // while the store is away.
  std::string agent_read() {
    return shell(
        fmt::format("curl -sk --max-time {} -o /dev/null -w '%{{http_code}}' -H "
                    "'Authorization: Bearer {}' "
                    "https://127.0.0.1:{}/api/agent/v2/templates/web/versions/v1",
                    qor::testing::scaled(60), kKey, tls));
  }
  // A template published through the ingress, a new version each time.
  std::string agent_write() {
    const json body = {{"name", "outage"},
                       {"version", std::to_string(++requests_)},
                       {"image", "registry.example/agent:1"},
                       {"isolation_runtime", "runc"},
                       {"resources", {{"cpu_millis", 500}, {"memory_mib", 256}}},
                       {"service", {{{"protocol", "http"}, {"port", 8080}}}}};
    const std::string file = scratch.write("outage-template.json", body.dump());
    return shell(
        fmt::format("curl -sk --max-time {} -o /dev/null -w '%{{http_code}}' -H "
                    "'Authorization: Bearer {}' -H 'content-type: application/json' "
                    "--data-binary @'{}' https://127.0.0.1:{}/api/agent/v2/templates",
                    qor::testing::scaled(60), kKey, file, tls));
  }
  // A sign-in of a new user and a quota read of a session made before.
  std::string accounts() {
    if (token.empty() && !sign_in()) return "no session";
    const auto login = http(plain, "POST", "/api/v1/auth/brixel/login",
                            {"Host: agent.example", "Content-Type: application/json"},
                            json{{"authorizationCode", fmt::format("user-{}", ++requests_)},
                                 {"agreementVersion", "2024-01"}}
                                .dump());
    const auto quota = http(plain, "GET", "/api/v1/auth/quota",
                            {"Host: agent.example", "Authorization: Bearer " + token});
    return code_of(login) + " " + code_of(quota);
  }
  // Signs a user in and keeps the session's token for `accounts`.
  bool sign_in() {
    const auto answer = http(plain, "POST", "/api/v1/auth/brixel/login",
                             {"Host: agent.example", "Content-Type: application/json"},
                             R"({"authorizationCode":"first","agreementVersion":"2024-01"})");
    if (code_of(answer) != "200") return false;
    token = json::parse(body_of(answer)).at("token").get<std::string>();
    return true;
  }

  OwnRedis redis{scratch.dir(), kPassword};
  OwnPostgres pg;
  int api_port = 0;
  int requests_ = 0;
  std::string token;
};

// A plain HTTP server of the test's own on a fixed loopback port (python's
// file server: every path it lacks is a 404, which is an answer).
class OwnHttp {
 public:
  explicit OwnHttp(std::string dir) : dir_(std::move(dir)), port_(free_port()) {}
  ~OwnHttp() { stop(); }
  OwnHttp(const OwnHttp&) = delete;
  OwnHttp& operator=(const OwnHttp&) = delete;

  bool start() {
    const pid_t test = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      qor::testing::leave_the_test_behind(test);
      const std::string port = std::to_string(port_);
      ::execlp("python3", "python3", "-m", "http.server", port.c_str(), "--bind", "127.0.0.1",
               "--directory", dir_.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const auto until = std::chrono::steady_clock::now() + qor::testing::scaled(30s);
    while (std::chrono::steady_clock::now() < until) {
      if (shell(fmt::format("curl -s -o /dev/null -w '%{{http_code}}' http://127.0.0.1:{}/",
                            port_)) == "200") {
        return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  std::uint16_t port() const { return port_; }

 private:
  std::string dir_;
  std::uint16_t port_;
  pid_t pid_ = -1;
};

// Repeats `round` until it answers `want` or the bound passes; whether it did.
bool eventually(const std::function<std::string()>& round, const std::string& want,
                std::string& last) {
  const auto until = std::chrono::steady_clock::now() + qor::testing::scaled(60s);
  while (std::chrono::steady_clock::now() < until) {
    last = round();
    if (last == want) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

TEST_F(ServingOutagesTest, EachFailureWhileServingIsOneWarningWithItsCauseAndOneRecovery) {
  // A coordinator behind mutual TLS on a port of its own, replaced on that
  // port when a case mends the certificate it presents.
  qor::testing::TestPki other;
  const auto client_cert = pki.issue("qor-apiserver");
  const std::string tls_listen = fmt::format("127.0.0.1:{}", free_port());
  std::unique_ptr<qor::testing::DevPlane> tls_plane;
  auto serve_tls_plane = [&](const qor::testing::IssuedCert& server_cert) {
    tls_plane.reset();
    qor::testing::DevPlaneOptions o;
    o.listen = tls_listen;
    o.tls =
        qor::testing::DevPlaneOptions::Tls{qor::testing::TestPki::read(pki.ca_certificate()),
                                           qor::testing::TestPki::read(server_cert.certificate),
                                           qor::testing::TestPki::read(server_cert.private_key)};
    tls_plane = std::make_unique<qor::testing::DevPlane>(std::move(o));
    auto started = tls_plane->start();
    ASSERT_TRUE(started.has_value()) << started.error();
  };
  const json mtls = {{"internal_security", "mtls"},
                     {"ca", pki.ca_certificate()},
                     {"certificate", client_cert.certificate},
                     {"private_key", client_cert.private_key},
                     {"server_name", "localhost"}};
  const json network = json::object();

  // The Redis of the discovery alone, whose password a case changes.
  OwnRedis discovery_store(scratch.dir() + "/discovery-store", kPassword);
  std::filesystem::create_directories(scratch.dir() + "/discovery-store");
  ASSERT_TRUE(discovery_store.start());
  // The agent service of `agent_address`, started only to end its outage.
  OwnHttp agent_http(scratch.dir());
  std::string name_space;
  const std::string plain_plane = "http://" + plane->address();
  const auto both = [this] { return management() + " " + agent_read(); };

  struct Case {
    std::string name;
    // Prepares the peers and gives the process's settings.
    std::function<Server::Options()> start;
    // One round of requests and the statuses it answers with the peer
    // working and away; a case whose failure is there from the start has
    // no healthy answer before it is mended.
    std::function<std::string()> round;
    std::string healthy, failing;
    bool broken_from_start = false;
    std::function<void()> fail, mend;
    // Each exactly once.
    std::vector<Event> warnings;
    // A connection open when a server stops may meet the stop first: its
    // loss, at most once, before the failure the reconnects meet.
    std::vector<Event> lead_ins;
    std::vector<Event> recoveries;
  };
  const Event discovery_restored{"Coordinator discovery restored",
                                 {{"peer", "coordinator discovery"}}};
  const std::vector<Case> cases = {
      {"a wrong password in discovery.redis_url only",
       [&] {
         name_space = unique("outage-password");
         publish(name_space, plain_plane, plane->epoch(), &discovery_store);
         return api_options(name_space, "wrong-password", network, false, &discovery_store);
       },
       [&] { return management(); },
       "401",
       "503",
       true,
       [] {},
       // The server's password becomes the one configured.
       [&] { ASSERT_TRUE(discovery_store.set_password("wrong-password")); },
       {{"Coordinator discovery failed",
         {{"peer", "coordinator discovery"},
          {"setting", "discovery.redis_url"},
          {"cause", "authentication refused"}}}},
       {},
       {discovery_restored}},
      {"Redis stopped, for the management API and the agent store",
       [&] {
         name_space = unique("outage-stopped");
         publish(name_space, plain_plane, plane->epoch());
         return api_options(name_space, kPassword, network, true);
       },
       both,
       "401 404",
       "503 503",
       false,
       [&] { redis.kill(); },
       // It comes back empty: the coordinator publishes its record again.
       [&] {
         ASSERT_TRUE(redis.start());
         publish(name_space, plain_plane, plane->epoch());
       },
       {{"Coordinator discovery failed",
         {{"setting", "discovery.redis_url"}, {"cause", "peer unreachable"}}},
        {"Redis connection failed",
         {{"redis", "agent state"},
          {"setting", "embedded.redis_url of QOR_AGENT_CONFIG"},
          {"cause", "peer unreachable"}}}},
       // And Redis back, empty, before the record is written again: the
       // management API's lookup, which runs whatever the traffic, may meet
       // the record missing.
       {{"Coordinator discovery failed", {{"cause", "connection lost"}}},
        {"Redis connection dropped", {{"redis", "agent state"}, {"cause", "connection lost"}}},
        {"Coordinator discovery failed", {{"cause", "record missing"}}}},
       {discovery_restored, {"Redis connection restored", {{"redis", "agent state"}}}}},
      {"the coordinator's discovery record deleted",
       [&] {
         name_space = unique("outage-deleted");
         publish(name_space, plain_plane, plane->epoch());
         return api_options(name_space, kPassword, network, false);
       },
       [&] { return management(); },
       "401",
       "503",
       false,
       [&] { redis.cli(fmt::format("DEL '{}'", discovery::keys(name_space)->first)); },
       [&] { publish(name_space, plain_plane, plane->epoch()); },
       {{"Coordinator discovery failed",
         {{"setting", "discovery.namespace"}, {"cause", "record missing"}}}},
       {},
       {discovery_restored}},
      {"the coordinator's discovery record made stale",
       [&] {
         name_space = unique("outage-stale");
         publish(name_space, plain_plane, plane->epoch());
         return api_options(name_space, kPassword, network, false);
       },
       [&] { return management(); },
       "401",
       "503",
       false,
       [&] {
         redis.cli(fmt::format("HSET '{}' header '{}'", discovery::keys(name_space)->second,
                               fmt::format(R"({{"epoch":{}}})", plane->epoch() + 1)));
       },
       [&] { publish(name_space, plain_plane, plane->epoch()); },
       {{"Coordinator discovery failed",
         {{"setting", "discovery.namespace"}, {"cause", "record stale"}}}},
       {},
       {discovery_restored}},
      {"the agent store refusing writes (out of memory)",
       [&] {
         name_space = unique("outage-oom");
         publish(name_space, plain_plane, plane->epoch());
         return api_options(name_space, kPassword, network, true);
       },
       [&] { return agent_write(); },
       "200",
       "503",
       false,
       [&] {
         redis.cli("CONFIG SET maxmemory-policy noeviction");
         redis.cli("CONFIG SET maxmemory 1");
       },
       [&] { redis.cli("CONFIG SET maxmemory 0"); },
       // A refusal over a connection that works, named as such.
       {{"Redis error reply",
         {{"redis", "agent state"}, {"cause", "error reply"}, {"error", "OOM"}}}},
       {},
       {{"Redis accepts commands again", {{"redis", "agent state"}}}}},
      {"PostgreSQL stopped, for sign-in and quota",
       [&] {
         auto o = session_options(session_json("tenant-a", {"agent.example"}), pg.dsn());
         return o;
       },
       [&] { return accounts(); },
       "200 200",
       "503 503",
       false,
       [&] { pg.stop(); },
       [&] { ASSERT_TRUE(pg.start()) << pg.log(); },
       {{"PostgreSQL connection failed",
         {{"database", "account database"},
          {"setting", std::string(kDbVar) + " (database_url_env of QOR_ACCOUNT_CONFIG)"},
          {"cause", "peer unreachable"}}}},
       {{"PostgreSQL connection dropped", {{"cause", "connection lost"}}},
        {"PostgreSQL refused the statement", {{"cause", "server shutting down"}}}},
       {{"PostgreSQL connection restored", {{"database", "account database"}}}}},
      {"the agent service of agent_address not answering",
       [&] {
         json config = json::parse(apiserver::testing::process::slurp(config_file()));
         config["agent_address"] = fmt::format("http://127.0.0.1:{}", agent_http.port());
         Server::Options o = options();
         o.args[1] = scratch.write("apiserver-agent-service.json", config.dump());
         return o;
       },
       [&] { return agent_service(); },
       "404",
       "502",
       true,
       [] {},
       [&] { ASSERT_TRUE(agent_http.start()); },
       {{"Agent service unreachable",
         {{"peer", "agent service"}, {"setting", "agent_address"}, {"cause", "peer unreachable"}}}},
       {},
       {{"Agent service answering again", {{"peer", "agent service"}}}}},
      {"a coordinator certificate for another name than server_name",
       [&] {
         serve_tls_plane(pki.issue_with_names("elsewhere", "DNS:elsewhere.test"));
         name_space = unique("outage-name");
         publish(name_space, "https://" + tls_listen, tls_plane->epoch());
         return api_options(name_space, kPassword, mtls, false);
       },
       [&] { return management(); },
       "401",
       "503",
       true,
       [] {},
       [&] {
         serve_tls_plane(pki.issue("localhost"));
         publish(name_space, "https://" + tls_listen, tls_plane->epoch());
       },
       {{"Control plane connection failed",
         {{"peer", "coordinator"},
          {"setting", "server_name"},
          {"cause", "certificate does not match the server name"}}}},
       {},
       {{"Control plane connection restored", {{"address", "https://" + tls_listen}}}}},
      {"a coordinator certificate the configured CA does not sign",
       [&] {
         serve_tls_plane(other.issue("localhost"));
         name_space = unique("outage-ca");
         publish(name_space, "https://" + tls_listen, tls_plane->epoch());
         return api_options(name_space, kPassword, mtls, false);
       },
       [&] { return management(); },
       "401",
       "503",
       true,
       [] {},
       [&] {
         serve_tls_plane(pki.issue("localhost"));
         publish(name_space, "https://" + tls_listen, tls_plane->epoch());
       },
       {{"Control plane connection failed",
         {{"peer", "coordinator"},
          {"setting", "ca"},
          {"cause", "certificate not trusted by the configured CA"}}}},
       {},
       {{"Control plane connection restored", {{"address", "https://" + tls_listen}}}}},
  };

  constexpr int kRounds = 5;
  constexpr int kBurst = 200;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server server(scratch, c.start());
    api_port = server.port();
    ASSERT_GT(api_port, 0) << server.err();
    ASSERT_TRUE(eventually_ready()) << server.err();
    token.clear();
    std::string last;
    if (!c.broken_from_start) {
      ASSERT_TRUE(eventually(c.round, c.healthy, last)) << last << "\n" << server.out();
      c.fail();
    }
    // Requests keep failing as before; the log says why once.
    ASSERT_TRUE(eventually(c.round, c.failing, last)) << last << "\n" << server.out();
    for (int i = 0; i < kRounds; ++i) EXPECT_EQ(c.round(), c.failing);
    if (c.healthy.starts_with("401")) {
      // The management API: a burst from many connections at once meets the
      // same outage.
      EXPECT_EQ(management_burst(kBurst), fmt::format("{} 503", kBurst)) << server.out();
    }
    c.mend();
    ASSERT_TRUE(eventually(c.round, c.healthy, last)) << last << "\n" << server.out();
    for (const auto& r : c.recoveries) {
      EXPECT_EQ(server.wait_for_events(r.message, 1), 1u) << r.message << "\n" << server.out();
    }
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(), 0) << server.err();

    const auto warned = events_of(server, kOutageWarnings);
    std::size_t expected = 0;
    for (const auto& w : c.warnings) {
      std::size_t n = 0;
      for (const auto& e : warned) n += w.matches(e) ? 1 : 0;
      EXPECT_EQ(n, 1u) << w.message << "\n" << server.out();
      expected += n;
    }
    for (const auto& w : c.lead_ins) {
      std::size_t n = 0;
      for (const auto& e : warned) n += w.matches(e) ? 1 : 0;
      EXPECT_LE(n, 1u) << w.message << "\n" << server.out();
      expected += n;
    }
    EXPECT_EQ(warned.size(), expected) << server.out();
    for (const auto& e : warned) EXPECT_EQ(e["level"], "WARN") << e.dump();

    const auto recovered = events_of(server, kRecoveries);
    EXPECT_EQ(recovered.size(), c.recoveries.size()) << server.out();
    for (const auto& r : c.recoveries) {
      std::size_t n = 0;
      for (const auto& e : recovered) n += r.matches(e) ? 1 : 0;
      EXPECT_EQ(n, 1u) << r.message << "\n" << server.out();
    }
    for (const auto& e : recovered) EXPECT_EQ(e["level"], "INFO") << e.dump();
    // No password reaches the log.
    EXPECT_EQ(server.out().find(kPassword), std::string::npos);
    EXPECT_EQ(server.out().find("wrong-password"), std::string::npos);
  }
}

// The ingress's own certificate not yet valid, or expired: the process
// starts and serves its health page, and its log names the certificate with
// its dates once, at start-up.
TEST_F(ServingOutagesTest, ACertificateOutsideItsValidityIsNamedAtStartUp) {
  const auto now = std::chrono::system_clock::now();
  struct Case {
    std::string name;
    std::chrono::system_clock::time_point not_before, not_after;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"not yet valid", now + 24h, now + 48h, "TLS certificate not yet valid"},
      {"expired", now - 48h, now - 24h, "TLS certificate expired"},
  };
  const auto rfc3339 = [](std::chrono::system_clock::time_point t) {
    const std::time_t at = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    ::gmtime_r(&at, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return std::string(text);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto dated = pki.issue_dated("ingress-" + c.name.substr(0, 3), c.not_before, c.not_after);
    auto o = options();
    o.env["QOR_DATA_PLANE_INGRESS_TLS_CERT"] = dated.certificate;
    o.env["QOR_DATA_PLANE_INGRESS_TLS_KEY"] = dated.private_key;
    Server server(scratch, o);
    ASSERT_GT(server.port(), 0) << server.err();
    EXPECT_EQ(status_of(http_get(health, "/healthz")), "HTTP/1.1 200 OK");
    // A client that verifies refuses the handshake: no answer.
    EXPECT_EQ(shell(fmt::format("curl -s --cacert '{}' -o /dev/null -w '%{{http_code}}' "
                                "https://localhost:{}/",
                                pki.ca_certificate(), tls)),
              "000");
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(), 0) << server.err();
    const auto warned =
        events_of(server, {"TLS certificate not yet valid", "TLS certificate expired"});
    ASSERT_EQ(warned.size(), 1u) << server.out();
    const json& e = warned[0];
    EXPECT_EQ(e["level"], "WARN");
    EXPECT_EQ(e["message"], c.message);
    EXPECT_EQ(e["setting"], "QOR_DATA_PLANE_INGRESS_TLS_CERT");
    EXPECT_EQ(e["file"], dated.certificate);
    EXPECT_EQ(e["not_before"], rfc3339(c.not_before));
    EXPECT_EQ(e["not_after"], rfc3339(c.not_after));
    EXPECT_NE(e.value("subject", "").find("CN=ingress-"), std::string::npos) << e.dump();
  }
}

// The coordinator's discovery record deleted, then made stale, then written
// back while requests flow through both the management API (a key it has
// verified, so that no request needs a lookup) and the ingress (an
// environment it routes to): each side that reads the record says so within
// its period (the management API's discovery.poll_seconds and half a second,
// the ingress's ingress_control.refresh_seconds), once per cause, naming the
// namespace key it reads the record under, and once when the record is back.
// The ingress keeps its route stream and its routes throughout.
TEST_F(ServingOutagesTest, ADiscoveryRecordGoneWhileServingIsToldByBothSidesInTime) {
  const std::string name_space = unique("record-both");
  const std::string plain_plane = "http://" + plane->address();
  publish(name_space, plain_plane, plane->epoch());
  Server::Options o = api_options(name_space, kPassword, json::object(), false);
  json config = json::parse(apiserver::testing::process::slurp(o.args[1]));
  config["ingress_control"]["redis_url"] = redis.url(kPassword);
  config["ingress_control"]["namespace"] = name_space;
  o.args[1] = scratch.write("apiserver-record-both.json", config.dump());
  const auto poll = std::chrono::seconds(config["discovery"]["poll_seconds"].get<int>());
  const auto refresh =
      std::chrono::seconds(config["ingress_control"]["refresh_seconds"].get<int>());

  Server server(scratch, o);
  api_port = server.port();
  ASSERT_GT(api_port, 0) << server.err();
  ASSERT_TRUE(eventually_ready()) << server.err();
  const std::string auth = fmt::format("-H 'Authorization: Bearer {}'", kKey);
  const std::string id = create_reachable(api_port, tls, auth);
  ASSERT_FALSE(id.empty()) << server.out();
  const std::string through_ingress = fmt::format(
      "curl -sk --max-time {} -o /dev/null -w '%{{http_code}}' {} "
      "https://127.0.0.1:{}/{}/8080/",
      qor::testing::scaled(30), auth, tls, id);
  const std::string through_api = fmt::format(
      "curl -s --max-time {} -o /dev/null -w '%{{http_code}}' {} "
      "http://127.0.0.1:{}/api/environment/v1/capabilities",
      qor::testing::scaled(30), auth, api_port);
  ASSERT_EQ(shell(through_api), "200");

  // Requests on both sides for as long as the record is away and back.
  std::atomic<bool> flowing{true};
  std::map<std::string, int> ingress_answers, api_answers;
  std::thread traffic([&] {
    while (flowing) {
      ++ingress_answers[shell(through_ingress)];
      ++api_answers[shell(through_api)];
    }
  });

  struct Side {
    std::string target, setting;
    std::chrono::milliseconds bound;
  };
  const Side sides[] = {
      {"qor_apiserver_clients", "discovery.namespace", poll + std::chrono::milliseconds(500)},
      {"qor_ingress_coordinator", "ingress_control.namespace", refresh},
  };
  // Waits for `message` of each side carrying `fields`, and checks that it
  // came within the side's bound (and a tolerance for the lookup and this
  // wait) of `since`.
  const auto told = [&](const std::string& message, std::map<std::string, std::string> fields,
                        std::chrono::steady_clock::time_point since) {
    for (const auto& side : sides) {
      SCOPED_TRACE(side.target + " " + message);
      Event wanted{message, fields};
      wanted.fields["target"] = side.target;
      if (message == "Coordinator discovery failed") wanted.fields["setting"] = side.setting;
      const auto until = since + side.bound + qor::testing::scaled(10s);
      bool seen = false;
      while (!seen && std::chrono::steady_clock::now() < until) {
        for (const auto& e : events_of(server, {message})) seen = seen || wanted.matches(e);
        if (!seen) std::this_thread::sleep_for(20ms);
      }
      ASSERT_TRUE(seen) << server.out();
      const auto took = std::chrono::steady_clock::now() - since;
      EXPECT_LE(took, side.bound + qor::testing::scaled(1500ms))
          << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    }
  };
  const auto keys = discovery::keys(name_space).value();

  auto since = std::chrono::steady_clock::now();
  redis.cli(fmt::format("DEL '{}'", keys.first));
  told("Coordinator discovery failed", {{"cause", "record missing"}}, since);

  // The record again, under a header of another epoch, in one step.
  since = std::chrono::steady_clock::now();
  redis.cli(fmt::format(
      "EVAL \"redis.call('SET', KEYS[1], ARGV[1]); "
      "return redis.call('HSET', KEYS[2], 'header', ARGV[2])\" 2 '{}' '{}' '{}' '{}'",
      keys.first, keys.second,
      fmt::format(R"({{"schema":1,"epoch":{},"address":"{}"}})", plane->epoch(), plain_plane),
      fmt::format(R"({{"epoch":{}}})", plane->epoch() + 1)));
  told("Coordinator discovery failed", {{"cause", "record stale"}}, since);

  since = std::chrono::steady_clock::now();
  publish(name_space, plain_plane, plane->epoch());
  told("Coordinator discovery restored", {{"peer", "coordinator discovery"}}, since);

  flowing = false;
  traffic.join();
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait_exit(), 0) << server.err();

  // Once each per side: the two causes, and the end.
  const auto warned = events_of(server, {"Coordinator discovery failed"});
  const auto restored = events_of(server, {"Coordinator discovery restored"});
  for (const auto& side : sides) {
    SCOPED_TRACE(side.target);
    std::map<std::string, int> causes;
    for (const auto& e : warned) {
      if (e["target"] != side.target) continue;
      EXPECT_EQ(e["level"], "WARN");
      EXPECT_EQ(e["setting"], side.setting);
      EXPECT_EQ(e["namespace"], name_space);
      ++causes[e.value("cause", "")];
    }
    EXPECT_EQ(causes, (std::map<std::string, int>{{"record missing", 1}, {"record stale", 1}}))
        << server.out();
    int ends = 0;
    for (const auto& e : restored) ends += e["target"] == side.target ? 1 : 0;
    EXPECT_EQ(ends, 1) << server.out();
  }
  // The ingress kept its stream and its routes; requests went on meanwhile.
  EXPECT_EQ(server.count_events("Coordinator route subscription interrupted; retaining "
                                "synchronized cache"),
            0u)
      << server.out();
  EXPECT_EQ(ingress_answers, (std::map<std::string, int>{{"200", ingress_answers["200"]}}));
  EXPECT_GT(ingress_answers["200"], 0);
  int api_total = 0;
  for (const auto& [status, n] : api_answers) {
    EXPECT_TRUE(status == "200" || status == "503") << status;
    api_total += n;
  }
  EXPECT_GT(api_total, 0);
}

}  // namespace
}  // namespace qor::ingress::assembly::testing
