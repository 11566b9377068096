#include "async/byte_budget.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>

namespace qor::async {

namespace asio = boost::asio;

namespace {

// A grant smaller than this is not worth a read unless it is all the reader
// wants; the reader waits for more instead.
constexpr std::uint64_t kSmallestGrant = 4096;

using Wake = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// One queued reader: admitted, with `granted` bytes, under the state's
// mutex; the channel, made by wait() on its coroutine's executor, wakes it.
struct BudgetWaiter {
  explicit BudgetWaiter(std::uint64_t bytes) : wanted(bytes) {}
  std::optional<Wake> wake;
  std::uint64_t wanted = 0;
  std::uint64_t granted = 0;
  bool admitted = false;
};

using Values = std::multiset<std::uint64_t>;

// The largest value of a multiset other than the one at `mine` (when it is
// one of them, else the end); 0 when there is none.
std::uint64_t largest_but(const Values& values, Values::const_iterator mine) {
  if (values.empty()) return 0;
  auto last = std::prev(values.end());
  if (last == mine) {
    if (last == values.begin()) return 0;
    --last;
  }
  return *last;
}

}  // namespace

struct ByteBudget::Entry {
  Entry(std::uint64_t bytes, std::uint64_t order) : declared(bytes), seq(order) {}
  std::uint64_t declared;
  const std::uint64_t seq;     // the order of joining
  std::uint64_t held = 0;      // received, and `in_read`
  std::uint64_t in_read = 0;   // taken for the read not yet back
  std::uint64_t reserved = 0;  // kept for the rest (kept bodies: declared - held)
  bool joined = true;
  bool kept = false;
  bool queued = false;
  // Whether the entry counts among the loose bodies: in the loose totals
  // and in the multisets of rests (its owner's and everyone's).
  bool loose = false;
  std::multiset<std::uint64_t>::iterator owner_rest_at;  // while loose
  std::multiset<std::uint64_t>::iterator rest_at;        // while loose
  Owner* owner = nullptr;                                // valid while joined
  std::shared_ptr<BudgetWaiter> waiter;                  // while queued or granted
  std::uint64_t rest() const { return declared - held; }
};

namespace {

using Entry = ByteBudget::Entry;

// An owner's queue: the bodies that hold something first, then the others,
// each in the order they joined. What a queued body holds does not change
// while it waits (it has no read in flight), so its place stays.
struct QueueOrder {
  bool operator()(const Entry* a, const Entry* b) const {
    const bool a_new = a->held == 0;
    const bool b_new = b->held == 0;
    if (a_new != b_new) return !a_new;
    return a->seq < b->seq;
  }
};

// The contenders, one per owner at most (its queue's first body, once that
// body's rest fits in the owner's free share), in a treap ordered by the
// contender's rest: the earliest to contend (the least `since`) among those
// whose rest is at most a bound is found in one walk down. Nodes live in
// their owners.
struct Contender {
  std::uint64_t rest = 0;
  std::uint64_t seq = 0;    // the body's order of joining
  std::uint64_t since = 0;  // the order in which contenders began to contend
  std::uint32_t priority = 0;
  Contender* left = nullptr;
  Contender* right = nullptr;
  const Contender* least = this;  // the earliest of its subtree
  ByteBudget::Owner* owner = nullptr;

