// The agent API proxy against a small agent service written directly on
// Beast over the blocking test server, independent of the HTTP layer under
// test.

#include "apiserver/api/agent_proxy.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <mutex>
#include <thread>

#include "observability/logging.hpp"
#include "testing/http1/blocking_server.hpp"
#include "testing/timeout/factor.hpp"
#include "tests/apiserver/api/view_routes_fixture.hpp"
#include "tests/observability/subscriber_peer.hpp"

namespace {

using namespace qor;
using namespace qor::apiserver::api;
using namespace qor::apiserver::api::test;
namespace http1 = qor::net::http1;
namespace bhttp = boost::beast::http;
namespace asio = boost::asio;
using nlohmann::json;

// All threads on one heap arena, so the heap in use is seen whole.
const int kOneArena = mallopt(M_ARENA_MAX, 1);

// uordblks counts the bytes allocated from the arenas and hblkhd the blocks malloc took straight
// from mmap. Large buffers often land in the second group, so leaving it out would hide exactly
// the allocations the memory test looks for.
std::size_t heap_in_use() {
  const auto info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// One request as it reached the agent service. The map holds one value per name, so a header sent
// twice shows only its last value.
struct SeenRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // lower-case names
  // Payload bytes after decoding: for a chunked upload the chunk framing is not counted, so sized
  // and chunked uploads of the same data give the same number.
  std::uint64_t body_bytes = 0;
};

// The agent service: records every request and answers by the path.
//   .../files/upload          reads the body, answers {"bytes": n}
//   .../files/download?size=N answers N bytes
//   .../missing               404 {"error":"no agent"} with hop headers of its own
//   .../broken                announces 1000 bytes, sends 10 and closes
//   anything else             200 {"ok":true}
class AgentService {
 public:
  unsigned short port() const { return server_.port(); }
  // Lets /trickle send its second half. The flag is never cleared, so later /trickle requests on
  // the same service no longer wait.
  void first_half_seen() { first_half_seen_ = true; }
  // Returns a copy made under the lock, because connection threads may append while a test is
  // still reading.
  std::vector<SeenRequest> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  // Serves one connection until a read or write fails or /broken ends it. The buffer and the chunk
  // live outside the loop: a read may already have pulled in bytes of the next request, and a
  // buffer made anew per request would lose them.
  template <class Stream>
  void exchange(Stream& stream) {
    boost::beast::flat_buffer buffer;
    std::vector<char> chunk(64 * 1024);
    for (;;) {
      boost::system::error_code ec;
      bhttp::request_parser<bhttp::buffer_body> parser;
      // Beast limits request bodies to 1 MiB by default, which would cut off the 64 MiB uploads.
      parser.body_limit(boost::none);
      bhttp::read_header(stream, buffer, parser, ec);
      if (ec) return;
      SeenRequest seen;
      seen.method = std::string(parser.get().method_string());
      seen.target = std::string(parser.get().target());
      for (const auto& f : parser.get()) {
        std::string name(f.name_string());
        // tolower is undefined for negative values, hence the cast through unsigned char.
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        seen.headers[name] = std::string(f.value());
      }
      // A buffer_body parser needs a fresh data and size before every read. need_buffer only says
      // that the chunk is full, so it does not end the loop. Afterwards size holds the room left
      // over: with 10 body bytes in the 65536-byte chunk it is 65526, and 10 is added. Any other
      // error returns before the request is recorded, so an upload broken off midway never shows
      // up in seen().
      while (!parser.is_done()) {
        parser.get().body().data = chunk.data();
        parser.get().body().size = chunk.size();
        bhttp::read(stream, buffer, parser, ec);
        if (ec && ec != bhttp::error::need_buffer) return;
        seen.body_bytes += chunk.size() - parser.get().body().size;
      }
      {
        // Recorded before the answer is written, so a test that holds its reply is sure to find
        // the request in seen().
        std::lock_guard lock(mutex_);
        seen_.push_back(seen);
      }
      const auto& target = seen.target;
      bhttp::response<bhttp::string_body> res{bhttp::status::ok, 11};
      res.set(bhttp::field::content_type, "application/json");
      if (target.find("/files/upload") != std::string::npos) {
        res.body() = R"({"bytes":)" + std::to_string(seen.body_bytes) + "}";
      } else if (auto at = target.find("size="); at != std::string::npos) {
        // Skips the five characters of "size="; stoull then stops at the first character that is
        // not a digit.
        const std::uint64_t n = std::stoull(target.substr(at + 5));
        // Only the head goes through Beast; the body follows as raw writes of the reused chunk.
        // This service shares the process whose heap the memory test measures, so a body of n
        // bytes built in one piece would count against the limit there.
        bhttp::response<bhttp::empty_body> head{bhttp::status::ok, 11};
        head.content_length(n);
        bhttp::response_serializer<bhttp::empty_body> sr(head);
        bhttp::write_header(stream, sr, ec);
        std::fill(chunk.begin(), chunk.end(), 'd');
        for (std::uint64_t sent = 0; sent < n && !ec;) {
          // The last part may be shorter: for n = 100000 the loop writes 65536 and then 34464
          // bytes.
          const auto part = std::min<std::uint64_t>(n - sent, chunk.size());
          asio::write(stream, asio::buffer(chunk.data(), part), ec);
          sent += part;
        }
        if (ec) return;
        // The answer is already out in full, so this skips the common write at the end of the loop
        // and waits for the next request on the connection.
        continue;
      } else if (target.find("/missing") != std::string::npos) {
        res.result(bhttp::status::not_found);
        res.set("x-upstream", "yes");
        res.set("x-hop", "1");
        // Naming x-hop here makes it a hop-by-hop header that a proxy has to drop, while
        // x-upstream, which is not named, has to reach the client.
        res.set(bhttp::field::connection, "x-hop");
        res.body() = R"({"error":"no agent"})";
      } else if (target.find("/trickle") != std::string::npos) {
        // Half the body, then the rest only once the client has seen that half.
        bhttp::response<bhttp::empty_body> head{bhttp::status::ok, 11};
        head.content_length(20);
        bhttp::response_serializer<bhttp::empty_body> sr(head);
        bhttp::write_header(stream, sr, ec);
        asio::write(stream, asio::buffer("0123456789", 10), ec);
        const auto until =
            std::chrono::steady_clock::now() + qor::testing::scaled(std::chrono::seconds(20));
        // Besides the flag, two things end the wait: a stopping server, whose shutdown joins this
        // thread, and the deadline. A test that fails before it calls first_half_seen() therefore
        // does not hang in teardown.
        while (!first_half_seen_ && !server_.stopping() &&
               std::chrono::steady_clock::now() < until) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        asio::write(stream, asio::buffer("abcdefghij", 10), ec);
        if (ec) return;
        continue;
      } else if (target.find("/broken") != std::string::npos) {
        bhttp::response<bhttp::empty_body> head{bhttp::status::ok, 11};
        head.content_length(1000);
        bhttp::response_serializer<bhttp::empty_body> sr(head);
        bhttp::write_header(stream, sr, ec);
        asio::write(stream, asio::buffer("0123456789", 10), ec);
        // Leaving after 10 of the 1000 announced bytes is the point of this path: the proxy sees
        // the body end early.
        return;
      } else {
        res.body() = R"({"ok":true})";
      }
      // Sets Content-Length from the string body, so the client can find the end of the answer on
      // a connection that stays open.
      res.prepare_payload();
      bhttp::write(stream, res, ec);
      if (ec) return;
    }
  }

