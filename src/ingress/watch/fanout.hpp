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
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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
class Subscriber {
 public:
  Subscriber(std::shared_ptr<Outbox> outbox, std::string command_id)
      : outbox(std::move(outbox)),
        command_id(std::move(command_id)),
        stopped_(std::make_shared<std::atomic<bool>>(false)) {}
  const std::shared_ptr<Outbox> outbox;
  const std::string command_id;

  // Called by the session when it stops the subscription: from then on the
  // session drops its frames and the router drops its route.
  void stop() { stopped_->store(true, std::memory_order_release); }
  bool stopped() const { return stopped_->load(std::memory_order_acquire); }
  // What a queued frame keeps of its subscription: the flag alone. A frame
  // that kept the subscription would keep its outbox, which keeps the
  // frame: nothing of it would go unless the session closed the outbox.
  std::shared_ptr<const std::atomic<bool>> stop_flag() const { return stopped_; }

 private:
  const std::shared_ptr<std::atomic<bool>> stopped_;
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
// kept by one pool (some 2,000 frames of a state, more than one read of
// the daemon's link makes), and the blocks given back and not yet reused by
// all pools of one queue memory together count in its `frame_spares`, up to
// its `frame_spare_bound`: a block given back past it is freed, so idle
// watches keep no more than that however many there are. What is queued
// counts against the queues' memory instead. A longer frame has a block of
// its own. The pool may go before the frames it made: they are freed as
// they are given back.
class FramePool {
 public:
  static constexpr std::size_t kSpareBytes = 256 << 10;
  explicit FramePool(std::shared_ptr<pipeline::WatchQueueMemory> memory = nullptr);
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
  // Set once its subscription was stopped (Subscriber::stop_flag); none
  // for a frame of no subscription.
  std::shared_ptr<const std::atomic<bool>> stopped;
  // A "RECONNECT" state: the session closes the connection instead of
  // writing it (and anything after it).
  bool closes = false;

  bool dropped() const { return stopped && stopped->load(std::memory_order_acquire); }
};

// What an item holds of the watch's queue memory: its frame's block (a
// frame shared by several sessions counts in each) and its place in the
// queue.
std::size_t queued_bytes(const OutboxItem& item);

// A session's queue of frames: any thread appends, the session takes in
// parts. What it holds counts, from the push until the session has written
// it or dropped it, against its own bound and against the queue memory of
// all sessions (pipeline::WatchQueueMemory), when one is given:
//
// - a push that would take the session past its own bound lets it go
//   (LetGo::Queue);
// - memory gives way first with the sessions whose clients fall behind:
//   a session is behind while it holds states its client has not taken
//   for a while (since the session last took or wrote a part of its queue
//   while its client took what it was sent, or since the first of them
//   came).
//   Past three quarters of the memory's bound, a push to a session behind
//   for kBehind or more lets it go (LetGo::Memory); a push that would pass
//   the whole bound lets go the sessions behind for longest (seen behind
//   for kNoticed or more), one after another, until it fits, and only when
//   none is behind longer than its own lets its own session go. A session
//   whose client takes what it is sent is never behind for longer than it
//   takes to write a part, so it is let go only once every session behind
//   it is gone.
class Outbox final : public pipeline::WatchQueueHolder,
                     public std::enable_shared_from_this<Outbox> {
 public:
  using Clock = std::chrono::steady_clock;
  // Behind this long, a session is let go at its next state once the
  // queues hold three quarters of their memory: far longer than a loop's
  // busiest round, far shorter than a slow client takes a part.
  static constexpr std::chrono::milliseconds kBehind{1000};
  // Behind this long, a session is among those that give way when the
  // memory is full, the longest behind first.
  static constexpr std::chrono::milliseconds kNoticed{10};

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
  // or Wake when the session waits and must learn of it), or lets go
  // sessions behind for longer to make room. `now` is when the state came
  // (a router reads the clock once per batch).
  Push push(OutboxItem item, Clock::time_point now);
  Push push(OutboxItem item) { return push(std::move(item), Clock::now()); }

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

    // `bytes` of the batch are written or dropped; `client_took`: the
    // client took them too (the kernel does not hold much for it), so the
    // session is not behind.
    void release(std::size_t bytes, bool client_took = true);
    std::size_t held() const { return held_; }
    // What was still queued once this was taken.
    std::size_t left() const { return left_; }

   private:
    friend class Outbox;
    Outbox* from_ = nullptr;
    std::size_t held_ = 0;
    std::size_t left_ = 0;
  };
  // The frames queued first, up to `max_bytes` of queue memory (at least
  // one). When nothing is queued, the session waits: the next push answers
  // Wake; when frames are left, the session looks again by itself.
  // `client_took`: the client took what the session wrote before (as
  // release).
  Taken take(std::size_t max_bytes = static_cast<std::size_t>(-1), bool client_took = true);
  // Whether the session was let go (from any thread).
  bool let_go() const { return let_go_.load(std::memory_order_acquire) != LetGo::No; }
  // The session's client stalled and its connection is reset: the session
  // is let go for it unless it was already; its queue is dropped at once.
  void let_go_stalled();
  // The session ended: every later push is Gone and what is queued is dropped.
  void close();
  // Memory runs short and this session is behind for longest: it is let go
  // for memory (from any thread).
  void give_way() override;

