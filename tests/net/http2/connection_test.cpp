#include "net/http2/connection.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <random>
#include <thread>
#include <variant>

#include "async/workers.hpp"
#include "net/http2/connection_impl.hpp"
#include "net/stream/tls_verify.hpp"
#include "testing/certs/certs.hpp"
#include "testing/coroutine/framed.hpp"
#include "testing/h2server/h2server.hpp"
#include "testing/h2server/io_runner.hpp"
#include "testing/timeout/factor.hpp"

namespace h2 = qor::net::http2;
namespace srv = qor::testing::h2server;
namespace asio = boost::asio;
using asio::awaitable;
using namespace std::chrono_literals;

namespace {

// The test server's TLS options for the certificate `issued`.
srv::Options serving_as(const qor::testing::IssuedCert& issued) {
  srv::Options tls;
  tls.certificate_file = issued.certificate;
  tls.private_key_file = issued.private_key;
  return tls;
}

h2::Settings fast_settings() {
  h2::Settings s;
  s.handshake_timeout = qor::testing::scaled(10s);
  return s;
}

// The values of futures completed by tasks on this loop, in order; polls so
// that the loop keeps running those tasks.
template <class T>
awaitable<std::vector<T>> collect(std::vector<std::future<T>>& futures) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<T> out;
  for (auto& f : futures) {
    while (f.wait_for(0s) != std::future_status::ready) {
      asio::steady_timer timer(ex, 5ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    out.push_back(f.get());
  }
  co_return out;
}

awaitable<h2::Result<std::shared_ptr<h2::Connection>>> connect_to(std::uint16_t port,
                                                                  h2::Settings s = fast_settings(),
                                                                  std::string host = "127.0.0.1") {
  auto ex = co_await asio::this_coro::executor;
  h2::ConnectTarget target{host, port};
  co_return co_await h2::Connection::connect(ex, target, s);
}

h2::Request post(std::string path, bool end_stream = false) {
  h2::Request r;
  r.method = "POST";
  r.authority = "test";
  r.path = std::move(path);
  r.end_stream = end_stream;
  return r;
}

struct Exchange {
  int status = 0;
  std::string body;
  h2::Headers trailers;
  std::optional<h2::Http2Error> error;
};

// A CONNECT tunnel to the echo behind the relay, shared by its reader and
// its writer; none when the stream was refused (a failure is recorded).
awaitable<std::shared_ptr<h2::Stream>> open_tunnel(h2::Connection& conn) {
  h2::Request req;
  req.method = "CONNECT";
  req.authority = "10.0.0.1:7";
  auto s = co_await conn.open_stream(req);
  EXPECT_TRUE(s.has_value());
  if (!s) co_return nullptr;
  co_return std::make_shared<h2::Stream>(std::move(*s));
}

awaitable<Exchange> exchange(h2::Connection& conn, h2::Request req, std::string body) {
  Exchange ex;
  auto s = co_await conn.open_stream(std::move(req));
  if (!s) {
    ex.error = s.error();
    co_return ex;
  }
  auto w = co_await s->write(std::move(body), true);
  if (!w) {
    ex.error = w.error();
    co_return ex;
  }
  auto head = co_await s->response();
  if (!head) {
    ex.error = head.error();
    co_return ex;
  }
  ex.status = head->status;
  for (;;) {
    auto c = co_await s->read();
    if (!c) {
      ex.error = c.error();
      co_return ex;
    }
    if (!*c) break;
    ex.body += **c;
  }
  ex.trailers = s->trailers();
  co_return ex;
}

srv::Script ok_with_body(std::string body) {
  return {srv::Action::head({{":status", "200"}}), srv::Action::body(std::move(body)),
          srv::Action::trailers({{"x-done", "yes"}})};
}

class Http2Client : public ::testing::Test {
 protected:
  qor::testing::IoRunner io{2};
};

TEST_F(Http2Client, ManyConcurrentStreamsShareOneConnectionWithBodiesAndTrailers) {
  srv::Server server([](const srv::RequestInfo& r) { return ok_with_body("echo:" + r.body); });
  auto result = io.run([&]() -> awaitable<std::vector<Exchange>> {
    auto conn = co_await connect_to(server.port());
    EXPECT_TRUE(conn.has_value());
    std::vector<std::future<Exchange>> futures;
    auto ex = co_await asio::this_coro::executor;
    // Start 100 exchanges at once, then collect them.
    std::vector<std::shared_ptr<std::promise<Exchange>>> promises;
    for (int i = 0; i < 100; ++i) {
      auto p = std::make_shared<std::promise<Exchange>>();
      futures.push_back(p->get_future());
      asio::co_spawn(ex, exchange(**conn, post("/p"), "n" + std::to_string(i)),
                     [p](std::exception_ptr, Exchange e) { p->set_value(std::move(e)); });
    }
    co_return co_await collect(futures);
  }());
  ASSERT_EQ(result.size(), 100u);
  for (int i = 0; i < 100; ++i) {
    ASSERT_FALSE(result[i].error) << result[i].error->message;
    EXPECT_EQ(result[i].status, 200);
    EXPECT_EQ(result[i].body, "echo:n" + std::to_string(i));
    ASSERT_EQ(result[i].trailers.size(), 1u);
    EXPECT_EQ(result[i].trailers[0], (h2::Header{"x-done", "yes"}));
  }
  EXPECT_EQ(server.connections_accepted(), 1u);
}

TEST_F(Http2Client, LargeBodiesBothWaysPassThroughSmallWindows) {
  // 3 MiB each way with 64 KiB stream windows: only works if window credit is
  // returned as the reader consumes.
  srv::Server server([](const srv::RequestInfo&) { return srv::Script{srv::Action::echo()}; });
  std::string big(3 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + 7);
  auto ex = io.run([&]() -> awaitable<Exchange> {
    auto conn = co_await connect_to(server.port());
    co_return co_await exchange(**conn, post("/echo"), big);
  }());
  ASSERT_FALSE(ex.error) << ex.error->message;
  EXPECT_EQ(ex.status, 200);
  EXPECT_TRUE(ex.body == big);
}

TEST_F(Http2Client, ConnectStreamIsAByteStreamInBothDirections) {
  srv::Server server([](const srv::RequestInfo&) { return srv::Script{srv::Action::echo()}; });
  auto text = io.run([&]() -> awaitable<std::string> {
    auto conn = co_await connect_to(server.port());
    h2::Request req;
    req.method = "CONNECT";
    req.authority = "10.0.0.1:8080";
    req.headers = {{"x-qor-target-port", "8080"}};
    auto s = co_await (*conn)->open_stream(req);
    auto head = co_await s->response();
    EXPECT_EQ(head->status, 200);
    std::string got;
    for (std::string piece : {"hello ", "byte ", "stream"}) {
      auto written = co_await s->write(piece);
      EXPECT_TRUE(written);
      char buf[4];
      std::size_t want = piece.size();
      while (want > 0) {  // small buffer: partial reads keep the rest
        auto n = co_await s->read_some(buf);
        EXPECT_TRUE(n && *n > 0);
        got.append(buf, *n);
        want -= *n;
      }
    }
    auto shut1 = co_await s->shutdown_write();
    auto shut2 = co_await s->shutdown_write();  // a second shutdown does nothing
    EXPECT_TRUE(shut1);
    EXPECT_TRUE(shut2);
    char buf[8];
    auto end = co_await s->read_some(buf);
    EXPECT_TRUE(end && *end == 0);
    co_return got;
  }());
  EXPECT_EQ(text, "hello byte stream");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "CONNECT");
  EXPECT_EQ(reqs[0].authority, "10.0.0.1:8080");
  ASSERT_NE(reqs[0].find("x-qor-target-port"), nullptr);
}

TEST_F(Http2Client, WriteSomeNeverTakesMoreThanTheSendWindow) {
  srv::Server server([](const srv::RequestInfo&) { return srv::Script{srv::Action::echo()}; });
  std::string big(1024 * 1024, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 13 + 1);
  auto [largest, echoed] = io.run([&]() -> awaitable<std::tuple<std::size_t, std::string>> {
    auto conn = co_await connect_to(server.port());
    h2::Request req;
    req.method = "CONNECT";
    req.authority = "10.0.0.1:22";
    auto s = co_await (*conn)->open_stream(req);
    std::size_t largest_write = 0;
    std::string_view rest = big;
    while (!rest.empty()) {
      auto n = co_await s->write_some(std::span<const char>(rest.data(), rest.size()));
      if (!n || *n == 0) break;
      largest_write = std::max(largest_write, *n);
      rest.remove_prefix(*n);
    }
    auto shut = co_await s->shutdown_write();
    EXPECT_TRUE(shut);
    std::string back;
    for (;;) {
      auto chunk = co_await s->read();
      if (!chunk || !*chunk) break;
      back += **chunk;
    }
    std::tuple got{largest_write, back};
    co_return got;
  }());
  EXPECT_GT(largest, 0u);
  EXPECT_LE(largest, 65535u);  // the peer's initial stream window
  EXPECT_TRUE(echoed == big);
}

// Several tunnels on one connection, each writing more than the peer's
// stream window: every stream's bytes go out in bursts of one stream while
// the others wait their turn, and a stream waiting for window must not keep
// the others waiting. Each echo comes back whole and in order.
TEST_F(Http2Client, ConcurrentTunnelsTakeTurnsAndAllGetThrough) {
  srv::Server server([](const srv::RequestInfo&) { return srv::Script{srv::Action::echo()}; });
  constexpr int kTunnels = 6;
  constexpr std::size_t kBytes = 768 * 1024;
  auto payload = [](int t) {
    std::string bytes(kBytes, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
      bytes[i] = static_cast<char>(i * 7 + static_cast<std::size_t>(t) * 31 + 1);
    return bytes;
  };
  auto echoed = io.run([&]() -> awaitable<std::vector<std::string>> {
    auto conn = co_await connect_to(server.port());
    EXPECT_TRUE(conn.has_value());
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::shared_ptr<h2::Stream>> streams;
    for (int t = 0; t < kTunnels; ++t) {
      h2::Request req;
      req.method = "CONNECT";
      req.authority = "10.0.0.1:22";
      auto s = co_await (*conn)->open_stream(req);
      EXPECT_TRUE(s.has_value());
      streams.push_back(std::make_shared<h2::Stream>(std::move(*s)));
    }
    // All writers run at once, each with a reader beside it, as a relay's
    // two directions do.
    auto writer = [](std::shared_ptr<h2::Stream> s, std::string bytes) -> awaitable<void> {
      std::string_view rest = bytes;
      while (!rest.empty()) {
        auto n = co_await s->write_some(std::span<const char>(rest.data(), rest.size()));
        if (!n || *n == 0) co_return;
        rest.remove_prefix(*n);
      }
      (void)co_await s->shutdown_write();
    };
    auto reader = [](std::shared_ptr<h2::Stream> s) -> awaitable<std::string> {
      std::string back;
      std::vector<char> buffer(40000);
      for (;;) {
        auto n = co_await s->read_some(std::span<char>(buffer));
        if (!n || *n == 0) break;
        back.append(buffer.data(), *n);
      }
      co_return back;
    };
    std::vector<std::future<std::string>> reads;
    for (int t = 0; t < kTunnels; ++t) {
      asio::co_spawn(ex, writer(streams[t], payload(t)), asio::detached);
      reads.push_back(asio::co_spawn(ex, reader(streams[t]), asio::use_future));
    }
    std::vector<std::string> out;
    for (auto& f : reads) {
      while (f.wait_for(0s) != std::future_status::ready) {
        asio::steady_timer timer(ex, 5ms);
        co_await timer.async_wait(asio::use_awaitable);
      }
      out.push_back(f.get());
    }
    co_return out;
  }());
  ASSERT_EQ(echoed.size(), static_cast<std::size_t>(kTunnels));
  for (int t = 0; t < kTunnels; ++t) {
    EXPECT_EQ(echoed[t].size(), kBytes) << "tunnel " << t;
    EXPECT_TRUE(echoed[t] == payload(t)) << "tunnel " << t;
  }
}

// A TCP echo peer for tunnels: every connection gets back what it sends.
class TcpEcho {
 public:
  TcpEcho() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TcpEcho() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  awaitable<void> accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io_, echo(std::move(socket)), asio::detached);
    }
  }
  static awaitable<void> echo(asio::ip::tcp::socket socket) {
    std::vector<char> buf(64 * 1024);
    for (;;) {
      auto [ec, n] =
          co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) {
        boost::system::error_code ignored;
        socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
        co_return;
      }
      auto [wec, w] = co_await asio::async_write(socket, asio::buffer(buf.data(), n),
                                                 asio::as_tuple(asio::use_awaitable));
      (void)w;
      if (wec) co_return;
    }
  }
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

