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

  Instant instant() const { return instant_; }
  State state() const { return state_->load(std::memory_order_acquire); }
  bool is_forwarded() const { return state() == State::Forwarded; }

  void waiting_resume() const { state_->store(State::WaitingResume, std::memory_order_release); }
  void prepared() const { state_->store(State::Prepared, std::memory_order_release); }
  void forwarded() const { state_->store(State::Forwarded, std::memory_order_release); }

 private:
  Instant instant_;
  std::shared_ptr<std::atomic<State>> state_;

  friend class ProcessingDeadlinePeer;  // tests/ingress/routing/processing_deadline_peer.hpp
};

}  // namespace qor::ingress::routing
