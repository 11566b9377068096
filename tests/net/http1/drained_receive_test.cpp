// The receive that skips its first read attempt after it emptied the
// socket: whatever the order in which bytes arrive, receives start and
// readiness is reported, every byte is received and no receive waits for
// bytes that are already there. A lost wakeup shows as a receive that does
// not complete within its bound.

#include "net/http1/drained_receive.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "testing/timeout/factor.hpp"

namespace qor::net::http1 {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Error = boost::system::error_code;
using namespace std::chrono_literals;

struct Received {
  Error ec;
  std::string bytes;
};

class Pair {
 public:
  Pair() : server_(io_), client_(io_), work_(io_.get_executor()) {
    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    client_.connect(acceptor.local_endpoint());
    acceptor.accept(server_);
    receiver_ = DrainedReceiver(server_);
  }

  void send(const std::string& bytes) { asio::write(client_, asio::buffer(bytes)); }
  void end() { client_.shutdown(tcp::socket::shutdown_send); }

  // Starts a receive of at most `size` bytes: into a buffer, or with
  // `take` into a block made for the bytes as they arrive.
  void start(std::size_t size, asio::cancellation_slot slot = {}, bool take = false) {
    buffer_.assign(size, '\0');
    result_.reset();
    if (take) {
      taken_.clear();
      receiver_.async_take(server_, taken_, size,
                           asio::bind_cancellation_slot(slot, [this](Error ec, std::size_t n) {
                             // The block holds exactly what the receive reports.
                             EXPECT_EQ(taken_.size, n);
                             result_ = Received{ec, std::string(taken_.bytes.get(), taken_.size)};
                           }));
      return;
    }
    receiver_.async_receive(server_, asio::buffer(buffer_),
                            asio::bind_cancellation_slot(slot, [this](Error ec, std::size_t n) {
                              result_ = Received{ec, buffer_.substr(0, n)};
                            }));
  }
  // What a waiting take holds: nothing until bytes arrive.
  bool holds_nothing() const { return taken_.size == 0 && taken_.bytes == nullptr; }
  // Runs the loop until the receive completed or `bound` passed.
  std::optional<Received> finish(std::chrono::milliseconds bound = 5s) {
    const auto end = std::chrono::steady_clock::now() + qor::testing::scaled(bound);
    while (!result_ && std::chrono::steady_clock::now() < end) io_.run_one_for(10ms);
    return result_;
  }
  // Lets the loop look at the socket for a while (readiness that arrives
  // meanwhile is taken by the reactor whether or not a receive waits).
  void idle(std::chrono::milliseconds time) {
    const auto end = std::chrono::steady_clock::now() + time;
    while (!result_ && std::chrono::steady_clock::now() < end) io_.run_one_for(time);
  }
  bool pending() const { return !result_; }
  tcp::socket& server() { return server_; }

