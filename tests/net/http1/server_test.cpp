#include "net/http1/server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "async/failure.hpp"
#include "async/workers.hpp"
#include "testing/certs/certs.hpp"
#include "testing/h2server/io_runner.hpp"
#include "testing/timeout/factor.hpp"
#include "tests/net/http1/raw_client.hpp"
#include "tests/net/http1/server_fixture.hpp"

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using namespace std::chrono_literals;
using qor::net::http1::ErrorCode;
using qor::net::http1::Exchange;
using qor::net::http1::Handler;
using qor::net::http1::Response;
using qor::net::http1::ResponseHead;
using qor::net::http1::ServerLimits;
using qor::net::http1::test::RawClient;
using qor::net::http1::test::ServerFixture;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A gate a handler waits at until the test opens it (opening before the wait
// starts counts too). The test's thread opens it while the handler runs on
// a server thread, so it is a flag the waiter looks at, not a timer two
// threads would touch.
struct Gate {
  void open() { opened.store(true); }
  asio::awaitable<void> wait() {
    asio::steady_timer poll(co_await asio::this_coro::executor);
    while (!opened.load()) {
      poll.expires_after(5ms);
      auto [ec] = co_await poll.async_wait(kTuple);
      if (ec) co_return;  // cancelled: the waiter goes on, as at an open gate
    }
  }
  std::atomic<bool> opened{false};
};

// A body far larger than a socket's send buffer, every byte telling its
// place.
const std::string& big_body() {
  static const std::string body = [] {
    std::string b(8u << 20, '\0');
    for (std::size_t i = 0; i < b.size(); ++i)
      b[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    return b;
  }();
  return body;
}

// Fields far larger together than a socket's send buffer (one field's
// value stays under Beast's 64 KiB), every byte telling its place.
const std::vector<std::pair<std::string, std::string>>& big_head_fields() {
  static const auto fields = [] {
    std::vector<std::pair<std::string, std::string>> out;
    for (int f = 0; f < 64; ++f) {
      std::string v(60000, '\0');
      for (std::size_t i = 0; i < v.size(); ++i)
        v[i] = static_cast<char>('a' + (i * 11 + i / 1000 + static_cast<std::size_t>(f)) % 26);
      out.emplace_back("x-fill-" + std::to_string(f), std::move(v));
    }
    return out;
  }();
  return fields;
}

// Answers given as their parts: "/parts/N" answers case N through
// respond_text, "/whole/N" the same through respond with a Response made of
// it. Each row is an answer handlers give: the usual ones, and those whose
// framing or Connection field the server must still rewrite.
struct PartsAnswer {
  unsigned status;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};
const std::vector<PartsAnswer>& parts_answers() {
  static const std::vector<PartsAnswer> answers = {
      {200, {{"content-type", "text/plain"}}, "hello"},
      {426,
       {{"content-type", "text/plain; charset=utf-8"}, {"X-Padded", " \tvalue\t "}},
       "this route requires the Ingress TLS listener"},
      {404, {}, ""},
      {503, {{"retry-after", "1"}, {"x-qor-error-code", "ENV_RESUMING"}}, "{\"code\":503}"},
      {599, {}, "unknown status"},
      {204, {{"x-a", "1"}}, "dropped"},
      {304, {{"Content-Length", "42"}}, ""},
      {200, {{"connection", "close, x-hop"}}, "own"},
      {200, {{"content-length", "3"}}, "abc"},
      {101, {{"upgrade", "echo"}}, ""},
      {200, {{"x-a", "1"}, {"Transfer-Encoding", "chunked"}}, "abc"},
      {200, {{"CONNECTION", "keep-alive"}}, "kept"},
  };
  return answers;
}

// More bytes than a socket's send buffer can ever hold on this machine.
std::size_t past_send_buffer() {
  std::size_t most = 4u << 20;
  std::ifstream limits("/proc/sys/net/ipv4/tcp_wmem");
  std::size_t least = 0;
  std::size_t usual = 0;
  std::size_t largest = 0;
  if (limits >> least >> usual >> largest) most = std::max(most, largest);
  return 2 * most + (1u << 20);
}

// A body and the fields of a head, each past the send buffer, that an
// answer given as parts still writes from them (each value under 32 KiB),
// every byte telling its place.
const std::string& big_plain_body() {
  static const std::string body = [] {
    std::string b(past_send_buffer(), '\0');
    for (std::size_t i = 0; i < b.size(); ++i)
      b[i] = static_cast<char>('a' + (i * 5 + i / 3000) % 26);
    return b;
  }();
  return body;
}
const std::vector<std::pair<std::string, std::string>>& big_plain_fields() {
  static const auto fields = [] {
    constexpr std::size_t kValue = 30000;
    std::vector<std::pair<std::string, std::string>> out;
    for (std::size_t f = 0; f * kValue <= past_send_buffer(); ++f) {
      std::string v(kValue, '\0');
      for (std::size_t i = 0; i < v.size(); ++i)
        v[i] = static_cast<char>('a' + (i * 13 + i / 700 + f) % 26);
      out.emplace_back("x-big-" + std::to_string(f), std::move(v));
    }
    return out;
  }();
  return fields;
}

// Answers given as parts that no socket takes at once: a body, a head, or
// both far past the send buffer.
const PartsAnswer& big_parts_answer(std::string_view which) {
  static const std::map<std::string, PartsAnswer, std::less<>> answers = {
      {"big-body", {200, {{"content-type", "application/octet-stream"}}, big_plain_body()}},
      {"big-head", {200, big_plain_fields(), "end"}},
      {"big-both", {200, big_plain_fields(), big_plain_body()}},
  };
  return answers.find(which)->second;
}

// The bytes of a usual answer given as parts on a kept connection.
std::string plain_answer_bytes(const PartsAnswer& answer) {
  std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " OK\r\n";
  for (const auto& [name, value] : answer.headers) out += name + ": " + value + "\r\n";
  out += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n\r\n" + answer.body;
  return out;
}

// Routes by target; each route shows one way of answering.
class TestHandler final : public Handler {
 public:
  std::shared_ptr<Gate> gate;
  std::atomic<int> ended{0};
  std::atomic<int> heads_left_behind{0};  // take_head copied instead of moving

  asio::awaitable<void> serve(Exchange& ex) override {
    // A target ending in "?take" is served after the handler took the head,
    // as a proxy does: the answer must not change.
    std::optional<qor::net::http1::RequestHead> taken;
    if (ex.head().target().ends_with("?take")) {
      taken = ex.take_head();
      if (!ex.head().target().empty()) ++heads_left_behind;
    }
    const auto& head = taken ? *taken : ex.head();
    std::string target(head.target());
    if (taken) target.resize(target.size() - std::string_view("?take").size());
    if (head.method() == bhttp::verb::connect) {
      co_await tunnel(ex, bhttp::status::ok);
    } else if (target == "/hello") {
      Response r{bhttp::status::ok, 11};
      r.body() = "hello";
      co_await ex.respond(std::move(r));
    } else if (target == "/no-content" || target == "/not-modified") {
      Response r{target == "/no-content" ? bhttp::status::no_content : bhttp::status::not_modified,
                 11};
      if (target == "/not-modified") r.set(bhttp::field::content_length, "42");
      co_await ex.respond(std::move(r));
    } else if (target == "/echo") {
      auto body = co_await qor::net::http1::read_body(ex, 64);
      Response r{body ? bhttp::status::ok : bhttp::status::payload_too_large, 11};
      r.body() = body ? *body : body.error().message;
      co_await ex.respond(std::move(r));
    } else if (target == "/slow-body") {
      ex.set_body_deadline(std::chrono::steady_clock::now() + 300ms);
      auto body = co_await qor::net::http1::read_body(ex, 1024);
      if (!body && body.error().kind == qor::net::stream::StreamError::Kind::TimedOut)
        timed_out_reads++;
    } else if (target == "/slow-body-answered") {
      // The handler answers the timeout itself over the still open connection.
      ex.set_body_deadline(std::chrono::steady_clock::now() + 300ms);
      auto body = co_await qor::net::http1::read_body(ex, 1024);
      Response r{bhttp::status::gateway_timeout, 11};
      r.body() = body                                                                 ? "complete"
                 : body.error().kind == qor::net::stream::StreamError::Kind::TimedOut ? "timed out"
                                                                                      : "failed";
      co_await ex.respond(std::move(r));
    } else if (target == "/ignore") {
      Response r{bhttp::status::ok, 11};
      r.body() = "ignored";
      co_await ex.respond(std::move(r));
    } else if (target == "/stream") {
      ResponseHead head;
      head.result(bhttp::status::ok);
      co_await ex.start_chunks(std::move(head));
      co_await ex.write_chunk("first");
      co_await gate->wait();
      co_await ex.write_chunk("second");
      co_await ex.finish_chunks();
    } else if (target == "/ticker") {
      ResponseHead head;
      head.result(bhttp::status::ok);
      co_await ex.start_chunks(std::move(head));
      asio::steady_timer tick(co_await asio::this_coro::executor);
      while (!ex.shutting_down()) {
        auto ec = co_await ex.write_chunk("tick\n");
        if (ec) break;
        tick.expires_after(20ms);
        co_await tick.async_wait(kTuple);
      }
      co_await ex.write_chunk("bye\n");
      co_await ex.finish_chunks();
    } else if (target == "/flood/chunks" || target == "/flood/relay") {
      // A body without end, streamed in chunks or relayed with a length
      // larger than will ever be sent, until a write fails.
      ResponseHead head;
      head.result(bhttp::status::ok);
      const std::string piece(64 << 10, 'f');
      ErrorCode ec;
      if (target == "/flood/chunks") {
        ec = co_await ex.start_chunks(std::move(head));
      } else {
        head.set(bhttp::field::content_length, "1099511627776");
        ec = co_await ex.relay_head(std::move(head), piece, false);
      }
      while (!ec) ec = co_await ex.write_chunk(piece);
      ++write_failures;
    } else if (target == "/forever") {
      asio::steady_timer never(co_await asio::this_coro::executor,
                               asio::steady_timer::time_point::max());
      co_await never.async_wait(kTuple);
    } else if (target == "/upgrade") {
      co_await tunnel(ex, bhttp::status::switching_protocols);
    } else if (target.starts_with("/relay/")) {
      // An answer relayed with its own framing; "/relay/sized-short" lies
      // about its length.
      ResponseHead head;
      head.result(target.ends_with("/304") ? bhttp::status::not_modified : bhttp::status::ok);
      if (target.ends_with("/chunked")) head.set(bhttp::field::transfer_encoding, "gzip, chunked");
      if (target.ends_with("/304")) head.set(bhttp::field::content_length, "11");
      if (target.ends_with("/sized-short")) head.set(bhttp::field::content_length, "20");
      const bool whole = target.ends_with("/304");
      co_await ex.relay_head(std::move(head), "hello", whole);
      if (!whole) {
        co_await ex.write_chunk(" world");
        co_await ex.finish_chunks();
      }
    } else if (target == "/connection") {
      // A handler's own Connection field, with a token the kept connection
      // contradicts.
      Response r{bhttp::status::ok, 11};
      r.set(bhttp::field::connection, "close, x-hop");
      r.body() = "own";
      co_await ex.respond(std::move(r));
    } else if (target == "/big") {
      Response r{bhttp::status::ok, 11};
      r.body() = big_body();
      co_await ex.respond(std::move(r));
    } else if (target == "/big-head") {
      // A head far larger than a socket's send buffer.
      Response r{bhttp::status::ok, 11};
      for (const auto& [name, value] : big_head_fields()) r.set(name, value);
      r.body() = "end";
      co_await ex.respond(std::move(r));
    } else if (target.starts_with("/now/")) {
      // Through respond_text_now: "/now/N" is case N of the parts answers,
      // "/now/big-..." one of the big ones, "/now/gated-N" case N once the
      // gate opens.
      std::string_view which = std::string_view(target).substr(5);
      if (which.starts_with("gated-")) {
        co_await gate->wait();
        which.remove_prefix(6);
      }
      const PartsAnswer& answer = which.starts_with("big-")
                                      ? big_parts_answer(which)
                                      : parts_answers().at(std::stoul(std::string(which)));
      const std::span<const std::pair<std::string, std::string>> headers(answer.headers);
      co_await respond_now(ex, answer.status, headers, answer.body);
    } else if (target.starts_with("/parts/") || target.starts_with("/whole/")) {
      const auto& answer = parts_answers().at(std::stoul(target.substr(7)));
      if (target.starts_with("/parts/")) {
        const std::span<const std::pair<std::string, std::string>> headers(answer.headers);
        co_await ex.respond_text(answer.status, headers, answer.body);
      } else {
        Response r;
        r.result(answer.status);
        for (const auto& [name, value] : answer.headers) r.insert(name, value);
        r.body() = answer.body;
        co_await ex.respond(std::move(r));
      }
    } else if (target == "/silent") {
      // Returns without answering.
    } else {
      Response r{bhttp::status::not_found, 11};
      co_await ex.respond(std::move(r));
    }
    ended++;
  }

  std::atomic<int> timed_out_reads{0};
  // How answers through respond_text_now went: whole at once, finished by
  // awaiting the rest, and failed either way.
  std::atomic<int> written_at_once{0};
  std::atomic<int> written_later{0};
  std::atomic<int> write_failures{0};

 private:
  asio::awaitable<void> respond_now(Exchange& ex, unsigned status,
                                    std::span<const std::pair<std::string, std::string>> headers,
                                    std::string body) {
    auto now = ex.respond_text_now(status, headers, std::move(body));
    ErrorCode ec = now.error;
    if (now.done()) {
      ++written_at_once;
    } else {
      ++written_later;
      ec = co_await std::move(now.rest);
    }
    if (ec) ++write_failures;
  }

  // Takes the connection and echoes everything, the bytes the server had
  // already read first.
  asio::awaitable<void> tunnel(Exchange& ex, bhttp::status status) {
    ResponseHead head;
    head.result(status);
    if (status == bhttp::status::switching_protocols) {
      head.set(bhttp::field::upgrade, "echo");
      head.set(bhttp::field::connection, "upgrade");
    }
    auto up = co_await ex.upgrade(std::move(head));
    if (!up) co_return;
    auto stream = std::move(up->stream);
    std::string pending = std::move(up->buffered);
    std::array<char, 4096> buf;
    for (;;) {
      if (!pending.empty()) {
        auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(pending), kTuple);
        (void)wn;
        if (wec) co_return;
      }
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(buf), kTuple);
      if (ec) break;
      pending.assign(buf.data(), n);
    }
    stream.close();
  }
};

