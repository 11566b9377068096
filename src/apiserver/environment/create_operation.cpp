/*
 * Hashes create keys for the operation tables and builds the operation that a key's first request
 * leaves for its repeats.
 */
#include "apiserver/environment/create_operation.hpp"

#include <string_view>

namespace qor::apiserver::environment {

std::size_t CreateKeyHash::operator()(const CreateKey& key) const noexcept {
  const std::hash<std::string_view> hash;
  // Length-aware mixing, so ("ab", "c") and ("a", "bc") land apart.
  std::size_t seed = hash(key.tenant_id);
  seed ^= key.tenant_id.size() + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  // The shifts of seed make order count, so swapping the two ids normally changes the hash.
  seed ^= hash(key.request_id) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  return seed;
}

// The clock is read once and not kept.
CreateOperation::CreateOperation(control::EnvironmentSpec spec, Fingerprint fingerprint,
                                 base::Deadline deadline, base::MonotonicClock clock)
    : spec_(std::move(spec)),
      fingerprint_(fingerprint),
      created_at_(clock()),
      deadline_(deadline) {}

}  // namespace qor::apiserver::environment