  bool before(const Contender& other) const {
    return std::tie(rest, seq) < std::tie(other.rest, other.seq);
  }
  static bool earlier(const Contender* a, const Contender* b) { return a->since < b->since; }
  void pull() {
    least = this;
    if (left && earlier(left->least, least)) least = left->least;
    if (right && earlier(right->least, least)) least = right->least;
  }
};

class ContenderTree {
 public:
  void insert(Contender* node) {
    node->left = node->right = nullptr;
    node->pull();
    auto [below, rest] = split(root_, *node);
    root_ = merge(merge(below, node), rest);
    ++size_;
  }
  void erase(Contender* node) {
    auto [below, rest] = split(root_, *node);
    // `rest` starts with `node`: its least element.
    root_ = merge(below, drop_first(rest));
    --size_;
  }
  // The earliest among the contenders whose rest is at most `bound`.
  const Contender* earliest_within(std::uint64_t bound) const {
    const Contender* best = nullptr;
    const auto better = [&](const Contender* c) {
      if (c && (!best || Contender::earlier(c, best))) best = c;
    };
    for (const Contender* node = root_; node != nullptr;) {
      if (node->rest <= bound) {
        better(node);
        if (node->left) better(node->left->least);
        node = node->right;
      } else {
        node = node->left;
      }
    }
    return best;
  }
  std::size_t size() const { return size_; }

 private:
  // The nodes before `pivot` and the others.
  static std::pair<Contender*, Contender*> split(Contender* t, const Contender& pivot) {
    if (!t) return {nullptr, nullptr};
    if (t->before(pivot)) {
      auto [a, b] = split(t->right, pivot);
      t->right = a;
      t->pull();
      return {t, b};
    }
    auto [a, b] = split(t->left, pivot);
    t->left = b;
    t->pull();
    return {a, t};
  }
  static Contender* merge(Contender* a, Contender* b) {
    if (!a) return b;
    if (!b) return a;
    if (a->priority > b->priority) {
      a->right = merge(a->right, b);
      a->pull();
      return a;
    }
    b->left = merge(a, b->left);
    b->pull();
    return b;
  }
  static Contender* drop_first(Contender* t) {
    if (!t) return nullptr;
    if (!t->left) return t->right;
    t->left = drop_first(t->left);
    t->pull();
    return t;
  }

  Contender* root_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace

struct ByteBudget::Owner {
  const std::string* name = nullptr;   // its key in State::owners
  std::uint64_t held = 0;              // what its bodies hold
  std::uint64_t reserved = 0;          // what is kept for their rests
  std::uint64_t loose = 0;             // what its loose bodies hold
  std::multiset<std::uint64_t> rests;  // the rests of its loose bodies
  std::set<Entry*, QueueOrder> queue;  // its bodies waiting
  std::size_t readers = 0;
  bool active = false;  // counted in State::active
  bool contending = false;
  Contender node;  // in State::contenders while contending
  // Its contender's declared length among State::new_heads, while its
  // contender holds nothing yet.
  std::optional<std::multiset<std::uint64_t>::iterator> new_head_at;
  std::uint64_t occupied() const { return held + reserved; }
};

struct ByteBudget::State {
  State(std::uint64_t bytes, std::uint64_t per_owner, std::uint64_t biggest)
      : capacity(bytes),
        share(std::min(per_owner, bytes)),
        largest(std::min(biggest, std::min(per_owner, bytes))) {}

  const std::uint64_t capacity;
  const std::uint64_t share;
  const std::uint64_t largest;
  mutable std::mutex mutex;
  std::uint64_t held = 0;
  std::uint64_t reserved = 0;
  std::uint64_t loose = 0;             // what loose bodies hold
  std::multiset<std::uint64_t> rests;  // the rests of all loose bodies
  // The declared lengths of the contenders that hold nothing yet.
  std::multiset<std::uint64_t> new_heads;
  std::size_t readers = 0;
  std::size_t waiting = 0;
  std::size_t active = 0;  // owners holding, keeping or waiting
  std::uint64_t joined = 0;
  std::uint64_t contended = 0;         // contenders so far, for their order
  std::uint32_t random = 0x9e3779b9u;  // the treap's priorities
  // Node-based: an entry's pointer to its owner stays valid.
  std::map<std::string, Owner, std::less<>> owners;
  ContenderTree contenders;

  std::uint64_t free() const { return capacity - held - reserved; }
  std::uint64_t owner_free(const Owner& o) const { return share - o.held - o.reserved; }

