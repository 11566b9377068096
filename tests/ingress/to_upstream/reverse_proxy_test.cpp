// The reverse proxy through a test-built ingress on loopback: curl and a
// WebSocket client over the TLS listener, real upstream servers behind it.

#include "ingress/to_upstream/reverse_proxy.hpp"

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <future>
#include <thread>

#include "ingress/config/proxy_route.hpp"
#include "ingress/config/static_route.hpp"
#include "ingress/server/listeners.hpp"
#include "testing/certs/certs.hpp"
#include "testing/h2server/io_runner.hpp"
#include "testing/timeout/factor.hpp"
#include "tests/ingress/common/harness.hpp"
#include "tests/ingress/common/listen.hpp"
#include "tests/ingress/common/no_credentials.hpp"
#include "tests/ingress/to_upstream/backend.hpp"
#include "transport/tls.hpp"

namespace qor::ingress::to_upstream {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = boost::beast::websocket;
using tcp = asio::ip::tcp;
using testing::ScriptedBackend;
using namespace std::chrono_literals;

using test_support::NoCredentials;

// A WebSocket echo server.
asio::awaitable<void> echo_session(tcp::socket socket) {
  constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
  ws::stream<tcp::socket> stream(std::move(socket));
  auto [aec] = co_await stream.async_accept(tuple);
  if (aec) co_return;
  for (;;) {
    beast::flat_buffer buffer;
    auto [rec, n] = co_await stream.async_read(buffer, tuple);
    if (rec) co_return;
    stream.text(stream.got_text());
    auto [wec, wn] = co_await stream.async_write(buffer.data(), tuple);
    if (wec) co_return;
  }
}

asio::awaitable<void> echo_accept(tcp::acceptor* acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(asio::make_strand(acceptor->get_executor()), echo_session(std::move(socket)),
                   asio::detached);
  }
}

struct CurlResult {
  int exit_code = -1;
  int status = 0;
  std::string body;
  std::string headers;  // the answer's head, lower-cased
};

std::uint16_t unused_port() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

class ReverseProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    echo.emplace(asio::make_strand(runner.executor()),
                 tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    asio::co_spawn(echo->get_executor(), echo_accept(&*echo), asio::detached);

    const std::string routes_json = fmt::format(
        R"([{{"name":"app","path_prefix":"/app","upstream":"{0}","strip_prefix":true}},
            {{"name":"raw","path_prefix":"/raw","upstream":"{0}/"}},
            {{"name":"ws","path_prefix":"/ws","upstream":"http://127.0.0.1:{1}","strip_prefix":true}},
            {{"name":"dead","path_prefix":"/dead","upstream":"http://127.0.0.1:{2}"}}])",
        backend.origin(), echo->local_endpoint().port(), unused_port());
    auto routes = config::parse_proxy_routes(routes_json);
    ASSERT_TRUE(routes) << routes.error();
    auto statics = config::parse_static_routes("prefix:/api/environment");
    ASSERT_TRUE(statics);

    auto store = std::make_shared<routing::RouteStore>();
    routing::IngressRouteResolver resolver(store);
    ingress = std::make_shared<server::Ingress>(
        resolver, store,
        auth::IngressAuthenticator::with_verifier(std::make_shared<NoCredentials>()), 50090, 8765,
        fmt::format("127.0.0.1:{}", backend.port()), std::move(*statics));
    ingress->with_proxy_routes(std::move(*routes))
        .with_client_acl({*config::IpNetwork::parse("127.0.0.0/8")}, false);
    proxy = std::make_shared<ReverseProxy>(ReverseProxyConfig{}, runner.executor());
    install_reverse_proxy(ingress->setup(), proxy);

    cert = pki.issue("localhost");
    auto acceptor = transport::http_server_acceptor(cert.certificate, cert.private_key,
                                                    std::nullopt, {"http/1.1"});
    ASSERT_TRUE(acceptor.has_value()) << acceptor.error().display();
    tcp::acceptor listener(runner.executor(),
                           tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = listener.local_endpoint().port();
    serving = asio::co_spawn(
        strand, test_support::serve_listener(ingress, std::move(listener), acceptor->context()),
        asio::bind_cancellation_slot(stop.slot(), asio::use_future));
  }

  void TearDown() override {
    asio::post(strand, [this] { stop.emit(asio::cancellation_type::terminal); });
    if (serving.valid()) {
      EXPECT_EQ(serving.wait_for(qor::testing::scaled(20s)), std::future_status::ready);
    }
    if (echo) {
      // Closed on its own strand, and waited for: the acceptor must not be
      // destroyed while the close runs on a runner thread (a second close of
      // its descriptor would hit whatever socket reused the number).
      std::promise<void> closed;
      asio::post(echo->get_executor(), [this, &closed] {
        boost::system::error_code ignored;
        echo->close(ignored);
        closed.set_value();
      });
      closed.get_future().wait();
    }
  }

  CurlResult curl(const std::string& path, const std::vector<std::string>& headers = {},
                  const std::string& extra = "") {
    const std::string stem = test_support::temp_stem("forward-curl");
    std::string command = fmt::format(
        "curl -sS --max-time {4} -o '{0}.body' -D '{0}.head' -w '%{{http_code}}' --cacert '{1}' "
        "'https://127.0.0.1:{2}{3}'",
        stem, pki.ca_certificate(), port, path, qor::testing::scaled(20));
    for (const auto& h : headers) command += fmt::format(" -H '{}'", h);
    if (!extra.empty()) command += " " + extra;
    auto ran = test_support::run_curl(std::move(command), stem);
    CurlResult out{ran.exit_code, ran.status, std::move(ran.body), std::move(ran.head)};
    for (auto& c : out.headers) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  }

  static bool has_line(const std::string& text, const std::string& line) {
    return text.find(line + "\n") != std::string::npos ||
           text.find(line + "\r\n") != std::string::npos;
  }

  qor::testing::IoRunner runner{3};
  asio::strand<asio::any_io_executor> strand = asio::make_strand(runner.executor());
  ScriptedBackend backend{runner.executor()};
  std::optional<tcp::acceptor> echo;
  qor::testing::TestPki pki;
  qor::testing::IssuedCert cert;
  std::shared_ptr<server::Ingress> ingress;
  std::shared_ptr<ReverseProxy> proxy;
  std::uint16_t port = 0;
  asio::cancellation_signal stop;
  std::future<void> serving;
};

