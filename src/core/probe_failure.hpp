#pragma once
// A failed readiness or health probe: part of the domain error vocabulary.

#include <cstdint>
#include <optional>
#include <string>

namespace qor::core::probes {

enum class ProbeFailureKind : std::uint8_t { ReadinessTimeout, HealthcheckFailed };

struct ProbeFailure {
  ProbeFailureKind kind = ProbeFailureKind::ReadinessTimeout;
  std::string message;
  std::uint32_t consecutive_failures = 0;
  std::optional<std::int32_t> exit_code;
  std::optional<std::uint16_t> http_status;

  bool operator==(const ProbeFailure&) const = default;

  // "ProbeFailure { kind: ..., message: \"...\", ... }"
  std::string diagnostic() const;
};

// The JSON and wire string of a kind ("readiness_timeout", "healthcheck_failed").
const char* to_string(ProbeFailureKind kind);
// The diagnostic name of a kind ("ReadinessTimeout", "HealthcheckFailed").
const char* diagnostic_name(ProbeFailureKind kind);

}  // namespace qor::core::probes
