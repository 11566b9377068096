/*
 * Runs Pipeline over a socket with a trivial router behind it and checks what the pipeline itself
 * adds: the request id, the completion log event and the server span. EchoRouter returns the id it
 * was handed, so a test can compare what the handler saw with what the client got. Log records are
 * captured by a sink installed as the global subscriber, and spans by an exporter behind a
 * temporary global provider. Both globals are process-wide, so they are put in place before the
 * requests and restored afterwards. The last test covers target_path alone.
 */
#include "apiserver/api/serve.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>

#include "apiserver/api/envelopes.hpp"
#include "observability/logging.hpp"
#include "observability/trace_sdk.hpp"
#include "testing/timeout/factor.hpp"
#include "tests/net/http1/raw_client.hpp"
#include "tests/net/http1/server_fixture.hpp"
#include "tests/observability/subscriber_peer.hpp"

namespace {

namespace http1 = qor::net::http1;
namespace logging = qor::observability::logging;
namespace trace_sdk = qor::observability::trace::detail;
using namespace qor::apiserver::api;

// Answers with the request id it was given as the body.
class EchoRouter final : public Router {
 public:
  boost::asio::awaitable<http1::Response> handle(http1::Exchange& exchange,
                                                 std::string_view request_id,
                                                 const qor::observability::trace::Trace&) override {
    // 503 everywhere but /api/instances, which answers 200.
    const bool ok = exchange.head().target().starts_with("/api/instances");
    auto r = plain(ok ? 200 : 503, nlohmann::json(std::string(request_id)));
    // A decoy: the pipeline has to replace this value with the real request id.
    r.set("x-request-id", "set-by-handler");
    co_return r;
  }
};

// Keeps log records in memory. The mutex is needed because the server may log while the test is
// reading.
class CaptureSink final : public logging::Sink {
 public:
  void write(std::string_view record) override {
    std::lock_guard lock(mutex_);
    // Stores an owned copy, so the line does not depend on the caller's buffer after write
    // returns.
    lines_.emplace_back(record);
  }
  // Returns a copy made under the lock, so callers can iterate while new records arrive.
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
    // Clears settings inherited from the shell before the logger is built, so results do not
    // depend on who runs the tests. JSON format is forced because the tests match JSON fields.
    for (const char* name : {"QOR_LOG", "NO_COLOR"}) ::unsetenv(name);
    ::setenv("QOR_LOG_FORMAT", "json", 1);
    auto built = logging::build("qor-test", false, sink_);
    ASSERT_TRUE(built);
    // The guard is kept for the life of the fixture and not dropped at the end of SetUp.
    guard_ = std::move(built->guard);
    // The earlier subscriber is remembered so that TearDown can put it back for other tests in the
    // process.
    previous_ = logging::SubscriberPeer::replace_global(built->subscriber);
  }
  void TearDown() override {
    logging::SubscriberPeer::replace_global(previous_);
    ::unsetenv("QOR_LOG_FORMAT");
  }

  // The raw answer to one GET with `headers`.
  std::string get(std::string_view target, std::string_view headers) {
    // Each line in headers must end with CRLF. The result is the whole answer, status line and
    // headers included, and "connection: close" is what lets read_until_eof finish.
    http1::test::RawClient client(server_.port());
    EXPECT_TRUE(client.send("GET " + std::string(target) + " HTTP/1.1\r\nhost: a\r\n" +
                            std::string(headers) + "connection: close\r\n\r\n"));
    EXPECT_TRUE(client.read_until_eof());
    return client.data();
  }

  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  std::shared_ptr<logging::Subscriber> previous_;
  logging::LoggingGuard guard_;
  // Declared last, so it is destroyed first, while the sink and the logging guard still exist.
  http1::test::ServerFixture server_{std::make_shared<Pipeline>(std::make_shared<EchoRouter>())};
};

std::string echoed(const std::string& answer) {
  std::smatch m;
  static const std::regex re("\r\nx-request-id: ([^\r]*)\r\n", std::regex::icase);
  return std::regex_search(answer, m, re) ? m[1].str() : "<none>";
}

TEST_F(PipelineTest, RequestIdReachesTheHandlerAndIsEchoed) {
  // Version 4 shows as the digit 4 opening the third group, and the variant as 8, 9, a or b
  // opening the fourth.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  struct Case {
    std::string headers;
    std::string expected;  // empty: a fresh UUID v4
  };
  // A blank id or one with a non-ASCII byte is replaced by a fresh one, not cleaned up. A
  // traceparent header does not supply the request id either. In "a\x80z" the escape ends at z,
  // which is not a hex digit, so the value is three bytes.
  const std::vector<Case> cases = {
      {"", ""},
      {"x-request-id: abc\r\n", "abc"},
      {"x-request-id:  \t \r\n", ""},
      {"x-request-id: a\x80z\r\n", ""},
      {"traceparent: 00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01\r\n", ""},
  };
  // The body is a JSON string, so searching for the id in quotes finds the handler's copy and not
  // the echoed header, which has no quotes.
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
  // The caller's trace is continued: the event carries its trace id and the
  // request span's own span id.
  get("/api/environment/v1/environments/e/snapshots?x=1",
      "traceparent: 00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01\r\n");
  std::string line;
  // Polls without sleeping for a bounded number of turns, each on a fresh copy of the captured
  // lines.
  for (int i = 0; i < qor::testing::scaled(500) && line.empty();
       ++i) {  // logged just before the answer is written
    for (const auto& l : sink_->lines()) {
      if (l.find("API request completed") != std::string::npos) line = l;
    }
  }
  ASSERT_FALSE(line.empty());
  EXPECT_NE(line.find(R"("target":"qor_apiserver::http")"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("level":"INFO")"), std::string::npos) << line;
  // The pattern fixes the field order as well as the values. The logged route is a label: the
  // environment id and the query are absent, so requests for different environments share it. The
  // "re" delimiter is needed because the pattern itself contains a parenthesis followed by a
  // quote.
  const std::regex fields(
      R"re("message":"API request completed","event":"http_request",)re"
      R"re("trace_id":"4bf92f3577b34da6a3ce929d0e0e4736","span_id":"([0-9a-f]{16})",)re"
      R"re("method":"GET","route":"/api/environment/v1/snapshots/\*",)re"
      R"re("status":503,"duration_ms":[0-9]+[,}])re");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(line, m, fields)) << line;
  // The second id in traceparent is the caller's span. Logging it would mean that the request had
  // not opened its own span.
  EXPECT_NE(m[1].str(), "00f067aa0ba902b7");
}