TEST_F(ReverseProxyTest, ForwardingHeadersAreRewrittenAndHopByHopHeadersRemovedBothWays) {
  const std::string authority = fmt::format("127.0.0.1:{}", port);
  auto out = curl(
      "/app/headers?x=1",
      {"X-Forwarded-For: 10.0.0.1", "X-Real-IP: 10.0.0.2", "Forwarded: for=10.0.0.3",
       "X-Forwarded-Prefix: /elsewhere", "X-Forwarded-Proto: http", "X-Forwarded-Host: spoofed",
       "Connection: keep-alive, x-custom", "x-custom: 1", "x-request-id: req-7"});
  ASSERT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.status, 200);
  const std::string& seen = out.body;
  EXPECT_TRUE(seen.starts_with("GET /headers?x=1\n")) << seen;
  for (const std::string line :
       {"x-forwarded-for: 127.0.0.1", "x-real-ip: 127.0.0.1", "x-forwarded-proto: https",
        "x-forwarded-prefix: /app", "x-request-id: req-7"}) {
    EXPECT_TRUE(has_line(seen, line)) << line << "\n" << seen;
  }
  EXPECT_TRUE(has_line(seen, "Host: " + authority)) << seen;
  EXPECT_TRUE(has_line(seen, "x-forwarded-host: " + authority)) << seen;
  for (const std::string gone : {"Forwarded:", "x-custom:", "Connection:", "10.0.0.", "spoofed",
                                 "/elsewhere", "keep-alive"}) {
    EXPECT_EQ(seen.find(gone), std::string::npos) << gone << "\n" << seen;
  }
  // The answer loses the backend's hop-by-hop and reserved headers.
  EXPECT_NE(out.headers.find("x-kept: yes"), std::string::npos) << out.headers;
  for (const std::string gone : {"x-resp-hop", "keep-alive: timeout", "x-qor-error-code"}) {
    EXPECT_EQ(out.headers.find(gone), std::string::npos) << gone << "\n" << out.headers;
  }

  // Without strip_prefix the path goes unchanged and no prefix header is set;
  // an HTTP/1.0 request without Host gets the upstream's authority and no
  // forwarded host (an HTTP/1.1 one without Host is refused).
  EXPECT_EQ(curl("/raw/headers", {"Host:"}).status, 400);
  auto raw = curl("/raw/headers", {"Host:"}, "--http1.0 --no-alpn");
  ASSERT_EQ(raw.status, 200) << raw.exit_code << " " << raw.headers << raw.body;
  EXPECT_TRUE(raw.body.starts_with("GET /raw/headers\n")) << raw.body;
  EXPECT_EQ(raw.body.find("x-forwarded-prefix"), std::string::npos) << raw.body;
  EXPECT_EQ(raw.body.find("x-forwarded-host"), std::string::npos) << raw.body;
  EXPECT_TRUE(has_line(raw.body, fmt::format("Host: 127.0.0.1:{}", backend.port()))) << raw.body;

  // The control-plane paths go to the control-plane address, path unchanged.
  auto control = curl("/api/environment/v1/headers");
  ASSERT_EQ(control.status, 200);
  EXPECT_TRUE(control.body.starts_with("GET /api/environment/v1/headers\n")) << control.body;

  // Every request above went over one kept-alive upstream connection.
  EXPECT_EQ(backend.connections(), 1);
  EXPECT_GE(proxy->counters().reused, 2U);
}

