#pragma once
// The end of an ingress's service as its parts see it: whether it drains
// (irreversible: readiness turns false and new streams are refused), and the
// work that outlives its request. Tunnels, upgraded connections,
// command-watch sessions and upstream watches leave the request (and the
// listener's connection) that started them and run in `tasks`, which the
// drain cancels and joins.
//
//   drain.tasks().spawn(executor, run_tunnel(std::move(tunnel)));
//   if (drain.draining()) refuse();

#include <atomic>

#include "async/task_group.hpp"

namespace qor::ingress::services {

class Drain {
 public:
  Drain() = default;
  Drain(const Drain&) = delete;
  Drain& operator=(const Drain&) = delete;

  // Irreversible.
  void begin() { draining_.store(true, std::memory_order_release); }
  bool draining() const { return draining_.load(std::memory_order_acquire); }
  // Tunnels, watches and upgrades; spawning into it is thread-safe.
  async::TaskGroup& tasks() const { return tasks_; }

 private:
  std::atomic<bool> draining_{false};
  mutable async::TaskGroup tasks_{"data_plane_gateway::ingress::server"};
};

}  // namespace qor::ingress::services
