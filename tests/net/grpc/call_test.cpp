// The call frame against a raw HTTP/2 server that answers exactly what each
// case scripts, including answers no real gRPC server would give.

#include "net/grpc/call.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <memory>
#include <thread>

#include "net/http2/error.hpp"
#include "testing/certs/certs.hpp"
#include "testing/h2server/h2server.hpp"
#include "testing/h2server/io_runner.hpp"
#include "testing/timeout/factor.hpp"
#include "tests/net/grpc/metadata_values.hpp"
#include "tests/net/grpc/wire.hpp"

namespace grpc = qor::net::grpc;
namespace srv = qor::testing::h2server;
namespace asio = boost::asio;
using asio::awaitable;
using grpc::Code;
using namespace std::chrono_literals;

namespace {

// Whether the status was made from a failure of this kind below the gRPC
// layer (the chain the API server's error normalising reads).
bool caused_by(const grpc::Status& status, grpc::Cause::Kind kind) {
  return std::ranges::any_of(status.causes, [&](const grpc::Cause& c) { return c.kind == kind; });
}

constexpr grpc::Method kUnary{"test.v1.Echo", "Call", "/test.v1.Echo/Call",
                              grpc::MethodKind::Unary};
constexpr grpc::Method kWatch{"test.v1.Echo", "Watch", "/test.v1.Echo/Watch",
                              grpc::MethodKind::ServerStreaming};

using qor::net::grpc::test::frame;

srv::Headers ok_head(srv::Headers extra = {}) {
  srv::Headers h{{":status", "200"}, {"content-type", "application/grpc"}};
  h.insert(h.end(), extra.begin(), extra.end());
  return h;
}
srv::Headers grpc_ok() { return {{"grpc-status", "0"}}; }

// A well-formed reply with one message.
srv::Script reply(std::string message, srv::Headers trailers = grpc_ok()) {
  return {srv::Action::head(ok_head()), srv::Action::body(frame(message)),
          srv::Action::trailers(trailers)};
}

// Builds a new plaintext channel on the loopback address. Calls that are meant to share a
// connection must reuse one returned channel instead of calling this again.
grpc::Channel channel_to(qor::testing::IoRunner& io, std::uint16_t port) {
  grpc::ChannelOptions o;
  o.host = "127.0.0.1";
  o.port = port;
  return grpc::Channel(io.executor(), o);
}

// Blocks the test thread until the coroutine has finished on the runner, so code after a call may
// read what an interceptor stored during it.
grpc::Result<grpc::UnaryReply> call(qor::testing::IoRunner& io, const grpc::Channel& ch,
                                    grpc::CallRequest req = {"ping", {}},
                                    grpc::CallOptions opts = {},
                                    grpc::FirstMessageCheck check = {}) {
  return io.run(grpc::unary_call(ch, kUnary, std::move(req), opts, std::move(check)));
}

class GrpcCall : public ::testing::Test {
 protected:
  // As a fixture member the runner is destroyed after the locals of a test body, so it outlives
  // the servers and channels declared there.
  qor::testing::IoRunner io{2};
};

struct MalformedCase {
  // Not owned. Most rows point at a literal, the RST_STREAM rows into the static list inside
  // malformed_cases.
  const char* name;
  srv::Script script;
  Code code;
  std::string message;  // exact text; empty: only the code is checked
};

// Builds the table of answers that must end a unary call in an error. A row pairs a server script
// with the status code the client has to report and, where the text is fixed, the exact message.
// The RST_STREAM rows are generated at the end.
std::vector<MalformedCase> malformed_cases() {
  using A = srv::Action;
  namespace c = qor::net::http2::h2_code;
  // The second argument of frame is the flag byte and the third the announced length, so
  // frame("abc", 0, 10) promises ten bytes and sends three. The 404 row with a text body shows the
  // same reading of raw bytes: the 'n' of "not found" is 110 and is taken for a flag. A
  // grpc-status must be a known code in its plain decimal form, so 17, 05 and ok all give Unknown.
  // In bad%FFtext the byte FF sits at index 3, after "bad", which is the index the error names.
  std::vector<MalformedCase> rows = {
      {"compressed flag",
       {A::head(ok_head()), A::body(frame("x", 1)), A::trailers(grpc_ok())},
       Code::Internal,
       "protocol error: received message with compressed-flag but no grpc-encoding was specified"},
      {"invalid flag",
       {A::head(ok_head()), A::body(frame("x", 2)), A::trailers(grpc_ok())},
       Code::Internal,
       "protocol error: received message with invalid compression flag: 2 (valid flags are 0 and "
       "1) while "
       "receiving response with status: 200 OK"},
      {"grpc-encoding gzip",
       {A::head(ok_head({{"grpc-encoding", "gzip"}})), A::body(frame("x")), A::trailers(grpc_ok())},
       Code::Unimplemented,
       "Content is compressed with `gzip` which isn't supported"},
      {"503 without grpc-status",
       {A::head({{":status", "503"}}, true)},
       Code::Unavailable,
       "grpc-status header missing, mapped from HTTP status code 503"},
      {"404 without grpc-status",
       {A::head({{":status", "404"}}, true)},
       Code::Unimplemented,
       "grpc-status header missing, mapped from HTTP status code 404"},
      // The body is read as messages before the HTTP status decides.
      {"404 with a text body",
       {A::head({{":status", "404"}}), A::body("not found", true)},
       Code::Internal,
       "protocol error: received message with invalid compression flag: 110 (valid flags are 0 and "
       "1) while "
       "receiving response with status: 404 Not Found"},
      {"418 without grpc-status",
       {A::head({{":status", "418"}}, true)},
       Code::Unknown,
       "grpc-status header missing, mapped from HTTP status code 418"},
      {"grpc-status 17",
       {A::head(ok_head({{"grpc-status", "17"}, {"grpc-message", "x"}}), true)},
       Code::Unknown,
       "x"},
      {"grpc-status 05", {A::head(ok_head({{"grpc-status", "05"}}), true)}, Code::Unknown, ""},
      {"grpc-status word",
       {A::head(ok_head()), A::body(frame("m")), A::trailers({{"grpc-status", "ok"}})},
       Code::Unknown,
       ""},
      {"grpc-message not UTF-8",
       {A::head(ok_head({{"grpc-status", "3"}, {"grpc-message", "bad%FFtext"}}), true)},
       Code::Unknown,
       "Error deserializing status message header: invalid utf-8 sequence of 1 bytes from index 3"},
      {"percent-encoded message",
       {A::head(ok_head({{"grpc-status", "5"}, {"grpc-message", "no%20such%20thing"}}), true)},
       Code::NotFound,
       "no such thing"},
      {"body ends inside a message",
       {A::head(ok_head()), A::body(frame("abc", 0, 10), true)},
       Code::Internal,
       "Unexpected EOF decoding stream."},
      {"body ends inside a prefix",
       {A::head(ok_head()), A::body(std::string("\0\0", 2)), A::trailers(grpc_ok())},
       Code::Internal,
       "Unexpected EOF decoding stream."},
      {"trailers-only OK",
       {A::head(ok_head(grpc_ok()), true)},
       Code::Internal,
       "Missing response message."},
      {"OK trailers without a message",
       {A::head(ok_head()), A::trailers(grpc_ok())},
       Code::Internal,
       "Missing response message."},
      {"message then error trailers",
       {A::head(ok_head()), A::body(frame("m")), A::trailers({{"grpc-status", "9"}})},
       Code::FailedPrecondition,
       ""},
      {"GOAWAY ENHANCE_YOUR_CALM",
       {A::goaway(c::kEnhanceYourCalm), A::close()},
       Code::ResourceExhausted,
       ""},
      {"GOAWAY NO_ERROR", {A::goaway(c::kNoError), A::close()}, Code::Internal, ""},
      {"connection dropped mid-body",
       {A::head(ok_head()), A::body(frame("abc", 0, 10)), A::close()},
       Code::Unknown,
       ""},
  };
  // RST_STREAM with every HTTP/2 error code, and one unknown code.
  const Code by_code[] = {Code::Internal,         Code::Internal,    Code::Internal,
                          Code::Internal,         Code::Internal,    Code::Unknown,
                          Code::Unknown,          Code::Unavailable, Code::Cancelled,
                          Code::Internal,         Code::Internal,    Code::ResourceExhausted,
                          Code::PermissionDenied, Code::Unknown};
  // The rows hold bare pointers to these names, so the strings must outlive the returned table,
  // hence static. A second call clears them, so a table may be used only until the next call.
  static std::vector<std::string> names;
  names.clear();
  // Room for all 15 names up front: if push_back reallocated, the c_str() pointers already stored
  // in rows could dangle.
  names.reserve(15);
  for (std::uint32_t code = 0; code <= 14; ++code) {
    // Codes 0 to 13 go out as they are and pick their expectation by index, so 7 expects
    // by_code[7], Unavailable. The last turn sends 0x77 instead, which the HTTP/2 standard does
    // not define, and must give Unknown.
    std::uint32_t wire = code == 14 ? 0x77 : code;
    names.push_back("RST_STREAM " + qor::net::http2::error_code_name(wire));
    rows.push_back({names.back().c_str(),
                    {A::head(ok_head()), A::reset(wire)},
                    code == 14 ? Code::Unknown : by_code[code],
                    ""});
  }
  return rows;
}

TEST_F(GrpcCall, MalformedAnswersGiveTheirCodesAndTexts) {
  auto cases = malformed_cases();
  std::size_t current = 0;
  // The handler captures `cases` and `current` by reference. Both are declared before the server
  // and so outlive it. Since call blocks until the client has its result, `current` moves on to
  // the next row between calls and not during one.
  srv::Server server([&](const srv::RequestInfo&) { return cases[current].script; });
  for (current = 0; current < cases.size(); ++current) {
    const auto& c = cases[current];
    // A fresh channel per case: some cases end the connection.
    auto r = call(io, channel_to(io, server.port()));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code, c.code) << c.name << ": " << r.error().display();
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message, c.message) << c.name;
    }
    // A reset or GOAWAY comes from the layer below gRPC, so the cause chain must say so as well as
    // the code. Rows are picked by the start of their name, so renaming one can silently drop this
    // check.
    if (std::string_view(c.name).starts_with("RST_STREAM") ||
        std::string_view(c.name).starts_with("GOAWAY")) {
      EXPECT_TRUE(caused_by(r.error(), grpc::Cause::Kind::Transport)) << c.name;
    }
  }
}

