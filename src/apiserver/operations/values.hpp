#pragma once
// The small pure parts of the lifecycle operations: reading the bounded
// numeric and snapshot-name arguments, comparing two argument bodies, the
// JSON view of a reusable snapshot, and the operation request id rule of the
// operation endpoints.

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "apiserver/common/status.hpp"
#include "control/messages/snapshot.hpp"

namespace qor::apiserver::operations {

// The longest operation wait a caller may ask for, and the default.
inline constexpr std::uint64_t kDefaultTimeoutSeconds = 300;
inline constexpr std::uint64_t kMaxTimeoutSeconds = 3600;

// Member `name` of `arguments` (looked up only in an object) as an unsigned
// number: absent, null or 0 give `fallback`; a non-negative whole number up to
// `maximum` is taken; anything else is INVALID_ARGUMENT "invalid <name>".
[[nodiscard]] StatusOr<std::uint64_t> number(const nlohmann::json& arguments, std::string_view name,
                                             std::uint64_t fallback, std::uint64_t maximum);

// Member "name": absent or the empty string give no name; a string is
// trimmed of Unicode white space. INVALID_ARGUMENT "invalid snapshot name"
// for a member that is not a string (null included), "snapshot name cannot be
// blank" for a non-empty string that trims to nothing.
[[nodiscard]] StatusOr<std::optional<std::string>> snapshot_name(const nlohmann::json& arguments);

// Deep equality of two argument bodies: objects as member sets, arrays in
// order, and numbers equal only within one class (non-negative integers,
// negative integers, floating point) and by value, so 1 and 1.0 differ.
bool same_arguments(const nlohmann::json& a, const nlohmann::json& b);

// {"names": [...], "snapshotId": id} of a snapshot the caller may see:
// DATA_LOSS "invalid snapshot metadata" without a template, "invalid snapshot
// identity" without an id or a template tenant, PERMISSION_DENIED "snapshot
// belongs to another tenant" for a caller of another tenant who is not an
// administrator.
[[nodiscard]] StatusOr<nlohmann::json> snapshot_value(const control::ReusableSnapshot& snapshot,
                                                      const control::CallerContext& caller);

// Whether `value` is "<operation>-" followed by 1 to 128 ASCII letters,
// digits, '-', '.' or '_', the first a letter or a digit.
bool operation_id(std::string_view value, std::string_view operation);

}  // namespace qor::apiserver::operations

namespace qor::apiserver::operations {

// The "pageSize" query value: absent gives 0; else an optional "+" and
// decimal digits up to 1000; anything else is INVALID_ARGUMENT "invalid page
// size".
[[nodiscard]] StatusOr<std::uint32_t> page_size(const std::map<std::string, std::string>& query);

}  // namespace qor::apiserver::operations
