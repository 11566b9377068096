#pragma once
// The status a create answers for an environment whose record failed with a
// stored runtime failure. Kept apart because it rests on the protocol layer's
// failure conversion and status writer.

#include <optional>

#include "apiserver/status.hpp"
#include "protocol/control.hpp"

namespace qor::apiserver::detail {

// An unreadable failure gives INVALID_ARGUMENT with the conversion's message; a
// deadline failure DEADLINE_EXCEEDED and a probe failure FAILED_PRECONDITION,
// both with the failure as typed details; any other failure nothing (the
// record then answers like a deleted one).
std::optional<Status> failed_record_status(const protocol::control::RuntimeFailure& failure);

}  // namespace qor::apiserver::detail