  // Atomic because the test thread sets it while a connection thread polls it without the mutex.
  std::atomic<bool> first_half_seen_{false};
  mutable std::mutex mutex_;
  std::vector<SeenRequest> seen_;
  // Last: it stops (joining every connection thread) before the rest goes.
  qor::testing::BlockingServer server_{nullptr, [this](auto& stream) { exchange(stream); }};
};

// googletest builds a new fixture for each test, so seen() starts out empty. The service also
// outlives the RoutesServer objects, which are locals of the test bodies.
class AgentProxyTest : public ::testing::Test {
 protected:
  std::string address(std::string_view suffix = "") const {
    return "http://127.0.0.1:" + std::to_string(agent_.port()) + std::string(suffix);
  }
  AgentService agent_;
};

// Each row is checked against both agent_route and match_route, so the two cannot drift apart. The
// rows also fix the edges: methods are case-sensitive, an empty id does not match, and a decoded
// space in an id does.
TEST(AgentRoutes, MatchOnTheDecodedPath) {
  struct Case {
    const char* method;
    const char* path;
    bool agent;
  };
  const Case cases[] = {
      {"GET", "/api/agent", true},
      {"POST", "/api/agent", true},
      {"DELETE", "/api/agent", false},
      {"GET", "/api/agent/a1", true},
      {"DELETE", "/api/agent/a1", true},
      {"PUT", "/api/agent/a1", false},
      {"POST", "/api/agent/a1/invoke", true},
      {"GET", "/api/agent/a1/invoke", false},
      {"GET", "/api/agent/a1/files/list", true},
      {"GET", "/api/agent/a1/files/download", true},
      {"POST", "/api/agent/a1/files/mkdir", true},
      {"POST", "/api/agent/a1/files/upload", true},
      {"GET", "/api/agent/a1/files/upload", false},
      {"GET", "/api/agent//files/list", false},
      {"GET", "/api/agent/a 1", true},
      {"GET", "/api/agents", false},
      {"GET", "/api/agent/a1/files", false},
      {"get", "/api/agent", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(agent_route(c.method, c.path), c.agent) << c.method << " " << c.path;
    EXPECT_EQ(match_route(c.method, c.path).route == Route::Agent, c.agent) << c.path;
  }

  // Segments whose decoded form would address something else upstream.
  for (const char* raw : {"/api/agent/..", "/api/agent/%2e%2E", "/api/agent/./files/list",
                          "/api/agent/a%2Fb", "/api/agent/a%2f..%2fb/files/list"}) {
    EXPECT_FALSE(agent_target_safe(raw)) << raw;
  }
  // Only a whole segment of one or two dots is refused; dots inside a name, three dots or an empty
  // last segment pass.
  for (const char* raw : {"/api/agent/a%201", "/api/agent/a..b", "/api/agent/...", "/api/agent/"}) {
    EXPECT_TRUE(agent_target_safe(raw)) << raw;
  }
}

TEST(AgentRoutes, StripHopHeaders) {
  boost::beast::http::fields fields;
  // The list mixes upper case, stray spaces, a name that is not a valid token and empty entries.
  // X-Debug still has to be matched to x-debug, and the malformed entries must not disturb the
  // rest.
  fields.insert("connection", "keep-alive, X-Debug , bad name,,");
  fields.insert("x-debug", "1");
  fields.insert("keep-alive", "timeout=5");
  fields.insert("te", "trailers");
  fields.insert("transfer-encoding", "chunked");
  fields.insert("upgrade", "h2c");
  fields.insert("proxy-authorization", "p");
  fields.insert("x-kept", "1");
  strip_hop_headers(fields);
  std::vector<std::string> left;
  for (const auto& f : fields) left.emplace_back(f.name_string());
  EXPECT_EQ(left, std::vector<std::string>{"x-kept"});

  // A "connection" value that is not visible text names nothing.
  boost::beast::http::fields odd;
  odd.insert("connection", "x-a\x01");
  odd.insert("x-a", "1");
  strip_hop_headers(odd);
  EXPECT_NE(odd.find("x-a"), odd.end());
  EXPECT_EQ(odd.find("connection"), odd.end());
}

TEST_F(AgentProxyTest, ForwardsAsTheVerifiedTenantWithoutCredentials) {
  // The base URL ends in a slash, yet the target expected below starts with a single one.
  RoutesServer api(nullptr, address("/"));
  // The client claims tenant t2 and an admin role in its own headers while its credential is t1.
  // Upstream must see t1 alone, and x-debug must go because the connection header names it.
  auto reply = api.send("GET", "/api/agent/a1/files/list?path=%2Ftmp&x=1", "t1", "",
                        "x-tenant-id: t2\r\ntenantid: t2\r\nx-qor-role: admin\r\n"
                        "x-auth-token: secret-1\r\nx-auth: secret-2\r\n"
                        "connection: close, x-debug\r\nx-debug: on\r\nx-custom: kept\r\n"
                        "x-request-id: rid-1\r\n"
                        "traceparent: 00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01\r\n");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, R"({"ok":true})");
  EXPECT_TRUE(reply.has_header("x-request-id: rid-1"));
  auto seen = agent_.seen();
  ASSERT_EQ(seen.size(), 1u);
  const auto& up = seen[0];
  EXPECT_EQ(up.method, "GET");
  EXPECT_EQ(up.target, "/api/agent/a1/files/list?path=%2Ftmp&x=1");
  EXPECT_EQ(up.headers.at("x-tenant-id"), "t1");
  for (const char* gone :
       {"tenantid", "x-qor-role", "authorization", "x-auth-token", "x-auth", "x-debug"}) {
    EXPECT_EQ(up.headers.count(gone), 0u) << gone;
  }
  EXPECT_EQ(up.headers.at("x-custom"), "kept");
  // The agent service continues the trace under this request's span.
  const auto& traceparent = up.headers.at("traceparent");
  // The first 36 characters are "00-", the 32 digits of the trace id and a dash; the 16 after them
  // are the parent span id. The trace id has to stay and the span id has to change.
  EXPECT_EQ(traceparent.substr(0, 36), "00-0af7651916cd43dd8448eb211c80319c-");
  EXPECT_NE(traceparent.substr(36, 16), "b7ad6b7169203331");
  EXPECT_EQ(up.headers.at("host"), "127.0.0.1:" + std::to_string(agent_.port()));
  // Both token values contain "secret", so this also catches a credential copied into a header of
  // another name.
  for (const auto& [name, value] : up.headers) {
    EXPECT_EQ(value.find("secret"), std::string::npos) << name;
  }

  // A base path is kept; the path is forwarded in the encoded form received.
  RoutesServer based(nullptr, address("/base//"));
  EXPECT_EQ(based.send("DELETE", "/api/agent/a%201", "t1").status, 200);
  EXPECT_EQ(agent_.seen().back().target, "/base/api/agent/a%201");
  EXPECT_EQ(agent_.seen().back().method, "DELETE");
}

TEST_F(AgentProxyTest, AnswersItsOwnFailures) {
  RoutesServer unconfigured(nullptr, "");
  auto off = unconfigured.send("POST", "/api/agent", "admin", R"({"x":1})");
  EXPECT_EQ(off.status, 503);
  EXPECT_EQ(off.body, R"({"error":"Agent service unavailable"})");
  EXPECT_TRUE(off.has_header("x-request-id"));

  // Binding to port 0 gets a free port from the system, and the acceptor closes at the end of the
  // block. Nothing listens there any more, so the connection is refused.
  unsigned short closed = 0;
  {
    asio::io_context ctx;
    asio::ip::tcp::acceptor a(ctx, {asio::ip::address_v4::loopback(), 0});
    closed = a.local_endpoint().port();
  }
  RoutesServer refused(nullptr, "http://127.0.0.1:" + std::to_string(closed));
  auto down = refused.send("GET", "/api/agent", "t1");
  EXPECT_EQ(down.status, 502);
  EXPECT_EQ(down.body, R"({"error":"Agent service unavailable"})");
  RoutesServer invalid(nullptr, "ftp://agent");
  EXPECT_EQ(invalid.send("GET", "/api/agent", "t1").status, 502);

  RoutesServer api(nullptr, address());
  // Upstream errors pass through with their body; the upstream's own hop
  // headers stay behind.
  auto missing = api.send("GET", "/api/agent/missing", "t1");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body.find(R"({"error":"no agent"})") != std::string::npos, true);
  EXPECT_TRUE(missing.has_header("x-upstream: yes"));
  EXPECT_FALSE(missing.has_header("x-hop"));