// Tunnels that push more than both sockets' buffers hold at once, on one
// connection and through the test relay to a TCP echo peer: frames are then
// made while a send is still unfinished, on both sides, and a single lost
// or reordered frame shows as a short or wrong echo (or a stall the
// deadline ends). Every byte comes back, in order: on a shared runner,
// where the write loop sends, and on a one-thread worker loop, where what
// a round makes goes out at its end unless the loop holds unsent bytes.
void tunnels_lose_no_byte(qor::testing::IoRunner& io, bool on_worker_loop,
                          bool relay_sends_per_round = false) {
  TcpEcho echo;
  // Windows as large as a relay's and the ingress's: flow control then
  // lets more bytes out than the sockets take.
  srv::Options wide;
  wide.initial_window_size = 4 * 1024 * 1024;
  wide.connection_window_size = 32 * 1024 * 1024;
  wide.send_per_round = relay_sends_per_round;
  srv::Server server(
      [&](const srv::RequestInfo&) {
        return srv::Script{srv::Action::tunnel_to("127.0.0.1", echo.port())};
      },
      wide);
  h2::Settings settings = fast_settings();
  settings.initial_window_size = wide.initial_window_size;
  settings.connection_window_size = wide.connection_window_size;
  settings.serial_executor = on_worker_loop;
  constexpr int kTunnels = 8;
  constexpr std::size_t kBytes = 16 * 1024 * 1024;
  // Captureless: the tunnels' coroutines may outlive this frame on a stall.
  static constexpr auto byte_at = [](int t, std::size_t i) {
    return static_cast<char>((i * 7 + i / 4099 + static_cast<std::size_t>(t) * 31 + 1) & 0xff);
  };
  struct Echoed {
    std::size_t bytes = 0;
    std::size_t first_wrong = kBytes;  // kBytes: none wrong
  };
  // The tunnels' task on the runner or on a worker loop, waited for at
  // most `limit`.
  const auto run_on = [&](awaitable<std::vector<Echoed>> task,
                          std::chrono::seconds limit) -> std::vector<Echoed> {
    if (!on_worker_loop) return io.run(std::move(task), limit);
    qor::async::Workers loops(1);
    loops.start();
    auto ran = asio::co_spawn(loops.executor(0), std::move(task), asio::use_future);
    if (ran.wait_for(qor::testing::scaled(limit)) != std::future_status::ready) {
      ADD_FAILURE() << "test task did not finish";
      return {};
    }
    return ran.get();
  };
  using namespace asio::experimental::awaitable_operators;
  auto echoed = run_on(
      [&]() -> awaitable<std::vector<Echoed>> {
        auto conn = co_await connect_to(server.port(), settings);
        EXPECT_TRUE(conn.has_value());
        if (!conn) {
          std::vector<Echoed> none;
          co_return none;
        }
        auto ex = co_await asio::this_coro::executor;
        auto writer = [](std::shared_ptr<h2::Stream> s, int t) -> awaitable<void> {
          std::vector<char> block(256 * 1024);
          for (std::size_t sent = 0; sent < kBytes;) {
            const std::size_t n = std::min(block.size(), kBytes - sent);
            for (std::size_t i = 0; i < n; ++i) block[i] = byte_at(t, sent + i);
            std::span<const char> rest(block.data(), n);
            while (!rest.empty()) {
              auto w = co_await s->write_some(rest);
              if (!w || *w == 0) co_return;
              rest = rest.subspan(*w);
            }
            sent += n;
          }
        };
        auto reader = [](std::shared_ptr<h2::Stream> s, int t) -> awaitable<Echoed> {
          Echoed got;
          std::vector<char> buffer(100000);
          while (got.bytes < kBytes) {
            auto n = co_await s->read_some(std::span<char>(buffer));
            if (!n || *n == 0) break;
            for (std::size_t i = 0; i < *n && got.first_wrong == kBytes; ++i)
              if (buffer[i] != byte_at(t, got.bytes + i)) got.first_wrong = got.bytes + i;
            got.bytes += *n;
          }
          co_return got;
        };
        auto all = [&]() -> awaitable<std::vector<Echoed>> {
          std::vector<std::future<Echoed>> reads;
          for (int t = 0; t < kTunnels; ++t) {
            auto shared = co_await open_tunnel(**conn);
            if (!shared) break;
            asio::co_spawn(ex, writer(shared, t), asio::detached);
            reads.push_back(asio::co_spawn(ex, reader(shared, t), asio::use_future));
          }
          co_return co_await collect(reads);
        };
        // A lost frame leaks flow-control window and stalls the tunnels:
        // the deadline turns that into short counts.
        asio::steady_timer deadline(ex, qor::testing::scaled(60s));
        auto done = co_await (all() || deadline.async_wait(asio::use_awaitable));
        (*conn)->close();
        if (done.index() == 0) co_return std::get<0>(std::move(done));
        ADD_FAILURE() << "tunnels stalled";
        std::vector<Echoed> none;
        co_return none;
      }(),
      std::chrono::seconds(120));
  ASSERT_EQ(echoed.size(), static_cast<std::size_t>(kTunnels));
  for (int t = 0; t < kTunnels; ++t) {
    EXPECT_EQ(echoed[t].bytes, kBytes) << "tunnel " << t;
    EXPECT_EQ(echoed[t].first_wrong, kBytes) << "tunnel " << t;
  }
}

