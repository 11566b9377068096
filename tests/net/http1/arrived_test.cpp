// The idle connection's take: a wait for readiness, then one read of what
// has arrived into a block of its size. Whatever the order in which bytes
// arrive, takes start and readiness is reported, every byte is received, no
// take waits for bytes that are already there, and the end of stream is
// seen. A lost wakeup shows as a take that does not complete within its
// bound.

#include "net/http1/arrived.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/command/descriptors.hpp"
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
  }

  void send(const std::string& bytes) { asio::write(client_, asio::buffer(bytes)); }
  void end() { client_.shutdown(tcp::socket::shutdown_send); }
  // The bytes and the end of stream in one segment: corked, the bytes wait
  // in the send queue, and the end is put on their segment.
  void send_and_end(const std::string& bytes) {
    const int on = 1;
    ::setsockopt(client_.native_handle(), IPPROTO_TCP, TCP_CORK, &on, sizeof on);
    send(bytes);
    end();
  }
  // Sends `bytes` whose last byte is urgent.
  void send_urgent(const std::string& bytes) {
    ASSERT_EQ(::send(client_.native_handle(), bytes.data(), bytes.size(), MSG_OOB),
              static_cast<ssize_t>(bytes.size()));
  }
  // Waits, without running the loop (so the reactor collects no report),
  // until the server's socket has `events` (poll's).
  void arrived(short events) {
    pollfd p{server_.native_handle(), events, 0};
    const int bound = static_cast<int>(qor::testing::scaled(std::chrono::milliseconds(5s)).count());
    ASSERT_EQ(::poll(&p, 1, bound), 1) << "what the client sent did not arrive";
    ASSERT_EQ(p.revents & events, events);
  }

  // Starts a take of at most `size` bytes.
  void start(std::size_t size, asio::cancellation_slot slot = {}) {
    result_.reset();
    taken_.clear();
    async_take_arrived(server_, taken_, size,
                       asio::bind_cancellation_slot(slot, [this](Error ec, std::size_t n) {
                         // The block holds exactly what the take reports.
                         EXPECT_EQ(taken_.size, n);
                         result_ = Received{ec, std::string(taken_.bytes.get(), taken_.size)};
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
  tcp::socket& client() { return client_; }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  tcp::socket server_;
  tcp::socket client_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  Arrived taken_;
  std::optional<Received> result_;
};

// One step: the client sends, or the server receives what it expects.
struct Step {
  enum class Kind {
    Send,             // the client sends `bytes`
    Idle,             // the loop runs without a receive for a while
    Receive,          // a take of `size` completes with `bytes`
    WaitThenSend,     // a take of `size` waits; the client sends `bytes`; it completes with them
    End,              // a take waits; the client ends its sending side; the take sees it
    Shut,             // the client ends its sending side
    Ended,            // a take sees the end of stream
    SendEnd,          // the client sends `bytes` and its end in one segment
    WaitThenSendEnd,  // as WaitThenSend, the bytes and the end in one segment
    ShutUnseen,       // the client ends; the end arrives while the loop collects no report
    Urgent,           // the client sends `bytes`, the last one urgent
  };
  Kind kind;
  std::string bytes;
  std::size_t size = 16;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
};

TEST(TakeArrived, EveryByteArrivesWhateverTheOrderOfSendsAndTakes) {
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
      // The last request and the end in one segment: the report that brings
      // them has both, and the read that takes the bytes takes the end.
      {"the last bytes and the end in one segment, reported before the receive",
       {{K::Send, "abc"},
        {K::Receive, "abc"},
        {K::SendEnd, "last"},
        {K::Idle},
        {K::Receive, "last"},
        {K::Ended}}},
      {"the last bytes and the end in one segment, while a receive waits",
       {{K::Send, "abc"}, {K::Receive, "abc"}, {K::WaitThenSendEnd, "last"}, {K::Ended}}},
      {"the first bytes and the end in one segment, while the first receive waits",
       {{K::WaitThenSendEnd, "only"}, {K::Ended}}},
      // The end a little after the last bytes: reported on its own, after the
      // read that took the bytes, or before it.
      {"the end after the read that took the last bytes",
       {{K::WaitThenSend, "last"}, {K::Shut}, {K::Idle}, {K::Ended}}},
      {"the end reported on its own before the read",
       {{K::Send, "last"}, {K::Idle}, {K::Shut}, {K::Idle}, {K::Receive, "last"}, {K::Ended}}},
      // The report came before the end arrived; the read takes bytes and end.
      {"the end arriving after the report, before the read",
       {{K::Send, "last"}, {K::Idle}, {K::ShutUnseen}, {K::Receive, "last"}, {K::Ended}}},
      {"the end arriving after the report, before a read of the buffer's size",
       {{K::Send, std::string(16, 'e')},
        {K::Idle},
        {K::ShutUnseen},
        {K::Receive, std::string(16, 'e')},
        {K::Ended}}},
      {"exactly the buffer's size, then more bytes already there",
       {{K::Send, std::string(16, 'c') + "more"},
        {K::Idle},
        {K::Receive, std::string(16, 'c')},
        {K::Receive, "more"},
        {K::WaitThenSend, "x"}}},
      {"exactly the buffer's size and the end in one segment",
       {{K::SendEnd, std::string(16, 'c')},
        {K::Idle},
        {K::Receive, std::string(16, 'c')},
        {K::Ended}}},
      // A read stops short before urgent data; the bytes after it still come
      // (the urgent byte itself is out of band, not in the stream).
      {"urgent data behind normal bytes, all reported before the reads",
       {{K::Urgent, "abc!"},
        {K::Send, "def"},
        {K::Idle},
        {K::Receive, "abc"},
        {K::Receive, "def"},
        {K::WaitThenSend, "g"}}},
      {"urgent data behind normal bytes, then the end",
       {{K::Urgent, "abc!"},
        {K::Send, "def"},
        {K::Shut},
        {K::Idle},
        {K::Receive, "abc"},
        {K::Receive, "def"},
        {K::Ended}}},
  };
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
        case K::WaitThenSend:
        case K::WaitThenSendEnd: {
          pair.start(step.size);
          const bool waits = step.kind != K::Receive;
          if (waits) {
            pair.idle(30ms);
            ASSERT_TRUE(pair.pending()) << "the take completed with nothing sent";
            EXPECT_TRUE(pair.holds_nothing()) << "a waiting take holds a block";
            if (step.kind == K::WaitThenSend) {
              pair.send(step.bytes);
            } else {
              pair.send_and_end(step.bytes);
            }
          }
          auto got = pair.finish();
          ASSERT_TRUE(got) << (waits ? "the take missed the bytes sent while it waited"
                                     : "the take did not complete");
          EXPECT_FALSE(got->ec) << got->ec.message();
          EXPECT_EQ(got->bytes, step.bytes);
          break;
        }
        case K::End:
        case K::Ended: {
          pair.start(step.size);
          if (step.kind == K::End) pair.end();
          auto got = pair.finish();
          ASSERT_TRUE(got) << "the take missed the end of stream";
          EXPECT_EQ(got->ec, asio::error::eof);
          EXPECT_EQ(got->bytes, "");
          break;
        }
        case K::Shut:
          pair.end();
          break;
        case K::SendEnd:
          pair.send_and_end(step.bytes);
          break;
        case K::ShutUnseen:
          pair.end();
          ASSERT_NO_FATAL_FAILURE(pair.arrived(POLLRDHUP));
          break;
        case K::Urgent:
          ASSERT_NO_FATAL_FAILURE(pair.send_urgent(step.bytes));
          break;
      }
    }
  }
}

