#pragma once
// The tasks an owner starts and must not leave behind: each one is spawned
// with a cancellation slot of the group's, the owner's end cancels every task
// still running, and `join` waits until none is left. Cancelling is
// thread-safe; each task is cancelled on its own executor.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>

namespace qor::async {

class TaskGroup {
 public:
  TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Cancels every task still running.
  ~TaskGroup();

  // Runs `task` on `executor` as a member of the group. After `cancel` the
  // task is dropped without running. An exception that ends a task is
  // swallowed: the owner does not wait for a result it never reads.
  void spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task);
  // Asks every running task to end (terminal cancellation) and refuses new
  // ones.
  void cancel();
  // Completes when no task of the group is running, or when the awaiting
  // coroutine is cancelled.
  boost::asio::awaitable<void> join();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qor::async
