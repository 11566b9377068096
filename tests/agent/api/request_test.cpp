#include "agent/api/request.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stdexcept>
#include <thread>

#include "testing/timeout/factor.hpp"
#include "tests/agent/api/request_peer.hpp"
#include "tests/agent/api/runner.hpp"

namespace qor::agent_api {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using agent::Error;
using agent::ErrorKind;

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// An operation that records its start, optionally marks a write, waits, then
// returns `value`.
asio::awaitable<Result<int>> operation(RequestContext* context, std::atomic<bool>* started,
                                       bool write, std::chrono::milliseconds wait, int value) {
  started->store(true);
  if (write) context->progress().start_write();
  co_await sleep_for(wait);
  co_return value;
}

asio::awaitable<Result<int>> run_it(RequestContext* context, asio::awaitable<Result<int>> op) {
  co_return co_await context->run(std::move(op));
}

class RunTest : public ::testing::Test {
 protected:
  test::Runner runner;
};

TEST_F(RunTest, ExpiredContextNeverStartsTheOperation) {
  auto context = request::RequestContextPeer::context_until(RequestContext::clock::now() - 1ms);
  std::atomic<bool> started{false};
  auto r = runner.run(run_it(&context, operation(&context, &started, true, 0ms, 1)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error(ErrorKind::Unavailable, "request deadline expired"));
  EXPECT_FALSE(started.load());
  EXPECT_FALSE(context.progress().may_have_written());
  // A zero timeout is already expired.
  RequestContext zero(0ns);
  r = runner.run(run_it(&zero, operation(&zero, &started, false, 0ms, 1)));
  EXPECT_EQ(r.error().message(), "request deadline expired");
  EXPECT_FALSE(started.load());
}

TEST_F(RunTest, TimeoutDependsOnWriteProgress) {
  std::atomic<bool> started{false};
  RequestContext writer(50ms);
  auto r = runner.run(run_it(&writer, operation(&writer, &started, true, 60s, 1)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            Error(ErrorKind::OutcomeUnknown, "operation timed out; inspect the original identity"));
  EXPECT_TRUE(started.load());

  RequestContext reader(50ms);
  r = runner.run(run_it(&reader, operation(&reader, &started, false, 60s, 1)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error(ErrorKind::Unavailable, "read or request admission timed out"));
}

TEST_F(RunTest, OwnResultsPassUnchanged) {
  std::atomic<bool> started{false};
  RequestContext context(30s);
  auto r = runner.run(run_it(&context, operation(&context, &started, false, 1ms, 7)));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 7);
  auto failing = [](RequestContext* c) -> asio::awaitable<Result<int>> {
    c->progress().start_write();
    co_return std::unexpected(Error(ErrorKind::Conflict, "binding changed"));
  };
  r = runner.run(run_it(&context, failing(&context)));
  EXPECT_EQ(r.error(), Error(ErrorKind::Conflict, "binding changed"));
}

// A completed operation beats its timer: the operation below is still
// running (blocking its thread) when the deadline passes, and completes
// without waiting again. Its result is returned, not a timeout. The deadline
// starts on the runner's thread right before the run, so handing the round
// over to the runner (on a loaded machine, longer than the deadline) does not
// use it up; the operation blocks until well past the deadline, however late
// it got there. The deadline leaves the 1 ms wait ample room: if that wait
// itself outlasted the deadline, the timeout would be the right answer.
TEST_F(RunTest, CompletedOperationBeatsItsTimer) {
  auto round = []() -> asio::awaitable<Result<int>> {
    RequestContext context(250ms);
    auto busy = [](RequestContext* c) -> asio::awaitable<Result<int>> {
      c->progress().start_write();
      co_await sleep_for(1ms);
      // Past the deadline, without a waiting point.
      std::this_thread::sleep_until(c->deadline() + 150ms);
      co_return 42;
    };
    auto run = context.run(busy(&context));
    auto result = co_await std::move(run);
    co_return result;
  };
  for (int i = 0; i < 5; ++i) {
    auto r = runner.run(round());
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, 42);
  }
}

// An operation that throws is a fault of this process: never a timeout nor
// an unknown outcome, whatever it had written and however long the deadline.
TEST_F(RunTest, ThrowingOperationIsAnInternalFailure) {
  struct Case {
    const char* name;
    bool write;
    bool wait_first;
  };
  for (const Case& c : {Case{"before any write", false, false}, Case{"after a write", true, false},
                        Case{"after a write and a wait", true, true}}) {
    SCOPED_TRACE(c.name);
    RequestContext context(30s);
    auto throwing = [](RequestContext* ctx, bool write,
                       bool wait_first) -> asio::awaitable<Result<int>> {
      if (write) ctx->progress().start_write();
      if (wait_first) co_await sleep_for(5ms);
      throw std::runtime_error("store reply out of shape");
      co_return 1;
    };
    const auto start = std::chrono::steady_clock::now();
    auto r = runner.run(run_it(&context, throwing(&context, c.write, c.wait_first)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error(ErrorKind::Unavailable, "internal error"));
    EXPECT_NE(r.error().kind(), ErrorKind::OutcomeUnknown);
    // Answered when it failed, not when the deadline passed.
    EXPECT_LT(std::chrono::steady_clock::now() - start, qor::testing::scaled(20s));
  }
  // A plain value that is not an exception type ends the same way.
  RequestContext context(30s);
  auto odd = []() -> asio::awaitable<Result<int>> {
    throw 7;
    co_return 1;
  };
  auto r = runner.run(run_it(&context, odd()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error(ErrorKind::Unavailable, "internal error"));
  // A wait aborted under the operation (its timer or socket closed by
  // another hand) while nobody cancelled the request: no time ran out.
  auto aborted = [](RequestContext* ctx) -> asio::awaitable<Result<int>> {
    ctx->progress().start_write();
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, std::chrono::hours(1));
    asio::post(executor, [&timer] { timer.cancel(); });
    co_await timer.async_wait(asio::use_awaitable);
    co_return 1;
  };
  RequestContext closed(30s);
  r = runner.run(run_it(&closed, aborted(&closed)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error(ErrorKind::Unavailable, "internal error"));
  // The next operation on a new context runs normally.
  std::atomic<bool> started{false};
  RequestContext next(30s);
  auto ok = runner.run(run_it(&next, operation(&next, &started, false, 1ms, 9)));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 9);
}

TEST(RequestContext, RemainingAndSaturation) {
  RequestContext past =
      request::RequestContextPeer::context_until(RequestContext::clock::now() - 1s);
  EXPECT_EQ(past.remaining(), RequestContext::clock::duration::zero());
  RequestContext huge(std::chrono::nanoseconds::max());
  EXPECT_EQ(huge.deadline(), RequestContext::clock::time_point::max());
  RequestContext soon(10s);
  EXPECT_GT(soon.remaining(), 9s);
  EXPECT_LE(soon.remaining(), 10s);
}

}  // namespace
}  // namespace qor::agent_api