// The handler is released by the server, before the server's threads and
// io_context go away.
struct Served {
  explicit Served(ServerLimits limits = {},
                  std::shared_ptr<TestHandler> h = std::make_shared<TestHandler>())
      : server(h, limits), handler(std::move(h)) {
    handler->gate = std::make_shared<Gate>();
  }
  ServerFixture server;
  std::shared_ptr<TestHandler> handler;
};

std::string get(std::string_view target, std::string_view extra = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n" + std::string(extra) + "\r\n";
}

TEST(Http1Server, KeepAliveHeadAndPipelinedRequests) {
  Served s;
  RawClient c(s.server.port());
  ASSERT_TRUE(c.connected());
  // Two requests in one write, then a HEAD and a GET on the same connection.
  ASSERT_TRUE(c.send(get("/hello") + get("/nothing")));
  ASSERT_TRUE(c.read_until("404 Not Found"));
  EXPECT_NE(c.data().find("HTTP/1.1 200 OK"), std::string::npos);
  EXPECT_NE(c.data().find("hello"), std::string::npos);
  c.clear();
  ASSERT_TRUE(c.send("HEAD /hello HTTP/1.1\r\nHost: t\r\n\r\n" + get("/hello")));
  ASSERT_TRUE(c.read_until("hello"));
  // The HEAD answer announces the body and carries none.
  const auto& d = c.data();
  EXPECT_EQ(d.find("Content-Length: 5"), d.find("Content-Length"));
  EXPECT_EQ(d.find("hello"), d.rfind("hello"));
  EXPECT_EQ(d.find("HTTP/1.1 200"), 0u);
  EXPECT_NE(d.find("HTTP/1.1 200", 1), std::string::npos);
}

// A connection's first request for /hello: the whole answer, exactly, with
// no Connection field of the server's own on a kept connection.
void expect_plain_hello(RawClient& c) {
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.send(get("/hello")));
  ASSERT_TRUE(c.read_until("hello"));
  EXPECT_EQ(c.data(), "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
  c.clear();
}

// A kept HTTP/1.1 connection's answers carry no Connection field of their
// own; a handler's field loses the tokens the server's choice contradicts.
TEST(Http1Server, ConnectionFieldFollowsTheServersChoice) {
  Served s;
  RawClient c(s.server.port());
  ASSERT_NO_FATAL_FAILURE(expect_plain_hello(c));
  ASSERT_TRUE(c.send(get("/connection")));
  ASSERT_TRUE(c.read_until("own"));
  EXPECT_EQ(c.data(), "HTTP/1.1 200 OK\r\nConnection: x-hop\r\nContent-Length: 3\r\n\r\nown");
  c.clear();
  // Still open; a client's close is answered with one.
  ASSERT_TRUE(c.send(get("/connection", "Connection: close\r\n")));
  ASSERT_TRUE(c.read_until("own"));
  EXPECT_EQ(c.data(),
            "HTTP/1.1 200 OK\r\nConnection: close, x-hop\r\nContent-Length: 3\r\n\r\nown");
}

// A whole answer goes out as head and body in one write when the socket takes
// it, and through the stream when it does not: a body far past the send
// buffer, read only after a pause, arrives byte for byte, framed exactly, and
// the connection goes on with the next request.
TEST(Http1Server, WholeAnswersArriveExactlyWhateverTheSocketTakes) {
  Served s;
  RawClient c(s.server.port());
  ASSERT_NO_FATAL_FAILURE(expect_plain_hello(c));
  ASSERT_TRUE(c.send(get("/big") + get("/hello", "Connection: close\r\n")));
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(c.read_until_eof());
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big_body().size()) + "\r\n\r\n";
  const std::string last = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 5\r\n\r\nhello";
  ASSERT_EQ(c.data().size(), head.size() + big_body().size() + last.size());
  EXPECT_EQ(c.data().substr(0, head.size()), head);
  EXPECT_TRUE(c.data().compare(head.size(), big_body().size(), big_body()) == 0)
      << "the body arrived altered";
  EXPECT_EQ(c.data().substr(head.size() + big_body().size()), last);
}

// A head the socket does not take at once waits for the client while other
// connections of the same thread are answered: what the waiting answer still
// has to send is its own, not text the thread goes on to use for the others.
TEST(Http1Server, AHeadLargerThanTheSendBufferWaitsIntactBesideOtherAnswers) {
  auto handler = std::make_shared<TestHandler>();
  ServerFixture server(handler, {}, nullptr, {}, /*threads=*/1);
  RawClient waiting(server.port(), std::chrono::seconds(20), 16 * 1024);
  ASSERT_TRUE(waiting.connected());
  ASSERT_TRUE(waiting.send(get("/big-head", "Connection: close\r\n")));
  std::this_thread::sleep_for(200ms);  // its head fills the send buffer and waits
  for (int i = 0; i < 3; ++i) {
    RawClient other(server.port());
    ASSERT_NO_FATAL_FAILURE(expect_plain_hello(other));
  }
  ASSERT_TRUE(waiting.read_until_eof());
  std::string expected = "HTTP/1.1 200 OK\r\n";
  for (const auto& [name, value] : big_head_fields()) expected += name + ": " + value + "\r\n";
  expected += "Connection: close\r\nContent-Length: 3\r\n\r\nend";
  ASSERT_EQ(waiting.data().size(), expected.size());
  EXPECT_TRUE(waiting.data() == expected) << "the waiting head arrived altered";
}

// A handler that answers with the index of the loop it runs on, and holds
// the loop's one thread (blocking it, as a long computation would) for the
// path "/hold" until released.
struct WhereHandler final : Handler {
  std::shared_ptr<qor::async::Workers> loops;
  std::promise<void> held;
  std::shared_future<void> release;
  asio::awaitable<void> serve(Exchange& ex) override {
    auto at = loops->index_of(co_await asio::this_coro::executor);
    if (ex.head().target() == "/hold") {
      held.set_value();
      release.wait();
    }
    Response r{bhttp::status::ok, 11};
    r.body() = at ? std::to_string(*at) : "none";
    co_await ex.respond(std::move(r));
  }
};

// The loop index a GET on `c` is answered from; empty if none came.
std::string loop_of(RawClient& c, std::string_view target = "/where") {
  c.clear();
  if (!c.send(get(target))) return {};
  if (!c.read_until("\r\n\r\n")) return {};
  const std::size_t body = c.data().find("\r\n\r\n") + 4;
  // The one byte of the body: an empty needle is found once it is there.
  if (!c.read_until("", body + 1)) return {};
  return c.data().substr(body, 1);
}

