// API-key authentication through the whole request pipeline, against the
// test control plane's AuthService/VerifyApiKey.

#include "apiserver/api/auth.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "apiserver/api/envelopes.hpp"
#include "apiserver/clients/clients.hpp"
#include "observability/logging.hpp"
#include "tests/apiserver/clients/clients_fixture.hpp"
#include "tests/base/manual_clock.hpp"
#include "tests/net/http1/raw_client.hpp"
#include "tests/net/http1/server_fixture.hpp"
#include "tests/observability/helpers.hpp"
#include "tests/observability/subscriber_peer.hpp"

namespace qor::apiserver::testing {
namespace {

namespace http1 = net::http1;
namespace logging = observability::logging;
using nlohmann::json;
using qor::testing::RecordedCall;
using qor::testing::Reply;

// Sends real HTTP requests through the authentication pipeline and checks who the caller is taken
// to be, with a test control plane answering the verification calls. The fixture's default handler
// builds the tenant name from the key's length, so an answer shows which key was used. Tests tell
// a cached identity from a fresh one by counting the calls that reached the plane, and age cache
// entries by advancing a manual clock. Log output and raw responses are collected so that one test
// can search them for the key. A test calls serve() before get(), because no server exists until
// then.
const std::string kVerifyPath(control::methods::kAuthVerifyApiKey.path);

// A key of `length` bytes that the plane knows for tenant "t-<length>".
std::string key_of(std::size_t length, char fill = 'k') { return std::string(length, fill); }

using observability::testing::CaptureSink;

// What get() could read of one response. Status stays 0 when sending, reading or finding the end
// of the head fails, so a broken exchange cannot match an expected status. A body that is not JSON
// becomes a discarded value, not an exception.
struct AuthAnswer {
  int status = 0;
  std::string head;
  json body;
};

// Swaps the process-wide log subscriber for one that writes to sink_ and puts the earlier one back
// in TearDown, so tests that run later in the same process keep their logging.
class ApiKeyAuthTest : public ClientsFixture {
 protected:
  void SetUp() override {
    ClientsFixture::SetUp();
    // Values inherited from the shell are cleared before the logger is built, so the captured text
    // does not depend on where the test runs.
    for (const char* name : {"QOR_LOG", "NO_COLOR"}) ::unsetenv(name);
    ::setenv("QOR_LOG_FORMAT", "json", 1);
    auto built = logging::build("qor-test", false, sink_);
    ASSERT_TRUE(built);
    // The guard moves into the fixture because it would otherwise end with this function, before
    // the test body has logged anything.
    log_guard_ = std::move(built->guard);
    previous_ = logging::SubscriberPeer::replace_global(built->subscriber);

    // The plane knows keys of any length as "t-<length>"; keys made of 'a'
    // are administrators, of 'x' unknown.
    plane_.set_handler(kVerifyPath, [](const RecordedCall& call) {
      auto request = proto::decode<control::VerifyApiKeyRequest>(call.request);
      // An 'x' anywhere in the key refuses it, not just in first place, so adding one to a known
      // key is enough to make it unknown.
      if (!request || request->api_key.find('x') != std::string::npos) {
        return Reply::failure(16, "unknown key");
      }
      control::VerifyApiKeyResponse response;
      // A 36-byte key of 'k' gives tenant "t-36" without administrator rights; the same length in
      // 'a' gives "t-36" with them.
      response.caller = control::CallerContext{"t-" + std::to_string(request->api_key.size()),
                                               request->api_key.front() == 'a'};
      return Reply::message(encoded(response));
    });
  }

  void TearDown() override {
    // The server goes first, while the logger and the base fixture it was built on are still in
    // place.
    server_.reset();
    logging::SubscriberPeer::replace_global(previous_);
    ::unsetenv("QOR_LOG_FORMAT");
    ClientsFixture::TearDown();
  }

