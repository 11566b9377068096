/*
 * Turns the wire retention choice into a domain policy, passing either form through the domain's
 * own validation before returning it.
 */
#include "protocol/lifecycle_conversion.hpp"

namespace qor::protocol::control {

namespace {
// A failed validation keeps its own error, so the caller gets the domain's message.
core::Result<core::lifecycle::RetentionPolicy> checked(core::lifecycle::RetentionPolicy p) {
  if (auto valid = p.validate(); !valid) return std::unexpected(valid.error());
  return p;
}
}  // namespace

core::Result<core::lifecycle::RetentionPolicy> to_domain(const RetentionPolicy& retention) {
  using Domain = core::lifecycle::RetentionPolicy;
  if (const auto* ttl = std::get_if<RetentionPolicy::kTtlSeconds>(&retention.policy)) {
    return checked(Domain::ttl(*ttl));
  }
  // Both presence and value count: a forever of false falls through to the error.
  if (const auto* forever = std::get_if<RetentionPolicy::kForever>(&retention.policy);
      forever && *forever) {
    return checked(Domain::forever());
  }
  return std::unexpected(core::Error::invalid("explicit retention policy required"));
}

}  // namespace qor::protocol::control