TEST_F(GrpcCall, CompressedReplyAdvertisesIdentityAndIdentityEncodingIsRead) {
  srv::Server server([](const srv::RequestInfo& r) {
    std::string enc = r.path == "/test.v1.Echo/Call" ? "gzip" : "identity";
    return srv::Script{srv::Action::head(ok_head({{"grpc-encoding", enc}})),
                       srv::Action::body(frame("hi")), srv::Action::trailers(grpc_ok())};
  });
  auto ch = channel_to(io, server.port());
  auto gz = call(io, ch);
  ASSERT_FALSE(gz);
  ASSERT_NE(gz.error().metadata.get("grpc-accept-encoding"), nullptr);
  EXPECT_EQ(*gz.error().metadata.get("grpc-accept-encoding"), "identity");
  constexpr grpc::Method kOther{"test.v1.Echo", "Other", "/test.v1.Echo/Other"};
  auto id = io.run(grpc::unary_call(ch, kOther, {"x", {}}));
  ASSERT_TRUE(id) << id.error().display();
  EXPECT_EQ(id->message, "hi");
}

TEST_F(GrpcCall, UnaryReplyMetadataAndMessages) {
  srv::Server server([](const srv::RequestInfo& r) {
    // A wrongly framed request is answered with a reset, so the success asserted below also proves
    // that the request body was right.
    if (r.body != frame("ping")) return srv::Script{srv::Action::reset(2)};
    // Two messages share one body chunk and an empty one follows in the next. AAH/ is base64 for
    // the bytes 00 01 FF: a name ending in -bin marks a binary value, which the client decodes.
    return srv::Script{
        srv::Action::head(
            ok_head({{"x-h", "header"}, {"x-both", "from-header"}, {"x-bin-bin", "AAH/"}})),
        srv::Action::body(frame("first") + frame("second")), srv::Action::body(frame("")),
        srv::Action::trailers({{"grpc-status", "0"}, {"x-both", "t1"}, {"x-both", "t2"}})};
  });
  auto r = call(io, channel_to(io, server.port()));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->message, "first");  // later messages are read and discarded
  EXPECT_EQ(*r->metadata.get("x-h"), "header");
  EXPECT_EQ(get_all(r->metadata, "x-both"),
            (std::vector<std::string_view>{"t1", "t2"}));  // trailers replace
  EXPECT_EQ(*r->metadata.get("x-bin-bin"), std::string("\0\1\xff", 3));
}