  // ---- The loose bodies' totals: every change of what a body holds or
  // declares goes between unlink and link. ----
  void unlink(Entry& e) {
    if (!e.loose) return;
    e.loose = false;
    loose -= e.held;
    e.owner->loose -= e.held;
    e.owner->rests.erase(e.owner_rest_at);
    rests.erase(e.rest_at);
  }
  // A body whose read in flight took the last of its rest stays loose until
  // the read is back: a short read gives bytes back and leaves a rest again.
  void link(Entry& e) {
    if (e.kept || !e.joined || e.held == 0 || (e.rest() == 0 && e.in_read == 0)) return;
    e.loose = true;
    loose += e.held;
    e.owner->loose += e.held;
    e.owner_rest_at = e.owner->rests.insert(e.rest());
    rest_at_insert(e);
  }
  void rest_at_insert(Entry& e) { e.rest_at = rests.insert(e.rest()); }

  // What bound (1) keeps free of loose bodies besides `e`'s own rest: the
  // largest rest of the other loose bodies and the largest declared length
  // of a contender that holds nothing yet.
  std::uint64_t kept_clear_for(const Entry& e) const {
    return std::max(largest_but(rests, e.loose ? Values::const_iterator(e.rest_at) : rests.end()),
                    largest_but(new_heads, new_heads.end()));
  }

  // ---- An owner's standing: counted as active or not, and its queue's
  // first body contending or not (a body keeps its place in the order of
  // contenders while it contends). Called after every change of what the
  // owner holds, keeps or queues. ----
  void refresh(Owner& o) {
    const bool now_active = o.occupied() > 0 || !o.queue.empty();
    if (now_active != o.active) {
      o.active = now_active;
      if (now_active) {
        ++active;
      } else {
        --active;
      }
    }
    const Entry* head = o.queue.empty() ? nullptr : *o.queue.begin();
    const bool contends = head && head->rest() <= owner_free(o);
    if (o.contending) {
      if (contends && o.node.seq == head->seq) return;
      contenders.erase(&o.node);
      o.contending = false;
      if (o.new_head_at) {
        new_heads.erase(*o.new_head_at);
        o.new_head_at.reset();
      }
    }
    if (!contends) return;
    o.node.rest = head->rest();
    o.node.seq = head->seq;
    o.node.since = ++contended;
    o.node.owner = &o;
    random ^= random << 13;
    random ^= random >> 17;
    random ^= random << 5;
    o.node.priority = random;
    contenders.insert(&o.node);
    o.contending = true;
    if (head->held == 0) o.new_head_at = new_heads.insert(head->rest());
  }

  // The contender admitted next: the earliest among those whose rest fits
  // once every kept and whole body is gone (what loose bodies do not hold).
  const Contender* first_contender() const { return contenders.earliest_within(capacity - loose); }

  // ---- Moving bytes. ----
  void add_held(Entry& e, std::uint64_t bytes) {
    e.held += bytes;
    e.owner->held += bytes;
    held += bytes;
  }
  void drop_held(Entry& e, std::uint64_t bytes) {
    e.held -= bytes;
    e.owner->held -= bytes;
    held -= bytes;
  }
  void add_reserved(Entry& e, std::uint64_t bytes) {
    e.reserved += bytes;
    e.owner->reserved += bytes;
    reserved += bytes;
  }
  void drop_reserved(Entry& e, std::uint64_t bytes) {
    e.reserved -= bytes;
    e.owner->reserved -= bytes;
    reserved -= bytes;
  }

  // Keeps the rest of `e` for it (the caller checked that it fits).
  void keep(Entry& e) {
    unlink(e);
    e.kept = true;
    add_reserved(e, e.rest());
  }

  // A kept body's read: from what is kept for it.
  std::uint64_t take_kept(Entry& e, std::uint64_t bytes) {
    bytes = std::min(bytes, e.reserved);
    drop_reserved(e, bytes);
    add_held(e, bytes);
    e.in_read += bytes;
    return bytes;
  }

