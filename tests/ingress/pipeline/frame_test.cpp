/*
 * Checks the work done around one ingress request: reading its processing deadline, settling its
 * request id, counting it, and writing access and audit events. Nearly all checks call functions
 * directly on hand-built header fields or request heads, with no server running. Deadline tests
 * read the clock once and pass that instant in, so expected deadlines can be compared exactly.
 * Event tests swap the process-wide log subscriber for one that writes into a capturing sink and
 * put the previous one back afterwards. There, close_request is the joining point: one call
 * updates the metrics and decides which events are logged.
 */
#include "ingress/pipeline/frame.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "observability/logging.hpp"
#include "observability/trace.hpp"
#include "tests/ingress/pipeline/request.hpp"
#include "tests/ingress/routing/processing_deadline_peer.hpp"
#include "tests/observability/subscriber_peer.hpp"

namespace qor::ingress::pipeline {
namespace {

using testing::connect;
using testing::get;
using Clock = ProcessingDeadline::Clock;

TEST(ProcessingDeadlineTest, HeaderTable) {
  // Too small, too large and unparsable values share this message; only a repeated header has an
  // error of its own.
  const std::string range = "processing timeout must be 1 through 86400000 milliseconds";
  struct Case {
    std::vector<std::string> values;  // one entry per header field
    std::optional<std::int64_t> ms;   // expected timeout; nullopt: error
    std::string error;
  };
  // No header gives the default of 300000 ms, and both ends of the range are accepted. A leading
  // plus sign is allowed, but not on its own. 18446744073709551616 is 2^64, one more than an
  // unsigned 64-bit integer holds, so a number that overflows must also end in the range error.
  const std::vector<Case> cases = {
      {{}, 300'000, ""},
      {{"250"}, 250, ""},
      {{"+250"}, 250, ""},
      {{"1"}, 1, ""},
      {{"86400000"}, 86'400'000, ""},
      {{"0"}, std::nullopt, range},
      {{"86400001"}, std::nullopt, range},
      {{"-5"}, std::nullopt, range},
      {{"+"}, std::nullopt, range},
      {{"5ms"}, std::nullopt, range},
      {{"1 0"}, std::nullopt, range},
      {{"18446744073709551616"}, std::nullopt, range},
      {{"12\x80"}, std::nullopt, range},
      {{"100", "100"}, std::nullopt, "processing timeout must occur once"},
  };
  const auto now = Clock::now();
  for (const auto& c : cases) {
    Fields f;
    // Inserting keeps an earlier field of the same name, so {"100", "100"} really yields two
    // header fields. They are refused even though their values agree.
    for (const auto& v : c.values) f.insert(ProcessingDeadline::kHeader, v);
    auto got = ProcessingDeadline::from_headers(f, now);
    // The absent case has no values, and front() on an empty vector is undefined, hence the check
    // first.
    const std::string label = c.values.empty() ? "(absent)" : c.values.front();
    if (c.ms) {
      ASSERT_TRUE(got) << label;
      // Equality is exact because the deadline is computed from the same `now` that is subtracted
      // here; a second clock reading inside the parser would break it.
      EXPECT_EQ(got->instant() - now, std::chrono::milliseconds(*c.ms)) << label;
      EXPECT_EQ(got->state(), ProcessingDeadline::State::Prepared);
    } else {
      ASSERT_FALSE(got) << label;
      EXPECT_EQ(got.error(), c.error) << label;
    }
  }
}

// The state setters are called on const objects: the state belongs to the copies jointly, not to
// one object. Each change below is made through one copy and read through the other, in both
// directions.
TEST(ProcessingDeadlineTest, CopiesShareTheirState) {
  const ProcessingDeadline a;
  const ProcessingDeadline b = a;
  b.waiting_resume();
  EXPECT_EQ(a.state(), ProcessingDeadline::State::WaitingResume);
  a.prepared();
  EXPECT_EQ(b.state(), ProcessingDeadline::State::Prepared);
  b.forwarded();
  EXPECT_TRUE(a.is_forwarded());
  // A default-made deadline starts with a state of its own, so forwarding the pair above must not
  // show here.
  const ProcessingDeadline fresh;
  EXPECT_FALSE(fresh.is_forwarded());

  // A deadline made unshared keeps its state alone until it is copied (by
  // construction or assignment) or shared; from then on as above, the state
  // it had carried over.
  const auto now = Clock::now();
  // Way 0 copies by assignment, way 1 calls share() first and then assigns, way 2 copies by
  // construction.
  for (int way = 0; way < 3; ++way) {
    auto made = ProcessingDeadline::unshared_from_header_value(1, "250", now);
    ASSERT_TRUE(made.has_value());
    const ProcessingDeadline& own = *made;
    EXPECT_EQ(own.instant(), now + std::chrono::milliseconds(250));
    // Set before any copy exists, so that a copy which began with a fresh state instead of the
    // carried one would fail the check further down.
    own.waiting_resume();
    EXPECT_EQ(own.state(), ProcessingDeadline::State::WaitingResume);
    ProcessingDeadline other;
    if (way == 0) other = own;
    if (way == 1) {
      own.share();
      other = own;
    }
    // In ways 0 and 1 this is a copy of a copy, so the sharing has to hold across two steps; in
    // way 2 it is taken straight from `own`, and `other` plays no part.
    const ProcessingDeadline copy = way == 2 ? ProcessingDeadline(own) : other;
    EXPECT_TRUE(routing::ProcessingDeadlinePeer::share_state(own, copy)) << way;
    EXPECT_EQ(copy.instant(), own.instant());
    EXPECT_EQ(copy.state(), ProcessingDeadline::State::WaitingResume) << way;
    // Equal states could also come from two separate values that happen to match. A change through
    // the copy that shows in `own` rules that out.
    copy.forwarded();
    EXPECT_TRUE(own.is_forwarded()) << way;
  }
  // Moving it keeps it alone; its refusals are the shared form's.
  auto alone = ProcessingDeadline::unshared_from_header_value(0, "", now);
  // The first argument is the number of header fields found: 0 is an absent header, accepted with
  // an empty value, and 2 is a repeated one, refused whatever the value is.
  ASSERT_TRUE(alone.has_value());
  alone->forwarded();
  const ProcessingDeadline moved = std::move(*alone);
  EXPECT_TRUE(moved.is_forwarded());
  EXPECT_EQ(ProcessingDeadline::unshared_from_header_value(2, "5", now).error(),
            ProcessingDeadline::from_header_value(2, "5", now).error());
  EXPECT_EQ(ProcessingDeadline::unshared_from_header_value(1, "0", now).error(),
            ProcessingDeadline::from_header_value(1, "0", now).error());
}

// The starting instant lies one second before the largest time point. Adding the default 300 s or
// the longest allowed 86400 s would overflow the clock's signed count, so the sum has to stop at
// max() instead of wrapping into the past.
TEST(ProcessingDeadlineTest, SaturatesAtTheEndOfTheClock) {
  const auto late = Clock::time_point::max() - std::chrono::seconds(1);
  Fields none;
  auto absent = ProcessingDeadline::from_headers(none, late);
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->instant(), Clock::time_point::max());
  Fields set;
  set.insert(ProcessingDeadline::kHeader, "86400000");
  auto given = ProcessingDeadline::from_headers(set, late);
  ASSERT_TRUE(given);
  EXPECT_EQ(given->instant(), Clock::time_point::max());
}

// begin_request changes the fields it is given: it removes the deadline header and writes the
// chosen id to x-request-id. The caller learns the timeout from the returned start, since the
// header is gone afterwards.
TEST(FrameStartTest, DeadlineHeaderIsConsumed) {
  const auto now = Clock::now();
  Fields set;
  set.insert(ProcessingDeadline::kHeader, "1500");
  set.insert("x-qor-request-id", "r-9");
  auto start = begin_request(set, now);
  ASSERT_TRUE(start);
  EXPECT_TRUE(start->client_deadline);
  EXPECT_EQ(start->deadline.instant() - now, std::chrono::milliseconds(1500));
  EXPECT_EQ(start->request_id, "r-9");
  EXPECT_EQ(set.find(ProcessingDeadline::kHeader), set.end());
  EXPECT_EQ(header_string(set, "x-request-id"), "r-9");

  Fields unset;
  auto plain_start = begin_request(unset, now);
  ASSERT_TRUE(plain_start);
  // The deadline is set in either case, so this flag is what tells a client's own timeout from the
  // 300 s default.
  EXPECT_FALSE(plain_start->client_deadline);
  EXPECT_EQ(plain_start->deadline.instant() - now, std::chrono::seconds(300));

  // A refused header stops the frame before the request gets an id.
  Fields bad;
  bad.insert(ProcessingDeadline::kHeader, "0");
  auto refused = begin_request(bad, now);
  ASSERT_FALSE(refused);
  EXPECT_EQ(bad.find("x-request-id"), bad.end());
}

// In these cases the answer is true only with both flags set, the deadline forwarded and a status
// other than 101. The false cases around the true one take these conditions away in turn.
TEST(FrameStartTest, BodyBoundByTheClientsDeadline) {
  const ProcessingDeadline d;
  EXPECT_FALSE(bounds_body_by_deadline(true, true, d, 200));  // not forwarded
  d.forwarded();
  EXPECT_TRUE(bounds_body_by_deadline(true, true, d, 200));
  // Status 101 switches protocols, so no ordinary response body follows that a deadline could
  // bound.
  EXPECT_FALSE(bounds_body_by_deadline(true, true, d, 101));
  EXPECT_FALSE(bounds_body_by_deadline(false, true, d, 200));
  EXPECT_FALSE(bounds_body_by_deadline(true, false, d, 504));
}

// The id is taken from x-qor-request-id first, then from x-request-id, and is generated if neither
// is usable. Whatever the source, the result is returned without surrounding blanks.
TEST(RequestIdTest, Sources) {
  Fields both;
  both.insert("x-qor-request-id", "abc");
  both.insert("x-request-id", "def");
  EXPECT_EQ(ensure_request_id(both), "abc");
  EXPECT_EQ(header_string(both, "x-request-id"), "abc");
  // header_string reads just the first value, so the count is needed to show that "def" was
  // replaced and not merely pushed behind "abc".
  EXPECT_EQ(std::distance(both.equal_range("x-request-id").first,
                          both.equal_range("x-request-id").second),
            1);
  EXPECT_EQ(header_string(both, "x-qor-request-id"), "abc");

  Fields only_standard;
  only_standard.insert("x-request-id", "  def  ");
  EXPECT_EQ(ensure_request_id(only_standard), "def");

  Fields unusable;
  // The byte 0x80 is not visible ASCII. Such a value counts as no id, and the search goes on to
  // the next header instead of failing the request.
  unusable.insert("x-qor-request-id", "bad\x80");
  unusable.insert("x-request-id", "ok-id");
  EXPECT_EQ(ensure_request_id(unusable), "ok-id");

  Fields none;
  const std::string id = ensure_request_id(none);
  // A random UUID in text form has groups of 8, 4, 4, 4 and 12 digits with four hyphens, 36
  // characters in all. The version digit opens the third group, at index 8+1+4+1 = 14.
  EXPECT_EQ(id.size(), 36U);
  EXPECT_EQ(id[14], '4');
  EXPECT_EQ(header_string(none, "x-request-id"), id);
}

// A value with bytes outside visible ASCII, here the UTF-8 form of an accented letter, reads as
// empty, just like a missing header. A caller cannot tell the two apart from the result.
TEST(HeaderStringTest, FirstValueTrimmedAndVisible) {
  Fields f;
  f.insert("x-a", "\t v \t");
  f.insert("x-a", "second");
  f.insert("x-b", "caf\xc3\xa9");
  EXPECT_EQ(header_string(f, "x-a"), "v");
  EXPECT_EQ(header_string(f, "x-b"), "");
  EXPECT_EQ(header_string(f, "x-missing"), "");
}

TEST(RequestMetricsTest, BucketsClassesAndOverflow) {
  IngressRequestMetrics m;
  // Upper bounds belong to their bucket: 1000 us lands in bucket 0 and 1001 us in bucket 1.
  m.observe(200, 1000);         // first bucket, bound included
  m.observe(204, 1001);         // second bucket
  m.observe(302, 1500);         // second bucket
  m.observe(404, 120'000'000);  // last bucket
  m.observe(503, 120'000'001);  // no bucket
  m.observe(101, 0);            // other class
  m.observe(600, 5);            // other class
  const auto s = m.snapshot();
  EXPECT_EQ(s.total, 7U);
  // Buckets are not cumulative. This one holds the latencies 1000, 0 and 5; with 2 in the second,
  // 1 in the last and 1 above 120 s, that makes the total of 7.
  EXPECT_EQ(s.buckets[0], 3U);
  EXPECT_EQ(s.buckets[1], 2U);
  EXPECT_EQ(s.buckets[15], 1U);
  EXPECT_EQ(s.over_120s, 1U);
  EXPECT_EQ(s.class_2xx, 2U);
  EXPECT_EQ(s.class_3xx, 1U);
  EXPECT_EQ(s.class_4xx, 1U);
  EXPECT_EQ(s.class_5xx, 1U);
  EXPECT_EQ(s.class_other, 2U);
  // The request above the last bucket still adds its full latency to the sum.
  EXPECT_EQ(s.latency_sum_us, 1000U + 1001 + 1500 + 120'000'000 + 120'000'001 + 5);
  {
    // The guard enters when made and leaves at the end of its scope. The seven observe calls
    // before it do not touch the in-flight count, so it reads exactly 1 here.
    InFlightGuard g(m);
    EXPECT_EQ(m.snapshot().in_flight, 1U);
  }
  EXPECT_EQ(m.snapshot().in_flight, 0U);
}

// Threads count into shards of their own; the snapshot sums them, also
// while they count, and requests that leave on another thread than they
// entered on still net to nothing in flight. More threads than owned shards,
// so the rest share one; and rounds of new threads, which take over the
// shards of the ended ones and go on from their counts, some joining one
// after another while others count.
TEST(RequestMetricsTest, CountsFromManyThreadsSumUp) {
  IngressRequestMetrics m;
  constexpr int kThreads = 40;
  constexpr int kEach = 20000;
  constexpr int kRounds = 4;
  // One round is 40 * 20000 = 800000 requests, four rounds 3200000. The cast keeps the arithmetic
  // in the 64-bit type of the counters.
  constexpr auto kRound = static_cast<std::uint64_t>(kThreads) * kEach;
  constexpr auto kAll = kRound * kRounds;
  std::atomic<bool> counting{true};
  // Keep the checks non-fatal while this thread runs: a fatal one would return before the join,
  // and destroying a joinable std::thread terminates the process.
  std::thread reader([&] {
    std::uint64_t last = 0;
    while (counting.load()) {
      const auto s = m.snapshot();
      // A sum that saw a leave but missed its enter could wrap to a huge number; this bound would
      // catch it.
      EXPECT_LE(s.in_flight, kAll);
      EXPECT_LE(s.total, kAll);
      EXPECT_GE(s.total, last);  // a count never goes back
      last = s.total;
    }
  });
  // Threads that count together start together (at `start`), so that they
  // overlap.
  const auto count = [&](int t, std::latch* start) {
    // Null means the thread counts at once, without waiting for the others.
    if (start != nullptr) start->arrive_and_wait();
    for (int i = 0; i < kEach; ++i) {
      m.enter();
      m.observe(t % 2 == 0 ? 200 : 404, 1500);
      // The odd threads' requests leave later, on this test's thread.
      if (t % 2 == 0) m.leave();
    }
  };
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::thread> threads;
    // Even rounds start 40 threads together, odd rounds 20. The latch must be made for exactly the
    // threads that arrive at it, or they would wait forever.
    const int together = round % 2 == 0 ? kThreads : kThreads / 2;
    std::latch start(together);
    for (int t = 0; t < together; ++t) threads.emplace_back(count, t, &start);
    // In odd rounds the other half join one after another meanwhile.
    for (int t = together; t < kThreads; ++t) std::thread(count, t, nullptr).join();
    for (auto& t : threads) t.join();
    const auto done = kRound * static_cast<std::uint64_t>(round + 1);
    // The 20 odd-numbered threads entered 20000 requests each and left none, so 400000 remain. The
    // number is exact because the counting threads of this round have been joined.
    EXPECT_EQ(m.snapshot().in_flight, kRound / 2) << "round " << round;
    for (std::uint64_t i = 0; i < kRound / 2; ++i) m.leave();
    const auto s = m.snapshot();
    EXPECT_EQ(s.total, done) << "round " << round;
    EXPECT_EQ(s.class_2xx, done / 2);
    EXPECT_EQ(s.class_4xx, done / 2);
    EXPECT_EQ(s.buckets[1], done);
    EXPECT_EQ(s.latency_sum_us, done * 1500);
    EXPECT_EQ(s.in_flight, 0U);
  }
  // The reader loops until this is cleared, so it has to come before the join.
  counting = false;
  reader.join();
}

// A request is logged if its status is outside 200 to 299 or if it took at least 100000 us. A 200
// after 99999 us stays silent, while a 404 is logged even at 0 us.
TEST(AccessLogRuleTest, StatusAndLatency) {
  EXPECT_FALSE(should_log_access(200, 99'999));
  EXPECT_TRUE(should_log_access(200, 100'000));
  EXPECT_FALSE(should_log_access(299, 0));
  EXPECT_TRUE(should_log_access(404, 0));
  EXPECT_TRUE(should_log_access(101, 0));
  EXPECT_TRUE(should_log_access(300, 0));
}

TEST(AccessFieldsTest, Table) {
  RouteSettings s;
  // /app is both a static prefix here and a proxy route below, which lets the table show that the
  // proxy route wins.
  s.static_routes = *config::parse_static_routes("exact:/,prefix:/api/environment,prefix:/app");
  s.proxy_routes = *config::parse_proxy_routes(
      R"([{"name":"docs","path_prefix":"/docs","upstream":"http://docs:1"},
          {"name":"app","path_prefix":"/app","upstream":"http://app:1"}])");
  s.port_host_domain = "apps";
  struct Case {
    RequestHead head;
    AccessFields expected;
    std::string route;
  };
  // An empty route means the span route is not checked for that row. On CONNECT the access kind
  // comes from a header, trimmed, with port-forwarding as the default; "direct" and the unknown
  // "udp" both become invalid-connect but keep their target. Port 0 is no valid target, so neither
  // environment nor port is recorded.
  const std::vector<Case> cases = {
      {get("/x", {{"host", "e1-8080.apps"}}),
       {"e1", "port-forwarding", 8080},
       "/{environment}/{port}/*"},
      {get("/docs/a"), {"", "reverse-proxy", 0}, "/application/*"},
      {get("/app/x"), {"", "reverse-proxy", 0}, "/application/*"},  // before control plane
      {get("/api/environment/v1/x"), {"", "control-plane", 0}, ""},
      {get("/direct/e2/healthz"), {"e2", "direct", 50090}, ""},
      {get("/tunnel/e3/9000/x"), {"e3", "tunnel", 9000}, "/tunnel/*"},
      {get("/e4/81/y"), {"e4", "port-forwarding", 81}, "/{environment}/{port}/*"},
      {get("/nothing"), {"", "unmatched", 0}, ""},
      {connect("env-1:22"), {"env-1", "port-forwarding", 22}, ""},
      {connect("env-1:22", {{"x-qor-access-kind", " ssh "}}), {"env-1", "ssh", 22}, ""},
      {connect("env-1:22", {{"x-qor-access-kind", "tunnel"}}),
       {"env-1", "tunnel", 22},
       "/tunnel/*"},
      {connect("env-1:22", {{"x-qor-access-kind", "direct"}}),
       {"env-1", "invalid-connect", 22},
       ""},
      {connect("env-1:22", {{"x-qor-access-kind", "udp"}}), {"env-1", "invalid-connect", 22}, ""},
      {connect("env-1:0"), {"", "port-forwarding", 0}, ""},
  };
  for (const auto& c : cases) {
    const auto got = access_fields(s, c.head);
    EXPECT_EQ(got, c.expected) << c.head.target();
    if (!c.route.empty()) {
      EXPECT_EQ(span_route(s, c.head, got), c.route) << c.head.target();
    }
  }
  // Checked apart from the table because the expected route is computed from the path left after
  // /direct/e2, not written out.
  const auto direct = get("/direct/e2/healthz");
  EXPECT_EQ(span_route(s, direct, access_fields(s, direct)),
            observability::trace::http_route("/healthz"));
}

// ---- access and audit events ----

class CaptureSink final : public observability::logging::Sink {
 public:
  void write(std::string_view record) override {
    std::lock_guard lock(mutex_);
    // The view is copied into a string of its own, since the sink keeps the line beyond this call.
    lines_.emplace_back(record);
  }
  // Returns a copy made under the lock, so a test can search it while further records arrive.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

class EventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears settings inherited from the shell that runs the tests, which could otherwise alter
    // what is logged or where; JSON is then chosen because the tests match its exact text.
    for (const char* name : {"QOR_LOG_FORMAT", "QOR_LOG", "QOR_DATA_PLANE_LOG_DIR", "NO_COLOR",
                             "QOR_DATA_PLANE_LOG_STDOUT"}) {
      ::unsetenv(name);
    }
    ::setenv("QOR_LOG_FORMAT", "json", 1);
    auto built = observability::logging::build("qor-test", true, sink_);
    ASSERT_TRUE(built) << built.error().display();
    // Held in the fixture so that the guard lives as long as the test logs.
    guard_ = std::move(built->guard);
    previous_ = observability::logging::SubscriberPeer::replace_global(built->subscriber);
  }
  void TearDown() override {
    // Runs before the fixture's members are destroyed, so later tests do not log through this
    // test's subscriber.
    observability::logging::SubscriberPeer::replace_global(previous_);
    ::unsetenv("QOR_LOG_FORMAT");
  }

  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  std::shared_ptr<observability::logging::Subscriber> previous_;
  observability::logging::LoggingGuard guard_;
};

// The final true marks the connection as TLS; it appears in the access event as ingress_security.
RequestRecord record() {
  return {"req-1", "GET", "/e1/80/x", {"e1", "port-forwarding", 80}, "[::1]:5050", true};
}

TEST_F(EventsTest, AccessAndAuditFieldsInOrder) {
  IngressRequestMetrics m;
  close_request(m, record(), 200, 99'999);  // nothing logged
  close_request(m, record(), 200, 100'000);
  close_request(m, record(), 403, 10);
  auto lines = sink_->lines();
  // Three requests give three lines, but not one each: the fast 200 writes none, the slow 200 one,
  // and the 403 both an access and an audit event.
  ASSERT_EQ(lines.size(), 3U);
  // Matching one unbroken piece of text pins the order of the fields, and its closing brace shows
  // that none follows the duration.
  EXPECT_NE(lines[0].find(
                R"("fields":{"message":"Ingress access","event":"request","request_id":"req-1",)"
                R"("peer":"[::1]:5050","method":"GET","path":"/e1/80/x","ingress_security":"tls",)"
                R"("access_kind":"port-forwarding","instance_id":"e1","target_port":80,)"
                R"("status":200,"duration_us":100000})"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find(R"("target":"qor_access")"), std::string::npos);
  EXPECT_NE(lines[0].find(R"("level":"INFO")"), std::string::npos);
  EXPECT_NE(lines[1].find(R"("status":403,"duration_us":10})"), std::string::npos) << lines[1];
  EXPECT_NE(
      lines[2].find(R"("fields":{"message":"Ingress authorization denied","event":"authorization",)"
                    R"("decision":"deny","request_id":"req-1","peer":"[::1]:5050","method":"GET",)"
                    R"("path":"/e1/80/x","access_kind":"port-forwarding","instance_id":"e1",)"
                    R"("target_port":80,"status":403})"),
      std::string::npos)
      << lines[2];
  EXPECT_NE(lines[2].find(R"("target":"qor_audit")"), std::string::npos);
  EXPECT_NE(lines[2].find(R"("level":"WARN")"), std::string::npos);
  // The metrics count the request that was not logged, too.
  EXPECT_EQ(m.snapshot().total, 3U);

  log_ingress_denied("10.0.0.9:4000");
  EXPECT_NE(sink_->lines().back().find(
                R"("fields":{"message":"Ingress ingress denied","event":"ingress_acl",)"
                R"("decision":"deny","peer":"10.0.0.9:4000",)"
                R"("reason":"source_outside_allowed_cidrs"},"target":"qor_audit")"),
            std::string::npos)
      << sink_->lines().back();
  log_tls_handshake_denied("[::1]:1", "wrong version number");
  EXPECT_NE(sink_->lines().back().find(
                R"("fields":{"message":"Ingress TLS handshake denied","event":"tls_handshake",)"
                R"("decision":"deny","peer":"[::1]:1","error":"wrong version number"})"),
            std::string::npos)
      << sink_->lines().back();

  auto plain_record = record();
  plain_record.tls = false;
  log_access(plain_record, 500, 1);
  EXPECT_NE(sink_->lines().back().find(R"("ingress_security":"plaintext")"), std::string::npos);
}

}  // namespace
}  // namespace qor::ingress::pipeline