TEST(TakeArrived, AWaitingTakeEndsWhenCancelledAndTheNextOneStillWorks) {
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

// How many clients a round may open here: each takes two descriptors of
// this process (its own and the server's), within the open-file limit.
std::size_t clients_for_this_machine() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 256;
  const std::size_t open = qor::testing::open_descriptors();
  const std::size_t room = limit.rlim_cur > open ? (limit.rlim_cur - open) / 4 : 0;
  return std::min<std::size_t>(256, room);
}

// One server side of the round: receives until the end of stream, then
// answers with every byte it took and closes.
struct RoundServer {
  explicit RoundServer(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  Arrived taken;
  std::string got;
  bool ended = false;
};

void serve_round(const std::shared_ptr<RoundServer>& served, std::size_t& ended) {
  auto next = [served, &ended](Error ec, std::size_t n) {
    if (!ec) {
      served->got.append(served->taken.bytes.get(), n);
      served->taken.clear();
      serve_round(served, ended);
      return;
    }
    if (ec != asio::error::eof) return;  // counted as not ended
    served->ended = true;
    ++ended;
    asio::async_write(served->socket, asio::buffer(served->got), [served](Error, std::size_t) {
      Error ignored;
      served->socket.shutdown(tcp::socket::shutdown_send, ignored);
      served->socket.close(ignored);
    });
  };
  async_take_arrived(served->socket, served->taken, 1000, std::move(next));
}

// A client of the round: sends its requests at once, ends its sending side
// (with the last bytes, right after them, or a little later) and reads the
// answer to the end.
struct RoundClient {
  RoundClient(asio::io_context& io, std::string requests)
      : socket(io), timer(io), sent(std::move(requests)) {}
  tcp::socket socket;
  asio::steady_timer timer;
  std::string sent;
  std::string answer;
  std::array<char, 4096> buffer{};
  bool done = false;
};

void read_answer(const std::shared_ptr<RoundClient>& client) {
  client->socket.async_read_some(asio::buffer(client->buffer), [client](Error ec, std::size_t n) {
    client->answer.append(client->buffer.data(), n);
    if (ec) {
      client->done = ec == asio::error::eof;
      Error ignored;
      client->socket.close(ignored);
      return;
    }
    read_answer(client);
  });
}

// Many clients at once on one loop, each pipelining its requests and
// half-closing in one of the three ways: every one gets its whole answer
// (the server saw its bytes and then its end, without any deadline), and
// every descriptor of the round is given back.
TEST(TakeArrived, ManyClientsPipelineAndHalfCloseAndEachIsAnsweredWhole) {
  const std::size_t n = clients_for_this_machine();
  if (n < 8) GTEST_SKIP() << "the open-file limit leaves room for " << n << " clients only";
  {
    const std::size_t descriptors = qor::testing::open_descriptors();
    {
      asio::io_context io;
      tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      acceptor.listen(static_cast<int>(n));
      std::size_t ended = 0;
      std::size_t accepted = 0;
      std::function<void()> accept_next = [&] {
        acceptor.async_accept([&](Error ec, tcp::socket socket) {
          if (ec) return;
          auto served = std::make_shared<RoundServer>(std::move(socket));
          serve_round(served, ended);
          if (++accepted < n) accept_next();
        });
      };
      accept_next();
      std::vector<std::shared_ptr<RoundClient>> clients;
      for (std::size_t i = 0; i < n; ++i) {
        std::string requests;
        // Three requests, one of them longer than a receive takes at once.
        for (const std::size_t size :
             {std::size_t{40} + i % 50, std::size_t{1500} + i, std::size_t{90}}) {
          std::string request = "GET /" + std::to_string(i) + " ";
          request.resize(size, static_cast<char>('a' + i % 26));
          requests += request + "\n";
        }
        auto client = std::make_shared<RoundClient>(io, std::move(requests));
        clients.push_back(client);
        client->socket.async_connect(acceptor.local_endpoint(), [client, i](Error ec) {
          if (ec) return;
          const int way = static_cast<int>(i % 3);
          if (way == 0) {  // the last bytes and the end in one segment
            const int on = 1;
            ::setsockopt(client->socket.native_handle(), IPPROTO_TCP, TCP_CORK, &on, sizeof on);
          }
          asio::async_write(client->socket, asio::buffer(client->sent),
                            [client, way](Error write_ec, std::size_t) {
                              if (write_ec) return;
                              Error ignored;
                              if (way != 2) {
                                client->socket.shutdown(tcp::socket::shutdown_send, ignored);
                              } else {  // the end a little later
                                client->timer.expires_after(2ms);
                                client->timer.async_wait([client](Error) {
                                  Error later;
                                  client->socket.shutdown(tcp::socket::shutdown_send, later);
                                });
                              }
                              read_answer(client);
                            });
        });
      }
      const auto all_done = [&] {
        return std::all_of(clients.begin(), clients.end(), [](const auto& c) { return c->done; });
      };
      const auto end = std::chrono::steady_clock::now() + qor::testing::scaled(30s);
      while (!all_done() && std::chrono::steady_clock::now() < end) io.run_one_for(10ms);
      EXPECT_EQ(ended, n) << "connections whose end of stream the server missed";
      std::size_t whole = 0;
      for (const auto& c : clients) whole += c->done && c->answer == c->sent ? 1 : 0;
      EXPECT_EQ(whole, n) << "clients without their whole answer";
      acceptor.close();
      // Let every handler that still holds a socket run and let it go.
      io.stop();
      io.restart();
      io.poll();
      clients.clear();
    }
    EXPECT_EQ(qor::testing::open_descriptors(), descriptors);
  }
}

}  // namespace
}  // namespace qor::net::http1
