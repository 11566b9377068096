#pragma once
// ByteBudget: a semaphore of bytes for coroutines. A caller asks for a number
// of bytes and gets a Permit once that many are free; the permit gives them
// back when it goes (or is released), on every path. Waiters are served
// strictly in arrival order: a large request at the head is not overtaken by
// smaller ones behind it, so it cannot starve. A waiter that is cancelled (or
// whose coroutine is destroyed) leaves the queue; one cancelled just as its
// bytes were granted gives them back, and those behind it go on.
//
//   ByteBudget budget(256 << 20);
//   auto permit = co_await budget.acquire(body_size);
//   if (!permit) return busy();      // more than the whole budget, or cancelled
//   ... hold the body while `permit` lives ...
//
// The budget's count and queue belong to it alone; it is safe to use from
// several threads. Permits share its state, so a permit may outlive the
// ByteBudget object itself.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <utility>

namespace qor::async {

class ByteBudget {
 public:
  struct State;

  // Holds `bytes()` of the budget until destroyed or released.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept
        : state_(std::move(other.state_)), bytes_(std::exchange(other.bytes_, 0)) {}
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        release();
        state_ = std::move(other.state_);
        bytes_ = std::exchange(other.bytes_, 0);
      }
      return *this;
    }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }

    std::uint64_t bytes() const { return bytes_; }
    // Gives the bytes back now; later calls do nothing.
    void release();

   private:
    friend class ByteBudget;
    friend std::optional<Permit> try_acquire(ByteBudget& budget, std::uint64_t bytes);
    Permit(std::shared_ptr<State> state, std::uint64_t bytes)
        : state_(std::move(state)), bytes_(bytes) {}
    std::shared_ptr<State> state_;
    std::uint64_t bytes_ = 0;
  };

  enum class Refusal : std::uint8_t {
    // More than the whole budget: it could never be granted.
    Oversized,
    // The waiting coroutine was cancelled first.
    Cancelled,
  };

  explicit ByteBudget(std::uint64_t capacity);
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;
  ~ByteBudget();

  // Waits, first come first served, until `bytes` are free. Oversized at
  // once when `bytes` exceeds the capacity; Cancelled when the waiting
  // coroutine is cancelled first (nothing is then held). Zero bytes are
  // granted at once.
  boost::asio::awaitable<std::expected<Permit, Refusal>> acquire(std::uint64_t bytes);
  std::uint64_t capacity() const;
  // Bytes not held by any permit.
  std::uint64_t available() const;

 private:
  std::shared_ptr<State> state_;

  // Test seams (see "Test seams" in docs/development.md): a call from src/
  // compiles and links in a build with tests; scripts/check-layers refuses it.
  friend std::optional<Permit> try_acquire(ByteBudget& budget, std::uint64_t bytes);
  friend std::size_t waiting(const ByteBudget& budget);
};

#if defined(QOR_TEST_SEAMS)
// Test code only: the permit when `bytes` are free now and nobody waits, else
// nothing.
std::optional<ByteBudget::Permit> try_acquire(ByteBudget& budget, std::uint64_t bytes);
// Test code only: coroutines waiting now.
std::size_t waiting(const ByteBudget& budget);
#endif

}  // namespace qor::async
