#include "net/http1/client.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <future>

#include "net/stream/tls_verify.hpp"
#include "testing/certs/certs.hpp"
#include "testing/h2server/io_runner.hpp"
#include "testing/timeout/factor.hpp"
#include "tests/net/http1/beast_test_server.hpp"
#include "tests/net/http1/client_checks.hpp"
#include "tests/net/http1/client_peer.hpp"

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using namespace std::chrono_literals;
using qor::net::http1::Client;
using qor::net::http1::ClientOptions;
using qor::net::http1::ClientPeer;
using qor::net::http1::Origin;
using qor::net::http1::test::BeastTestServer;
using qor::net::http1::test::get;
using qor::net::http1::test::stream_both_ways;

Origin local(unsigned short port, bool tls = false, std::string host = "127.0.0.1") {
  return Origin{tls, std::move(host), std::to_string(port)};
}

TEST(Http1Origin, ParsesHttpAndHttpsUrls) {
  struct Case {
    std::string url;
    std::optional<Origin> origin;
    std::string authority;
  };
  const std::vector<Case> cases = {
      {"http://Example.TEST/v1/traces", Origin{false, "example.test", "80"}, "example.test"},
      {"https://example.test", Origin{true, "example.test", "443"}, "example.test"},
      {"https://example.test:8443/x", Origin{true, "example.test", "8443"}, "example.test:8443"},
      {"http://[::1]:4318/v1", Origin{false, "::1", "4318"}, "[::1]:4318"},
      {"http://127.0.0.1:80", Origin{false, "127.0.0.1", "80"}, "127.0.0.1"},
      {"http://10.0.0.1.nip.io:8080?q", Origin{false, "10.0.0.1.nip.io", "8080"},
       "10.0.0.1.nip.io:8080"},
      {"ftp://example.test", std::nullopt, ""},
      {"http://user@example.test", std::nullopt, ""},
      {"http://example.test:99999", std::nullopt, ""},
      {"http://example.test:8x", std::nullopt, ""},
      {"http://", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto got = Origin::parse(c.url);
    EXPECT_EQ(got, c.origin) << c.url;
    if (got) {
      EXPECT_EQ(got->authority(), c.authority) << c.url;
    }
  }
}

TEST(Http1Client, ReusesConnectionsAndReplacesClosedOnes) {
  BeastTestServer server;
  qor::testing::IoRunner io(1);
  auto client = *Client::make();
  const auto origin = local(server.port());

  EXPECT_EQ(io.run(get(*client, origin, "/hello")), "200 hello");
  EXPECT_EQ(io.run(get(*client, origin, "/hello")), "200 hello");
  EXPECT_EQ(server.accepted(), 1);
  EXPECT_EQ(ClientPeer::idle_connections(*client), 1u);

  // The server says Connection: close: the connection is not kept.
  EXPECT_EQ(io.run(get(*client, origin, "/close")), "200 bye");
  EXPECT_EQ(ClientPeer::idle_connections(*client), 0u);
  EXPECT_EQ(io.run(get(*client, origin, "/hello")), "200 hello");
  EXPECT_EQ(server.accepted(), 2);

  // The server closes a kept connection while it is idle: the next request
  // still succeeds, on a new connection.
  EXPECT_EQ(io.run(get(*client, origin, "/drop")), "200 dropped");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(io.run(get(*client, origin, "/hello")), "200 hello");
  EXPECT_EQ(server.accepted(), 3);
  // Again without leaving the close time to arrive: whether the pool sees it
  // or the request fails on the dead connection first, the call succeeds.
  EXPECT_EQ(io.run(get(*client, origin, "/drop")), "200 dropped");
  EXPECT_EQ(io.run(get(*client, origin, "/hello")), "200 hello");
  EXPECT_EQ(server.accepted(), 4);
}

TEST(Http1Client, ChunkedRequestBodyStreamsAndKeepsTheConnection) {
  BeastTestServer server;
  qor::testing::IoRunner io(1);
  auto client = *Client::make();
  auto upload = [](std::shared_ptr<Client> c, Origin o) -> asio::awaitable<std::string> {
    qor::net::http1::ClientRequestHead head;
    head.method(bhttp::verb::post);
    head.target("/sink");
    head.set(bhttp::field::transfer_encoding, "chunked");
    auto call =
        co_await c->start(o, head, std::chrono::steady_clock::now() + qor::testing::scaled(20s));
    if (!call) co_return "start failed";
    for (int i = 0; i < 10; ++i) {
      auto written = co_await call->write("0123456789");
      if (!written) co_return "write failed";
    }
    auto finished = co_await call->finish();
    if (!finished) co_return "finish failed";
    auto headed = co_await call->read_head();
    if (!headed) co_return "head failed";
    auto body = co_await call->read_body(100);
    co_return body ? *body : "body failed";
  };
  EXPECT_EQ(io.run(upload(client, local(server.port()))), "100");
  EXPECT_EQ(io.run(upload(client, local(server.port()))), "100");
  EXPECT_EQ(server.accepted(), 1);
}

asio::awaitable<void> fetch_loop(std::shared_ptr<Client> client, Origin origin, int count,
                                 std::shared_ptr<std::atomic<int>> ok) {
  for (int i = 0; i < count; ++i) {
    auto got = co_await qor::net::http1::test::get(*client, origin, "/hello");
    if (got == "200 hello") ++*ok;
  }
}

TEST(Http1Client, ConcurrentCallsShareThePool) {
  BeastTestServer server;
  qor::testing::IoRunner io(1);
  ClientOptions options;
  options.max_idle_per_origin = 4;  // fewer than the callers: connections come and go
  auto client = *Client::make(options);
  auto ok = std::make_shared<std::atomic<int>>(0);
  auto all = [](std::shared_ptr<Client> c, Origin o,
                std::shared_ptr<std::atomic<int>> n) -> asio::awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::future<void>> done;
    for (int i = 0; i < 16; ++i) {
      done.push_back(asio::co_spawn(ex, fetch_loop(c, o, 40, n), asio::use_future));
    }
    asio::steady_timer poll(ex);
    for (auto& f : done) {
      while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        poll.expires_after(5ms);
        co_await poll.async_wait(asio::use_awaitable);
      }
    }
    co_return 0;
  };
  EXPECT_EQ(io.run(all(client, local(server.port()), ok)), 0);
  EXPECT_EQ(ok->load(), 16 * 40);
  EXPECT_LE(ClientPeer::idle_connections(*client), 4u);
}

