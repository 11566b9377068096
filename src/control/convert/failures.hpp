#pragma once
// Checked conversion of a received runtime failure into the domain runtime
// failure. A malformed failure from the control plane is refused here, so it
// reaches an API client as an error with the conversion's message and never as
// it came.

#include "control/messages/environment.hpp"
#include "core/error.hpp"
#include "core/runtime_failure.hpp"
#include "proto/box.hpp"

namespace qor::control::convert {

// Checks in this order: `reason` 1..5 ("invalid runtime failure reason"; a probe
// failure is then not looked at); a present probe failure converts (its error
// returned unchanged); a probe failure is present exactly for reason
// ProbeFailed ("runtime probe failure metadata does not match reason").
[[nodiscard]] core::Result<core::RuntimeFailure> try_from(control::RuntimeFailure wire);
// The same for the out-of-line form an environment record holds; the
// allocation is released on both outcomes. An empty box converts like the
// default message.
[[nodiscard]] core::Result<core::RuntimeFailure> try_from(proto::Box<control::RuntimeFailure> wire);

}  // namespace qor::control::convert