  // Paths that would reach something else upstream than what was checked.
  for (const char* target : {"/api/agent/..", "/api/agent/%2E%2E", "/api/agent/a%2Finvoke",
                             "/api%2Fagent/a1", "/api/agent/x%2F..%2F..%2Fadmin/files/list"}) {
    for (const char* method : {"GET", "DELETE", "POST"}) {
      auto reply = api.send(method, target, "t1");
      EXPECT_EQ(reply.status, 404) << method << " " << target;
    }
  }
  // Not agent routes: the route table answers.
  EXPECT_EQ(api.send("PUT", "/api/agent/a1", "t1").json()["message"], "route not found");
  EXPECT_EQ(api.send("GET", "/api/agent/a1/invoke", "t1").status, 404);
  // The other servers in this test point elsewhere, so a higher count would mean that one of the
  // rejected targets had been forwarded.
  EXPECT_EQ(agent_.seen().size(), 1u);  // only /missing went upstream
}

TEST_F(AgentProxyTest, TheAgentServiceSeesTheRequestIdTheClientIsAnsweredWith) {
  RoutesServer api(nullptr, address());
  struct Case {
    const char* name;
    std::string header;  // the client's x-request-id line, if any
  };
  const std::vector<Case> cases = {
      {"kept", "x-request-id: rid-7\r\n"},
      {"absent", ""},
      {"blank", "x-request-id:  \r\n"},
  };
  for (const auto& c : cases) {
    auto reply = api.send("GET", "/api/agent/a1", "t1", "", c.header);
    ASSERT_EQ(reply.status, 200) << c.name;
    const auto at = reply.head.find("x-request-id: ");
    ASSERT_NE(at, std::string::npos) << c.name << "\n" << reply.head;
    // 14 is the length of "x-request-id: ". For "x-request-id: rid-7" the line end lies 19
    // characters after at, which leaves 5 for the value.
    const std::string answered = reply.head.substr(at + 14, reply.head.find("\r\n", at) - at - 14);
    EXPECT_FALSE(answered.empty()) << c.name;
    if (c.header == "x-request-id: rid-7\r\n") {
      EXPECT_EQ(answered, "rid-7");
    }
    const auto seen = agent_.seen().back();
    ASSERT_EQ(seen.headers.count("x-request-id"), 1u) << c.name;
    EXPECT_EQ(seen.headers.at("x-request-id"), answered) << c.name;
  }
}

