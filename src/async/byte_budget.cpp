#include "async/byte_budget.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

namespace qor::async {

namespace asio = boost::asio;

namespace {

// A grant smaller than this is not worth a read unless it is all the reader
// wants; the reader waits for more instead.
constexpr std::uint64_t kSmallestGrant = 4096;

// One suspended reserve(): the channel wakes it once `granted` (set under the
// state's mutex) holds its bytes.
struct BudgetWaiter {
  BudgetWaiter(const asio::any_io_executor& executor, std::uint64_t bytes)
      : wake(executor, 1), wanted(bytes) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
  std::uint64_t wanted = 0;
  std::uint64_t granted = 0;
};

// The bytes one owner's readers hold.
struct Owner {
  std::uint64_t held = 0;
  std::size_t readers = 0;
  std::uint64_t spare = 0;  // scratch of the finishing check
};

}  // namespace

struct ByteBudget::Entry {
  Entry(std::uint64_t bytes, Owner* of) : declared(bytes), owner(of) {}
  std::uint64_t declared;
  std::uint64_t held = 0;      // received, and `reserved`
  std::uint64_t reserved = 0;  // taken for reads not yet back
  bool joined = true;
  Owner* owner;                          // valid while joined
  std::shared_ptr<BudgetWaiter> waiter;  // while reserve() waits
};

struct ByteBudget::State {
  State(std::uint64_t bytes, std::uint64_t per_owner)
      : capacity(bytes), share(std::min(per_owner, bytes)) {}

  const std::uint64_t capacity;
  const std::uint64_t share;
  mutable std::mutex mutex;
  std::uint64_t held = 0;
  std::size_t waiting = 0;
  // In the order they joined: waiters are served oldest first.
  std::vector<std::shared_ptr<Entry>> order;
  // Node-based: an entry's pointer to its owner stays valid.
  std::map<std::string, Owner, std::less<>> owners;

  // Scratch of the finishing check, kept to spare an allocation per read.
  struct Lack {
    std::uint64_t need;
    std::uint64_t held;
    Owner* owner;
  };
  std::vector<Lack> lacks;

  // Whether, once `taker` has taken `bytes` more, every reader could still
  // finish: in the order of what they still lack, each reader's lack fits
  // in what is free in the budget and in its owner's share once those
  // before it have given back what they hold. Nobody does better by going
  // earlier than a reader that lacks less (giving back only frees more), so
  // when this order fails, every order fails.
  bool all_finish(const Entry& taker, std::uint64_t bytes) {
    if (bytes > capacity - held || bytes > share - taker.owner->held) return false;
    lacks.clear();
    for (const auto& entry : order) {
      const std::uint64_t extra = entry.get() == &taker ? bytes : 0;
      lacks.push_back({entry->declared - entry->held - extra, entry->held + extra, entry->owner});
    }
    for (auto& [name, owner] : owners) owner.spare = share - owner.held;
    taker.owner->spare -= bytes;
    std::ranges::sort(lacks, {}, &Lack::need);
    std::uint64_t free = capacity - held - bytes;
    for (const Lack& lack : lacks) {
      if (lack.need > free || lack.need > lack.owner->spare) return false;
      free += lack.held;
      lack.owner->spare += lack.held;
    }
    return true;
  }

  // The most, up to `wanted`, that `entry` may take now.
  std::uint64_t room(const Entry& entry, std::uint64_t wanted) {
    const std::uint64_t most =
        std::min({wanted, entry.declared - entry.held, capacity - held, share - entry.owner->held});
    if (most == 0 || all_finish(entry, most)) return most;
    // Taking less is never worse for the others: the largest amount that
    // still lets everyone finish, between 0 (the state now) and `most`.
    std::uint64_t fits = 0;
    std::uint64_t fails = most;
    while (fails - fits > 1) {
      const std::uint64_t mid = fits + (fails - fits) / 2;
      if (all_finish(entry, mid)) {
        fits = mid;
      } else {
        fails = mid;
      }
    }
    return fits;
  }

  // Takes up to `wanted` bytes for `entry`: what was taken.
  std::uint64_t take(Entry& entry, std::uint64_t wanted) {
    wanted = std::min(wanted, entry.declared - entry.held);
    if (wanted == 0) return 0;
    const std::uint64_t granted = room(entry, wanted);
    if (granted < std::min(wanted, kSmallestGrant)) return 0;
    entry.held += granted;
    entry.owner->held += granted;
    entry.reserved += granted;
    held += granted;
    return granted;
  }

