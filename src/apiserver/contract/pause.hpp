#pragma once
// Pause options of a create request (`pauseOptions`), the body of a pause
// operation, and the retention object both use.
//
// Retention: {"kind": "ttl", "ttlSeconds": N} (no other member) or
// {"kind": "forever"} (other members ignored); or the array forms ["ttl", N]
// and ["forever"].
//
// Pause and PauseRequest refuse keys that name none of their members. Pause
// does no range test of its own: the create translation validates its
// timeout and retention as part of the lifecycle policy.

#include <cstdint>
#include <optional>

#include "apiserver/contract/status.hpp"
#include "core/lifecycle.hpp"
#include "json/reader.hpp"
#include "nlohmann/json_fwd.hpp"

namespace qor::apiserver::contract {

inline constexpr std::uint64_t kDefaultRetentionSeconds = 90000;
inline constexpr std::uint64_t kDefaultPauseTimeoutSeconds = 300;

struct Pause {
  core::lifecycle::RetentionPolicy retention =
      core::lifecycle::RetentionPolicy::ttl(kDefaultRetentionSeconds);
  std::uint64_t timeout_seconds = kDefaultPauseTimeoutSeconds;
  core::lifecycle::CheckpointStorage storage = core::lifecycle::CheckpointStorage::Configured;
};

struct PauseRequest {
  std::optional<core::lifecycle::RetentionPolicy> retention;  // null: not given
  std::optional<std::uint64_t> timeout_seconds;               // null: not given
};

json::Status read_retention(json::Reader& r, core::lifecycle::RetentionPolicy& out);
json::Status read_json(json::Reader& r, Pause& out);
json::Status read_json(json::Reader& r, PauseRequest& out);

// The retention a pause operation asks for: the body's `retention`, else
// `fallback`; refused when the body is not a PauseRequest ("invalid pause
// request"), when a given `timeoutSeconds` is 0 or above 3600, or when the
// retention is a ttl of 0. The body is only read.
StatusOr<core::lifecycle::RetentionPolicy> pause_retention(
    const nlohmann::json& body, const core::lifecycle::RetentionPolicy& fallback);

}  // namespace qor::apiserver::contract
