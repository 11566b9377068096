#include "apiserver/api/body.hpp"

#include <gtest/gtest.h>

#include <boost/beast/http/field.hpp>
#include <mutex>

#include "apiserver/api/envelopes.hpp"
#include "tests/net/http1/raw_client.hpp"
#include "tests/net/http1/server_fixture.hpp"

namespace {

namespace http1 = qor::net::http1;
using nlohmann::json;
using qor::apiserver::api::body;
using qor::apiserver::api::kBodyLimit;
using qor::apiserver::api::kKeyBodyLimit;

// Reads the body with the reader under test and answers the error envelope
// of a failure, or 200 with the parsed value.
class BodyHandler final : public http1::Handler {
 public:
  std::uint64_t limit = kBodyLimit;
  std::chrono::milliseconds timeout{10'000};

  boost::asio::awaitable<void> serve(http1::Exchange& exchange) override {
    auto value = co_await body(exchange, limit, timeout);
    http1::Response r;
    if (value) {
      r = qor::apiserver::api::plain(200, *value);
    } else {
      r = qor::apiserver::api::error_response(std::move(value.error()), "r", std::nullopt,
                                              std::nullopt, false);
    }
    {
      std::lock_guard lock(mutex);
      body_done = exchange.body_done();
      last_status = r.result_int();
      last_body = r.body();
    }
    co_await exchange.respond(std::move(r));
  }

  std::mutex mutex;
  bool body_done = false;
  unsigned last_status = 0;
  std::string last_body;
};

struct Reply {
  bool ok = false;
  int status = 0;
  std::string body;
};

// Sends one request that closes the connection and reads the whole answer.
Reply exchange(unsigned short port, std::string_view request) {
  http1::test::RawClient client(port);
  Reply reply;
  if (!client.send(request) || !client.read_until_eof()) return reply;
  const auto& data = client.data();
  const auto head_end = data.find("\r\n\r\n");
  if (data.size() < 12 || head_end == std::string::npos) return reply;
  reply.status = std::stoi(data.substr(9, 3));
  reply.body = data.substr(head_end + 4);
  reply.ok = true;
  return reply;
}

std::string post(std::string_view body_bytes) {
  return "POST /x HTTP/1.1\r\nhost: a\r\nconnection: close\r\ncontent-length: " +
         std::to_string(body_bytes.size()) + "\r\n\r\n" + std::string(body_bytes);
}

// A valid JSON text of exactly `size` bytes.
std::string json_of_size(std::size_t size) {
  std::string text = "\"" + std::string(size - 2, 'a') + "\"";
  return text;
}

std::string message_of(const Reply& r) { return json::parse(r.body)["message"]; }

TEST(BodyReader, ValuesAndFailures) {
  auto handler = std::make_shared<BodyHandler>();
  http1::test::ServerFixture server(handler);
  struct Case {
    std::string body;
    int status;
    std::string answer;  // the value's JSON, or the failure message
  };
  const std::vector<Case> cases = {
      {"", 200, "{}"},
      {R"({"b":1,"a":2})", 200, R"({"a":2,"b":1})"},
      {" \n [1] \t", 200, "[1]"},
      {"null", 200, "null"},
      {"7", 200, "7"},
      {R"("s")", 200, R"("s")"},
      {"   ", 400, "invalid JSON request"},
      {"{} {}", 400, "invalid JSON request"},
      {"{\"a\":", 400, "invalid JSON request"},
      // Nesting is bounded while the body is parsed: 128 levels pass, one
      // more and a body of 400,000 levels are malformed bodies.
      {std::string(128, '[') + std::string(128, ']'), 200,
       std::string(128, '[') + std::string(128, ']')},
      {std::string(129, '[') + std::string(129, ']'), 400, "invalid JSON request"},
      {"{\"a\":" + std::string(128, '[') + std::string(128, ']') + "}", 400,
       "invalid JSON request"},
      {std::string(400000, '[') + std::string(400000, ']'), 400, "invalid JSON request"},
      {std::string(400000, '['), 400, "invalid JSON request"},
      {"[\"\xC3\x28\"]", 400, "invalid JSON request"},
  };
  for (const auto& c : cases) {
    auto r = exchange(server.port(), post(c.body));
    ASSERT_TRUE(r.ok) << c.body;
    EXPECT_EQ(r.status, c.status) << c.body;
    if (c.status == 200) {
      EXPECT_EQ(r.body, c.answer) << c.body;
    } else {
      EXPECT_EQ(message_of(r), c.answer) << c.body;
    }
  }
  // No content-length at all: an empty body.
  auto none = exchange(server.port(), "POST /x HTTP/1.1\r\nhost: a\r\nconnection: close\r\n\r\n");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "{}");
}

TEST(BodyReader, LimitIsInclusiveAndTheRestIsNotRead) {
  auto handler = std::make_shared<BodyHandler>();
  http1::test::ServerFixture server(handler);

  auto exact = exchange(server.port(), post(json_of_size(kBodyLimit)));
  ASSERT_TRUE(exact.ok);
  EXPECT_EQ(exact.status, 200);
  EXPECT_EQ(exact.body.size(), kBodyLimit);

  // One byte more, announced: refused before any of it is read; the client
  // never sends the body and still gets the answer.
  {
    http1::test::RawClient client(server.port());
    ASSERT_TRUE(client.send("POST /x HTTP/1.1\r\nhost: a\r\ncontent-length: " +
                            std::to_string(kBodyLimit + 1) + "\r\n\r\n"));
    ASSERT_TRUE(client.read_until("request body too large"));
    EXPECT_NE(client.data().find(" 413 "), std::string::npos);
    std::lock_guard lock(handler->mutex);
    EXPECT_FALSE(handler->body_done);
  }
  // Chunked, over the limit: refused as the chunk that crosses it arrives.
  {
    http1::test::RawClient client(server.port());
    std::string chunk(kBodyLimit / 2 + 1, ' ');
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
    ASSERT_TRUE(client.send("POST /x HTTP/1.1\r\nhost: a\r\ntransfer-encoding: chunked\r\n\r\n" +
                            std::string(size) + chunk + "\r\n" + size + chunk + "\r\n"));
    ASSERT_TRUE(client.read_until("request body too large"));
    EXPECT_NE(client.data().find(" 413 "), std::string::npos);
  }
  // The key administration limit.
  handler->limit = kKeyBodyLimit;
  EXPECT_EQ(exchange(server.port(), post(json_of_size(kKeyBodyLimit))).status, 200);
  auto over = exchange(server.port(), post(json_of_size(kKeyBodyLimit + 1)));
  EXPECT_EQ(over.status, 413);
}

TEST(BodyReader, ChunkedBodyWithTrailers) {
  auto handler = std::make_shared<BodyHandler>();
  http1::test::ServerFixture server(handler);
  http1::test::RawClient client(server.port());
  ASSERT_TRUE(
      client.send("POST /x HTTP/1.1\r\nhost: a\r\ntransfer-encoding: chunked\r\n\r\n"
                  "4\r\n{\"a\"\r\n3\r\n:1}\r\n0\r\nx-trailer: t\r\n\r\n"));
  ASSERT_TRUE(client.read_until("{\"a\":1}"));
  EXPECT_NE(client.data().find(" 200 "), std::string::npos);
}

TEST(BodyReader, StalledBodyTimesOutAtItsBound) {
  auto handler = std::make_shared<BodyHandler>();
  handler->timeout = std::chrono::milliseconds(300);
  http1::test::ServerFixture server(handler);
  http1::test::RawClient client(server.port());
  ASSERT_TRUE(client.send("POST /x HTTP/1.1\r\nhost: a\r\ncontent-length: 100\r\n\r\n{\"a\":"));
  // The answer reaches the client, and the connection closes after it: the
  // rest of the body was never read.
  ASSERT_TRUE(client.read_until_eof());
  const auto& data = client.data();
  EXPECT_TRUE(data.starts_with("HTTP/1.1 504 ")) << data;
  EXPECT_NE(data.find("Connection: close"), std::string::npos) << data;
  const auto body = json::parse(data.substr(data.find("\r\n\r\n") + 4));
  EXPECT_EQ(body["message"], "request body timeout");
  EXPECT_EQ(body["error"]["code"], "DEADLINE_EXCEEDED");
}

TEST(BodyReader, ResetMidBodyIsTooLarge) {
  auto handler = std::make_shared<BodyHandler>();
  http1::test::ServerFixture server(handler);
  // The server reads a truncated body as a stream failure; with the client
  // gone, the handler still answers (into a closed socket) without hanging.
  {
    http1::test::RawClient client(server.port());
    ASSERT_TRUE(client.send("POST /x HTTP/1.1\r\nhost: a\r\ncontent-length: 100\r\n\r\n{\"a\":"));
    client.shutdown_write();
    ASSERT_TRUE(client.read_until("request body too large"));
    EXPECT_NE(client.data().find(" 413 "), std::string::npos);
  }
}

}  // namespace