  // Wakes every waiting reader that now has room, oldest first. A grant
  // only takes room from the others, so one pass serves all it can.
  void grant() {
    if (waiting == 0) return;
    for (std::size_t j = 0; j < order.size() && waiting > 0; ++j) {
      Entry& entry = *order[j];
      if (!entry.waiter || entry.waiter->granted > 0) continue;
      const std::uint64_t got = take(entry, entry.waiter->wanted);
      if (got == 0) continue;
      entry.waiter->granted = got;
      --waiting;
      // Capacity 1 and one send per grant: this never fails, and the
      // message waits in the channel if the receiver is not waiting yet.
      entry.waiter->wake.try_send(boost::system::error_code{});
    }
  }

  void give_back(Entry& entry, std::uint64_t bytes) {
    entry.held -= bytes;
    entry.owner->held -= bytes;
    held -= bytes;
  }

  void leave(Entry& entry) {
    if (!entry.joined) return;
    give_back(entry, entry.held);
    entry.joined = false;
    entry.reserved = 0;
    if (entry.waiter && entry.waiter->granted == 0) --waiting;
    const auto at = std::ranges::find(order, &entry, &std::shared_ptr<Entry>::get);
    order.erase(at);
    if (--entry.owner->readers == 0) {
      const auto named = std::ranges::find_if(
          owners, [&](const auto& pair) { return &pair.second == entry.owner; });
      owners.erase(named);
    }
    entry.owner = nullptr;
    grant();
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

std::uint64_t ByteBudget::Reader::try_reserve(std::uint64_t wanted) {
  if (!state_) return 0;
  std::lock_guard lock(state_->mutex);
  if (!entry_->joined || entry_->waiter) return 0;
  return state_->take(*entry_, wanted);
}

void ByteBudget::Reader::received(std::uint64_t got) {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  Entry& entry = *entry_;
  if (!entry.joined) return;
  got = std::min(got, entry.reserved);
  state_->give_back(entry, entry.reserved - got);
  entry.reserved = 0;
  state_->grant();
}

void ByteBudget::Reader::complete() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  Entry& entry = *entry_;
  if (!entry.joined) return;
  entry.declared = entry.held;
  state_->grant();
}

asio::awaitable<std::expected<std::uint64_t, ByteBudget::Refusal>> ByteBudget::Reader::reserve(
    std::uint64_t wanted) {
  std::shared_ptr<State> state = state_;
  std::shared_ptr<Entry> entry = entry_;
  if (!state) co_return 0;
  // Named first: see "Coroutine rules" in docs/development.md.
  const auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<BudgetWaiter> waiter;
  {
    std::lock_guard lock(state->mutex);
    if (!entry->joined || entry->waiter) co_return 0;
    wanted = std::min(wanted, entry->declared - entry->held);
    if (wanted == 0) co_return 0;
    if (const auto got = state->take(*entry, wanted); got > 0) co_return got;
    waiter = std::make_shared<BudgetWaiter>(executor, wanted);
    entry->waiter = waiter;
    ++state->waiting;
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
      if (waiter->granted > 0) {
        const std::uint64_t back = std::min(waiter->granted, entry->reserved);
        state->give_back(*entry, back);
        entry->reserved -= back;
      } else {
        --state->waiting;
      }
      state->grant();
    }
  } abandon{state.get(), entry.get(), waiter.get()};

  // Every change that can make room (bytes given back, a body complete, a
  // reader gone) grants at once, so the wait needs no clock.
  const auto [ec] = co_await waiter->wake.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(Refusal::Cancelled);
  abandon.armed = false;
  std::lock_guard lock(state->mutex);
  entry->waiter.reset();
  co_return waiter->granted;
}

ByteBudget::ByteBudget(std::uint64_t capacity) : ByteBudget(capacity, capacity) {}

ByteBudget::ByteBudget(std::uint64_t capacity, std::uint64_t share)
    : state_(std::make_shared<State>(capacity, share)) {}

ByteBudget::~ByteBudget() = default;

std::expected<ByteBudget::Reader, ByteBudget::Refusal> ByteBudget::join(std::uint64_t declared,
                                                                        std::string_view owner) {
  if (declared > state_->share) return std::unexpected(Refusal::Oversized);
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard lock(state_->mutex);
    auto found = state_->owners.find(owner);
    if (found == state_->owners.end()) found = state_->owners.emplace(owner, Owner{}).first;
    ++found->second.readers;
    entry = std::make_shared<Entry>(declared, &found->second);
    state_->order.push_back(entry);
  }
  return Reader(state_, std::move(entry));
}

std::uint64_t ByteBudget::capacity() const { return state_->capacity; }

std::uint64_t ByteBudget::share() const { return state_->share; }

ByteBudget::Usage ByteBudget::usage() const {
  std::lock_guard lock(state_->mutex);
  return Usage{.capacity = state_->capacity,
               .share = state_->share,
               .held = state_->held,
               .readers = state_->order.size(),
               .waiting = state_->waiting,
               .owners = state_->owners.size()};
}

}  // namespace qor::async
