#pragma once
// The result of the agent model's pure checks: nothing, or the first failing
// rule as one fixed English sentence. Callers carry the text as the message of
// their own error (normally an `Invalid` agent error).

#include <expected>
#include <string>

namespace qor::agent {

using Check = std::expected<void, std::string>;

inline Check fail(std::string message) { return std::unexpected(std::move(message)); }

}  // namespace qor::agent
