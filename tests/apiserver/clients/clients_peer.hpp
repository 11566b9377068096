#pragma once
// Reads the client set's watch tasks and its channel cache.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <thread>

#include "apiserver/clients/clients.hpp"
#include "async/task_group.hpp"

namespace qor::apiserver::clients {

// The watch tasks as a group, read from the test's thread.
class WatchTasksPeer {
 public:
  // True when no watch task runs any more within `timeout`.
  static bool wait_finished(const async::TaskGroup& tasks, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (tasks.size() != 0) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  // How many watch tasks run now.
  static std::size_t running(const async::TaskGroup& tasks) { return tasks.size(); }
};

class ClientsPeer {
 public:
  static const async::TaskGroup& watch_tasks(const Clients& clients) { return clients.watches_; }
  // Entries in the channel cache.
  static boost::asio::awaitable<std::size_t> cached_channels(Clients& clients) {
    auto guard = co_await clients.channel_cache_mutex_.lock();
    co_return clients.channel_cache_.size();
  }
};

}  // namespace qor::apiserver::clients