// On an error the merge goes the other way from a successful reply: for a name in both places the
// header value stays and the trailer value is dropped. The three grpc- trailers become the code,
// message and details, and AQI is unpadded base64 for the bytes 01 02.
TEST_F(GrpcCall, ErrorStatusWhileReadingCarriesTheResponseHeaders) {
  srv::Server server([](const srv::RequestInfo&) {
    return srv::Script{srv::Action::head(ok_head({{"x-shared", "header"}, {"x-only-header", "h"}})),
                       srv::Action::trailers({{"grpc-status", "7"},
                                              {"grpc-message", "denied"},
                                              {"grpc-status-details-bin", "AQI"},
                                              {"x-shared", "trailer"},
                                              {"x-only-trailer", "t"}})};
  });
  auto r = call(io, channel_to(io, server.port()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::PermissionDenied);
  EXPECT_EQ(r.error().message, "denied");
  EXPECT_EQ(r.error().details, std::string("\x01\x02", 2));
  EXPECT_EQ(*r.error().metadata.get("x-only-trailer"), "t");
  EXPECT_EQ(*r.error().metadata.get("x-only-header"), "h");
  EXPECT_EQ(get_all(r.error().metadata, "x-shared"), (std::vector<std::string_view>{"header"}));
  EXPECT_EQ(r.error().metadata.get("grpc-status"), nullptr);
}

TEST_F(GrpcCall, FirstMessageThatDoesNotDecodeEndsTheCall) {
  srv::Server server([](const srv::RequestInfo&) { return reply("garbage"); });
  // The check sees the first message and may return an error text. Returning one turns a reply
  // that arrived intact into Internal, with the text after a fixed prefix.
  auto r = call(io, channel_to(io, server.port()), {"ping", {}}, {},
                [](std::string_view) -> std::optional<std::string> { return "invalid wire type"; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::Internal);
  EXPECT_EQ(r.error().message, "failed to decode Protobuf message: invalid wire type");
}

TEST_F(GrpcCall, ReplyLimits) {
  const std::size_t limit = grpc::kDefaultReceiveLimit;
  srv::Server server([&](const srv::RequestInfo& r) {
    // The request metadata steers the server: x-size sets the message length, and x-claim-only has
    // it announce that length without sending the data.
    std::size_t n = std::stoul(*r.find("x-size"));
    if (r.find("x-claim-only")) {
      // Only the prefix announces the length; the limit applies to it.
      return srv::Script{srv::Action::head(ok_head()), srv::Action::body(frame("abc", 0, n)),
                         srv::Action::hang()};
    }
    return reply(std::string(n, 'z'));
  });
  // With claim_only the server sends the prefix and three bytes, then falls silent, so the call
  // ends because the client checks the announced length before waiting for the rest of the body.
  auto sized = [&](std::size_t n, grpc::CallOptions opts = {}, bool claim_only = false) {
    grpc::CallRequest req{"", {}};
    req.metadata.append("x-size", std::to_string(n));
    if (claim_only) req.metadata.append("x-claim-only", "1");
    return call(io, channel_to(io, server.port()), std::move(req), opts);
  };
  // The limit is inclusive: 4194304 bytes pass and 4194305 fail.
  auto at_limit = sized(limit);
  ASSERT_TRUE(at_limit) << at_limit.error().display();
  EXPECT_EQ(at_limit->message.size(), limit);
  auto over = sized(limit + 1, {}, true);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code, Code::OutOfRange);
  EXPECT_EQ(
      over.error().message,
      "Error, decoded message length too large: found 4194305 bytes, the limit is: 4194304 bytes");
  // The directory-stream limit is a client setting.
  grpc::CallOptions big{grpc::kDirectoryReceiveLimit};
  EXPECT_TRUE(sized(5'000'000, big));
  EXPECT_TRUE(sized(grpc::kDirectoryReceiveLimit, big));
  auto over_big = sized(grpc::kDirectoryReceiveLimit + 1, big, true);
  ASSERT_FALSE(over_big);
  EXPECT_EQ(over_big.error().message,
            "Error, decoded message length too large: found 67108865 bytes, the limit is: 67108864 "
            "bytes");
}

TEST_F(GrpcCall, GrpcTimeoutBoundsOnlyTheWaitForHeaders) {
  srv::Server server([](const srv::RequestInfo& r) {
    if (r.path == "/test.v1.Echo/Call") return srv::Script{srv::Action::hang()};
    // Headers at once, the message only after the timeout has passed.
    return srv::Script{srv::Action::head(ok_head()), srv::Action::sleep(600ms),
                       srv::Action::body(frame("late")), srv::Action::trailers(grpc_ok())};
  });
  auto ch = channel_to(io, server.port());
  grpc::CallRequest req{"ping", {}};
  // 200ms is written as 200000u, in microseconds. The same request is copied into both calls, so
  // the slow call below runs under the same bound and still succeeds, its headers being sent
  // before the 600ms sleep.
  req.metadata.append("grpc-timeout", grpc::format_grpc_timeout(200ms));
  auto timed_out = call(io, ch, req);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().code, Code::Cancelled);
  EXPECT_EQ(timed_out.error().message, "Timeout expired");
  EXPECT_TRUE(caused_by(timed_out.error(), grpc::Cause::Kind::RequestTimeout));
  ASSERT_TRUE(
      server.wait_for_resets(1, qor::testing::scaled(10s)));  // the abandoned stream is cancelled
  EXPECT_EQ(server.client_resets()[0].second, qor::net::http2::h2_code::kCancel);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(*reqs[0].find("grpc-timeout"), "200000u");

  constexpr grpc::Method kSlow{"test.v1.Echo", "Slow", "/test.v1.Echo/Slow"};
  auto slow = io.run(grpc::unary_call(ch, kSlow, req));
  ASSERT_TRUE(slow) << slow.error().display();
  EXPECT_EQ(slow->message, "late");
}

