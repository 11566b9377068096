#include "async/task_group.hpp"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "async/close_at_shutdown.hpp"
#include "async/event.hpp"
#include "async/failure.hpp"
#include "async/race.hpp"
#include "async/workers.hpp"

namespace qor::async {

namespace asio = boost::asio;

namespace {

// One running task of a group that cancels its tasks. It lives in a block
// the thread recycles, linked into its group's list while the task runs, and
// goes once both the spawn is done with it (the task's slot points into its
// signal, and Asio's own cancellation state of the task lives there) and no
// cancellation posted to it is still on its way ("pins").
struct Member {
  explicit Member(asio::any_io_executor ex) : executor(std::move(ex)) {}
  Member* prev = nullptr;
  Member* next = nullptr;
  asio::any_io_executor executor;
  asio::cancellation_signal signal;
  std::uint32_t pins = 0;
  bool started = false;
  // cancel_running came before the task began: it is cancelled once it has.
  bool aborted = false;
  bool ended = false;     // out of the list and the count
  bool released = false;  // the spawn is done with it
};

using MemberAllocator = asio::recycling_allocator<Member>;

Member* make_member(asio::any_io_executor executor) {
  MemberAllocator allocator;
  Member* m = allocator.allocate(1);
  try {
    return new (m) Member(std::move(executor));
  } catch (...) {
    allocator.deallocate(m, 1);
    throw;
  }
}

void free_member(Member* m) {
  m->~Member();
  MemberAllocator().deallocate(m, 1);
}

}  // namespace

struct TaskGroup::State {
  State(std::string_view t, Ending e) : target(t), ending(e) {}
  const std::string_view target;  // where a task's failure is reported
  const Ending ending;
  std::atomic<bool> cancelled{false};
  // Tasks spawned and not ended.
  std::atomic<std::size_t> count{0};
  mutable std::mutex mutex;  // held only to read or change the fields below and the members'
  Member* first = nullptr;   // the running members of a cancelling group
  // Made by a join that has to wait, set and dropped when the last running
  // task ends: a group that nobody joins makes none.
  std::shared_ptr<Event> idle;

  void link(Member* m) {
    m->next = first;
    if (first != nullptr) first->prev = m;
    first = m;
  }

  void unlink(Member* m) {
    if (m->prev != nullptr) {
      m->prev->next = m->next;
    } else {
      first = m->next;
    }
    if (m->next != nullptr) m->next->prev = m->prev;
    m->prev = m->next = nullptr;
  }

  // With the lock held: `m` leaves the list and the count; the join's
  // event, when it was the last.
  std::shared_ptr<Event> end_locked(Member* m) {
    m->ended = true;
    unlink(m);
    if (count.fetch_sub(1, std::memory_order_acq_rel) == 1) return std::move(idle);
    return nullptr;
  }

  // A task of a group that cancels nothing ended: the join wakes when it
  // was the last.
  void ended_one() {
    if (count.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    std::shared_ptr<Event> waiting;
    {
      std::lock_guard lock(mutex);
      waiting = std::move(idle);
    }
    if (waiting) (void)waiting->set();
  }

  // The task ended (or its spawn is gone without ending it, with its
  // context): out of the list and the count.
  void finish(Member* m) {
    std::shared_ptr<Event> waiting;
    {
      std::lock_guard lock(mutex);
      if (!m->ended) waiting = end_locked(m);
    }
    if (waiting) (void)waiting->set();
  }

  // The spawn is done with `m`: it goes unless a cancellation still holds it.
  void release(Member* m) {
    std::shared_ptr<Event> waiting;
    bool gone = false;
    {
      std::lock_guard lock(mutex);
      if (!m->ended) waiting = end_locked(m);
      m->released = true;
      gone = m->pins == 0;
    }
    if (waiting) (void)waiting->set();
    if (gone) free_member(m);
  }

  // A cancellation posted to `m` ran or was dropped.
  void unpin(Member* m) {
    bool gone = false;
    {
      std::lock_guard lock(mutex);
      --m->pins;
      gone = m->released && m->pins == 0;
    }
    if (gone) free_member(m);
  }

  // Emits the cancellation to `m` if its task still runs; on the member's
  // executor, which runs one handler at a time: neither the task nor its
  // completion (which ends the member) runs meanwhile.
  void emit(Member* m) {
    asio::cancellation_signal* signal = nullptr;
    {
      std::lock_guard lock(mutex);
      if (m->started && !m->ended) signal = &m->signal;
    }
    if (signal != nullptr) signal->emit(asio::cancellation_type::terminal);
  }
};

namespace {

using State = TaskGroup::State;

// A cancellation on its way to a member, holding it (a pin) until it has run
// or been dropped with its executor's queue.
class Emit {
 public:
  Emit(std::shared_ptr<State> state, Member* m) : state_(std::move(state)), member_(m) {}
  Emit(Emit&& other) noexcept
      : state_(std::move(other.state_)), member_(std::exchange(other.member_, nullptr)) {}
  Emit& operator=(Emit&&) = delete;
  ~Emit() {
    if (member_ != nullptr) state_->unpin(member_);
  }
  void operator()() {
    Member* m = std::exchange(member_, nullptr);
    state_->emit(m);
    state_->unpin(m);
  }

