#include "control/convert/failures.hpp"

#include <cstdint>
#include <optional>
#include <utility>

#include "control/convert/probes.hpp"

namespace qor::control::convert {

core::Result<core::RuntimeFailure> try_from(control::RuntimeFailure wire) {
  const auto reason = static_cast<std::int32_t>(wire.reason);
  if (reason < 1 || reason > 5) {
    return std::unexpected(core::Error::invalid("invalid runtime failure reason"));
  }
  core::RuntimeFailure out;
  out.reason = static_cast<core::RuntimeFailureReason>(reason - 1);
  if (wire.probe_failure) {
    auto probe = probes::try_from(std::move(*wire.probe_failure));
    if (!probe) return std::unexpected(std::move(probe.error()));
    out.probe_failure = std::move(*probe);
  }
  if (out.probe_failure.has_value() != (out.reason == core::RuntimeFailureReason::ProbeFailed)) {
    return std::unexpected(
        core::Error::invalid("runtime probe failure metadata does not match reason"));
  }
  out.exit_code = wire.exit_code;
  out.message = std::move(wire.message);
  return out;
}

core::Result<core::RuntimeFailure> try_from(proto::Box<control::RuntimeFailure> wire) {
  control::RuntimeFailure failure;
  if (wire) failure = std::move(*wire);
  wire.reset();
  return try_from(std::move(failure));
}

}  // namespace qor::control::convert
