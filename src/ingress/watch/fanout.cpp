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
// them frees it.
struct FramePool::Shared {
  std::atomic<Frame::Block*> given_back{nullptr};
  std::atomic<std::size_t> alive{1};
  // The owner's alone.
  Frame::Block* spare[kFrameClasses] = {};
  std::size_t spare_count = 0;

  void free_block(Frame::Block* block) {
    delete_frame_block(block);
    leave();
  }
  void leave() {
    if (alive.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  // From any thread: the block's last holder went.
  void give_back(Frame::Block* block) {
    Frame::Block* head = given_back.load(std::memory_order_acquire);
    do {
      if (head == &pool_gone_marker) {
        free_block(block);
        return;
      }
      block->set_next(head);
    } while (!given_back.compare_exchange_weak(head, block, std::memory_order_release,
                                               std::memory_order_acquire));
  }
  // The owner's: what was given back joins its spares, up to their bound.
  void collect() {
    Frame::Block* list = given_back.exchange(nullptr, std::memory_order_acquire);
    while (list != nullptr) {
      Frame::Block* block = list;
      list = list->next();
      if (spare_bytes_ + frame_units(block->size) * kFrameUnit > FramePool::kSpareBytes) {
        free_block(block);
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
    return block;
  }
  // The owner goes: its spares and what comes back from now on are freed.
  void close() {
    Frame::Block* list = given_back.exchange(&pool_gone_marker, std::memory_order_acquire);
    while (list != nullptr) {
      Frame::Block* block = list;
      list = list->next();
      free_block(block);
    }
    for (auto*& head : spare) {
      while (head != nullptr) {
        Frame::Block* block = head;
        head = block->next();
        free_block(block);
      }
    }
    spare_count = 0;
    spare_bytes_ = 0;
    leave();
  }

 private:
  std::size_t spare_bytes_ = 0;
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

FramePool::FramePool() : shared_(new Shared) {}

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
  give_back(bytes_);
  if (memory_) memory_->connections.fetch_sub(1, std::memory_order_relaxed);
}

void Outbox::give_back(std::size_t bytes) {
  if (memory_ && bytes != 0) memory_->held.fetch_sub(bytes, std::memory_order_relaxed);
}

bool Outbox::admit(std::size_t own, std::size_t size) {
  if (!memory_) return true;
  const std::uint64_t bound = memory_->bound.load(std::memory_order_relaxed);
  if (bound == 0) {
    memory_->held.fetch_add(size, std::memory_order_relaxed);
    return true;
  }
  const std::uint64_t sessions =
      std::max<std::uint64_t>(1, memory_->connections.load(std::memory_order_relaxed));
  const bool over_share = own + size > bound / sessions;
  std::uint64_t held = memory_->held.load(std::memory_order_relaxed);
  for (;;) {
    if (size > bound || held > bound - size) return false;
    if (over_share && held + size > bound - bound / 4) return false;
    if (memory_->held.compare_exchange_weak(held, held + size, std::memory_order_relaxed)) {
      return true;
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
  dropped.swap(items_);
  give_back(bytes_);
  bytes_ = 0;
  // The session learns of it at its next take; wake it if it waits.
  const bool wake = waiting_;
  waiting_ = false;
  return wake ? Push::Wake : Push::Gone;
}

Outbox::Push Outbox::push(OutboxItem item) {
  std::vector<OutboxItem> dropped;  // released outside the lock
  std::lock_guard lock(mu_);
  if (closed_ || let_go_.load(std::memory_order_relaxed) != LetGo::No) return Push::Gone;
  const std::size_t size = queued_bytes(item);
  if (item.closes) {
    // A closing item ends the connection: it is taken whatever the bounds.
    if (memory_) memory_->held.fetch_add(size, std::memory_order_relaxed);
  } else {
    const std::size_t own = bytes_ + in_hand_;
    if (items_.size() >= limits_.frames || size > limits_.bytes || own > limits_.bytes - size) {
      return let_go_locked(LetGo::Queue, dropped);
    }
    if (!admit(own, size)) return let_go_locked(LetGo::Memory, dropped);
  }
  items_.push_back(std::move(item));
  bytes_ += size;
  if (!waiting_) return Push::Queued;
  waiting_ = false;
  return Push::Wake;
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
      held_(std::exchange(other.held_, 0)) {}

Outbox::Taken::~Taken() {
  if (from_ == nullptr) return;
  items.clear();
  from_->released(held_, std::move(items));
}

void Outbox::Taken::release(std::size_t bytes) {
  if (from_ == nullptr) return;
  bytes = std::min(bytes, held_);
  held_ -= bytes;
  if (bytes != 0) from_->released(bytes, {});
}

void Outbox::released(std::size_t bytes, std::vector<OutboxItem>&& storage) {
  std::lock_guard lock(mu_);
  in_hand_ -= std::min(bytes, in_hand_);
  give_back(bytes);
  if (storage.capacity() > spare_.capacity()) spare_ = std::move(storage);
}

Outbox::Taken Outbox::take() {
  Taken out;
  std::lock_guard lock(mu_);
  out.from_ = this;
  out.let_go = let_go_.load(std::memory_order_relaxed);
  out.items.swap(items_);
  items_.swap(spare_);
  out.held_ = bytes_;
  in_hand_ += bytes_;
  bytes_ = 0;
  if (out.items.empty() && out.let_go == LetGo::No) waiting_ = true;
  return out;
}

void Outbox::close() {
  std::vector<OutboxItem> dropped;
  std::lock_guard lock(mu_);
  closed_ = true;
  dropped.swap(items_);
  give_back(bytes_);
  bytes_ = 0;
}

std::size_t Outbox::frames() const {
  std::lock_guard lock(mu_);
  return items_.size();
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
    if (!s.stopped.load(std::memory_order_acquire)) {
      // The last subscription takes the frame itself: the loop ends after
      // it whether it stays or goes.
      const bool last = i + 1 == route.size();
      pushed = s.outbox->push(OutboxItem{last ? std::move(frame) : frame, route[i], closes});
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

void Router::ring() {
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
