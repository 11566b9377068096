#pragma once
// Checked conversion of a received probe failure into the domain probe failure.

#include "control/messages/environment.hpp"
#include "core/error.hpp"
#include "core/probe_failure.hpp"

namespace qor::control::convert::probes {

// Checks in this order: `kind` is exactly "readiness_timeout" or
// "healthcheck_failed" (no trimming, no case folding), else "unknown probe
// failure kind"; a present `http_status` above 65535, "invalid HTTP status".
// Everything else is carried over unchanged, presence included.
[[nodiscard]] core::Result<core::probes::ProbeFailure> try_from(control::ProbeFailure wire);

}  // namespace qor::control::convert::probes
