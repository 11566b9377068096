#pragma once
// ByteBudget: the memory that bodies read into memory piece by piece may hold
// together (the capacity C), the share of it that the bodies of one owner (a
// user) may hold together (S), and the largest body that may join (M, at
// most S). Each body joins as a Reader with the length it declares and its
// owner, then takes bytes one read at a time, before each read, and gives
// back what the read did not fill.
//
//   ByteBudget budget(256 << 20, 64 << 20);
//   auto reader = budget.join(declared_length, user);  // Oversized: > M
//   for (;;) {
//     auto room = co_await reader->reserve(64 * 1024);  // waits for room
//     if (!room) break;                                 // busy or cancelled
//     auto got = co_await read_some(buffer, *room);
//     reader->received(got);                            // keeps `got`
//   }
//   // the reader's bytes go back when it is destroyed
//
// Two kinds of body. A loose body holds what it has received and at most one
// read's worth more, never the part of its declared length still unsent. A
// kept body has, besides what it holds, the rest of its declared length kept
// (reserved) for it: its reads are always granted at once. A body is loose
// while its reads fit the bounds below; when a read does not, the body is
// kept at once if its rest fits in what is free and in its owner's free
// share, else it takes the part of the read that fits loose, or waits in its
// owner's queue until it is admitted, and kept.
//
// Every body can finish, whatever the others do, by three bounds:
//   (1) what loose bodies hold together leaves, within C, room for the rest
//       of any one of them (and for the whole of any contender, below, that
//       holds nothing yet: a new contender whose length does not fit yet
//       stops loose bodies from taking more until it does);
//   (2) for each owner, what its loose bodies hold together leaves, within
//       S, room for the rest of any one of them;
//   (3) what is held and kept together never passes C, nor S per owner.
// A kept body needs nothing more. A whole body (read to its end) only gives
// back. Once every kept and whole body is gone, what is free is what loose
// bodies do not hold, which by (1) fits the rest of any loose body, and an
// owner's free share fits the rest of each of its loose bodies by (2): the
// first waiting body can then be kept, which by (3) takes nothing from
// anyone else's rest. So there is no state in which every body waits for
// another. Each check compares running totals with the largest rest of the
// loose bodies (one ordered multiset for all, one per owner).
//
// Waiting is per owner: a body that cannot go on joins its owner's queue,
// in which the owner's bodies that hold something come before those that
// hold nothing yet, each group in the order they joined; only the first of
// each queue is considered, and at most kWaitingPerOwner bodies of one owner
// wait (the next is refused Busy at once). The first of a queue contends
// for memory once its rest fits in its owner's free share; contenders are
// admitted (kept) in the order they began to contend, and only the first of
// that order is tried: the others wait behind it, so that no body waits for
// ever behind later ones, large behind small. A contender whose rest would
// not fit even once every kept and whole body is gone is passed over until
// it does (a tree of contenders by rest, each subtree knowing its earliest,
// finds the first in one walk). While another owner's body is the first
// contender, a body that is not kept takes nothing and waits in its own
// queue behind it, so that what is given back goes to the first contender.
// Each of these steps costs O(log n) in the bodies and owners joined,
// whatever number waits.
//
// While another owner contends, an owner whose bodies hold and keep more
// than an equal part of the capacity among the owners holding or waiting
// (C / n) is pressed (`Reader::pressed`): its caller may then ask its
// bodies for a higher rate, so that what they hold comes back to the one
// waiting.
//
// The counts, the queues and the waiters belong to the budget alone behind
// its mutex; it is safe to use from several threads. A Reader shares the
// budget's state, so it may outlive the ByteBudget object itself.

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
  struct Owner;

  // At most this many bodies of one owner wait for memory at once; the next
  // is refused Busy at once. Above the bodies one user sends at once
  // honestly (a browser keeps six connections per host; a script that sends
  // twenty files at once gets them all through), far below a thousand
  // connections of one user that each declare much and send little, whose
  // queued bodies then cost nothing.
  static constexpr std::size_t kWaitingPerOwner = 32;

  enum class Refusal : std::uint8_t {
    // A declared length larger than the largest body: it could never be
    // held.
    Oversized,
    // The owner already has kWaitingPerOwner bodies waiting.
    Busy,
    // The waiting coroutine was cancelled first (nothing more is then held).
    Cancelled,
  };

  // What the budget holds now, for a log line, a metric or a test.
  struct Usage {
    std::uint64_t capacity = 0;
    std::uint64_t share = 0;     // what one owner's readers may hold together
    std::uint64_t held = 0;      // bytes held by all readers
    std::uint64_t reserved = 0;  // bytes kept for the rests of kept readers
    std::size_t readers = 0;     // readers joined
    std::size_t waiting = 0;     // readers waiting for room
    std::size_t owners = 0;      // owners with a reader joined
    std::size_t active = 0;      // owners holding, keeping or waiting
  };

  // What a take that could not be granted at once became.
  struct Queued {
    // Bytes granted after all (the reader does not wait).
    std::uint64_t granted = 0;
    // The reader waits (wait() then completes once it is admitted).
    bool waiting = false;
    // Its owner had no reader waiting before: a wait of that owner begins.
    bool owner_began_waiting = false;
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
    // try_reserve, else a place in its owner's queue: Busy when that queue
    // is full. Never suspends; a reader that waits then awaits wait().
    std::expected<Queued, Refusal> enqueue(std::uint64_t wanted);
    // Waits until the reader queued by enqueue is admitted: the bytes
    // granted (at least some of what enqueue wanted, unless the declared
    // length is held). Cancelled when the waiting coroutine is cancelled
    // first; 0 at once when the reader is not queued.
    boost::asio::awaitable<std::expected<std::uint64_t, Refusal>> wait();
    // enqueue, then wait() when it waits.
    boost::asio::awaitable<std::expected<std::uint64_t, Refusal>> reserve(std::uint64_t wanted);
    // The read that the last grant was for brought `got` bytes: they stay
    // held, the rest of the grant goes back (to the reader's kept rest, when
    // it has one).
    void received(std::uint64_t got);
    // The body is whole: the reader takes no more, and what it declared
    // beyond what it holds is no longer kept for it.
    void complete();
    // Everything back; later calls do nothing.
    void leave();

    std::uint64_t held() const;
    std::uint64_t declared() const;
    // What the readers of this reader's owner hold together, and what is
    // kept for their rests.
    std::uint64_t owner_held() const;
    std::uint64_t owner_reserved() const;
    // Whether this reader's rest is kept for it.
    bool kept() const;
    // Whether, while another owner contends for memory, this reader's owner
    // holds and keeps more than C / n, n the owners holding or waiting.
    bool pressed() const;

   private:
    friend class ByteBudget;
    Reader(std::shared_ptr<State> state, std::shared_ptr<Entry> entry)
        : state_(std::move(state)), entry_(std::move(entry)) {}
    std::shared_ptr<State> state_;
    std::shared_ptr<Entry> entry_;
  };

  // `share`: what the readers of one owner may hold together, at most the
  // capacity; the whole capacity when not given. `largest`: the largest
  // body that may join, at most the share; the share when not given.
  explicit ByteBudget(std::uint64_t capacity);
  ByteBudget(std::uint64_t capacity, std::uint64_t share);
  ByteBudget(std::uint64_t capacity, std::uint64_t share, std::uint64_t largest);
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;
  ~ByteBudget();

  // A reader for a body of `declared` bytes (the most it may ever hold) of
  // `owner`; Oversized when that exceeds the largest body. It holds nothing
  // yet.
  std::expected<Reader, Refusal> join(std::uint64_t declared, std::string_view owner = {});

  std::uint64_t capacity() const;
  std::uint64_t share() const;
  std::uint64_t largest() const;
  Usage usage() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qor::async
