#include "async/byte_budget.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <tuple>
#include <vector>

#include "async/deadline.hpp"

namespace qor::async {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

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

}  // namespace

struct ByteBudget::Entry {
  explicit Entry(std::uint64_t bytes) : declared(bytes) {}
  std::uint64_t declared;
  std::uint64_t held = 0;      // received, and `reserved`
  std::uint64_t reserved = 0;  // taken for reads not yet back
  bool joined = true;
  bool stepped = false;  // stepped back after stalling
  bool reading = false;  // a reservation out, its read not yet back
  Clock::time_point reading_since{};
  std::shared_ptr<BudgetWaiter> waiter;  // while reserve() waits
};

struct ByteBudget::State {
  State(std::uint64_t bytes, Clock::duration idle_period) : capacity(bytes), idle(idle_period) {}

  const std::uint64_t capacity;
  const Clock::duration idle;
  mutable std::mutex mutex;
  std::uint64_t held = 0;
  std::size_t waiting = 0;
  // Front first: the reader that may always go on.
  std::vector<std::shared_ptr<Entry>> order;

  std::size_t position(const Entry* entry) const {
    for (std::size_t i = 0; i < order.size(); ++i) {
      if (order[i].get() == entry) return i;
    }
    return order.size();
  }

  // behind[k]: the bytes held by the readers after position k.
  std::vector<std::uint64_t> held_behind() const {
    std::vector<std::uint64_t> behind(order.size(), 0);
    std::uint64_t sum = 0;
    for (std::size_t k = order.size(); k-- > 0;) {
      behind[k] = sum;
      sum += order[k]->held;
    }
    return behind;
  }

  // Whether reader k, holding what it holds, could still receive the rest
  // of its declared length once those ahead of it are gone, with `extra`
  // more bytes held behind it.
  bool keeps_room(std::size_t k, std::uint64_t behind, std::uint64_t extra) const {
    const std::uint64_t need = order[k]->declared + behind;
    return need <= capacity && extra <= capacity - need;
  }

  // How many more bytes the reader at position j may take now.
  std::uint64_t room(std::size_t j) const {
    const Entry& entry = *order[j];
    std::uint64_t room = std::min(capacity - held, entry.declared - entry.held);
    std::uint64_t behind = 0;
    for (std::size_t k = order.size(); k-- > 0;) {
      if (k < j) {
        const std::uint64_t need = order[k]->declared + behind;
        room = need >= capacity ? 0 : std::min(room, capacity - need);
      }
      behind += order[k]->held;
    }
    return room;
  }

  // Takes up to `wanted` bytes for the reader at position j: what was taken.
  std::uint64_t take(std::size_t j, std::uint64_t wanted) {
    Entry& entry = *order[j];
    wanted = std::min(wanted, entry.declared - entry.held);
    if (wanted == 0) return 0;
    const std::uint64_t granted = std::min(wanted, room(j));
    if (granted < std::min(wanted, kSmallestGrant)) return 0;
    entry.held += granted;
    entry.reserved += granted;
    held += granted;
    entry.reading = true;
    entry.reading_since = Clock::now();
    return granted;
  }

  // Moves the reader at position j as far back as every reader it passes
  // keeps its room with j's bytes behind it.
  void step_back(std::size_t j) {
    const auto behind = held_behind();
    const std::uint64_t bytes = order[j]->held;
    std::size_t last = j;
    for (std::size_t k = j + 1; k < order.size() && keeps_room(k, behind[k], bytes); ++k) {
      last = k;
    }
    order[j]->stepped = true;
    std::rotate(order.begin() + static_cast<std::ptrdiff_t>(j),
                order.begin() + static_cast<std::ptrdiff_t>(j) + 1,
                order.begin() + static_cast<std::ptrdiff_t>(last) + 1);
  }

  // The stepped-back reader at position j progresses again: it moves ahead
  // of the stepped-back readers just in front of it, as far as it keeps its
  // own room with their bytes behind it.
  void rejoin(std::size_t j) {
    Entry& entry = *order[j];
    entry.stepped = false;
    std::uint64_t behind = 0;
    for (std::size_t k = j + 1; k < order.size(); ++k) behind += order[k]->held;
    std::size_t first = j;
    while (first > 0 && order[first - 1]->stepped) {
      const std::uint64_t passed = order[first - 1]->held;
      if (entry.declared + behind + passed > capacity) break;
      behind += passed;
      --first;
    }
    std::rotate(order.begin() + static_cast<std::ptrdiff_t>(first),
                order.begin() + static_cast<std::ptrdiff_t>(j),
                order.begin() + static_cast<std::ptrdiff_t>(j) + 1);
  }

