#pragma once
// Reads the client set's watch task count (which outlives the set) and its
// channel cache.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>

#include "apiserver/clients/clients.hpp"

namespace qor::apiserver::clients {

class WatchTasksPeer {
 public:
  // True when no watch task runs any more within `timeout`.
  static bool wait_finished(const WatchTasks& tasks, std::chrono::milliseconds timeout) {
    std::unique_lock lock(tasks.state_->mutex);
    return tasks.state_->changed.wait_for(lock, timeout,
                                          [&] { return tasks.state_->running == 0; });
  }
  // How many watch tasks run now.
  static int running(const WatchTasks& tasks) {
    std::lock_guard lock(tasks.state_->mutex);
    return tasks.state_->running;
  }
};

class ClientsPeer {
 public:
  static std::shared_ptr<const WatchTasks> watch_tasks(const Clients& clients) {
    return clients.tasks_;
  }
  // Entries in the channel cache.
  static boost::asio::awaitable<std::size_t> cached_channels(Clients& clients) {
    auto guard = co_await clients.channel_cache_mutex_.lock();
    co_return clients.channel_cache_.size();
  }
};

}  // namespace qor::apiserver::clients