TEST_F(AgentProxyTest, AnUploadTheClientBreaksOffAnswers502) {
  RoutesServer api(nullptr, address());
  http1::test::RawClient client(api.port());
  ASSERT_TRUE(
      client.send("POST /api/agent/a1/files/upload HTTP/1.1\r\nhost: a\r\nauthorization: t1\r\n"
                  "content-length: 100000\r\n\r\n0123456789"));
  client.shutdown_write();  // the body ends long before its announced length
  client.read_until_eof();
  const auto& d = client.data();
  // rfind with position 0 can match only at the start, so this checks that the answer begins with
  // the 502 status line.
  EXPECT_EQ(d.rfind("HTTP/1.1 502 ", 0), 0u) << d;
  EXPECT_NE(d.find(R"({"error":"Agent service unavailable"})"), std::string::npos) << d;
}

TEST(AgentProxyClient, AClientThatCannotBeBuiltIsAnError) {
  std::map<Route, RouteHandler> handlers;
  ViewRoutesSettings settings{nullptr, "http://127.0.0.1:1", nullptr};
  // The unusable CA text makes building the client fail, so the error has to come from
  // add_view_routes itself, before any handler is registered.
  settings.agent_client_options.ca_pem = "not a certificate";
  auto added = add_view_routes(handlers, std::move(settings));
  ASSERT_FALSE(added);
  EXPECT_FALSE(added.error().empty());
  EXPECT_TRUE(handlers.empty());
}

