// Tracing: route templates, W3C propagation, sampling, and export to a real
// OTLP/HTTP receiver on loopback.

#include "observability/trace.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "observability/logging.hpp"
#include "observability/otlp.hpp"
#include "observability/trace_sdk.hpp"
#include "testing/otlp/otlp_receiver.hpp"
#include "tests/observability/helpers.hpp"
#include "tests/observability/subscriber_peer.hpp"

namespace qor::observability::trace {
namespace {

using observability::testing::CaptureSink;
using observability::testing::CleanEnv;
using Headers = std::map<std::string, std::string, std::less<>>;
namespace otlp = opentelemetry::proto::trace::v1;

// The flags 01 make this a sampled parent. The tests cut traceparents by position: after the
// two-digit version and a dash, the 32-digit trace id starts at offset 3 and the 16-digit span id
// at offset 36. Several tests repeat these ids as literals, so a change here has to be made there
// too.
constexpr std::string_view kParent = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";

// Protobuf carries ids as raw bytes; this gives the lowercase form a traceparent uses, so the two
// can be compared. Reading the bytes as unsigned char keeps values from 0x80 up from becoming
// negative indexes.
std::string hex(const std::string& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    // The high half goes first: 0xb7 gives 11, then 7, so "b7".
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// The sorted map makes comparisons independent of the order in which attributes were sent. A value
// that is not a string reads as empty, and a repeated key keeps its last value.
std::map<std::string, std::string> attributes(const otlp::Span& span) {
  std::map<std::string, std::string> out;
  for (const auto& kv : span.attributes()) out[kv.key()] = kv.value().string_value();
  return out;
}

// The table fixes the edges of the matching: the query is cut off, case matters, and a path with
// no template becomes "/unmatched". An empty id is refused under environments and snapshots but
// accepted under /api/agent/, so the two groups cannot share one rule for it.
TEST(HttpRoute, MapsPathsToFixedTemplates) {
  const std::pair<std::string, std::string> cases[] = {
      {"/healthz?probe=1", "/healthz"},
      {"/api/environment/v1/environments", "/api/environment/v1/environments"},
      {"/global-scheduler/node/localschedulingstatus",
       "/global-scheduler/node/localschedulingstatus"},
      {"/api/environment/v1/environments/e1/pause?x=1",
       "/api/environment/v1/environments/{id}/pause"},
      {"/api/environment/v1/environments/e1/", "/api/environment/v1/environments/{id}"},
      {"/api/environment/v1/environments/e1", "/api/environment/v1/environments/{id}"},
      {"/api/environment/v1/environments/e1/snapshots",
       "/api/environment/v1/environments/{id}/snapshots"},
      {"/api/environment/v1/environments//pause", "/unmatched"},
      {"/api/environment/v1/environments/e1/exec/pty", "/unmatched"},
      {"/api/environment/e1/exec/upload/status", "/api/environment/{id}/exec/upload/status"},
      {"/api/environment/e1", "/api/environment/{id}"},
      {"/api/environment//exec/pty", "/unmatched"},
      {"/api/agent/", "/api/agent/{id}"},
      {"/api/agent//invoke", "/api/agent/{id}/invoke"},
      {"/api/agent/a1/files/download", "/api/agent/{id}/files/download"},
      {"/api/agent/a1/files", "/unmatched"},
      {"/api/admin/v1/keys/k1", "/api/admin/v1/keys/{id}"},
      {"/api/admin/v1/keys/k1/x", "/unmatched"},
      {"/api/environment/v1/snapshots/s1", "/api/environment/v1/snapshots/{id}"},
      {"/api/environment/v1/snapshots/", "/unmatched"},
      {"/readyz", "/unmatched"},
      {"/api/instances", "/unmatched"},
      {"/HEALTHZ", "/unmatched"},
      {"", "/unmatched"},
  };
  for (const auto& [path, route] : cases) EXPECT_EQ(http_route(path), route) << path;
}

// Sampling follows the lowest flag bit, so 02 is valid but unsampled, while 09 is refused in
// version 00 although that bit is set. Extra fields after the flags are accepted for version 01
// and refused for 00. Version ff, all-zero ids, uppercase digits and a 15-digit span id are
// refused too.
TEST(Propagation, ExtractAcceptsOnlyWellFormedTraceparents) {
  struct Case {
    std::string traceparent;
    bool valid;
    bool sampled;
  } cases[] = {
      {std::string(kParent), true, true},
      {"00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-00", true, false},
      {"00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-02", true, false},
      {"01-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01-extra", true, true},
      {"00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01-extra", false, false},
      {"00-0AF7651916CD43DD8448EB211C80319C-b7ad6b7169203331-01", false, false},
      {"ff-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01", false, false},
      {"00-00000000000000000000000000000000-b7ad6b7169203331-01", false, false},
      {"00-0af7651916cd43dd8448eb211c80319c-0000000000000000-01", false, false},
      {"00-0af7651916cd43dd8448eb211c80319c-b7ad6b716920333-01", false, false},
      {"00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-09", false, false},
      {"garbage", false, false},
  };
  for (const auto& c : cases) {
    auto ctx = extract(c.traceparent, std::nullopt);
    EXPECT_EQ(ctx.has_value(), c.valid) << c.traceparent;
    // The sampled column counts just for accepted rows; in refused rows its value is never
    // compared.
    if (ctx) {
      EXPECT_EQ(ctx->sampled(), c.sampled) << c.traceparent;
      EXPECT_TRUE(ctx->remote);
    }
  }
}

// The parent is 55 characters long, so 457 spaces bring it to exactly 512. That it is still
// accepted also shows that trailing spaces do not spoil a traceparent.
TEST(Propagation, OverlongValuesAreIgnoredAndBadTracestateIsDropped) {
  std::string padded = std::string(kParent) + std::string(512 - kParent.size(), ' ');
  EXPECT_TRUE(extract(padded, std::nullopt)) << "512 bytes are accepted";
  EXPECT_FALSE(extract(padded + " ", std::nullopt)) << "513 bytes are ignored";

  // The space after the comma is removed, and a key containing @ is kept. In the three cases after
  // this one a bad tracestate costs just itself: the context must still come back, or the
  // dereference would be invalid.
  EXPECT_EQ(extract(kParent, "vendor=a, other@sys=b")->trace_state, "vendor=a,other@sys=b");
  EXPECT_EQ(extract(kParent, "Vendor=a")->trace_state, "");
  EXPECT_EQ(extract(kParent, "vendor")->trace_state, "");
  // The header is 602 characters long, well formed except for its length.
  EXPECT_EQ(extract(kParent, "v=" + std::string(600, 'a'))->trace_state, "");
}

TEST(Propagation, InjectWritesValidContextsOnly) {
  Headers headers{{"traceparent", "old"}};
  MapCarrier carrier(headers);
  // A default SpanContext has no valid ids. The old header must survive untouched, neither
  // overwritten nor removed.
  inject_context(SpanContext{}, carrier);
  EXPECT_EQ(headers, (Headers{{"traceparent", "old"}})) << "an invalid context writes nothing";

  auto ctx = *extract(kParent, "k=v");
  inject_context(ctx, carrier);
  EXPECT_EQ(headers, (Headers{{"traceparent", std::string(kParent)}, {"tracestate", "k=v"}}));

  ctx.trace_state.clear();
  // A second, empty map is needed here, because the first still holds "k=v" and could not show
  // that the empty value was really written.
  Headers fresh;
  MapCarrier fresh_carrier(fresh);
  inject_context(ctx, fresh_carrier);
  EXPECT_EQ(fresh.at("tracestate"), "") << "an empty tracestate is still written";
}

// Both ids have zeros in their first eight bytes, so the results can differ by the last eight
// alone. Halved, those are 1 for low and the largest 63-bit number for high: ratio 0 refuses even
// the small one, ratio 1 takes even the largest, and 0.5 separates them.
TEST(Sampling, RatioUsesTheLowTraceIdBitsAndChildrenFollowTheirParent) {
  std::array<std::uint8_t, 16> low{}, high{};
  low[15] = 2;  // (low bytes >> 1) == 1
  for (std::size_t i = 8; i < 16; ++i) high[i] = 0xff;
  EXPECT_FALSE(detail::ratio_sampled(0, low));
  EXPECT_TRUE(detail::ratio_sampled(1, high));
  EXPECT_TRUE(detail::ratio_sampled(0.5, low));
  EXPECT_FALSE(detail::ratio_sampled(0.5, high));

  // The three providers differ in whether tracing is on and in the ratio, the two inputs that
  // should_sample weighs against the parent.
  detail::Provider none("svc", true, 0.0, {}, nullptr);
  detail::Provider all("svc", true, 1.0, {}, nullptr);
  detail::Provider off("svc", false, 1.0, {}, nullptr);
  auto sampled_parent = *extract(kParent, std::nullopt);
  auto unsampled_parent =
      *extract("00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-00", std::nullopt);
  // A valid parent's decision beats the ratio both ways: ratio 0 still samples under a sampled
  // parent, and ratio 1 does not under an unsampled one.
  EXPECT_TRUE(none.should_sample(sampled_parent, low));
  EXPECT_FALSE(all.should_sample(unsampled_parent, high));
  // An invalid context counts as no parent, so here the ratio decides.
  EXPECT_FALSE(none.should_sample(SpanContext{}, high));
  EXPECT_TRUE(all.should_sample(SpanContext{}, low));
  // Switched off, the provider refuses even a sampled parent.
  EXPECT_FALSE(off.should_sample(sampled_parent, low));
}

TEST(Trace, DisabledTracingStillPropagatesAValidUnsampledContext) {
  // The environment has to be prepared before init, which takes its settings from it. Nothing
  // turns tracing on here, so the spans below are made with it off.
  CleanEnv env;
  auto guard = init("svc");
  ASSERT_TRUE(guard);
  {
    auto root = Trace::http("GET", "/healthz", std::nullopt, std::nullopt);
    auto tp = root.traceparent();
    ASSERT_TRUE(tp);
    EXPECT_TRUE(tp->ends_with("-00")) << *tp;
    EXPECT_TRUE(extract(*tp, std::nullopt)) << "it is a valid traceparent";

    // The parent is sampled, yet the continued span must end in -00 because nothing is recorded
    // here. Keeping the trace id lets the next service still join the caller's trace.
    auto continued = Trace::http("POST", "/x", kParent, std::nullopt);
    auto child_tp = continued.traceparent();
    ASSERT_TRUE(child_tp);
    EXPECT_EQ(child_tp->substr(3, 32), "0af7651916cd43dd8448eb211c80319c") << "same trace";
    EXPECT_NE(child_tp->substr(36, 16), "b7ad6b7169203331") << "a new span";
    EXPECT_TRUE(child_tp->ends_with("-00"));
  }
}

// With tracing off a span's ids are made when its context is first read:
// every later read, a move and what is injected show those same ids, a span
// read only after a move still gets valid ones, and a continued span keeps
// its parent's trace id whenever it is read.
TEST(Trace, IdsMadeOnFirstReadStayTheSpansIds) {
  CleanEnv env;
  auto guard = init("svc");
  ASSERT_TRUE(guard);
  auto root = Trace::http("GET", "/healthz", std::nullopt, std::nullopt);
  // This first read is what creates the ids; the checks that follow compare against this copy.
  const SpanContext first = root.context();
  ASSERT_TRUE(first.valid());
  EXPECT_FALSE(first.sampled());
  EXPECT_EQ(root.context().trace_id, first.trace_id);
  EXPECT_EQ(root.context().span_id, first.span_id);
  // The ids already exist at this point, so the move has to carry them over rather than let the
  // new handle make its own.
  Trace moved = std::move(root);
  EXPECT_FALSE(root.context().valid()) << "a moved-from handle is empty";
  EXPECT_EQ(moved.context().trace_id, first.trace_id);
  EXPECT_EQ(moved.context().span_id, first.span_id);
  EXPECT_EQ(*moved.traceparent(), *format_traceparent(first));
  Headers headers;
  MapCarrier carrier(headers);
  moved.inject(carrier);
  EXPECT_EQ(headers.at("traceparent"), *format_traceparent(first));

  // Here the move comes before any read, so what must be carried over is the still pending state,
  // and the ids are made by the new handle.
  auto unread = Trace::http("GET", "/x", std::nullopt, std::nullopt);
  Trace assigned;
  assigned = std::move(unread);
  ASSERT_TRUE(assigned.context().valid());
  EXPECT_NE(assigned.context().trace_id, first.trace_id) << "each span its own trace";
  EXPECT_FALSE(unread.context().valid());

  // The same late read for a span with a parent: the trace id and tracestate come from the caller,
  // and just the span id is new.
  auto continued = Trace::http("POST", "/x", kParent, "k=v");
  Trace later = std::move(continued);
  const auto tp = later.traceparent();
  ASSERT_TRUE(tp);
  EXPECT_EQ(tp->substr(3, 32), "0af7651916cd43dd8448eb211c80319c");
  EXPECT_NE(tp->substr(36, 16), "b7ad6b7169203331");
  EXPECT_EQ(later.context().trace_state, "k=v");
  EXPECT_EQ(*later.traceparent(), *tp);

  auto ended = Trace::http("GET", "/y", std::nullopt, std::nullopt);
  ended.finish();
  EXPECT_FALSE(ended.context().valid()) << "a finished handle is empty";
}

// The first read may come from several threads at once (a shared handle
// read as const): all of them see the one pair of ids made. Repeated, since
// a race shows only now and then.
TEST(Trace, FirstReadsFromManyThreadsSeeTheSameIds) {
  CleanEnv env;
  auto guard = init("svc");
  ASSERT_TRUE(guard);
  // At least four threads run even where hardware_concurrency returns 0 for unknown, and at most
  // sixteen on large machines: 2 cores give 4, 64 give 16.
  const unsigned readers = std::max(4U, std::min(16U, std::thread::hardware_concurrency()));
  for (int round = 0; round < 200; ++round) {
    // Every round needs a fresh span, since the ids are made once and later reads no longer race.
    // It is const so that the threads go through the const read.
    const Trace span = Trace::http("GET", "/x", std::nullopt, std::nullopt);
    std::atomic<unsigned> ready{0};
    // Sized before the threads start, so each one writes its own element without a lock and the
    // vector never reallocates.
    std::vector<SpanContext> seen(readers);
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < readers; ++i) {
      threads.emplace_back([&, i] {
        ready.fetch_add(1);
        // Threads spin here until the last one has started, so that their reads fall close
        // together. Without this the first thread could be done before the next begins, and the
        // race would hardly be exercised.
        while (ready.load() < readers) {
        }
        seen[i] = span.context();
      });
    }
    // The joins must come before the results are read: they make the threads' writes visible here
    // and end their use of this round's locals.
    for (auto& t : threads) t.join();
    ASSERT_TRUE(seen[0].valid()) << "round " << round;
    for (unsigned i = 1; i < readers; ++i) {
      ASSERT_EQ(seen[i].trace_id, seen[0].trace_id) << "round " << round << " reader " << i;
      ASSERT_EQ(seen[i].span_id, seen[0].span_id) << "round " << round << " reader " << i;
    }
    EXPECT_EQ(span.context().span_id, seen[0].span_id);
  }
}

// The parent is passed explicitly as a context: an empty one starts a new trace, and two spans
// given the same context become siblings in its trace.
TEST(Trace, ChildSpansAndInjectionFollowTheHandleTheyAreGiven) {
  auto outer = Trace::start("outer", SpanContext{}, SpanKind::Internal);
  auto inner = Trace::start("inner", outer.context(), SpanKind::Internal);
  EXPECT_EQ(inner.context().trace_id, outer.context().trace_id);
  EXPECT_NE(inner.context().span_id, outer.context().span_id);
  auto sibling = Trace::start("sibling", outer.context(), SpanKind::Client);
  EXPECT_EQ(sibling.context().trace_id, outer.context().trace_id);
  Headers headers;
  MapCarrier carrier(headers);
  // The header must name the inner span, so that the receiving side becomes its child and not a
  // child of outer.
  inner.inject(carrier);
  EXPECT_EQ(headers.at("traceparent"), *inner.traceparent());
}

TEST(ExporterConfig, StandardVariablesAndDefaults) {
  {
    CleanEnv env;
    auto c = detail::exporter_config_from_env();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->host + ":" + c->port + c->target, "localhost:4318/v1/traces");
    EXPECT_EQ(c->timeout, std::chrono::milliseconds(10000));
    EXPECT_FALSE(c->gzip);
  }
  {
    CleanEnv env;
    // The general endpoint is a base address: its trailing slash is dropped and /v1/traces is
    // appended, giving /base/v1/traces.
    env.set("OTEL_EXPORTER_OTLP_ENDPOINT", "http://collector:4318/base/");
    // Spaces around names and values are trimmed and %20 is decoded. The entry without an equals
    // sign is skipped, while "c=" stays as an empty value. The traces variable below replaces just
    // "a"; "b" and "c" remain.
    env.set("OTEL_EXPORTER_OTLP_HEADERS", "a=1, b = two%20words ,broken,c=");
    env.set("OTEL_EXPORTER_OTLP_TRACES_HEADERS", "a=override");
    env.set("OTEL_EXPORTER_OTLP_TIMEOUT", "2500");
    env.set("OTEL_EXPORTER_OTLP_TRACES_COMPRESSION", "gzip");
    auto c = detail::exporter_config_from_env();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->host + ":" + c->port + c->target, "collector:4318/base/v1/traces");
    std::map<std::string, std::string> headers(c->headers.begin(), c->headers.end());
    EXPECT_EQ(headers, (std::map<std::string, std::string>{
                           {"a", "override"}, {"b", "two words"}, {"c", ""}}));
    EXPECT_EQ(c->timeout, std::chrono::milliseconds(2500));
    EXPECT_TRUE(c->gzip);
  }
  {
    CleanEnv env;
    env.set("OTEL_EXPORTER_OTLP_ENDPOINT", "http://ignored:1");
    // The traces endpoint wins over the general one and is used as written, with nothing appended
    // and the query kept. The brackets around the IPv6 address are removed, and https without a
    // port means 443.
    env.set("OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "https://[::1]/custom/path?q=1");
    auto c = detail::exporter_config_from_env();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->scheme + " " + c->host + " " + c->port + " " + c->target,
              "https ::1 443 /custom/path?q=1");
  }
  for (auto [name, value, message] :
       {std::tuple{"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "ftp://x/v1/traces",
                   "unsupported OTLP traces endpoint scheme: ftp"},
        std::tuple{"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "not a url",
                   "invalid OTLP traces endpoint: not a url"},
        std::tuple{"OTEL_EXPORTER_OTLP_COMPRESSION", "zstd",
                   "unsupported OTLP compression: zstd"}}) {
    CleanEnv env;
    env.set(name, value);
    auto c = detail::exporter_config_from_env();
    ASSERT_FALSE(c) << value;
    EXPECT_EQ(c.error().display(), message);
    // With tracing on, init must hand back the same error text instead of starting without an
    // exporter.
    env.set("QOR_TRACE_ENABLED", "true");
    auto guard = init("svc");
    ASSERT_FALSE(guard) << "exporter errors end init";
    EXPECT_EQ(guard.error().display(), message);
  }
}