  // A new reader goes behind the readers that progress and ahead of the
  // stepped-back ones, unless those hold so much that it would not keep its
  // own room there; then as far ahead as it does.
  void insert(std::shared_ptr<Entry> entry) {
    std::size_t at = order.size();
    std::uint64_t behind = 0;
    while (at > 0 && order[at - 1]->stepped &&
           entry->declared + behind + order[at - 1]->held <= capacity) {
      behind += order[at - 1]->held;
      --at;
    }
    order.insert(order.begin() + static_cast<std::ptrdiff_t>(at), std::move(entry));
  }

  // Readers whose read has waited for its client for the idle period step
  // back; asked only while someone waits for room.
  void step_back_idle() {
    const auto now = Clock::now();
    for (bool moved = true; moved;) {
      moved = false;
      for (std::size_t j = 0; j < order.size(); ++j) {
        const Entry& entry = *order[j];
        if (entry.reading && !entry.stepped && now - entry.reading_since >= idle) {
          step_back(j);
          moved = true;
          break;
        }
      }
    }
  }

  // Wakes every waiting reader that now has room, front first.
  void grant() {
    if (waiting == 0) return;
    step_back_idle();
    for (std::size_t j = 0; j < order.size() && waiting > 0; ++j) {
      Entry& entry = *order[j];
      if (!entry.waiter || entry.waiter->granted > 0) continue;
      const std::uint64_t got = take(j, entry.waiter->wanted);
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
    held -= bytes;
  }

  void leave(Entry& entry) {
    if (!entry.joined) return;
    entry.joined = false;
    give_back(entry, entry.held);
    entry.reserved = 0;
    entry.reading = false;
    if (entry.waiter && entry.waiter->granted == 0) --waiting;
    order.erase(order.begin() + static_cast<std::ptrdiff_t>(position(&entry)));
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

std::uint64_t ByteBudget::Reader::try_reserve(std::uint64_t wanted) {
  if (!state_) return 0;
  std::lock_guard lock(state_->mutex);
  if (!entry_->joined || entry_->waiter) return 0;
  return state_->take(state_->position(entry_.get()), wanted);
}

void ByteBudget::Reader::received(std::uint64_t got) {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  Entry& entry = *entry_;
  if (!entry.joined) return;
  got = std::min(got, entry.reserved);
  state_->give_back(entry, entry.reserved - got);
  entry.reserved = 0;
  entry.reading = false;
  if (got > 0 && entry.stepped) state_->rejoin(state_->position(&entry));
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
    if (const auto got = state->take(state->position(entry.get()), wanted); got > 0) co_return got;
    waiter = std::make_shared<BudgetWaiter>(executor, wanted);
    entry->waiter = waiter;
    ++state->waiting;
    // Readers that stalled long enough may step back now and make room.
    state->grant();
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
        entry->reading = entry->reserved > 0;
      } else {
        --state->waiting;
      }
      state->grant();
    }
  } abandon{state.get(), entry.get(), waiter.get()};

  for (;;) {
    // Woken by a grant, or every idle period to let stalled readers step
    // back when nothing else moves.
    auto receive = waiter->wake.async_receive(asio::as_tuple(asio::use_awaitable));
    const auto until = Clock::now() + state->idle;
    auto woke = co_await before_deadline(std::move(receive), until);
    if (woke) {
      const auto [ec] = *woke;
      if (ec) co_return std::unexpected(Refusal::Cancelled);
      break;
    }
    const auto cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) {
      co_return std::unexpected(Refusal::Cancelled);
    }
    // A grant may have landed as the period ended.
    std::lock_guard lock(state->mutex);
    state->grant();
    if (waiter->granted > 0) break;
  }
  abandon.armed = false;
  std::lock_guard lock(state->mutex);
  entry->waiter.reset();
  co_return waiter->granted;
}

ByteBudget::ByteBudget(std::uint64_t capacity, std::chrono::steady_clock::duration idle)
    : state_(std::make_shared<State>(capacity, idle)) {}

ByteBudget::~ByteBudget() = default;

std::expected<ByteBudget::Reader, ByteBudget::Refusal> ByteBudget::join(std::uint64_t declared) {
  if (declared > state_->capacity) return std::unexpected(Refusal::Oversized);
  auto entry = std::make_shared<Entry>(declared);
  {
    std::lock_guard lock(state_->mutex);
    state_->insert(entry);
  }
  return Reader(state_, std::move(entry));
}

std::uint64_t ByteBudget::capacity() const { return state_->capacity; }

ByteBudget::Usage ByteBudget::usage() const {
  std::lock_guard lock(state_->mutex);
  Usage usage{.capacity = state_->capacity,
              .held = state_->held,
              .readers = state_->order.size(),
              .waiting = state_->waiting};
  for (const auto& entry : state_->order) usage.stepped += entry->stepped ? 1 : 0;
  return usage;
}

}  // namespace qor::async
