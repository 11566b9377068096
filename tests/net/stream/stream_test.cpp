// Byte streams on loopback sockets: the relay carries early bytes first,
// half-closes each direction at its own end and counts what it moved; a stop
// ends it at once with its error; a cancelled relay returns once neither
// direction uses the streams; a relay still open goes with its context;
// a route flag stops a relay only when it is set; a WebSocket runs over
// byte streams on both ends, closing handshake and teardown included; the
// frame reader's size limits at their exact edge and the close frame's
// reason cut to what a control frame holds, checked on the wire.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "async/event.hpp"
#include "net/stream/forwarding.hpp"
#include "net/stream/frames.hpp"
#include "net/stream/relay.hpp"
#include "net/stream/socket.hpp"
#include "net/stream/websocket.hpp"
#include "testing/certs/certs.hpp"
#include "testing/coroutine/framed.hpp"
#include "testing/timeout/factor.hpp"

namespace qor::net::stream {
namespace {

namespace asio = boost::asio;
namespace ws = boost::beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Runs an io_context on two threads for the test's life.
class Loop {
 public:
  Loop() : guard_(io_.get_executor()) {
    for (auto& t : threads_) t = std::thread([this] { io_.run(); });
  }
  ~Loop() {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  asio::io_context& io() { return io_; }

  template <class T>
  T run(asio::awaitable<T> op) {
    auto f = asio::co_spawn(io_, std::move(op), asio::use_future);
    if (f.wait_for(qor::testing::scaled(30s)) != std::future_status::ready) {
      ADD_FAILURE() << "timed out";
      std::abort();
    }
    return f.get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread threads_[2];
};

// A connected pair of loopback TCP sockets, each on its own context.
std::pair<tcp::socket, tcp::socket> socket_pair(asio::io_context& first, asio::io_context& second) {
  tcp::acceptor acceptor(second, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket a(first);
  a.connect(acceptor.local_endpoint());
  tcp::socket b = acceptor.accept();
  return {std::move(a), std::move(b)};
}

std::pair<tcp::socket, tcp::socket> socket_pair(asio::io_context& io) {
  return socket_pair(io, io);
}

// Reads until the peer's end of stream.
std::string read_to_end(tcp::socket& s) {
  std::string out;
  char buf[4096];
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = s.read_some(asio::buffer(buf), ec);
    out.append(buf, n);
    if (ec) break;
  }
  return out;
}

TEST(ByteStreamRelay, EarlyBytesFirstEachDirectionHalfClosesAtItsOwnEnd) {
  Loop loop;
  auto [client, relay_a] = socket_pair(loop.io());
  auto [relay_b, server] = socket_pair(loop.io());
  auto a = tcp_stream(std::move(relay_a));
  auto b = tcp_stream(std::move(relay_b));
  auto relayed =
      asio::co_spawn(loop.io(), relay({*a, "early-up:"}, {*b, "early-down:"}), asio::use_future);

  // The client ends its sending first and still receives afterwards.
  asio::write(client, asio::buffer(std::string("hello")));
  client.shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(read_to_end(server), "early-up:hello");
  asio::write(server, asio::buffer(std::string("world, late")));
  server.shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(read_to_end(client), "early-down:world, late");

  ASSERT_EQ(relayed.wait_for(qor::testing::scaled(30s)), std::future_status::ready);
  RelayResult result = relayed.get();
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->up, std::string("early-up:hello").size());
  EXPECT_EQ(result->down, std::string("early-down:world, late").size());
}

TEST(ByteStreamRelay, AStopEndsItAtOnceWithItsErrorAndAStopBeforeStartMovesNothing) {
  Loop loop;
  for (const bool before : {false, true}) {
    SCOPED_TRACE(before ? "stopped before the start" : "stopped while idle");
    auto [client, relay_a] = socket_pair(loop.io());
    auto [relay_b, server] = socket_pair(loop.io());
    auto a = tcp_stream(std::move(relay_a));
    auto b = tcp_stream(std::move(relay_b));
    auto stop = std::make_shared<RelayStop>();
    const StreamError reason{StreamError::Kind::ConnectionAborted, "stopped by the test", {}};
    // A later stop changes nothing: the first one's reason is the relay's end.
    const StreamError later{StreamError::Kind::BrokenPipe, "stopped later", {}};
    if (before) {
      EXPECT_TRUE(stop->stop(reason));
      EXPECT_FALSE(stop->stop(later));
    }
    auto relayed =
        asio::co_spawn(loop.io(), relay({*a, "early"}, {*b, {}}, stop), asio::use_future);
    if (!before) {
      asio::write(client, asio::buffer(std::string("x")));
      std::string moved(6, '\0');
      asio::read(server, asio::buffer(moved));
      EXPECT_EQ(moved, "earlyx");
      EXPECT_TRUE(stop->stop(reason));
      EXPECT_FALSE(stop->stop(later));
    }
    ASSERT_EQ(relayed.wait_for(qor::testing::scaled(30s)), std::future_status::ready);
    RelayResult result = relayed.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, StreamError::Kind::ConnectionAborted);
    EXPECT_EQ(result.error().message, "stopped by the test");
    // Both outer ends see their connection end; nothing more crossed.
    EXPECT_EQ(read_to_end(server), "");
    (void)read_to_end(client);
  }
}

// A route flag stops a relay only by being set: set before or after the
// subscription stops it with the given error; an owner that goes away
// without setting it, or a subscription dropped before the flag is set,
// stops nothing; a stop that went away is not reached.
TEST(ByteStreamRelay, ARouteFlagStopsTheRelayOnlyWhenSet) {
  const StreamError reason{StreamError::Kind::ConnectionAborted, "route changed", {}};
  enum class Then { SetBefore, SetAfter, CloseAfter, Unsubscribe, StopGone };
  const struct {
    const char* name;
    Then then;
    bool stopped;
  } cases[] = {
      {"set before", Then::SetBefore, true}, {"set after", Then::SetAfter, true},
      {"closed", Then::CloseAfter, false},   {"unsubscribed", Then::Unsubscribe, false},
      {"stop gone", Then::StopGone, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto flag = std::make_shared<async::Event>();
    auto stop = std::make_shared<RelayStop>();
    std::weak_ptr<RelayStop> watched = stop;
    if (c.then == Then::SetBefore) (void)flag->set();
    const auto id = stop_when_set(*flag, stop, reason);
    EXPECT_EQ(id == 0, c.then == Then::SetBefore);
    switch (c.then) {
      case Then::SetBefore:
        break;
      case Then::SetAfter:
        (void)flag->set();
        break;
      case Then::CloseAfter:
        flag->close();
        break;
      case Then::Unsubscribe:
        flag->unsubscribe(id);
        (void)flag->set();
        break;
      case Then::StopGone:
        stop.reset();
        EXPECT_TRUE(watched.expired());
        (void)flag->set();
        break;
    }
    if (!stop) continue;
    EXPECT_EQ(stop->stopped(), c.stopped);
    if (c.stopped) {
      ASSERT_TRUE(stop->error());
      EXPECT_EQ(stop->error()->kind, StreamError::Kind::ConnectionAborted);
      EXPECT_EQ(stop->error()->message, "route changed");
    }
  }
}

// The owned form: a set flag stops the relay and reads as set; a flag only
// closed (the session's end) stops nothing; a dropped watch, moved or not,
// stops nothing more.
TEST(ByteStreamRelay, AnOwnedRouteWatchStopsUntilItIsDropped) {
  const StreamError reason{StreamError::Kind::ConnectionAborted, "route gone", {}};
  enum class Then { Set, Close, DropThenSet, MoveThenSet };
  const struct {
    const char* name;
    Then then;
    bool stopped;
  } cases[] = {{"set", Then::Set, true},
               {"closed", Then::Close, false},
               {"dropped", Then::DropThenSet, false},
               {"moved", Then::MoveThenSet, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto flag = std::make_shared<async::Event>();
    auto stop = std::make_shared<RelayStop>();
    StopWhenSet watch(flag, stop, reason);
    StopWhenSet moved;
    switch (c.then) {
      case Then::Set:
        (void)flag->set();
        EXPECT_TRUE(watch.set());
        break;
      case Then::Close:
        flag->close();
        EXPECT_FALSE(watch.set());
        break;
      case Then::DropThenSet:
        watch = StopWhenSet();
        (void)flag->set();
        EXPECT_FALSE(watch.set());
        break;
      case Then::MoveThenSet:
        moved = std::move(watch);
        (void)flag->set();
        EXPECT_TRUE(moved.set());
        break;
    }
    EXPECT_EQ(stop->stopped(), c.stopped);
    if (c.stopped) {
      EXPECT_EQ(stop->error()->message, "route gone");
    }
  }
}

// Owns both relayed streams, as a tunnel's coroutine does, and a token whose
// end shows the frame's.
asio::awaitable<void> own_relay(std::unique_ptr<ByteStream> a, std::unique_ptr<ByteStream> b,
                                std::shared_ptr<RelayStop> stop, std::shared_ptr<int> token) {
  RelayEnd first{*a, {}};
  RelayEnd second{*b, {}};
  auto ended = co_await relay(std::move(first), std::move(second), std::move(stop));
  (void)ended;
  (void)token;
}

// A relay still open when its context is destroyed goes with the context:
// the coroutine that awaits it is destroyed with the streams it owns (the
// relay's wait does not keep it, nor it the relay), both peers see their
// connection end, and a stop that comes afterwards reaches nothing.
TEST(ByteStreamRelay, AContextDestroyedUnderAnOpenRelayTakesItAlong) {
  asio::io_context peers;
  for (const bool with_stop : {false, true}) {
    SCOPED_TRACE(with_stop ? "with a stop" : "without a stop");
    auto io = std::make_unique<asio::io_context>();
    auto [client, relay_a] = socket_pair(peers, *io);
    auto [relay_b, server] = socket_pair(*io, peers);
    auto stop = with_stop ? std::make_shared<RelayStop>() : nullptr;
    auto token = std::make_shared<int>(0);
    const std::weak_ptr<int> frame = token;
    asio::co_spawn(*io,
                   own_relay(tcp_stream(std::move(relay_a)), tcp_stream(std::move(relay_b)), stop,
                             std::move(token)),
                   asio::detached);
    std::thread runner([&io] { io->run(); });

    // Bytes cross both ways: the relay is open and each direction waits.
    asio::write(client, asio::buffer(std::string("up")));
    std::string up(2, '\0');
    asio::read(server, asio::buffer(up));
    EXPECT_EQ(up, "up");
    asio::write(server, asio::buffer(std::string("down")));
    std::string down(4, '\0');
    asio::read(client, asio::buffer(down));
    EXPECT_EQ(down, "down");

    io->stop();
    runner.join();
    io.reset();
    // (Fatal: a frame that lives on keeps both streams open.)
    ASSERT_TRUE(frame.expired()) << "the relay's coroutine outlived its context";
    EXPECT_EQ(read_to_end(server), "");
    EXPECT_EQ(read_to_end(client), "");
    if (stop) {
      EXPECT_TRUE(stop->stop({StreamError::Kind::ConnectionAborted, "too late", {}}));
    }
  }
}

// A stream that counts its reads and writes in progress.
class CountingStream final : public ForwardingStream {
 public:
  CountingStream(std::unique_ptr<ByteStream> inner, std::shared_ptr<std::atomic<int>> busy)
      : ForwardingStream(std::move(inner)), busy_(std::move(busy)) {}
  asio::awaitable<StreamResult<std::size_t>> read_some(std::span<char> buffer) override {
    ++*busy_;
    auto n = co_await inner().read_some(buffer);
    --*busy_;
    co_return n;
  }
  asio::awaitable<StreamResult<void>> write_all(std::span<const char> data) override {
    ++*busy_;
    auto written = co_await inner().write_all(data);
    --*busy_;
    co_return written;
  }

 private:
  std::shared_ptr<std::atomic<int>> busy_;
};

// Owns both streams, as a tunnel does, until its relay returns or throws;
// the operations still in progress on them at that moment.
asio::awaitable<int> relay_then_count(std::unique_ptr<ByteStream> a, std::unique_ptr<ByteStream> b,
                                      std::shared_ptr<std::atomic<int>> busy) {
  RelayEnd first{*a, {}};
  RelayEnd second{*b, {}};
  try {
    auto ended = co_await relay(std::move(first), std::move(second));
    (void)ended;
  } catch (const std::exception&) {
  }
  co_return busy->load();
}

// A relay whose caller is cancelled (a drain cancelling a tunnel) closes both
// ends and returns only once neither direction uses the caller's streams any
// more: the caller destroys them right after.
TEST(ByteStreamRelay, ACancelledRelayReturnsOnlyAfterBothDirectionsEnded) {
  Loop loop;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    auto [client, relay_a] = socket_pair(loop.io());
    auto [relay_b, server] = socket_pair(loop.io());
    auto busy = std::make_shared<std::atomic<int>>(0);
    auto a = std::make_unique<CountingStream>(tcp_stream(std::move(relay_a)), busy);
    auto b = std::make_unique<CountingStream>(tcp_stream(std::move(relay_b)), busy);
    auto strand = asio::make_strand(loop.io());
    asio::cancellation_signal cancel;
    auto ended = asio::co_spawn(strand, relay_then_count(std::move(a), std::move(b), busy),
                                asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
    // Bytes cross: both directions are reading.
    asio::write(client, asio::buffer(std::string("up")));
    std::string up(2, '\0');
    asio::read(server, asio::buffer(up));
    ASSERT_EQ(up, "up");
    asio::post(strand, [&cancel] { cancel.emit(asio::cancellation_type::terminal); });
    ASSERT_EQ(ended.wait_for(qor::testing::scaled(30s)), std::future_status::ready);
    EXPECT_EQ(ended.get(), 0);
    EXPECT_EQ(read_to_end(server), "");
    EXPECT_EQ(read_to_end(client), "");
  }
}

// A TLS end half-closes with its closing alert while its peer goes on
// sending: the TLS client reads its end of stream, then still delivers.
TEST(ByteStreamRelay, ATlsEndHalfClosesWithItsClosingAlert) {
  testing::TestPki pki;
  const auto cert = pki.issue("localhost");
  asio::ssl::context server_ctx(asio::ssl::context::tls_server);
  server_ctx.use_certificate_chain_file(cert.certificate);
  server_ctx.use_private_key_file(cert.private_key, asio::ssl::context::pem);
  asio::ssl::context client_ctx(asio::ssl::context::tls_client);
  client_ctx.load_verify_file(pki.ca_certificate());
  client_ctx.set_verify_mode(asio::ssl::verify_peer);

  Loop loop;
  auto [client_tcp, relay_a] = socket_pair(loop.io());
  auto [relay_b, server] = socket_pair(loop.io());
  auto strand = asio::make_strand(loop.io());
  auto tls_client =
      std::make_unique<TlsSocket>(tcp::socket(strand, tcp::v4(), client_tcp.release()), client_ctx);
  auto tls_server = std::make_unique<TlsSocket>(std::move(relay_a), server_ctx);
  auto client_hs = tls_client->async_handshake(asio::ssl::stream_base::client, asio::use_future);
  auto server_hs = tls_server->async_handshake(asio::ssl::stream_base::server, asio::use_future);
  client_hs.get();
  server_hs.get();

  auto a = tls_stream(std::move(tls_server));
  auto b = tcp_stream(std::move(relay_b));
  auto relayed = asio::co_spawn(loop.io(), relay({*a, {}}, {*b, {}}), asio::use_future);

  asio::write(server, asio::buffer(std::string("from the server")));
  server.shutdown(tcp::socket::shutdown_send);
  auto client_side = [&]() -> asio::awaitable<std::string> {
    std::string got;
    char buf[256];
    for (;;) {
      auto [ec, n] = co_await tls_client->async_read_some(asio::buffer(buf), kTuple);
      got.append(buf, n);
      if (ec) break;
    }
    // Our end of stream came as a closing alert: sending goes on.
    auto [wec, wn] =
        co_await asio::async_write(*tls_client, asio::buffer(std::string("after")), kTuple);
    (void)wn;
    if (wec) got += "|write failed: " + wec.message();
    auto [sec] = co_await tls_client->async_shutdown(kTuple);
    (void)sec;
    co_return got;
  };
  EXPECT_EQ(asio::co_spawn(strand, qor::testing::framed(client_side), asio::use_future).get(),
            "from the server");
  EXPECT_EQ(read_to_end(server), "after");
  ASSERT_EQ(relayed.wait_for(qor::testing::scaled(30s)), std::future_status::ready);
  RelayResult result = relayed.get();
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->up, 5u);
}

TEST(ByteStreamWebSocket, EchoesOverByteStreamsOnBothEnds) {
  Loop loop;
  auto [client_socket, server_socket] = socket_pair(loop.io());
  auto server_strand = asio::make_strand(loop.io());
  auto client_strand = asio::make_strand(loop.io());
  ws::stream<AsyncByteStream> server(server_strand, tcp_stream(std::move(server_socket)));
  ws::stream<AsyncByteStream> client(client_strand, tcp_stream(std::move(client_socket)));

  auto echo = [&]() -> asio::awaitable<std::string> {
    co_await server.async_accept(asio::use_awaitable);
    boost::beast::flat_buffer buffer;
    for (;;) {
      auto [ec, n] = co_await server.async_read(buffer, kTuple);
      (void)n;
      if (ec == ws::error::closed) co_return "closed";
      if (ec) co_return ec.message();
      server.binary(server.got_binary());
      co_await server.async_write(buffer.data(), asio::use_awaitable);
      buffer.consume(buffer.size());
    }
  };
  auto served = asio::co_spawn(server_strand, qor::testing::framed(echo), asio::use_future);

  auto talk = [&]() -> asio::awaitable<std::string> {
    co_await client.async_handshake("127.0.0.1", "/echo", asio::use_awaitable);
    std::string heard;
    // A message larger than one gathered write crosses whole.
    for (const std::string& message : {std::string("ping"), std::string(200000, 'z')}) {
      co_await client.async_write(asio::buffer(message), asio::use_awaitable);
      boost::beast::flat_buffer buffer;
      co_await client.async_read(buffer, asio::use_awaitable);
      std::string got = boost::beast::buffers_to_string(buffer.data());
      heard += got == message ? "ok;" : "differs;";
    }
    co_await client.async_close(ws::close_code::normal, asio::use_awaitable);
    co_return heard;
  };
  EXPECT_EQ(asio::co_spawn(client_strand, qor::testing::framed(talk), asio::use_future).get(),
            "ok;ok;");
  ASSERT_EQ(served.wait_for(qor::testing::scaled(30s)), std::future_status::ready);
  EXPECT_EQ(served.get(), "closed");
}

// A masked client frame (key zero: the payload as it is) with a 64-bit
// length when it needs one.
std::string client_frame(std::uint8_t opcode, bool fin, std::string_view payload) {
  std::string out;
  out.push_back(static_cast<char>((fin ? 0x80 : 0x00) | opcode));
  if (payload.size() < 126) {
    out.push_back(static_cast<char>(0x80 | payload.size()));
  } else if (payload.size() < 65536) {
    out.push_back(static_cast<char>(0x80 | 126));
    out.push_back(static_cast<char>(payload.size() >> 8));
    out.push_back(static_cast<char>(payload.size() & 0xFF));
  } else {
    out.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) {
      out.push_back(static_cast<char>((std::uint64_t{payload.size()} >> shift) & 0xFF));
    }
  }
  out.append(4, '\0');
  out.append(payload);
  return out;
}

// The 8 MiB limits of a frame and of a message are inclusive: a frame, or a
// message of fragments, of exactly the limit is read whole; one byte more is
// refused as too big from the header.
TEST(FrameSocket, AFrameOrMessageOfExactlyTheLimitIsReadAndOneByteMoreIsRefused) {
  constexpr std::size_t kLimit = 8u << 20;
  const struct {
    const char* name;
    std::vector<std::size_t> fragments;
    bool read;
  } cases[] = {
      {"one frame of the limit", {kLimit}, true},
      {"one frame a byte over", {kLimit + 1}, false},
      {"fragments adding up to the limit", {kLimit / 2, kLimit / 2}, true},
      {"fragments a byte over", {kLimit / 2, kLimit / 2 + 1}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loop loop;
    auto [client, server_socket] = socket_pair(loop.io());
    FrameSocket server(tcp_stream(std::move(server_socket)), FrameSocket::Role::Server,
                       {.max_message = kLimit, .max_frame = kLimit});
    std::size_t total = 0;
    std::string wire;
    for (std::size_t i = 0; i < c.fragments.size(); ++i) {
      const bool last = i + 1 == c.fragments.size();
      wire += client_frame(i == 0 ? 0x1 : 0x0, last, std::string(c.fragments[i], 'a'));
      total += c.fragments[i];
    }
    // Written from another thread: the reader takes it as it comes, or
    // stops at a refused header (the rest then fails to go, which is fine).
    std::thread writer([&client = client, &wire] {
      boost::system::error_code ec;
      asio::write(client, asio::buffer(wire), ec);
    });
    const auto message = loop.run(server.read());
    // Closing ends a write the reader refused (its socket resets).
    server.close();
    writer.join();
    client.close();
    if (c.read) {
      EXPECT_EQ(message.kind, FrameSocket::Message::Kind::Text) << message.error.message();
      EXPECT_EQ(message.payload.size(), total);
    } else {
      EXPECT_EQ(message.kind, FrameSocket::Message::Kind::Error);
      EXPECT_EQ(message.error, boost::beast::websocket::error::message_too_big)
          << message.error.message();
    }
  }
}

// A close frame's payload is its two-byte code and at most 123 bytes of
// reason: a longer reason is cut there, so the frame never passes the 125
// bytes a control frame may carry. Checked byte for byte on the wire.
TEST(FrameSocket, CloseReasonIsCutToTheBytesAControlFrameHolds) {
  const struct {
    std::size_t reason;
    std::size_t kept;
  } cases[] = {{0, 0}, {122, 122}, {123, 123}, {124, 123}, {300, 123}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    Loop loop;
    auto [client, server_socket] = socket_pair(loop.io());
    FrameSocket server(tcp_stream(std::move(server_socket)), FrameSocket::Role::Server, {});
    std::string reason(c.reason, 'r');
    const auto written = loop.run(server.write_close(1001, reason));
    ASSERT_FALSE(written) << written.message();
    server.close();
    const std::string wire = read_to_end(client);
    std::string expected;
    expected.push_back(static_cast<char>(0x88));  // FIN, close
    expected.push_back(static_cast<char>(2 + c.kept));
    expected.push_back(static_cast<char>(0x03));  // 1001
    expected.push_back(static_cast<char>(0xE9));
    expected.append(c.kept, 'r');
    EXPECT_EQ(wire, expected);
  }
}

// A frame as a client sends it: `first` is its first byte (FIN, reserved
// bits, opcode), masked with `key` unless told otherwise.
std::string raw_frame(std::uint8_t first, std::string_view payload, bool masked = true,
                      std::array<unsigned char, 4> key = {0x37, 0xFA, 0x21, 0x3D}) {
  std::string out;
  out.push_back(static_cast<char>(first));
  const unsigned char mask_bit = masked ? 0x80 : 0x00;
  if (payload.size() < 126) {
    out.push_back(static_cast<char>(mask_bit | payload.size()));
  } else if (payload.size() < 65536) {
    out.push_back(static_cast<char>(mask_bit | 126));
    out.push_back(static_cast<char>(payload.size() >> 8));
    out.push_back(static_cast<char>(payload.size() & 0xFF));
  } else {
    out.push_back(static_cast<char>(mask_bit | 127));
    for (int shift = 56; shift >= 0; shift -= 8) {
      out.push_back(static_cast<char>((std::uint64_t{payload.size()} >> shift) & 0xFF));
    }
  }
  if (masked) out.append(reinterpret_cast<const char*>(key.data()), 4);
  for (std::size_t i = 0; i < payload.size(); ++i) {
    out.push_back(
        static_cast<char>(static_cast<unsigned char>(payload[i]) ^ (masked ? key[i % 4] : 0)));
  }
  return out;
}

struct Seen {
  FrameSocket::Message::Kind kind;
  std::string payload;
  std::optional<std::uint16_t> close_code;
  boost::system::error_code error;
  bool operator==(const Seen&) const = default;
};

// Every message of the stream, up to its end, its error or its Close: by
// read() alone, or taking what is buffered first (read() when nothing
// whole is). `buffered` counts the messages taken so.
asio::awaitable<std::vector<Seen>> read_messages(FrameSocket& socket, bool take_buffered,
                                                 std::size_t& buffered) {
  using Kind = FrameSocket::Message::Kind;
  std::vector<Seen> out;
  FrameSocket::Message m;
  for (;;) {
    const bool got = take_buffered && socket.read_buffered(m);
    if (got) {
      ++buffered;
    } else {
      m = co_await socket.read();
    }
    out.push_back(Seen{m.kind, m.payload, m.close_code, m.error});
    if (m.kind == Kind::End || m.kind == Kind::Error || m.kind == Kind::Close) break;
  }
  co_return out;
}

// A reader that takes the frames already buffered without waiting sees
// exactly what read() sees, whatever the wire holds: whole messages of
// every kind and size, fragments, and each protocol fault at its place
// (invalid UTF-8, an unmasked frame, reserved bits, a frame over the
// limit, an oversized control frame, a bad length encoding), the wire
// written at once so that most frames are buffered together; and so does a
// socket whose parsing buffer holds only a few short frames (long ones,
// headers and payloads cut at every place) or more than the whole burst,
// each reading what the default buffer reads.
TEST(FrameSocket, TakingBufferedFramesGivesWhatReadGives) {
  std::string burst;
  for (int i = 0; i < 300; ++i) burst += raw_frame(0x81, "state " + std::to_string(i));
  const std::string ping = raw_frame(0x89, "p1");
  const std::string pong = raw_frame(0x8A, "");
  const std::string close = raw_frame(0x88, std::string("\x03\xE8", 2) + "bye");
  const struct {
    const char* name;
    std::string wire;
    FrameSocket::Limits limits;
  } cases[] = {
      {"every kind",
       burst + ping + raw_frame(0x82, "bin") + pong + raw_frame(0x81, "") + close,
       {}},
      {"a long text and a 64-bit length",
       raw_frame(0x81, std::string(200, 'x')) + raw_frame(0x81, std::string(70000, 'y')) + burst +
           close,
       {}},
      {"fragments among whole messages",
       raw_frame(0x81, "a") + raw_frame(0x01, "b") + ping + raw_frame(0x80, "c") +
           raw_frame(0x81, "d") + close,
       {}},
      {"invalid UTF-8", burst + raw_frame(0x81, "ok\xC3\x28") + raw_frame(0x81, "after"), {}},
      {"an unmasked frame", burst + raw_frame(0x81, "plain", false) + burst, {}},
      {"reserved bits", burst + raw_frame(0xC1, "rsv"), {}},
      {"over the frame limit",
       burst + raw_frame(0x81, std::string(65, 'z')) + burst,
       {.max_message = 64, .max_frame = 64}},
      {"binary read past",
       burst + raw_frame(0x82, std::string(300, 'b')) + burst + close,
       {.max_message = 64, .max_frame = 64, .drop_binary = true}},
      {"an oversized control frame",
       burst + std::string("\x89\xFE\x00\x80", 4) + std::string(4 + 128, 'q'),
       {}},
      {"a short length in 16 bits",
       burst + std::string("\x81\xFE\x00\x05", 4) + "kkkk" + "hello",
       {}},
      {"the end of the stream inside a frame", burst + raw_frame(0x81, "cut").substr(0, 5), {}},
  };
  for (const auto& c : cases) {
    std::vector<Seen> reference;  // read() with the default buffer
    for (const std::size_t buffer_bytes : {std::size_t{0}, std::size_t{40}, std::size_t{1} << 17}) {
      SCOPED_TRACE(std::string(c.name) + ", a buffer of " + std::to_string(buffer_bytes) +
                   " bytes");
      FrameSocket::Limits limits = c.limits;
      limits.buffer_bytes = buffer_bytes;
      std::vector<Seen> seen[2];
      std::size_t buffered[2] = {0, 0};
      for (int way = 0; way < 2; ++way) {
        Loop loop;
        auto [client, server_socket] = socket_pair(loop.io());
        FrameSocket server(tcp_stream(std::move(server_socket)), FrameSocket::Role::Server, limits);
        std::thread writer([&client = client, &wire = c.wire] {
          boost::system::error_code ec;
          asio::write(client, asio::buffer(wire), ec);
          client.shutdown(tcp::socket::shutdown_send, ec);
        });
        seen[way] = loop.run(read_messages(server, way == 1, buffered[way]));
        server.close();
        writer.join();
        client.close();
      }
      if (buffer_bytes == 0) reference = seen[0];
      EXPECT_EQ(seen[0], reference);
      EXPECT_EQ(seen[1], seen[0]);
      EXPECT_GT(buffered[1], 0U);
      EXPECT_LT(buffered[1], seen[1].size());  // the last one at least came from read()
    }
  }
}

}  // namespace
}  // namespace qor::net::stream
