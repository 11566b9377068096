#include "async/task_group.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <vector>

#include "async/event.hpp"

namespace qor::async {

namespace asio = boost::asio;

struct TaskGroup::State {
  struct Member {
    asio::any_io_executor executor;
    std::shared_ptr<asio::cancellation_signal> signal;
    bool started = false;
  };
  std::mutex mutex;  // held only to read or change the fields below
  bool cancelled = false;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, Member> running;
  // Set when the last running task ended; replaced when a task starts after.
  std::shared_ptr<Event> idle = std::make_shared<Event>();
};

namespace {

// Runs one member. Cancellation is emitted only to members that have started:
// a spawn cancelled before its coroutine first runs throws the cancellation
// out of the spawn's own frame and ends the process, so such a member ends
// here without running. The group reads no result, so whatever ends a task is
// dropped; afterwards the frame stops throwing for cancellation, because the
// spawn's last step (a post before the completion) would throw it again.
asio::awaitable<void> guarded(std::shared_ptr<TaskGroup::State> state, std::uint64_t id,
                              asio::awaitable<void> task) {
  bool run = false;
  {
    std::lock_guard lock(state->mutex);
    auto it = state->running.find(id);
    if (it != state->running.end() && !state->cancelled) {
      it->second.started = true;
      run = true;
    }
  }
  if (run) {
    try {
      co_await std::move(task);
    } catch (...) {
    }
  }
  co_await asio::this_coro::throw_if_cancelled(false);
}

}  // namespace

TaskGroup::TaskGroup() : state_(std::make_shared<State>()) { (void)state_->idle->set(); }

TaskGroup::~TaskGroup() { cancel(); }

void TaskGroup::spawn(const asio::any_io_executor& executor, asio::awaitable<void> task) {
  auto signal = std::make_shared<asio::cancellation_signal>();
  std::uint64_t id = 0;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled) return;
    id = state_->next_id++;
    if (state_->running.empty()) state_->idle = std::make_shared<Event>();
    state_->running.emplace(id, State::Member{executor, signal});
  }
  // The handler holds the signal, so it outlives the task's slot.
  asio::co_spawn(executor, guarded(state_, id, std::move(task)),
                 asio::bind_cancellation_slot(signal->slot(),
                                              [state = state_, id, signal](std::exception_ptr) {
                                                std::shared_ptr<Event> idle;
                                                {
                                                  std::lock_guard lock(state->mutex);
                                                  state->running.erase(id);
                                                  if (state->running.empty()) idle = state->idle;
                                                }
                                                if (idle) (void)idle->set();
                                              }));
}

void TaskGroup::cancel() {
  std::vector<State::Member> members;
  {
    std::lock_guard lock(state_->mutex);
    state_->cancelled = true;
    for (auto& [id, member] : state_->running) {
      if (member.started) members.push_back(member);
    }
  }
  // A cancellation signal is emitted on the executor of the task it serves.
  for (auto& member : members) {
    asio::post(member.executor,
               [signal = member.signal] { signal->emit(asio::cancellation_type::terminal); });
  }
}

asio::awaitable<void> TaskGroup::join() {
  for (;;) {
    std::shared_ptr<Event> idle;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->running.empty()) co_return;
      idle = state_->idle;
    }
    co_await wait_for(std::move(idle));
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
  }
}

}  // namespace qor::async
