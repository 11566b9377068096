#pragma once
// The tasks an owner starts and must not leave behind: the group counts
// them, the owner's end refuses new ones, and `join` waits until none is
// left. Spawning, cancelling and counting are thread-safe.
//
// How a member is ended is the group's kind, chosen by its owner:
// - `Ending::Cancelled` (the default): each task is spawned with a
//   cancellation slot of the group's, and `cancel` emits a terminal
//   cancellation to every task still running. Each task runs, and is
//   cancelled, on one serial executor: the one it is given when that is a
//   strand or a worker loop of one thread, else a strand of its own over it,
//   so that its cancellation never runs beside it. A spawn costs a small
//   node, taken from the thread's recycled blocks, besides the task's frames.
// - `Ending::ByOwner`: each task ends when its owner closes what it waits on
//   (a stream's read, a socket), as a connection's pending read does when the
//   connection closes; `cancel` only refuses new tasks. The tasks carry no
//   cancellation slot, so neither the spawn nor the task's own waits install
//   a cancellation handler: a spawn costs the task's own frames and a count.
//
// Nobody reads a task's result, so a task that ends with an exception is
// reported once (async/failure.hpp) under the group's target; a task ended by
// the group's cancellation is not a failure.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace qor::async {

class TaskGroup {
 public:
  // Where the failures of the group's tasks are reported: the log target of
  // the owner.
  static constexpr std::string_view kDefaultTarget = "qor_async";
  enum class Ending : std::uint8_t { Cancelled, ByOwner };
  // `target` is static text (a log target): the group's tasks may outlive
  // the group, and report under it.
  explicit TaskGroup(std::string_view target = kDefaultTarget, Ending ending = Ending::Cancelled);
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Cancels every task still running (see `cancel`).
  ~TaskGroup();

  // Runs `task` on `executor` (for `Ending::Cancelled` a strand over it,
  // see above) as a member of the group. After `cancel` the task is dropped
  // without running. An exception that ends a task is reported and goes no
  // further: the owner does not wait for a result it never reads.
  void spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task);
  // Refuses new tasks and, for `Ending::Cancelled`, asks every running task
  // to end (terminal cancellation).
  void cancel();
  // Asks every task spawned so far to end, as `cancel` does (one not yet
  // begun is cancelled at its first wait), and refuses nothing: for an owner
  // that aborts what it serves now and goes on serving what comes next.
  // (For `Ending::ByOwner` there is nothing to ask: the owner closes.)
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
