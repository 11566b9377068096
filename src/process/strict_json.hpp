#pragma once
// A strict JSON text reader for configuration files and small records: one
// value, nothing but JSON white space after it, no byte-order mark, valid
// UTF-8, a bounded nesting depth, and no object that repeats a key (the
// lenient DOM parser would silently keep the last one).

#include <cstddef>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace qor::process {

inline constexpr std::size_t kDefaultJsonDepth = 128;

// Returns the value, or a short reason (never shown to clients by callers that
// promise a fixed message).
std::expected<nlohmann::json, std::string> parse_strict_json(
    std::string_view text, std::size_t max_depth = kDefaultJsonDepth);

}  // namespace qor::process