  void ring() const { bell_(); }
  // Whether the queues of all sessions hold half their memory's bound or
  // more: only then does it matter whether a session is behind (from any
  // thread, without a lock).
  bool memory_short() const;

  // Frames queued now, and the bytes the session holds: queued and taken
  // but not yet released.
  std::size_t frames() const;
  std::size_t bytes() const;

 private:
  enum class Admission : std::uint8_t { Taken, Refused, Full };
  // Under mu_: whether the memory takes `size` more bytes; takes them if so.
  Admission admit(std::size_t size, Clock::time_point now);
  // Under mu_: how long the session has held states untaken.
  Clock::duration behind(Clock::time_point now) const;
  // Under mu_: enters the memory's sessions behind once behind kNoticed
  // while memory is short.
  void notice(Clock::time_point now);
  // Under mu_: leaves them.
  void unnotice();
  // Under mu_: the session took or wrote a part; `took`: its client took
  // what it was sent before (else the client is behind from since_ on,
  // whatever the queue holds).
  void client_progress(bool took);
  // Under mu_: lets the session go (counted once, under its first cause,
  // in the memory's counters) and drops what it queued.
  Push let_go_locked(LetGo cause, std::vector<OutboxItem>& dropped);
  // Under mu_: appends an admitted item.
  Push append(OutboxItem item, std::size_t size, Clock::time_point now);
  void give_back(std::size_t bytes);
  void released(std::size_t bytes, std::vector<OutboxItem>&& storage, bool client_took);
  std::size_t queued() const { return items_.size() - head_; }

  const OutboxLimits limits_;
  const std::shared_ptr<pipeline::WatchQueueMemory> memory_;
  const std::function<void()> bell_;
  mutable std::mutex mu_;
  // Queued: items_[head_ ..]; those before head_ were taken.
  std::vector<OutboxItem> items_;
  std::size_t head_ = 0;
  std::vector<OutboxItem> spare_;  // the storage of the last batch, for the next
  std::size_t bytes_ = 0;          // of the queued items
  std::size_t in_hand_ = 0;        // taken, not yet released
  // Since when the queued items wait untaken: the first push after the
  // last take that left nothing, or the last take or release since, at
  // which the client took what it was sent.
  Clock::time_point since_{};
  // Where the session sits among those behind, when it does.
  std::optional<pipeline::WatchQueuesBehind::Key> noticed_;
  bool client_behind_ = false;  // the kernel held too much for the client at the last look
  bool waiting_ = true;         // the session found the queue empty and waits
  bool closed_ = false;
  std::atomic<LetGo> let_go_{LetGo::No};
};

// The routes of one upstream watch. Every call is made on the link's strand.
class Router {
 public:
  explicit Router(std::string environment_id,
                  std::shared_ptr<pipeline::WatchQueueMemory> memory = nullptr)
      : environment_id_(std::move(environment_id)),
        prefix_(state_prefix(environment_id_)),
        frames_(std::move(memory)) {}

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
  // When the batch being routed came: read at its first state.
  Outbox::Clock::time_point batch_time();

  const std::string environment_id_;
  const std::string prefix_;  // every state frame's JSON begins so
  std::unordered_map<std::string, std::vector<std::shared_ptr<Subscriber>>> routes_;
  std::vector<std::shared_ptr<Outbox>> due_;
  std::vector<std::shared_ptr<Outbox>> ringing_;  // the storage `ring` swaps with `due_`
  std::string scratch_;                           // a state's JSON, before its frame
  FramePool frames_;
  Outbox::Clock::time_point batch_at_{};
  bool batch_timed_ = false;
  bool closed_ = false;
};

}  // namespace qor::ingress::watch