TEST(OtlpBody, DecodesWithTheReferenceSchemaAndKeepsStringsUtf8) {
  detail::SpanData span;
  // The byte 0xff cannot occur in UTF-8, which protobuf strings require. It must arrive as the
  // replacement character U+FFFD, the bytes EF BF BD, with the rest of the name intact.
  span.name = "bad \xff name";
  span.kind = SpanKind::Client;
  span.context = *extract(kParent, std::nullopt);
  // extract marks what it reads as remote; this is cleared so that the flags checked at the end
  // show a local span.
  span.context.remote = false;
  span.start_unix_nano = 1;
  // The largest 64-bit value shows that the time is not narrowed or treated as signed on the way.
  span.end_unix_nano = 0xFFFFFFFFFFFFFFFFull;
  span.attributes = {{"empty", ""}, {"k", "v"}};
  span.dropped_attributes = 2;
  std::vector<detail::SpanData> spans{span};
  opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest decoded;
  ASSERT_TRUE(decoded.ParseFromString(detail::encode_export_request("svc", spans)));
  ASSERT_EQ(decoded.resource_spans_size(), 1);
  const auto& s = decoded.resource_spans(0).scope_spans(0).spans(0);
  EXPECT_EQ(s.name(), "bad \xEF\xBF\xBD name");
  EXPECT_EQ(s.kind(), otlp::Span::SPAN_KIND_CLIENT);
  EXPECT_EQ(hex(s.trace_id()), "0af7651916cd43dd8448eb211c80319c");
  EXPECT_EQ(s.parent_span_id(), "") << "a root span has no parent";
  EXPECT_EQ(s.end_time_unix_nano(), 0xFFFFFFFFFFFFFFFFull);
  ASSERT_EQ(s.attributes_size(), 2);
  // The value is a protobuf oneof: if the encoder left out an empty string, the attribute would
  // decode with no value set at all.
  EXPECT_TRUE(s.attributes(0).value().has_string_value()) << "an empty value is still a string";
  EXPECT_EQ(s.dropped_attributes_count(), 2u);
  EXPECT_FALSE(s.has_status());
  // This is 0x100, remoteness is known, plus 0x01, sampled; the remote bit 0x200 is clear.
  EXPECT_EQ(s.flags(), 0x101u);
}

