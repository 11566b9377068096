#pragma once
// What the command watch's connections hold queued for their clients, all
// together, with its bound, and the connections let go, by cause: shared
// by every watch connection's queue (ingress/watch) and read without locks
// by the metrics page.

#include <atomic>
#include <cstdint>

namespace qor::ingress::pipeline {

struct WatchQueueMemory {
  // Set once at start-up, before the ingress serves.
  std::atomic<std::uint64_t> bound{0};
  // Bytes queued now: the frames each connection holds for its client and
  // their places in its queue, from the moment they are queued until they
  // are written or dropped.
  std::atomic<std::uint64_t> held{0};
  // Watch connections whose queues count here now.
  std::atomic<std::uint64_t> connections{0};
  // Connections let go since start, each once, by the first cause: its own
  // queue overflowed; its state would have taken the queues past what they
  // may hold together; its client took nothing for the stall bound.
  std::atomic<std::uint64_t> let_go_queue{0};
  std::atomic<std::uint64_t> let_go_memory{0};
  std::atomic<std::uint64_t> let_go_stalled{0};

  struct Snapshot {
    std::uint64_t bound = 0;
    std::uint64_t held = 0;
    std::uint64_t let_go_queue = 0;
    std::uint64_t let_go_memory = 0;
    std::uint64_t let_go_stalled = 0;
  };
  Snapshot snapshot() const {
    constexpr auto r = std::memory_order_relaxed;
    return Snapshot{bound.load(r), held.load(r), let_go_queue.load(r), let_go_memory.load(r),
                    let_go_stalled.load(r)};
  }
};

}  // namespace qor::ingress::pipeline
