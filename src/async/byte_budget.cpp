#include "async/byte_budget.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "async/race.hpp"

namespace qor::async {

namespace asio = boost::asio;

namespace {

using Wake = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// One queued reader: admitted with `wanted` bytes, or cut, under the state's
// mutex; the channel, made by wait() on its coroutine's executor, wakes it.
struct BudgetWaiter {
  explicit BudgetWaiter(std::uint64_t bytes) : wanted(bytes) {}
  std::optional<Wake> wake;
  std::uint64_t wanted = 0;
  bool admitted = false;
  bool cut = false;
};

asio::awaitable<boost::system::error_code> receive(Wake& wake) {
  const auto [ec] = co_await wake.async_receive(asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

asio::awaitable<boost::system::error_code> sleep_for(std::chrono::steady_clock::duration length) {
  asio::steady_timer timer(co_await asio::this_coro::executor, length);
  const auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

}  // namespace

struct ByteBudget::Entry {
  Entry(std::uint64_t bytes, std::uint64_t order) : declared(bytes), seq(order) {}
  std::uint64_t declared;
  const std::uint64_t seq;    // the order of joining
  std::uint64_t held = 0;     // received, and `in_read`
  std::uint64_t in_read = 0;  // taken for the read not yet back
  bool joined = true;
  bool whole = false;
  bool queued = false;
  // In its owner's set of bodies that may be cut: joined, not whole, not
  // cut, holding something.
  bool cuttable = false;
  CutReport cut;
  Owner* owner = nullptr;                // valid while joined
  std::shared_ptr<BudgetWaiter> waiter;  // while queued or granted
  std::optional<Wake> cut_wake;          // made by until_cut
  std::uint64_t rest() const { return declared - held; }
};

namespace {

using Entry = ByteBudget::Entry;

struct BySeq {
  bool operator()(const Entry* a, const Entry* b) const { return a->seq < b->seq; }
};

// An owner's place in an order of owners: its value, then a number that
// tells owners of equal value apart.
using Key = std::pair<std::uint64_t, std::uint64_t>;

}  // namespace

struct ByteBudget::Owner {
  const std::string* name = nullptr;
  std::uint64_t order = 0;  // when it joined, to tell owners apart
  std::size_t readers = 0;
  std::uint64_t held = 0;
  std::uint64_t doomed = 0;          // held by its bodies that were cut and have not left
  std::set<Entry*, BySeq> queue;     // waiting, earliest first
  std::set<Entry*, BySeq> cuttable;  // its bodies in progress, latest last
  std::uint64_t started_rests = 0;   // what the bodies in progress still lack
  bool active = false;               // holding or waiting
  std::optional<Key> standing_at;    // (held - doomed, order) while it has cuttable bodies
  std::optional<Key> waiting_at;     // (held, since) while it has bodies waiting
};

struct ByteBudget::State {
  State(std::uint64_t capacity_bytes, std::uint64_t largest_bytes,
        std::chrono::steady_clock::duration bound)
      : capacity(capacity_bytes),
        largest(std::min(largest_bytes, capacity_bytes)),
        hold_bound(bound) {}

  const std::uint64_t capacity;
  const std::uint64_t largest;
  const std::chrono::steady_clock::duration hold_bound;

  mutable std::mutex mutex;
  std::map<std::string, Owner, std::less<>> owners;
  std::uint64_t held = 0;
  std::uint64_t doomed = 0;
  std::size_t readers = 0;
  std::size_t waiting = 0;
  std::size_t active = 0;
  std::uint64_t joined = 0;
  std::uint64_t owners_joined = 0;
  std::uint64_t waits = 0;
  std::uint64_t cuts = 0;
  // Owners that have a body to cut, by what they hold and do not give back
  // yet (the last holds most); owners that wait, least holding first.
  std::map<Key, Owner*> standing;
  std::map<Key, Owner*> waiters;

  std::uint64_t free() const { return capacity - held; }
  // C / n, n the owners holding or waiting, `o` counted among them.
  std::uint64_t part_of(const Owner& o) const { return capacity / (active + (o.active ? 0 : 1)); }
  bool within(const Owner& o, std::uint64_t bytes) const { return o.held + bytes <= part_of(o); }
  // A new body of `o` waits while what `o` holds, what its bodies in
  // progress still lack and this body would pass its part (an owner that
  // holds nothing always starts one): an owner's own declarations hold
  // back only its own later bodies (reserving nothing for anyone), so that
  // one user's many uploads go a few at a time instead of all stalling
  // half-read.
  bool holds_back(const Owner& o, const Entry& e) const {
    return e.held == 0 && o.held > 0 && o.held + o.started_rests + e.rest() > part_of(o);
  }
  bool held_back(const Owner& o) const { return holds_back(o, **o.queue.begin()); }

  // Puts `o` where it now belongs in the counts and orders. Called after
  // every change of what it holds, gives back or queues.
  void reposition(Owner& o) {
    const bool now_active = o.held > 0 || !o.queue.empty();
    if (now_active != o.active) {
      o.active = now_active;
      active = now_active ? active + 1 : active - 1;
    }
    if (o.standing_at) standing.erase(*o.standing_at);
    o.standing_at.reset();
    if (!o.cuttable.empty()) {
      o.standing_at = Key{o.held - o.doomed, o.order};
      standing.emplace(*o.standing_at, &o);
    }
    // An owner held back by its own bodies waits for them, not for memory.
    if (o.queue.empty() || held_back(o)) {
      if (o.waiting_at) waiters.erase(*o.waiting_at);
      o.waiting_at.reset();
    } else if (!o.waiting_at || o.waiting_at->first != o.held) {
      const std::uint64_t since = o.waiting_at ? o.waiting_at->second : ++waits;
      if (o.waiting_at) waiters.erase(*o.waiting_at);
      o.waiting_at = Key{o.held, since};
      waiters.emplace(*o.waiting_at, &o);
    }
  }

  void update_cuttable(Entry& e) {
    const bool now = e.joined && !e.whole && e.cut.cause == Cause::None && e.held > 0;
    if (now == e.cuttable) return;
    e.cuttable = now;
    if (now) {
      e.owner->cuttable.insert(&e);
      e.owner->started_rests += e.rest();
    } else {
      e.owner->cuttable.erase(&e);
      e.owner->started_rests -= e.rest();
    }
  }

  void add_held(Entry& e, std::uint64_t bytes) {
    e.held += bytes;
    e.owner->held += bytes;
    held += bytes;
    if (e.cuttable) e.owner->started_rests -= bytes;
  }
  void drop_held(Entry& e, std::uint64_t bytes) {
    e.held -= bytes;
    e.owner->held -= bytes;
    held -= bytes;
    if (e.cuttable) e.owner->started_rests += bytes;
    if (e.cut.cause != Cause::None) {
      e.owner->doomed -= bytes;
      doomed -= bytes;
    }
  }

  void grant(Entry& e, std::uint64_t bytes) {
    add_held(e, bytes);
    e.in_read += bytes;
    update_cuttable(e);
    reposition(*e.owner);
  }

  // `wanted` bytes for `e` now, or none: no earlier body of its owner
  // waits, its own bodies do not hold it back, it fits in what is free,
  // and, while another owner waits, its owner stays within its part.
  std::uint64_t take(Entry& e, std::uint64_t wanted) {
    wanted = std::min(wanted, e.rest());
    if (wanted == 0 || e.whole || e.cut.cause != Cause::None) return 0;
    Owner& o = *e.owner;
    if (!o.queue.empty() && (*o.queue.begin())->seq < e.seq) return 0;
    if (holds_back(o, e)) return 0;
    if (wanted > free()) return 0;
    if (!waiters.empty() && waiters.begin()->second != &o && !within(o, wanted)) return 0;
    grant(e, wanted);
    return wanted;
  }

  void dequeue(Entry& e) {
    if (!e.queued) return;
    e.owner->queue.erase(&e);
    e.queued = false;
    --waiting;
  }

  void wake(BudgetWaiter& waiter) {
    // Capacity 1 and one send per wait: this never fails. A reader not
    // waiting yet finds the flags when it does.
    if (waiter.wake) waiter.wake->try_send(boost::system::error_code{});
  }

  // `e` gives way: it takes nothing more, stops waiting, and what it holds
  // goes to the waiting once it leaves.
  void cut(Entry& e, Cause cause) {
    Owner& o = *e.owner;
    e.cut = CutReport{.cause = cause, .owner_held = o.held, .part = part_of(o)};
    o.doomed += e.held;
    doomed += e.held;
    ++cuts;
    update_cuttable(e);
    if (e.queued) {
      dequeue(e);
      e.waiter->cut = true;
      wake(*e.waiter);
    }
    if (e.cut_wake) e.cut_wake->try_send(boost::system::error_code{});
    reposition(o);
  }

  // Cuts the latest body of whoever holds most until `bytes` will be free
  // once the cut bodies are gone. For an owner within its part (Part) only
  // owners beyond theirs give way; once a body has waited the bound (Held),
  // whoever holds most does, the waiting one's own owner too.
  void make_room(const Owner& for_owner, std::uint64_t bytes, Cause cause) {
    while (free() + doomed < bytes && !standing.empty()) {
      Owner& victim = *standing.rbegin()->second;
      if (cause == Cause::Part &&
          (&victim == &for_owner || victim.held - victim.doomed <= part_of(victim))) {
        return;
      }
      cut(**victim.cuttable.rbegin(), cause);
    }
  }

  // Admits waiting bodies, least holding owner first, while the first fits
  // in what is free; an owner within its part that does not fit makes room.
  void settle() {
    while (!waiters.empty()) {
      Owner& o = *waiters.begin()->second;
      if (held_back(o)) {
        // Its part shrank since it began to wait.
        reposition(o);
        continue;
      }
      Entry& e = **o.queue.begin();
      BudgetWaiter& waiter = *e.waiter;
      if (waiter.wanted <= free()) {
        dequeue(e);
        grant(e, waiter.wanted);
        waiter.admitted = true;
        wake(waiter);
        continue;
      }
      if (within(o, waiter.wanted)) make_room(o, waiter.wanted, Cause::Part);
      return;
    }
  }

  // `e` has waited the bound: room for the first of its owner's queue,
  // unless that one waits for its own owner's bodies.
  void overdue(const Entry& e) {
    const Owner& o = *e.owner;
    if (!e.queued || !o.waiting_at) return;
    make_room(o, (*o.queue.begin())->waiter->wanted, Cause::Held);
  }

  void received(Entry& e, std::uint64_t got) {
    got = std::min(got, e.in_read);
    const std::uint64_t back = e.in_read - got;
    e.in_read = 0;
    if (back > 0) drop_held(e, back);
    update_cuttable(e);
    reposition(*e.owner);
    settle();
  }

  void complete(Entry& e) {
    e.whole = true;
    update_cuttable(e);  // with the rest it had
    e.declared = e.held;
    reposition(*e.owner);
    settle();
  }

  void leave(Entry& e) {
    if (!e.joined) return;
    Owner& o = *e.owner;
    dequeue(e);
    drop_held(e, e.held);
    e.in_read = 0;
    e.joined = false;
    update_cuttable(e);
    --readers;
    reposition(o);
    if (--o.readers == 0) owners.erase(owners.find(*o.name));
    e.owner = nullptr;
    settle();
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

ByteBudget::CutReport ByteBudget::Reader::cut() const {
  if (!state_) return {};
  std::lock_guard lock(state_->mutex);
  return entry_->cut;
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
  if (entry.cut.cause != Cause::None) return std::unexpected(Refusal::Cut);
  wanted = std::min(wanted, entry.rest());
  if (wanted == 0 || entry.whole) return out;
  out.granted = state.take(entry, wanted);
  if (out.granted > 0) return out;
  Owner& owner = *entry.owner;
  if (owner.queue.size() >= kWaitingPerOwner) return std::unexpected(Refusal::Busy);
  out.owner_began_waiting = owner.queue.empty();
  entry.waiter = std::make_shared<BudgetWaiter>(wanted);
  owner.queue.insert(&entry);
  entry.queued = true;
  ++state.waiting;
  state.reposition(owner);
  state.settle();
  if (entry.waiter->admitted || entry.waiter->cut) {
    // Admitted, or cut, at once after all: no wait.
    const bool cut = entry.waiter->cut;
    out.granted = entry.waiter->wanted;
    out.owner_began_waiting = false;
    entry.waiter.reset();
    if (cut) return std::unexpected(Refusal::Cut);
    return out;
  }
  out.waiting = true;
  return out;
}

asio::awaitable<std::expected<std::uint64_t, ByteBudget::Refusal>> ByteBudget::Reader::wait() {
  using Result = std::expected<std::uint64_t, Refusal>;
  std::shared_ptr<State> state = state_;
  std::shared_ptr<Entry> entry = entry_;
  if (!state) co_return 0;
  // Named first: see "Coroutine rules" in docs/development.md.
  const auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<BudgetWaiter> waiter;
  // The outcome once admitted or cut, with the waiter dropped.
  const auto outcome = [&]() -> Result {
    entry->waiter.reset();
    if (waiter->cut) return std::unexpected(Refusal::Cut);
    return waiter->wanted;
  };
  {
    std::lock_guard lock(state->mutex);
    waiter = entry->waiter;
    if (!waiter) co_return 0;
    if (waiter->admitted || waiter->cut) co_return outcome();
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
      } else if (entry->queued) {
        state->dequeue(*entry);
        state->reposition(*entry->owner);
        state->settle();
      }
    }
  } abandon{state.get(), entry.get(), waiter.get()};

  // Every change that can make room (bytes given back, a reader gone, a
  // cut) admits at once; the clock only says when the bound has passed.
  for (;;) {
    boost::system::error_code ec;
    bool overdue = false;
    if (state->hold_bound > std::chrono::steady_clock::duration::zero()) {
      auto raced = co_await first_of(receive(*waiter->wake), sleep_for(state->hold_bound));
      if (raced.index() == 0) {
        ec = std::get<0>(raced);
      } else {
        ec = std::get<1>(raced);
        overdue = !ec;
      }
    } else {
      ec = co_await receive(*waiter->wake);
    }
    if (ec) co_return Result(std::unexpect, Refusal::Cancelled);
    std::lock_guard lock(state->mutex);
    if (!waiter->admitted && !waiter->cut && overdue) state->overdue(*entry);
    if (waiter->admitted || waiter->cut) {
      abandon.armed = false;
      co_return outcome();
    }
  }
}

asio::awaitable<std::expected<std::uint64_t, ByteBudget::Refusal>> ByteBudget::Reader::reserve(
    std::uint64_t wanted) {
  auto queued = enqueue(wanted);
  if (!queued) co_return std::unexpected(queued.error());
  if (!queued->waiting) co_return queued->granted;
  co_return co_await wait();
}

asio::awaitable<bool> ByteBudget::Reader::until_cut() {
  std::shared_ptr<State> state = state_;
  std::shared_ptr<Entry> entry = entry_;
  if (!state) co_return false;
  const auto executor = co_await asio::this_coro::executor;
  {
    std::lock_guard lock(state->mutex);
    if (entry->cut.cause != Cause::None) co_return true;
    if (!entry->joined) co_return false;
    entry->cut_wake.emplace(executor, 1);
  }
  const auto ec = co_await receive(*entry->cut_wake);
  co_return !ec;
}

ByteBudget::ByteBudget(std::uint64_t capacity) : ByteBudget(capacity, capacity) {}

ByteBudget::ByteBudget(std::uint64_t capacity, std::uint64_t largest,
                       std::chrono::steady_clock::duration hold_bound)
    : state_(std::make_shared<State>(capacity, largest, hold_bound)) {}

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
      found->second.order = ++state_->owners_joined;
    }
    ++found->second.readers;
    entry = std::make_shared<Entry>(declared, ++state_->joined);
    entry->owner = &found->second;
    ++state_->readers;
  }
  return Reader(state_, std::move(entry));
}

std::uint64_t ByteBudget::capacity() const { return state_->capacity; }

std::uint64_t ByteBudget::largest() const { return state_->largest; }

std::chrono::steady_clock::duration ByteBudget::hold_bound() const { return state_->hold_bound; }

ByteBudget::Usage ByteBudget::usage() const {
  std::lock_guard lock(state_->mutex);
  const State& s = *state_;
  return Usage{.capacity = s.capacity,
               .held = s.held,
               .part = s.capacity / std::max<std::size_t>(s.active, 1),
               .readers = s.readers,
               .waiting = s.waiting,
               .owners = s.owners.size(),
               .active = s.active,
               .cut = s.cuts};
}

}  // namespace qor::async