TEST_F(GrpcCall, DroppedCallIsCancelledAtTheServer) {
  srv::Server server([](const srv::RequestInfo&) { return srv::Script{srv::Action::hang()}; });
  auto ch = channel_to(io, server.port());
  // The closure is a temporary, and the coroutine reaches `ch` through it instead of copying the
  // capture. That works because io.run returns after the coroutine has finished, while the closure
  // is still alive in the same expression.
  io.run([&]() -> awaitable<int> {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    // The wait must be long enough for the request to reach the server, since a stream that was
    // never opened gives no reset to wait for.
    asio::steady_timer t(ex, 200ms);
    grpc::CallRequest req{"ping", {}};
    auto the_call = grpc::unary_call(ch, kUnary, std::move(req));
    // The caller's own deadline wins the race and drops the call.
    auto raced = co_await (std::move(the_call) || t.async_wait(asio::use_awaitable));
    // Index 1 is the timer. The ASSERT macros contain a plain return, which a coroutine does not
    // allow, so EXPECT is used here.
    EXPECT_EQ(raced.index(), 1u);
    co_return 0;
  }());
  ASSERT_TRUE(server.wait_for_resets(1, qor::testing::scaled(10s)));
  EXPECT_EQ(server.client_resets()[0].second, qor::net::http2::h2_code::kCancel);
}

