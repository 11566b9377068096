#include "ingress/watch/fanout.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "net/stream/frames.hpp"

namespace qor::ingress::watch {

namespace {

constexpr std::size_t kFramesPerUnit = 64;
constexpr std::size_t kBytesPerUnit = 8 << 10;

std::size_t times(std::uint64_t n, std::size_t unit) {
  constexpr auto kMax = std::numeric_limits<std::size_t>::max();
  if (n > kMax / unit) return kMax;
  return static_cast<std::size_t>(n) * unit;
}

}  // namespace

// A frame's block: its holders, its bytes' length and the pool it goes
// back to (none: a block of its own, freed when its last holder goes), then
// the bytes; a spare block keeps the next spare of its class where its
// bytes go.
struct Frame::Block {
  std::atomic<std::uint32_t> holders{1};
  std::uint32_t size = 0;
  FramePool::Shared* pool = nullptr;
  char* bytes() { return reinterpret_cast<char*>(this + 1); }
  Block* next() {
    Block* out;
    std::memcpy(&out, bytes(), sizeof out);
    return out;
  }
  void set_next(Block* next) { std::memcpy(bytes(), &next, sizeof next); }
};

namespace {

constexpr std::size_t kFrameUnit = 32;
constexpr std::size_t kFrameClasses = 16;  // blocks of 32 .. 512 bytes

// A block's size in units, header included; at least room for the link
// of a spare.
std::size_t frame_units(std::size_t size) {
  const std::size_t bytes = sizeof(Frame::Block) + std::max(size, sizeof(Frame::Block*));
  return (bytes + kFrameUnit - 1) / kFrameUnit;
}

Frame::Block* new_frame_block(std::size_t size) {
  auto* block = ::new (::operator new(frame_units(size) * kFrameUnit)) Frame::Block;
  block->size = static_cast<std::uint32_t>(size);
  return block;
}

void delete_frame_block(Frame::Block* block) {
  block->~Block();
  ::operator delete(block);
}

// The head of a pool's given-back list once its owner is gone: blocks
// given back then are freed.
Frame::Block pool_gone_marker;

}  // namespace

// What a pool's owner and the holders of its frames share. `given_back` is
// pushed by any thread and taken whole by the owner; `alive` counts the
// blocks made and not freed, and the owner while it lives: the last of
// them frees it. A block given back counts in the memory's `frame_spares`
// until it is reused or freed; the owner gives back what it reused in
// batches, so that a frame costs no write of the shared count of its own.
struct FramePool::Shared {
  explicit Shared(std::shared_ptr<pipeline::WatchQueueMemory> memory) : memory(std::move(memory)) {}
  const std::shared_ptr<pipeline::WatchQueueMemory> memory;
  std::atomic<Frame::Block*> given_back{nullptr};
  std::atomic<std::size_t> alive{1};
  // The owner's alone.
  Frame::Block* spare[kFrameClasses] = {};
  std::size_t spare_count = 0;

