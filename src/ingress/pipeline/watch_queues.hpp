#pragma once
// What the command watch's connections hold queued for their clients, all
// together, with its bound, and the connections let go, by cause: shared
// by every watch connection's queue (ingress/watch) and read without locks
// by the metrics page. Beside it, the queues that fell behind their
// clients, the longest behind first: those give way when memory runs short.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace qor::ingress::pipeline {

// A queue that can give way to make room (a watch connection's).
class WatchQueueHolder {
 public:
  // Lets the queue's connection go for memory and drops what it queued.
  // Called with no lock of WatchQueuesBehind held.
  virtual void give_way() = 0;

 protected:
  ~WatchQueueHolder() = default;
};

// The queues whose clients fell behind, ordered by how long they have held
// states they did not take: O(log n) to enter, leave and take the longest
// behind. A queue enters when it is seen behind and leaves when its session
// takes from it, is let go or ends.
class WatchQueuesBehind {
 public:
  using Key = std::pair<std::int64_t, const WatchQueueHolder*>;  // since (ns), who

  void enter(Key key, std::weak_ptr<WatchQueueHolder> holder) {
    std::lock_guard lock(mu_);
    queues_.insert_or_assign(key, std::move(holder));
  }
  void leave(Key key) {
    std::lock_guard lock(mu_);
    queues_.erase(key);
  }
  // The queue behind for longest, taken out of the set; null when the set
  // is empty or `self` is the one behind for longest (it gives way itself).
  std::shared_ptr<WatchQueueHolder> longest_behind(const WatchQueueHolder* self) {
    std::lock_guard lock(mu_);
    while (!queues_.empty()) {
      auto first = queues_.begin();
      if (first->first.second == self) return nullptr;
      std::shared_ptr<WatchQueueHolder> holder = first->second.lock();
      queues_.erase(first);
      if (holder) return holder;  // else it is ending: its destructor gives its bytes back
    }
    return nullptr;
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return queues_.size();
  }

 private:
  mutable std::mutex mu_;
  std::map<Key, std::weak_ptr<WatchQueueHolder>> queues_;
};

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
  // Frame blocks kept for reuse by every upstream watch's frame pool
  // together, and what they may keep (set at start-up; 0: no bound).
  std::atomic<std::uint64_t> frame_spares{0};
  std::atomic<std::uint64_t> frame_spare_bound{0};

  WatchQueuesBehind behind;

  struct Snapshot {
    std::uint64_t bound = 0;
    std::uint64_t held = 0;
    std::uint64_t let_go_queue = 0;
    std::uint64_t let_go_memory = 0;
    std::uint64_t let_go_stalled = 0;
    std::uint64_t frame_spares = 0;
    std::uint64_t frame_spare_bound = 0;
  };
  Snapshot snapshot() const {
    constexpr auto r = std::memory_order_relaxed;
    return Snapshot{bound.load(r),
                    held.load(r),
                    let_go_queue.load(r),
                    let_go_memory.load(r),
                    let_go_stalled.load(r),
                    frame_spares.load(r),
                    frame_spare_bound.load(r)};
  }
};

}  // namespace qor::ingress::pipeline