// Served on one-thread loops, every request of a connection is answered on
// the loop that accepted it; a loop busy with one connection does not hold
// up new ones (the loops accept for themselves and an idle one takes them);
// a loop takes no more than its share when connections arrive one by one at
// a quiet time; and once the accept loop is cancelled no loop accepts.
TEST(Http1Server, ConnectionsServedOnLoops) {
  auto loops = std::make_shared<qor::async::Workers>(2);
  loops->start();
  auto handler = std::make_shared<WhereHandler>();
  handler->loops = loops;
  std::promise<void> release;
  handler->release = release.get_future().share();
  auto held = handler->held.get_future();
  {
    ServerFixture server(handler, {}, nullptr, {}, 2, loops);
    {
      SCOPED_TRACE("requests stay on their connection's loop");
      for (int conn = 0; conn < 4; ++conn) {
        RawClient c(server.port());
        ASSERT_TRUE(c.connected());
        const std::string first = loop_of(c);
        ASSERT_TRUE(first == "0" || first == "1") << c.data();
        for (int i = 0; i < 2; ++i) EXPECT_EQ(loop_of(c), first) << "a request left its loop";
      }
    }
    {
      SCOPED_TRACE("a busy loop does not hold up new connections");
      RawClient holder(server.port());
      ASSERT_TRUE(holder.connected());
      ASSERT_TRUE(holder.send(get("/hold")));
      ASSERT_EQ(held.wait_for(qor::testing::scaled(20s)), std::future_status::ready);
      // One loop's thread is now stuck in the handler: every new connection
      // must be accepted and answered by the other.
      std::set<std::string> homes;
      for (int i = 0; i < 8; ++i) {
        RawClient c(server.port(), 5s);
        ASSERT_TRUE(c.connected());
        const std::string at = loop_of(c);
        ASSERT_FALSE(at.empty()) << "connection " << i << " waited on the busy loop";
        homes.insert(at);
      }
      EXPECT_EQ(homes.size(), 1U);
      release.set_value();
      ASSERT_TRUE(holder.read_until("\r\n\r\n"));
    }
    {
      SCOPED_TRACE("no loop takes much more than its share");
      std::vector<std::unique_ptr<RawClient>> open;
      std::map<std::string, int> held_by;
      for (int i = 0; i < 48; ++i) {
        open.push_back(std::make_unique<RawClient>(server.port()));
        ASSERT_TRUE(open.back()->connected());
        ++held_by[loop_of(*open.back())];
      }
      // At most half as many again as the mean of 24, and four.
      EXPECT_LE(std::max(held_by["0"], held_by["1"]), 40) << held_by["0"] << " / " << held_by["1"];
    }
    {
      SCOPED_TRACE("after the accept loop ends no loop accepts");
      server.stop_accepting();
      // Give the loops' acceptors the time to close.
      std::this_thread::sleep_for(100ms);
      for (int i = 0; i < 2; ++i) {
        RawClient c(server.port(), 1s);
        // Queued on the listener at most, never answered.
        if (c.connected()) {
          EXPECT_EQ(loop_of(c), "") << c.data();
        }
      }
    }
  }
  loops->stop();
}

// The strand a server runs on: the caller's own when it is handed one, a new
// one over an io_context's executor, and never a second strand made beside a
// strand of another type.
TEST(Http1Server, MakeServerStrandKeepsTheCallersStrand) {
  asio::io_context io;
  const auto strand = qor::net::http1::make_server_strand(io.get_executor());
  EXPECT_TRUE(qor::net::http1::make_server_strand(asio::any_io_executor(strand)) == strand);
  EXPECT_FALSE(qor::net::http1::make_server_strand(io.get_executor()) == strand);
  EXPECT_THROW(qor::net::http1::make_server_strand(
                   asio::make_strand(asio::any_io_executor(io.get_executor()))),
               std::invalid_argument);
}

// The owner awaits the accept loop and the drain from a strand of its own
// and aborts from a test thread, as a process that received SIGTERM does,
// while clients open connections, leave them idle, close them mid-request
// and after their answer: every round the drain ends with no connection left,
// on a pool of threads and with the connections on loops of their own.
TEST(Http1Server, DrainAwaitedFromAnotherStrandWhileConnectionsComeAndGo) {
  constexpr int kRounds = 40;
  auto loops = std::make_shared<qor::async::Workers>(2);
  loops->start();
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const bool on_loops = round % 2 == 1;
    qor::testing::IoRunner io(4);
    auto strand = qor::net::http1::make_server_strand(io.executor());
    using tcp = asio::ip::tcp;
    tcp::acceptor acceptor(io.executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const auto port = acceptor.local_endpoint().port();
    ServerLimits limits;
    limits.drain = 300ms;
    auto handler = std::make_shared<TestHandler>();
    handler->gate = std::make_shared<Gate>();
    auto server = std::make_unique<qor::net::http1::Server>(strand, std::move(acceptor), handler,
                                                            nullptr, limits);
    if (on_loops) server->serve_on(loops);
    // The owner's strand, not the server's.
    auto owner = asio::make_strand(io.executor());
    asio::cancellation_signal stop;
    std::promise<void> accepting;
    asio::co_spawn(owner, server->accept_loop(),
                   asio::bind_cancellation_slot(
                       stop.slot(), [&](std::exception_ptr, std::expected<void, ErrorCode>) {
                         accepting.set_value();
                       }));

    std::atomic<bool> done{false};
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; ++c) {
      clients.emplace_back([&, c] {
        std::vector<std::unique_ptr<RawClient>> idle;
        for (int i = 0; !done.load(); ++i) {
          auto client = std::make_unique<RawClient>(port, 1s);
          if (!client->connected()) continue;
          switch ((i + c) % 3) {
            case 0:  // closed mid-request
              client->send("GET /hello HTTP/1.1\r\nHo");
              break;
            case 1:  // closed after its answer
              if (client->send(get("/hello")) && client->read_until("hello")) ++answered;
              break;
            default:  // left idle after its answer, for the drain to close
              if (client->send(get("/hello")) && client->read_until("hello")) ++answered;
              if (idle.size() < 8) idle.push_back(std::move(client));
              break;
          }
        }
      });
    }
    for (int i = 0; i < qor::testing::scaled(5000) && answered.load() < 20; ++i)
      std::this_thread::sleep_for(1ms);
    EXPECT_GE(answered.load(), 20);
    // Clients finish what they are doing; connections opened after the
    // accept loop's end wait unserved until their timeout.
    done.store(true);
    asio::post(owner, [&] { stop.emit(asio::cancellation_type::terminal); });
    const auto stopped = accepting.get_future().wait_for(qor::testing::scaled(20s));
    std::promise<void> drained;
    asio::co_spawn(owner, server->drain(), [&](std::exception_ptr) { drained.set_value(); });
    // An abort from another thread meanwhile changes nothing but the pace.
    if (round % 4 == 0) server->abort_all();
    const auto ended = drained.get_future().wait_for(qor::testing::scaled(20s));
    for (auto& t : clients) t.join();
    ASSERT_EQ(stopped, std::future_status::ready);
    ASSERT_EQ(ended, std::future_status::ready);
    EXPECT_EQ(server->connections(), 0U);
    server.reset();
    // The round's context goes next: the loops shared by every round first
    // return from what they ran, since a connection's last handler there may
    // still be inside its post of the connection's end into that context.
    for (std::size_t i = 0; i < loops->size(); ++i) {
      std::promise<void> passed;
      asio::post(loops->executor(i), [&] { passed.set_value(); });
      passed.get_future().wait();
    }
  }
  loops->stop();
}

// A server that accepts on its own strand, on loops of its own or not, whose
// owner stops the accepting and then drops it, as a listener's teardown
// does. Its handler's gate never opens.
struct DroppedServer {
  explicit DroppedServer(bool on_loops, std::size_t threads) : io(threads) {
    loops->start();
    using tcp = asio::ip::tcp;
    tcp::acceptor acceptor(io.executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    port = acceptor.local_endpoint().port();
    handler->gate = std::make_shared<Gate>();
    server =
        std::make_unique<qor::net::http1::Server>(strand, std::move(acceptor), handler, nullptr);
    if (on_loops) server->serve_on(loops);
    asio::co_spawn(strand, server->accept_loop(),
                   asio::bind_cancellation_slot(
                       stop.slot(), [this](std::exception_ptr, std::expected<void, ErrorCode>) {
                         accepting.set_value();
                       }));
  }
  // The loops go before the server's runtime does.
  ~DroppedServer() {
    loops->stop();
    loops->shutdown();
  }
  bool stop_accepting() {
    asio::post(strand, [this] { stop.emit(asio::cancellation_type::terminal); });
    return accepting.get_future().wait_for(qor::testing::scaled(20s)) == std::future_status::ready;
  }
  // True once nothing of the dropped server holds its handler.
  bool handler_released() const {
    const auto bound = std::chrono::steady_clock::now() + qor::testing::scaled(20s);
    while (handler.use_count() > 1 && std::chrono::steady_clock::now() < bound)
      std::this_thread::sleep_for(10ms);
    return handler.use_count() == 1;
  }

  qor::testing::IoRunner io;
  std::shared_ptr<qor::async::Workers> loops = std::make_shared<qor::async::Workers>(2);
  qor::net::http1::ServerStrand strand = qor::net::http1::make_server_strand(io.executor());
  std::uint16_t port = 0;
  std::shared_ptr<TestHandler> handler = std::make_shared<TestHandler>();
  std::unique_ptr<qor::net::http1::Server> server;
  asio::cancellation_signal stop;
  std::promise<void> accepting;
};

// A server destroyed without a drain (its listener torn down) takes its
// connections with it: a kept connection idling between requests and one
// whose handler never ends both see the end of the stream, with no byte
// more, on the server's threads and on loops of their own.
TEST(Http1Server, DestroyedServerEndsItsIdleAndBusyConnections) {
  for (const bool on_loops : {false, true}) {
    SCOPED_TRACE(on_loops ? "on loops" : "on the server's threads");
    DroppedServer s(on_loops, 4);
    RawClient idle(s.port);
    ASSERT_TRUE(idle.connected());
    ASSERT_TRUE(idle.send(get("/hello")));
    ASSERT_TRUE(idle.read_until("hello"));
    RawClient busy(s.port);
    ASSERT_TRUE(busy.connected());
    ASSERT_TRUE(busy.send(get("/forever")));
    for (int i = 0; i < 2000 && s.server->connections() < 2; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(s.server->connections(), 2u);

    ASSERT_TRUE(s.stop_accepting());
    s.server.reset();
    idle.clear();
    EXPECT_TRUE(idle.read_until_eof()) << "the idle connection was left open";
    EXPECT_EQ(idle.data(), "");
    EXPECT_TRUE(busy.read_until_eof()) << "the busy connection was left open";
    EXPECT_EQ(busy.data(), "");
    // Nothing of the server is left holding its handler.
    EXPECT_TRUE(s.handler_released());
  }
}

// Requests that reach idle connections on loops just as the server is
// dropped: whichever comes first on a connection's loop, its task or the
// abort, no handler is left waiting and every connection ends. Rounds, since
// the order is a race.
TEST(Http1Server, RequestsArrivingAsTheServerIsDroppedLeaveNoHandlerWaiting) {
  constexpr int kRounds = 20;
  constexpr int kClients = 8;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    DroppedServer s(true, 2);
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.push_back(std::make_unique<RawClient>(s.port));
      ASSERT_TRUE(clients.back()->connected());
      ASSERT_TRUE(clients.back()->send(get("/hello")));
      ASSERT_TRUE(clients.back()->read_until("hello"));
      clients.back()->clear();
    }
    ASSERT_TRUE(s.stop_accepting());
    // The idle connections' requests go out while the server goes.
    std::thread senders([&] {
      for (auto& c : clients) (void)c->send(get("/forever"));
    });
    s.server.reset();
    senders.join();
    for (auto& c : clients) EXPECT_TRUE(c->read_until_eof()) << "a connection was left open";
    const bool released = s.handler_released();
    EXPECT_TRUE(released) << "a handler still waits for its gate";
    if (!released) break;
  }
}