// --- export to a real receiver ----------------------------------------------

class Export : public ::testing::Test {
 protected:
  // Call this before init, which reads the variables. The delay is in milliseconds: 100 sends
  // spans soon after they end, while 600000 is ten minutes, longer than a test runs, so that
  // shutdown does the sending.
  void configure(std::string schedule_delay_ms) {
    env_.set("QOR_TRACE_ENABLED", "true");
    env_.set("OTEL_EXPORTER_OTLP_ENDPOINT", receiver_.base_url());
    env_.set("OTEL_BSP_SCHEDULE_DELAY", schedule_delay_ms);
  }
  CleanEnv env_;
  qor::testing::OtlpReceiver receiver_;
};

TEST_F(Export, SpansArriveWithResourceNamesAttributesHeadersAndParents) {
  configure("100");
  env_.set("OTEL_EXPORTER_OTLP_HEADERS", "x-api-key=s3cret%21,x-tenant=t1");
  auto guard = init("qor-apiserver");
  ASSERT_TRUE(guard) << guard.error().display();
  // Kept outside the block because the request span ends with it, and the id is needed later to
  // compare with the exported one.
  std::string request_span_id;
  {
    // TRACE is a real HTTP method but not one that is recorded by name, so both the span name and
    // the method attribute must say OTHER.
    auto request = Trace::http("TRACE", "/api/environment/{id}", kParent, "vendor=1");
    request_span_id = request.context().span_id.size() ? request.traceparent()->substr(36, 16) : "";
    // Declared after request, op is destroyed first, which is why it is the first of the two
    // exported spans.
    auto op = Trace::start("apiserver.create", request.context(), SpanKind::Internal);
    op.attribute("environment.id", "e1");
    // check passes the result through and marks the span as failed. The error's own text, "boom",
    // must not be exported: the status message is the fixed "operation failed".
    auto failed = op.check(std::expected<int, std::string>(std::unexpected("boom")));
    EXPECT_FALSE(failed);
    EXPECT_TRUE(request.check(std::expected<int, std::string>(1)));
  }
  // Export runs in the background, so the test waits for both spans, for up to thirty seconds.
  auto requests = receiver_.wait_for_spans(2, std::chrono::seconds(30));
  auto spans = qor::testing::all_spans(requests);
  ASSERT_EQ(spans.size(), 2u);
  const auto& r = requests.front();
  EXPECT_TRUE(r.decoded);
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/v1/traces");
  EXPECT_EQ(r.headers.at("content-type"), "application/x-protobuf");
  // The configured value was "s3cret%21"; %21 is decoded to an exclamation mark before sending.
  EXPECT_EQ(r.headers.at("x-api-key"), "s3cret!");
  EXPECT_EQ(r.headers.at("x-tenant"), "t1");
  const auto& resource = r.body.resource_spans(0).resource();
  ASSERT_EQ(resource.attributes_size(), 1);
  EXPECT_EQ(resource.attributes(0).key(), "service.name");
  EXPECT_EQ(resource.attributes(0).value().string_value(), "qor-apiserver");
  EXPECT_EQ(r.body.resource_spans(0).scope_spans(0).scope().name(), "qor");

  // The child ends first.
  const auto& op = spans[0];
  const auto& request = spans[1];
  EXPECT_EQ(request.name(), "OTHER /api/environment/{id}");
  EXPECT_EQ(request.kind(), otlp::Span::SPAN_KIND_SERVER);
  EXPECT_EQ(hex(request.trace_id()), "0af7651916cd43dd8448eb211c80319c");
  EXPECT_EQ(hex(request.parent_span_id()), "b7ad6b7169203331");
  EXPECT_EQ(hex(request.span_id()), request_span_id);
  EXPECT_EQ(request.trace_state(), "vendor=1");
  EXPECT_EQ(attributes(request),
            (std::map<std::string, std::string>{{"http.request.method", "OTHER"},
                                                {"http.route", "/api/environment/{id}"}}));
  EXPECT_LE(request.start_time_unix_nano(), request.end_time_unix_nano());
  // The mask keeps the ten lowest bits: 0x200 for a remote parent, 0x100 for remoteness being
  // known and 0x01 for sampled make 0x301.
  EXPECT_EQ(request.flags() & 0x3ff, 0x301u) << "sampled, parent known to be remote";
  EXPECT_FALSE(request.has_status());

  EXPECT_EQ(op.name(), "apiserver.create");
  EXPECT_EQ(op.kind(), otlp::Span::SPAN_KIND_INTERNAL);
  EXPECT_EQ(op.parent_span_id(), request.span_id());
  EXPECT_EQ(attributes(op), (std::map<std::string, std::string>{{"environment.id", "e1"}}));
  EXPECT_EQ(op.status().code(), otlp::Status::STATUS_CODE_ERROR);
  EXPECT_EQ(op.status().message(), "operation failed");
}

