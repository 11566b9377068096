#pragma once
// Wire lifecycle messages into the domain lifecycle model.

#include "core/error.hpp"
#include "core/lifecycle.hpp"
#include "protocol/control.hpp"

namespace qor::protocol::control {

// The retention of a pause: ttl_seconds n gives Ttl(n), forever true gives Forever;
// no member, or forever false, fails with Invalid "explicit retention policy
// required". The result then passes the domain rule, so ttl_seconds 0 fails with
// "retention TTL must be positive".
core::Result<core::lifecycle::RetentionPolicy> to_domain(const RetentionPolicy& retention);

}  // namespace qor::protocol::control
