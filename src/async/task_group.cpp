#include "async/task_group.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "async/close_at_shutdown.hpp"
#include "async/event.hpp"
#include "async/failure.hpp"
#include "async/race.hpp"
#include "async/workers.hpp"

namespace qor::async {

namespace asio = boost::asio;

struct TaskGroup::State {
  explicit State(std::string_view t) : target(t) {}
  const std::string target;  // where a task's failure is reported
  // One running task. The map's node is the only allocation of a spawn; it
  // stays where it is until the task's completion erases it.
  struct Member {
    explicit Member(asio::any_io_executor ex) : executor(std::move(ex)) {}
    asio::any_io_executor executor;
    asio::cancellation_signal signal;
    bool started = false;
    // cancel_running came before the task began: it is cancelled once it
    // has.
    bool aborted = false;
  };
  mutable std::mutex mutex;  // held only to read or change the fields below
  bool cancelled = false;
  std::uint64_t next_id = 1;
  std::unordered_map<std::uint64_t, Member> running;
  // Made by a join that has to wait, set and dropped when the last running
  // task ends: a group that nobody joins makes none.
  std::shared_ptr<Event> idle;

  // Emits the cancellation to member `id` if it still runs; on the member's
  // executor, which runs one handler at a time: neither the task nor its
  // completion (which erases the member and frees its signal) runs meanwhile.
  void emit(std::uint64_t id) {
    asio::cancellation_signal* signal = nullptr;
    {
      std::lock_guard lock(mutex);
      auto it = running.find(id);
      if (it == running.end() || !it->second.started) return;
      signal = &it->second.signal;
    }
    signal->emit(asio::cancellation_type::terminal);
  }
};

namespace {

// Runs one member. Cancellation is emitted only to members that have started:
// a spawn cancelled before its coroutine first runs throws the cancellation
// out of the spawn's own frame and ends the process, so such a member ends
// here without running. The group reads no result: a task's failure is
// reported once and goes no further, and afterwards the frame stops throwing
// for cancellation, because the spawn's last step (a post before the
// completion) would throw it again.
asio::awaitable<void> guarded(std::shared_ptr<TaskGroup::State> state, std::uint64_t id,
                              asio::awaitable<void> task) {
  bool run = false;
  bool aborted = false;
  {
    std::lock_guard lock(state->mutex);
    auto it = state->running.find(id);
    if (it != state->running.end() && !state->cancelled) {
      it->second.started = true;
      run = true;
      aborted = it->second.aborted;
    }
  }
  // The cancellation that missed the task reaches it at its first wait, on
  // this executor, once it has begun.
  if (aborted) {
    const auto executor = co_await asio::this_coro::executor;
    asio::post(executor, [state, id] { state->emit(id); });
  }
  if (run) co_await reported(state->target, std::move(task));
  co_await asio::this_coro::throw_if_cancelled(false);
}

// The completion of every member. It takes the member's node out of the
// map and keeps it: the task's slot points into the node's signal (Asio's
// own cancellation state of the task lives there), so the signal must
// outlive the spawn's last steps, which end only after this handler ran.
struct Ended {
  using Node = std::unordered_map<std::uint64_t, TaskGroup::State::Member>::node_type;
  std::shared_ptr<TaskGroup::State> state;
  std::uint64_t id = 0;
  Node node;
  void operator()(const std::exception_ptr&) {
    std::shared_ptr<Event> idle;
    {
      std::lock_guard lock(state->mutex);
      node = state->running.extract(id);
      if (state->running.empty()) idle = std::move(state->idle);
    }
    if (idle) (void)idle->set();
  }
};

// The executor a member runs on. Asio's cancellation state of a task may
// only be touched where the task runs, one handler at a time: an emission on
// another thread of a plain executor would call into a handler the task
// replaces meanwhile, or into the signal its end frees. So a member runs on
// the executor it is given when that one is serial (a strand, or a worker
// loop of one thread), and otherwise on a strand of its own over it.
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

TaskGroup::TaskGroup(std::string_view target) : state_(std::make_shared<State>(target)) {}

TaskGroup::~TaskGroup() { cancel(); }

void TaskGroup::spawn(const asio::any_io_executor& given, asio::awaitable<void> task) {
  const asio::any_io_executor executor = serial(given);
  std::uint64_t id = 0;
  asio::cancellation_slot slot;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled) return;
    id = state_->next_id++;
    auto [it, inserted] = state_->running.try_emplace(id, executor);
    slot = it->second.signal.slot();
  }
  // The node, and with it the signal the slot points into, lives until the
  // completion's handler is gone.
  asio::co_spawn(executor, guarded(state_, id, std::move(task)),
                 asio::bind_cancellation_slot(slot, Ended{state_, id, {}}));
}

void TaskGroup::cancel() { cancel_members(true); }

void TaskGroup::cancel_running() { cancel_members(false); }

void TaskGroup::cancel_members(bool refuse) {
  std::vector<std::pair<std::uint64_t, asio::any_io_executor>> members;
  {
    std::lock_guard lock(state_->mutex);
    if (refuse) state_->cancelled = true;
    members.reserve(state_->running.size());
    for (auto& [id, member] : state_->running) {
      if (member.started) {
        members.emplace_back(id, member.executor);
      } else {
        member.aborted = true;
      }
    }
  }
  // A cancellation signal is emitted on the executor of the task it serves.
  for (auto& [id, executor] : members) {
    asio::post(executor, [state = state_, id = id] { state->emit(id); });
  }
}

bool TaskGroup::cancelled() const {
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

std::size_t TaskGroup::size() const {
  std::lock_guard lock(state_->mutex);
  return state_->running.size();
}

asio::awaitable<void> TaskGroup::join() {
  for (;;) {
    std::shared_ptr<Event> idle;
    bool made = false;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->running.empty()) co_return;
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