TEST_F(Export, ShutdownFlushesQueuedSpans) {
  configure("600000");  // only the shutdown exports
  env_.set("OTEL_EXPORTER_OTLP_COMPRESSION", "gzip");
  auto guard = init("svc");
  ASSERT_TRUE(guard);
  for (auto method : {"GET", "get", "DELETE"}) {
    // The unnamed handle is destroyed at the end of the statement, which ends the span at once, so
    // the spans are queued in loop order.
    Trace::http(method, http_route("/healthz"), std::nullopt, std::nullopt);
  }
  EXPECT_TRUE(guard->shutdown());
  auto requests = receiver_.requests();
  // One request must carry the three spans together, in the order they ended. Lowercase "get"
  // counts as OTHER because methods are matched by exact case.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].headers.at("content-encoding"), "gzip");
  std::vector<std::string> names;
  for (const auto& s : qor::testing::all_spans(requests)) names.push_back(s.name());
  EXPECT_EQ(names, (std::vector<std::string>{"GET /healthz", "OTHER /healthz", "DELETE /healthz"}));
  // After shutdown spans are no longer recorded.
  auto late = Trace::http("GET", "/healthz", kParent, std::nullopt);
  // The parent is sampled, so before the shutdown this span would have been sampled as well.
  EXPECT_FALSE(late.context().sampled());
}