// Between requests an idle connection waits with nothing of its own but the
// wait: a request that arrives in pieces after such a pause, head or body,
// is still read whole, and a client that leaves while its connection idles
// takes the connection out of the server.
TEST(Http1Server, IdleConnectionsResumeForSplitRequestsAndLeaveWhenClosed) {
  Served s;
  {
    RawClient c(s.server.port());
    ASSERT_TRUE(c.send(get("/hello")));
    ASSERT_TRUE(c.read_until("hello"));
    for (int round = 0; round < 3; ++round) {
      c.clear();
      std::this_thread::sleep_for(50ms);
      ASSERT_TRUE(c.send("GET /hello HTTP/1.1\r\nHo"));
      std::this_thread::sleep_for(50ms);
      ASSERT_TRUE(c.send("st: t\r\n\r\n"));
      ASSERT_TRUE(c.read_until("hello")) << round << ": " << c.data();
      EXPECT_TRUE(c.data().starts_with("HTTP/1.1 200")) << c.data();
    }
    c.clear();
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nab"));
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(c.send("cde"));
    ASSERT_TRUE(c.read_until("abcde")) << c.data();
    EXPECT_TRUE(c.data().starts_with("HTTP/1.1 200")) << c.data();
    RawClient idle(s.server.port());
    ASSERT_TRUE(idle.send(get("/hello")));
    ASSERT_TRUE(idle.read_until("hello"));
    std::this_thread::sleep_for(50ms);
  }
  for (int i = 0; i < qor::testing::scaled(1000) && s.server.connections() != 0; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(s.server.connections(), 0u);
}

// A connection that keeps asking waits for its next request inside its
// task for a while before it goes idle as above: requests in pieces during
// that while and after it are read whole, the header deadline still closes
// it once it goes quiet, a client that leaves during the wait takes it out
// of the server, and a drain closes it at once.
TEST(Http1Server, BusyConnectionsWaitInTheirTaskAndThenIdleAsBefore) {
  ServerLimits limits;
  limits.header = qor::testing::scaled(1500ms);
  limits.drain = 60s;
  Served s(limits);
  auto burst = [](RawClient& c, int n) {
    for (int i = 0; i < n; ++i) {
      c.clear();
      if (!c.send(get("/hello")) || !c.read_until("hello")) return false;
    }
    return true;
  };
  {
    RawClient c(s.server.port());
    ASSERT_TRUE(burst(c, 5));
    for (const auto pause : {20ms, qor::testing::scaled(700ms)}) {
      c.clear();
      std::this_thread::sleep_for(pause);
      ASSERT_TRUE(c.send("GET /hello HTTP/1.1\r\nHo"));
      std::this_thread::sleep_for(30ms);
      ASSERT_TRUE(c.send("st: t\r\n\r\n"));
      ASSERT_TRUE(c.read_until("hello")) << pause.count() << ": " << c.data();
      EXPECT_TRUE(c.data().starts_with("HTTP/1.1 200")) << c.data();
      ASSERT_TRUE(burst(c, 3));
    }
    c.clear();
    const auto quiet = std::chrono::steady_clock::now();
    EXPECT_TRUE(c.read_until_eof());
    EXPECT_TRUE(c.data().empty()) << c.data();
    EXPECT_GE(std::chrono::steady_clock::now() - quiet,
              qor::testing::scaled(1s));  // the header deadline, not the wait's end
  }
  {
    RawClient leaving(s.server.port());
    ASSERT_TRUE(burst(leaving, 5));
  }
  for (int i = 0; i < qor::testing::scaled(1000) && s.server.connections() != 0; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(s.server.connections(), 0u);

  RawClient busy(s.server.port());
  ASSERT_TRUE(burst(busy, 5));
  auto drained = s.server.drain();
  EXPECT_TRUE(busy.read_until_eof());
  EXPECT_EQ(drained.wait_for(qor::testing::scaled(30s)), std::future_status::ready);
}

// An idle connection takes the first bytes of its next request in its wait's
// read: requests shorter than, as long as and longer than that read, and
// several at once, are each read whole after an idle pause.
TEST(Http1Server, RequestsOfAnySizeAfterAnIdlePauseAreReadWhole) {
  Served s;
  RawClient c(s.server.port());
  ASSERT_TRUE(c.connected());
  // A request of exactly `size` bytes, padded with a header.
  auto sized = [](std::size_t size) {
    const std::string bare = get("/hello", "X-Pad: \r\n");
    return get("/hello", "X-Pad: " + std::string(size - bare.size(), 'p') + "\r\n");
  };
  for (const std::size_t size : {60u, 127u, 128u, 129u, 256u, 3000u, 7000u}) {
    c.clear();
    std::this_thread::sleep_for(30ms);
    const std::string request = sized(size);
    ASSERT_EQ(request.size(), size);
    ASSERT_TRUE(c.send(request)) << size;
    ASSERT_TRUE(c.read_until("hello")) << size << ": " << c.data();
    EXPECT_EQ(c.data(), "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello") << size;
  }
  c.clear();
  std::this_thread::sleep_for(30ms);
  ASSERT_TRUE(c.send(sized(100) + sized(128) + sized(300)));
  std::string three;
  for (int i = 0; i < 3; ++i) three += "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
  // An empty needle is found once that many bytes are there.
  ASSERT_TRUE(c.read_until("", three.size())) << c.data();
  EXPECT_EQ(c.data(), three);
}

// A client that ends its sending side after its last request (with the
// request in one segment, right after it, after its answer, or pipelined
// behind others) gets every answer, and the connection then ends at once:
// well before the header deadline, which is set past the client's own
// patience. On the server's loops and on a pool of threads.
TEST(Http1Server, AClientThatEndsItsSendingSideGetsItsAnswersAndTheEnd) {
  const std::string hello = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
  struct Case {
    const char* name;
    int requests;
    bool corked;        // the last request and the end in one segment
    bool after_answer;  // the end only once the answers have come
  };
  const Case cases[] = {
      {"right after the request", 1, false, false},
      {"in the request's segment", 1, true, false},
      {"after the answer", 1, false, true},
      {"behind pipelined requests", 3, false, false},
      {"in the segment of pipelined requests", 3, true, false},
  };
  auto loops = std::make_shared<qor::async::Workers>(2);
  loops->start();
  for (const bool on_loops : {true, false}) {
    SCOPED_TRACE(on_loops ? "on the server's loops" : "on a pool of threads");
    ServerLimits limits;
    limits.header = qor::testing::scaled(120s);
    auto handler = std::make_shared<TestHandler>();
    handler->gate = std::make_shared<Gate>();
    ServerFixture server(handler, limits, nullptr, {}, 2, on_loops ? loops : nullptr);
    for (int round = 0; round < 3; ++round) {
      for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(server.port(), 10s);
        ASSERT_TRUE(client.connected());
        if (!c.after_answer) {
          // Served and kept once before: the end follows a wait for a next request.
          ASSERT_TRUE(client.send(get("/hello")));
          ASSERT_TRUE(client.read_until("hello"));
          client.clear();
        }
        std::string requests;
        for (int i = 0; i < c.requests; ++i) requests += get("/hello");
        if (c.corked) client.cork();
        ASSERT_TRUE(client.send(requests));
        if (c.after_answer) {
          ASSERT_TRUE(client.read_until("hello"));
        }
        client.shutdown_write();
        EXPECT_TRUE(client.read_until_eof()) << "the connection stayed open after the end";
        std::string answers;
        for (int i = 0; i < c.requests; ++i) answers += hello;
        EXPECT_EQ(client.data(), answers);
      }
    }
    EXPECT_TRUE(qor::testing::wait_until([&] { return server.connections() == 0; }, 10s));
  }
  loops->stop();
}

// The TCP_NODELAY flag of every connected socket of this process whose
// local port is `port` (the server's side of its connections).
std::vector<int> nodelay_of_accepted(unsigned short port) {
  std::vector<int> flags;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in local{}, peer{};
    socklen_t size = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0 ||
        local.sin_family != AF_INET || ntohs(local.sin_port) != port)
      continue;
    size = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0) continue;  // listener
    int flag = 0;
    socklen_t flag_size = sizeof flag;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &flag, &flag_size) == 0) flags.push_back(flag);
  }
  return flags;
}

// An answer goes out in several writes (head, then streamed body); with
// Nagle's algorithm on, each later write waits for the client's delayed ACK.
TEST(Http1Server, AcceptedConnectionsHaveNagleOff) {
  Served s;
  RawClient c(s.server.port());
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.send(get("/hello")));
  ASSERT_TRUE(c.read_until("hello"));
  EXPECT_EQ(nodelay_of_accepted(s.server.port()), std::vector<int>{1});
}

TEST(Http1Server, AnswersWithoutABodyAnnounceNone) {
  Served s;
  RawClient c(s.server.port());
  ASSERT_TRUE(c.connected());
  // Each answer is followed by another on the same connection: a stray
  // framing header or body would show up between them.
  ASSERT_TRUE(c.send(get("/no-content") + get("/not-modified") + get("/hello")));
  ASSERT_TRUE(c.read_until("hello"));
  const auto& d = c.data();
  const auto second = d.find("HTTP/1.1 304");
  ASSERT_NE(second, std::string::npos) << d;
  const std::string no_content = d.substr(0, second);
  EXPECT_EQ(no_content.find("Content-Length"), std::string::npos) << no_content;
  EXPECT_EQ(no_content.find("Transfer-Encoding"), std::string::npos) << no_content;
  const std::string not_modified = d.substr(second, d.find("HTTP/1.1 200") - second);
  EXPECT_NE(not_modified.find("Content-Length: 42"), std::string::npos) << not_modified;
}