TEST_F(AgentProxyTest, BrokenUpstreamBodyEndsTheAnswerAbnormally) {
  RoutesServer api(nullptr, address());
  http1::test::RawClient client(api.port());
  ASSERT_TRUE(
      client.send("GET /api/agent/broken HTTP/1.1\r\nhost: a\r\nauthorization: t1\r\n\r\n"));
  client.read_until_eof();
  const auto& d = client.data();
  // The 200 head has gone out before the upstream body breaks, so the status can no longer change.
  // The absent last chunk is what tells the client that the body is incomplete.
  EXPECT_NE(d.find(" 200 "), std::string::npos);
  EXPECT_NE(d.find("0123456789"), std::string::npos);
  EXPECT_NE(d.find("Transfer-Encoding: chunked"), std::string::npos);
  EXPECT_EQ(d.find("\r\n0\r\n\r\n"), std::string::npos);  // no last chunk
}

// Keeps the log records written while it lives.
class LogLines {
 public:
  LogLines() {
    ::setenv("QOR_LOG_FORMAT", "json", 1);
    ::unsetenv("QOR_LOG");
    auto built = qor::observability::logging::build("qor-test", false, self_);
    EXPECT_TRUE(built.has_value());
    if (!built) return;
    guard_ = std::move(built->guard);
    // The former subscriber is kept so that the destructor can put it back; installed_ stays false
    // when the build failed, and then nothing is restored.
    previous_ = qor::observability::logging::SubscriberPeer::replace_global(built->subscriber);
    installed_ = true;
  }
  ~LogLines() {
    if (installed_) qor::observability::logging::SubscriberPeer::replace_global(previous_);
    ::unsetenv("QOR_LOG_FORMAT");
  }
  // The sink holds a raw pointer to this object, so a copy would share a sink that still writes to
  // the original.
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;
  void write(std::string_view record) {
    std::lock_guard lock(mutex_);
    text_.append(record);
  }
  std::string text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  struct Forward final : qor::observability::logging::Sink {
    LogLines* owner;
    explicit Forward(LogLines* o) : owner(o) {}
    void write(std::string_view record) override { owner->write(record); }
  };
  mutable std::mutex mutex_;
  std::string text_;
  std::shared_ptr<Forward> self_ = std::make_shared<Forward>(this);
  std::shared_ptr<qor::observability::logging::Subscriber> previous_;
  qor::observability::logging::LoggingGuard guard_;
  bool installed_ = false;
};