TEST_F(Http2Client, TunnelsUnderFullSocketsLoseNoByte) {
  for (const bool on_worker_loop : {false, true}) {
    SCOPED_TRACE(on_worker_loop ? "on a worker loop" : "on a shared runner");
    tunnels_lose_no_byte(io, on_worker_loop);
  }
}

// The same through a relay that sends what a round of its loop made in one
// write (as the forwarding bench's relay does): a send put off to the end
// of the round and then lost shows as a stall.
TEST_F(Http2Client, TunnelsThroughARelaySendingOncePerRoundLoseNoByte) {
  for (const bool on_worker_loop : {false, true}) {
    SCOPED_TRACE(on_worker_loop ? "on a worker loop" : "on a shared runner");
    tunnels_lose_no_byte(io, on_worker_loop, true);
  }
}

// Many tunnels on one connection, each sending a short message and waiting
// for its echo before the next, as pooled requests do: each answer is the
// only frame its stream waits for, so a send the relay put off to the end of
// its round and never made stalls that tunnel.
constexpr int kShortTunnels = 48;
constexpr int kShortExchanges = 200;

// The exchanges one tunnel completed, in order and intact.
awaitable<int> short_exchanges(std::shared_ptr<h2::Stream> s, int t) {
  int done = 0;
  std::array<char, 256> buffer{};
  for (int i = 0; i < kShortExchanges; ++i) {
    const std::string message = "tunnel " + std::to_string(t) + " message " + std::to_string(i) +
                                std::string(static_cast<std::size_t>(i % 97), 'x');
    std::span<const char> rest(message);
    while (!rest.empty()) {
      auto w = co_await s->write_some(rest);
      if (!w || *w == 0) co_return done;
      rest = rest.subspan(*w);
    }
    std::string got;
    while (got.size() < message.size()) {
      const std::span<char> into(buffer);
      auto n = co_await s->read_some(into);
      if (!n || *n == 0) co_return done;
      got.append(buffer.data(), *n);
    }
    if (got != message) co_return done;
    ++done;
  }
  co_return done;
}

