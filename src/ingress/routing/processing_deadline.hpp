#pragma once
// The processing deadline of one ingress request: the instant on the
// monotonic clock by which the ingress must have answered, and how far the
// request has got. Every copy of a deadline shares that progress state
// (copies are made for each stream of the request; the route resolver marks a
// wait for a resume, the forwarding code marks the hand-over, and the request
// pipeline reads the state when it answers).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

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

  static constexpr std::chrono::seconds kDefaultTimeout{300};
  static constexpr std::string_view kHeader = "x-qor-processing-timeout-ms";

  // 300 seconds from now (saturating), with a new, unshared prepared state.
  ProcessingDeadline();
  // `instant`, with a new, unshared prepared state.
  explicit ProcessingDeadline(Instant instant);

  // From "x-qor-processing-timeout-ms" of a header map (any type with
  // `equal_range(name)` over entries with `value()`): absent gives the
  // default from `now`; present it must occur once and be 1 through 86400000
  // milliseconds. The error is the text of the 400 answer. The headers are
  // not changed.
  template <class Headers>
  [[nodiscard]] static std::expected<ProcessingDeadline, std::string> from_headers(
      const Headers& headers, Instant now = Clock::now()) {
    const auto range = headers.equal_range(kHeader);
    std::size_t occurrences = 0;
    std::string_view first;
    for (auto it = range.first; it != range.second && occurrences < 2; ++it, ++occurrences) {
      if (occurrences == 0) {
        const auto value = it->value();
        first = std::string_view(value.data(), value.size());
      }
    }
    return from_header_value(occurrences, first, now);
  }

  // The rule of `from_headers` on what the headers hold: how many times the
  // header occurs (counting stops at 2) and its first value.
  [[nodiscard]] static std::expected<ProcessingDeadline, std::string> from_header_value(
      std::size_t occurrences, std::string_view first, Instant now);
  // The same, but the shared state is made only when the deadline is first
  // copied or shared: a request answered at once never needs it. Its first
  // copy (or share) must be made on the deadline's own thread, before any
  // other thread may see the deadline.
  [[nodiscard]] static std::expected<ProcessingDeadline, std::string> unshared_from_header_value(
      std::size_t occurrences, std::string_view first, Instant now);

  ProcessingDeadline(const ProcessingDeadline& other)
      : instant_(other.instant_), state_(other.shared()) {}
  ProcessingDeadline& operator=(const ProcessingDeadline& other) {
    if (this != &other) {
      instant_ = other.instant_;
      state_ = other.shared();
    }
    return *this;
  }
  ProcessingDeadline(ProcessingDeadline&&) noexcept = default;
  ProcessingDeadline& operator=(ProcessingDeadline&&) noexcept = default;
  ~ProcessingDeadline() = default;

  // Makes the shared state of a deadline made unshared (nothing otherwise).
  void share() const { (void)shared(); }

  Instant instant() const { return instant_; }
  State state() const { return state_ ? state_->load(std::memory_order_acquire) : local_; }
  bool is_forwarded() const { return state() == State::Forwarded; }

  void waiting_resume() const { set(State::WaitingResume); }
  void prepared() const { set(State::Prepared); }
  void forwarded() const { set(State::Forwarded); }

 private:
  struct Unshared {};
  ProcessingDeadline(Instant instant, Unshared) : instant_(instant) {}

  const std::shared_ptr<std::atomic<State>>& shared() const {
    if (!state_) state_ = std::make_shared<std::atomic<State>>(local_);
    return state_;
  }
  void set(State state) const {
    if (state_) {
      state_->store(state, std::memory_order_release);
    } else {
      local_ = state;
    }
  }

  Instant instant_;
  // Empty until shared for a deadline made unshared (then `local_` holds
  // its state); a moved-from deadline is empty too.
  mutable std::shared_ptr<std::atomic<State>> state_;
  mutable State local_ = State::Prepared;

  friend class ProcessingDeadlinePeer;  // tests/ingress/routing/processing_deadline_peer.hpp
};

}  // namespace qor::ingress::routing