  // The API over a client set with `rpc_timeout_seconds` and the manual clock.
  void serve(std::uint64_t ttl_seconds = 30, std::uint64_t rpc_timeout_seconds = 10,
             std::size_t cache_entries = 0) {
    auto settings = network_settings(plane_.address());
    settings.rpc_timeout_seconds = rpc_timeout_seconds;
    // Zero leaves the cache size that network_settings chose.
    if (cache_entries != 0) settings.cache_entries = cache_entries;
    // Cache age follows clock_, so tests pass a time to live with advance() and need not sleep.
    settings.clock = clock_.clock();
    auto clients = make(settings);
    ASSERT_TRUE(clients);
    // Only one route gets a handler; a path such as /nowhere has none, which lets a test see that
    // authentication answers first.
    std::map<api::Route, api::RouteHandler> handlers;
    // Answers with the caller it was given.
    handlers.emplace(api::Route::Instances,
                     [](api::RouteRequest& r) -> boost::asio::awaitable<http1::Response> {
                       // Echoing the caller makes the authenticator's result visible in the
                       // response body.
                       json caller = {{"tenant", r.caller.tenant_id}, {"admin", r.caller.admin}};
                       co_return api::plain(200, caller);
                     });
    // On the client set's context, as in the server process: one context
    // for the connections and the calls they make.
    server_ = std::make_unique<http1::test::ServerFixture>(
        io_.get_executor(), std::make_shared<api::Pipeline>(std::make_shared<api::TableRouter>(
                                std::make_shared<api::ApiKeyAuthenticator>(clients, ttl_seconds),
                                std::move(handlers))));
  }

  // Opens a new connection for each request and asks the server to close it, which is what ends
  // read_until_eof(). The headers are pasted in ahead of the connection header, so each one must
  // bring its own line ending.
  AuthAnswer get(std::string_view headers, std::string_view target = "/api/instances") {
    http1::test::RawClient client(server_->port());
    AuthAnswer answer;
    if (!client.send("GET " + std::string(target) + " HTTP/1.1\r\nhost: a\r\n" +
                     std::string(headers) + "connection: close\r\n\r\n") ||
        !client.read_until_eof()) {
      return answer;
    }
    const auto& data = client.data();
    // Kept before any parsing, so even a malformed answer is included in the later search for the
    // key.
    responses_ += data;
    const auto end = data.find("\r\n\r\n");
    // Twelve bytes is the length of "HTTP/1.1 200", the least that holds a status: nine bytes up
    // to the code, then its three digits.
    if (data.size() < 12 || end == std::string::npos) return answer;
    answer.status = std::stoi(data.substr(9, 3));
    answer.head = data.substr(0, end);
    answer.body = json::parse(data.substr(end + 4), nullptr, false);
    return answer;
  }

  // A running total for the whole test that carries on when the handler is replaced, so loops
  // compare it with a count taken beforehand.
  std::size_t verify_calls() const { return plane_.calls(kVerifyPath).size(); }

