#include "apiserver/api/serve.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>

#include "apiserver/api/envelopes.hpp"
#include "observability/logging.hpp"
#include "tests/net/http1/raw_client.hpp"
#include "tests/net/http1/server_fixture.hpp"

namespace {

namespace http1 = qor::net::http1;
namespace logging = qor::observability::logging;
using namespace qor::apiserver::http;

// Answers 503 with the request id it was given as the body.
class EchoRouter final : public Router {
 public:
  boost::asio::awaitable<http1::Response> handle(http1::Exchange&,
                                                 std::string_view request_id) override {
    auto r = plain(503, nlohmann::json(std::string(request_id)));
    r.set("x-request-id", "set-by-handler");
    co_return r;
  }
};

class CaptureSink final : public logging::Sink {
 public:
  void write(std::string_view record) override {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(record);
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"QOR_LOG", "NO_COLOR"}) ::unsetenv(name);
    ::setenv("QOR_LOG_FORMAT", "json", 1);
    auto built = logging::build("qor-test", false, sink_);
    ASSERT_TRUE(built);
    guard_ = std::move(built->guard);
    previous_ = logging::detail::replace_global_for_testing(built->subscriber);
  }
  void TearDown() override {
    logging::detail::replace_global_for_testing(previous_);
    ::unsetenv("QOR_LOG_FORMAT");
  }

  // The raw answer to one GET with `headers`.
  std::string get(std::string_view target, std::string_view headers) {
    http1::test::RawClient client(server_.port());
    EXPECT_TRUE(client.send("GET " + std::string(target) + " HTTP/1.1\r\nhost: a\r\n" +
                            std::string(headers) + "connection: close\r\n\r\n"));
    EXPECT_TRUE(client.read_until_eof());
    return client.data();
  }

  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  std::shared_ptr<logging::Subscriber> previous_;
  logging::LoggingGuard guard_;
  http1::test::ServerFixture server_{std::make_shared<Pipeline>(std::make_shared<EchoRouter>())};
};

std::string echoed(const std::string& answer) {
  std::smatch m;
  static const std::regex re("\r\nx-request-id: ([^\r]*)\r\n", std::regex::icase);
  return std::regex_search(answer, m, re) ? m[1].str() : "<none>";
}

TEST_F(PipelineTest, RequestIdReachesTheHandlerAndIsEchoed) {
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  struct Case {
    std::string headers;
    std::string expected;  // empty: a fresh UUID v4
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"x-request-id: abc\r\n", "abc"},
      {"x-request-id:  \t \r\n", ""},
      {"x-request-id: a\x80z\r\n", ""},
      {"traceparent: 00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01\r\n", ""},
  };
  for (const auto& c : cases) {
    const auto answer = get("/api/environment/v1/x", c.headers);
    const auto id = echoed(answer);
    if (c.expected.empty()) {
      EXPECT_TRUE(std::regex_match(id, uuid)) << c.headers << " -> " << id;
    } else {
      EXPECT_EQ(id, c.expected);
    }
    // The handler saw the same id; the handler's own header was replaced.
    EXPECT_NE(answer.find("\"" + id + "\""), std::string::npos) << answer;
    EXPECT_EQ(answer.find("set-by-handler"), std::string::npos);
  }
}

TEST_F(PipelineTest, CompletionEventFields) {
  get("/api/environment/v1/environments/e/snapshots?x=1", "");
  std::string line;
  for (int i = 0; i < 500 && line.empty(); ++i) {  // logged just before the answer is written
    for (const auto& l : sink_->lines()) {
      if (l.find("API request completed") != std::string::npos) line = l;
    }
  }
  ASSERT_FALSE(line.empty());
  EXPECT_NE(line.find(R"("target":"qor_apiserver::http")"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("level":"INFO")"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("message":"API request completed","event":"http_request","trace_id":"",)"
                      R"("span_id":"","method":"GET","route":"/api/environment/v1/snapshots/*",)"
                      R"("status":503,"duration_ms":)"),
            std::string::npos)
      << line;
}

TEST(TargetPath, RawPathWithoutQuery) {
  EXPECT_EQ(target_path("/a%2Fb?x=1"), "/a%2Fb");
  EXPECT_EQ(target_path(""), "/");
  EXPECT_EQ(target_path("?q"), "/");
  EXPECT_EQ(target_path("host:443"), "");
  EXPECT_EQ(target_path("http://h:1/p?q"), "/p");
  EXPECT_EQ(target_path("http://h:1"), "/");
}

}  // namespace
