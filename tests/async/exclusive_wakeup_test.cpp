// One wake-up per new connection for a listener that several loops accept
// from, each through a descriptor of its own.

#include "async/exclusive_wakeup.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "async/workers.hpp"
#include "testing/timeout/factor.hpp"

namespace qor::async {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// How often the thread `tid` of this process has gone to sleep and been
// woken.
long wakeups(long tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
  }
  return -1;
}

asio::awaitable<void> accept_all(std::shared_ptr<tcp::acceptor> acceptor,
                                 std::shared_ptr<std::atomic<int>> accepted) {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    accepted->fetch_add(1);
  }
}

// Each of three idle loops holds the listener: with one wake-up per
// connection, the loops' threads wake about once per connection in all;
// without it each connection would wake all three.
TEST(ExclusiveWakeupTest, ANewConnectionWakesOneOfTheLoopsWaitingOnTheListener) {
  asio::io_context owner;
  tcp::acceptor listener(owner, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto port = listener.local_endpoint().port();
  Workers loops(3);
  loops.start();
  auto accepted = std::make_shared<std::atomic<int>>(0);
  std::vector<std::shared_ptr<tcp::acceptor>> acceptors;
  std::vector<long> tids;
  for (std::size_t i = 0; i < loops.size(); ++i) {
    const int fd = ::fcntl(listener.native_handle(), F_DUPFD_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    auto acceptor = std::make_shared<tcp::acceptor>(loops.executor(i), tcp::v4(), fd);
    ASSERT_TRUE(wake_one_waiter(fd));
    acceptors.push_back(acceptor);
    asio::co_spawn(loops.executor(i), accept_all(acceptor, accepted), asio::detached);
    tids.push_back(
        asio::post(loops.executor(i), asio::use_future([] { return ::syscall(SYS_gettid); }))
            .get());
  }
  // Every loop is waiting on the listener before the first connection.
  std::this_thread::sleep_for(50ms);
  long before = 0;
  for (long tid : tids) before += wakeups(tid);

  constexpr int kConnections = 60;
  for (int i = 0; i < kConnections; ++i) {
    asio::io_context client_io;
    tcp::socket client(client_io);
    client.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    const auto until = std::chrono::steady_clock::now() + qor::testing::scaled(20s);
    while (accepted->load() <= i && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(accepted->load(), i + 1) << "connection " << i << " was not accepted";
  }
  long after = 0;
  for (long tid : tids) after += wakeups(tid);
  EXPECT_LT(after - before, 2 * kConnections)
      << "the loops woke " << after - before << " times for " << kConnections << " connections";

  for (std::size_t i = 0; i < acceptors.size(); ++i) {
    asio::post(loops.executor(i), [acceptor = acceptors[i]] { acceptor->close(); });
  }
  loops.stop();
}

TEST(ExclusiveWakeupTest, ADescriptorInNoEpollSetIsLeftAsItWas) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(wake_one_waiter(fd));
  EXPECT_FALSE(wake_one_waiter(-1));
  // Still an ordinary socket.
  int type = 0;
  socklen_t size = sizeof type;
  EXPECT_EQ(::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size), 0);
  EXPECT_EQ(type, SOCK_STREAM);
  ::close(fd);
}

}  // namespace
}  // namespace qor::async
