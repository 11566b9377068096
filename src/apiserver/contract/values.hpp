#pragma once
// Small readers shared by the contract objects: whole JSON integers taken from
// an already parsed value, and enumerations that accept exactly their lower-case
// words as JSON strings (no other spelling, no object form, no null).

#include <cstdint>
#include <limits>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string_view>

#include "core/lifecycle.hpp"
#include "json/reader.hpp"

namespace qor::apiserver::contract::values {

// Memory and storage sizes are given in MiB.
inline constexpr std::uint64_t kMiB = 1048576;

// A JSON number written without fraction or exponent, from 0 through `max`.
std::optional<std::uint64_t> whole_unsigned(
    const nlohmann::json& value, std::uint64_t max = std::numeric_limits<std::uint64_t>::max());

// True for a JSON object without members.
bool empty_object(const nlohmann::json& value);

// "delete" or "pause".
json::Status read_idle_action(json::Reader& r, core::lifecycle::IdleAction& out);
// "configured", "local" or "shared".
json::Status read_checkpoint_storage(json::Reader& r, core::lifecycle::CheckpointStorage& out);

}  // namespace qor::apiserver::contract::values