TEST_F(AgentProxyTest, BodyBytesAreHandedOnAsTheyArrive) {
  // Declared before the server, so the subscriber is in place when the server starts and stays
  // until it is gone.
  LogLines logs;
  RoutesServer api(nullptr, address());
  http1::test::RawClient client(api.port());
  ASSERT_TRUE(
      client.send("GET /api/agent/trickle HTTP/1.1\r\nhost: a\r\nauthorization: t1\r\n"
                  "connection: close\r\n\r\n"));
  // The agent service sends the rest only after this first half got through.
  ASSERT_TRUE(client.read_until("0123456789"));
  // The request is complete for the pipeline once its head went out: the
  // completion event does not wait for the body.
  EXPECT_NE(logs.text().find("API request completed"), std::string::npos) << logs.text();
  // Must follow the log check: as long as the second half is held back, a completion record can
  // only have been written before the body ended.
  agent_.first_half_seen();
  client.read_until_eof();
  EXPECT_NE(client.data().find("abcdefghij"), std::string::npos);
  EXPECT_NE(client.data().find("\r\n0\r\n\r\n"), std::string::npos);
}

// 64 MiB up and 64 MiB down through the proxy, chunked and sized, while the
// heap in use stays far below the body.
asio::awaitable<std::string> stream_through(unsigned short port, std::uint64_t size, bool chunked,
                                            std::size_t* peak) {
  auto client = *http1::Client::make();
  http1::Origin origin{false, "127.0.0.1", std::to_string(port)};
  // Taken once the client exists, so the peak covers what the transfers add. Client, proxy and
  // agent service run in one process and are measured together.
  const auto base = heap_in_use();
  auto sample = [&] {
    // The values are unsigned: without the first comparison a heap smaller than at the start would
    // wrap around to a huge peak.
    const auto now = heap_in_use();
    if (now > base && now - base > *peak) *peak = now - base;
  };
  const auto deadline =
      std::chrono::steady_clock::now() + qor::testing::scaled(std::chrono::seconds(120));
  std::string result;
  {
    http1::ClientRequestHead head;
    head.method(bhttp::verb::post);
    head.target("/api/agent/a1/files/upload");
    head.set("authorization", "t1");
    if (chunked) {
      head.set(bhttp::field::transfer_encoding, "chunked");
    } else {
      head.set(bhttp::field::content_length, std::to_string(size));
    }
    auto call = co_await client->start(origin, head, deadline);
    if (!call) co_return "start failed";
    std::string chunk(64 * 1024, 'u');
    // Writes whole chunks only, so size must be a multiple of 64 KiB to match the announced
    // length. 64 MiB takes 1024 writes.
    for (std::uint64_t sent = 0; sent < size; sent += chunk.size()) {
      auto written = co_await call->write(chunk);
      if (!written) co_return "upload failed";
      sample();
    }
    auto finished = co_await call->finish();
    if (!finished) co_return "finish failed";
    auto head_read = co_await call->read_head();
    if (!head_read) co_return "no answer";
    auto body = co_await call->read_body(1024);
    result = body ? *body : "no body";
  }
  {
    http1::ClientRequestHead head;
    head.method(bhttp::verb::get);
    head.target("/api/agent/a1/files/download?size=" + std::to_string(size));
    head.set("authorization", "t1");
    auto call = co_await client->start(origin, head, deadline);
    if (!call) co_return "start failed";
    auto head_read = co_await call->read_head();
    if (!head_read) co_return "no answer";
    std::array<char, 64 * 1024> buf;
    std::uint64_t got = 0;
    for (;;) {
      auto n = co_await call->read_some(buf);
      if (!n) co_return "download broke";
      // Zero bytes mark the regular end of the body; a broken transfer arrives as an error
      // instead.
      if (*n == 0) break;
      got += *n;
      sample();
    }
    result += " " + std::to_string(got);
  }
  co_return result;
}