TEST_F(Export, SampleRatioZeroExportsOnlyChildrenOfSampledParents) {
  configure("600000");
  env_.set("QOR_TRACE_SAMPLE_RATIO", "0");
  auto guard = init("svc");
  ASSERT_TRUE(guard);
  // The three requests cover the choices at ratio 0: /a has no parent and falls to the ratio, /b
  // follows its sampled parent, and /c follows its unsampled one.
  Trace::http("GET", "/a", std::nullopt, std::nullopt);
  Trace::http("GET", "/b", kParent, std::nullopt);
  Trace::http("GET", "/c", "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-00", std::nullopt);
  EXPECT_TRUE(guard->shutdown());
  auto spans = qor::testing::all_spans(receiver_.requests());
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].name(), "GET /b");
}

// Certificates made for this test: a CA and a server certificate for
// 127.0.0.1 signed by it.
struct TestPki {
  observability::testing::TempDir dir;
  std::string ca, cert, key;
  TestPki() {
    auto p = [&](const char* name) { return (dir.path() / name).string(); };
    ca = p("ca.pem");
    cert = p("server.pem");
    key = p("server.key");
    // A client that connects to an IP address checks it against the certificate's IP entries, so
    // the address has to be in subjectAltName; the common name is not enough.
    observability::testing::write_file(p("ext"), "subjectAltName=IP:127.0.0.1\n");
    // -nodes leaves the keys unencrypted, so openssl does not stop to ask for a passphrase.
    std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    // The order matters: the CA must exist before it can sign the server's request. The && chain
    // stops at the first failure, so the exit status covers the whole script.
    std::string script = "cd '" + dir.path().string() + "' && openssl req -x509" + ec +
                         " -keyout ca.key -out ca.pem -days 1 -subj /CN=qor-test-ca && "
                         "openssl req" +
                         ec +
                         " -keyout server.key -out server.csr "
                         "-subj /CN=127.0.0.1 && openssl x509 -req -in server.csr -CA ca.pem "
                         "-CAkey ca.key -CAcreateserial -out server.pem -days 1 -extfile ext";
    ok = std::system((script + " >/dev/null 2>&1").c_str()) == 0;
  }
  // This default is applied before the constructor body runs, so it does not overwrite the result
  // stored there.
  bool ok = false;
};