  // Up to `wanted` bytes for `e` now, without waiting: the whole read loose
  // when the bounds allow, else by keeping its rest when that fits, else the
  // part of the read that fits loose; 0 when none of these is worth a read.
  std::uint64_t take(Entry& e, std::uint64_t wanted) {
    wanted = std::min(wanted, e.rest());
    if (wanted == 0) return 0;
    if (e.kept) return take_kept(e, wanted);
    Owner& o = *e.owner;
    // A body that holds nothing does not pass its owner's waiting bodies.
    if (e.held == 0 && !o.queue.empty()) return 0;
    // While another owner's body is the first to be admitted, what is given
    // back is its: this body takes nothing and waits behind it.
    const Contender* first = first_contender();
    if (first && first->owner != &o) return 0;
    const std::uint64_t rest = e.rest();

    // Loose, within bounds (1) and (2) after the take; what a loose body
    // holds is counted in the loose totals already (one that holds nothing
    // adds only what it takes). The take shortens its own rest by as much as
    // it adds to the totals, so its own rest must fit before it.
    std::uint64_t room = 0;
    const std::uint64_t clear = kept_clear_for(e);
    const std::uint64_t owner_clear =
        largest_but(o.rests, e.loose ? Values::const_iterator(e.owner_rest_at) : o.rests.end());
    if (rest <= capacity - loose && rest <= share - o.loose && capacity - loose > clear &&
        share - o.loose > owner_clear) {
      room = std::min(
          {wanted, free(), owner_free(o), capacity - loose - clear, share - o.loose - owner_clear});
    }
    const auto take_loose = [&] {
      unlink(e);
      add_held(e, room);
      e.in_read += room;
      link(e);
      refresh(o);
      return room;
    };
    if (room == wanted) return take_loose();
    // Kept, when the whole read does not fit loose: its whole rest fits, and
    // it does not pass an earlier body of its own owner's queue.
    if (rest <= free() && rest <= owner_free(o) &&
        (o.queue.empty() || !QueueOrder{}(*o.queue.begin(), &e))) {
      keep(e);
      const std::uint64_t got = take_kept(e, wanted);
      refresh(o);
      return got;
    }
    // Else what fits loose, when it is worth a read.
    if (room > 0 && room >= std::min(wanted, kSmallestGrant)) return take_loose();
    return 0;
  }

  // Admits contenders, earliest first, while the first fits in what is
  // free. Each admission keeps the contender's rest and grants its wait what
  // it wanted; the others wait behind the first that does not fit.
  void grant() {
    for (;;) {
      const Contender* first = first_contender();
      if (!first) return;
      Owner& o = *first->owner;
      Entry& e = **o.queue.begin();
      const std::uint64_t rest = e.rest();
      if (rest > free() || rest > owner_free(o)) return;
      o.queue.erase(o.queue.begin());
      e.queued = false;
      --waiting;
      keep(e);
      BudgetWaiter& waiter = *e.waiter;
      waiter.granted = take_kept(e, waiter.wanted);
      waiter.admitted = true;
      refresh(o);
      // Capacity 1 and one send per admission: this never fails. A reader
      // not waiting yet finds `admitted` when it does.
      if (waiter.wake) waiter.wake->try_send(boost::system::error_code{});
    }
  }

  void dequeue(Entry& e) {
    if (!e.queued) return;
    e.owner->queue.erase(&e);
    e.queued = false;
    --waiting;
  }

  void received(Entry& e, std::uint64_t got) {
    got = std::min(got, e.in_read);
    const std::uint64_t back = e.in_read - got;
    unlink(e);
    e.in_read = 0;
    if (back > 0) {
      drop_held(e, back);
      if (e.kept) add_reserved(e, back);
    }
    link(e);
    // What loose bodies hold may have shrunk: a contender may now fit.
    refresh(*e.owner);
    grant();
  }

  void complete(Entry& e) {
    unlink(e);
    if (e.kept) drop_reserved(e, e.reserved);
    e.declared = e.held;
    link(e);
    refresh(*e.owner);
    grant();
  }