// Every tunnel's completed exchanges (none when the connection failed).
awaitable<std::vector<int>> run_short_tunnels(std::uint16_t port, h2::Settings settings) {
  std::vector<int> none;
  auto conn = co_await connect_to(port, settings);
  EXPECT_TRUE(conn.has_value());
  if (!conn) co_return none;
  auto ex = co_await asio::this_coro::executor;
  std::vector<std::future<int>> runs;
  for (int t = 0; t < kShortTunnels; ++t) {
    auto shared = co_await open_tunnel(**conn);
    if (!shared) break;
    runs.push_back(asio::co_spawn(ex, short_exchanges(std::move(shared), t), asio::use_future));
  }
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer deadline(ex, qor::testing::scaled(60s));
  auto done = co_await (collect(runs) || deadline.async_wait(asio::use_awaitable));
  (*conn)->close();
  if (done.index() == 0) co_return std::get<0>(std::move(done));
  ADD_FAILURE() << "tunnels stalled";
  co_return none;
}

// With and without the relay sending once per round, on a shared runner and
// on a worker loop.
TEST_F(Http2Client, ShortExchangesOnManyTunnelsAllComplete) {
  struct Case {
    bool per_round;
    bool on_worker_loop;
  };
  for (const Case c :
       {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
    SCOPED_TRACE(std::string(c.per_round ? "relay sends once per round" : "relay sends at once") +
                 (c.on_worker_loop ? ", on a worker loop" : ", on a shared runner"));
    TcpEcho echo;
    srv::Options options;
    options.send_per_round = c.per_round;
    options.max_concurrent_streams = kShortTunnels;
    srv::Server server(
        [&](const srv::RequestInfo&) {
          return srv::Script{srv::Action::tunnel_to("127.0.0.1", echo.port())};
        },
        options);
    h2::Settings settings = fast_settings();
    settings.serial_executor = c.on_worker_loop;
    std::vector<int> completed;
    if (c.on_worker_loop) {
      qor::async::Workers loops(1);
      loops.start();
      auto ran = asio::co_spawn(loops.executor(0), run_short_tunnels(server.port(), settings),
                                asio::use_future);
      ASSERT_EQ(ran.wait_for(qor::testing::scaled(120s)), std::future_status::ready);
      completed = ran.get();
    } else {
      completed = io.run(run_short_tunnels(server.port(), settings), 120s);
    }
    ASSERT_EQ(completed.size(), static_cast<std::size_t>(kShortTunnels));
    for (int t = 0; t < kShortTunnels; ++t)
      EXPECT_EQ(completed[t], kShortExchanges) << "tunnel " << t;
  }
}

// The test server on a loop of its owner's (as a relay beside the exec
// daemon it tunnels to): it serves, and its stop ends every session, an
// open stream's too, leaving no work on the loop, which then runs out.
TEST(TestServerOnOwnersLoop, ServesAndStopLeavesNoWorkBehind) {
  asio::io_context owner;
  auto guard = asio::make_work_guard(owner);
  std::promise<void> ran_out;
  std::thread loop([&] {
    owner.run();
    ran_out.set_value();
  });
  {
    srv::Options options;
    options.io = &owner;
    srv::Server server(
        [](const srv::RequestInfo& r) {
          if (r.path == "/hang")
            return srv::Script{srv::Action::head({{":status", "200"}}), srv::Action::hang()};
          return ok_with_body("served on the owner's loop");
        },
        options);
    qor::testing::IoRunner io{1};
    auto [answered, hanging] = io.run([&]() -> awaitable<std::tuple<Exchange, bool>> {
      auto conn = co_await connect_to(server.port());
      EXPECT_TRUE(conn.has_value());
      if (!conn) {
        std::tuple none{Exchange{}, false};
        co_return none;
      }
      auto ex = co_await exchange(**conn, post("/"), "");
      // A stream left open on a second connection.
      auto other = co_await connect_to(server.port());
      h2::Request req = post("/hang", true);
      auto s = co_await (*other)->open_stream(req);
      bool open = false;
      if (s) {
        auto response = co_await s->response();
        open = response.has_value();
      }
      std::tuple got{std::move(ex), open};
      co_return got;
    }());
    EXPECT_FALSE(answered.error);
    EXPECT_EQ(answered.body, "served on the owner's loop");
    EXPECT_TRUE(hanging);
    EXPECT_EQ(server.connections_accepted(), 2u);
    server.stop();
  }
  guard.reset();
  auto done = ran_out.get_future();
  const bool ended = done.wait_for(qor::testing::scaled(20s)) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the server left work on its owner's loop";
  if (!ended) owner.stop();
  loop.join();
}

TEST_F(Http2Client, DroppingAnOpenStreamResetsItWithCancel) {
  srv::Server server([](const srv::RequestInfo&) {
    return srv::Script{srv::Action::head({{":status", "200"}}), srv::Action::hang()};
  });
  io.run([&]() -> awaitable<int> {
    auto conn = co_await connect_to(server.port());
    {
      auto s = co_await (*conn)->open_stream(post("/hang"));
      co_await s->write("x", true);
      auto head = co_await s->response();
      EXPECT_TRUE(head.has_value());
    }  // dropped here
    co_return 0;
  }());
  ASSERT_TRUE(server.wait_for_resets(1, qor::testing::scaled(10s)));
  EXPECT_EQ(server.client_resets()[0].second, h2::h2_code::kCancel);
}

// Handles dropped while their event loop is stopped: the stream's reset and
// the connection's close stay queued, and the connection's loops stay parked.
// Destroying the event loop must still free the connection (and close its
// socket) rather than leave it held by its own loops and stream table. The
// connection holds the shared TLS context for as long as it lives, so the
// context's weak handle shows whether it went.
TEST(Http2ClientTeardown, StreamDroppedWhileTheLoopIsStoppedStillFreesTheConnection) {
  qor::testing::TestPki pki;
  auto issued = pki.issue("localhost");
  const auto tls = serving_as(issued);
  srv::Server server(
      [](const srv::RequestInfo&) {
        return srv::Script{srv::Action::head({{":status", "200"}}), srv::Action::hang()};
      },
      tls);

  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  context->load_verify_file(pki.ca_certificate());
  context->set_verify_mode(asio::ssl::verify_peer);
  std::weak_ptr<asio::ssl::context> held = context;
  h2::Settings s = fast_settings();
  s.tls = h2::TlsOptions{};
  s.tls->server_name = "localhost";
  s.tls->context = std::move(context);

  std::shared_ptr<h2::Connection> conn;
  std::optional<h2::Stream> stream;
  {
    asio::io_context loop;
    bool opened = false;
    asio::co_spawn(loop, qor::testing::framed([&]() -> awaitable<void> {
                     auto c = co_await connect_to(server.port(), s);
                     if (c) {
                       auto st = co_await (*c)->open_stream(post("/hang", true));
                       bool answered = false;
                       if (st) {
                         auto response = co_await st->response();
                         answered = response.has_value();
                       }
                       if (answered) {
                         conn = std::move(*c);
                         stream.emplace(std::move(*st));
                         opened = true;
                       }
                     }
                     loop.stop();
                   }),
                   asio::detached);
    loop.run_for(qor::testing::scaled(30s));
    ASSERT_TRUE(opened);
    s.tls->context.reset();
    stream.reset();  // its reset is queued, not run: the loop has stopped
    conn.reset();
    EXPECT_FALSE(held.expired());  // the queued steps still hold the connection
  }                                // the loop goes, with its queued steps unrun
  EXPECT_TRUE(held.expired());
}

// A body read piecewise hands out what came, then fails as a byte stream
// does, with the same text and the peer's code kept in the cause.
struct PiecewiseRead {
  std::string body;
  std::optional<qor::net::stream::StreamError> error;
};

awaitable<PiecewiseRead> read_piecewise(h2::Connection& conn, h2::Request req) {
  PiecewiseRead out;
  auto s = co_await conn.open_stream(std::move(req));
  if (!s) co_return out;
  auto response = co_await s->response();
  if (!response) co_return out;
  std::array<char, 16> buffer;
  for (;;) {
    auto n = co_await s->read_some(buffer);
    if (!n) {
      out.error = std::move(n.error());
      co_return out;
    }
    if (*n == 0) co_return out;
    out.body.append(buffer.data(), *n);
  }
}

TEST_F(Http2Client, PeerResetAndGoAwayCarryTheirCodes) {
  srv::Server server([](const srv::RequestInfo& r) {
    if (r.path == "/reset") return srv::Script{srv::Action::reset(h2::h2_code::kRefusedStream)};
    if (r.path == "/reset-mid-body") {
      return srv::Script{srv::Action::head({{":status", "200"}}), srv::Action::body("partial"),
                         srv::Action::sleep(50ms), srv::Action::reset(h2::h2_code::kInternalError)};
    }
    return srv::Script{srv::Action::goaway(h2::h2_code::kEnhanceYourCalm), srv::Action::close()};
  });
  auto [reset, mid_body, goaway, open_after] =
      io.run([&]() -> awaitable<std::tuple<Exchange, PiecewiseRead, Exchange, bool>> {
        auto conn = co_await connect_to(server.port());
        auto a = co_await exchange(**conn, post("/reset"), "x");
        auto m = co_await read_piecewise(**conn, post("/reset-mid-body", true));
        auto b = co_await exchange(**conn, post("/goaway"), "x");
        std::tuple got{a, m, b, (*conn)->is_open()};
        co_return got;
      }());
  ASSERT_TRUE(reset.error);
  EXPECT_EQ(reset.error->kind, h2::Http2ErrorKind::StreamReset);
  EXPECT_EQ(reset.error->code, h2::h2_code::kRefusedStream);
  EXPECT_EQ(mid_body.body, "partial");
  ASSERT_TRUE(mid_body.error);
  EXPECT_EQ(mid_body.error->kind, qor::net::stream::StreamError::Kind::Other);
  const auto* cause = mid_body.error->inner.get<h2::Http2Error>();
  ASSERT_NE(cause, nullptr);
  EXPECT_EQ(cause->kind, h2::Http2ErrorKind::StreamReset);
  EXPECT_EQ(cause->code, h2::h2_code::kInternalError);
  EXPECT_EQ(mid_body.error->message, cause->message);
  EXPECT_EQ(mid_body.error->display(), cause->message);
  ASSERT_TRUE(goaway.error);
  EXPECT_EQ(goaway.error->kind, h2::Http2ErrorKind::GoAway);
  EXPECT_EQ(goaway.error->code, h2::h2_code::kEnhanceYourCalm);
  EXPECT_FALSE(open_after);
}

TEST_F(Http2Client, PingAndConnectionEnd) {
  srv::Server server([](const srv::RequestInfo&) { return srv::Script{srv::Action::close()}; });
  auto [ping, closed] = io.run([&]() -> awaitable<std::tuple<h2::Result<void>, h2::Http2Error>> {
    auto conn = co_await connect_to(server.port());
    auto p = co_await (*conn)->ping(5000ms);
    auto x = co_await exchange(**conn, post("/close"), "x");
    EXPECT_TRUE(x.error);
    auto e = co_await (*conn)->closed_watch();
    std::tuple got{p, e};
    co_return got;
  }());
  EXPECT_TRUE(ping.has_value());
  EXPECT_EQ(closed.kind, h2::Http2ErrorKind::Closed);
}

TEST_F(Http2Client, UnansweredKeepalivePingEndsTheConnection) {
  srv::Options one_ack;
  one_ack.ping_acks = 1;  // the verifying PING only
  srv::Server server([](const srv::RequestInfo&) { return srv::Script{srv::Action::hang()}; },
                     one_ack);
  h2::Settings s = fast_settings();
  s.keepalive_interval = 100ms;
  s.keepalive_timeout = 300ms;
  auto [closed, stream_error] =
      io.run([&]() -> awaitable<std::tuple<h2::Http2Error, h2::Http2Error>> {
        auto conn = co_await connect_to(server.port(), s);
        auto st = co_await (*conn)->open_stream(post("/hang", true));
        auto head = co_await st->response();  // fails when the connection ends
        auto e = co_await (*conn)->closed_watch();
        std::tuple got{e, head.error()};
        co_return got;
      }());
  EXPECT_EQ(closed.kind, h2::Http2ErrorKind::KeepaliveTimeout);
  EXPECT_EQ(stream_error.kind, h2::Http2ErrorKind::KeepaliveTimeout);
}

TEST_F(Http2Client, OpeningFailures) {
  // A listener that never speaks HTTP/2 runs into the handshake bound.
  srv::Options silent;
  silent.silent = true;
  srv::Server mute([](const srv::RequestInfo&) { return srv::Script{}; }, silent);
  h2::Settings quick = fast_settings();
  quick.handshake_timeout = 300ms;
  auto timed_out = io.run(connect_to(mute.port(), quick));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind, h2::Http2ErrorKind::HandshakeTimeout);

  // Nothing listens on port 1 (a freed ephemeral port could self-connect).
  auto refused = io.run(connect_to(1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, h2::Http2ErrorKind::Connect);
  EXPECT_NE(refused.error().message.find("refused"), std::string::npos) << refused.error().message;
}

// A TLS peer that offers no ALPN protocol: it finishes the handshake, then
// reads until the client goes.
awaitable<void> tls_peer_without_alpn(asio::ip::tcp::acceptor& listener,
                                      asio::ssl::context& context, std::atomic<bool>& handshaken) {
  auto [aec, socket] = co_await listener.async_accept(asio::as_tuple(asio::use_awaitable));
  if (aec) co_return;
  asio::ssl::stream<asio::ip::tcp::socket> tls(std::move(socket), context);
  auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::server,
                                            asio::as_tuple(asio::use_awaitable));
  if (hec) co_return;
  handshaken = true;
  std::array<char, 256> buffer;
  for (;;) {
    auto [rec, n] =
        co_await tls.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (rec) co_return;
  }
}

