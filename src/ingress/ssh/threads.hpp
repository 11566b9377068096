#pragma once
// The operating-system threads of the SSH ingress (one per connection's
// server session, one per backend terminal) and their owner. libssh is
// blocking and not thread-safe per session, so each session runs on a thread
// of its own; the group keeps every such thread joinable, can ask each to
// stop, and joins them: the listener's drain waits for all of them. A
// backend terminal's byte pump, the other half of its thread, belongs to the
// group too: the drain ends the pumps once the threads are joined.
//
//   auto threads = std::make_shared<ThreadGroup>();
//   threads->start([core] { run(core); }, [core] { core->stop(); });
//   ...
//   co_await threads->join();   // asks every thread to stop, then joins all
//
// A finished thread is joined by the next start, so a long-lived group holds
// only the threads that still run.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "async/task_group.hpp"

namespace qor::async {
class Event;
}  // namespace qor::async

namespace qor::ingress::ssh {

class ThreadGroup {
 public:
  ThreadGroup();
  // Asks every thread still running to stop and joins them all (blocking);
  // cancels every task.
  ~ThreadGroup();
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;

  // Runs `body` on a new thread owned by the group. `stop` asks the body to
  // end early; it may be called from any thread while the body runs, and is
  // dropped (with what it holds) as soon as the body returns. False when the
  // group is closed or the thread cannot be made: nothing runs then.
  bool start(std::function<void()> body, std::function<void()> stop);
  // Asks every running thread to stop; no thread starts after it.
  void close();
  // Joins the threads whose body has returned.
  void reap();
  // Threads whose body has not returned yet.
  std::size_t running() const;
  // Runs `task` on `executor` as a task of the group (a terminal's byte
  // pump); after `join` began it is dropped without running.
  void spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task);
  // close(), then waits on the caller's executor (without blocking it)
  // until every body has returned, woken by the last one to return, and
  // joins every thread; then cancels every task and waits for its end.
  [[nodiscard]] boost::asio::awaitable<void> join();

 private:
  struct Entry {
    std::thread thread;
    std::function<void()> stop;
    bool done = false;
  };
  // Shared with the threads: a body may hold the group's last reference, so
  // what a thread touches after its body outlives the group.
  struct State {
    std::mutex mutex;
    std::list<std::shared_ptr<Entry>> entries;
    // Bodies that have not returned yet.
    std::size_t running = 0;
    bool closed = false;
    // Set when `running` next falls to zero.
    std::vector<std::shared_ptr<async::Event>> idle_waiters;
  };

  std::shared_ptr<State> state_ = std::make_shared<State>();
  async::TaskGroup tasks_;

  friend class ThreadGroupPeer;  // tests/ingress/ssh/threads_peer.hpp
};

}  // namespace qor::ingress::ssh
