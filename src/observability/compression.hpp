#pragma once
// gzip compression of rotated log files on one thread per log file. Rotations
// end as "{path}.1.gz" (newest) .. "{path}.{max files}.gz" (oldest); at start
// the rotations an earlier run left uncompressed are queued first.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "observability/error.hpp"

namespace qor::observability::logging {

namespace detail {
struct CompressionShared;
struct CompressionSenders;
}  // namespace detail
struct CompressionStart;
[[nodiscard]] std::expected<CompressionStart, IoError> start_compression(
    const std::filesystem::path& log_path, std::uint64_t max_files);

// Producer end of the compression jobs of one log; copies share the channel.
// When the last copy is gone the thread compresses what is queued and ends.
class CompressionSender {
 public:
  // False when the compression thread has ended.
  bool send(std::filesystem::path source) const;

 private:
  friend std::expected<CompressionStart, IoError> start_compression(const std::filesystem::path&,
                                                                    std::uint64_t);
  std::shared_ptr<detail::CompressionSenders> senders_;
};

// Owns the compression thread; shutting it down processes the queued jobs
// and waits at most five seconds for that. A thread that already ended
// because its last sender was gone is joined and its outcome reported.
class CompressionGuard {
 public:
  CompressionGuard() = default;
  CompressionGuard(CompressionGuard&&) noexcept;
  CompressionGuard& operator=(CompressionGuard&&) noexcept;
  ~CompressionGuard();

  [[nodiscard]] MaybeIoError shutdown();

 private:
  friend std::expected<CompressionStart, IoError> start_compression(const std::filesystem::path&,
                                                                    std::uint64_t);
  std::shared_ptr<detail::CompressionShared> shared_;
};

struct CompressionStart {
  CompressionSender sender;
  CompressionGuard guard;
};

// Scans for leftover rotations of `log_path`, starts the thread
// "log-compress-{name}" and queues what the scan found, oldest first.
[[nodiscard]] std::expected<CompressionStart, IoError> start_compression(
    const std::filesystem::path& log_path, std::uint64_t max_files);

// Compresses `source` into "{path}.1.gz", shifting older ones up and deleting
// what passes `max_files`, then deletes `source`.
[[nodiscard]] MaybeIoError compress_rotation(const std::filesystem::path& log_path,
                                             const std::filesystem::path& source,
                                             std::uint64_t max_files, std::uint64_t seq);

std::filesystem::path compressed_rotated_path(const std::filesystem::path& log_path);

// The leftovers of an earlier run in the order they are compressed: numbered
// rotations highest first, then "{name}.rotate.*" candidates oldest first.
[[nodiscard]] std::expected<std::vector<std::filesystem::path>, IoError> recovery_scan(
    const std::filesystem::path& log_path);

// The last path component when it is UTF-8, otherwise "data-plane".
std::string log_display_name(const std::filesystem::path& log_path);

}  // namespace qor::observability::logging
