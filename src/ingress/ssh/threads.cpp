#include "ingress/ssh/threads.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <system_error>
#include <utility>
#include <vector>

namespace qor::ingress::ssh {

namespace asio = boost::asio;

namespace {

// How often join() looks again while bodies still run.
constexpr auto kJoinPoll = std::chrono::milliseconds(20);

}  // namespace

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
      {
        std::lock_guard done_lock(state->mutex);
        stop.swap(entry->stop);
        entry->done = true;
      }
    });
  } catch (const std::system_error&) {
    return false;
  }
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
  std::size_t n = 0;
  for (const auto& entry : state_->entries) n += entry->done ? 0 : 1;
  return n;
}

std::size_t ThreadGroup::held() const {
  std::lock_guard lock(state_->mutex);
  return state_->entries.size();
}

asio::awaitable<void> ThreadGroup::join() {
  close();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    reap();
    if (held() == 0) co_return;
    timer.expires_after(kJoinPoll);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

}  // namespace qor::ingress::ssh
