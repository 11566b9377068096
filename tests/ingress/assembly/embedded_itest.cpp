// qor-apiserver with its ingress embedded, against the development control
// plane (with its node relay) found through a discovery record in the test
// Redis: the ingress is assembled and serves, its health listener answers,
// environments are reached through it, and SIGTERM drains it.

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <tuple>

#include "testing/devplane/env_service.hpp"
#include "testing/execd/execd.hpp"
#include "testing/timeout/factor.hpp"
#include "tests/ingress/assembly/embedded_fixture.hpp"

namespace qor::ingress::assembly::testing {
namespace {

namespace asio = boost::asio;

// One request's raw bytes to a listener (TLS when `tls`), and everything the
// server sent until it closed; `closed` says it did so within the timeout.
struct RawAnswer {
  std::string bytes;
  bool closed = false;
  int status() const {
    if (bytes.size() < 12 || bytes.compare(0, 5, "HTTP/") != 0) return 0;
    return std::atoi(bytes.substr(9, 3).c_str());
  }
};

RawAnswer send_raw(std::uint16_t port, bool tls, const std::string& request) {
  namespace ssl = boost::asio::ssl;
  using tcp = boost::asio::ip::tcp;
  boost::asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  timeval timeout{20, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  RawAnswer out;
  boost::system::error_code ec;
  std::array<char, 4096> buffer{};
  if (tls) {
    ssl::context context(ssl::context::tls_client);
    context.set_verify_mode(ssl::verify_none);
    ssl::stream<tcp::socket> stream(std::move(socket), context);
    stream.handshake(ssl::stream_base::client, ec);
    if (ec) return out;
    boost::asio::write(stream, boost::asio::buffer(request), ec);
    for (;;) {
      const std::size_t n = stream.read_some(boost::asio::buffer(buffer), ec);
      out.bytes.append(buffer.data(), n);
      if (ec) break;
    }
    out.closed = ec == boost::asio::error::eof || ec == ssl::error::stream_truncated;
  } else {
    boost::asio::write(socket, boost::asio::buffer(request), ec);
    for (;;) {
      const std::size_t n = socket.read_some(boost::asio::buffer(buffer), ec);
      out.bytes.append(buffer.data(), n);
      if (ec) break;
    }
    out.closed = ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
  }
  return out;
}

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
  const int status = std::system(
      fmt::format("promtool check metrics < '{}' > '{}' 2>&1", in, report_path).c_str());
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
  const std::string agent =
      scratch.write("agent.json", json{{"timeout_seconds", 30},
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

  // Created through the management API and reached through the ingress's
  // TLS listener once its route has arrived.
  const std::string id = create_reachable(api, tls, auth);
  ASSERT_FALSE(HasFailure());
  const std::string url = fmt::format("https://127.0.0.1:{}/{}/8080", tls, id);

  // A request still uploading when SIGTERM arrives is carried to its end:
  // 96 KiB at 32 KiB/s, echoed back by the environment.
  std::string body(96 * 1024, 'x');
  for (std::size_t i = 0; i < body.size(); i += 61) body[i] = static_cast<char>('a' + i % 26);
  const std::string in = scratch.write("upload.bin", body);
  const std::string out = scratch.dir() + "/echoed.bin";
  const std::size_t heads_before = qor::testing::heads_received(id);
  FILE* upload = ::popen(fmt::format("curl -sk --max-time {} {} -H 'Expect:' --limit-rate 32K "
                                     "--data-binary @{} -o {} -w '%{{http_code}}' {}/body",
                                     qor::testing::scaled(60), auth, in, out, url)
                             .c_str(),
                         "r");
  ASSERT_NE(upload, nullptr);
  // The signal comes once the environment has the request's head, so the
  // request is in progress however slowly curl started.
  for (int i = 0; i < qor::testing::scaled(600) && qor::testing::heads_received(id) == heads_before;
       ++i)
    std::this_thread::sleep_for(100ms);
  EXPECT_GT(qor::testing::heads_received(id), heads_before) << "the upload never arrived";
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

// The API listener and both ingress listeners read request framing by the
// same rules: each hostile sequence gets its status and the connection
// closes after it, and nothing of it reaches the environment's service.
TEST_F(EmbeddedIngressTest, HostileRequestFramingIsAnsweredAlikeOnEveryListener) {
  Server server(scratch, options());
  const int api = server.port();
  ASSERT_GT(api, 0) << server.err();
  ASSERT_TRUE(eventually_ready());
  const std::string auth = fmt::format("-H 'Authorization: Bearer {}'", kKey);
  const std::string id = create_reachable(api, tls, auth);
  ASSERT_FALSE(id.empty());
  (void)qor::testing::take_received_requests(id);

  struct Listener {
    std::string name;
    std::uint16_t port;
    bool tls;
    std::string path;
    std::string credentials;
  };
  const std::string bearer = fmt::format("Authorization: Bearer {}\r\n", kKey);
  const std::vector<Listener> listeners = {
      {"API", static_cast<std::uint16_t>(api), false, "/api/environment/v1/environments", bearer},
      {"ingress TLS", tls, true, fmt::format("/{}/8080/body", id), bearer},
      {"ingress plain", plain, false, fmt::format("/{}/8080/body", id), ""}};
  struct Case {
    std::string name;
    std::string fields;  // after the request line's Host
    std::string body;
    int status;
  };
  const std::vector<Case> head_cases = {
      {"CL and TE", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n",
       "5\r\nhello\r\n0\r\n\r\n", 400},
      {"two different CLs", "Content-Length: 5\r\nContent-Length: 6\r\n", "hello!", 400},
      {"CL +5", "Content-Length: +5\r\n", "hello", 400},
      {"CL -1", "Content-Length: -1\r\n", "", 400},
      {"CL 0x5", "Content-Length: 0x5\r\n", "hello", 400},
      {"CL 20 digits", "Content-Length: 12345678901234567890\r\n", "", 400},
      {"CL 5, 6", "Content-Length: 5, 6\r\n", "hello!", 400},
      {"xchunked with CL", "Transfer-Encoding: xchunked\r\nContent-Length: 5\r\n", "hello", 400},
      {"chunked, identity", "Transfer-Encoding: chunked, identity\r\n", "5\r\nhello\r\n0\r\n\r\n",
       400},
      {"space before colon", "Content-Length : 5\r\n", "hello", 400},
      {"NUL in a value", std::string("X-A: a\0b\r\n", 10), "", 400},
      {"CTL in a value",
       "X-A: a\x01"
       "b\r\n",
       "", 400},
      {"second Host", "Host: 127.0.0.1\r\n", "", 400},
      {"64 KB header", "X-Big: " + std::string(64 * 1024, 'h') + "\r\n", "", 431},
  };
  for (const auto& l : listeners) {
    for (const auto& c : head_cases) {
      const std::string where = c.name + " on the " + l.name + " listener";
      auto got = send_raw(l.port, l.tls,
                          "POST " + l.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + l.credentials +
                              c.fields + "\r\n" + c.body);
      EXPECT_EQ(got.status(), c.status) << where << ":\n" << got.bytes.substr(0, 300);
      EXPECT_TRUE(got.closed) << where;
    }
    for (const auto& [name, request, status] :
         std::vector<std::tuple<std::string, std::string, int>>{
             {"bare LF", "GET " + l.path + " HTTP/1.1\nHost: 127.0.0.1\n\n", 400},
             {"bare CR", "GET " + l.path + " HTTP/1.1\rHost: 127.0.0.1\r\r", 400},
             {"HTTP/1.2", "GET " + l.path + " HTTP/1.2\r\nHost: 127.0.0.1\r\n\r\n", 400},
             {"no Host", "GET " + l.path + " HTTP/1.1\r\n\r\n", 400},
             {"100 KB request line",
              "GET " + l.path + "?" + std::string(100 * 1024, 'q') +
                  " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
              414}}) {
      auto got = send_raw(l.port, l.tls, request);
      EXPECT_EQ(got.status(), status) << name << " on the " << l.name << " listener:\n"
                                      << got.bytes.substr(0, 300);
      EXPECT_TRUE(got.closed) << name << " on the " << l.name << " listener";
    }
    // A malformed chunk: an answer (the API's for a body it cannot read, 400
    // on the ingress) and the close.
    if (!l.credentials.empty() || l.name == "API") {
      auto got = send_raw(l.port, l.tls,
                          "POST " + l.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + l.credentials +
                              "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
                              "2\r\n{}\r\n0x5\r\nhello\r\n0\r\n\r\n");
      EXPECT_GE(got.status(), 400) << "malformed chunk on the " << l.name << " listener:\n"
                                   << got.bytes.substr(0, 300);
      EXPECT_LT(got.status(), 500) << l.name;
      EXPECT_TRUE(got.closed) << l.name;
    }
  }
  const auto reached = qor::testing::take_received_requests(id);
  EXPECT_TRUE(reached.empty()) << reached.size() << " requests reached the environment, first: "
                               << (reached.empty() ? "" : reached.front());

  // A sized answer keeps its Content-Length through the ingress, HEAD too.
  const std::string head = shell(fmt::format(
      "curl -sk -I --max-time {} {} https://127.0.0.1:{}/{}/8080/ | tr -d '\\r' | tr 'A-Z' 'a-z'",
      qor::testing::scaled(10), auth, tls, id));
  EXPECT_NE(head.find("content-length: " + std::to_string(("environment " + id + "\n").size())),
            std::string::npos)
      << head;
  EXPECT_EQ(head.find("transfer-encoding"), std::string::npos) << head;
}

// A TLS client of the ingress that keeps its connection: it sends one request
// head, reads the answer's head and then stays open, as a tunnel, an upgraded
// connection or a command watch does.
class HeldTls {
 public:
  explicit HeldTls(std::uint16_t port)
      : context_(boost::asio::ssl::context::tls_client), stream_(io_, context_) {
    context_.set_verify_mode(boost::asio::ssl::verify_none);
    boost::system::error_code ec;
    stream_.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    timeval timeout{30, 0};
    ::setsockopt(stream_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout,
                 sizeof timeout);
    if (!ec) stream_.handshake(boost::asio::ssl::stream_base::client, ec);
    ok_ = !ec;
  }
  bool ok() const { return ok_; }
  // Sends `bytes` and reads until `until` has arrived (or the connection
  // ends); everything read so far.
  std::string exchange(const std::string& bytes, std::string_view until) {
    boost::system::error_code ec;
    boost::asio::write(stream_, boost::asio::buffer(bytes), ec);
    return read_until(until);
  }
  std::string read_until(std::string_view until) {
    boost::system::error_code ec;
    std::array<char, 4096> buffer{};
    while (received_.find(until) == std::string::npos) {
      const std::size_t n = stream_.read_some(boost::asio::buffer(buffer), ec);
      received_.append(buffer.data(), n);
      if (ec) break;
    }
    return received_;
  }
  // Whether the server ended the connection: a read that meets its end
  // rather than the receive timeout.
  bool ended_by_server() {
    boost::system::error_code ec;
    std::array<char, 4096> buffer{};
    for (;;) {
      const std::size_t n = stream_.read_some(boost::asio::buffer(buffer), ec);
      received_.append(buffer.data(), n);
      if (!ec) continue;
      return ec != boost::asio::error::would_block && ec != boost::asio::error::try_again &&
             ec != boost::asio::error::timed_out;
    }
  }
  void write_masked_text(std::string_view text) {
    // One client WebSocket text frame (masked, as a client must send it).
    std::string frame;
    frame += static_cast<char>(0x81);
    const std::array<unsigned char, 4> mask{0x11, 0x22, 0x33, 0x44};
    if (text.size() < 126) {
      frame += static_cast<char>(0x80 | text.size());
    } else {
      frame += static_cast<char>(0x80 | 126);
      frame += static_cast<char>((text.size() >> 8) & 0xff);
      frame += static_cast<char>(text.size() & 0xff);
    }
    for (auto m : mask) frame += static_cast<char>(m);
    for (std::size_t i = 0; i < text.size(); ++i) {
      frame += static_cast<char>(static_cast<unsigned char>(text[i]) ^ mask[i % 4]);
    }
    boost::system::error_code ec;
    boost::asio::write(stream_, boost::asio::buffer(frame), ec);
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ssl::context context_;
  boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream_;
  bool ok_ = false;
  std::string received_;
};

std::string upgrade_head(const std::string& target, const std::string& extra) {
  return fmt::format(
      "GET {} HTTP/1.1\r\nhost: localhost\r\nupgrade: websocket\r\nconnection: Upgrade\r\n"
      "sec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\nsec-websocket-version: 13\r\n{}\r\n",
      target, extra);
}

// SIGTERM while every kind of long-lived work runs through the ingress: a
// CONNECT tunnel, an upgraded (WebSocket) connection to an environment, a
// command watch with its upstream watch to the exec daemon, a forwarded
// request still uploading and a download that outlasts the drain timeout.
// The upload is carried to its end, the download is cut when the drain
// timeout has passed, the drain then cancels the work that left its requests
// and joins it, the held connections end with it, and the process exits with
// status 0.
TEST_F(EmbeddedIngressTest, SigtermDuringTunnelsUpgradesAndCommandWatchesExitsCleanly) {
  auto opts = options();
  opts.env["QOR_DATA_PLANE_INGRESS_DRAIN_TIMEOUT_SEC"] = "3";
  opts.env["QOR_LOG"] = "info,qor_ingress_assembly=debug";
  Server server(scratch, opts);
  const int api = server.port();
  ASSERT_GT(api, 0) << server.err();
  ASSERT_TRUE(eventually_ready());
  const std::string auth_header = fmt::format("-H 'Authorization: Bearer {}'", kKey);
  const std::string bearer = fmt::format("authorization: Bearer {}\r\n", kKey);
  const std::string id = create_reachable(api, tls, auth_header);
  ASSERT_FALSE(HasFailure());

  // A tunnel carrying an HTTP exchange with the environment's service.
  HeldTls tunnel(tls);
  ASSERT_TRUE(tunnel.ok());
  const std::string target = fmt::format("{}:8080", id);
  std::string got = tunnel.exchange(fmt::format("CONNECT {0} HTTP/1.1\r\nhost: {0}\r\n"
                                                "x-qor-access-kind: tunnel\r\n{1}\r\n",
                                                target, bearer),
                                    "\r\n\r\n");
  ASSERT_EQ(got.rfind("HTTP/1.1 200", 0), 0U) << got;
  got = tunnel.exchange(fmt::format("GET / HTTP/1.1\r\nhost: {}\r\n\r\n", target),
                        "environment " + id + "\n");
  ASSERT_NE(got.find("environment " + id + "\n"), std::string::npos) << got;

  // An upgraded connection: the environment's WebSocket echo.
  HeldTls upgraded(tls);
  ASSERT_TRUE(upgraded.ok());
  got = upgraded.exchange(upgrade_head(fmt::format("/{}/8080/echo", id), bearer), "\r\n\r\n");
  ASSERT_EQ(got.rfind("HTTP/1.1 101", 0), 0U) << got;

  // A command watch whose subscription opened the environment's upstream
  // watch: the session answers with its ready frame.
  HeldTls watch(tls);
  ASSERT_TRUE(watch.ok());
  got = watch.exchange(upgrade_head("/api/environment/v1/commands/watch", bearer), "\r\n\r\n");
  ASSERT_EQ(got.rfind("HTTP/1.1 101", 0), 0U) << got;
  watch.write_masked_text(fmt::format(
      R"({{"protocolVersion":1,"op":"subscribe","commands":[{{"environmentId":"{}","commandId":"cmd-1"}}]}})",
      id));
  got = watch.read_until(R"("op":"ready")");
  ASSERT_NE(got.find(R"("op":"ready")"), std::string::npos) << got;
  auto* execd = plane->execd(id);
  ASSERT_NE(execd, nullptr);
  for (int i = 0; i < qor::testing::scaled(300) && execd->watches_open() == 0; ++i)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(execd->watches_open(), 1U);

  // A forwarded request still uploading at the signal: 48 KiB at 32 KiB/s.
  std::string body(48 * 1024, 'y');
  const std::string in = scratch.write("drain-upload.bin", body);
  const std::string out = scratch.dir() + "/drain-echoed.bin";
  const std::size_t heads_before = qor::testing::heads_received(id);
  FILE* upload = ::popen(
      fmt::format("curl -sk --max-time {} {} -H 'Expect:' --limit-rate 32K --data-binary @{} "
                  "-o {} -w '%{{http_code}}' https://127.0.0.1:{}/{}/8080/body",
                  qor::testing::scaled(60), auth_header, in, out, tls, id)
          .c_str(),
      "r");
  ASSERT_NE(upload, nullptr);
  for (int i = 0; i < qor::testing::scaled(600) && qor::testing::heads_received(id) == heads_before;
       ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_GT(qor::testing::heads_received(id), heads_before) << "the upload never arrived";

  // A download in progress: the head and the first 1000 of 100000 bytes
  // arrive at once, the rest would come 10 s later, after the drain timeout.
  HeldTls download(tls);
  ASSERT_TRUE(download.ok());
  got = download.exchange(fmt::format("GET /{}/8080/slow-body HTTP/1.1\r\nhost: localhost\r\n"
                                      "x-hold-ms: 10000\r\n{}\r\n",
                                      id, bearer),
                          std::string(1000, 'f'));
  ASSERT_EQ(got.rfind("HTTP/1.1 200", 0), 0U) << got.substr(0, 300);
  ASSERT_NE(got.find(std::string(1000, 'f')), std::string::npos);

  server.signal(SIGTERM);
  std::string status;
  char buf[64];
  while (std::fgets(buf, sizeof buf, upload) != nullptr) status += buf;
  ::pclose(upload);
  EXPECT_EQ(status, "200");
  EXPECT_EQ(qor::testing::TestPki::read(out), body);

  // Well within the 3 s drain timeout plus the 5 s the drain gives the
  // tasks it aborts.
  EXPECT_EQ(server.wait_exit(30s), 0) << server.err();
  // Every connection held open was ended by the process, none by a timeout
  // of the client; the download was cut short of its 100000 bytes.
  EXPECT_TRUE(tunnel.ended_by_server());
  EXPECT_TRUE(upgraded.ended_by_server());
  EXPECT_TRUE(watch.ended_by_server());
  EXPECT_TRUE(download.ended_by_server());
  const std::string downloaded = download.read_until("");
  EXPECT_EQ(downloaded.find(std::string(1000, 'l')), std::string::npos);
  // The drain aborted the work that left its requests (the tunnel, the
  // upgraded connection, the command watch and its upstream watch) and
  // joined it and the run's own tasks.
  auto aborting = server.wait_for_event("Ingress drain aborting tasks", 1s);
  ASSERT_TRUE(aborting) << server.err();
  EXPECT_GE((*aborting)["ingress"].get<std::uint64_t>(), 3U) << aborting->dump();
  EXPECT_EQ((*aborting)["bridges"], 0U) << aborting->dump();
  EXPECT_EQ(server.count_events("Ingress tasks still running after the drain"), 0U) << server.err();
  // Then the pools: the relay connections the work rode on were closed and
  // their drivers joined before the process ended.
  auto pools = server.wait_for_event("Ingress pools stopped", 1s);
  ASSERT_TRUE(pools) << server.err();
  EXPECT_GE((*pools)["relay_connections"].get<std::uint64_t>(), 1U) << pools->dump();
  EXPECT_EQ((*pools)["relay_connections_left"], 0U) << pools->dump();
  EXPECT_EQ((*pools)["tasks_left"], 0U) << pools->dump();
  for (int i = 0; i < qor::testing::scaled(300) && execd->watches_open() != 0; ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(execd->watches_open(), 0U);
  for (auto port : {tls, plain, health}) EXPECT_TRUE(port_free(port)) << port;
}

}  // namespace
}  // namespace qor::ingress::assembly::testing
