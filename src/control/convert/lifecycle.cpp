#include "control/convert/lifecycle.hpp"

#include <utility>
#include <variant>

namespace qor::control::convert::lifecycle {

core::Result<core::lifecycle::RetentionPolicy> try_from(control::RetentionPolicy wire) {
  using core::lifecycle::RetentionPolicy;
  const auto* ttl = std::get_if<control::RetentionPolicy::kTtlSeconds>(&wire.policy);
  const auto* forever = std::get_if<control::RetentionPolicy::kForever>(&wire.policy);
  if (!ttl && !(forever && *forever)) {
    return std::unexpected(core::Error::invalid("explicit retention policy required"));
  }
  auto out = ttl ? RetentionPolicy::ttl(*ttl) : RetentionPolicy::forever();
  if (auto valid = out.validate(); !valid) return std::unexpected(std::move(valid.error()));
  return out;
}

}  // namespace qor::control::convert::lifecycle
