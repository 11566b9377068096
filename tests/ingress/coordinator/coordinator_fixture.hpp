/*
 * Drives a coordinator connection from a blocking test thread while its coroutines run on two pool
 * threads. The expected order is build(), publish a discovery record, then start_run(), which
 * spawns the connection's run coroutine on a strand and feeds the shared route store. Tests hand
 * single operations to await() and poll for background effects with eventually(). Teardown cancels
 * the run and waits for it before the control plane and the io_context go away.
 */
#pragma once
// A coordinator connection against the test control plane, found through a
// discovery record in the test Redis, on an io_context of its own.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "discovery/discovery.hpp"
#include "ingress/coordinator/coordinator_connection.hpp"
#include "net/redis/connection.hpp"
#include "proto/codec.hpp"
#include "testing/controlplane/control_plane.hpp"
#include "testing/redis/redis_env.hpp"
#include "testing/timeout/factor.hpp"
#include "tests/ingress/coordinator/connection_peer.hpp"

namespace qor::ingress::coordinator::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

inline constexpr std::string_view kWatchPath = "/qor.control.v1.RouteService/WatchRoutes";
inline constexpr std::string_view kGetPath = "/qor.control.v1.CoordinatorService/GetEnvironment";
inline constexpr std::string_view kEnsurePath = "/qor.control.v1.CoordinatorService/EnsureRunning";
inline constexpr std::string_view kVerifyPath = "/qor.control.v1.AuthService/VerifyApiKey";
// Upper bound for blocking waits, scaled for slow environments. A passing test doesn't spend it,
// since the waits end as soon as their condition holds.
inline const auto kWait = ::qor::testing::scaled(30s);

// The process id keeps test processes that share one Redis apart, and the counter keeps tests
// within a process apart: process 4242 gets coord-4242-0, then coord-4242-1.
inline std::string unique_namespace() {
  static std::atomic<int> n{0};
  return fmt::format("coord-{}-{}", ::getpid(), n++);
}

// Clocks the test moves by hand.
struct TestClocks {
  // Both counters start at the real time and sit behind shared_ptr, because the closures made by
  // clocks() must still reach them after being moved into a connection.
  std::shared_ptr<std::atomic<base::MonotonicInstant::rep>> mono =
      std::make_shared<std::atomic<base::MonotonicInstant::rep>>(
          std::chrono::steady_clock::now().time_since_epoch().count());
  std::shared_ptr<std::atomic<std::int64_t>> unix = std::make_shared<std::atomic<std::int64_t>>(
      std::chrono::duration_cast<std::chrono::seconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count());

  // Moves both clocks by the same span in their own units: 30s adds 30,000,000,000 to mono and 30
  // to unix.
  void advance(std::chrono::seconds s) {
    mono->fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(s).count());
    unix->fetch_add(s.count());
  }
  Clocks clocks() const {
    Clocks c;
    // Captures the pointer, not the value, so a later advance() is seen by a connection that
    // already holds these clocks.
    c.monotonic = [m = mono] {
      return base::MonotonicInstant(base::MonotonicInstant::duration(m->load()));
    };
    c.wall = [u = unix] { return base::wall_instant_of_unix_seconds(u->load()); };
    return c;
  }
};

class CoordinatorFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = plane.start();
    ASSERT_TRUE(started.has_value()) << started.error();
    // The work guard keeps run() from returning while there is nothing to do, so these threads
    // stay available until TearDown.
    for (int i = 0; i < 2; ++i) pool.emplace_back([this] { ioc.run(); });
  }

  // The order matters: the run coroutine is cancelled while the pool can still execute it, and the
  // threads are joined last, because destroying a joinable std::thread terminates the process.
  void TearDown() override {
    stop_run();
    connection.reset();
    plane.stop();
    work.reset();
    ioc.stop();
    for (auto& t : pool) t.join();
  }

  config::ControlConfig settings() const {
    config::ControlConfig c;
    c.redis_url = qor::testing::redis_url();
    c.namespace_ = ns;
    c.tls.mode = transport::SecurityMode::Network;
    c.rpc_timeout_seconds = 10;
    c.refresh_seconds = 1;
    c.auth_cache_seconds = 30;
    c.auth_cache_entries = 16;
    return c;
  }

  // Replaces any earlier connection, so a test with its own settings can call it again, but before
  // start_run(), which hands the current pointer to the coroutine.
  void build(config::ControlConfig c, std::optional<Clocks> with = std::nullopt) {
    auto made = CoordinatorConnection::make(ioc.get_executor(), std::move(c),
                                            with ? std::move(*with) : Clocks{});
    ASSERT_TRUE(made.has_value()) << made.error();
    connection = std::move(*made);
  }

  // Blocks the calling thread, so it belongs on the test thread and not in a coroutine on the
  // pool. A timeout aborts, as there is no T to return; an exception from the operation is
  // rethrown by get().
  template <class T>
  T await(asio::awaitable<T> op) {
    auto f = asio::co_spawn(ioc, std::move(op), asio::use_future);
    if (f.wait_for(kWait) != std::future_status::ready) {
      ADD_FAILURE() << "operation did not finish";
      std::abort();
    }
    return f.get();
  }

  // Writes the discovery record and header for a coordinator at `port`.
  void publish(std::uint64_t epoch, std::uint16_t port) {
    publish_text(
        fmt::format(R"({{"schema":1,"epoch":{},"address":"http://127.0.0.1:{}"}})", epoch, port),
        fmt::format(R"({{"epoch":{}}})", epoch));
  }
  void publish_text(std::string record, std::string header) {
    auto k = discovery::keys(ns).value();
    auto info = net::redis::ConnectionInfo::parse(qor::testing::redis_url());
    ASSERT_TRUE(info.has_value());
    // The lambda captures nothing and takes its strings by value, so they live in the coroutine
    // frame across the suspensions.
    auto run = [](net::redis::ConnectionInfo info, std::string k1, std::string k2,
                  std::string record, std::string header) -> asio::awaitable<bool> {
      auto admin = co_await net::redis::Connection::open(info);
      if (!admin) co_return false;
      std::vector<std::string> set_record;
      set_record.emplace_back("SET");
      set_record.emplace_back(k1);
      set_record.emplace_back(record);
      co_await (*admin)->command(set_record);
      std::vector<std::string> set_header;
      set_header.emplace_back("HSET");
      set_header.emplace_back(k2);
      set_header.emplace_back("header");
      set_header.emplace_back(header);
      co_await (*admin)->command(set_header);
      co_return true;
    };
    EXPECT_TRUE(await(run(*info, k.first, k.second, std::move(record), std::move(header))));
  }

  void start_run() {
    // A fresh signal per run. Its presence is also what tells stop_run() that there is something
    // to stop.
    stop = std::make_shared<asio::cancellation_signal>();
    done = asio::co_spawn(strand, CoordinatorConnection::run(connection, store),
                          asio::bind_cancellation_slot(stop->slot(), asio::use_future));
  }
  void stop_run() {
    if (!stop) return;
    // A cancellation signal is not thread-safe, so it is emitted on the strand the coroutine runs
    // on. The handler's copy keeps the signal alive until then.
    asio::post(strand, [s = stop] { s->emit(asio::cancellation_type::terminal); });
    if (done.wait_for(kWait) != std::future_status::ready) ADD_FAILURE() << "run did not stop";
    // Makes a second call return at once, so a derived TearDown can stop the run before the base
    // one does.
    stop.reset();
  }

  // Holds WatchRoutes open (no frames) so the connection keeps its channel.
  void serve_idle_stream() {
    plane.set_handler(kWatchPath, [](const qor::testing::RecordedCall&) {
      return qor::testing::Reply::stream();
    });
  }

  // The predicate runs on the test thread while the pool keeps working, so it must read state that
  // is safe to share. It is tried once more after the time is up, to catch a change during the
  // last sleep.
  template <class Pred>
  bool eventually(Pred pred) {
    const auto until = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < until) {
      if (pred()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return pred();
  }

  // Starts the subscription against the plane and waits for its channel.
  void connect() {
    // The stream handler and the record are in place before the run starts, so its first attempt
    // can already succeed.
    serve_idle_stream();
    publish(7, plane.port());
    start_run();
    ASSERT_TRUE(eventually([&] { return CoordinatorConnectionPeer::connected(*connection); }));
  }

  // Declared first and so destroyed last, after the guard, strand and connection that use its
  // executor.
  asio::io_context ioc{2};
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  std::vector<std::thread> pool;
  asio::strand<asio::io_context::executor_type> strand{ioc.get_executor()};
  qor::testing::ControlPlane plane;
  std::string ns = unique_namespace();
  std::shared_ptr<routing::RouteStore> store = std::make_shared<routing::RouteStore>();
  std::shared_ptr<CoordinatorConnection> connection;
  std::shared_ptr<asio::cancellation_signal> stop;
  std::future<void> done;
};

}  // namespace qor::ingress::coordinator::testing