TEST(ExportTls, HttpsEndpointVerifiesTheCollectorCertificate) {
  TestPki pki;
  ASSERT_TRUE(pki.ok) << "openssl could not make the test certificates";
  // Both rounds use the same certificates and differ just in whether the client can find the CA
  // that signed them.
  for (bool trusted : {true, false}) {
    CleanEnv env;
    qor::testing::OtlpReceiver receiver(pki.cert, pki.key);
    ASSERT_TRUE(receiver.base_url().starts_with("https://"));
    env.set("QOR_TRACE_ENABLED", "true");
    env.set("OTEL_EXPORTER_OTLP_ENDPOINT", receiver.base_url());
    env.set("OTEL_EXPORTER_OTLP_TIMEOUT", "5000");
    env.set("OTEL_BSP_SCHEDULE_DELAY", "600000");
    // OpenSSL's default trust store follows SSL_CERT_FILE.
    if (trusted) {
      ::setenv("SSL_CERT_FILE", pki.ca.c_str(), 1);
    } else {
      ::setenv("SSL_CERT_FILE", (pki.dir.path() / "missing.pem").c_str(), 1);
    }
    // SSL_CERT_FILE is removed right after this call, so the trust store has to be loaded during
    // init. If loading were put off until the first connection, the trusted round would fail.
    auto guard = init("svc");
    ::unsetenv("SSL_CERT_FILE");
    ASSERT_TRUE(guard);
    Trace::http("GET", "/healthz", std::nullopt, std::nullopt);
    // When the certificate cannot be verified, shutdown must report failure and the receiver must
    // have seen no spans.
    EXPECT_EQ(guard->shutdown(), trusted);
    auto spans = qor::testing::all_spans(receiver.requests());
    EXPECT_EQ(spans.size(), trusted ? 1u : 0u) << (trusted ? "trusted" : "untrusted");
  }
}

