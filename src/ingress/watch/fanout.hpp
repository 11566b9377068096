#pragma once
// How a daemon state reaches the sessions that subscribed its command
// without the upstream link's reader ever waiting on one of them.
//
// Every session has one Outbox: its own queue of state frames, bounded in
// frames and in bytes. Every upstream watch has one Router, used only on the
// link's strand: command id -> the subscriptions of that command. The
// link's reader hands each state to `Router::publish`, which routes it by
// command, encodes it once (a whole server-side WebSocket frame, the same
// bytes for every session) and appends it to the outbox of each of its
// subscriptions; no session is woken yet. Once the reader has no complete
// frame left in its buffer it calls `Router::ring`, which wakes each session
// that was waiting and has frames now, once: one hand-off to the session's
// strand for a whole batch, and the session writes the batch at once.
//
// A push that would take an outbox over either bound lets its session go:
// the outbox drops what it holds, takes nothing more and reports the loss
// when the session takes from it next (the session then closes its client
// connection without a code). The router removes that subscription in the
// same call, and every other subscription of the session on its next push:
// a session let go never holds a place in any route while it closes.
//
//   auto outbox = std::make_shared<Outbox>(outbox_limits(256), [] { /* wake */ });
//   router.add(std::make_shared<Subscriber>(outbox, "cmd"));
//   router.publish(state);  router.ring();
//   Outbox::Taken taken = outbox->take();

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ingress/pipeline/watch_queues.hpp"
#include "ingress/watch/protocol.hpp"

namespace qor::ingress::watch {

// What bounds an outbox.
struct OutboxLimits {
  std::size_t frames = 0;
  std::size_t bytes = 0;
};

// The bounds of every session's outbox for a configured queue capacity
// (QOR_COMMAND_WATCH_QUEUE_CAPACITY): 64 frames and 8 KiB per unit, so
// 16,384 frames or 2 MiB at the default of 256, whichever comes first. At the
// rates an environment's daemon reaches (some 40,000 states a second), a
// session that subscribed every command of it has about 400 ms to be
// scheduled before it is let go, and one that subscribed a tenth of them
// four seconds; a client that takes nothing for the stall bound
// (CommandWatchOptions) is reset whatever its outbox holds.
OutboxLimits outbox_limits(std::uint64_t queue_capacity);

class Outbox;

// One subscription as the fan-out sees it.
struct Subscriber {
  Subscriber(std::shared_ptr<Outbox> outbox, std::string command_id)
      : outbox(std::move(outbox)), command_id(std::move(command_id)) {}
  const std::shared_ptr<Outbox> outbox;
  const std::string command_id;
  // Set by the session when it stops the subscription: from then on the
  // session drops its frames and the router drops its route.
  std::atomic<bool> stopped{false};
};

// The bytes of one whole WebSocket text frame, shared by every outbox it
// goes to: one block, its count of holders in front of the bytes. Copies
// share the block; the last holder gives it back to the FramePool it came
// from (any thread may), or frees it.
class Frame {
 public:
  Frame() = default;
  explicit Frame(std::string_view bytes);
  // A frame of the JSON `text`, its header first.
  static Frame text(std::string_view text);
  Frame(const Frame& other) noexcept;
  Frame(Frame&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  Frame& operator=(const Frame& other) noexcept;
  Frame& operator=(Frame&& other) noexcept;
  ~Frame() { release(); }

  std::string_view view() const { return {data(), size()}; }
  std::size_t size() const;
  const char* data() const;
  // What the frame holds of memory: its block, header included.
  std::size_t footprint() const;
  explicit operator bool() const { return block_ != nullptr; }

  struct Block;

 private:
  friend class FramePool;
  explicit Frame(Block* block) : block_(block) {}
  void release() noexcept;
  Block* block_ = nullptr;
};

// Where one producer (a watch's router, on its strand) takes the blocks of
// its frames: blocks in classes of 32 bytes up to 512, reused once their
// last holder gave them back, so that a daemon's states cost no allocation
// once the first few batches went out and the sessions that write them (on
// other threads) free nothing into the producer's heap. Holders give blocks
// back from any thread without a lock; the producer takes what came back
// when its own spares run out. At most kSpareBytes of spare blocks are
// kept (some 2,000 frames of a state, more than one read of the daemon's
// link makes; what is queued counts against the queues' memory, spares
// do not); a longer frame has a block of its own. The pool may go before
// the frames it made: they are freed as they are given back.
class FramePool {
 public:
  static constexpr std::size_t kSpareBytes = 256 << 10;
  FramePool();
  ~FramePool();
  FramePool(const FramePool&) = delete;
  FramePool& operator=(const FramePool&) = delete;

  // A frame of the JSON `text`, its header first. Only on the owner's strand.
  Frame text(std::string_view text);

  // Spare blocks held now, those given back since the last look included.
  // Only on the owner's strand.
  std::size_t spare_blocks();

  struct Shared;

