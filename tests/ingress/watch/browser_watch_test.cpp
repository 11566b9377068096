// A page in headless Chromium watches commands of two environments over one
// WebSocket through the ingress.
//
// A page's WebSocket cannot set request headers, and the ingress takes the
// caller's credential from headers only, so the page connects through a
// small loopback hop that adds "x-auth" to the upgrade request and carries
// the connection on over TLS to the ingress's listener; every byte after
// the request head passes through unchanged.

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "testing/browser/browser.hpp"
#include "tests/ingress/watch/watch_fixture.hpp"

namespace qor::ingress::watch::testing {
namespace {

// Drives one browser test end to end: a page's WebSocket goes to a loopback relay, the relay dials
// the ingress over TLS, and the messages the page collected are compared with what the two
// environments were told to answer. The relay runs on its own thread while the test thread waits
// for the page's report. A connection is carried by two coroutines, one per direction, which share
// both sockets. Socket errors come back as values through the completion token, so a dropped
// connection ends its coroutine without an exception.
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

class CredentialHop {
 public:
  CredentialHop(std::uint16_t ingress_port, std::string key, const std::string& ca_file)
      : ingress_port_(ingress_port), key_(std::move(key)), ssl_(asio::ssl::context::tls_client) {
    ssl_.load_verify_file(ca_file);
    ssl_.set_verify_mode(asio::ssl::verify_peer);
    // Spawned before the thread starts, because run() returns at once when the io_context has no
    // work.
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~CredentialHop() {
    // stop() makes run() return even with an accept or read pending; the join must follow, since
    // destroying a joinable std::thread terminates the process.
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  using Tls = asio::ssl::stream<tcp::socket>;

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(kAsTuple);
      if (ec) co_return;
      asio::co_spawn(io_, carry(std::make_shared<tcp::socket>(std::move(socket))), asio::detached);
    }
  }

  asio::awaitable<void> carry(std::shared_ptr<tcp::socket> page) {
    std::string head;
    // The read may run past the blank line; surplus bytes stay in head and are forwarded with it.
    // A head that outgrows 65536 bytes without a blank line is an error and drops the connection.
    auto [rec, n] = co_await asio::async_read_until(*page, asio::dynamic_buffer(head, 65536),
                                                    "\r\n\r\n", kAsTuple);
    if (rec) co_return;
    const auto line_end = head.find("\r\n");
    // The header goes right after the request line: for "GET /x HTTP/1.1" line_end is 15 and the
    // insert is at 17. The find cannot miss, since the read ended on a match containing "\r\n".
    head.insert(line_end + 2, "x-auth: " + key_ + "\r\n");
    auto ingress = std::make_shared<Tls>(io_, ssl_);
    boost::system::error_code ec;
    ingress->next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), ingress_port_),
                                  ec);
    if (ec) co_return;
    // Set before the handshake because the name travels in the ClientHello; the connect used a
    // bare address.
    SSL_set_tlsext_host_name(ingress->native_handle(), "localhost");
    auto [hec] = co_await ingress->async_handshake(asio::ssl::stream_base::client, kAsTuple);
    if (hec) co_return;
    auto [wec, written] = co_await asio::async_write(*ingress, asio::buffer(head), kAsTuple);
    if (wec) co_return;
    // Started once the head is sent; from here this coroutine only reads the page and writes the
    // ingress, and to_page does the reverse. The shared pointers keep both sockets alive until the
    // later one ends.
    asio::co_spawn(io_, to_page(ingress, page), asio::detached);
    std::array<char, 16384> buffer{};
    for (;;) {
      auto [e, got] = co_await page->async_read_some(asio::buffer(buffer), kAsTuple);
      if (e) break;
      auto [we, w] =
          co_await asio::async_write(*ingress, asio::buffer(buffer.data(), got), kAsTuple);
      if (we) break;
    }
    // Closing the socket fails the read pending in to_page, which then closes the page's side; a
    // close there ends this loop likewise.
    ingress->next_layer().close(ec);
  }

  static asio::awaitable<void> to_page(std::shared_ptr<Tls> ingress,
                                       std::shared_ptr<tcp::socket> page) {
    std::array<char, 16384> buffer{};
    for (;;) {
      auto [e, got] = co_await ingress->async_read_some(asio::buffer(buffer), kAsTuple);
      if (e) break;
      auto [we, w] = co_await asio::async_write(*page, asio::buffer(buffer.data(), got), kAsTuple);
      if (we) break;
    }
    boost::system::error_code ignored;
    page->close(ignored);
  }

  std::uint16_t ingress_port_;
  std::string key_;
  asio::io_context io_;
  asio::ssl::context ssl_;
  // Port 0 lets the system pick a free one. Declared after io_, which it is built from, and
  // listening before the thread runs, so port() is valid at once.
  tcp::acceptor acceptor_{io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::thread thread_;
};

class BrowserWatchTest : public WatchFixture {};

TEST_F(BrowserWatchTest, APageWatchesTwoEnvironmentsThroughTheIngress) {
  QOR_REQUIRE_BROWSER();
  create("env-a");
  create("env-b");
  serve({});
  execd("env-a").answer_subscribe("RUNNING");
  execd("env-b").answer_subscribe("STARTING");
  CredentialHop hop(port, std::string(kKeyA), pki.ca_certificate());

  // The script reports on its third message, the ready message plus one state per command; an
  // earlier error or close reports what had arrived, so a failure shows its cause.
  const std::string page = R"(<script>
const ws = new WebSocket("ws://127.0.0.1:)" +
                           std::to_string(hop.port()) + std::string(kWatchPath) + R"(");
const got = [];
ws.onopen = () => ws.send(JSON.stringify({protocolVersion: 1, op: "subscribe", commands: [
  {environmentId: "env-a", commandId: "c1"}, {environmentId: "env-b", commandId: "c2"}]}));
ws.onmessage = (e) => {
  got.push(e.data);
  if (got.length === 3) { qorReport({got}); ws.close(1000); }
};
ws.onerror = () => qorReport({error: "websocket error", got});
ws.onclose = (e) => { if (got.length < 3) qorReport({error: "closed " + e.code, got}); };
</script>)";
  auto result = qor::testing::browser::run_page(page);
  ASSERT_TRUE(result) << result.error();
  auto report = nlohmann::json::parse(*result);
  ASSERT_FALSE(report.contains("error")) << *result;
  const auto& got = report["got"];
  ASSERT_EQ(got.size(), 3U) << *result;
  EXPECT_EQ(
      got[0].get<std::string>(),
      R"({"capabilities":["multiplexed-command-watch","environment-downstream-aggregation"],"op":"ready","protocolVersion":1})");
  // Compared as a set because the two environments' states may arrive in either order, while the
  // ready message must come first.
  std::set<std::string> states = {got[1].get<std::string>(), got[2].get<std::string>()};
  EXPECT_EQ(states, (std::set<std::string>{state_json("env-a", "c1", "RUNNING", 1),
                                           state_json("env-b", "c2", "STARTING", 1)}));
  // The page's close ends both upstream watches.
  EXPECT_TRUE(requests_are("env-a", {"subscribe c1", "unsubscribe c1"}));
  EXPECT_TRUE(requests_are("env-b", {"subscribe c2", "unsubscribe c2"}));
  // Polled, since the gauges may fall to zero only some time after the page has closed.
  EXPECT_TRUE(eventually([&] { return metric(kConnections) == 0 && metric(kEnvironments) == 0; }));
}

}  // namespace
}  // namespace qor::ingress::watch::testing
