#pragma once
// A value that many threads read and one rarely replaces, read without a
// shared lock word: the value is guarded by one reader-writer lock per stripe,
// each reading thread uses the stripe assigned to it, and a writer takes all
// stripes. A plain reader-writer lock or an atomic shared pointer would make
// every reader write the same cache line, so readers on many cores would queue
// on it.

#include <array>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace qor::ingress::routing {

template <class T>
class ReadMostly {
 public:
  explicit ReadMostly(T value) : value_(std::move(value)) {}
  ReadMostly(const ReadMostly&) = delete;
  ReadMostly& operator=(const ReadMostly&) = delete;

  // Calls `f` with the current value under the calling thread's stripe; `f`
  // must not wait or call back into this object.
  template <class F>
  decltype(auto) read(F&& f) const {
    std::shared_lock lock(stripes_[stripe_index()].mu);
    return std::forward<F>(f)(static_cast<const T&>(value_));
  }

  // A copy of the current value.
  T load() const {
    return read([](const T& v) { return v; });
  }

  // Puts `value` in place and returns the previous value (released by the
  // caller, outside every lock).
  T exchange(T value) {
    for (auto& s : stripes_) s.mu.lock();
    std::swap(value_, value);
    for (auto it = stripes_.rbegin(); it != stripes_.rend(); ++it) it->mu.unlock();
    return value;
  }

 private:
  static constexpr std::size_t kStripes = 32;

  struct alignas(64) Stripe {
    mutable std::shared_mutex mu;
  };

  static std::size_t stripe_index() {
    // Assigned once per thread, round robin; this is a placement hint only,
    // not request state.
    static std::atomic<std::size_t> next{0};
    thread_local const std::size_t index = next.fetch_add(1, std::memory_order_relaxed) % kStripes;
    return index;
  }

  mutable std::array<Stripe, kStripes> stripes_;
  T value_;
};

}  // namespace qor::ingress::routing
