#pragma once
// ByteBudget: the memory that bodies read into memory piece by piece may hold
// together, and the share of it that the bodies of one owner (a user) may
// hold together. Each body joins as a Reader with the length it declares and
// its owner, then takes bytes one read at a time, before each read, and gives
// back what the read did not fill: a reader holds what it has received and at
// most one read's worth more, never the part of its declared length still
// unsent.
//
//   ByteBudget budget(256 << 20, 64 << 20);
//   auto reader = budget.join(declared_length, user);  // Oversized: > share
//   for (;;) {
//     auto room = co_await reader->reserve(64 * 1024);  // waits for room
//     if (!room) break;                                 // cancelled
//     auto got = co_await read_some(buffer, *room);
//     reader->received(got);                            // keeps `got`
//   }
//   // the reader's bytes go back when it is destroyed
//
// Charging only what arrived could deadlock: bodies that all hold part of
// the budget and all wait for more would wait forever. A reader therefore
// takes bytes only while the budget stays able to finish everyone: there
// must remain an order in which each reader in turn could receive the rest
// of its declared length from what is free in the whole budget and in its
// owner's share, counting what the readers before it gave back. With one
// kind of memory that order is simply the readers by what they still lack,
// so the check is a sort. The first reader of that order can always go on,
// so the readers finish however full the budget is, and every reader that
// fits goes on beside them.
//
// Nothing else counts against a reader: a body that stalls costs the others
// what it holds and no more, and a body whose rest fits in what is free
// takes it at once, whoever waits or declared more. How long a body may hold
// what it received without progress is its owner's bound.
//
// The counts and the waiters belong to the budget alone behind its mutex;
// it is safe to use from several threads. A Reader shares the budget's
// state, so it may outlive the ByteBudget object itself.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>

namespace qor::async {

class ByteBudget {
 public:
  struct State;
  struct Entry;

  enum class Refusal : std::uint8_t {
    // A declared length larger than an owner's share: it could never be
    // held.
    Oversized,
    // The waiting coroutine was cancelled first (nothing more is then held).
    Cancelled,
  };

  // What the budget holds now, for a log line or a test.
  struct Usage {
    std::uint64_t capacity = 0;
    std::uint64_t share = 0;  // what one owner's readers may hold together
    std::uint64_t held = 0;   // bytes held by all readers
    std::size_t readers = 0;  // readers joined
    std::size_t waiting = 0;  // readers waiting for room
    std::size_t owners = 0;   // owners with a reader joined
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
    // beyond what it holds is no longer kept free for it.
    void complete();
    // Everything back; later calls do nothing.
    void leave();

    std::uint64_t held() const;
    std::uint64_t declared() const;
    // What the readers of this reader's owner hold together.
    std::uint64_t owner_held() const;

   private:
    friend class ByteBudget;
    Reader(std::shared_ptr<State> state, std::shared_ptr<Entry> entry)
        : state_(std::move(state)), entry_(std::move(entry)) {}
    std::shared_ptr<State> state_;
    std::shared_ptr<Entry> entry_;
  };

  // `share`: what the readers of one owner may hold together, at most the
  // capacity; the whole capacity when not given.
  explicit ByteBudget(std::uint64_t capacity);
  ByteBudget(std::uint64_t capacity, std::uint64_t share);
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;
  ~ByteBudget();

  // A reader for a body of `declared` bytes (the most it may ever hold) of
  // `owner`; Oversized when that exceeds the share. It holds nothing yet.
  std::expected<Reader, Refusal> join(std::uint64_t declared, std::string_view owner = {});

  std::uint64_t capacity() const;
  std::uint64_t share() const;
  Usage usage() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qor::async
