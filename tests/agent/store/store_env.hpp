#pragma once
// Helpers of the store tests: a key namespace of its own per test, raw access
// to the test Redis for inspection, and a redis-server of a test's own that it
// can stop and start again.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/store/error.hpp"
#include "net/redis/connection.hpp"
#include "testing/command/child.hpp"
#include "testing/ports/free_port.hpp"
#include "testing/redis/redis_env.hpp"
#include "testing/timeout/factor.hpp"

namespace qor::agent::store {
// Readable store errors in test failures.
inline void PrintTo(const Error& e, std::ostream* os) { *os << e.display(); }
}  // namespace qor::agent::store

namespace qor::agent::store::test {

// A command as a vector, built without a braced list (see "Coroutine rules"
// in docs/development.md).
template <class... Parts>
std::vector<std::string> cmd(Parts&&... parts) {
  std::vector<std::string> v;
  (v.emplace_back(std::forward<Parts>(parts)), ...);
  return v;
}

// A namespace no other test (or earlier run) uses: the test's name and a
// per-process counter and pid.
inline std::string unique_namespace() {
  static std::atomic<int> counter{0};
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = info != nullptr ? info->name() : "test";
  for (auto& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
  }
  return fmt::format("{}-{}-{}", name.substr(0, 60), ::getpid(), counter++);
}

// Runs one command on a fresh connection (for setting up and inspecting keys).
inline net::redis::Reply raw(const std::string& url, std::vector<std::string> command) {
  return qor::testing::run_coroutine<net::redis::Reply>(
      [&]() -> boost::asio::awaitable<net::redis::Reply> {
        auto info = net::redis::ConnectionInfo::parse(url);
        auto conn = co_await net::redis::Connection::open(*info);
        if (!conn) {
          ADD_FAILURE() << conn.error().display();
          net::redis::Reply none;
          co_return none;
        }
        auto reply = co_await (*conn)->command(std::move(command),
                                               qor::testing::scaled(std::chrono::seconds(5)));
        if (!reply) {
          net::redis::Reply error;
          error.type = net::redis::Reply::Type::Error;
          error.str = reply.error().message();
          co_return error;
        }
        co_return std::move(*reply);
      },
      1);
}

// An io_context with its own threads that lives as long as the test's
// repositories: a repository keeps its connection between calls, and a
// connection must not outlive the context it was opened on. Declare the runner
// before the objects that hold connections.
class Runner {
 public:
  explicit Runner(int threads = 2) : work_(boost::asio::make_work_guard(ioc_)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~Runner() {
    work_.reset();
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Runs one coroutine to completion and returns its result.
  template <class T>
  T run(std::function<boost::asio::awaitable<T>()> body) {
    std::promise<T> promise;
    auto future = promise.get_future();
    boost::asio::co_spawn(ioc_, body(), [&promise](std::exception_ptr e, T value) {
      if (e) {
        promise.set_exception(e);
      } else {
        promise.set_value(std::move(value));
      }
    });
    return future.get();
  }

  boost::asio::any_io_executor executor() { return ioc_.get_executor(); }

 private:
  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Starts `op` at once (unlike co_spawn with use_awaitable, which starts on
// co_await); its result lands in the returned slot.
// The slots are filled and polled on different threads of the context: both
// happen under this lock, so a slot seen filled is also seen whole.
inline std::mutex& slot_mutex() {
  static std::mutex m;
  return m;
}

template <class T>
std::shared_ptr<std::optional<T>> start(boost::asio::any_io_executor ex,
                                        boost::asio::awaitable<T> op) {
  auto slot = std::make_shared<std::optional<T>>();
  boost::asio::co_spawn(ex, std::move(op), [slot](std::exception_ptr e, T value) {
    std::lock_guard lock(slot_mutex());
    if (!e) slot->emplace(std::move(value));
  });
  return slot;
}

// Waits (polling, at most about 20 s, scaled) until every slot is filled.
template <class... Slots>
boost::asio::awaitable<bool> settle(const Slots&... slots) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (int i = 0; i < qor::testing::scaled(2000); ++i) {
    bool filled = false;
    {
      std::lock_guard lock(slot_mutex());
      filled = (slots->has_value() && ...);
    }
    if (filled) co_return true;
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  ADD_FAILURE() << "operations did not finish";
  co_return false;
}

// Lets other coroutines run for `d`.
inline boost::asio::awaitable<void> pause_for(std::chrono::milliseconds d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

inline std::uint16_t free_port() { return qor::testing::free_loopback_port(); }

// A redis-server of the test's own on a free loopback port; stop() and
// start() keep the port, so a client can reconnect to the same URL.
class OwnRedis {
 public:
  OwnRedis() : port_(free_port()) {
    char tmpl[] = "/tmp/qor-store-redis.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  ~OwnRedis() {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string url() const { return fmt::format("redis://127.0.0.1:{}", port_); }
  // With the password of start_with_password().
  std::string url_with_password() const {
    return fmt::format("redis://:{}@127.0.0.1:{}", password_, port_);
  }
  // A server that requires AUTH (so that opening a connection needs a reply).
  void start_with_password() {
    password_ = "store-test-secret";
    start();
  }

  void start() {
    if (pid_ > 0) return;
    const std::string port = std::to_string(port_);
    const std::string log = dir_ + "/redis.log";
    const pid_t test = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      qor::testing::leave_the_test_behind(test);
      if (password_.empty()) {
        ::execlp("redis-server", "redis-server", "--bind", "127.0.0.1", "--port", port.c_str(),
                 "--save", "", "--appendonly", "no", "--dir", dir_.c_str(), "--logfile",
                 log.c_str(), static_cast<char*>(nullptr));
      } else {
        ::execlp("redis-server", "redis-server", "--bind", "127.0.0.1", "--port", port.c_str(),
                 "--save", "", "--appendonly", "no", "--dir", dir_.c_str(), "--logfile",
                 log.c_str(), "--requirepass", password_.c_str(), static_cast<char*>(nullptr));
      }
      ::_exit(127);
    }
    // Ready once it answers PING (bounded: 10 s).
    for (int i = 0; i < qor::testing::scaled(200); ++i) {
      if (ping()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "redis-server did not start on port " << port_;
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  bool ping() const {
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::socket s(ioc);
    boost::system::error_code ec;
    s.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
    if (ec) return false;
    const std::string ping = password_.empty() ? "PING\r\n" : "AUTH " + password_ + "\r\nPING\r\n";
    boost::asio::write(s, boost::asio::buffer(ping), ec);
    char buf[16] = {};
    auto n = s.read_some(boost::asio::buffer(buf), ec);
    if (ec) return false;
    std::string_view got(buf, n);
    if (!password_.empty() && got == "+OK\r\n") {
      n = s.read_some(boost::asio::buffer(buf), ec);
      got = std::string_view(buf, n);
    }
    return !ec && got.find("+PONG") != std::string_view::npos;
  }

  std::uint16_t port_;
  std::string password_;
  std::string dir_;
  pid_t pid_ = -1;
};

}  // namespace qor::agent::store::test