  static std::size_t bytes_of(const Frame::Block* block) {
    return frame_units(block->size) * kFrameUnit;
  }
  void free_block(Frame::Block* block) {
    delete_frame_block(block);
    leave();
  }
  // A spare block goes: it no longer counts.
  void free_spare(Frame::Block* block) {
    uncount(bytes_of(block));
    free_block(block);
  }
  void uncount(std::size_t bytes) {
    if (memory && bytes != 0) memory->frame_spares.fetch_sub(bytes, std::memory_order_relaxed);
  }
  void leave() {
    if (alive.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  // From any thread: the block's last holder went. It is kept while the
  // spares of all pools stay within their bound, else freed.
  void give_back(Frame::Block* block) {
    if (memory) {
      const std::size_t bytes = bytes_of(block);
      const std::uint64_t bound = memory->frame_spare_bound.load(std::memory_order_relaxed);
      const std::uint64_t before = memory->frame_spares.fetch_add(bytes, std::memory_order_relaxed);
      if (bound != 0 && before + bytes > bound) {
        free_spare(block);
        return;
      }
    }
    Frame::Block* head = given_back.load(std::memory_order_acquire);
    do {
      if (head == &pool_gone_marker) {
        free_spare(block);
        return;
      }
      block->set_next(head);
    } while (!given_back.compare_exchange_weak(head, block, std::memory_order_release,
                                               std::memory_order_acquire));
  }
  // The owner's: what was given back joins its spares, up to their bound.
  void collect() {
    settle();
    Frame::Block* list = given_back.exchange(nullptr, std::memory_order_acquire);
    while (list != nullptr) {
      Frame::Block* block = list;
      list = list->next();
      if (spare_bytes_ + bytes_of(block) > FramePool::kSpareBytes) {
        free_spare(block);
        continue;
      }
      keep(block);
    }
  }
  void keep(Frame::Block* block) {
    const std::size_t units = frame_units(block->size);
    block->set_next(spare[units - 1]);
    spare[units - 1] = block;
    ++spare_count;
    spare_bytes_ += units * kFrameUnit;
  }
  Frame::Block* take(std::size_t units) {
    Frame::Block*& head = spare[units - 1];
    if (head == nullptr) collect();
    if (head == nullptr) return nullptr;
    Frame::Block* block = head;
    head = block->next();
    --spare_count;
    spare_bytes_ -= units * kFrameUnit;
    reused_ += units * kFrameUnit;
    if (reused_ >= kSettleBytes) settle();
    return block;
  }
  // The spares reused since the last settling stop counting.
  void settle() {
    uncount(reused_);
    reused_ = 0;
  }
  // The owner goes: its spares and what comes back from now on are freed.
  void close() {
    settle();
    Frame::Block* list = given_back.exchange(&pool_gone_marker, std::memory_order_acquire);
    while (list != nullptr) {
      Frame::Block* block = list;
      list = list->next();
      free_spare(block);
    }
    for (auto*& head : spare) {
      while (head != nullptr) {
        Frame::Block* block = head;
        head = block->next();
        free_spare(block);
      }
    }
    spare_count = 0;
    spare_bytes_ = 0;
    leave();
  }

 private:
  static constexpr std::size_t kSettleBytes = 16 << 10;
  std::size_t spare_bytes_ = 0;
  std::size_t reused_ = 0;  // spares reused, still counted
};

Frame::Frame(std::string_view bytes) {
  block_ = new_frame_block(bytes.size());
  std::memcpy(block_->bytes(), bytes.data(), bytes.size());
}

Frame Frame::text(std::string_view text) {
  char header[net::stream::kTextHeaderRoom];
  const std::size_t n = net::stream::text_frame_header(header, text.size());
  const std::size_t size = n + text.size();
  Frame out(new_frame_block(size));
  std::memcpy(out.block_->bytes(), header, n);
  std::memcpy(out.block_->bytes() + n, text.data(), text.size());
  return out;
}

Frame::Frame(const Frame& other) noexcept : block_(other.block_) {
  if (block_) block_->holders.fetch_add(1, std::memory_order_relaxed);
}

Frame& Frame::operator=(const Frame& other) noexcept {
  if (other.block_) other.block_->holders.fetch_add(1, std::memory_order_relaxed);
  release();
  block_ = other.block_;
  return *this;
}

Frame& Frame::operator=(Frame&& other) noexcept {
  if (this != &other) {
    release();
    block_ = std::exchange(other.block_, nullptr);
  }
  return *this;
}

void Frame::release() noexcept {
  Block* block = std::exchange(block_, nullptr);
  if (block == nullptr || block->holders.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (block->pool == nullptr) {
    delete_frame_block(block);
    return;
  }
  block->pool->give_back(block);
}

std::size_t Frame::size() const { return block_ ? block_->size : 0; }
const char* Frame::data() const { return block_ ? block_->bytes() : nullptr; }
std::size_t Frame::footprint() const { return block_ ? frame_units(block_->size) * kFrameUnit : 0; }

FramePool::FramePool(std::shared_ptr<pipeline::WatchQueueMemory> memory)
    : shared_(new Shared(std::move(memory))) {}

FramePool::~FramePool() { shared_->close(); }

Frame FramePool::text(std::string_view text) {
  char header[net::stream::kTextHeaderRoom];
  const std::size_t n = net::stream::text_frame_header(header, text.size());
  const std::size_t size = n + text.size();
  const std::size_t units = frame_units(size);
  if (units > kFrameClasses) return Frame::text(text);
  Frame::Block* block = shared_->take(units);
  if (block == nullptr) {
    block = new_frame_block(size);
    block->pool = shared_;
    shared_->alive.fetch_add(1, std::memory_order_relaxed);
  } else {
    block->holders.store(1, std::memory_order_relaxed);
    block->size = static_cast<std::uint32_t>(size);
  }
  std::memcpy(block->bytes(), header, n);
  std::memcpy(block->bytes() + n, text.data(), text.size());
  return Frame(block);
}

std::size_t FramePool::spare_blocks() {
  shared_->collect();
  return shared_->spare_count;
}

std::size_t queued_bytes(const OutboxItem& item) {
  return item.frame.footprint() + sizeof(OutboxItem);
}

OutboxLimits outbox_limits(std::uint64_t queue_capacity) {
  return OutboxLimits{times(queue_capacity, kFramesPerUnit), times(queue_capacity, kBytesPerUnit)};
}

Outbox::Outbox(OutboxLimits limits, std::shared_ptr<pipeline::WatchQueueMemory> memory,
               std::function<void()> bell)
    : limits_(limits), memory_(std::move(memory)), bell_(std::move(bell)) {
  if (memory_) memory_->connections.fetch_add(1, std::memory_order_relaxed);
}

Outbox::~Outbox() {
  // Every batch taken was released before (a batch holds the session,
  // which holds its outbox); what is still queued goes now.
  unnotice();
  give_back(bytes_);
  if (memory_) memory_->connections.fetch_sub(1, std::memory_order_relaxed);
}

void Outbox::give_back(std::size_t bytes) {
  if (memory_ && bytes != 0) memory_->held.fetch_sub(bytes, std::memory_order_relaxed);
}

Outbox::Clock::duration Outbox::behind(Clock::time_point now) const {
  if ((queued() == 0 && !client_behind_) || now < since_) return Clock::duration::zero();
  return now - since_;
}

void Outbox::client_progress(bool took) {
  client_behind_ = !took;
  if (!took) return;
  unnotice();
  if (queued() != 0) since_ = Clock::now();
}

void Outbox::notice(Clock::time_point now) {
  // Nobody gives way while memory is not short: nothing to note then.
  if (noticed_ || !memory_ || behind(now) < kNoticed || !memory_short()) return;
  std::weak_ptr<Outbox> self = weak_from_this();
  if (self.expired()) return;  // not shared: nobody could let it go
  noticed_.emplace(since_.time_since_epoch().count(), this);
  memory_->behind.enter(*noticed_, std::move(self));
}

void Outbox::unnotice() {
  if (!noticed_) return;
  memory_->behind.leave(*noticed_);
  noticed_.reset();
}

Outbox::Admission Outbox::admit(std::size_t size, Clock::time_point now) {
  if (!memory_) return Admission::Taken;
  const std::uint64_t bound = memory_->bound.load(std::memory_order_relaxed);
  if (bound == 0) {
    memory_->held.fetch_add(size, std::memory_order_relaxed);
    return Admission::Taken;
  }
  if (size > bound) return Admission::Refused;
  const bool lags = behind(now) >= kBehind;
  std::uint64_t held = memory_->held.load(std::memory_order_relaxed);
  for (;;) {
    if (held > bound - size) return Admission::Full;
    if (lags && held + size > bound - bound / 4) return Admission::Refused;
    if (memory_->held.compare_exchange_weak(held, held + size, std::memory_order_relaxed)) {
      return Admission::Taken;
    }
  }
}

Outbox::Push Outbox::let_go_locked(LetGo cause, std::vector<OutboxItem>& dropped) {
  let_go_.store(cause, std::memory_order_release);
  if (memory_) {
    auto& counter = cause == LetGo::Queue    ? memory_->let_go_queue
                    : cause == LetGo::Memory ? memory_->let_go_memory
                                             : memory_->let_go_stalled;
    counter.fetch_add(1, std::memory_order_relaxed);
  }
  unnotice();
  dropped.swap(items_);
  head_ = 0;
  give_back(bytes_);
  bytes_ = 0;
  // The session learns of it at its next take; wake it if it waits.
  const bool wake = waiting_;
  waiting_ = false;
  return wake ? Push::Wake : Push::Gone;
}

Outbox::Push Outbox::append(OutboxItem item, std::size_t size, Clock::time_point now) {
  if (queued() == 0 && !client_behind_) {
    since_ = now;
  } else {
    notice(now);
  }
  items_.push_back(std::move(item));
  bytes_ += size;
  if (!waiting_) return Push::Queued;
  waiting_ = false;
  return Push::Wake;
}

Outbox::Push Outbox::push(OutboxItem item, Clock::time_point now) {
  const std::size_t size = queued_bytes(item);
  // Sessions behind for longer that one push may let go before this one
  // goes itself; each frees what it queued.
  constexpr int kMostGivingWay = 16;
  bool last_look = false;
  for (int given_way = 0;; ++given_way) {
    {
      std::vector<OutboxItem> dropped;  // released outside the lock
      std::lock_guard lock(mu_);
      if (closed_ || let_go_.load(std::memory_order_relaxed) != LetGo::No) return Push::Gone;
      if (item.closes) {
        // A closing item ends the connection: it is taken whatever the bounds.
        if (memory_) memory_->held.fetch_add(size, std::memory_order_relaxed);
        return append(std::move(item), size, now);
      }
      const std::size_t own = bytes_ + in_hand_;
      if (queued() >= limits_.frames || size > limits_.bytes || own > limits_.bytes - size) {
        return let_go_locked(LetGo::Queue, dropped);
      }
      const Admission admitted = admit(size, now);
      if (admitted == Admission::Taken) return append(std::move(item), size, now);
      if (admitted == Admission::Refused || last_look || given_way == kMostGivingWay) {
        return let_go_locked(LetGo::Memory, dropped);
      }
      // Full: this session among those behind, if it is, so that one behind
      // for less than it does not go first.
      notice(now);
    }
    std::shared_ptr<pipeline::WatchQueueHolder> longer = memory_->behind.longest_behind(this);
    if (longer) {
      longer->give_way();
    } else {
      last_look = true;  // nobody is behind for longer: one more look, then this one goes
    }
  }
}

void Outbox::give_way() {
  std::vector<OutboxItem> dropped;
  Push pushed = Push::Gone;
  {
    std::lock_guard lock(mu_);
    if (closed_ || let_go_.load(std::memory_order_relaxed) != LetGo::No) return;
    pushed = let_go_locked(LetGo::Memory, dropped);
  }
  if (pushed == Push::Wake) bell_();
}

void Outbox::let_go_stalled() {
  std::vector<OutboxItem> dropped;
  std::lock_guard lock(mu_);
  if (closed_ || let_go_.load(std::memory_order_relaxed) != LetGo::No) return;
  (void)let_go_locked(LetGo::Stalled, dropped);
}

Outbox::Taken::Taken(Taken&& other) noexcept
    : items(std::move(other.items)),
      let_go(other.let_go),
      from_(std::exchange(other.from_, nullptr)),
      held_(std::exchange(other.held_, 0)),
      left_(other.left_) {}

Outbox::Taken::~Taken() {
  if (from_ == nullptr) return;
  items.clear();
  from_->released(held_, std::move(items), false);
}

void Outbox::Taken::release(std::size_t bytes, bool client_took) {
  if (from_ == nullptr) return;
  bytes = std::min(bytes, held_);
  held_ -= bytes;
  if (bytes != 0) from_->released(bytes, {}, client_took);
}

void Outbox::released(std::size_t bytes, std::vector<OutboxItem>&& storage, bool client_took) {
  std::lock_guard lock(mu_);
  in_hand_ -= std::min(bytes, in_hand_);
  give_back(bytes);
  // A part written while the client takes what it is sent: what waits is
  // behind from now.
  if (bytes != 0) client_progress(client_took);
  if (storage.capacity() > spare_.capacity()) spare_ = std::move(storage);
}

Outbox::Taken Outbox::take(std::size_t max_bytes, bool client_took) {
  Taken out;
  std::lock_guard lock(mu_);
  out.from_ = this;
  out.let_go = let_go_.load(std::memory_order_relaxed);
  if (head_ == 0 && bytes_ <= max_bytes) {
    // All of it: the queue's storage goes with the batch.
    out.items.swap(items_);
    items_.swap(spare_);
    out.held_ = bytes_;
  } else {
    out.items.swap(spare_);
    std::size_t taken = 0;
    while (head_ < items_.size()) {
      const std::size_t size = queued_bytes(items_[head_]);
      if (taken != 0 && taken + size > max_bytes) break;
      out.items.push_back(std::move(items_[head_++]));
      taken += size;
    }
    if (head_ == items_.size()) {
      items_.clear();
      head_ = 0;
    } else if (head_ > items_.size() / 2) {
      // What was taken goes once it is the larger part: the queue moves
      // each item about once.
      items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
    out.held_ = taken;
  }
  in_hand_ += out.held_;
  bytes_ -= out.held_;
  out.left_ = bytes_;
  // The session took, and its client what it was sent before: it is behind
  // again only from now.
  client_progress(client_took);
  if (out.items.empty() && out.let_go == LetGo::No) waiting_ = true;
  return out;
}

void Outbox::close() {
  std::vector<OutboxItem> dropped;
  std::lock_guard lock(mu_);
  closed_ = true;
  unnotice();
  dropped.swap(items_);
  head_ = 0;
  give_back(bytes_);
  bytes_ = 0;
}

bool Outbox::memory_short() const {
  if (!memory_) return false;
  const std::uint64_t bound = memory_->bound.load(std::memory_order_relaxed);
  return bound != 0 && memory_->held.load(std::memory_order_relaxed) >= bound / 2;
}

std::size_t Outbox::frames() const {
  std::lock_guard lock(mu_);
  return queued();
}

std::size_t Outbox::bytes() const {
  std::lock_guard lock(mu_);
  return bytes_ + in_hand_;
}

bool Router::add(std::shared_ptr<Subscriber> subscriber) {
  if (closed_) return false;
  auto& route = routes_[subscriber->command_id];
  route.push_back(std::move(subscriber));
  return true;
}

void Router::remove(const Subscriber& subscriber) {
  auto it = routes_.find(subscriber.command_id);
  if (it == routes_.end()) return;
  auto& route = it->second;
  std::erase_if(route, [&](const auto& s) { return s.get() == &subscriber; });
  if (route.empty()) routes_.erase(it);
}

void Router::deliver(std::vector<std::shared_ptr<Subscriber>>& route, Frame frame, bool closes) {
  for (std::size_t i = 0; i < route.size();) {
    Subscriber& s = *route[i];
    Outbox::Push pushed = Outbox::Push::Gone;
    if (!s.stopped()) {
      // The last subscription takes the frame itself: the loop ends after
      // it whether it stays or goes.
      const bool last = i + 1 == route.size();
      pushed = s.outbox->push(OutboxItem{last ? std::move(frame) : frame, s.stop_flag(), closes},
                              batch_time());
    }
    if (pushed == Outbox::Push::Wake) due_.push_back(s.outbox);
    // Let go, ended or stopped: its place goes at once, so that the
    // session's close costs the others nothing. The order of a route's
    // subscriptions does not matter.
    if (pushed == Outbox::Push::Gone || s.outbox->let_go()) {
      route[i] = std::move(route.back());
      route.pop_back();
      continue;
    }
    ++i;
  }
}

void Router::publish(const WatchState& state) {
  auto it = routes_.find(state.command_id);
  if (it == routes_.end()) return;
  const bool closes = state.closes_connection();
  Frame frame;
  if (!closes) {
    // Encoded once for every subscription, the environment stamped in.
    scratch_.assign(prefix_);
    append_state_members(scratch_, state);
    frame = frames_.text(scratch_);
  }
  deliver(it->second, std::move(frame), closes);
  if (it->second.empty()) routes_.erase(it);
}

Outbox::Clock::time_point Router::batch_time() {
  if (!batch_timed_) {
    batch_at_ = Outbox::Clock::now();
    batch_timed_ = true;
  }
  return batch_at_;
}

void Router::ring() {
  batch_timed_ = false;
  ringing_.swap(due_);
  for (const auto& outbox : ringing_) outbox->ring();
  ringing_.clear();
}

void Router::close() {
  closed_ = true;
  auto routes = std::move(routes_);
  routes_.clear();
  for (auto& [command, route] : routes) deliver(route, Frame(), true);
  ring();
}

std::size_t Router::routed(const std::string& command_id) const {
  auto it = routes_.find(command_id);
  return it == routes_.end() ? 0 : it->second.size();
}

}  // namespace qor::ingress::watch
