#pragma once
// ByteBudget: the memory that bodies read into memory piece by piece may hold
// together. Each body joins as a Reader with the length it declares and then
// takes bytes one read at a time, before each read, and gives back what the
// read did not fill: a reader holds what it has received and at most one
// read's worth more, never the part of its declared length still unsent.
//
//   ByteBudget budget(256 << 20);
//   auto reader = budget.join(declared_length);   // Oversized: > capacity
//   for (;;) {
//     auto room = co_await reader->reserve(64 * 1024);  // waits for room
//     if (!room) break;                                 // cancelled
//     auto got = co_await read_some(buffer, *room);
//     reader->received(got);                            // keeps `got`
//   }
//   // the reader's bytes go back when it is destroyed
//
// Charging only what arrived could deadlock: bodies that all hold part of
// the budget and all wait for more would wait forever. The readers are
// therefore kept in an order, and a reader may take bytes only while every
// reader ahead of it could still receive the rest of its declared length
// with what would then be free, that is, for every reader k ahead of it,
//
//     declared(k) + held by the readers behind k  <=  capacity.
//
// The first reader can then always go on, and when it leaves the next one
// is first: the readers finish one after another even when the budget is
// full, and any reader that fits goes on beside them. A reader whose read
// has waited for its client for the idle period while others wait for room
// steps back behind the others (as far as that keeps the rule), so a body
// that stalls holds only what it received and makes nobody wait; when its
// bytes come again it rejoins at the end of the readers that progress. How
// long a stalled body may keep what it received is its owner's bound.
//
// The order, the counts and the waiters belong to the budget alone behind
// its mutex; it is safe to use from several threads. A Reader shares the
// budget's state, so it may outlive the ByteBudget object itself.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>

namespace qor::async {

class ByteBudget {
 public:
  struct State;
  struct Entry;

  enum class Refusal : std::uint8_t {
    // A declared length larger than the whole budget: it could never be held.
    Oversized,
    // The waiting coroutine was cancelled first (nothing more is then held).
    Cancelled,
  };

  // What the budget holds now, for a log line or a test.
  struct Usage {
    std::uint64_t capacity = 0;
    std::uint64_t held = 0;   // bytes held by all readers
    std::size_t readers = 0;  // readers joined
    std::size_t waiting = 0;  // readers waiting for room
    std::size_t stepped = 0;  // readers stepped back after stalling
  };

  // One body: what it declared, what it holds. Move-only; gives everything
  // back when destroyed (or when it leaves).
  class Reader {
   public:
    Reader() = default;
    Reader(Reader&& other) noexcept;
    Reader& operator=(Reader&& other) noexcept;
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    ~Reader();

    // Up to `wanted` more bytes now, without waiting: the bytes taken (0
    // when there is no room now). Never more than the declared length
    // leaves.
    std::uint64_t try_reserve(std::uint64_t wanted);
    // Waits until there is room, then takes up to `wanted` bytes (at least
    // some, fewer when less is free); Cancelled when the waiting coroutine
    // is cancelled first. 0 when the declared length is already held.
    boost::asio::awaitable<std::expected<std::uint64_t, Refusal>> reserve(std::uint64_t wanted);
    // The read that the last reservation was for brought `got` bytes: they
    // stay held, the rest of the reservation goes back.
    void received(std::uint64_t got);
    // The body is whole: the reader takes no more, and what it declared
    // beyond what it holds stops counting against the readers behind it.
    void complete();
    // Everything back, out of the order; later calls do nothing.
    void leave();

    std::uint64_t held() const;
    std::uint64_t declared() const;

   private:
    friend class ByteBudget;
    Reader(std::shared_ptr<State> state, std::shared_ptr<Entry> entry)
        : state_(std::move(state)), entry_(std::move(entry)) {}
    std::shared_ptr<State> state_;
    std::shared_ptr<Entry> entry_;
  };

  // `idle`: how long a read may wait for its client, while others wait for
  // room, before its reader steps back.
  explicit ByteBudget(std::uint64_t capacity,
                      std::chrono::steady_clock::duration idle = std::chrono::seconds(1));
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;
  ~ByteBudget();

  // A reader for a body of `declared` bytes (the most it may ever hold);
  // Oversized when that exceeds the capacity. It holds nothing yet.
  std::expected<Reader, Refusal> join(std::uint64_t declared);

  std::uint64_t capacity() const;
  Usage usage() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qor::async
