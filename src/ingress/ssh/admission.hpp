#pragma once
// Who may hold the SSH listener's connection permits. A connection that has
// not authenticated yet costs the listener a thread and a socket while its
// client decides how fast to send; without a bound of its own, one client
// that opens connections and trickles its first bytes holds every permit
// for the whole authentication deadline, and nobody else gets in. The rule:
//
//   - at most `total` connections (max_connections) hold permits, closing
//     ones included;
//   - at most `unauthenticated` of them (about half of `total`) have not
//     authenticated, and at most `per_source` of those come from one source
//     address; a connection that authenticates leaves both counts, so the
//     rest of `total` stays for connections that have logged in;
//   - a newcomer that finds no room takes the place of an unauthenticated
//     connection: the one that has waited longest, or failing that the
//     oldest of the busiest source, and only of a source holding some when
//     the newcomer's holds none, or at least two more than the newcomer's.
//     The displaced connection is closed as at its deadline, but not before
//     it has been held for kDisplaceAfter, and the newcomer begins when it
//     has ended and handed on its permit. A client of a source that holds
//     nothing then gets in while any source holds a connection that
//     stalls; sources that each hold some even out and stay, rather than
//     take turns displacing each other; and no connection turns over
//     faster than once a second;
//   - any other newcomer is refused (closed without any SSH exchange).
//
// What it cannot tell apart: clients of more source addresses than the
// unauthenticated part has permits, each holding one and reconnecting at
// once, take the places that come free as often as a newcomer of their
// kind.
//
// Plain bookkeeping with no locks and no I/O: it belongs to the listener's
// strand, which hands it every arrival and every connection's login and
// end. Each call costs O(log n) in the connections and sources it holds.
//
//   Admission admission(AdmissionLimits::for_max_connections(256));
//   auto decision = admission.admit("192.0.2.7", Clock::now());
//   ... admission.authenticated(decision.id, Clock::now());   // its login
//   ... admission.ended(decision.id);                         // its task's end

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qor::ingress::ssh {

struct AdmissionLimits {
  std::uint64_t total = 0;
  std::uint64_t unauthenticated = 0;
  std::uint64_t per_source = 0;
  // Half of `max_connections` (rounded up) for connections that have not
  // authenticated, and a quarter of those for one source address (at least
  // kPerSourceFloor, or all when fewer): 128 and 32 of the default 256.
  static AdmissionLimits for_max_connections(std::uint64_t max_connections);
};

// The fewest unauthenticated connections one source may hold at once where
// the listener has room for them: a host that opens a few terminals together
// is not turned away by a small max_connections.
inline constexpr std::uint64_t kPerSourceFloor = 4;

// How long a connection is held before it is closed for a newcomer: a
// client that has just been let in gets its chance to log in, and the
// places turn over at most once a second each.
inline constexpr std::chrono::seconds kDisplaceAfter{1};

using ConnectionId = std::uint64_t;

// What becomes of a newcomer.
struct Admitted {
  enum class Kind {
    Start,   // it holds a permit: serve it now
    Wait,    // it takes the permit of `displaced` once that one has ended
    Refuse,  // no room: close it
  };
  enum class Refusal { None, SourceLimit, Full };
  Kind kind = Kind::Refuse;
  // The newcomer (Start, Wait; on Refuse the id it had, if it waited).
  ConnectionId id = 0;
  // Wait: the connection to close, and when (now, or once it has been held
  // for kDisplaceAfter).
  ConnectionId displaced = 0;
  std::chrono::steady_clock::time_point displace_at;
  Refusal refusal = Refusal::None;
};

// The counts the listener's warning reports.
struct AdmissionCounts {
  std::uint64_t authenticated = 0;
  // Not authenticated, holding a permit.
  std::uint64_t unauthenticated = 0;
  // Displaced, not ended yet (each still holds its permit).
  std::uint64_t closing = 0;
  // Newcomers waiting for a displaced connection's permit.
  std::uint64_t waiting = 0;
  // The source holding the most unauthenticated connections (waiting ones
  // included), and how many; empty when none is held.
  std::string busiest_source;
  std::uint64_t busiest_count = 0;
};

class Admission {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Admission(AdmissionLimits limits);
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  // A newcomer from `source` (its address as text), arrived `now`.
  Admitted admit(std::string_view source, Clock::time_point now);
  // The connection has authenticated. When it had been displaced (its login
  // raced its closing) it keeps its permit, and the newcomer that waited for
  // it is decided again: what becomes of that one.
  std::optional<Admitted> authenticated(ConnectionId id, Clock::time_point now);
  // The connection's task has ended: its permit goes back, or to the
  // newcomer that waited for it (Start).
  std::optional<Admitted> ended(ConnectionId id);
  // A waiting newcomer is given up (the listener stops); its predecessor
  // still closes.
  void drop_waiting(ConnectionId id);

  AdmissionCounts counts() const;
  const AdmissionLimits& limits() const { return limits_; }
  // Permits held: authenticated, unauthenticated and closing connections.
  std::uint64_t held() const { return authenticated_ + unauthenticated_ + closing_; }

 private:
  struct Source;
  enum class State { Unauthenticated, Waiting, Authenticated, Closing };
  struct Record {
    State state = State::Unauthenticated;
    // Unauthenticated and Waiting: the source it counts against.
    Source* source = nullptr;
    // Closing: the newcomer that waits for its permit (0: none).
    // Waiting: the closing connection it waits for.
    ConnectionId partner = 0;
    Clock::time_point arrived;
  };
  // Ordered by count (largest first), then by the oldest candidate.
  struct Rank {
    std::uint64_t count;
    ConnectionId oldest;
    const Source* source;
    bool operator<(const Rank& o) const;
  };
  struct Source {
    std::string address;
    // Unauthenticated and waiting connections of this source.
    std::uint64_t count = 0;
    // Its unauthenticated connections that hold a permit, oldest arrival
    // first: those that may be displaced.
    std::set<ConnectionId> candidates;
    // Its entry in ranks_ while it has candidates.
    std::optional<std::set<Rank>::iterator> rank;
  };

  // Decides for newcomer `id` (not yet counted anywhere) from `source`.
  Admitted decide(ConnectionId id, std::string_view source, Clock::time_point arrived,
                  Clock::time_point now);
  // The connection a newcomer of `source` may displace, or 0.
  ConnectionId victim_for(const Source& source) const;
  Source& source_of(std::string_view address);
  // Takes `source` out of ranks_ before a change, and puts it back (or
  // forgets it when nothing of it is left) after.
  void unrank(Source& source);
  void rerank(Source& source);
  // `id` holds a permit as an unauthenticated connection of `source`.
  void start_unauthenticated(ConnectionId id, Source& source, Clock::time_point arrived);
  // `id` (waiting or new) becomes one of its source's candidates.
  void add_candidate(ConnectionId id, Source& source);
  // Removes `id` (its record) from its source: count and candidates.
  void leave_source(ConnectionId id, Record& record);

  AdmissionLimits limits_;
  ConnectionId next_id_ = 1;
  std::unordered_map<std::string, Source> sources_;
  std::unordered_map<ConnectionId, Record> records_;
  std::set<Rank> ranks_;
  // Every candidate, oldest arrival first.
  std::set<ConnectionId> candidates_;
  std::uint64_t authenticated_ = 0;
  std::uint64_t unauthenticated_ = 0;
  std::uint64_t closing_ = 0;
  std::uint64_t waiting_ = 0;
};

}  // namespace qor::ingress::ssh