  base::testing::ManualClock clock_;
  std::unique_ptr<http1::test::ServerFixture> server_;
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  std::shared_ptr<logging::Subscriber> previous_;
  // Destroyed after TearDown has restored the earlier subscriber, and before sink_, since members
  // are destroyed in reverse order of declaration.
  logging::LoggingGuard log_guard_;
  std::string responses_;
};

void expect_refused(const AuthAnswer& a, int status, const std::string& message) {
  EXPECT_EQ(a.status, status) << a.head;
  // Indexing a const json value that is not an object throws, so this stops first. It leaves only
  // this helper; the calling test continues.
  ASSERT_TRUE(a.body.is_object()) << a.head;
  EXPECT_EQ(a.body["code"], status);
  EXPECT_EQ(a.body["message"], message);
  EXPECT_TRUE(a.body["data"].is_null());
}

// Keys of 32 to 512 bytes are accepted, both ends included. Missing keys and keys outside that
// range are refused without a call to the plane.
TEST_F(ApiKeyAuthTest, KeyLengthBoundsAndHeaderPrecedence) {
  serve();
  struct Case {
    std::string name;
    std::string headers;
    int status;
    // Names the header that won: with 36 bytes in the bearer header and 37 in x-auth-token, "t-36"
    // shows that bearer was used.
    std::string tenant;  // for 200
    // Rows that expect a call each use a different key, because the server and its cache are
    // shared by the whole table and a repeated key could be answered without one.
    bool rpc;            // whether the control plane was asked
  };
  const std::string k32 = key_of(32);
  const std::vector<Case> cases = {
      {"31 bytes", "x-auth-token: " + key_of(31) + "\r\n", 401, "", false},
      {"32 bytes", "x-auth-token: " + key_of(32, 'b') + "\r\n", 200, "t-32", true},
      {"512 bytes", "x-auth-token: " + key_of(512) + "\r\n", 200, "t-512", true},
      {"513 bytes", "x-auth-token: " + key_of(513) + "\r\n", 401, "", false},
      {"no key", "", 401, "", false},
      {"bearer", "authorization: Bearer " + key_of(33, 'a') + "\r\n", 200, "t-33", true},
      {"lower-case scheme is ignored", "authorization: bearer " + key_of(34) + "\r\n", 401, "",
       false},
      {"other scheme falls through",
       "authorization: Basic abc\r\nx-auth-token: " + key_of(35) + "\r\n", 200, "t-35", true},
      {"bearer wins over x-auth-token",
       "authorization: Bearer " + key_of(36) + "\r\nx-auth-token: " + key_of(37) + "\r\n", 200,
       "t-36", true},
      {"x-auth-token wins over x-auth",
       "x-auth-token: " + key_of(38) + "\r\nx-auth: " + key_of(39) + "\r\n", 200, "t-38", true},
      {"x-auth", "x-auth: " + key_of(40) + "\r\n", 200, "t-40", true},
      {"not visible text counts as absent",
       "x-auth-token: " + key_of(41) + "\x80\r\nx-auth: " + key_of(42) + "\r\n", 200, "t-42", true},
      {"unknown key", "x-auth-token: " + key_of(43, 'x') + "\r\n", 401, "", true},
  };
  for (const auto& c : cases) {
    const auto before = verify_calls();
    auto a = get(c.headers);
    if (c.status == 200) {
      EXPECT_EQ(a.status, 200) << c.name << ": " << a.body.dump();
      EXPECT_EQ(a.body["tenant"], c.tenant) << c.name;
    } else {
      // A missing key, a key of the wrong length and an unknown key get the same message, so the
      // answer does not tell them apart.
      expect_refused(a, c.status, "authentication failed");
      EXPECT_EQ(a.body["error"]["code"], "UNAUTHENTICATED") << c.name;
    }
    EXPECT_EQ(verify_calls() - before, c.rpc ? 1u : 0u) << c.name;
  }
  // The administrator flag comes from the verifier.
  EXPECT_EQ(get("x-auth: " + key_of(44, 'a') + "\r\n").body["admin"], true);
  // Both 44-byte keys map to tenant "t-44" and differ only in their fill, so this also shows that
  // the cache does not confuse keys of equal length.
  EXPECT_EQ(get("x-auth: " + key_of(44, 'b') + "\r\n").body["admin"], false);
  // Authentication comes before routing: an unknown path without a key is 401.
  expect_refused(get("", "/nowhere"), 401, "authentication failed");
}

// Calls presented_key() directly, without a server or a control plane, to pin down which header is
// chosen and how its value is trimmed.
TEST(PresentedKey, HeadersTheHttpParserCannotShow) {
  // Checked on a head built in place. Field values lose their surrounding
  // white space in the head, so "Bearer " arrives as "Bearer": another
  // scheme, and the next header is used.
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string key;
  };
  const std::vector<Case> cases = {
      {{{"authorization", "Bearer "}, {"x-auth-token", "valid-looking-key"}}, "valid-looking-key"},
      {{{"authorization", "Bearer \t"}, {"x-auth-token", "k"}}, "k"},
      {{{"authorization", "Bearer  padded  "}}, "padded"},
      {{{"x-auth-token", ""}, {"x-auth", "other"}}, ""},
      {{{"authorization", "Bear"}, {"x-auth", "other"}}, "other"},
  };
  for (const auto& c : cases) {
    // A new head for each row keeps headers from one case out of the next.
    http1::RequestHead head;
    for (const auto& [name, value] : c.headers) head.insert(name, value);
    EXPECT_EQ(api::presented_key(head).expose(), c.key);
  }
}

// The same key sent through three different headers costs one verification, so the cache depends
// on the key and not on how it was sent.
TEST_F(ApiKeyAuthTest, CacheHitsMakeNoCallAndEntriesExpire) {
  serve(/*ttl_seconds=*/30);
  const std::string key = key_of(50);
  ASSERT_EQ(get("x-auth: " + key + "\r\n").status, 200);
  // The padded and the bare key share one entry.
  ASSERT_EQ(get("authorization: Bearer \t " + key + "  \r\n").status, 200);
  ASSERT_EQ(get("x-auth-token: " + key + "\r\n").status, 200);
  EXPECT_EQ(verify_calls(), 1u);
  // At 29 of 30 seconds the entry still answers.
  clock_.advance(std::chrono::seconds(29));
  ASSERT_EQ(get("x-auth: " + key + "\r\n").status, 200);
  EXPECT_EQ(verify_calls(), 1u);
  // Now 31 seconds after verification. The hit at 29 seconds did not renew the entry, or the count
  // would stay at one.
  clock_.advance(std::chrono::seconds(2));  // past the time to live
  ASSERT_EQ(get("x-auth: " + key + "\r\n").status, 200);
  EXPECT_EQ(verify_calls(), 2u);

  // A key that expires before the time to live is cached only until then.
  const std::string soon = key_of(51);
  plane_.set_handler(kVerifyPath, [](const RecordedCall&) {
    control::VerifyApiKeyResponse response;
    response.caller = control::CallerContext{"t-soon", false};
    // Five seconds is well under the 30-second time to live, so the key's own expiry decides: 3
    // seconds later it is still a hit, 6 seconds later it is verified again.
    response.expires_at_unix_seconds = clients::unix_seconds() + 5;
    return Reply::message(encoded(response));
  });
  ASSERT_EQ(get("x-auth: " + soon + "\r\n").status, 200);
  EXPECT_EQ(verify_calls(), 3u);
  clock_.advance(std::chrono::seconds(3));
  ASSERT_EQ(get("x-auth: " + soon + "\r\n").status, 200);
  EXPECT_EQ(verify_calls(), 3u);
  clock_.advance(std::chrono::seconds(3));
  ASSERT_EQ(get("x-auth: " + soon + "\r\n").status, 200);
  EXPECT_EQ(verify_calls(), 4u);
}

// The loop answering a repeated key keeps a copy of its identity; an
// eviction from the shared cache must end that copy too, so the caller the
// key names now is asked for again and answered.
TEST_F(ApiKeyAuthTest, AnEvictedKeyIsVerifiedAgainAndItsNewIdentityUsed) {
  // With room for one entry, verifying a second key is enough to push out the first.
  serve(/*ttl_seconds=*/30, /*rpc_timeout_seconds=*/10, /*cache_entries=*/1);
  const std::string first = key_of(50);
  const std::string second = key_of(52);
  ASSERT_EQ(get("x-auth: " + first + "\r\n").body["tenant"], "t-50");
  ASSERT_EQ(get("x-auth: " + first + "\r\n").body["tenant"], "t-50");
  EXPECT_EQ(verify_calls(), 1u);
  ASSERT_EQ(get("x-auth: " + second + "\r\n").body["tenant"], "t-52");  // evicts the first
  EXPECT_EQ(verify_calls(), 2u);
  // The plane now gives a different identity for the same key. A leftover copy would show as
  // "t-50" with the count still at two.
  plane_.set_handler(kVerifyPath, [](const RecordedCall&) {
    control::VerifyApiKeyResponse response;
    response.caller = control::CallerContext{"t-moved", true};
    return Reply::message(encoded(response));
  });
  const auto again = get("x-auth: " + first + "\r\n");
  EXPECT_EQ(verify_calls(), 3u);
  EXPECT_EQ(again.body["tenant"], "t-moved");
  EXPECT_EQ(again.body["admin"], true);
  // The new identity is cached in its turn, so the count stays at three.
  ASSERT_EQ(get("x-auth: " + first + "\r\n").body["tenant"], "t-moved");
  EXPECT_EQ(verify_calls(), 3u);
}

TEST_F(ApiKeyAuthTest, RefusedIdentitiesAreNotCached) {
  serve();
  struct Case {
    std::string name;
    // A function and not a value, so the response is built while the call is being answered and an
    // expiry of "now" is current at that moment.
    std::function<control::VerifyApiKeyResponse()> response;
  };
  const std::vector<Case> cases = {
      {"no caller", [] { return control::VerifyApiKeyResponse{}; }},
      {"empty tenant",
       [] {
         control::VerifyApiKeyResponse r;
         r.caller = control::CallerContext{"", true};
         return r;
       }},
      {"expires this second",
       [] {
         control::VerifyApiKeyResponse r;
         r.caller = control::CallerContext{"t", false};
         // An expiry equal to the current second already counts as expired.
         r.expires_at_unix_seconds = clients::unix_seconds();
         return r;
       }},
      {"expired",
       [] {
         control::VerifyApiKeyResponse r;
         r.caller = control::CallerContext{"t", false};
         r.expires_at_unix_seconds = 1;
         return r;
       }},
  };
  const std::string key = key_of(60);
  for (const auto& c : cases) {
    // The handler captures its own copy, because it stays installed on the plane after this loop
    // and its table are gone.
    auto make = c.response;
    plane_.set_handler(kVerifyPath,
                       [make](const RecordedCall&) { return Reply::message(encoded(make())); });
    const auto before = verify_calls();
    expect_refused(get("x-auth: " + key + "\r\n"), 401, "authentication failed");
    expect_refused(get("x-auth: " + key + "\r\n"), 401, "authentication failed");
    // One key serves all rows and is sent twice in each. Had any refusal been cached, fewer than
    // two calls would be counted.
    EXPECT_EQ(verify_calls() - before, 2u) << c.name << ": a refusal is never cached";
  }
}

// Timeouts and unavailability answer 503, while the other failures in the table answer 401.
TEST_F(ApiKeyAuthTest, VerifierFailuresAnswer503Or401WithoutTheirMessage) {
  serve(30, /*rpc_timeout_seconds=*/1);
  struct Case {
    Reply reply;
    int status;
    std::string message;
  };
  auto slow = Reply::message(encoded(control::VerifyApiKeyResponse{}));
  // Three seconds outlasts the one-second call timeout set above. The delayed response names no
  // caller and would give 401 if it arrived, so 503 shows that the timeout ended the call.
  slow.delay = std::chrono::milliseconds(3000);
  const std::vector<Case> cases = {
      {slow, 503, "authentication service unavailable"},
      {Reply::failure(4, "inner deadline text"), 503, "authentication service unavailable"},
      {Reply::failure(14, "inner unavailable text"), 503, "authentication service unavailable"},
      {Reply::failure(16, "inner revoked text"), 401, "authentication failed"},
      {Reply::failure(7, "inner denied text"), 401, "authentication failed"},
      {Reply::failure(13, "inner internal text"), 401, "authentication failed"},
  };
  const std::string key = key_of(70);
  for (const auto& c : cases) {
    // The queued reply is used for the next call in place of the default handler, which would
    // accept this key. Reusing the key works because failures are not cached.
    plane_.enqueue(kVerifyPath, c.reply);
    auto a = get("x-auth: " + key + "\r\n");
    expect_refused(a, c.status, c.message);
    // Every failure text above contains "inner", so finding that word would mean the plane's
    // message had reached the client.
    EXPECT_EQ(a.body.dump().find("inner"), std::string::npos) << a.body.dump();
  }
  // An unreachable control plane is unavailable too.
  plane_.stop();
  expect_refused(get("x-auth: " + key + "\r\n"), 503, "authentication service unavailable");
}

TEST_F(ApiKeyAuthTest, VerificationRunsInTheRequestTraceAndTheKeyIsNeverShown) {
  serve();
  // 47 bytes with no 'x', so the key is accepted, and its prefix is easy to search for.
  const std::string key = "secret-" + key_of(40, 's');
  auto a = get("x-auth: " + key +
               "\r\nx-request-id: r-1\r\n"
               "traceparent: 00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01\r\n");
  ASSERT_EQ(a.status, 200);
  auto calls = plane_.calls(kVerifyPath);
  ASSERT_EQ(calls.size(), 1u);
  auto request = proto::decode<control::VerifyApiKeyRequest>(calls[0].request);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->api_key, key);
  const auto traceparent = calls[0].find("traceparent");
  ASSERT_TRUE(traceparent);
  // Skips the version and its dash to compare the 32-digit trace id. The span id after it is left
  // out, since the outgoing call may have a span of its own.
  EXPECT_EQ(traceparent->substr(3, 32), "4bf92f3577b34da6a3ce929d0e0e4736");

  get("x-auth: " + key + "x\r\n");  // refused
  get("authorization: Bearer " + key + "\r\n", "/nowhere");
  // Waits for a completed request to appear in the log first; searching an empty log for the key
  // would pass without proving anything.
  ASSERT_TRUE(
      eventually([&] { return sink_->text().find("API request completed") != std::string::npos; }));
  EXPECT_EQ(sink_->text().find("secret-"), std::string::npos) << sink_->text();
  // Covers the accepted, the refused and the unrouted request, heads as well as bodies.
  EXPECT_EQ(responses_.find("secret-"), std::string::npos) << responses_;
}

}  // namespace
}  // namespace qor::apiserver::testing
