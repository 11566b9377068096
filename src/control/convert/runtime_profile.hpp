#pragma once
// Domain-to-wire conversion of a runtime profile. It moves every text and list,
// checks nothing (callers validate first) and cannot fail.

#include "control/messages/spec.hpp"
#include "core/runtime_profile.hpp"

namespace qor::control::convert::runtime_profile {

// `rootfs` and `bootstrap` are always present; `env` takes every entry.
control::RuntimeProfile to_wire(core::runtime_profile::RuntimeProfile domain);

}  // namespace qor::control::convert::runtime_profile