TEST_F(GrpcCall, HundredConcurrentCallsShareOneConnection) {
  // substr(5) strips the gRPC prefix, one flag byte and four length bytes, so a request of m7
  // comes back as re:m7.
  srv::Server server([](const srv::RequestInfo& r) { return reply("re:" + r.body.substr(5)); });
  auto ch = channel_to(io, server.port());
  std::vector<std::future<grpc::Result<grpc::UnaryReply>>> futures;
  for (int i = 0; i < 100; ++i) {
    // The promise is shared with the completion handler so that it lives until the result is set,
    // which may be long after this loop iteration has ended.
    auto p = std::make_shared<std::promise<grpc::Result<grpc::UnaryReply>>>();
    futures.push_back(p->get_future());
    asio::co_spawn(
        io.executor(), grpc::unary_call(ch, kUnary, {"m" + std::to_string(i), {}}),
        [p](std::exception_ptr, grpc::Result<grpc::UnaryReply> r) { p->set_value(std::move(r)); });
  }
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(futures[i].wait_for(qor::testing::scaled(60s)), std::future_status::ready);
    auto r = futures[i].get();
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->message, "re:m" + std::to_string(i));
  }
  // Calls that arrive while the first connect is in progress must wait for it; if they opened
  // their own, the count would exceed one.
  EXPECT_EQ(server.connections_accepted(), 1u);
}