// Collects the spans a provider exports.
class CaptureExporter final : public trace_sdk::Exporter {
 public:
  // Writes into a vector shared with the test, because the exporter itself is moved into the
  // processor and can no longer be reached. There is no lock, so the vector may be read only after
  // the provider has shut down.
  explicit CaptureExporter(std::shared_ptr<std::vector<trace_sdk::SpanData>> out)
      : out_(std::move(out)) {}
  bool export_batch(const std::vector<trace_sdk::SpanData>& spans,
                    std::chrono::steady_clock::time_point) override {
    out_->insert(out_->end(), spans.begin(), spans.end());
    return true;
  }

 private:
  std::shared_ptr<std::vector<trace_sdk::SpanData>> out_;
};

TEST_F(PipelineTest, RequestSpanCarriesMethodRouteAndStatus) {
  auto spans = std::make_shared<std::vector<trace_sdk::SpanData>>();
  auto provider = std::make_shared<trace_sdk::Provider>(
      "qor-test", true, 1.0, trace_sdk::SpanLimits{},
      std::make_unique<trace_sdk::BatchProcessor>(std::make_unique<CaptureExporter>(spans),
                                                  trace_sdk::BatchSettings{}));
  // The swap covers just the two requests and is undone before the first assertion, so a failure
  // cannot leave this provider installed.
  auto previous = trace_sdk::global_provider();
  trace_sdk::set_global_provider(provider);
  get("/api/environment/v1/environments/e1/pause", "");
  get("/api/instances", "");
  trace_sdk::set_global_provider(previous);
  // Shutdown makes the batch processor hand over what it still holds. Reading spans earlier could
  // find fewer than two.
  ASSERT_TRUE(provider->shutdown(std::chrono::steady_clock::now() +
                                 qor::testing::scaled(std::chrono::seconds(10))));

  ASSERT_EQ(spans->size(), 2u);
  // The requests ran one after the other, so the spans are expected in that order.
  const auto& pause = (*spans)[0];
  // The name uses the route template with {id}, not the real id e1, which keeps the set of span
  // names small.
  EXPECT_EQ(pause.name, "GET /api/environment/v1/environments/{id}/pause");
  EXPECT_EQ(pause.kind, qor::observability::trace::SpanKind::Server);
  std::map<std::string, std::string> attributes(pause.attributes.begin(), pause.attributes.end());
  EXPECT_EQ(attributes["http.request.method"], "GET");
  EXPECT_EQ(attributes["http.route"], "/api/environment/v1/environments/{id}/pause");
  EXPECT_EQ(attributes["http.response.status_code"], "503");
  // A 5xx answer marks the span failed.
  EXPECT_TRUE(pause.failed);
  const auto& instances = (*spans)[1];
  // The label is chosen apart from the answer: this path returned 200 and is still named
  // "/unmatched".
  EXPECT_EQ(instances.name, "GET /unmatched");
  EXPECT_FALSE(instances.failed);
  // Counts in the raw list, because copying into a map would hide a status recorded twice.
  EXPECT_EQ(std::count(instances.attributes.begin(), instances.attributes.end(),
                       std::pair<std::string, std::string>("http.response.status_code", "200")),
            1);
}

TEST(TargetPath, RawPathWithoutQuery) {
  // Escapes are left undecoded here; only the query is cut off.
  EXPECT_EQ(target_path("/a%2Fb?x=1"), "/a%2Fb");
  EXPECT_EQ(target_path(""), "/");
  EXPECT_EQ(target_path("?q"), "/");
  // The authority form has no path at all, so the result is empty and not "/".
  EXPECT_EQ(target_path("host:443"), "");
  EXPECT_EQ(target_path("http://h:1/p?q"), "/p");
  EXPECT_EQ(target_path("http://h:1"), "/");
  // The authority ends at the first "/", "?" or "#": a "/" in the query is no path.
  EXPECT_EQ(target_path("http://h?q/x"), "/");
  // The fragment is cut as well, even when a "?" follows it.
  EXPECT_EQ(target_path("/a#f?q"), "/a");
  EXPECT_EQ(target_path("/a?q#f"), "/a");
  EXPECT_EQ(target_path("/#f"), "/");
  EXPECT_EQ(target_path("/plain/path"), "/plain/path");
}

}  // namespace
