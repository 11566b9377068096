#pragma once
// A client set against the test control plane (a gRPC++ server on loopback),
// with an io_context of two threads that the tests drive coroutines on.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "apiserver/clients/clients.hpp"
#include "control/messages/methods.hpp"
#include "proto/codec.hpp"
#include "testing/controlplane/control_plane.hpp"
#include "testing/timeout/factor.hpp"

namespace qor::apiserver::testing {

using namespace std::chrono_literals;

inline const auto kWait = qor::testing::scaled(std::chrono::seconds(30));

inline clients::ClientsSettings network_settings(std::string coordinator) {
  clients::ClientsSettings s;
  s.internal_security = transport::SecurityMode::Network;
  s.coordinator_address = std::move(coordinator);
  s.rpc_timeout_seconds = 10;
  s.cache_entries = 16;
  s.start_watches = false;
  return s;
}

template <class M>
std::string encoded(const M& message) {
  return proto::encode(message);
}

class ClientsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = plane_.start();
    ASSERT_TRUE(started) << started.error();
    for (int i = 0; i < 2; ++i) runners_.emplace_back([this] { io_.run(); });
  }

  void TearDown() override {
    for (auto& c : made_) {
      if (c) c->stop();
    }
    made_.clear();
    plane_.stop();
    work_.reset();
    // Give cancelled tasks a moment to unwind before the context stops.
    std::this_thread::sleep_for(50ms);
    io_.stop();
    for (auto& t : runners_) t.join();
  }

  // Runs `task` on the context and waits for its result.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    if constexpr (std::is_void_v<T>) {
      wait(boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future));
    } else {
      // Through an optional: the future's value must be default-constructible.
      auto wrapped = [](boost::asio::awaitable<T> t) -> boost::asio::awaitable<std::optional<T>> {
        std::optional<T> out(co_await std::move(t));
        co_return out;
      };
      auto f = boost::asio::co_spawn(io_, wrapped(std::move(task)), boost::asio::use_future);
      wait(f);
      return std::move(*f.get());
    }
  }

  template <class F>
  void wait(F& f) {
    if (f.wait_for(kWait) != std::future_status::ready) {
      ADD_FAILURE() << "coroutine did not finish";
      std::abort();  // it still refers to this test's objects
    }
  }
  template <class F>
  void wait(F&& f) {
    wait(f);
    f.get();
  }

  std::shared_ptr<clients::Clients> make(clients::ClientsSettings settings) {
    auto made = clients::Clients::make(io_.get_executor(), std::move(settings));
    if (!made) {
      ADD_FAILURE() << made.error().display();
      return nullptr;
    }
    made_.push_back(*made);
    return *made;
  }

  std::shared_ptr<clients::Clients> make_static() {
    return make(network_settings(plane_.address()));
  }

  qor::testing::ControlPlane plane_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
      io_.get_executor()};
  std::vector<std::thread> runners_;
  std::vector<std::shared_ptr<clients::Clients>> made_;
};

// Polls `condition` until it holds or `timeout` passes.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + qor::testing::scaled(timeout);
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

}  // namespace qor::apiserver::testing