TEST(Http1Server, RequestBodiesUnderLimitContinueAndChunked) {
  Served s;
  struct Case {
    std::string request;
    std::string expect;
  };
  const std::vector<Case> cases = {
      {"POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nabcde", "200 OK"},
      {"POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: "
       "chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       "abcde"},
      // Announced past the limit: refused before reading.
      {"POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 65\r\n\r\n" + std::string(65, 'x'),
       "413"},
      // Chunked past the limit.
      {"POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n41\r\n" +
           std::string(65, 'x') + "\r\n0\r\n\r\n",
       "413"},
  };
  for (const auto& [request, expect] : cases) {
    RawClient c(s.server.port());
    ASSERT_TRUE(c.send(request));
    EXPECT_TRUE(c.read_until(expect)) << request << "\n--\n" << c.data();
  }
  // 100-continue: the interim answer comes once the handler reads.
  RawClient c(s.server.port());
  ASSERT_TRUE(c.send(
      "POST /echo HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n"));
  ASSERT_TRUE(c.read_until("HTTP/1.1 100 Continue\r\n\r\n"));
  ASSERT_TRUE(c.send("xyz"));
  EXPECT_TRUE(c.read_until("xyz"));
}

// A handler that takes the head (a proxy forwarding it) gets the same
// answers: the exchange keeps what it needs of the head for itself.
TEST(Http1Server, AHandlerThatTakesTheHeadGetsTheSameAnswers) {
  Served s;
  s.handler->gate->open();
  {
    // Kept alive across pipelined requests; a HEAD answer announces its body
    // and carries none.
    RawClient c(s.server.port());
    ASSERT_TRUE(c.send(get("/hello?take") + "HEAD /hello?take HTTP/1.1\r\nHost: t\r\n\r\n" +
                       get("/hello?take")));
    const std::string answers =
        "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"
        "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n"
        "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
    EXPECT_TRUE(c.read_until(answers)) << c.data();
  }
  {
    // The client's close is honoured.
    RawClient c(s.server.port());
    ASSERT_TRUE(c.send(get("/hello?take", "Connection: close\r\n")));
    ASSERT_TRUE(c.read_until_eof());
    EXPECT_NE(c.data().find("Connection: close"), std::string::npos) << c.data();
  }
  {
    // 100-continue comes once the handler reads.
    RawClient c(s.server.port());
    ASSERT_TRUE(
        c.send("POST /echo?take HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\n"
               "Content-Length: 3\r\n\r\n"));
    ASSERT_TRUE(c.read_until("HTTP/1.1 100 Continue\r\n\r\n"));
    ASSERT_TRUE(c.send("xyz"));
    EXPECT_TRUE(c.read_until("xyz"));
  }
  {
    // An HTTP/1.0 client's stream is unframed and ends with the close.
    RawClient c(s.server.port());
    ASSERT_TRUE(c.send("GET /stream?take HTTP/1.0\r\n\r\n"));
    ASSERT_TRUE(c.read_until_eof());
    EXPECT_NE(c.data().find("\r\n\r\nfirstsecond"), std::string::npos) << c.data();
  }
  EXPECT_EQ(s.handler->heads_left_behind.load(), 0);
}

// An answer given as its parts goes out byte for byte as the same answer
// given as a Response: status line, fields, the server's Connection and
// Content-Length, a HEAD request's missing body, on kept and closing
// connections alike.
TEST(Http1Server, AnswersGivenAsPartsMatchTheSameAnswersAsResponses) {
  Served s;
  struct Form {
    const char* what;
    std::string (*request)(const std::string& target);
  };
  const Form forms[] = {
      {"kept", [](const std::string& t) { return get(t); }},
      {"HEAD", [](const std::string& t) { return "HEAD " + t + " HTTP/1.1\r\nHost: t\r\n\r\n"; }},
      {"closing", [](const std::string& t) { return get(t, "Connection: close\r\n"); }},
      {"HTTP/1.0", [](const std::string& t) { return "GET " + t + " HTTP/1.0\r\n\r\n"; }},
  };
  // Each answer is read up to the connection's end, after a last request
  // that closes it: whatever the answer framed wrongly shows up there.
  auto answer_to = [&](const std::string& request) {
    RawClient c(s.server.port());
    EXPECT_TRUE(c.send(request + get("/hello", "Connection: close\r\n")));
    EXPECT_TRUE(c.read_until_eof());
    return c.data();
  };
  for (std::size_t i = 0; i < parts_answers().size(); ++i) {
    for (const auto& form : forms) {
      const std::string parts = answer_to(form.request("/parts/" + std::to_string(i)));
      const std::string now = answer_to(form.request("/now/" + std::to_string(i)));
      const std::string whole = answer_to(form.request("/whole/" + std::to_string(i)));
      EXPECT_EQ(parts, whole) << "answer " << i << ", " << form.what;
      EXPECT_EQ(now, whole) << "answer " << i << " written at once, " << form.what;
      EXPECT_TRUE(parts.starts_with("HTTP/1.1 " + std::to_string(parts_answers()[i].status)))
          << parts;
    }
  }
  // The usual answers (the first five) go out whole at once.
  EXPECT_GE(s.handler->written_at_once.load(), 5 * static_cast<int>(std::size(forms)));
  // The usual answer, exactly: the fields in order, values without their
  // blanks, the length last.
  RawClient c(s.server.port());
  ASSERT_TRUE(c.send(get("/parts/1")));
  const std::string expected =
      "HTTP/1.1 426 Upgrade Required\r\ncontent-type: text/plain; charset=utf-8\r\n"
      "X-Padded: value\r\nContent-Length: 44\r\n\r\nthis route requires the Ingress TLS "
      "listener";
  EXPECT_TRUE(c.read_until(expected)) << c.data();
  EXPECT_EQ(c.data(), expected);
}

// A TLS client on loopback with a receive buffer of about `receive_buffer`
// bytes (0: the system's): sends `request`, waits `pause` before reading,
// and returns everything decrypted up to the close (empty if the handshake
// failed).
std::string tls_exchange(unsigned short port, std::string_view request, int receive_buffer,
                         std::chrono::milliseconds pause) {
  RawClient raw(port, std::chrono::seconds(20), receive_buffer);
  std::string answer;
  if (!raw.connected()) return answer;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, raw.native_handle());
  if (SSL_connect(ssl) == 1 && SSL_write(ssl, request.data(), static_cast<int>(request.size())) ==
                                   static_cast<int>(request.size())) {
    std::this_thread::sleep_for(pause);
    char buf[16 * 1024];
    for (;;) {
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) break;
      answer.append(buf, static_cast<std::size_t>(n));
    }
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return answer;
}

std::shared_ptr<asio::ssl::context> server_tls(qor::testing::TestPki& pki) {
  auto cert = pki.issue("server");
  auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  tls->use_certificate_chain_file(cert.certificate);
  tls->use_private_key_file(cert.private_key, asio::ssl::context::pem);
  return tls;
}

// An answer given as parts that the socket does not take whole is finished
// from where the write stopped: a client that reads only after a pause,
// through a small receive buffer, gets every byte of a body, a head or both
// far past the send buffer, while other clients of the same thread are
// answered meanwhile (the rest is the waiting answer's own, not the text
// the thread reuses), and the connection goes on to the next request. Over
// TLS every answer goes this way.
TEST(Http1Server, AnswersWrittenAtOnceFinishWhereTheSocketStopped) {
  const std::string last = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 5\r\n\r\nhello";
  for (const std::string which : {"big-body", "big-head", "big-both"}) {
    const std::string request = get("/now/" + which) + get("/hello", "Connection: close\r\n");
    const std::string expected = plain_answer_bytes(big_parts_answer(which)) + last;
    {
      auto handler = std::make_shared<TestHandler>();
      ServerFixture server(handler, {}, nullptr, {}, /*threads=*/1);
      RawClient waiting(server.port(), std::chrono::seconds(20), 16 * 1024);
      ASSERT_TRUE(waiting.send(request));
      std::this_thread::sleep_for(200ms);  // its answer fills the send buffer and waits
      for (int i = 0; i < 3; ++i) {
        RawClient other(server.port());
        ASSERT_TRUE(other.send(get("/now/1", "Connection: close\r\n")));
        ASSERT_TRUE(other.read_until_eof());
        EXPECT_TRUE(other.data().ends_with("listener")) << other.data();
      }
      ASSERT_TRUE(waiting.read_until_eof());
      ASSERT_EQ(waiting.data().size(), expected.size()) << which;
      EXPECT_TRUE(waiting.data() == expected) << which << ": the answer arrived altered";
      EXPECT_EQ(handler->written_later.load(), 1) << which << " went out at once";
      EXPECT_EQ(handler->written_at_once.load(), 3) << which;
      EXPECT_EQ(handler->write_failures.load(), 0) << which;
    }
    {
      qor::testing::TestPki pki;
      auto handler = std::make_shared<TestHandler>();
      ServerFixture server(handler, {}, server_tls(pki), {}, /*threads=*/1);
      const std::string answer = tls_exchange(server.port(), request, 16 * 1024, 200ms);
      ASSERT_EQ(answer.size(), expected.size()) << which << " over TLS";
      EXPECT_TRUE(answer == expected) << which << ": the answer arrived altered over TLS";
      EXPECT_EQ(handler->written_later.load(), 1) << which << " over TLS";
      EXPECT_EQ(handler->write_failures.load(), 0) << which << " over TLS";
    }
  }
  // The usual answer over TLS: the same bytes as on a plain connection.
  qor::testing::TestPki pki;
  auto handler = std::make_shared<TestHandler>();
  ServerFixture server(handler, {}, server_tls(pki), {}, /*threads=*/1);
  const std::string answer = tls_exchange(
      server.port(), get("/now/1") + get("/now/3", "Connection: close\r\n"), 64 * 1024, 0ms);
  Served plain;
  RawClient c(plain.server.port());
  ASSERT_TRUE(c.send(get("/now/1") + get("/now/3", "Connection: close\r\n")));
  ASSERT_TRUE(c.read_until_eof());
  EXPECT_EQ(answer, c.data());
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 426")) << answer;
}

// A client gone before its answer is written whole: the write fails whether
// it failed at once or part way, the handler learns it, and the connection
// ends rather than waiting for another request; the server goes on serving.
TEST(Http1Server, AnswerWriteFailuresEndTheConnection) {
  struct Case {
    const char* what;
    const char* target;
    bool at_once;  // whether the failure comes from the first, immediate write
  };
  const Case cases[] = {
      {"gone before the answer", "/now/gated-1", true},
      {"gone mid-answer", "/now/big-body", false},
  };
  for (const auto& each : cases) {
    Served s;
    {
      RawClient c(s.server.port(), std::chrono::seconds(20), 16 * 1024);
      ASSERT_TRUE(c.send(get(each.target)));
      if (!each.at_once) {
        ASSERT_TRUE(c.read_until("\r\n\r\n")) << each.what;
      }
      c.reset();
    }
    // The reset reaches the server first (on loopback it is delivered as the
    // client closes; the pause is a margin, longer on a slower machine).
    std::this_thread::sleep_for(qor::testing::scaled(50ms));
    s.handler->gate->open();
    for (int i = 0; i < qor::testing::scaled(500) && s.handler->write_failures.load() == 0; ++i)
      std::this_thread::sleep_for(10ms);
    EXPECT_EQ(s.handler->write_failures.load(), 1) << each.what;
    EXPECT_EQ(s.handler->written_at_once.load(), each.at_once ? 1 : 0) << each.what;
    EXPECT_EQ(s.handler->written_later.load(), each.at_once ? 0 : 1) << each.what;
    for (int i = 0; i < qor::testing::scaled(500) && s.server.connections() != 0; ++i)
      std::this_thread::sleep_for(10ms);
    EXPECT_EQ(s.server.connections(), 0u) << each.what;
    RawClient next(s.server.port());
    ASSERT_NO_FATAL_FAILURE(expect_plain_hello(next));
  }
}

TEST(Http1Server, StreamedResponseArrivesWhileProduced) {
  Served s;
  RawClient c(s.server.port());
  ASSERT_TRUE(c.send(get("/stream")));
  ASSERT_TRUE(c.read_until("first"));
  // The handler is still waiting at the gate: the first chunk came before it ended.
  EXPECT_EQ(s.handler->ended.load(), 0);
  EXPECT_NE(c.data().find("Transfer-Encoding: chunked"), std::string::npos);
  EXPECT_EQ(c.data().find("second"), std::string::npos);
  s.handler->gate->open();
  ASSERT_TRUE(c.read_until("0\r\n\r\n"));
  EXPECT_NE(c.data().find("6\r\nsecond\r\n"), std::string::npos);
  // The connection is kept.
  c.clear();
  ASSERT_TRUE(c.send(get("/hello")));
  EXPECT_TRUE(c.read_until("hello"));
}