TEST_F(ReverseProxyTest, UpstreamFailuresAndBadUpgradesAre502WithTheirText) {
  struct Case {
    std::string path;
    std::vector<std::string> headers;
    std::string body;  // empty: any non-empty text
  };
  const std::vector<Case> cases = {
      {"/app/upgrade?v=WebSocket",
       {"Connection: Upgrade", "Upgrade: websocket"},
       "upstream protocol upgrade does not match request"},
      {"/app/upgrade?v=websocket", {}, "unsolicited upstream protocol upgrade"},
      {"/dead/anything", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto out = curl(c.path, c.headers);
    EXPECT_EQ(out.status, 502);
    if (c.body.empty()) {
      EXPECT_FALSE(out.body.empty());
    } else {
      EXPECT_EQ(out.body, c.body);
    }
    EXPECT_EQ(out.headers.find("x-qor-error-code"), std::string::npos);
    EXPECT_EQ(out.headers.find("content-type"), std::string::npos);
  }
  // None of the refused upgrades left a connection in the pool.
  EXPECT_EQ(proxy->counters().idle_connections, 0U);
}

TEST_F(ReverseProxyTest, AnUpstreamBodyThatBreaksOffAbortsTheClientsAnswer) {
  auto out = curl("/app/truncated");
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.exit_code, 18) << "curl must see a partial transfer";  // CURLE_PARTIAL_FILE
  EXPECT_EQ(out.body, "0123456789");
  // A whole body is relayed whole.
  auto big = curl("/app/big");
  EXPECT_EQ(big.exit_code, 0);
  EXPECT_EQ(big.body.size(), 4194304U);
  // An answer without a body gets no body framing at all.
  auto none = curl("/app/nobody");
  EXPECT_EQ(none.exit_code, 0);
  EXPECT_EQ(none.status, 204);
  EXPECT_EQ(none.headers.find("content-length"), std::string::npos) << none.headers;
  EXPECT_EQ(none.headers.find("transfer-encoding"), std::string::npos) << none.headers;
}

TEST_F(ReverseProxyTest, AnAnswerBeforeTheClientsUploadEndsEndsTheExchange) {
  asio::io_context io;
  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.load_verify_file(pki.ca_certificate());
  tls.set_verify_mode(asio::ssl::verify_peer);
  asio::ssl::stream<tcp::socket> stream(io, tls);
  stream.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  stream.handshake(asio::ssl::stream_base::client);
  // 100 bytes announced, 10 sent, then nothing more.
  const std::string head =
      "POST /app/early HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100\r\n\r\n0123456789";
  asio::write(stream, asio::buffer(head));
  std::string answer;
  std::array<char, 4096> buffer{};
  boost::system::error_code ec;
  for (;;) {
    const auto n = stream.read_some(asio::buffer(buffer), ec);
    if (ec) break;
    answer.append(buffer.data(), n);
  }
  // The ingress answered and then closed the connection: the exchange ended
  // although the upload never did.
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_NE(answer.find("early"), std::string::npos) << answer;
  EXPECT_EQ(proxy->counters().idle_connections, 0U);
  EXPECT_EQ(proxy->counters().discarded, 1U);
}