 private:
  std::shared_ptr<State> state_;
  Member* member_;
};

// The spawn's hold on its member: given up when the spawn's completion
// handler goes, which is after the spawn's last step.
class MemberRef {
 public:
  MemberRef(std::shared_ptr<State> state, Member* m) : state_(std::move(state)), member_(m) {}
  MemberRef(MemberRef&& other) noexcept
      : state_(std::move(other.state_)), member_(std::exchange(other.member_, nullptr)) {}
  MemberRef& operator=(MemberRef&&) = delete;
  ~MemberRef() {
    if (member_ != nullptr) state_->release(member_);
  }
  State& state() const { return *state_; }
  Member* member() const { return member_; }

 private:
  std::shared_ptr<State> state_;
  Member* member_;
};

// The completion of a member of a cancelling group.
struct Ended {
  MemberRef ref;
  void operator()(const std::exception_ptr& /*reported by guarded*/) {
    ref.state().finish(ref.member());
  }
};

// The completion of a member of a group that cancels nothing: a failure is
// reported, and the count goes down once, also when the spawn is dropped with
// its context.
class Counted {
 public:
  explicit Counted(std::shared_ptr<State> state) : state_(std::move(state)) {}
  Counted(Counted&&) noexcept = default;
  Counted& operator=(Counted&&) = delete;
  ~Counted() {
    if (state_) state_->ended_one();
  }
  void operator()(const std::exception_ptr& failure) {
    const auto state = std::move(state_);
    report_failure(state->target, failure);
    state->ended_one();
  }