TEST(Http1Server, StreamToHttp10ClientIsUnframedAndCloses) {
  Served s;
  s.handler->gate->open();
  RawClient c(s.server.port());
  ASSERT_TRUE(c.send("GET /stream HTTP/1.0\r\n\r\n"));
  ASSERT_TRUE(c.read_until_eof());
  EXPECT_NE(c.data().find("\r\n\r\nfirstsecond"), std::string::npos) << c.data();
}

TEST(Http1Server, UpgradeAndConnectHandOverBytesAlreadySent) {
  Served s;
  const std::vector<std::string> requests = {
      "GET /upgrade HTTP/1.1\r\nHost: t\r\nConnection: upgrade\r\nUpgrade: echo\r\n\r\n",
      "CONNECT backend.test:443 HTTP/1.1\r\nHost: backend.test:443\r\n\r\n",
  };
  for (const auto& request : requests) {
    RawClient c(s.server.port());
    // The first tunnel bytes travel in the same write as the request head.
    ASSERT_TRUE(c.send(request + "early-bytes|"));
    ASSERT_TRUE(c.read_until("early-bytes|")) << c.data();
    EXPECT_TRUE(c.data().starts_with("HTTP/1.1 101") || c.data().starts_with("HTTP/1.1 200"));
    ASSERT_TRUE(c.send("later-bytes"));
    EXPECT_TRUE(c.read_until("later-bytes"));
  }
  // Handed-over connections are no longer the server's.
  for (int i = 0; i < qor::testing::scaled(200) && s.server.connections() != 0; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(s.server.connections(), 0u);
}

// An answer given while the request's body is still unread closes the
// connection, whichever way the handler answers: the body's bytes (here a
// request of their own) must never be read as the next request.
TEST(Http1Server, UnreadOrFailedAnswersCloseTheConnection) {
  Served s;
  const std::string smuggled = get("/smuggled");
  struct Road {
    const char* target;
    const char* body;  // a part of the answer's body
  };
  const Road roads[] = {
      {"/ignore", "ignored"},   // respond
      {"/parts/0", "hello"},    // respond_text
      {"/now/0", "hello"},      // respond_text_now
      {"/whole/0", "hello"},    // respond with a Response made of parts
      {"/relay/any", "hello"},  // relay_head
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.target);
    RawClient c(s.server.port());
    ASSERT_TRUE(c.send(std::string("POST ") + road.target +
                       " HTTP/1.1\r\nHost: t\r\nContent-Length: " +
                       std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled));
    ASSERT_TRUE(c.read_until_eof()) << "the connection stayed open: " << c.data();
    EXPECT_NE(c.data().find("Connection: close"), std::string::npos) << c.data();
    EXPECT_NE(c.data().find(road.body), std::string::npos) << c.data();
    EXPECT_EQ(c.data().find("HTTP/1.1", 1), std::string::npos)
        << "the unread body was answered as a request: " << c.data();
  }
  {
    RawClient c(s.server.port());
    ASSERT_TRUE(c.send(get("/silent")));
    ASSERT_TRUE(c.read_until_eof());
    EXPECT_TRUE(c.data().starts_with("HTTP/1.1 500")) << c.data();
  }
}

// Reads the clock through the exchange as it answers: at once ("/now"), or
// before a wait longer than the header deadline ("/then-wait", awaited).
class ClockReadingHandler final : public Handler {
 public:
  explicit ClockReadingHandler(std::chrono::milliseconds wait) : wait_(wait) {}

  boost::asio::awaitable<void> serve(Exchange& exchange) override {
    std::optional<boost::asio::awaitable<void>> rest = start(exchange);
    if (rest) co_await std::move(*rest);
  }

  std::optional<boost::asio::awaitable<void>> start(Exchange& exchange) override {
    (void)exchange.read_clock();
    if (exchange.head().target() == "/then-wait") return wait_then_answer(exchange, wait_);
    auto now = exchange.respond_text_now(200, {}, "now");
    if (now.done()) return std::nullopt;
    return finish(std::move(now.rest));
  }

 private:
  static boost::asio::awaitable<void> finish(boost::asio::awaitable<ErrorCode> rest) {
    (void)co_await std::move(rest);
  }
  static boost::asio::awaitable<void> wait_then_answer(Exchange& exchange,
                                                       std::chrono::milliseconds wait) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, wait);
    auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    (void)ec;
    (void)co_await exchange.respond_text(200, {}, "waited");
  }

  std::chrono::milliseconds wait_;
};

// The header deadline of a kept connection's next request runs from a
// reading the handler took as it answered without waiting, and never from
// one taken before a wait: after an answer that waited longer than the deadline,
// the next request, sent at once, is still read and answered; after either
// answer the connection closes for a quiet client at the deadline, not
// before it.
TEST(Http1Server, TheNextHeaderDeadlineRunsFromAReadingTakenAsTheAnswerWentOut) {
  ServerLimits limits;
  limits.header = qor::testing::scaled(600ms);
  ServerFixture server(std::make_shared<ClockReadingHandler>(limits.header * 3 / 2), limits);
  for (const char* first : {"/now", "/then-wait"}) {
    const std::string answer = std::string_view(first) == "/now" ? "now" : "waited";
    for (const bool quiet : {false, true}) {
      RawClient c(server.port());
      for (int round = 0; round < 3; ++round) {
        c.clear();
        ASSERT_TRUE(c.send(get(first))) << first;
        ASSERT_TRUE(c.read_until("\r\n\r\n" + answer)) << first << " round " << round;
      }
      c.clear();
      if (!quiet) {
        ASSERT_TRUE(c.send(get("/now"))) << first;
        EXPECT_TRUE(c.read_until("\r\n\r\nnow")) << first << ": " << c.data();
        continue;
      }
      const auto since = std::chrono::steady_clock::now();
      EXPECT_TRUE(c.read_until_eof()) << first;
      EXPECT_TRUE(c.data().empty()) << c.data();
      EXPECT_GE(std::chrono::steady_clock::now() - since, limits.header - 50ms) << first;
    }
  }
}

TEST(Http1Server, HeaderAndBodyDeadlinesCloseTheConnection) {
  ServerLimits limits;
  limits.header = 300ms;
  Served s(limits);
  RawClient idle(s.server.port());
  RawClient partial(s.server.port());
  ASSERT_TRUE(partial.send("GET /hello HTTP/1.1\r\nHost"));
  RawClient kept(s.server.port());
  ASSERT_TRUE(kept.send(get("/hello")));
  ASSERT_TRUE(kept.read_until("hello"));
  EXPECT_TRUE(idle.read_until_eof());
  EXPECT_TRUE(partial.read_until_eof());
  EXPECT_TRUE(kept.read_until_eof());  // idle after its answer: the next head is timed too
  EXPECT_TRUE(partial.data().empty());

  RawClient slow(s.server.port());
  ASSERT_TRUE(slow.send("POST /slow-body HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n01"));
  EXPECT_TRUE(slow.read_until_eof());
  for (int i = 0; i < qor::testing::scaled(500) && s.handler->timed_out_reads.load() == 0; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(s.handler->timed_out_reads.load(), 1);

  // At the body deadline the read ends but the answer still reaches the
  // client; the connection closes after it (the body is incomplete).
  RawClient answered(s.server.port());
  ASSERT_TRUE(answered.send(
      "POST /slow-body-answered HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n01"));
  ASSERT_TRUE(answered.read_until_eof());
  EXPECT_TRUE(answered.data().starts_with("HTTP/1.1 504")) << answered.data();
  EXPECT_NE(answered.data().find("Connection: close"), std::string::npos) << answered.data();
  EXPECT_TRUE(answered.data().ends_with("timed out")) << answered.data();
}

TEST(Http1Server, DrainClosesIdleAndLetsAStreamFinish) {
  ServerLimits limits;
  limits.drain = 60s;
  Served s(limits);
  RawClient idle(s.server.port());
  ASSERT_TRUE(idle.send(get("/hello")));
  ASSERT_TRUE(idle.read_until("hello"));
  RawClient ticker(s.server.port());
  ASSERT_TRUE(ticker.send(get("/ticker")));
  ASSERT_TRUE(ticker.read_until("tick"));

  const auto started = std::chrono::steady_clock::now();
  auto drained = s.server.drain();
  EXPECT_TRUE(idle.read_until_eof());
  // The stream in flight ends by itself, completely, and its connection closes.
  EXPECT_TRUE(ticker.read_until_eof());
  EXPECT_NE(ticker.data().find("bye\n\r\n0\r\n\r\n"), std::string::npos) << ticker.data();
  EXPECT_EQ(drained.wait_for(qor::testing::scaled(30s)), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - started,
            qor::testing::scaled(30s));  // well inside the bound
}

// Connections leave the server in an order of their own while others stay
// idle: the server's count follows every leaving, and the drain still finds
// and closes each connection that stayed, on loops and without.
TEST(Http1Server, ConnectionsThatStayAreDrainedAfterOthersLeaveInAnyOrder) {
  constexpr int kClients = 60;
  for (const bool on_loops : {false, true}) {
    SCOPED_TRACE(on_loops ? "on loops" : "on the server's threads");
    auto loops = on_loops ? std::make_shared<qor::async::Workers>(2) : nullptr;
    if (loops) loops->start();
    {
      ServerLimits limits;
      limits.drain = 60s;
      auto handler = std::make_shared<TestHandler>();
      handler->gate = std::make_shared<Gate>();
      ServerFixture server(handler, limits, nullptr, {}, 2, loops);
      std::vector<std::unique_ptr<RawClient>> clients;
      for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<RawClient>(server.port()));
        ASSERT_TRUE(clients.back()->send(get("/hello")));
        ASSERT_TRUE(clients.back()->read_until("hello")) << i;
      }
      const auto count_reaches = [&](std::size_t n) {
        for (int i = 0; i < qor::testing::scaled(1000) && server.connections() != n; ++i)
          std::this_thread::sleep_for(10ms);
        return server.connections();
      };
      ASSERT_EQ(count_reaches(kClients), std::size_t{kClients});
      // The first, the last, then every third from the middle outwards, and
      // one in the middle of what is left: each takes a place another one
      // moved into.
      std::vector<int> leaving = {0, kClients - 1};
      for (int d = 0; d < kClients / 2; d += 3) {
        leaving.push_back(kClients / 2 + d);
        if (d != 0) leaving.push_back(kClients / 2 - d);
      }
      std::size_t open = kClients;
      for (const int i : leaving) {
        if (!clients[i]) continue;
        clients[i].reset();
        --open;
      }
      ASSERT_EQ(count_reaches(open), open);
      // Those left are still served, and each is closed by the drain.
      for (auto& c : clients) {
        if (!c) continue;
        c->clear();
        ASSERT_TRUE(c->send(get("/hello")));
        ASSERT_TRUE(c->read_until("hello"));
      }
      auto drained = server.drain();
      for (std::size_t i = 0; i < clients.size(); ++i) {
        if (clients[i]) {
          EXPECT_TRUE(clients[i]->read_until_eof()) << "client " << i;
        }
      }
      EXPECT_EQ(drained.wait_for(qor::testing::scaled(30s)), std::future_status::ready);
      EXPECT_EQ(server.connections(), 0u);
    }
    if (loops) loops->stop();
  }
}

