#pragma once
// ByteBudget: the memory that bodies read into memory piece by piece may hold
// together (the capacity C), and the largest body that may join. Each body
// joins as a Reader with its length and its owner (a user), then takes bytes
// one read at a time, before each read, and gives back what the read did not
// fill. A body holds what it has received and the read in flight, never the
// rest of the length it declared: nothing is reserved.
//
//   ByteBudget budget(256 << 20, 64 << 20, 5s);
//   auto reader = budget.join(declared_length, user);  // Oversized: too long
//   // raced against reader->until_cut() (the body is then answered busy)
//   for (;;) {
//     auto room = co_await reader->reserve(64 * 1024);  // waits for room
//     if (!room) break;                                 // busy, cut, cancelled
//     auto got = co_await read_some(buffer, *room);
//     reader->received(got);                            // keeps `got`
//   }
//   // the reader's bytes go back when it is destroyed
//
// The equal part: C / n, n the owners holding or waiting now. A read is
// granted at once when it fits in what is free and its owner has no earlier
// body waiting, unless another owner waits and this owner would hold more
// than its part. Otherwise the body waits in its owner's queue (earliest body
// first; at most kWaitingPerOwner bodies of one owner wait, the next is
// refused Busy); the waiting owners are served least holding first.
//
// Bodies that wait hold what they hold, so memory can run short with every
// body waiting. What gives way then is a body being read (never a whole one)
// of the owner that holds most, its latest: it is cut (Reader::cut; until_cut
// completes, and its caller answers it busy), and what it holds goes to the
// waiting once it leaves. An owner waiting within its part cuts at once
// (cause Part): a body of an owner beyond its part gives way, so that an
// owner within its part never waits behind one over it, whatever the number
// of owners. A body that has waited `hold_bound` cuts whoever holds most
// (cause Held), whatever that one sends: nothing held beyond a part, nor a
// standstill of bodies that all wait, lasts longer than that while another
// waits. Each step costs O(log n) in the bodies and owners joined.
//
// The counts, the queues and the waiters belong to the budget alone behind
// its mutex; it is safe to use from several threads. A Reader shares the
// budget's state, so it may outlive the ByteBudget object itself.

#include <boost/asio/awaitable.hpp>
#include <chrono>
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
  // connections of one user, whose queued bodies then cost nothing.
  static constexpr std::size_t kWaitingPerOwner = 32;

  enum class Refusal : std::uint8_t {
    // A declared length larger than the largest body: it could never be
    // held.
    Oversized,
    // The owner already has kWaitingPerOwner bodies waiting.
    Busy,
    // The body was cut to make room for another (see Reader::cut).
    Cut,
    // The waiting coroutine was cancelled first (nothing more is then held).
    Cancelled,
  };

  // Why a body was cut.
  enum class Cause : std::uint8_t {
    None,
    // An owner within its part needed memory, and this body's owner held
    // more than its part.
    Part,
    // A body waited hold_bound, and this body's owner held most.
    Held,
  };
  struct CutReport {
    Cause cause = Cause::None;
    std::uint64_t owner_held = 0;  // what its owner held when it was cut
    std::uint64_t part = 0;        // the equal part then
  };

  // What the budget holds now, for a log line, a metric or a test.
  struct Usage {
    std::uint64_t capacity = 0;
    std::uint64_t held = 0;   // bytes held by all readers
    std::uint64_t part = 0;   // the equal part among the owners holding or waiting
    std::size_t readers = 0;  // readers joined
    std::size_t waiting = 0;  // readers waiting for room
    std::size_t owners = 0;   // owners with a reader joined
    std::size_t active = 0;   // owners holding or waiting
    std::uint64_t cut = 0;    // bodies cut since the budget began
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
    // when there is no room now, or the body was cut). Never more than the
    // declared length leaves.
    std::uint64_t try_reserve(std::uint64_t wanted);
    // try_reserve, else a place in its owner's queue: Busy when that queue
    // is full, Cut when the body was cut. Never suspends; a reader that
    // waits then awaits wait().
    std::expected<Queued, Refusal> enqueue(std::uint64_t wanted);
    // Waits until the reader queued by enqueue is admitted: the bytes
    // granted (what enqueue wanted). Cut when the body is cut meanwhile,
    // Cancelled when the waiting coroutine is cancelled first; 0 at once
    // when the reader is not queued.
    boost::asio::awaitable<std::expected<std::uint64_t, Refusal>> wait();
    // enqueue, then wait() when it waits.
    boost::asio::awaitable<std::expected<std::uint64_t, Refusal>> reserve(std::uint64_t wanted);
    // The read that the last grant was for brought `got` bytes: they stay
    // held, the rest of the grant goes back.
    void received(std::uint64_t got);
    // The body is whole: the reader takes no more, and it is never cut.
    void complete();
    // Everything back; later calls do nothing.
    void leave();
    // Completes once the body is cut (true; at once when it already was),
    // or at once when it has left (false); awaited by one coroutine at a
    // time, raced against the reading.
    boost::asio::awaitable<bool> until_cut();

    std::uint64_t held() const;
    std::uint64_t declared() const;
    // What the readers of this reader's owner hold together.
    std::uint64_t owner_held() const;
    // Why the body was cut (Cause::None while it was not).
    CutReport cut() const;

   private:
    friend class ByteBudget;
    Reader(std::shared_ptr<State> state, std::shared_ptr<Entry> entry)
        : state_(std::move(state)), entry_(std::move(entry)) {}
    std::shared_ptr<State> state_;
    std::shared_ptr<Entry> entry_;
  };

  // `largest`: the largest body that may join, at most the capacity (the
  // capacity when not given). `hold_bound`: how long a body waits before
  // whoever holds most gives way (zero: never, only an owner within its
  // part makes others give way).
  explicit ByteBudget(std::uint64_t capacity);
  ByteBudget(std::uint64_t capacity, std::uint64_t largest,
             std::chrono::steady_clock::duration hold_bound = {});
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;
  ~ByteBudget();

  // A reader for a body of `declared` bytes (the most it may ever hold) of
  // `owner`; Oversized when that exceeds the largest body. It holds nothing
  // yet.
  std::expected<Reader, Refusal> join(std::uint64_t declared, std::string_view owner = {});

  std::uint64_t capacity() const;
  std::uint64_t largest() const;
  std::chrono::steady_clock::duration hold_bound() const;
  Usage usage() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qor::async