 private:
  std::shared_ptr<State> state_;
};

// Runs one member of a cancelling group. Cancellation is emitted only to
// members that have started: a spawn cancelled before its coroutine first
// runs throws the cancellation out of the spawn's own frame and ends the
// process, so such a member ends here without running. The group reads no
// result: a task's failure is reported once, unless it is the task's own
// cancellation, and goes no further; afterwards the frame stops throwing for
// cancellation, because the spawn's last step (a post before the
// completion) would throw it again.
asio::awaitable<void> guarded(std::shared_ptr<State> state, Member* m, asio::awaitable<void> task) {
  bool run = false;
  bool aborted = false;
  {
    std::lock_guard lock(state->mutex);
    if (!state->cancelled.load(std::memory_order_relaxed)) {
      m->started = true;
      run = true;
      aborted = m->aborted;
      if (aborted) ++m->pins;
    }
  }
  // The cancellation that missed the task reaches it at its first wait, on
  // this executor, once it has begun.
  if (aborted) {
    const auto executor = co_await asio::this_coro::executor;
    Emit emit(state, m);
    asio::post(executor, std::move(emit));
  }
  std::exception_ptr failure;
  if (run) {
    try {
      co_await std::move(task);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  co_await asio::this_coro::throw_if_cancelled(false);
  if (failure) {
    const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
    report_unless_cancelled(state->target, failure, cancellation);
  }
}

// The executor a member of a cancelling group runs on. Asio's cancellation
// state of a task may only be touched where the task runs, one handler at a
// time: an emission on another thread of a plain executor would call into a
// handler the task replaces meanwhile, or into the signal its end frees. So
// a member runs on the executor it is given when that one is serial (a
// strand, or a worker loop of one thread), and otherwise on a strand of its
// own over it.
asio::any_io_executor serial(const asio::any_io_executor& executor) {
  using IoStrand = asio::strand<asio::io_context::executor_type>;
  using AnyStrand = asio::strand<asio::any_io_executor>;
  if (executor.target<IoStrand>() != nullptr || executor.target<AnyStrand>() != nullptr ||
      on_one_thread(executor)) {
    return executor;
  }
  // A strand over the context's own executor fits inside any_io_executor.
  if (const auto* io = executor.target<asio::io_context::executor_type>()) {
    return asio::make_strand(*io);
  }
  return asio::make_strand(executor);
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds bound) {
  asio::steady_timer timer(co_await asio::this_coro::executor, bound);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)ec;
}

}  // namespace

TaskGroup::TaskGroup(std::string_view target, Ending ending)
    : state_(std::make_shared<State>(target, ending)) {}

TaskGroup::~TaskGroup() { cancel(); }

void TaskGroup::spawn(const asio::any_io_executor& given, asio::awaitable<void> task) {
  if (state_->ending == Ending::ByOwner) {
    // Counted before the refusal is read: a join that saw no task left after
    // `cancel` never misses one that starts (see `cancel_members`).
    state_->count.fetch_add(1, std::memory_order_seq_cst);
    if (state_->cancelled.load(std::memory_order_seq_cst)) {
      state_->ended_one();
      return;
    }
    asio::co_spawn(given, std::move(task), Counted(state_));
    return;
  }
  const asio::any_io_executor executor = serial(given);
  Member* m = make_member(executor);
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->cancelled.load(std::memory_order_relaxed)) {
      state_->link(m);
      state_->count.fetch_add(1, std::memory_order_acq_rel);
    } else {
      m->ended = true;
    }
  }
  if (m->ended) {
    free_member(m);
    return;
  }
  const auto slot = m->signal.slot();
  MemberRef ref(state_, m);
  asio::co_spawn(executor, guarded(state_, m, std::move(task)),
                 asio::bind_cancellation_slot(slot, Ended{std::move(ref)}));
}

void TaskGroup::cancel() { cancel_members(true); }

void TaskGroup::cancel_running() { cancel_members(false); }

void TaskGroup::cancel_members(bool refuse) {
  if (state_->ending == Ending::ByOwner) {
    if (refuse) state_->cancelled.store(true, std::memory_order_seq_cst);
    return;
  }
  std::vector<Member*> started;
  {
    std::lock_guard lock(state_->mutex);
    if (refuse) state_->cancelled.store(true, std::memory_order_seq_cst);
    for (Member* m = state_->first; m != nullptr; m = m->next) {
      if (m->started) {
        ++m->pins;
        started.push_back(m);
      } else {
        m->aborted = true;
      }
    }
  }
  // A cancellation signal is emitted on the executor of the task it serves.
  for (Member* m : started) {
    Emit emit(state_, m);
    asio::post(m->executor, std::move(emit));
  }
}

bool TaskGroup::cancelled() const { return state_->cancelled.load(std::memory_order_acquire); }

std::size_t TaskGroup::size() const { return state_->count.load(std::memory_order_acquire); }

asio::awaitable<void> TaskGroup::join() {
  for (;;) {
    std::shared_ptr<Event> idle;
    bool made = false;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->count.load(std::memory_order_acquire) == 0) co_return;
      // (A wait closed by a context that has gone serves nobody else.)
      if (!state_->idle || state_->idle->closed()) {
        state_->idle = std::make_shared<Event>();
        made = true;
      }
      idle = state_->idle;
    }
    // An owner that holds its group in its own frame and joins it there is
    // held by the group while it waits. When the joiner's context is
    // destroyed under it, the members' pending work goes without ending, so
    // the wait is handed back to that context instead, which destroys it.
    if (made) {
      const auto executor = co_await asio::this_coro::executor;
      close_at_shutdown(asio::query(executor, asio::execution::context), idle);
    }
    co_await wait_for(std::move(idle));
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
  }
}

asio::awaitable<bool> TaskGroup::join_within(std::chrono::milliseconds bound) {
  if (size() == 0) co_return true;
  const std::size_t winner = co_await detail::race(join(), sleep_for(bound));
  (void)winner;
  co_return size() == 0;
}

}  // namespace qor::async
