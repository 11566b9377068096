#pragma once
// The open-file soft limit, raised at start-up for processes that hold many
// connections, and the memory the process may use.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "process/io_error.hpp"

namespace qor::process::resource {

inline constexpr std::uint64_t kDefaultNofileTarget = 65536;

// Reads QOR_NOFILE_SOFT_LIMIT (default 65536) and raises the soft limit of
// open file descriptors towards it, capped by the hard limit. Never lowers the
// limit. Returns the soft limit in force on return.
[[nodiscard]] std::expected<std::uint64_t, IoError> raise_nofile_soft_limit_from_env();

// The same with the variable's raw value given (nullopt: unset).
[[nodiscard]] std::expected<std::uint64_t, IoError> raise_nofile_soft_limit(
    std::optional<std::string_view> raw);

// The memory this process may use: the machine's physical memory, or less
// where its control group sets a lower limit (cgroup v2 memory.max or v1
// memory.limit_in_bytes).
std::uint64_t memory_available();

}  // namespace qor::process::resource
