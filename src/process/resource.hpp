#pragma once
// The open-file soft limit, raised at start-up for processes that hold many
// connections, the memory the process may use, and how long a client may
// take nothing of an answer.

#include <chrono>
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

inline constexpr std::chrono::seconds kDefaultSendTimeout{60};
inline constexpr std::chrono::seconds kLongestSendTimeout{86400};

// Reads QOR_HTTP_SEND_TIMEOUT_SEC (default 60, 1 to 86400): how long every
// HTTP listener of the process lets a client take nothing of an answer
// before its connection is reset.
[[nodiscard]] std::expected<std::chrono::seconds, IoError> send_timeout_from_env();

// The same with the variable's raw value given (nullopt: unset).
[[nodiscard]] std::expected<std::chrono::seconds, IoError> send_timeout(
    std::optional<std::string_view> raw);

// The memory this process may use: the machine's physical memory, or less
// where its control group sets a lower limit (cgroup v2 memory.max or v1
// memory.limit_in_bytes).
std::uint64_t memory_available();

}  // namespace qor::process::resource
