// Request framing on the ingress's TLS and plain listeners: what a hostile
// client's byte sequences are answered, that the connection closes after
// the answer, and what the environment's service received; malformed
// chunked bodies giving back every descriptor, pool slot and relay stream;
// and answers relayed with the framing the environment gave them.

#include <dirent.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proxy_fixture.hpp"
#include "testing/command/descriptors.hpp"
#include "testing/devplane/env_service.hpp"
#include "testing/timeout/factor.hpp"

namespace qor::ingress::to_environment::testing {
namespace {

// Open descriptors of this process (the ingress and the plane run in it).
using qor::testing::open_descriptors;

std::string received_text(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

struct FramingCase {
  std::string name;
  std::string bytes;
  int status;
  // What the environment's service read: nothing (""), or a part of its one
  // request line.
  std::string received;
};

// The sequences of the table, for requests to `path` on environment env-a.
std::vector<FramingCase> framing_cases(const std::string& path) {
  const std::string post = "POST " + path + " HTTP/1.1\r\nHost: localhost\r\n";
  const std::string get = "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n";
  const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
  return {
      // The body's length cannot be told for sure.
      {"CL and TE",
       post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 400,
       ""},
      {"xchunked with CL", post + "Transfer-Encoding: xchunked\r\nContent-Length: 5\r\n\r\nhello",
       400, ""},
      {"chunked, identity",
       post + "Transfer-Encoding: chunked, identity\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 400, ""},
      {"xchunked alone", post + "Transfer-Encoding: xchunked\r\n\r\nhello", 400, ""},
      {"chunked, chunked",
       post + "Transfer-Encoding: chunked, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 400, ""},
      {"two different CLs", post + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", 400, ""},
      {"CL +5", post + "Content-Length: +5\r\n\r\nhello", 400, ""},
      {"CL -1", post + "Content-Length: -1\r\n\r\n", 400, ""},
      {"CL 0x5", post + "Content-Length: 0x5\r\n\r\nhello", 400, ""},
      {"CL 20 digits", post + "Content-Length: 12345678901234567890\r\n\r\n", 400, ""},
      // The head cannot be read one way only.
      {"space before colon", post + "Content-Length : 5\r\n\r\nhello", 400, ""},
      {"NUL in a value", get + std::string("X-A: a\0b\r\n\r\n", 12), 400, ""},
      {"CR in a value", get + "X-A: a\rb\r\n\r\n", 400, ""},
      {"CTL in a value",
       get + "X-A: a\x01"
             "b\r\n\r\n",
       400, ""},
      {"bare LF line ends", "GET " + path + " HTTP/1.1\nHost: localhost\n\n", 400, ""},
      {"bare CR line ends", "GET " + path + " HTTP/1.1\rHost: localhost\r\r", 400, ""},
      {"HTTP/1.2", "GET " + path + " HTTP/1.2\r\nHost: localhost\r\n\r\n", 400, ""},
      {"two Hosts", get + "Host: localhost\r\n\r\n", 400, ""},
      {"no Host", "GET " + path + " HTTP/1.1\r\n\r\n", 400, ""},
      {"invalid Host", "GET " + path + " HTTP/1.1\r\nHost: a b\r\n\r\n", 400, ""},
      {"100 KB request line",
       "GET " + path + "?" + std::string(100 * 1024, 'q') + " HTTP/1.1\r\nHost: localhost\r\n\r\n",
       414, ""},
      {"64 KB header", get + "X-Big: " + std::string(64 * 1024, 'h') + "\r\n\r\n", 431, ""},
      // Malformed chunks: the request may have gone on, the body never.
      {"chunk 0x5", chunked + "0x5\r\nhello\r\n0\r\n\r\n", 400, ""},
      {"chunk -5", chunked + "-5\r\nhello\r\n0\r\n\r\n", 400, ""},
      {"chunk size with a trailing space", chunked + "5 \r\nhello\r\n0\r\n\r\n", 400, ""},
      {"chunk size of 18 digits", chunked + "ffffffffffffffffff\r\nhello\r\n0\r\n\r\n", 400, ""},
      {"no CRLF after chunk data", chunked + "5\r\nhello0\r\n\r\n", 400, ""},
      {"bare LF chunk lines", chunked + "5\nhello\n0\n\n", 400, ""},
      {"trailer Content-Length", chunked + "5\r\nhello\r\n0\r\nContent-Length: 99\r\n\r\n", 400,
       ""},
      // Accepted, and forwarded stating its framing once.
      {"CL 5, 5", post + "Content-Length: 5, 5\r\nConnection: close\r\n\r\nhello", 200,
       "cl=5 te=- body=5"},
      {"gzip, chunked",
       post +
           "Transfer-Encoding: gzip, chunked\r\nConnection: close\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       200, "cl=- te=gzip, chunked body=5"},
  };
}

class FramingTest : public ProxyFixture, public ::testing::WithParamInterface<bool> {
 protected:
  bool pooled() const override { return GetParam(); }
};
INSTANTIATE_TEST_SUITE_P(Roads, FramingTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Pooled" : "OwnStream"; });

TEST_P(FramingTest, HostileSequencesAreAnsweredAndCloseOnBothListeners) {
  create("env-a");
  ASSERT_EQ(curl(false, "GET", "/env-a/8080/").status, 200);
  (void)qor::testing::take_received_requests("env-a");
  for (bool tls : {true, false}) {
    for (const auto& c : framing_cases("/env-a/8080/body")) {
      const std::string where = fmt::format("{} on the {} listener", c.name, tls ? "TLS" : "plain");
      auto client = raw(tls);
      client.send(c.bytes);
      EXPECT_TRUE(client.read_to_end()) << where;
      EXPECT_EQ(client.status(), c.status) << where << ":\n" << client.received();
      const auto got = qor::testing::take_received_requests("env-a");
      if (c.received.empty()) {
        EXPECT_TRUE(got.empty()) << where << " reached the environment:\n" << received_text(got);
      } else {
        ASSERT_EQ(got.size(), 1U) << where << ":\n" << received_text(got);
        EXPECT_NE(got[0].find(c.received), std::string::npos) << where << ": " << got[0];
        EXPECT_NE(got[0].find(" host=localhost "), std::string::npos) << where << ": " << got[0];
      }
    }
    // An absolute-form target's authority is the host that routes and is
    // forwarded; the client's Host is replaced.
    auto client = raw(tls);
    client.send(
        "GET http://env-a-8080.apps.test/headers HTTP/1.1\r\nHost: localhost\r\n"
        "Connection: close\r\n\r\n");
    EXPECT_TRUE(client.read_to_end());
    EXPECT_EQ(client.status(), 200) << client.received();
    const auto got = qor::testing::take_received_requests("env-a");
    ASSERT_EQ(got.size(), 1U) << received_text(got);
    EXPECT_EQ(got[0].rfind("GET /headers host=env-a-8080.apps.test ", 0), 0U) << got[0];
  }
  EXPECT_TRUE(eventually([&] { return ingress->sessions().size() == 0; }));
}

// One pool slot only: a slot that a malformed request kept would make the
// last request wait and fail.
class MalformedLoadTest : public ProxyFixture {
 protected:
  to_upstream::BackendHttpPoolConfig pool_config() const override {
    to_upstream::BackendHttpPoolConfig config;
    config.max_connections_per_endpoint = 1;
    config.acquire_timeout = qor::testing::scaled(std::chrono::milliseconds(2000));
    return config;
  }
};

TEST_F(MalformedLoadTest, TwoHundredMalformedChunkedRequestsGiveEverythingBack) {
  create("env-a");
  ASSERT_EQ(curl(false, "GET", "/env-a/8080/").status, 200);
  const std::size_t descriptors = open_descriptors();
  const std::vector<std::string> bad = {"0x5\r\nhello\r\n",
                                        "-5\r\nhello\r\n",
                                        "5 \r\nhello\r\n",
                                        "ffffffffffffffffff\r\nhello\r\n",
                                        "5\r\nhello0\r\n",
                                        "5\nhello\n",
                                        "5\r\nhello\r\n0\r\nContent-Length: 99\r\n\r\n"};
  for (int i = 0; i < 200; ++i) {
    auto client = raw(false);
    client.send(
        "POST /env-a/8080/body HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n" +
        bad[static_cast<std::size_t>(i) % bad.size()]);
    if (i % 4 == 3) continue;  // the client leaves without waiting for the answer
    ASSERT_TRUE(client.read_to_end()) << i;
    ASSERT_EQ(client.status(), 400) << i << ": " << client.received();
  }
  auto after = curl(false, "GET", "/env-a/8080/");
  EXPECT_EQ(after.status, 200) << after.body;
  EXPECT_EQ(after.body, "environment env-a\n");
  EXPECT_TRUE(eventually([&] { return ingress->sessions().size() == 0; }));
  EXPECT_TRUE(eventually([&] { return open_descriptors() <= descriptors; }))
      << open_descriptors() << " descriptors open, " << descriptors << " before";
  EXPECT_EQ(backend_pool->counters().acquire_timeouts, 0U);
}

// What arrived for one request on a connection the client closes after it:
// the head (header names in lower case) and the bytes after it as sent.
struct Wire {
  int status = 0;
  std::string head;
  std::string rest;
};

TEST_P(FramingTest, AnswersKeepTheFramingTheEnvironmentGaveThem) {
  create("env-a");
  auto fetch = [&](bool tls, std::string_view method, std::string_view path,
                   std::string_view extra = "") {
    auto client = raw(tls);
    client.send(
        fmt::format("{} /env-a/8080{} HTTP/1.1\r\nHost: localhost\r\n{}Connection: close\r\n\r\n",
                    method, path, extra));
    EXPECT_TRUE(client.read_to_end()) << path;
    Wire wire;
    wire.status = client.status();
    const std::string& all = client.received();
    const auto end = all.find("\r\n\r\n");
    if (end == std::string::npos) return wire;
    wire.head = all.substr(0, end + 4);
    for (auto& ch : wire.head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    wire.rest = all.substr(end + 4);
    return wire;
  };
  for (bool tls : {true, false}) {
    // A sized answer stays sized: its length, no chunks.
    auto sized = fetch(tls, "GET", "/");
    EXPECT_EQ(sized.status, 200);
    EXPECT_NE(sized.head.find("\r\ncontent-length: 18\r\n"), std::string::npos) << sized.head;
    EXPECT_EQ(sized.head.find("transfer-encoding"), std::string::npos) << sized.head;
    EXPECT_EQ(sized.rest, "environment env-a\n");
    // HEAD: the length a GET would get, and nothing after the head.
    auto head = fetch(tls, "HEAD", "/");
    EXPECT_EQ(head.status, 200);
    EXPECT_NE(head.head.find("\r\ncontent-length: 18\r\n"), std::string::npos) << head.head;
    EXPECT_EQ(head.rest, "");
    // Chunked stays chunked, with the codings before chunked.
    auto chunked = fetch(tls, "GET", "/chunked");
    EXPECT_EQ(chunked.status, 200);
    EXPECT_NE(chunked.head.find("\r\ntransfer-encoding: chunked\r\n"), std::string::npos)
        << chunked.head;
    EXPECT_EQ(chunked.head.find("content-length"), std::string::npos) << chunked.head;
    EXPECT_TRUE(chunked.rest.ends_with("0\r\n\r\n")) << chunked.rest;
    EXPECT_NE(chunked.rest.find("first "), std::string::npos) << chunked.rest;
    auto coded = fetch(tls, "GET", "/chunked", "x-coding: gzip\r\n");
    EXPECT_NE(coded.head.find("\r\ntransfer-encoding: gzip, chunked\r\n"), std::string::npos)
        << coded.head;
    // 304 and 204 keep their headers and carry no body.
    auto not_modified = fetch(tls, "GET", "/not-modified");
    EXPECT_EQ(not_modified.status, 304);
    EXPECT_NE(not_modified.head.find("\r\ncontent-length: 11\r\n"), std::string::npos)
        << not_modified.head;
    EXPECT_NE(not_modified.head.find("\r\netag: \"v1\"\r\n"), std::string::npos)
        << not_modified.head;
    EXPECT_EQ(not_modified.rest, "");
    auto no_content = fetch(tls, "GET", "/no-content");
    EXPECT_EQ(no_content.status, 204);
    EXPECT_NE(no_content.head.find("\r\nx-env: env-a\r\n"), std::string::npos) << no_content.head;
    EXPECT_EQ(no_content.head.find("content-length"), std::string::npos) << no_content.head;
    EXPECT_EQ(no_content.rest, "");
  }
  // Kept connections stay in step: HEAD, 304 and 204 left no bytes behind.
  auto client = raw(false);
  client.send(
      "HEAD /env-a/8080/ HTTP/1.1\r\nHost: localhost\r\n\r\n"
      "GET /env-a/8080/not-modified HTTP/1.1\r\nHost: localhost\r\n\r\n"
      "GET /env-a/8080/no-content HTTP/1.1\r\nHost: localhost\r\n\r\n"
      "GET /env-a/8080/ HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(client.read_to_end());
  EXPECT_TRUE(client.received().ends_with("\r\n\r\nenvironment env-a\n")) << client.received();
  std::size_t answers = 0;
  for (auto at = client.received().find("HTTP/1.1 "); at != std::string::npos;
       at = client.received().find("HTTP/1.1 ", at + 1))
    ++answers;
  EXPECT_EQ(answers, 4U) << client.received();
  EXPECT_TRUE(eventually([&] { return ingress->sessions().size() == 0; }));
}

}  // namespace
}  // namespace qor::ingress::to_environment::testing