TEST_F(Http2Client, TlsWithAlpnVerifiesThePeer) {
  qor::testing::TestPki pki;
  auto issued = pki.issue("localhost");
  const auto tls = serving_as(issued);
  srv::Server server([](const srv::RequestInfo&) { return ok_with_body("secure"); }, tls);

  h2::Settings good = fast_settings();
  good.tls = h2::TlsOptions{pki.ca_certificate(), "localhost", "", ""};
  auto ok = io.run([&]() -> awaitable<Exchange> {
    auto conn = co_await connect_to(server.port(), good);
    if (!conn) {
      Exchange failed{0, "", {}, conn.error()};
      co_return failed;
    }
    co_return co_await exchange(**conn, post("/"), "");
  }());
  ASSERT_FALSE(ok.error) << ok.error->message;
  EXPECT_EQ(ok.body, "secure");

  h2::Settings by_ip = good;
  by_ip.tls->server_name = "";  // verifies the IP address in the certificate
  EXPECT_TRUE(io.run(connect_to(server.port(), by_ip)).has_value());

  // A wrong name and a wrong authority fail with causes of their own.
  h2::Settings wrong_name = good;
  wrong_name.tls->server_name = "other.example";
  auto bad = io.run(connect_to(server.port(), wrong_name));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, h2::Http2ErrorKind::Tls);
  EXPECT_EQ(qor::net::stream::tls_cause_in(bad.error().message),
            qor::net::stream::tls_cause::kNameMismatch)
      << bad.error().message;

  h2::Settings no_trust = good;
  no_trust.tls->ca_file = pki.self_signed("localhost").certificate;  // another authority
  auto untrusted = io.run(connect_to(server.port(), no_trust));
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().kind, h2::Http2ErrorKind::Tls);
  EXPECT_EQ(qor::net::stream::tls_cause_in(untrusted.error().message),
            qor::net::stream::tls_cause::kUntrusted)
      << untrusted.error().message;

  // A trusted peer whose handshake selects no protocol is not an HTTP/2 peer.
  // (Its certificate has a file of its own: the untrusted one above took the
  // name "localhost".)
  const auto peer_cert = pki.issue("without-alpn");
  asio::io_context peer_io;
  asio::ssl::context peer_context(asio::ssl::context::tls_server);
  peer_context.use_certificate_chain_file(peer_cert.certificate);
  peer_context.use_private_key_file(peer_cert.private_key, asio::ssl::context::pem);
  asio::ip::tcp::acceptor listener(peer_io, {asio::ip::make_address("127.0.0.1"), 0});
  std::atomic<bool> handshaken{false};
  asio::co_spawn(peer_io, tls_peer_without_alpn(listener, peer_context, handshaken),
                 asio::detached);
  std::thread peer([&peer_io] { peer_io.run_for(60s); });
  auto no_h2 = io.run(connect_to(listener.local_endpoint().port(), good));
  peer.join();
  EXPECT_TRUE(handshaken);
  ASSERT_FALSE(no_h2);
  EXPECT_EQ(no_h2.error().kind, h2::Http2ErrorKind::Tls);
  EXPECT_EQ(no_h2.error().message, "TLS peer did not select ALPN protocol h2");
}