TEST_F(ReverseProxyTest, ProxiedAndControlPlaneRequestsContinueTheTraceUnderTheIngressSpan) {
  const std::string trace_id = "4bf92f3577b34da6a3ce929d0e0e4736";
  const std::string client_span = "00f067aa0ba902b7";
  for (const std::string path : {"/app/headers", "/api/environment/headers"}) {
    auto out = curl(path, {fmt::format("traceparent: 00-{}-{}-01", trace_id, client_span)});
    ASSERT_EQ(out.exit_code, 0) << path;
    EXPECT_EQ(out.status, 200) << path;
    // The same trace, with the ingress's span as the parent.
    EXPECT_NE(out.body.find(fmt::format("traceparent: 00-{}-", trace_id)), std::string::npos)
        << path << "\n"
        << out.body;
    EXPECT_EQ(out.body.find(client_span), std::string::npos) << path << "\n" << out.body;
  }
  // A request without a trace context starts one at the ingress.
  auto fresh = curl("/app/headers");
  EXPECT_NE(fresh.body.find("traceparent: 00-"), std::string::npos) << fresh.body;
}

// Sends `request` over TLS and reads until the ingress closes the connection.
std::string exchange_raw(std::uint16_t port, const std::string& ca, const std::string& request) {
  asio::io_context io;
  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.load_verify_file(ca);
  tls.set_verify_mode(asio::ssl::verify_peer);
  asio::ssl::stream<tcp::socket> stream(io, tls);
  stream.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  stream.handshake(asio::ssl::stream_base::client);
  asio::write(stream, asio::buffer(request));
  std::string answer;
  std::array<char, 4096> buffer{};
  boost::system::error_code ec;
  for (;;) {
    const auto n = stream.read_some(asio::buffer(buffer), ec);
    if (ec) break;
    answer.append(buffer.data(), n);
  }
  return answer;
}

TEST_F(ReverseProxyTest, AClientDeadlineEndsAForwardWhoseUploadStalled) {
  // The backend waits for the whole body, which never comes; the client's
  // deadline abandons the forward while its upload waits on the client.
  // The upload reads the request's body, which goes with the request: it
  // must have ended before. Rounds, since which ends first is a race.
  constexpr std::uint64_t kRounds = 5;
  for (std::uint64_t round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE(round);
    const std::string answer = exchange_raw(
        port, pki.ca_certificate(),
        "POST /app/slow HTTP/1.1\r\nHost: localhost\r\nx-qor-processing-timeout-ms: 300\r\n"
        "Content-Length: 100\r\n\r\n0123456789");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 504")) << answer;
    EXPECT_EQ(proxy->counters().idle_connections, 0U);
    EXPECT_EQ(proxy->counters().discarded, round);
  }
  // The ingress goes on serving.
  EXPECT_EQ(curl("/app/headers").status, 200);
}

TEST_F(ReverseProxyTest, AWebSocketCrossesTheProxyBothWays) {
  asio::io_context io;
  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.load_verify_file(pki.ca_certificate());
  tls.set_verify_mode(asio::ssl::verify_peer);
  ws::stream<asio::ssl::stream<tcp::socket>> client(io, tls);
  beast::get_lowest_layer(client).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  client.next_layer().handshake(asio::ssl::stream_base::client);
  ws::response_type switched;
  client.handshake(switched, "localhost", "/ws/echo");
  EXPECT_EQ(switched.result_int(), 101);
  EXPECT_EQ(switched[beast::http::field::upgrade], "websocket");
  for (const std::string& message :
       std::vector<std::string>{"hello", std::string(100000, 'w'), "last"}) {
    client.write(asio::buffer(message));
    beast::flat_buffer buffer;
    client.read(buffer);
    EXPECT_EQ(beast::buffers_to_string(buffer.data()), message);
  }
  // The close handshake crosses the proxy; the relay then ends the TLS
  // connection without a TLS close of its own, which the client may report.
  boost::system::error_code closed;
  client.close(ws::close_code::normal, closed);
  EXPECT_TRUE(!closed || closed == asio::ssl::error::stream_truncated) << closed.message();
  // The switched connection never went back to the pool.
  EXPECT_EQ(proxy->counters().idle_connections, 0U);
}

}  // namespace
}  // namespace qor::ingress::to_upstream
