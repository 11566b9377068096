#pragma once
// The one ownership rule: an environment record handed to a caller, or acted on
// for one, must be complete and consistent and belong to the caller's tenant,
// unless the caller is an administrator.

#include <optional>

#include "apiserver/common/status.hpp"
#include "control/messages/caller.hpp"
#include "control/messages/environment.hpp"

namespace qor::apiserver::clients {

// Checks, first failure wins: a record (DATA_LOSS "missing environment
// record"), its spec ("missing instance spec"), an assignment for the spec's id
// with a non-zero generation ("invalid assignment"), a node id ("missing node
// identity"); then administrators pass and others need the spec's tenant
// (PERMISSION_DENIED "environment belongs to another tenant").
[[nodiscard]] StatusOr<void> authorize(const control::CallerContext& caller,
                                       const std::optional<control::EnvironmentRecord>& record);

// authorize as a listing filter: true when the caller may see the entry, false
// for another tenant's entry, the DATA_LOSS status for a defective entry.
[[nodiscard]] StatusOr<bool> is_visible(const control::GetEnvironmentResponse& entry,
                                        const control::CallerContext& caller);
// The same rule on a bare record, for callers that hold entries of another
// shape and should not copy them to ask.
[[nodiscard]] StatusOr<bool> is_visible(const std::optional<control::EnvironmentRecord>& record,
                                        const control::CallerContext& caller);

}  // namespace qor::apiserver::clients