TEST_F(Http2Client, InvalidHeaderIsRefusedBeforeSending) {
  srv::Server server([](const srv::RequestInfo&) { return ok_with_body(""); });
  auto r = io.run([&]() -> awaitable<h2::Result<h2::Stream>> {
    auto conn = co_await connect_to(server.port());
    auto req = post("/");
    req.headers = {{"Upper-Case", "x"}};
    co_return co_await (*conn)->open_stream(req);
  }());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, h2::Http2ErrorKind::InvalidArgument);
}

}  // namespace

// Operations cancelled at random moments from a multi-threaded pool: each
// operation runs on a strand of its own (the way callers race a call against a
// deadline) and is cancelled through its cancellation slot while the stream
// work on the connection's strand may be finishing at the same instant. The
// connection must neither crash nor leak streams, and must stay usable.
TEST_F(Http2Client, OperationsCancelledAtRandomMomentsLeaveTheConnectionSound) {
  qor::testing::IoRunner pool{4};
  srv::Server server([](const srv::RequestInfo& info) {
    auto delay = std::chrono::milliseconds(info.stream_id % 3);
    if (info.path == "/stream")
      return srv::Script{srv::Action::head({{":status", "200"}}), srv::Action::body("a"),
                         srv::Action::sleep(delay), srv::Action::body("b"),
                         srv::Action::trailers({{"x-done", "yes"}})};
    return srv::Script{srv::Action::sleep(delay), srv::Action::head({{":status", "200"}}),
                       srv::Action::body("ok"), srv::Action::trailers({{"x-done", "yes"}})};
  });

  struct Case {
    const char* path;
    int rounds;
    int max_delay_us;
  };
  const Case cases[] = {{"/unary", 300, 60000}, {"/stream", 300, 60000}, {"/unary", 200, 50}};

  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto outcome = pool.run([&]() -> awaitable<std::pair<int, int>> {
      auto ex = co_await asio::this_coro::executor;
      auto conn = co_await connect_to(server.port());
      if (!conn) co_return std::pair{-1, 0};
      std::shared_ptr<h2::Connection> shared = *conn;

      struct Tally {
        std::atomic<int> left;
        std::atomic<int> finished{0};
        std::promise<void> done;
        // A signal must outlive the operation bound to its slot.
        std::vector<std::shared_ptr<asio::cancellation_signal>> signals;
      };
      auto tally = std::make_shared<Tally>();
      tally->left = c.rounds;
      std::minstd_rand rng(static_cast<unsigned>(c.rounds * 7919 + c.max_delay_us));

      for (int i = 0; i < c.rounds; ++i) {
        auto strand = asio::make_strand(ex);
        auto signal = tally->signals.emplace_back(std::make_shared<asio::cancellation_signal>());
        auto timer = std::make_shared<asio::steady_timer>(strand);
        timer->expires_after(std::chrono::microseconds(rng() % (c.max_delay_us + 1)));
        auto complete = [tally, timer](std::exception_ptr e, Exchange ex) {
          timer->cancel();
          if (!e && !ex.error) tally->finished++;
          if (--tally->left == 0) tally->done.set_value();
        };
        asio::co_spawn(strand, exchange(*shared, post(c.path), "body"),
                       asio::bind_cancellation_slot(signal->slot(), std::move(complete)));
        // Emitted on the operation's own strand, as the cancellation slot requires.
        timer->async_wait([signal](boost::system::error_code ec) {
          if (!ec) signal->emit(asio::cancellation_type::terminal);
        });
      }
      auto all_done = tally->done.get_future();
      asio::steady_timer poll(ex);
      for (int i = 0;
           i < qor::testing::scaled(3000) && all_done.wait_for(0s) != std::future_status::ready;
           ++i) {
        poll.expires_after(10ms);
        co_await poll.async_wait(asio::use_awaitable);
      }
      if (all_done.wait_for(0s) != std::future_status::ready) co_return std::pair{-2, 0};

      // Every cancelled stream was reset and forgotten; the connection still serves.
      for (int i = 0; i < qor::testing::scaled(500) && shared->active_streams() != 0; ++i) {
        poll.expires_after(10ms);
        co_await poll.async_wait(asio::use_awaitable);
      }
      auto after = co_await exchange(*shared, post("/unary"), "again");
      EXPECT_FALSE(after.error.has_value());
      EXPECT_EQ(after.body, "ok");
      co_return std::pair{static_cast<int>(shared->active_streams()), tally->finished.load()};
    }());
    EXPECT_EQ(outcome.first, 0);
    // Some operations were cut short (the test exercised cancellation at all).
    EXPECT_LT(outcome.second, c.rounds);
  }
}