TEST(Http1Client, BoundsThePoolPerOrigin) {
  BeastTestServer server;
  qor::testing::IoRunner io(1);
  ClientOptions options;
  options.max_idle_per_origin = 2;
  auto client = *Client::make(options);
  const auto origin = local(server.port());
  // Five calls open at once, then all end: only two connections are kept.
  auto five = [](std::shared_ptr<Client> c, Origin o) -> asio::awaitable<int> {
    std::vector<qor::net::http1::Call> calls;
    for (int i = 0; i < 5; ++i) {
      qor::net::http1::ClientRequestHead head;
      head.method(bhttp::verb::get);
      head.target("/hello");
      auto call =
          co_await c->start(o, head, std::chrono::steady_clock::now() + qor::testing::scaled(20s));
      if (!call) co_return -1;
      calls.push_back(std::move(*call));
    }
    for (auto& call : calls) {
      auto head = co_await call.read_head();
      if (!head) co_return -2;
      auto body = co_await call.read_body(100);
      if (!body) co_return -3;
    }
    co_return 0;
  };
  EXPECT_EQ(io.run(five(client, origin)), 0);
  EXPECT_EQ(server.accepted(), 5);
  EXPECT_EQ(ClientPeer::idle_connections(*client), 2u);
}

// `count` listeners on loopback, each a distinct origin, answering every
// request "200 hello" on kept connections; all on one thread.
class ManyOrigins {
 public:
  explicit ManyOrigins(int count) {
    namespace ip = asio::ip;
    for (int i = 0; i < count; ++i) {
      ip::tcp::acceptor acceptor(io_, {ip::address_v4::loopback(), 0});
      ports_.push_back(acceptor.local_endpoint().port());
      asio::co_spawn(io_, accept_all(std::move(acceptor)), asio::detached);
    }
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ManyOrigins() {
    io_.stop();
    thread_.join();
  }
  const std::vector<unsigned short>& ports() const { return ports_; }
  int accepted() const { return accepted_.load(); }

 private:
  static asio::awaitable<void> answer(asio::ip::tcp::socket socket) {
    std::string in;
    for (;;) {
      auto [ec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(in), "\r\n\r\n",
                                                     asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      in.erase(0, n);
      static constexpr std::string_view kHello =
          "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
      auto [wec, written] = co_await asio::async_write(socket, asio::buffer(kHello),
                                                       asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
    }
  }
  asio::awaitable<void> accept_all(asio::ip::tcp::acceptor acceptor) {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      accepted_.fetch_add(1);
      asio::co_spawn(acceptor.get_executor(), answer(std::move(socket)), asio::detached);
    }
  }

  asio::io_context io_{1};
  std::vector<unsigned short> ports_;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// A process that talks to many origins keeps groups only for those with
// idle connections (and a bounded number of empty ones until the next
// sweep), not one per origin it ever met; origins that could not even be
// reached leave nothing behind.
TEST(Http1Client, ForgetsTheOriginsItKeepsNoConnectionFor) {
  constexpr int kOrigins = 300;
  ManyOrigins origins(kOrigins);
  qor::testing::IoRunner io(1);
  ClientOptions options;
  options.max_idle = 8;
  auto client = *Client::make(options);
  std::size_t most = 0;
  for (const auto port : origins.ports()) {
    ASSERT_EQ(io.run(get(*client, local(port), "/hello")), "200 hello");
    most = std::max(most, ClientPeer::origins_kept(*client));
  }
  EXPECT_EQ(ClientPeer::idle_connections(*client), 8u);
  // The sweep threshold (64) plus the group made by the put that swept.
  EXPECT_LE(most, 65u);
  EXPECT_GE(most, 8u);

  // The connections kept first are still reused after the sweeps.
  EXPECT_EQ(origins.accepted(), kOrigins);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(io.run(get(*client, local(origins.ports()[i]), "/hello")), "200 hello");
  }
  EXPECT_EQ(origins.accepted(), kOrigins);
  EXPECT_EQ(ClientPeer::idle_connections(*client), 8u);

  // Origins nobody listens on.
  std::vector<unsigned short> closed;
  {
    asio::io_context ctx;
    std::vector<asio::ip::tcp::acceptor> gone;
    for (int i = 0; i < 50; ++i) {
      gone.emplace_back(ctx, asio::ip::tcp::endpoint{asio::ip::address_v4::loopback(), 0});
      closed.push_back(gone.back().local_endpoint().port());
    }
  }
  const auto before = ClientPeer::origins_kept(*client);
  for (const auto port : closed) {
    EXPECT_NE(io.run(get(*client, local(port), "/hello")).rfind("error: ", 0), std::string::npos);
  }
  EXPECT_EQ(ClientPeer::origins_kept(*client), before);

  client->close_idle();
  EXPECT_EQ(ClientPeer::origins_kept(*client), 0u);
  EXPECT_EQ(ClientPeer::idle_connections(*client), 0u);
}

TEST(Http1Client, DeadlinesAndRefusedConnections) {
  BeastTestServer server;
  qor::testing::IoRunner io(1);
  auto client = *Client::make();
  EXPECT_EQ(io.run(get(*client, local(server.port()), "/stall", 300ms)),
            "error: " + asio::error::make_error_code(asio::error::timed_out).message());
  // A port nobody listens on.
  unsigned short closed = 0;
  {
    asio::io_context ctx;
    asio::ip::tcp::acceptor a(ctx, {asio::ip::address_v4::loopback(), 0});
    closed = a.local_endpoint().port();
  }
  EXPECT_EQ(io.run(get(*client, local(closed), "/hello")),
            "error: " + asio::error::make_error_code(asio::error::connection_refused).message());
  EXPECT_EQ(ClientPeer::idle_connections(*client), 0u);
}

// A body read that fails says how: cut short by the peer, stopped by the
// call's deadline, or past the reader's limit; read piecewise, the bytes
// before the failure are handed out first. A failed call's connection is
// never pooled.
TEST(Http1Client, BodyReadFailuresKeepTheirKind) {
  using Kind = qor::net::stream::StreamError::Kind;
  BeastTestServer server;
  qor::testing::IoRunner io(1);
  auto client = *Client::make();
  struct Case {
    std::string target;
    std::optional<std::uint64_t> whole;  // read_body with this limit, else read_some
    std::string body;
    Kind kind;
  };
  const std::vector<Case> cases = {
      {"/cut", std::nullopt, "0123456789", Kind::UnexpectedEof},
      {"/cut-stall", std::nullopt, "0123456789", Kind::TimedOut},
      {"/cut", 1000, "", Kind::UnexpectedEof},
      {"/cut-stall", 1000, "", Kind::TimedOut},
      {"/source?100", 99, "", Kind::TooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + (c.whole ? " whole" : ""));
    auto read = [&]() -> asio::awaitable<std::pair<std::string, std::optional<Kind>>> {
      qor::net::http1::ClientRequestHead head;
      head.method(bhttp::verb::get);
      head.target(c.target);
      auto call =
          co_await client->start(local(server.port()), head,
                                 std::chrono::steady_clock::now() + qor::testing::scaled(500ms));
      std::pair<std::string, std::optional<Kind>> got{"no head", std::nullopt};
      if (!call) co_return got;
      auto headed = co_await call->read_head();
      if (!headed) co_return got;
      got.first.clear();
      if (c.whole) {
        auto body = co_await call->read_body(*c.whole);
        if (body) got.first = *body;
        if (!body) got.second = body.error().kind;
        co_return got;
      }
      std::array<char, 64> buffer;
      for (;;) {
        auto n = co_await call->read_some(buffer);
        if (!n) got.second = n.error().kind;
        if (!n || *n == 0) co_return got;
        got.first.append(buffer.data(), *n);
      }
    };
    auto [body, kind] = io.run(read());
    EXPECT_EQ(body, c.body);
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(ClientPeer::idle_connections(*client), 0u);
  }
  // The same body within its limit is read whole, and its connection kept.
  auto whole = [&]() -> asio::awaitable<std::string> {
    qor::net::http1::ClientRequestHead head;
    head.method(bhttp::verb::get);
    head.target("/source?100");
    auto call = co_await client->start(local(server.port()), head,
                                       std::chrono::steady_clock::now() + qor::testing::scaled(5s));
    if (!call) co_return "no head";
    auto headed = co_await call->read_head();
    if (!headed) co_return "no head";
    auto body = co_await call->read_body(100);
    co_return body ? *body : "failed: " + body.error().message;
  };
  EXPECT_EQ(io.run(whole()), std::string(100, 'z'));
  EXPECT_EQ(ClientPeer::idle_connections(*client), 1u);
}

std::shared_ptr<asio::ssl::context> server_tls(const qor::testing::IssuedCert& cert) {
  auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  tls->use_certificate_chain_file(cert.certificate);
  tls->use_private_key_file(cert.private_key, asio::ssl::context::pem);
  return tls;
}

TEST(Http1Client, TlsVerifiesChainAndHostName) {
  qor::testing::TestPki pki;
  qor::testing::IoRunner io(1);
  ClientOptions trusting;
  trusting.ca_pem = qor::testing::TestPki::read(pki.ca_certificate());
  auto client = *Client::make(trusting);
  auto system_trust = *Client::make();

  BeastTestServer good(server_tls(pki.issue("server")));
  BeastTestServer other_name(server_tls(pki.issue_with_names("other", "DNS:other.test")));
  BeastTestServer self_signed(server_tls(pki.self_signed("stranger")));
  const auto now = std::chrono::system_clock::now();
  BeastTestServer expired(server_tls(pki.issue_dated("expired", now - 48h, now - 24h)));
  BeastTestServer early(server_tls(pki.issue_dated("early", now + 24h, now + 48h)));

  EXPECT_EQ(io.run(get(*client, local(good.port(), true), "/hello")), "200 hello");
  EXPECT_EQ(io.run(get(*client, local(good.port(), true, "localhost"), "/hello")), "200 hello");
  EXPECT_EQ(io.run(get(*client, local(good.port(), true), "/hello")), "200 hello");
  EXPECT_EQ(good.accepted(), 2);  // one per origin name, then reused

  // Each refusal says why, so a wrong name is not taken for a wrong CA.
  struct Refused {
    std::shared_ptr<Client> client;
    unsigned short port;
    std::string_view cause;
  };
  namespace cause = qor::net::stream::tls_cause;
  const std::vector<Refused> refused = {
      {client, other_name.port(), cause::kNameMismatch},  // chain fine, name not in it
      {client, self_signed.port(), cause::kUntrusted},    // unknown issuer
      {system_trust, good.port(), cause::kUntrusted},     // test authority not in the system store
      {client, expired.port(), cause::kExpired},
      {client, early.port(), cause::kNotYetValid},
  };
  for (const auto& r : refused) {
    const auto got = io.run(get(*r.client, local(r.port, true), "/hello"));
    EXPECT_NE(got.find("certificate verify failed: " + std::string(r.cause)), std::string::npos)
        << got;
    EXPECT_EQ(qor::net::stream::tls_cause_in(got), r.cause) << got;
  }
  EXPECT_EQ(ClientPeer::idle_connections(*client), 2u);
}

TEST(Http1Client, SixtyFourMiBBothWaysInBoundedMemory) {
  BeastTestServer server;
  qor::testing::IoRunner io(1);
  auto client = *Client::make();
  const std::uint64_t size = 64ull << 20;
  auto result = io.run(stream_both_ways(client, local(server.port()), "/sink", "/source?", size));
  EXPECT_EQ(result.uploaded_answer, std::to_string(size));
  EXPECT_EQ(result.downloaded, size);
  // Nothing close to the body is ever held.
  EXPECT_LT(result.peak_heap_growth, 4u << 20);
}

}  // namespace
