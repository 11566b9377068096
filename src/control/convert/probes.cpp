#include "control/convert/probes.hpp"

#include <cstdint>
#include <limits>
#include <utility>

namespace qor::control::convert::probes {

core::Result<core::probes::ProbeFailure> try_from(control::ProbeFailure wire) {
  using core::probes::ProbeFailureKind;
  core::probes::ProbeFailure out;
  if (wire.kind == core::probes::to_string(ProbeFailureKind::ReadinessTimeout)) {
    out.kind = ProbeFailureKind::ReadinessTimeout;
  } else if (wire.kind == core::probes::to_string(ProbeFailureKind::HealthcheckFailed)) {
    out.kind = ProbeFailureKind::HealthcheckFailed;
  } else {
    return std::unexpected(core::Error::invalid("unknown probe failure kind"));
  }
  if (wire.http_status) {
    if (*wire.http_status > std::numeric_limits<std::uint16_t>::max()) {
      return std::unexpected(core::Error::invalid("invalid HTTP status"));
    }
    out.http_status = static_cast<std::uint16_t>(*wire.http_status);
  }
  out.message = std::move(wire.message);
  out.consecutive_failures = wire.consecutive_failures;
  out.exit_code = wire.exit_code;
  return out;
}

}  // namespace qor::control::convert::probes
