#pragma once
// Checked conversion of a received retention policy into the domain retention.

#include "control/messages/spec.hpp"
#include "core/error.hpp"
#include "core/lifecycle.hpp"

namespace qor::control::convert::lifecycle {

// Member `ttl_seconds` s gives Ttl(s), member `forever` true gives Forever; no
// member or `forever` false fails with "explicit retention policy required".
// The result then passes RetentionPolicy::validate, so Ttl(0) fails with
// "retention TTL must be positive".
[[nodiscard]] core::Result<core::lifecycle::RetentionPolicy> try_from(
    control::RetentionPolicy wire);

}  // namespace qor::control::convert::lifecycle
