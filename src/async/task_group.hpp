#pragma once
// The tasks an owner starts and must not leave behind: each one is spawned
// with a cancellation slot of the group's, the owner's end cancels every task
// still running, and `join` waits until none is left. Cancelling is
// thread-safe. Each task runs, and is cancelled, on one serial executor: the
// one it is given when that is a strand or a worker loop of one thread, else
// a strand of its own over it, so that its cancellation never runs beside it.
//
// A spawn costs one small node besides the task's own frame; the group keeps
// no per-task object on the heap beyond it.
//
// Nobody reads a task's result, so a task that ends with an exception is
// reported once (async/failure.hpp) under the group's target; a task ended by
// the group's cancellation is not a failure.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

namespace qor::async {

class TaskGroup {
 public:
  // Where the failures of the group's tasks are reported: the log target of
  // the owner.
  static constexpr std::string_view kDefaultTarget = "qor_async";
  explicit TaskGroup(std::string_view target = kDefaultTarget);
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Cancels every task still running.
  ~TaskGroup();

  // Runs `task` on `executor` (or a strand over it, see above) as a member
  // of the group. After `cancel` the task is dropped without running. An
  // exception that ends a task is reported and goes no further: the owner
  // does not wait for a result it never reads.
  void spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task);
  // Asks every running task to end (terminal cancellation) and refuses new
  // ones.
  void cancel();
  // Asks every task spawned so far to end, as `cancel` does (one not yet
  // begun is cancelled at its first wait), and refuses nothing: for an owner
  // that aborts what it serves now and goes on serving what comes next.
  void cancel_running();
  // Whether `cancel` was called.
  bool cancelled() const;
  // Completes when no task of the group is running, or when the awaiting
  // coroutine is cancelled. A join still waiting when the awaiting
  // coroutine's execution context is destroyed goes with that context.
  boost::asio::awaitable<void> join();
  // join, for at most `bound`; true when no task is left.
  boost::asio::awaitable<bool> join_within(std::chrono::milliseconds bound);
  // Tasks spawned and not yet ended (read from any thread).
  std::size_t size() const;

  struct State;

 private:
  void cancel_members(bool refuse);
  std::shared_ptr<State> state_;
};

}  // namespace qor::async
