#pragma once
// One peer's outage as the operator reads it in the log. A failure that
// begins an outage logs one WARN with its cause, a change of cause while it
// lasts one more WARN, and the first success after it one INFO; every failure
// with the same cause and every success in between is silent, however many
// requests and loops meet them. The whole state is one atomic word, so any
// thread may report to it, and a success while the peer is up costs one
// relaxed load.
//
//   Outage outage("qor_apiserver_clients", {{"peer", "coordinator discovery"},
//                                           {"setting", "discovery.redis_url"}});
//   outage.failed("Coordinator discovery failed", "peer unreachable");  // WARN, once
//   outage.recovered("Coordinator discovery restored");                // INFO, once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "observability/log.hpp"

namespace qor::observability {

class Outage {
 public:
  // `target`: the log target of its events. `identity`: the fields that say
  // which peer this is (what it is to the operator, its address, the setting
  // that names it), copied, and written first on each of its events.
  Outage(std::string_view target, std::initializer_list<log::Field> identity);

  Outage(const Outage&) = delete;
  Outage& operator=(const Outage&) = delete;

  // A failure for `cause`: fixed words, never a peer's text or a secret.
  // Logs WARN `message` with the identity, `cause` and then `fields` when no
  // outage was on or the one on had another cause; true when it logged.
  bool failed(std::string_view message, std::string_view cause,
              std::initializer_list<log::Field> fields = {});

  // The peer served: ends an outage with INFO `message`, the identity and
  // `fields`; true when it logged.
  bool recovered(std::string_view message, std::initializer_list<log::Field> fields = {});

  // Whether an outage is on.
  bool down() const { return state_.load(std::memory_order_relaxed) != kUp; }

  // The code of a cause as the state holds it: never kUp.
  static std::uint64_t code_of(std::string_view cause);

 private:
  static constexpr std::uint64_t kUp = 0;

  void emit(log::Level level, std::string_view message, const std::string_view* cause,
            std::initializer_list<log::Field> fields) const;

  std::string target_;
  std::vector<log::OwnedField> identity_;
  // kUp, or the code of the cause last logged.
  std::atomic<std::uint64_t> state_{kUp};
};

}  // namespace qor::observability