 private:
  Shared* shared_;
};

// One queued frame.
struct OutboxItem {
  Frame frame;  // empty for a closing item
  std::shared_ptr<Subscriber> from;
  // A "RECONNECT" state: the session closes the connection instead of
  // writing it (and anything after it).
  bool closes = false;
};

// What an item holds of the watch's queue memory: its frame's block (a
// frame shared by several sessions counts in each) and its place in the
// queue.
std::size_t queued_bytes(const OutboxItem& item);

// A session's queue of frames: any thread appends, the session takes
// everything at once. What it holds counts, from the push until the
// session has written it or dropped it, against its own bound and against
// the queue memory of all sessions (pipeline::WatchQueueMemory), when one
// is given:
//
// - a push that would take the session past its own bound lets it go
//   (LetGo::Queue);
// - a push that would take all sessions together past the memory's bound
//   lets it go (LetGo::Memory); so does one made while they hold three
//   quarters of it, when the session holds more than an equal part of the
//   bound (the bound divided by the sessions open): once memory runs short
//   the sessions that hold the most go first, and one that keeps up (whose
//   queue stays short) is let go only when the whole bound is reached.
class Outbox {
 public:
  // `bell` wakes the session; it is called by `Router::ring` (or by the
  // pusher of a closing frame) on the pusher's thread, outside any lock,
  // and must only hand work off.
  Outbox(OutboxLimits limits, std::shared_ptr<pipeline::WatchQueueMemory> memory,
         std::function<void()> bell);
  Outbox(OutboxLimits limits, std::function<void()> bell)
      : Outbox(limits, nullptr, std::move(bell)) {}
  ~Outbox();
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  enum class Push : std::uint8_t {
    Queued,  // appended; the session was already due to look
    Wake,    // appended; the session waits and must be woken (once)
    Gone,    // the session was let go or ended: nothing more is taken
  };
  // Never waits. A push that would pass a bound lets the session go (Gone,
  // or Wake when the session waits and must learn of it).
  Push push(OutboxItem item);

  // Why a session was let go: its own bound, the memory of all, or its
  // client took nothing for the stall bound (`let_go_stalled`).
  enum class LetGo : std::uint8_t { No, Queue, Memory, Stalled };

  // What the session took. Its bytes stay counted until the session
  // releases them (as it writes them) or the batch is dropped.
  class Taken {
   public:
    Taken() = default;
    Taken(Taken&& other) noexcept;
    Taken& operator=(Taken&&) = delete;
    ~Taken();

    std::vector<OutboxItem> items;
    // The session was let go, and why: it closes its connection without a
    // code.
    LetGo let_go = LetGo::No;

    // `bytes` of the batch are written or dropped.
    void release(std::size_t bytes);
    std::size_t held() const { return held_; }

   private:
    friend class Outbox;
    Outbox* from_ = nullptr;
    std::size_t held_ = 0;
  };
  // Everything queued. When nothing is, the session waits: the next push
  // answers Wake.
  Taken take();
  // Whether the session was let go (from any thread).
  bool let_go() const { return let_go_.load(std::memory_order_acquire) != LetGo::No; }
  // The session's client stalled and its connection is reset: the session
  // is let go for it unless it was already; its queue is dropped at once.
  void let_go_stalled();
  // The session ended: every later push is Gone and what is queued is dropped.
  void close();

  void ring() const { bell_(); }

  // Frames queued now, and the bytes the session holds: queued and taken
  // but not yet released.
  std::size_t frames() const;
  std::size_t bytes() const;

 private:
  // Under mu_: whether the memory takes `size` more bytes for a session
  // that holds `own` bytes; takes them if so.
  bool admit(std::size_t own, std::size_t size);
  // Under mu_: lets the session go (counted once, under its first cause,
  // in the memory's counters) and drops what it queued.
  Push let_go_locked(LetGo cause, std::vector<OutboxItem>& dropped);
  void give_back(std::size_t bytes);
  void released(std::size_t bytes, std::vector<OutboxItem>&& storage);

  const OutboxLimits limits_;
  const std::shared_ptr<pipeline::WatchQueueMemory> memory_;
  const std::function<void()> bell_;
  mutable std::mutex mu_;
  std::vector<OutboxItem> items_;
  std::vector<OutboxItem> spare_;  // the storage of the last batch, for the next
  std::size_t bytes_ = 0;          // of items_
  std::size_t in_hand_ = 0;        // taken, not yet released
  bool waiting_ = true;            // the session found the queue empty and waits
  bool closed_ = false;
  std::atomic<LetGo> let_go_{LetGo::No};
};

// The routes of one upstream watch. Every call is made on the link's strand.
class Router {
 public:
  explicit Router(std::string environment_id)
      : environment_id_(std::move(environment_id)), prefix_(state_prefix(environment_id_)) {}

  // False once the watch has ended (`close`).
  bool add(std::shared_ptr<Subscriber> subscriber);
  void remove(const Subscriber& subscriber);
  // Routes a daemon state to the subscriptions of its command; never waits.
  // Sessions are woken by `ring`.
  void publish(const WatchState& state);
  // Wakes every session that waits and was given frames since the last ring.
  void ring();
  // The watch ended: every subscription still routed gets one "RECONNECT",
  // and its session is woken; later `add` calls fail.
  void close();

  std::size_t routed(const std::string& command_id) const;
  std::size_t due() const { return due_.size(); }

 private:
  // Appends to every subscription of `route`, dropping those that are
  // stopped or whose session is gone.
  void deliver(std::vector<std::shared_ptr<Subscriber>>& route, Frame frame, bool closes);

  const std::string environment_id_;
  const std::string prefix_;  // every state frame's JSON begins so
  std::unordered_map<std::string, std::vector<std::shared_ptr<Subscriber>>> routes_;
  std::vector<std::shared_ptr<Outbox>> due_;
  std::vector<std::shared_ptr<Outbox>> ringing_;  // the storage `ring` swaps with `due_`
  std::string scratch_;                           // a state's JSON, before its frame
  FramePool frames_;
  bool closed_ = false;
};

}  // namespace qor::ingress::watch
