/*
 * Tests a runtime id by rebuilding the expected prefix and parsing what follows it.
 */
#include "core/checkpoint.hpp"

#include <string>

namespace qor::core::checkpoint {

bool valid_runtime_id(std::string_view environment_id, std::uint64_t generation,
                      std::string_view runtime_id) {
  const std::string base = std::string(environment_id) + "-" + std::to_string(generation);
  if (runtime_id == base) return true;
  // Checking base first keeps substr in range. For env-a at 7, env-a-70 shares the base but leaves
  // "0", so it fails.
  if (!runtime_id.starts_with(base) || !runtime_id.substr(base.size()).starts_with("-r")) {
    return false;
  }
  const auto digits = runtime_id.substr(base.size() + 2);
  if (digits.empty()) return false;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because unsigned overflow would wrap silently.
    if (value > (UINT64_MAX - d) / 10) return false;  // does not fit 64 bits
    value = value * 10 + d;
  }
  return value > 0;
}

}  // namespace qor::core::checkpoint
