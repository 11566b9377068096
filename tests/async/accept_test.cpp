// The accepting every listener shares, on real loopback sockets: a full
// descriptor table backs off and recovers, the permits refuse past their
// limit and admit again after a release, and the wait for the last permit
// is woken by its release, not by a clock.

#include "async/accept.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "async/workers.hpp"
#include "testing/command/descriptors.hpp"
#include "testing/coroutine/framed.hpp"
#include "testing/timeout/factor.hpp"
#include "tests/async/accept_peer.hpp"

namespace qor::async {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

using qor::testing::open_descriptors;

// A blocking client connected to `port` on 127.0.0.1.
int connect_to(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  return fd;
}

// Whether the server closed `fd` (end of stream within a minute).
bool closed_by_server(int fd) {
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  if (::poll(&p, 1, 60'000) != 1) return false;
  char byte = 0;
  return ::recv(fd, &byte, 1, 0) == 0;
}

// An io_context run by one thread until the fixture ends.
class Running {
 public:
  Running() : thread_([this] { io.run(); }) {}
  ~Running() {
    work_.reset();
    io.stop();
    thread_.join();
  }
  // Runs `fn` on the context's thread and waits for it.
  template <class F>
  void on_io(F fn) {
    asio::post(io, asio::use_future(std::move(fn))).get();
  }
  asio::io_context io{1};

 private:
  asio::executor_work_guard<asio::io_context::executor_type> work_{io.get_executor()};
  std::thread thread_;
};

void full_descriptor_table(bool on_a_new_loop);

// A burst of failures for want of descriptors: every failed accept is
// reported with its pause (doubling up to the largest), and once descriptors
// are free again the connection that waited is accepted. Every descriptor
// is back where it started. Homed on a loop that has not run a socket yet,
// the failure may come from making that loop's reactor instead: the same
// report, never an exception out of the accept.
TEST(AcceptEach, AFullDescriptorTableBacksOffAndRecovers) {
  for (const bool on_a_new_loop : {false, true}) {
    SCOPED_TRACE(on_a_new_loop ? "homed on a new loop" : "homed on the listener's context");
    full_descriptor_table(on_a_new_loop);
  }
}

void full_descriptor_table(bool on_a_new_loop) {
  const std::size_t before = open_descriptors();
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::vector<std::chrono::milliseconds> pauses;
  std::vector<int> errors;
  std::mutex mutex;
  std::atomic<int> adopted{0};
  {
    std::optional<Workers> loops;
    if (on_a_new_loop) {
      loops.emplace(1);
      loops->start();
    }
    Running run;
    tcp::acceptor listener(run.io, {asio::ip::address_v4::loopback(), 0});
    const auto port = listener.local_endpoint().port();
    const int client = connect_to(port);

    // Every descriptor below the limit taken: the accept can only fail.
    int highest = -1;
    for (int fd = 0; fd < 4096; ++fd) {
      if (::fcntl(fd, F_GETFD) != -1) highest = fd;
    }
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(highest + 8);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> fillers;
    for (;;) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      fillers.push_back(fd);
    }

    AcceptOptions options;
    options.retry.retried = [](const boost::system::error_code& ec) {
      return ec == boost::system::error_code(EMFILE, boost::system::system_category());
    };
    options.retry.first = 1ms;
    options.retry.max = 8ms;
    options.retry.failed = [&](const boost::system::error_code& ec, std::chrono::milliseconds p) {
      std::lock_guard lock(mutex);
      pauses.push_back(p);
      errors.push_back(ec.value());
    };
    if (loops) options.loops = &*loops;
    std::vector<tcp::socket> kept;
    const std::function<void(tcp::socket, ConnectionPermits::Permit)> adopt =
        [&](tcp::socket socket, ConnectionPermits::Permit) {
          kept.push_back(std::move(socket));
          adopted.fetch_add(1);
        };
    asio::cancellation_signal stop;
    auto done = asio::co_spawn(run.io, accept_each(listener, std::move(options), adopt),
                               asio::bind_cancellation_slot(stop.slot(), asio::use_future));
    const auto failures = [&] {
      std::lock_guard lock(mutex);
      return pauses.size();
    };
    const auto until = std::chrono::steady_clock::now() + qor::testing::scaled(60s);
    while (failures() < 6 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(adopted.load(), 0);
    for (int fd : fillers) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    while (adopted.load() == 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(adopted.load(), 1);
    asio::post(run.io, [&stop] { stop.emit(asio::cancellation_type::terminal); });
    ASSERT_EQ(done.wait_for(qor::testing::scaled(60s)), std::future_status::ready);
    EXPECT_EQ(done.get(), asio::error::operation_aborted);
    if (loops) loops->stop();  // the sockets' own loop: nothing runs there now
    run.on_io([&kept] { kept.clear(); });
    ::close(client);
  }
  std::lock_guard lock(mutex);
  ASSERT_GE(pauses.size(), 6u);
  const std::vector<std::chrono::milliseconds> first = {1ms, 2ms, 4ms, 8ms, 8ms, 8ms};
  for (std::size_t i = 0; i < first.size(); ++i) EXPECT_EQ(pauses[i], first[i]) << i;
  for (int e : errors) EXPECT_EQ(e, EMFILE);
  EXPECT_EQ(open_descriptors(), before);
}

// An error that is not retried ends accepting with it, at once and
// unreported; with no retry set none is.
TEST(AcceptEach, AnErrorNotRetriedEndsAccepting) {
  Running run;
  tcp::acceptor listener(run.io, {asio::ip::address_v4::loopback(), 0});
  listener.close();  // every accept now fails with a bad descriptor
  int reported = 0;
  AcceptOptions options;
  options.retry.failed = [&](const boost::system::error_code&, std::chrono::milliseconds) {
    ++reported;
  };
  const std::function<void(tcp::socket, ConnectionPermits::Permit)> adopt =
      [](tcp::socket, ConnectionPermits::Permit) {};
  auto done =
      asio::co_spawn(run.io, accept_each(listener, std::move(options), adopt), asio::use_future);
  ASSERT_EQ(done.wait_for(qor::testing::scaled(60s)), std::future_status::ready);
  EXPECT_EQ(done.get(), asio::error::bad_descriptor);
  EXPECT_EQ(reported, 0);
}

// Past the limit a connection is closed at once; a permit given back admits
// the next one; a peer `admit` refuses is closed whatever the permits.
TEST(AcceptEach, PermitsRefusePastTheLimitAndAdmitAgainAfterARelease) {
  const std::size_t before = open_descriptors();
  {
    Running run;
    tcp::acceptor listener(run.io, {asio::ip::address_v4::loopback(), 0});
    const auto port = listener.local_endpoint().port();
    auto permits = std::make_shared<ConnectionPermits>(2);
    std::atomic<bool> refuse_next{false};
    AcceptOptions options;
    options.permits = permits;
    options.admit = [&refuse_next](const tcp::endpoint& peer) {
      return peer.address().is_loopback() && !refuse_next.exchange(false);
    };
    std::mutex mutex;
    std::vector<std::pair<tcp::socket, ConnectionPermits::Permit>> held;
    std::atomic<int> adopted{0};
    const std::function<void(tcp::socket, ConnectionPermits::Permit)> adopt =
        [&](tcp::socket socket, ConnectionPermits::Permit permit) {
          EXPECT_TRUE(permit);
          std::lock_guard lock(mutex);
          held.emplace_back(std::move(socket), std::move(permit));
          adopted.fetch_add(1);
        };
    asio::cancellation_signal stop;
    auto done = asio::co_spawn(run.io, accept_each(listener, std::move(options), adopt),
                               asio::bind_cancellation_slot(stop.slot(), asio::use_future));
    const auto wait_adopted = [&](int n) {
      const auto until = std::chrono::steady_clock::now() + qor::testing::scaled(60s);
      while (adopted.load() < n && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(1ms);
      }
      return adopted.load() == n;
    };

    for (int round = 0; round < 20; ++round) {
      SCOPED_TRACE(round);
      const int base = adopted.load();
      const int a = connect_to(port);
      const int b = connect_to(port);
      ASSERT_TRUE(wait_adopted(base + 2));
      EXPECT_EQ(async::ConnectionPermitsPeer::held(*permits), 2u);
      // Past the limit.
      const int c = connect_to(port);
      EXPECT_TRUE(closed_by_server(c));
      // A permit back: the next one is admitted.
      run.on_io([&] {
        std::lock_guard lock(mutex);
        held.erase(held.begin());
      });
      const int d = connect_to(port);
      ASSERT_TRUE(wait_adopted(base + 3));
      EXPECT_EQ(async::ConnectionPermitsPeer::held(*permits), 2u);
      // Refused by `admit`, with a permit free.
      run.on_io([&] {
        std::lock_guard lock(mutex);
        held.erase(held.begin());
      });
      refuse_next = true;
      const int e = connect_to(port);
      EXPECT_TRUE(closed_by_server(e));
      EXPECT_EQ(adopted.load(), base + 3);
      run.on_io([&] {
        std::lock_guard lock(mutex);
        held.clear();
      });
      EXPECT_EQ(async::ConnectionPermitsPeer::held(*permits), 0u);
      for (int fd : {a, b, c, d, e}) ::close(fd);
    }
    asio::post(run.io, [&stop] { stop.emit(asio::cancellation_type::terminal); });
    ASSERT_EQ(done.wait_for(qor::testing::scaled(60s)), std::future_status::ready);
  }
  EXPECT_EQ(open_descriptors(), before);
}

// The wait for no permit held ends exactly when the last of several permits,
// given back at once from as many threads, is released; every round.
TEST(ConnectionPermits, IdleEndsWhenTheLastPermitIsGivenBack) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> runners;
  for (int i = 0; i < 2; ++i) runners.emplace_back([&io] { io.run(); });
  constexpr int kHolders = 4;
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    auto permits = std::make_shared<ConnectionPermits>(kHolders);
    std::vector<ConnectionPermits::Permit> taken;
    for (int i = 0; i < kHolders; ++i) taken.push_back(permits->try_acquire());
    EXPECT_FALSE(permits->try_acquire());
    std::atomic<int> released{0};
    auto idle =
        asio::co_spawn(io, qor::testing::framed([permits, &released]() -> asio::awaitable<int> {
                         co_await permits->idle();
                         co_return released.load();
                       }),
                       asio::use_future);
    std::vector<std::thread> holders;
    for (auto& permit : taken) {
      holders.emplace_back([p = std::move(permit), &released]() mutable {
        // Counted before the permit goes: the wait can only end after.
        released.fetch_add(1);
        p = ConnectionPermits::Permit();
      });
    }
    for (auto& t : holders) t.join();
    ASSERT_EQ(idle.wait_for(qor::testing::scaled(60s)), std::future_status::ready);
    EXPECT_EQ(idle.get(), kHolders);
    EXPECT_EQ(async::ConnectionPermitsPeer::held(*permits), 0u);
  }
  work.reset();
  for (auto& t : runners) t.join();
}

// While permits are held the wait runs no handler of its own: a thread that
// keeps its permit for a while costs the waiting loop nothing until the
// release wakes it.
TEST(ConnectionPermits, TheWaitForTheLastPermitRunsNoHandlerWhileWaiting) {
  asio::io_context io{1};
  auto permits = std::make_shared<ConnectionPermits>(1);
  auto permit = permits->try_acquire();
  ASSERT_TRUE(permit);
  bool ended = false;
  asio::co_spawn(io, qor::testing::framed([permits, &ended]() -> asio::awaitable<void> {
                   co_await permits->idle();
                   ended = true;
                 }),
                 asio::detached);
  std::thread holder([p = std::move(permit)]() mutable {
    std::this_thread::sleep_for(300ms);
    p = ConnectionPermits::Permit();
  });
  std::size_t handlers = 0;
  while (!ended && io.run_one() != 0) ++handlers;
  holder.join();
  EXPECT_TRUE(ended);
  // The start and the wake-up, not one run per tick of a clock.
  EXPECT_LE(handlers, 5u);
}

}  // namespace
}  // namespace qor::async