TEST_F(GrpcCall, ChannelReconnectsAfterTheServerRestarts) {
  auto first = std::make_unique<srv::Server>([](const srv::RequestInfo&) { return reply("one"); });
  std::uint16_t port = first->port();
  auto ch = channel_to(io, port);
  ASSERT_TRUE(call(io, ch));
  first->stop();
  first.reset();
  // Nobody listens now. Depending on whether the client has already seen the
  // connection end, this call fails on the old connection (UNKNOWN) or on the
  // new connect (UNAVAILABLE); either way it is a transport failure.
  auto down = call(io, ch);
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().code == Code::Unavailable || down.error().code == Code::Unknown)
      << down.error().display();
  EXPECT_TRUE(caused_by(down.error(), grpc::Cause::Kind::Transport));
  srv::Options same_port;
  same_port.port = port;
  // Takes over the port the first server had, so the unchanged channel can reach it. The channel
  // must give up the dead connection and connect again by itself.
  srv::Server second([](const srv::RequestInfo&) { return reply("two"); }, same_port);
  auto r = call(io, ch);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->message, "two");
}

TEST_F(GrpcCall, BrokenChannelAndRefusingInterceptorSendNothing) {
  srv::Server server([](const srv::RequestInfo&) { return reply("x"); });
  auto broken = channel_to(io, server.port());
  // After shutdown the call fails locally. Its cause chain is empty even though the text says
  // transport error, so caused_by would not find a Transport kind here.
  broken.shutdown();
  auto r = call(io, broken);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::Unknown);
  EXPECT_EQ(r.error().message, "Service was not ready: transport error");
  EXPECT_TRUE(r.error().causes.empty());

  auto refusing = channel_to(io, server.port())
                      .with_interceptor([](grpc::Metadata&, const grpc::MethodIdentity&) {
                        // A returned status ends the call before anything is sent and becomes its
                        // result; an empty optional lets the call go on.
                        return std::optional<grpc::Status>(
                            grpc::Status(Code::Internal, "invalid component identity"));
                      });
  auto refused = call(io, refusing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "invalid component identity");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(GrpcCall, RequestHeadersAndInterceptorMetadata) {
  srv::Server server([](const srv::RequestInfo&) { return reply("x"); });
  grpc::MethodIdentity seen;
  auto ch = channel_to(io, server.port())
                .with_interceptor([&](grpc::Metadata& md, const grpc::MethodIdentity& id) {
                  seen = id;
                  // insert replaces what is there: the caller's qor-component of ingress is
                  // missing from the headers the server sees.
                  md.insert("qor-component", "node");
                  // The value is raw here and goes out as unpadded base64, d29ya2VyLWE, because
                  // the name ends in -bin.
                  md.insert("qor-node-id-bin", "worker-a");
                  return std::optional<grpc::Status>();
                });
  grpc::CallRequest req{"ping", {}};
  // Six names whose values from the caller must not reach the server. In the list expected below,
  // te and content-type carry the client's own values, and the other four do not appear at all,
  // user-agent included.
  for (const char* reserved :
       {"te", "user-agent", "content-type", "grpc-status", "grpc-message", "grpc-message-type"})
    req.metadata.append(reserved, "caller");
  req.metadata.append("qor-component", "ingress");
  req.metadata.append("traceparent", "00-abc-def-01");
  ASSERT_TRUE(call(io, ch, req));
  EXPECT_EQ(seen, (grpc::MethodIdentity{"test.v1.Echo", "Call"}));
  auto r = server.requests().at(0);
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/test.v1.Echo/Call");
  EXPECT_EQ(r.scheme, "http");
  EXPECT_EQ(r.body, frame("ping"));
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& h : r.headers) headers.emplace_back(h.name, h.value);
  EXPECT_EQ(headers,
            (std::vector<std::pair<std::string, std::string>>{{"content-type", "application/grpc"},
                                                              {"te", "trailers"},
                                                              {"traceparent", "00-abc-def-01"},
                                                              {"qor-component", "node"},
                                                              {"qor-node-id-bin", "d29ya2VyLWE"}}));
}