TEST_F(AgentProxyTest, SixtyFourMiBBothWaysInBoundedMemory) {
  RoutesServer api(nullptr, address());
  qor::testing::IoRunner io(1);
  const std::uint64_t size = 64ull << 20;
  for (bool chunked : {false, true}) {
    std::size_t peak = 0;
    auto result = io.run(stream_through(api.port(), size, chunked, &peak));
    EXPECT_EQ(result, R"({"bytes":)" + std::to_string(size) + "} " + std::to_string(size));
    // Under a sanitizer's allocator the heap cannot be read this way.
    if (kOneArena == 1) {
      // 8 MiB is an eighth of the body, so holding the whole body anywhere along the way would
      // exceed it.
      EXPECT_LT(peak, 8u << 20) << "chunked " << chunked;
    }
  }
  auto seen = agent_.seen();
  // Two runs with an upload and a download each: entries 0 and 1 belong to the sized run, 2 and 3
  // to the chunked one. The framing the client chose has to reach the agent service unchanged.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].body_bytes, size);
  EXPECT_EQ(seen[0].headers.at("content-length"), std::to_string(size));
  EXPECT_EQ(seen[2].headers.at("transfer-encoding"), "chunked");
  EXPECT_EQ(seen[2].body_bytes, size);
}

}  // namespace