TEST(Http1Server, DrainBoundAbortsAHandlerThatDoesNotEnd) {
  ServerLimits limits;
  limits.drain = 300ms;
  Served s(limits);
  RawClient stuck(s.server.port());
  ASSERT_TRUE(stuck.send(get("/forever")));
  for (int i = 0; i < qor::testing::scaled(200) && s.server.connections() == 0; ++i)
    std::this_thread::sleep_for(10ms);
  auto drained = s.server.drain();
  EXPECT_EQ(drained.wait_for(qor::testing::scaled(30s)), std::future_status::ready);
  EXPECT_TRUE(stuck.read_until_eof());
  EXPECT_EQ(s.server.connections(), 0u);
}

TEST(Http1Server, TlsHandshakeTimeoutAndFailureAreReported) {
  qor::testing::TestPki pki;
  auto cert = pki.issue("server");
  auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  tls->use_certificate_chain_file(cert.certificate);
  tls->use_private_key_file(cert.private_key, asio::ssl::context::pem);
  std::atomic<int> timed_out{0};
  std::atomic<int> failed{0};
  qor::net::http1::ServerEvents events;
  events.handshake_timed_out = [&] { timed_out++; };
  events.handshake_failed = [&](const auto&) { failed++; };
  ServerLimits limits;
  limits.handshake = 300ms;
  ServerFixture server(std::make_shared<TestHandler>(), limits, tls, events);
  RawClient silent(server.port());
  RawClient plain(server.port());
  ASSERT_TRUE(plain.send(get("/hello")));
  EXPECT_TRUE(silent.read_until_eof());
  EXPECT_TRUE(plain.read_until_eof());
  for (int i = 0; i < qor::testing::scaled(500) && (timed_out + failed) < 2; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(timed_out.load(), 1);
  EXPECT_EQ(failed.load(), 1);
}

// The body deadline ends a read inside a TLS record stream: the answer is
// still encrypted and delivered over the same session.
TEST(Http1Server, BodyDeadlineOverTlsStillAnswers) {
  qor::testing::TestPki pki;
  ServerFixture server(std::make_shared<TestHandler>(), ServerLimits{}, server_tls(pki));

  const std::string request =
      "POST /slow-body-answered HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n01";
  const std::string answer = tls_exchange(server.port(), request, 0, std::chrono::milliseconds(0));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 504")) << answer;
  EXPECT_TRUE(answer.ends_with("timed out")) << answer;
}

// A loopback client over plain TCP or TLS that sends and reads as the test
// says, with a receive buffer of about `receive_buffer` bytes (0: the
// system's). A send that makes no progress for the scaled 20 s gives up.
class SendClient {
 public:
  SendClient(unsigned short port, bool tls, int receive_buffer = 0)
      : raw_(port, std::chrono::seconds(20), receive_buffer) {
    const timeval tv{static_cast<time_t>(qor::testing::scaled(std::chrono::seconds(20)).count()),
                     0};
    ::setsockopt(raw_.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (!tls || !raw_.connected()) return;
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, raw_.native_handle());
    handshaken_ = SSL_connect(ssl_) == 1;
  }
  ~SendClient() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  }
  bool ready() const { return raw_.connected() && (ctx_ == nullptr || handshaken_); }
  // The connection was reset (a close would leave it waiting for the rest
  // of the answer before the end).
  bool reset() const {
    tcp_info info{};
    socklen_t length = sizeof info;
    return ::getsockopt(raw_.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
           info.tcpi_state == TCP_CLOSE;
  }
  bool send(std::string_view bytes) {
    if (ssl_ == nullptr) return raw_.send(bytes);
    while (!bytes.empty()) {
      const int n = SSL_write(ssl_, bytes.data(),
                              static_cast<int>(std::min<std::size_t>(bytes.size(), 1u << 20)));
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Up to `most` bytes appended to `out`; false at the end or on an error.
  bool read_some(std::string& out, std::size_t most) {
    char buf[16 * 1024];
    const int want = static_cast<int>(std::min(most, sizeof buf));
    const auto n = ssl_ != nullptr ? SSL_read(ssl_, buf, want)
                                   : static_cast<int>(::recv(raw_.native_handle(), buf,
                                                             static_cast<std::size_t>(want), 0));
    if (n <= 0) return false;
    out.append(buf, static_cast<std::size_t>(n));
    return true;
  }

 private:
  RawClient raw_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool handshaken_ = false;
};

// Waits, for at most the scaled `most`, until `done` holds.
template <class Done>
bool wait_for(Done done, std::chrono::milliseconds most) {
  const auto until = std::chrono::steady_clock::now() + qor::testing::scaled(most);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Answers nobody reads: whatever the answer (200,000 of the server's own
// pipelined ones, one far larger than every buffer, a body streamed without
// end, a relayed one), over plain TCP and TLS, a client that takes nothing
// of it is reset once the send bound passes with its write taking nothing,
// never before, reported once with the bound; its connection leaves the
// server, whose other clients are answered meanwhile, and the client sees
// the reset, which lets go of what the kernel held for it.
TEST(Http1Server, AnswersNobodyReadsEndOnceTheSendBoundPasses) {
  qor::testing::TestPki pki;
  const auto tls = server_tls(pki);
  const auto bound = qor::testing::scaled(std::chrono::milliseconds(400));
  // Twice the answers the kernel can hold for one client: 100,000 of them
  // (some 4.3 MB) barely pass a 4 MiB send buffer, and on a busy machine
  // they could all be taken by the kernel, leaving no write to wait.
  std::string pipelined;
  for (int i = 0; i < 200'000; ++i) pipelined += get("/hello");
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"pipelined", pipelined},
      {"whole", get("/big")},
      {"streamed", get("/flood/chunks")},
      {"relayed", get("/flood/relay")},
  };
  for (const bool secure : {false, true}) {
    for (const auto& [name, request] : cases) {
      SCOPED_TRACE(std::string(name) + (secure ? " over TLS" : " over TCP"));
      std::atomic<int> fired{0};
      std::atomic<long long> reported{0};
      qor::net::http1::ServerEvents events;
      events.send_timed_out = [&](const auto&, std::chrono::milliseconds b) {
        reported = b.count();
        ++fired;
      };
      ServerLimits limits;
      limits.send = bound;
      auto handler = std::make_shared<TestHandler>();
      ServerFixture server(handler, limits, secure ? tls : nullptr, events);
      SendClient hog(server.port(), secure, 64 * 1024);
      ASSERT_TRUE(hog.ready());
      const auto started = std::chrono::steady_clock::now();
      std::thread sender([&hog, &request] { (void)hog.send(request); });
      // Others are answered while the hog's write waits.
      SendClient other(server.port(), secure);
      ASSERT_TRUE(other.ready());
      ASSERT_TRUE(other.send(get("/hello", "Connection: close\r\n")));
      std::string answer;
      while (other.read_some(answer, 4096)) {
      }
      EXPECT_TRUE(answer.ends_with("hello")) << answer;
      EXPECT_TRUE(wait_for([&] { return fired.load() > 0; }, bound + 10s));
      const auto waited = std::chrono::steady_clock::now() - started;
      EXPECT_GE(waited, bound);
      EXPECT_LE(waited, bound + qor::testing::scaled(std::chrono::milliseconds(3000)));
      EXPECT_TRUE(wait_for([&] { return server.connections() == 0; }, 10s));
      EXPECT_TRUE(wait_for([&] { return hog.reset(); }, 5s));
      sender.join();
      EXPECT_EQ(fired.load(), 1);
      EXPECT_EQ(reported.load(), bound.count());
    }
  }
}

// A slow reader is not a stopped one: a client that takes a little of a
// long answer at every eighth of the send bound, through a small receive
// buffer, keeps its answer for many bounds, though the server's writes into
// a send buffer of megabytes wait far longer than the bound, and then gets
// every byte of it. Over TCP a little is 2 KiB (16 KiB a bound: a client's
// kernel opens its window again only once about half its buffer is free,
// and until then nothing the server can see has moved); a TLS client takes
// a whole record (16 KiB) from the kernel at a time, so there it is 4 KiB
// (32 KiB a bound).
TEST(Http1Server, ASlowReaderOfALongAnswerIsNotCut) {
  qor::testing::TestPki pki;
  const auto tls = server_tls(pki);
  const auto bound = qor::testing::scaled(std::chrono::milliseconds(400));
  for (const bool secure : {false, true}) {
    SCOPED_TRACE(secure ? "over TLS" : "over TCP");
    const std::size_t step = secure ? 4096 : 2048;
    std::atomic<int> fired{0};
    qor::net::http1::ServerEvents events;
    events.send_timed_out = [&](const auto&, std::chrono::milliseconds) { ++fired; };
    ServerLimits limits;
    limits.send = bound;
    auto handler = std::make_shared<TestHandler>();
    ServerFixture server(handler, limits, secure ? tls : nullptr, events);
    SendClient reader(server.port(), secure, 4096);
    ASSERT_TRUE(reader.ready());
    ASSERT_TRUE(reader.send(get("/big", "Connection: close\r\n")));
    std::string got;
    const auto until = std::chrono::steady_clock::now() + 6 * bound;
    while (std::chrono::steady_clock::now() < until) {
      ASSERT_TRUE(reader.read_some(got, step));
      std::this_thread::sleep_for(bound / 8);
    }
    EXPECT_LT(got.size(), big_body().size() / 4);
    while (reader.read_some(got, 16 * 1024)) {
    }
    EXPECT_EQ(fired.load(), 0);
    const auto body = got.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos);
    EXPECT_TRUE(got.substr(body + 4) == big_body()) << got.size();
  }
}

TEST(AcceptErrors, TransientOnesAreRetried) {
  using boost::system::error_code;
  using boost::system::system_category;
  const std::vector<std::pair<error_code, bool>> cases = {
      {error_code(EMFILE, system_category()), true},
      {error_code(ENFILE, system_category()), true},
      {error_code(ENOBUFS, system_category()), true},
      {error_code(ENOMEM, system_category()), true},
      {error_code(ECONNABORTED, system_category()), true},
      {error_code(EBADF, system_category()), false},
      {error_code(EINVAL, system_category()), false},
      {asio::error::operation_aborted, false},
      {asio::error::eof, false},
  };
  for (const auto& [ec, transient] : cases) {
    EXPECT_EQ(qor::net::http1::transient_accept_error(ec), transient) << ec.message();
  }
}

}  // namespace

namespace {

TEST(Http1Server, RelayedAnswersKeepTheirFraming) {
  Served s;
  RawClient c(s.server.port());
  ASSERT_TRUE(c.connected());
  // Chunked keeps its codings, the first bytes going out with the head; 304
  // keeps its Content-Length; 304 and HEAD carry no body.
  ASSERT_TRUE(c.send(get("/relay/chunked") + get("/relay/304") +
                     "HEAD /relay/chunked HTTP/1.1\r\nHost: t\r\n\r\n" + get("/hello")));
  ASSERT_TRUE(c.read_until("\r\n\r\nhello"));
  const auto& d = c.data();
  EXPECT_TRUE(d.starts_with("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n")) << d;
  EXPECT_NE(d.find("\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\nHTTP/1.1 304"), std::string::npos)
      << d;
  EXPECT_NE(d.find("HTTP/1.1 304 Not Modified\r\nContent-Length: 11\r\n"), std::string::npos) << d;
  EXPECT_NE(
      d.find("\r\n\r\nHTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\nHTTP/1.1 200"),
      std::string::npos)
      << d;
  c.clear();
  // A body shorter than its announced length ends the connection.
  RawClient short_body(s.server.port());
  ASSERT_TRUE(short_body.send(get("/relay/sized-short")));
  ASSERT_TRUE(short_body.read_until_eof());
  EXPECT_NE(short_body.data().find("Content-Length: 20\r\n"), std::string::npos);
  EXPECT_TRUE(short_body.data().ends_with("hello world")) << short_body.data();
}

TEST(Http1Server, RefusedRequestsAreAnsweredBeforeTheClose) {
  Served s;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"GET /hello HTTP/1.1\nHost: t\n\n", "HTTP/1.1 400 Bad Request"},
      {"GET /hello HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /" + std::string(70 * 1024, 'a') + " HTTP/1.1\r\nHost: t\r\n\r\n",
       "HTTP/1.1 414 URI Too Long"},
      {get("/hello", "X: " + std::string(20 * 1024, 'x') + "\r\n"),
       "HTTP/1.1 431 Request Header Fields Too Large"},
      // A malformed chunk reaches the handler as a failed read.
      {"POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5 "
       "\r\nhello\r\n0\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large"},
  };
  for (const auto& [request, status] : cases) {
    RawClient c(s.server.port());
    ASSERT_TRUE(c.send(request));
    ASSERT_TRUE(c.read_until_eof()) << status;
    EXPECT_TRUE(c.data().starts_with(status)) << c.data().substr(0, 200);
    EXPECT_NE(c.data().find("Connection: close"), std::string::npos) << c.data().substr(0, 200);
  }
  // A refused request whose rest keeps arriving, more of it than the socket
  // buffers hold: the client delivers all of it without meeting a reset
  // (curl gives up at a failed send, never reading the answer) and then
  // reads the answer.
  RawClient big(s.server.port());
  ASSERT_TRUE(
      big.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n"));
  EXPECT_TRUE(big.send(std::string(8u << 20, 'z'))) << std::strerror(errno);
  ASSERT_TRUE(big.read_until_eof());
  EXPECT_TRUE(big.data().starts_with("HTTP/1.1 400 Bad Request")) << big.data().substr(0, 200);
  for (int i = 0; i < qor::testing::scaled(500) && s.server.connections() != 0; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(s.server.connections(), 0u);
}

// The refusal names its reason, byte for byte the same whether the head
// arrived whole (read in one pass, then refused by the framing rules, or
// read again to find out why it cannot be read), in pieces, or after a
// request served on the same connection.
TEST(Http1Server, RefusalsNameTheirReasonHoweverTheHeadArrives) {
  Served s;
  auto refusal = [](std::string_view reason) {
    const std::string body = std::string(reason) + "\n";
    return "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  };
  struct Case {
    std::string request;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"GET /hello HTTP/1.1\r\nHost: t\r\nHost: u\r\n\r\n", "more than one Host header"},
      {"POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
       "both Content-Length and Transfer-Encoding"},
      {"GET /hello HTTP/1.1\r\nHost: t u\r\n\r\n", "invalid Host header"},
      {"GET hello HTTP/1.1\r\nHost: t\r\n\r\n", "invalid request target"},
      {"GET /hello HTTP/1.1\r\nHost: t\r\nX : 1\r\n\r\n", "malformed header field"},
      {"GET /hello HTTP/1.2\r\nHost: t\r\n\r\n", "unsupported HTTP version"},
      {"GET  /hello HTTP/1.1\r\nHost: t\r\n\r\n", "malformed request line"},
      {"GET /hello HTTP/1.1\r\nHost: t\r\nX: a\x01b\r\n\r\n", "malformed header field"},
      {"GET /hello HTTP/1.1\nHost: t\r\n\r\n", "bare LF in request head"},
      {"GET /hello HTTP/1.1\r\nHost: t\r\nX: a\rb\r\n\r\n", "bare CR in request head"},
  };
  for (const auto& c : cases) {
    const std::string expected = refusal(c.reason);
    {
      RawClient client(s.server.port());
      ASSERT_TRUE(client.send(c.request));
      ASSERT_TRUE(client.read_until_eof());
      EXPECT_EQ(client.data(), expected) << "whole: " << c.request;
    }
    {
      // The head in two pieces, the second after the first was looked at.
      RawClient client(s.server.port());
      ASSERT_TRUE(client.send(c.request.substr(0, 12)));
      std::this_thread::sleep_for(20ms);
      ASSERT_TRUE(client.send(c.request.substr(12)));
      ASSERT_TRUE(client.read_until_eof());
      EXPECT_EQ(client.data(), expected) << "in pieces: " << c.request;
    }
    {
      // After a request answered on the same connection, in the same write.
      RawClient client(s.server.port());
      ASSERT_TRUE(client.send(get("/hello") + c.request));
      ASSERT_TRUE(client.read_until_eof());
      EXPECT_TRUE(client.data().starts_with("HTTP/1.1 200")) << client.data();
      EXPECT_TRUE(client.data().ends_with("\r\n\r\nhello" + expected))
          << "pipelined: " << client.data();
    }
  }
}

}  // namespace

// A connection task that throws is reported once through the process's
// failure reporter (the path the servers without their own report take);
// one that ends on an aborted wait is not a failure and reports nothing.
namespace task_reports {

std::mutex reports_mutex;
std::vector<std::string> reports;

void record(std::string_view target, std::string_view event, std::string_view what) {
  std::lock_guard lock(reports_mutex);
  reports.push_back(std::string(target) + "|" + std::string(event) + "|" + std::string(what));
}

class Throwing final : public Handler {
 public:
  asio::awaitable<void> serve(Exchange& exchange) override {
    const std::string target(exchange.head().target());
    if (target == "/abort") {
      throw boost::system::system_error(asio::error::operation_aborted);
    }
    throw std::runtime_error("handler broke");
    co_return;
  }
};

}  // namespace task_reports

TEST(Http1Server, ThrowingConnectionTasksAreReportedOnceAndAbortedWaitsNot) {
  using namespace task_reports;
  qor::async::set_failure_reporter(&record);
  {
    ServerFixture server(std::make_shared<Throwing>());
    const std::pair<std::string, std::size_t> cases[] = {{"/abort", 0}, {"/broken", 1}};
    for (const auto& [path, expected] : cases) {
      {
        std::lock_guard lock(reports_mutex);
        reports.clear();
      }
      RawClient c(server.port());
      ASSERT_TRUE(c.send(get(path)));
      c.read_until_eof();
      // The task has ended once the server holds no connection.
      ASSERT_TRUE(qor::testing::wait_until([&] { return server.connections() == 0; }, 10s));
      std::lock_guard lock(reports_mutex);
      ASSERT_EQ(reports.size(), expected) << path;
      if (expected == 1) {
        EXPECT_EQ(reports[0], "qor_net_http1::server|HTTP connection task failed|handler broke");
      }
    }
  }
  qor::async::set_failure_reporter(nullptr);
}

namespace {

// Answers with the exchange's head time, as a count of the monotonic clock.
struct HeadTimeHandler final : Handler {
  asio::awaitable<void> serve(Exchange& ex) override {
    Response r{bhttp::status::ok, 11};
    r.body() = std::to_string(ex.head_time().time_since_epoch().count()) + ";";
    co_await ex.respond(std::move(r));
  }
};

using SteadyClock = std::chrono::steady_clock;

// Sends `pieces` (pausing before each but the first), then reads one answer
// per request in them; the head times answered, in order.
std::vector<SteadyClock::rep> head_times(RawClient& c, const std::vector<std::string>& pieces,
                                         std::size_t answers, SteadyClock::rep& first_sent,
                                         SteadyClock::rep& last_sent) {
  c.clear();
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) std::this_thread::sleep_for(60ms);
    last_sent = SteadyClock::now().time_since_epoch().count();
    if (i == 0) first_sent = last_sent;
    if (!c.send(pieces[i])) return {};
  }
  std::vector<SteadyClock::rep> out;
  std::size_t from = 0;
  for (std::size_t n = 0; n < answers; ++n) {
    const std::size_t head = c.data().find("\r\n\r\n", from);
    if (!c.read_until(";", head == std::string::npos ? from : head)) return out;
    const std::size_t body = c.data().find("\r\n\r\n", from) + 4;
    const std::size_t end = c.data().find(';', body);
    out.push_back(std::stoll(c.data().substr(body, end - body)));
    from = end + 1;
  }
  return out;
}

// The head time a handler reads is never earlier than the last byte of the
// head was sent, nor later than the answer: a head still arriving in pieces
// (the first request, one after an idle pause, one while the connection
// waits in its task, one pipelined behind another) is timed after it all
// came, not when the connection began to wait for it.
TEST(Http1Server, HeadTimeFallsBetweenTheHeadsLastByteAndTheAnswer) {
  ServerFixture server(std::make_shared<HeadTimeHandler>());
  RawClient c(server.port());
  ASSERT_TRUE(c.connected());
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::size_t answers;
    std::chrono::milliseconds pause_before;
  };
  const std::vector<Case> cases = {
      {"first, whole", {get("/a")}, 1, 0ms},
      {"split at once", {"GET /b HTTP/1.1\r\nHo", "st: t\r\n\r\n"}, 1, 0ms},
      {"split in three", {"GET /c HTTP/1.1\r\n", "Host: t\r\n", "\r\n"}, 1, 0ms},
      {"after an idle pause, split", {"GET /d HT", "TP/1.1\r\nHost: t\r\n\r\n"}, 1, 200ms},
      {"pipelined behind another", {get("/e") + "GET /f HTTP/1.1\r\n", "Host: t\r\n\r\n"}, 2, 0ms},
      {"busy, whole", {get("/g")}, 1, 0ms},
      {"busy, split", {"GET /h HTTP/1.1\r\nHost: t\r\n", "\r\n"}, 1, 0ms},
  };
  for (const auto& tc : cases) {
    std::this_thread::sleep_for(tc.pause_before);
    SteadyClock::rep first_sent = 0;
    SteadyClock::rep last_sent = 0;
    const auto times = head_times(c, tc.pieces, tc.answers, first_sent, last_sent);
    const auto answered = SteadyClock::now().time_since_epoch().count();
    ASSERT_EQ(times.size(), tc.answers) << tc.name << ": " << c.data();
    // The last request's head was whole only once the last piece was sent.
    EXPECT_GE(times.back(), last_sent) << tc.name;
    for (const auto t : times) {
      EXPECT_GE(t, first_sent) << tc.name;
      EXPECT_LE(t, answered) << tc.name;
    }
  }
}

}  // namespace
