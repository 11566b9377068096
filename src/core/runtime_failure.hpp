#pragma once
// Why an environment's runtime failed: it ended, or never became ready.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/probe_failure.hpp"

namespace qor::core {

// The control protocol carries a member as its position + 1 (0 is not a member);
// JSON carries the member name exactly.
enum class RuntimeFailureReason : std::uint8_t {
  OomKilled,
  Exited,
  Missing,
  ProbeFailed,
  DeadlineExceeded,
};

// The JSON string of a reason: the member name ("OomKilled", ...).
std::string_view to_string(RuntimeFailureReason reason);

struct RuntimeFailure {
  // Present exactly when `reason` is ProbeFailed (the protocol conversion
  // enforces the pairing; the JSON reader does not).
  std::optional<probes::ProbeFailure> probe_failure;
  RuntimeFailureReason reason = RuntimeFailureReason::OomKilled;
  std::optional<std::int32_t> exit_code;
  std::string message;

  bool operator==(const RuntimeFailure&) const = default;
};

}  // namespace qor::core