namespace {

TEST_F(Http2Client, InterimHeadsComeBeforeTheResponse) {
  srv::Server server([](const srv::RequestInfo&) {
    return srv::Script{srv::Action::head({{":status", "100"}}),
                       srv::Action::head({{":status", "103"}, {"link", "</a.css>; rel=preload"}}),
                       srv::Action::head({{":status", "200"}, {"x-final", "yes"}}),
                       srv::Action::body("done", true)};
  });
  auto [status, final_header, body] =
      io.run([&]() -> awaitable<std::tuple<int, std::string, std::string>> {
        auto conn = co_await connect_to(server.port());
        auto s = co_await (*conn)->open_stream(post("/", true));
        auto head = co_await s->response();
        std::string header;
        for (const auto& h : head->headers) {
          if (h.name == "x-final") header = h.value;
          if (h.name == "link") header += "+link";  // an interim header leaked
        }
        std::string text;
        for (;;) {
          auto c = co_await s->read();
          if (!c || !*c) break;
          text += **c;
        }
        std::tuple got{head->status, header, text};
        co_return got;
      }());
  EXPECT_EQ(status, 200);
  EXPECT_EQ(final_header, "yes");
  EXPECT_EQ(body, "done");
}

TEST_F(Http2Client, GoAwayNamingAnOpenStreamLetsItFinish) {
  srv::Server server([](const srv::RequestInfo& r) {
    if (r.path == "/reset-later") {
      return srv::Script{srv::Action::head({{":status", "200"}}),
                         srv::Action::goaway(h2::h2_code::kNoError, r.stream_id),
                         srv::Action::sleep(100ms),
                         srv::Action::reset(h2::h2_code::kInternalError)};
    }
    return srv::Script{srv::Action::head({{":status", "200"}}),
                       srv::Action::body("a"),
                       srv::Action::goaway(h2::h2_code::kNoError, r.stream_id),
                       srv::Action::sleep(100ms),
                       srv::Action::body("b"),
                       srv::Action::trailers({{"x-done", "yes"}})};
  });
  auto [finished, reset, open_after] =
      io.run([&]() -> awaitable<std::tuple<Exchange, Exchange, bool>> {
        auto conn = co_await connect_to(server.port());
        auto a = co_await exchange(**conn, post("/finish"), "x");
        auto conn2 = co_await connect_to(server.port());
        auto b = co_await exchange(**conn2, post("/reset-later"), "x");
        std::tuple got{a, b, (*conn)->is_open()};
        co_return got;
      }());
  EXPECT_FALSE(finished.error) << finished.error->message;
  EXPECT_EQ(finished.body, "ab");
  ASSERT_EQ(finished.trailers.size(), 1u);
  ASSERT_TRUE(reset.error);
  EXPECT_EQ(reset.error->kind, h2::Http2ErrorKind::StreamReset);
  EXPECT_EQ(reset.error->code, h2::h2_code::kInternalError);
  EXPECT_FALSE(open_after);  // no new streams after the GOAWAY
}

// After the peer's GOAWAY the connection opens no new stream, while the
// stream the GOAWAY named is still going: the open fails at once as
// unprocessed (so a caller may send it elsewhere), and nothing of it
// reaches the peer; the named stream finishes.
TEST_F(Http2Client, NoStreamOpensAfterAGoAway) {
  srv::Server server([](const srv::RequestInfo& r) {
    return srv::Script{srv::Action::head({{":status", "200"}}),
                       srv::Action::goaway(h2::h2_code::kNoError, r.stream_id),
                       srv::Action::sleep(500ms), srv::Action::body("done", true)};
  });
  struct Seen {
    std::optional<h2::Http2Error> refused;
    bool opened_after = false;
    std::string body;
    std::optional<h2::Http2Error> first_failed;
  };
  const auto seen = io.run([&]() -> awaitable<Seen> {
    Seen out;
    auto conn = co_await connect_to(server.port());
    auto first = co_await (*conn)->open_stream(post("/first", true));
    if (!first) {
      out.first_failed = first.error();
      co_return out;
    }
    auto head = co_await first->response();
    if (!head) {
      out.first_failed = head.error();
      co_return out;
    }
    // The GOAWAY came right after the head.
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < qor::testing::scaled(200) && (*conn)->can_open_stream(); ++i) {
      asio::steady_timer timer(ex, 5ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    auto after = co_await (*conn)->open_stream(post("/after", true));
    if (!after) out.refused = after.error();
    out.opened_after = after.has_value();
    for (;;) {
      auto piece = co_await first->read();
      if (!piece) {
        out.first_failed = piece.error();
        break;
      }
      if (!*piece) break;
      out.body += **piece;
    }
    co_return out;
  }());
  EXPECT_FALSE(seen.first_failed) << seen.first_failed->message;
  EXPECT_EQ(seen.body, "done");
  EXPECT_FALSE(seen.opened_after) << "a stream opened after the GOAWAY";
  ASSERT_TRUE(seen.refused);
  EXPECT_EQ(seen.refused->kind, h2::Http2ErrorKind::GoAway) << seen.refused->message;
  EXPECT_TRUE(seen.refused->unprocessed);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].path, "/first");
}