TEST_F(Export, HungCollectorMakesShutdownGiveUpAndWarn) {
  configure("600000");
  receiver_.set_stall(true);
  auto sink = std::make_shared<CaptureSink>();
  {
    CleanEnv quiet;
    // Without color codes the log line is plain text, which the exact search at the end depends
    // on.
    quiet.set("NO_COLOR", "1");
    auto built = logging::build("svc", false, sink);
    ASSERT_TRUE(built);
    auto previous = logging::SubscriberPeer::replace_global(built->subscriber);
    // The settings are made again because the inner CleanEnv was created after the first call.
    configure("600000");
    auto guard = init("svc");
    ASSERT_TRUE(guard);
    Trace::http("GET", "/healthz", std::nullopt, std::nullopt);
    *guard = TraceGuard();  // drops the provider: waits at most three seconds
    // This has to follow the drop of the provider, since the warning is logged during it; restored
    // sooner, the previous subscriber would get the warning and the sink would stay empty.
    logging::SubscriberPeer::replace_global(previous);
  }
  EXPECT_EQ(receiver_.requests().size(), 1u) << "the export was attempted";
  // The leading space and the closing newline tie the match to the level, the target and the
  // complete message.
  EXPECT_NE(sink->text().find(" WARN qor_observability::trace: trace shutdown incomplete\n"),
            std::string::npos)
      << sink->text();
}

}  // namespace
}  // namespace qor::observability::trace