  void leave(Entry& e) {
    if (!e.joined) return;
    Owner& o = *e.owner;
    dequeue(e);
    unlink(e);
    drop_held(e, e.held);
    drop_reserved(e, e.reserved);
    e.in_read = 0;
    e.joined = false;
    --readers;
    refresh(o);
    if (--o.readers == 0) owners.erase(owners.find(*o.name));
    e.owner = nullptr;
    grant();
  }

  bool pressed(const Entry& e) const {
    if (!e.joined || active == 0) return false;
    const Owner& o = *e.owner;
    if (contenders.size() <= (o.contending ? 1u : 0u)) return false;
    // More than C / n: for whole numbers the same as more than its floor.
    return o.occupied() > capacity / active;
  }
};

ByteBudget::Reader::Reader(Reader&& other) noexcept
    : state_(std::move(other.state_)), entry_(std::move(other.entry_)) {}

ByteBudget::Reader& ByteBudget::Reader::operator=(Reader&& other) noexcept {
  if (this != &other) {
    leave();
    state_ = std::move(other.state_);
    entry_ = std::move(other.entry_);
  }
  return *this;
}

ByteBudget::Reader::~Reader() { leave(); }

void ByteBudget::Reader::leave() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->leave(*entry_);
  }
  state_.reset();
  entry_.reset();
}

std::uint64_t ByteBudget::Reader::held() const {
  if (!state_) return 0;
  std::lock_guard lock(state_->mutex);
  return entry_->held;
}

std::uint64_t ByteBudget::Reader::declared() const {
  if (!state_) return 0;
  std::lock_guard lock(state_->mutex);
  return entry_->declared;
}

std::uint64_t ByteBudget::Reader::owner_held() const {
  if (!state_) return 0;
  std::lock_guard lock(state_->mutex);
  return entry_->joined ? entry_->owner->held : 0;
}

std::uint64_t ByteBudget::Reader::owner_reserved() const {
  if (!state_) return 0;
  std::lock_guard lock(state_->mutex);
  return entry_->joined ? entry_->owner->reserved : 0;
}

bool ByteBudget::Reader::kept() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return entry_->kept;
}

bool ByteBudget::Reader::pressed() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return state_->pressed(*entry_);
}

std::uint64_t ByteBudget::Reader::try_reserve(std::uint64_t wanted) {
  if (!state_) return 0;
  std::lock_guard lock(state_->mutex);
  if (!entry_->joined || entry_->waiter) return 0;
  return state_->take(*entry_, wanted);
}

void ByteBudget::Reader::received(std::uint64_t got) {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  if (!entry_->joined) return;
  state_->received(*entry_, got);
}

void ByteBudget::Reader::complete() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  if (!entry_->joined) return;
  state_->complete(*entry_);
}

std::expected<ByteBudget::Queued, ByteBudget::Refusal> ByteBudget::Reader::enqueue(
    std::uint64_t wanted) {
  Queued out;
  if (!state_) return out;
  std::lock_guard lock(state_->mutex);
  State& state = *state_;
  Entry& entry = *entry_;
  if (!entry.joined || entry.waiter) return out;
  wanted = std::min(wanted, entry.rest());
  if (wanted == 0) return out;
  out.granted = state.take(entry, wanted);
  if (out.granted > 0) return out;
  Owner& owner = *entry.owner;
  if (owner.queue.size() >= kWaitingPerOwner) return std::unexpected(Refusal::Busy);
  out.owner_began_waiting = owner.queue.empty();
  entry.waiter = std::make_shared<BudgetWaiter>(wanted);
  owner.queue.insert(&entry);
  entry.queued = true;
  ++state.waiting;
  state.refresh(owner);
  state.grant();
  if (entry.waiter->admitted) {
    // Admitted at once after all: no wait.
    out.granted = entry.waiter->granted;
    out.owner_began_waiting = false;
    entry.waiter.reset();
    return out;
  }
  out.waiting = true;
  return out;
}

