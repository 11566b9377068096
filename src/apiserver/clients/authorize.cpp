/*
 * Decides whether a caller may have an environment record, and turns that decision into a listing
 * filter. Completeness comes before ownership, so a defective record is DATA_LOSS even for an
 * administrator. PERMISSION_DENIED comes from the tenant mismatch alone, and is_visible relies on
 * that to turn the code into false.
 */
#include "apiserver/clients/authorize.hpp"

namespace qor::apiserver::clients {

StatusOr<void> authorize(const control::CallerContext& caller,
                         const std::optional<control::EnvironmentRecord>& record) {
  if (!record)
    return std::unexpected(make_status(StatusCode::DataLoss, "missing environment record"));
  if (!record->spec)
    return std::unexpected(make_status(StatusCode::DataLoss, "missing instance spec"));
  const auto& spec = *record->spec;
  const auto& assignment = record->assignment;
  // Generation 0 counts as no assignment.
  if (!assignment || assignment->environment_id != spec.id || assignment->generation == 0) {
    return std::unexpected(make_status(StatusCode::DataLoss, "invalid assignment"));
  }
  if (assignment->node_id.empty()) {
    return std::unexpected(make_status(StatusCode::DataLoss, "missing node identity"));
  }
  if (caller.administrator || caller.tenant_id == spec.tenant_id) return {};
  return std::unexpected(
      make_status(StatusCode::PermissionDenied, "environment belongs to another tenant"));
}

StatusOr<bool> is_visible(const control::GetEnvironmentResponse& entry,
                          const control::CallerContext& caller) {
  return is_visible(entry.record, caller);
}

StatusOr<bool> is_visible(const std::optional<control::EnvironmentRecord>& record,
                          const control::CallerContext& caller) {
  auto allowed = authorize(caller, record);
  if (allowed) return true;
  // A defective entry must surface as an error; returning false for it would drop it silently from
  // the listing.
  if (allowed.error().code == StatusCode::PermissionDenied) return false;
  return std::unexpected(std::move(allowed.error()));
}

}  // namespace qor::apiserver::clients