TEST_F(GrpcCall, ServerStreamYieldsFramesThenOneStatusThenEnd) {
  srv::Server server([](const srv::RequestInfo& r) {
    if (r.path == "/test.v1.Echo/Empty")
      return srv::Script{srv::Action::head(ok_head(grpc_ok()), true)};
    if (r.path == "/test.v1.Echo/Quiet")
      return srv::Script{srv::Action::head(ok_head()), srv::Action::hang()};
    // The messages a and b arrive in one chunk and c after a pause, yet the caller gets three
    // separate items.
    return srv::Script{
        srv::Action::head(ok_head({{"x-h", "1"}})), srv::Action::body(frame("a") + frame("b")),
        srv::Action::sleep(50ms), srv::Action::body(frame("c")),
        srv::Action::trailers({{"grpc-status", "14"}, {"grpc-message", "going away"}})};
  });
  auto ch = channel_to(io, server.port());
  auto items = io.run([&]() -> awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    grpc::CallRequest req{"", {}};
    auto opened = co_await grpc::server_streaming_call(ch, kWatch, std::move(req));
    EXPECT_TRUE(opened);
    EXPECT_EQ(*opened->metadata.get("x-h"), "1");
    // The sixth read goes past the end, to show that the stream keeps answering with an end once
    // the status has been handed out.
    for (int i = 0; i < 6; ++i) {
      auto item = co_await opened->stream.next();
      if (!item)
        out.push_back("status:" + std::string(grpc::code_name(item.error().code)) + ":" +
                      item.error().message);
      else if (!*item)
        out.push_back("end");
      else
        out.push_back(**item);
    }
    co_return out;
  }());
  EXPECT_EQ(items, (std::vector<std::string>{"a", "b", "c", "status:UNAVAILABLE:going away", "end",
                                             "end"}));

  constexpr grpc::Method kEmpty{"test.v1.Echo", "Empty", "/test.v1.Echo/Empty",
                                grpc::MethodKind::ServerStreaming};
  auto empty = io.run([&]() -> awaitable<bool> {
    grpc::CallRequest req{"", {}};
    auto opened = co_await grpc::server_streaming_call(ch, kEmpty, std::move(req));
    // An OK status without messages is a plain end for a stream, where the same answer to a unary
    // call is the error "Missing response message."
    auto item = co_await opened->stream.next();
    co_return item && !*item;
  }());
  EXPECT_TRUE(empty);

  // The call returns at the headers; dropping the stream cancels it.
  constexpr grpc::Method kQuiet{"test.v1.Echo", "Quiet", "/test.v1.Echo/Quiet",
                                grpc::MethodKind::ServerStreaming};
  auto returned = io.run([&]() -> awaitable<bool> {
    grpc::CallRequest req{"", {}};
    // The server never finishes this reply, so returning at all shows that opening waits for the
    // headers alone. `opened` is destroyed with the coroutine, and that causes the cancel checked
    // below.
    auto opened = co_await grpc::server_streaming_call(ch, kQuiet, std::move(req));
    co_return opened.has_value();
  }());
  EXPECT_TRUE(returned);
  ASSERT_TRUE(server.wait_for_resets(1, qor::testing::scaled(10s)));
  // The earlier streams were ended by the server, so the first reset recorded belongs to this one.
  EXPECT_EQ(server.client_resets()[0].second, qor::net::http2::h2_code::kCancel);
}

