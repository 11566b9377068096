// Our call frame against a real gRPC++ server: the framing, trailers and
// status conventions agree with an independent implementation.

#include <gtest/gtest.h>

#include "net/grpc/call.hpp"
#include "testing/grpcecho/echo_server.hpp"
#include "testing/h2server/io_runner.hpp"

namespace grpc_ = qor::net::grpc;
using boost::asio::awaitable;

namespace {

constexpr grpc_::Method kCall{"test.v1.Echo", "Call", "/test.v1.Echo/Call"};
// The streaming kind is stated here; the two other methods leave it at its default and are used
// for unary calls.
constexpr grpc_::Method kEchoWatch{"test.v1.Echo", "Watch", "/test.v1.Echo/Watch",
                                   grpc_::MethodKind::ServerStreaming};
constexpr grpc_::Method kFail{"test.v1.Echo", "Fail", "/test.v1.Echo/Fail"};

// Each test gets its own server and runner. Members are destroyed in reverse order, so the runner
// goes before the server its channels talk to.
class GrpcInterop : public ::testing::Test {
 protected:
  qor::testing::GrpcEchoServer server;
  qor::testing::IoRunner io{2};
  grpc_::Channel channel() {
    grpc_::ChannelOptions o;
    o.host = "127.0.0.1";
    o.port = server.port();
    return grpc_::Channel(io.executor(), o);
  }
};

TEST_F(GrpcInterop, UnaryCallsIncludingEmptyAndLargeMessages) {
  auto ch = channel();
  // An empty message still needs its five-byte prefix, and 1 MiB is far above HTTP/2's default
  // frame size of 16 KiB, so it can arrive in many pieces.
  for (std::size_t size : {std::size_t{0}, std::size_t{5}, std::size_t{1} << 20}) {
    std::string payload(size, 'q');
    auto r = io.run(grpc_::unary_call(ch, kCall, {payload, {}}));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->message, payload);
    ASSERT_NE(r->metadata.get("grpc-status"), nullptr);  // merged trailers
  }
}

TEST_F(GrpcInterop, StatusFromARealServer) {
  // The temporary channel lives until the end of this full expression, so it outlasts the call
  // that run waits for.
  auto r = io.run(grpc_::unary_call(channel(), kFail, {"x", {}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, grpc_::Code::NotFound);
  EXPECT_EQ(r.error().message, "no such thing");
  ASSERT_NE(r.error().metadata.get("x-reason"), nullptr);
  EXPECT_EQ(*r.error().metadata.get("x-reason"), "missing");
}

TEST_F(GrpcInterop, ServerStream) {
  auto ch = channel();
  // The closure holds the captured references and must outlive its coroutine; it does, as run
  // returns the finished list within the same expression.
  auto items = io.run([&]() -> awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    grpc_::CallRequest req{"hello", {}};
    auto opened = co_await grpc_::server_streaming_call(ch, kEchoWatch, std::move(req));
    if (!opened) {
      // Failures become list items because gtest's ASSERT macros use a plain return, which a
      // coroutine does not allow; the comparison at the end then shows them.
      out.push_back("open failed: " + opened.error().display());
      co_return out;
    }
    for (;;) {
      auto item = co_await opened->stream.next();
      if (!item) {
        out.push_back("status: " + item.error().display());
        break;
      }
      // An item without a message is the clean end of the stream; an error status took the branch
      // above.
      if (!*item) break;
      out.push_back(**item);
    }
    co_return out;
  }());
  EXPECT_EQ(items, (std::vector<std::string>{"w1:hello", "w2", "w3"}));
}

}  // namespace
