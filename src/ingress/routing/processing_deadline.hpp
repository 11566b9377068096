#pragma once
// The processing deadline of one ingress request: an instant on the monotonic
// clock and a state that every copy of the deadline shares (copies are made
// for each stream of the request; the request pipeline reads the state when
// it answers, to tell a request that waited for an environment to resume).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace qor::ingress::routing {

class ProcessingDeadline {
 public:
  using Clock = std::chrono::steady_clock;
  using Instant = Clock::time_point;

  enum class State : std::uint8_t {
    Prepared = 0,
    WaitingResume = 1,
    Forwarded = 2,
  };

  static constexpr std::chrono::seconds kDefaultBudget{300};

  // 300 seconds from now, with a new, unshared prepared state.
  ProcessingDeadline();
  // `instant`, with a new, unshared prepared state.
  explicit ProcessingDeadline(Instant instant);

  Instant instant() const { return instant_; }
  State state() const { return state_->load(std::memory_order_acquire); }

  void waiting_resume() const { state_->store(State::WaitingResume, std::memory_order_release); }
  void prepared() const { state_->store(State::Prepared, std::memory_order_release); }
  void forwarded() const { state_->store(State::Forwarded, std::memory_order_release); }

  // True when both share one state (one is a copy of the other).
  bool shares_state_with(const ProcessingDeadline& other) const { return state_ == other.state_; }

 private:
  Instant instant_;
  std::shared_ptr<std::atomic<State>> state_;
};

}  // namespace qor::ingress::routing
