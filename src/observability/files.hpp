#pragma once
// File helpers shared by the log writer and the compressor (internal).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "observability/error.hpp"

namespace qor::observability::logging::detail {

// Writes one line to standard error in a single write call.
void stderr_line(std::string_view line);

// "{path}{suffix}" as a path.
std::filesystem::path with_suffix(const std::filesystem::path& path, std::string_view suffix);

// Deletes "{path}.{max}{ext}" and renames "{path}.{n-1}{ext}" to
// "{path}.{n}{ext}" for n from max down to 2; a missing file is skipped, any
// other failure ends the walk with its error.
[[nodiscard]] MaybeIoError shift_numbered(const std::filesystem::path& path, std::string_view ext,
                                          std::uint64_t max);

[[nodiscard]] MaybeIoError remove_file(const std::filesystem::path& path, bool ignore_missing);
[[nodiscard]] MaybeIoError rename_file(const std::filesystem::path& from,
                                       const std::filesystem::path& to, bool ignore_missing);

// The end of a worker thread's shutdown: waits at most five seconds for its
// answer, then joins it (reporting what `failure`, asked once the thread is
// joined, says when it failed unexpectedly) or, on timeout, leaves it
// running with `timeout_text`.
[[nodiscard]] MaybeIoError await_worker(std::thread& thread, std::future<MaybeIoError>& answer,
                                        const std::function<std::optional<std::string>()>& failure,
                                        std::string_view timeout_text);

// Names a thread (Linux keeps the first 15 bytes). Named by the starting
// side, so the name is in place when the start returns.
void set_thread_name(std::thread& thread, std::string_view name);

}  // namespace qor::observability::logging::detail
