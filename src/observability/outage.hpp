#pragma once
// One peer's outage as the operator reads it in the log. A failure that
// begins an outage logs one WARN with its cause, a change of cause while it
// lasts one more WARN, and the first success after it one INFO; every failure
// with the same cause and every success in between is silent, however many
// requests and loops meet them. Any thread may report to it, and a report
// that changes nothing costs one relaxed load.
//
// The lines are paced, so a peer that fails and recovers a thousand times a
// minute cannot flood the log: after a burst of a few lines, one line per
// interval. A change that meets no room is held back: the state still
// follows it (`down()` says the truth at once), and the next line written,
// by the first report once there is room again, says how many changes it
// held back (`held_back`) and what the state is now.
//
//   Outage outage("qor_apiserver_clients", {{"peer", "coordinator discovery"},
//                                           {"setting", "discovery.redis_url"}});
//   outage.failed("Coordinator discovery failed", "peer unreachable");  // WARN, once
//   outage.recovered("Coordinator discovery restored");                // INFO, once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "observability/log.hpp"

namespace qor::observability {

class Outage {
 public:
  // How many lines an outage writes: `burst` at once, then one per
  // `interval`. An interval of zero writes every line.
  struct Pacing {
    std::chrono::nanoseconds interval = std::chrono::seconds(10);
    unsigned burst = 4;
    // Read only while a line is due or held back; tests drive it by hand.
    base::MonotonicClock clock = base::steady_monotonic_clock();
  };

  // `target`: the log target of its events. `identity`: the fields that say
  // which peer this is (what it is to the operator, its address, the setting
  // that names it), copied, and written first on each of its events.
  Outage(std::string_view target, std::initializer_list<log::Field> identity);
  Outage(std::string_view target, std::initializer_list<log::Field> identity, Pacing pacing);

  Outage(const Outage&) = delete;
  Outage& operator=(const Outage&) = delete;

  // A failure for `cause`: fixed words, never a peer's text or a secret.
  // When no outage was on or the one on had another cause, logs WARN
  // `message` with the identity, `cause` and then `fields`, or holds that
  // line back while the pacing has no room; true when it changed the state.
  bool failed(std::string_view message, std::string_view cause,
              std::initializer_list<log::Field> fields = {});

  // The peer served: ends an outage with INFO `message`, the identity and
  // `fields` (or holds the line back, as above); true when it ended one.
  bool recovered(std::string_view message, std::initializer_list<log::Field> fields = {});

  // Whether an outage is on.
  bool down() const { return (state_.load(std::memory_order_relaxed) & ~kHeld) != kUp; }

  // The code of a cause as the state holds it: never kUp.
  static std::uint64_t code_of(std::string_view cause);

 private:
  static constexpr std::uint64_t kUp = 0;
  // Set beside the code in `state_` while changes are held back, so that
  // every report takes the slow road until their line is written. A code
  // never has it.
  static constexpr std::uint64_t kHeld = 1;

  bool report(std::uint64_t code, log::Level level, std::string_view message,
              const std::string_view* cause, std::initializer_list<log::Field> fields);
  void emit(log::Level level, std::string_view message, const std::string_view* cause,
            std::initializer_list<log::Field> fields, std::uint64_t held_back) const;

  std::string target_;
  std::vector<log::OwnedField> identity_;
  Pacing pacing_;
  // kUp or the code of the current cause, with kHeld while changes wait for
  // their line. Written only under `mutex_`; read by anyone.
  std::atomic<std::uint64_t> state_{kUp};
  // While changes are held: the instant (the clock's ticks) from which a
  // line may be written again.
  std::atomic<std::int64_t> room_at_{0};

  std::mutex mutex_;
  // Under `mutex_`: the state the last line said, the changes since then, and
  // the pacing's theoretical instant of the next line (one interval after
  // the last, never earlier than the line itself).
  std::uint64_t logged_ = kUp;
  std::uint64_t changes_ = 0;
  base::MonotonicInstant next_line_{};
};

}  // namespace qor::observability