asio::awaitable<std::expected<std::uint64_t, ByteBudget::Refusal>> ByteBudget::Reader::wait() {
  std::shared_ptr<State> state = state_;
  std::shared_ptr<Entry> entry = entry_;
  if (!state) co_return 0;
  // Named first: see "Coroutine rules" in docs/development.md.
  const auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<BudgetWaiter> waiter;
  {
    std::lock_guard lock(state->mutex);
    waiter = entry->waiter;
    if (!waiter) co_return 0;
    if (waiter->admitted) {
      entry->waiter.reset();
      co_return waiter->granted;
    }
    waiter->wake.emplace(executor, 1);
  }
  // Runs when the wait ends by cancellation, an exception or the
  // destruction of the suspended coroutine: stop waiting, or give back the
  // bytes granted meanwhile. Either way others may now have room.
  struct Abandon {
    State* state;
    Entry* entry;
    BudgetWaiter* waiter;
    bool armed = true;
    ~Abandon() {
      if (!armed) return;
      std::lock_guard lock(state->mutex);
      if (entry->waiter.get() == waiter) entry->waiter.reset();
      if (!entry->joined) return;
      if (waiter->admitted) {
        state->received(*entry, 0);
      } else {
        state->dequeue(*entry);
        state->refresh(*entry->owner);
        state->grant();
      }
    }
  } abandon{state.get(), entry.get(), waiter.get()};

  // Every change that can make room (bytes given back, a body complete, a
  // reader gone) admits at once, so the wait needs no clock.
  const auto [ec] = co_await waiter->wake->async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(Refusal::Cancelled);
  abandon.armed = false;
  std::lock_guard lock(state->mutex);
  entry->waiter.reset();
  co_return waiter->granted;
}

asio::awaitable<std::expected<std::uint64_t, ByteBudget::Refusal>> ByteBudget::Reader::reserve(
    std::uint64_t wanted) {
  auto queued = enqueue(wanted);
  if (!queued) co_return std::unexpected(queued.error());
  if (!queued->waiting) co_return queued->granted;
  co_return co_await wait();
}

ByteBudget::ByteBudget(std::uint64_t capacity) : ByteBudget(capacity, capacity) {}

ByteBudget::ByteBudget(std::uint64_t capacity, std::uint64_t share)
    : ByteBudget(capacity, share, share) {}

ByteBudget::ByteBudget(std::uint64_t capacity, std::uint64_t share, std::uint64_t largest)
    : state_(std::make_shared<State>(capacity, share, largest)) {}

ByteBudget::~ByteBudget() = default;

std::expected<ByteBudget::Reader, ByteBudget::Refusal> ByteBudget::join(std::uint64_t declared,
                                                                        std::string_view owner) {
  if (declared > state_->largest) return std::unexpected(Refusal::Oversized);
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard lock(state_->mutex);
    auto found = state_->owners.find(owner);
    if (found == state_->owners.end()) {
      found = state_->owners.emplace(owner, Owner{}).first;
      found->second.name = &found->first;
    }
    ++found->second.readers;
    entry = std::make_shared<Entry>(declared, ++state_->joined);
    entry->owner = &found->second;
    ++state_->readers;
  }
  return Reader(state_, std::move(entry));
}

std::uint64_t ByteBudget::capacity() const { return state_->capacity; }

std::uint64_t ByteBudget::share() const { return state_->share; }

std::uint64_t ByteBudget::largest() const { return state_->largest; }

ByteBudget::Usage ByteBudget::usage() const {
  std::lock_guard lock(state_->mutex);
  return Usage{.capacity = state_->capacity,
               .share = state_->share,
               .held = state_->held,
               .reserved = state_->reserved,
               .readers = state_->readers,
               .waiting = state_->waiting,
               .owners = state_->owners.size(),
               .active = state_->active};
}

}  // namespace qor::async