TEST_F(Http2Client, PeerConcurrentStreamLimitHoldsBackFurtherStreams) {
  srv::Options options;
  options.max_concurrent_streams = 1;
  srv::Server server(
      [](const srv::RequestInfo& r) {
        if (r.path == "/first") {
          return srv::Script{srv::Action::sleep(300ms), srv::Action::head({{":status", "200"}}),
                             srv::Action::body("1", true)};
        }
        return srv::Script{srv::Action::head({{":status", "200"}}), srv::Action::body("2", true)};
      },
      options);
  auto [could_open, seen_while_first_open, first, second] =
      io.run([&]() -> awaitable<std::tuple<bool, std::size_t, Exchange, Exchange>> {
        auto conn = co_await connect_to(server.port());
        auto a = co_await (*conn)->open_stream(post("/first", true));
        const bool can = (*conn)->can_open_stream();
        auto b = co_await (*conn)->open_stream(post("/second", true));
        asio::steady_timer wait(co_await asio::this_coro::executor, 150ms);
        co_await wait.async_wait(asio::use_awaitable);
        const std::size_t seen = server.requests().size();
        auto read_all = [](h2::Stream& s) -> awaitable<Exchange> {
          Exchange ex;
          auto head = co_await s.response();
          if (!head) {
            ex.error = head.error();
            co_return ex;
          }
          ex.status = head->status;
          for (;;) {
            auto c = co_await s.read();
            if (!c || !*c) break;
            ex.body += **c;
          }
          co_return ex;
        };
        auto ra = co_await read_all(*a);
        auto rb = co_await read_all(*b);
        std::tuple got{can, seen, ra, rb};
        co_return got;
      }());
  EXPECT_FALSE(could_open);
  EXPECT_EQ(seen_while_first_open, 1u);  // the second stream waited for the first
  EXPECT_EQ(first.body, "1");
  EXPECT_EQ(second.body, "2");
  EXPECT_FALSE(second.error);
}

TEST_F(Http2Client, CallsRunOnTheConnectionStrandWithoutHandOff) {
  srv::Server server(
      [](const srv::RequestInfo&) { return ok_with_body(std::string(100000, 'q')); });
  auto ex = io.run([&]() -> awaitable<Exchange> {
    auto conn = co_await connect_to(server.port());
    // The whole exchange on the connection's own strand.
    co_return co_await asio::co_spawn((*conn)->executor(), exchange(**conn, post("/"), "x"),
                                      asio::use_awaitable);
  }());
  EXPECT_FALSE(ex.error);
  EXPECT_EQ(ex.body.size(), 100000u);
}

}  // namespace

// The received-data blocks kept for reuse: each connection keeps at most
// its own share, all connections together at most the process's bound,
// whatever they were given back; what a connection kept goes with it.
TEST(Http2BlockPool, KeepsAtMostItsShareAndThePoolsTogetherTheirBound) {
  using h2::Block;
  using h2::BlockPool;
  const std::uint64_t before = h2::pooled_block_bytes();
  constexpr std::size_t kPools =
      BlockPool::kProcessBytes / (BlockPool::kMaxFree * Block::kSize) + 8;
  {
    std::vector<std::unique_ptr<BlockPool>> pools;
    for (std::size_t p = 0; p < kPools; ++p) {
      auto pool = std::make_unique<BlockPool>();
      std::vector<std::unique_ptr<Block>> out;
      for (std::size_t i = 0; i < 2 * BlockPool::kMaxFree; ++i) out.push_back(pool->take());
      for (auto& block : out) pool->give(std::move(block));
      EXPECT_LE(h2::pooled_block_bytes(), before + (p + 1) * BlockPool::kMaxFree * Block::kSize);
      pools.push_back(std::move(pool));
    }
    EXPECT_LE(h2::pooled_block_bytes(), h2::pooled_block_bound_bytes());
    EXPECT_GT(h2::pooled_block_bytes() + Block::kSize, h2::pooled_block_bound_bytes());
    // A block taken from the pool stops counting; one given back past the
    // bound is freed.
    const std::uint64_t full = h2::pooled_block_bytes();
    auto block = pools[0]->take();
    EXPECT_EQ(h2::pooled_block_bytes(), full - Block::kSize);
    pools.back()->give(std::make_unique<Block>());
    pools[0]->give(std::move(block));
    EXPECT_EQ(h2::pooled_block_bytes(), full);
  }
  EXPECT_EQ(h2::pooled_block_bytes(), before);
}
