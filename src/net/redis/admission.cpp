#include "net/redis/admission.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "async/tokens.hpp"

namespace qor::net::redis {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {
using qor::async::kTuple;

// What reaches a waiter. The deadline arrives through the same channel as the
// hand-over, so the waiter has a single receive and nothing handed over can be
// dropped by a lost race.
enum class Handed { Closed, Permit, Deadline };
using Grant = asio::experimental::concurrent_channel<void(error_code, Handed)>;
}  // namespace

struct Admission::Permit::State {
  std::mutex mu;
  std::size_t available = 0;
  bool closed = false;
  std::deque<std::shared_ptr<Grant>> waiters;

  void give_back() {
    std::shared_ptr<Grant> next;
    {
      std::lock_guard lock(mu);
      if (!waiters.empty()) {
        next = std::move(waiters.front());
        waiters.pop_front();
      } else {
        ++available;
        return;
      }
    }
    next->try_send(error_code{}, Handed::Permit);
  }
};

Admission::Permit& Admission::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

void Admission::Permit::release() {
  if (auto s = std::move(state_)) s->give_back();
}

Admission::Admission(std::size_t permits) : state_(std::make_shared<Permit::State>()) {
  state_->available = permits;
}

Admission::~Admission() { close(); }

asio::awaitable<std::expected<Admission::Permit, Admission::Refusal>> Admission::acquire(
    std::chrono::steady_clock::time_point deadline) {
  auto state = state_;
  auto executor = co_await asio::this_coro::executor;
  // Room for both the hand-over and the deadline, so neither sender waits.
  auto grant = std::make_shared<Grant>(executor, 2);
  {
    std::lock_guard lock(state->mu);
    if (state->closed) co_return std::unexpected(Refusal::Closed);
    if (state->available > 0 && state->waiters.empty()) {
      --state->available;
      co_return Permit(state);
    }
    state->waiters.push_back(grant);
  }

  asio::steady_timer timer(executor, deadline);
  timer.async_wait([grant](error_code ec) {
    if (!ec) grant->try_send(error_code{}, Handed::Deadline);
  });
  auto [ec, handed] = co_await grant->async_receive(kTuple);
  timer.cancel();
  if (!ec && handed != Handed::Deadline) {
    if (handed == Handed::Permit) co_return Permit(state);
    co_return std::unexpected(Refusal::Closed);
  }
  // Deadline (or cancellation): leave the queue unless a permit was handed
  // over in the meantime, in which case it is ours.
  {
    std::lock_guard lock(state->mu);
    auto it = std::find(state->waiters.begin(), state->waiters.end(), grant);
    if (it != state->waiters.end()) {
      state->waiters.erase(it);
      co_return std::unexpected(Refusal::TimedOut);
    }
  }
  // The waiter was popped for us; its hand-over follows the pop at once.
  std::optional<Handed> given;
  while (!given) {
    grant->try_receive([&](error_code e, Handed h) {
      if (!e && h != Handed::Deadline) given = h;
    });
    if (!given) std::this_thread::yield();
  }
  if (*given == Handed::Permit) co_return Permit(state);
  co_return std::unexpected(Refusal::Closed);
}

void Admission::close() {
  std::deque<std::shared_ptr<Grant>> refused;
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    refused.swap(state_->waiters);
  }
  for (auto& g : refused) g->try_send(error_code{}, Handed::Closed);
}

Admission::Permit Admission::try_acquire_now() {
  std::lock_guard lock(state_->mu);
  if (state_->closed || state_->available == 0 || !state_->waiters.empty()) return Permit();
  --state_->available;
  return Permit(state_);
}

std::size_t Admission::available_now() const {
  std::lock_guard lock(state_->mu);
  return state_->available;
}

}  // namespace qor::net::redis