 private:
  asio::io_context io_;
  tcp::socket server_;
  tcp::socket client_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  DrainedReceiver receiver_;
  std::string buffer_;
  Arrived taken_;
  std::optional<Received> result_;
};

// One step: the client sends, or the server receives what it expects.
struct Step {
  enum class Kind {
    Send,          // the client sends `bytes`
    Idle,          // the loop runs without a receive for a while
    Receive,       // a receive of `size` completes with `bytes`
    WaitThenSend,  // a receive of `size` waits; the client sends `bytes`; it completes with them
    End,           // a receive waits; the client ends its sending side; the receive sees it
    Shut,          // the client ends its sending side
    Ended,         // a receive sees the end of stream
  };
  Kind kind;
  std::string bytes;
  std::size_t size = 16;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
};

TEST(DrainedReceive, EveryByteArrivesWhateverTheOrderOfSendsAndReceives) {
  using K = Step::Kind;
  const std::vector<Case> cases = {
      {"a short read, then a receive that waits for the next bytes",
       {{K::Send, "abc"}, {K::Receive, "abc"}, {K::WaitThenSend, "def"}, {K::WaitThenSend, "g"}}},
      {"bytes that arrive after a short read and before the next receive",
       {{K::Send, "abc"},
        {K::Receive, "abc"},
        {K::Send, "ghi"},
        {K::Idle},
        {K::Receive, "ghi"},
        {K::WaitThenSend, "jkl"}}},
      {"bytes that arrive after a short read, with no loop run in between",
       {{K::Send, "abc"}, {K::Receive, "abc"}, {K::Send, "xyz"}, {K::Receive, "xyz"}}},
      {"more bytes than one receive takes",
       {{K::Send, std::string(40, 'a')},
        {K::Receive, std::string(16, 'a')},
        {K::Receive, std::string(16, 'a')},
        {K::Receive, std::string(8, 'a')},
        {K::WaitThenSend, "b"}}},
      {"exactly the buffer's size, then a wait",
       {{K::Send, std::string(16, 'c')},
        {K::Receive, std::string(16, 'c')},
        {K::WaitThenSend, "d"}}},
      {"the first receive waits for the connection's first bytes",
       {{K::WaitThenSend, "first"}, {K::Send, "second"}, {K::Idle}, {K::Receive, "second"}}},
      {"the end of stream after a short read",
       {{K::Send, "abc"}, {K::Receive, "abc"}, {K::Idle}, {K::End}}},
      {"the end of stream while a receive waits", {{K::Send, "a"}, {K::Receive, "a"}, {K::End}}},
      // One read takes the last bytes and the end of stream together; the
      // end raises no readiness of its own afterwards.
      {"the last bytes and the end of stream in one read",
       {{K::Send, "abc"},
        {K::Receive, "abc"},
        {K::Send, "last"},
        {K::Shut},
        {K::Idle},
        {K::Receive, "last"},
        {K::Ended}}},
      {"the end of stream taken with the first bytes",
       {{K::Send, "only"}, {K::Shut}, {K::Idle}, {K::Receive, "only"}, {K::Ended}}},
  };
  for (const bool take : {false, true}) {
    SCOPED_TRACE(take ? "taken into a block of their size" : "received into a buffer");
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      Pair pair;
      for (std::size_t i = 0; i < c.steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        const Step& step = c.steps[i];
        switch (step.kind) {
          case K::Send:
            pair.send(step.bytes);
            break;
          case K::Idle:
            pair.idle(30ms);
            break;
          case K::Receive:
          case K::WaitThenSend: {
            pair.start(step.size, {}, take);
            if (step.kind == K::WaitThenSend) {
              pair.idle(30ms);
              ASSERT_TRUE(pair.pending()) << "the receive completed with nothing sent";
              EXPECT_TRUE(pair.holds_nothing()) << "a waiting take holds a block";
              pair.send(step.bytes);
            }
            auto got = pair.finish();
            ASSERT_TRUE(got) << (step.kind == K::WaitThenSend
                                     ? "the receive missed the bytes sent while it waited"
                                     : "the receive did not complete");
            EXPECT_FALSE(got->ec) << got->ec.message();
            EXPECT_EQ(got->bytes, step.bytes);
            break;
          }
          case K::End:
          case K::Ended: {
            pair.start(step.size, {}, take);
            if (step.kind == K::End) pair.end();
            auto got = pair.finish();
            ASSERT_TRUE(got) << "the receive missed the end of stream";
            EXPECT_EQ(got->ec, asio::error::eof);
            EXPECT_EQ(got->bytes, "");
            break;
          }
          case K::Shut:
            pair.end();
            break;
        }
      }
    }
  }
}

TEST(DrainedReceive, AWaitingReceiveEndsWhenCancelledAndTheNextOneStillWorks) {
  // Through its cancellation slot, and through the socket's cancel.
  for (const bool through_slot : {true, false}) {
    SCOPED_TRACE(through_slot ? "slot" : "socket");
    Pair pair;
    pair.send("abc");
    pair.start(16);
    ASSERT_TRUE(pair.finish());
    asio::cancellation_signal signal;
    pair.start(16, signal.slot());
    pair.idle(20ms);
    ASSERT_TRUE(pair.pending());
    if (through_slot) {
      signal.emit(asio::cancellation_type::terminal);
    } else {
      pair.server().cancel();
    }
    auto got = pair.finish();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->ec, asio::error::operation_aborted);
    pair.send("after");
    pair.start(16);
    got = pair.finish();
    ASSERT_TRUE(got) << "the receive after the cancelled one missed its bytes";
    EXPECT_FALSE(got->ec);
    EXPECT_EQ(got->bytes, "after");
  }
}

}  // namespace
}  // namespace qor::net::http1
