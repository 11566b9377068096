#include "ingress/ssh/threads.hpp"

#include <boost/asio/this_coro.hpp>
#include <exception>
#include <system_error>
#include <utility>
#include <vector>

#include "async/event.hpp"
#include "async/failure.hpp"
#include "ingress/ssh/error.hpp"

namespace qor::ingress::ssh {

namespace asio = boost::asio;

ThreadGroup::ThreadGroup() : tasks_(kLogTarget) {}

ThreadGroup::~ThreadGroup() {
  close();
  std::list<std::shared_ptr<Entry>> entries;
  {
    std::lock_guard lock(state_->mutex);
    entries.swap(state_->entries);
  }
  for (auto& entry : entries) {
    if (!entry->thread.joinable()) continue;
    // A body that held the group's last reference would join itself.
    if (entry->thread.get_id() == std::this_thread::get_id()) {
      entry->thread.detach();
    } else {
      entry->thread.join();
    }
  }
}

bool ThreadGroup::start(std::function<void()> body, std::function<void()> stop) {
  reap();
  auto entry = std::make_shared<Entry>();
  entry->stop = std::move(stop);
  std::lock_guard lock(state_->mutex);
  if (state_->closed) return false;
  try {
    entry->thread = std::thread([state = state_, entry, body = std::move(body)]() mutable {
      body();
      // What the body held goes before the thread counts as done, so that
      // nothing of it outlives the session it served.
      body = nullptr;
      std::function<void()> stop;
      std::vector<std::shared_ptr<async::Event>> idle;
      {
        std::lock_guard done_lock(state->mutex);
        stop.swap(entry->stop);
        entry->done = true;
        if (--state->running == 0) idle.swap(state->idle_waiters);
      }
      for (const auto& event : idle) event->set();
    });
  } catch (const std::system_error&) {
    // The system refused a thread: the session is refused as at shutdown,
    // and the reason reported here, where it is known.
    async::report_failure(kLogTarget, std::current_exception(), "SSH session thread not started");
    return false;
  }
  // The body cannot return before this: it takes the lock first.
  ++state_->running;
  state_->entries.push_back(std::move(entry));
  return true;
}

void ThreadGroup::close() {
  std::lock_guard lock(state_->mutex);
  state_->closed = true;
  // The stops only wake their threads (a flag, an event descriptor, a
  // socket shut down); none waits or takes this lock.
  for (auto& entry : state_->entries) {
    if (!entry->done && entry->stop) entry->stop();
  }
}

void ThreadGroup::reap() {
  std::vector<std::shared_ptr<Entry>> finished;
  {
    std::lock_guard lock(state_->mutex);
    auto& entries = state_->entries;
    for (auto it = entries.begin(); it != entries.end();) {
      if ((*it)->done) {
        finished.push_back(std::move(*it));
        it = entries.erase(it);
      } else {
        ++it;
      }
    }
  }
  // A done body has returned: the join waits only for the thread's exit.
  for (auto& entry : finished) {
    if (entry->thread.joinable()) entry->thread.join();
  }
}

std::size_t ThreadGroup::running() const {
  std::lock_guard lock(state_->mutex);
  return state_->running;
}

void ThreadGroup::spawn(const asio::any_io_executor& executor, asio::awaitable<void> task) {
  tasks_.spawn(executor, std::move(task));
}

asio::awaitable<void> ThreadGroup::join() {
  close();
  for (;;) {
    reap();
    auto idle = std::make_shared<async::Event>();
    bool joined = false;
    {
      std::lock_guard lock(state_->mutex);
      // Every body has returned: what reap left behind is joined now.
      if (state_->running == 0) {
        if (!state_->entries.empty()) continue;
        joined = true;
      } else {
        state_->idle_waiters.push_back(idle);
      }
    }
    if (joined) break;
    co_await async::wait_for(idle);
    auto cancelled = co_await asio::this_coro::cancellation_state;
    if (cancelled.cancelled() != asio::cancellation_type::none) co_return;
  }
  // With their threads gone the pumps have nothing left to carry: a pump
  // still in a disconnect's grace is cut now rather than outlive the drain.
  tasks_.cancel();
  co_await tasks_.join();
}

}  // namespace qor::ingress::ssh
