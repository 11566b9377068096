// CONNECT requests and the tunnels behind them, end to end: raw client
// sockets, the test-built ingress, the real node relay and the
// environment's service.

#include "tests/ingress/to_environment/proxy_fixture.hpp"

namespace qor::ingress::to_environment {
namespace {

using testing::ProxyFixture;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using testing::RawClient;

// Runs with the fixture's defaults, so the ingress under test also has the backend pool installed.
class TunnelTest : public ProxyFixture {};

// No "connection: close" here, so under HTTP/1.1 the environment may keep the connection open
// after answering. The text is 31 bytes long, and the half-close test compares that size with the
// logged bytes_up.
constexpr std::string_view kGet = "GET / HTTP/1.1\r\nhost: env-a\r\n\r\n";

// Builds a whole CONNECT head, with the target repeated as the host. Each entry of `headers` is a
// complete "name: value" line without its line end, which is added here. Without extra headers,
// "env-a:8080" gives the request line, one host line and the closing blank line.
std::string connect_request(std::string_view target, std::vector<std::string> headers) {
  std::string out = fmt::format("CONNECT {} HTTP/1.1\r\nhost: {}\r\n", target, target);
  for (const auto& h : headers) out += h + "\r\n";
  return out + "\r\n";
}

// Sends each CONNECT on a connection of its own and checks the status, then either the tunnel or
// the error text. Only env-a is created, so env-none stands for an environment without a route.
TEST_F(TunnelTest, ConnectRequestsAreValidatedAndAuthenticatedByTheRouteRule) {
  create("env-a");
  struct Case {
    const char* label;
    bool tls;
    std::string target;
    std::vector<std::string> headers;
    int status;
    std::string body;
  };
  // Rows without this header show the other rule: port 8080 of env-a then opens without a key,
  // even on the plain listener. A key that is sent still counts, so the other tenant's key over
  // TLS gets 403 where no key at all would get 200.
  const std::string tunnel = "x-qor-access-kind: tunnel";
  const std::vector<Case> cases = {
      {"no port", false, "env-a", {}, 400, "CONNECT target port must be in 1..65535"},
      {"port 0", false, "env-a:0", {}, 400, "CONNECT target port must be in 1..65535"},
      {"direct kind",
       false,
       "env-a:8080",
       {"x-qor-access-kind: direct"},
       400,
       "direct access does not use CONNECT"},
      {"unknown kind",
       false,
       "env-a:8080",
       {"x-qor-access-kind: telepathy"},
       400,
       "invalid X-Qor-Access-Kind"},
      {"credentials on plain",
       false,
       "env-a:8080",
       {key_a()},
       400,
       "credentials are not accepted on the plaintext listener"},
      {"unknown environment", false, "env-none:8080", {}, 404, "environment route not found"},
      {"tunnel needs TLS", false, "env-a:8080", {tunnel}, 426, "TLS listener"},
      {"tunnel, anonymous", true, "env-a:8080", {tunnel}, 401, "missing bearer token"},
      {"tunnel, another tenant", true, "env-a:8080", {tunnel, key_b()}, 403, "not authorized"},
      {"tunnel, the owner", true, "env-a:8080", {tunnel, key_a()}, 200, ""},
      {"published port, anonymous", false, "env-a:8080", {}, 200, ""},
      {"published port, the owner over TLS", true, "env-a:8080", {key_a()}, 200, ""},
      {"published port, another tenant over TLS",
       true,
       "env-a:8080",
       {key_b()},
       403,
       "not authorized"},
  };
  for (const auto& c : cases) {
    RawClient client = raw(c.tls);
    client.send(connect_request(c.target, c.headers));
    // This is a copy of what had arrived when the blank line was seen. It can already hold part of
    // an error body, but later reads do not change it.
    const std::string& got = client.read_until("\r\n\r\n");
    EXPECT_EQ(client.status(), c.status) << c.label << ": " << got;
    // The exact comparison below works because the service sends nothing until it gets a request,
    // so only the ingress's own answer can be there.
    if (c.status == 200) {
      // No body, and the tunnel carries an HTTP exchange with the service.
      EXPECT_EQ(got, "HTTP/1.1 200 OK\r\n\r\n") << c.label;
      client.send(kGet);
      EXPECT_NE(client.read_until("environment env-a\n").find("environment env-a\n"),
                std::string::npos)
          << c.label;
    } else {
      // The error text may come in a later read than the head, so reading goes on until it is seen
      // or the connection ends. The check then searches everything received, not the earlier copy.
      client.read_until(c.body);
      EXPECT_NE(client.received().find(c.body), std::string::npos) << c.label << ": " << got;
    }
  }
  // Each client closes its socket when its loop pass ends, but the ingress notices that on its own
  // time, so the count is polled.
  EXPECT_TRUE(eventually([&] { return ingress->sessions().size() == 0; }));
}

// Covers the two ends of the upward direction: bytes that arrive before the tunnel exists, and an
// end of stream from the client while the answer is still to come.
TEST_F(TunnelTest, BytesSentWithTheConnectAndAHalfCloseAreCarriedThrough) {
  create("env-a");
  RawClient client = raw(false);
  // The request to the environment follows the CONNECT in the same write:
  // the ingress has read it with the CONNECT head and must relay it.
  client.send(connect_request("env-a:8080", {"x-qor-access-kind: port-forwarding"}) +
              std::string(kGet));
  // The client is done sending; the environment still answers, then ends.
  client.shutdown_send();
  // True only for an orderly end of stream; a reset connection would fail here.
  EXPECT_TRUE(client.read_to_end());
  const std::string& got = client.received();
  // Searching backwards from position 0 is a prefix test. The first head is the ingress accepting
  // the CONNECT and the second is the environment's answer, with nothing between them.
  EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n\r\nHTTP/1.1 200 OK\r\n", 0), 0U) << got;
  EXPECT_NE(got.find("environment env-a\n"), std::string::npos) << got;

  // The line is logged when the tunnel is over, which may be after the client saw its end of
  // stream, so it has to be waited for.
  ASSERT_TRUE(eventually([&] { return sink->count({"Ingress CONNECT stream closed"}) == 1; }));
  auto closed = sink->matching({"Ingress CONNECT stream closed"});
  const std::string& line = closed.front();
  // The peer's port, the duration and bytes_down vary or are not known here, so for these only the
  // start of the field is checked.
  for (std::string_view part :
       {R"("level":"INFO")", R"("target":"qor_access")", R"("event":"stream_close")",
        R"("access_kind":"port-forwarding")", R"("instance_id":"env-a")", R"("target_port":8080)",
        R"("outcome":"complete")", R"("peer":"127.0.0.1:)", R"("duration_ms":)",
        R"("bytes_down":)"}) {
    EXPECT_NE(line.find(part), std::string::npos) << part << " missing in " << line;
  }
  // Only tunnelled bytes count: the value is 31, the size of kGet, although the CONNECT head went
  // out in the same write.
  EXPECT_NE(line.find(fmt::format(R"("bytes_up":{})", kGet.size())), std::string::npos) << line;
  EXPECT_TRUE(eventually([&] { return ingress->sessions().size() == 0; }));
}

// Here the environment closes first, and the end must travel down to the client as a proper TLS
// ending while the client's side is still open.
TEST_F(TunnelTest, AnEnvironmentThatEndsFirstEndsATlsTunnelCleanly) {
  create("env-a");
  RawClient client = raw(true);
  client.send(connect_request("env-a:8080", {"x-qor-access-kind: tunnel", key_a()}));
  const std::string accepted = client.read_until("\r\n\r\n");
  ASSERT_EQ(client.status(), 200) << accepted;
  const std::string connect_answer = "HTTP/1.1 200 OK\r\n\r\n";
  // The environment answers and closes its connection.
  const std::string request = "GET / HTTP/1.1\r\nhost: env-a\r\nconnection: close\r\n\r\n";
  client.send(request);
  // The client gets the whole answer, then the TLS end of stream
  // (close_notify), not a cut connection.
  const boost::system::error_code ended = client.read_to_end_code();
  // A TLS stream reports eof only after the peer's close_notify; a bare TCP close would give
  // stream_truncated. read_to_end() accepts both, so the code itself is compared here.
  EXPECT_EQ(ended, asio::error::eof) << ended.message();
  const std::string got = client.received();
  EXPECT_NE(got.find("environment env-a\n"), std::string::npos) << got;
  // The client ends its side as well; the tunnel is then complete.
  client.shutdown_tls();

  ASSERT_TRUE(eventually([&] { return sink->count({"Ingress CONNECT stream closed"}) == 1; }));
  const std::string line = sink->matching({"Ingress CONNECT stream closed"}).front();
  for (std::string_view part : {R"("level":"INFO")", R"("outcome":"complete")",
                                R"("access_kind":"tunnel")", R"("instance_id":"env-a")"}) {
    EXPECT_NE(line.find(part), std::string::npos) << part << " missing in " << line;
  }
  EXPECT_NE(line.find(fmt::format(R"("bytes_up":{})", request.size())), std::string::npos) << line;
  // The client received the 19 bytes of the ingress's CONNECT answer as well. These are not tunnel
  // traffic, so they are subtracted before comparing.
  EXPECT_NE(line.find(fmt::format(R"("bytes_down":{})", got.size() - connect_answer.size())),
            std::string::npos)
      << line;
  EXPECT_TRUE(eventually([&] { return ingress->sessions().size() == 0; }));
  // The relay stream ended both ways: it was never reset.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // A reset that must not happen cannot be waited for, so the fixed pause above gives a late one
  // time to be recorded before the list is checked.
  EXPECT_TRUE(dev->relay_resets().empty())
      << dev->relay_resets().size() << " resets, the first "
      << (dev->relay_resets().empty() ? 0 : dev->relay_resets().front().second);
}

// After one exchange nothing moves in the tunnel, so only the fixture's route reconciler can end
// it, by cancelling the session when the route changes.
TEST_F(TunnelTest, ARouteChangeEndsAnIdleTunnelAndBothConnections) {
  create("env-a");
  RawClient client = raw(false);
  client.send(connect_request("env-a:8080", {}));
  client.read_until("\r\n\r\n");
  ASSERT_EQ(client.status(), 200);
  client.send(kGet);
  client.read_until("environment env-a\n");
  // Shows that the tunnel is registered as a session while it is open; without this, the count of
  // 0 at the end would prove little.
  EXPECT_EQ(ingress->sessions().size(), 1U);

  pause();
  // The client's connection ends without the client doing anything.
  client.read_to_end();
  // How the client's reading ended is left open above, since a cancelled tunnel need not end in an
  // orderly way. The log line tells the reason.
  ASSERT_TRUE(eventually([&] { return sink->count({"Ingress CONNECT stream closed"}) == 1; }));
  const std::string line = sink->matching({"Ingress CONNECT stream closed"}).front();
  EXPECT_NE(line.find(R"("level":"WARN")"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("outcome":"error")"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("error":"CONNECT stream cancelled by route change")"), std::string::npos)
      << line;
  // A cancelled tunnel is logged without byte counts, unlike the completed ones in the tests
  // above.
  EXPECT_EQ(line.find("bytes_up"), std::string::npos) << line;
  EXPECT_TRUE(eventually([&] { return ingress->sessions().size() == 0; }));
  // The session was closed by force, not merely gone from the table.
  EXPECT_GE(ingress->sessions().forced_closes(), 1U);
}

}  // namespace
}  // namespace qor::ingress::to_environment