TEST_F(GrpcCall, TlsChannelWithAlpn) {
  qor::testing::TestPki pki;
  auto issued = pki.issue("localhost");
  srv::Options tls;
  tls.certificate_file = issued.certificate;
  tls.private_key_file = issued.private_key;
  srv::Server server([](const srv::RequestInfo& r) { return reply(r.scheme); }, tls);
  grpc::ChannelOptions o;
  o.host = "127.0.0.1";
  o.port = server.port();
  o.scheme = "https";
  o.http2.tls = qor::net::http2::TlsOptions{pki.ca_certificate(), "localhost", "", ""};
  auto r = call(io, grpc::Channel(io.executor(), o));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->message, "https");

  // Changes nothing but the expected name. The certificate does not cover it, so the connect fails
  // and the call reports Unavailable. A new channel is built because the options are passed in at
  // construction.
  o.http2.tls->server_name = "wrong.example";
  auto bad = call(io, grpc::Channel(io.executor(), o));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, Code::Unavailable);
}

// Waits for the channel to be ready, holding `token` for as long as its frame
// lives.
awaitable<void> await_ready(grpc::Channel channel, std::shared_ptr<int> token) {
  // Both parameters are taken by value, so they live in the coroutine frame; once the token has
  // expired, the frame is known to be destroyed.
  auto ready = co_await channel.ready();
  (void)ready;
  (void)token;
}

// The context is destroyed while one call's connect waits for the server's
// answer and a second call waits to share that connect: both calls' frames go
// with the context, none is kept by what it waited on.
TEST(GrpcChannel, CallsSharingAConnectGoWithTheirContext) {
  using tcp = asio::ip::tcp;
  // The server side has a context of its own, run by this thread, so the client's context can be
  // stopped and destroyed while the accepted socket stays open.
  asio::io_context server_io;
  tcp::acceptor acceptor(server_io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto io = std::make_unique<asio::io_context>();
  auto first = std::make_shared<int>(0);
  auto second = std::make_shared<int>(0);
  // The test keeps weak references and moves the strong ones into the two coroutines, which makes
  // their frames the last owners.
  const std::weak_ptr<int> first_frame = first, second_frame = second;
  {
    // The channel is local to this block, so the test itself no longer holds it when the context
    // is destroyed.
    grpc::ChannelOptions o;
    o.host = "127.0.0.1";
    o.port = acceptor.local_endpoint().port();
    // Set above the 60s base of the wait below, so that the connect is still pending when the
    // context goes and has not ended by its own timeout.
    o.http2.handshake_timeout = 120s;
    const grpc::Channel channel(io->get_executor(), o);
    // On the channel's strand the first call starts the connect before the
    // second looks: the second waits for the first's.
    asio::co_spawn(*io, await_ready(channel, std::move(first)), asio::detached);
    asio::co_spawn(*io, await_ready(channel, std::move(second)), asio::detached);
  }
  // Started after both calls are queued. The lambda refers to `io` itself, so the thread must be
  // joined before that pointer is reset.
  std::thread runner([&io] { io->run(); });

  // The server takes the connection and the client's preface, and never
  // answers: the connect waits for the reply to its ping.
  tcp::socket peer(server_io);
  // The HTTP/2 client preface is 24 bytes long. The buffer starts as NULs, so it matches the text
  // below only if the bytes were really received.
  std::string preface(24, '\0');
  bool read = false;
  acceptor.async_accept(peer, [&](boost::system::error_code ec) {
    if (!ec)
      asio::async_read(peer, asio::buffer(preface),
                       [&](boost::system::error_code rec, std::size_t) { read = !rec; });
  });
  // Returns as soon as the read completes and no work is left, so 60s is an upper bound. With the
  // preface in, the client is known to be inside its connect.
  server_io.run_for(qor::testing::scaled(60s));
  EXPECT_TRUE(read);
  EXPECT_EQ(preface, "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");

  // The order matters: stop ends run, join makes sure no thread still uses the context, and reset
  // destroys it with the pending handlers it holds. The weak pointers can be judged after that.
  io->stop();
  runner.join();
  io.reset();
  EXPECT_TRUE(first_frame.expired()) << "the connecting call outlived its context";
  EXPECT_TRUE(second_frame.expired()) << "the waiting call outlived its context";
}

}  // namespace
