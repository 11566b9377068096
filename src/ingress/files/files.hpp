#pragma once
// Reading, inspecting and writing files of one tenant's environment through
// the exec daemon inside it. A `Files` belongs to one request: the first
// exchange authorizes (tenant, environment) through the environment
// directory and resolves and prepares the route of the exec daemon's port
// (waking a dormant environment); that outcome, failure included, stays
// with the handle. Every exchange sends one HTTP/1.1 request and reads the
// whole answer, bounded by a limit, under the handle's deadline, and is
// abandoned as soon as the environment's route changes (Revoked, for good).
//
// The handle keeps the exec-daemon connection (and the relay stream under
// it) of an exchange that ended cleanly, and the next request that is safe
// to repeat (a GET, a metadata request) goes over it: the reads of one
// download share one relay stream instead of opening one each. A kept
// connection found ended before any answer came is replaced once by a fresh
// one. Writes always take a fresh connection. When the handle goes, its kept
// connections end with END_STREAM both ways; only an abandoned exchange
// (deadline, route change) resets its stream.
//
//   auto files = Files::make(services::file_ingress(upstream), deadline, tenant, environment);
//   if (!files) return error(files.error());
//   auto bytes = co_await files->read_file("/work/notes.txt", 65536);
//   auto info = co_await files->metadata("/work/notes.txt");
//   auto written = co_await files->write_file("/work/out.bin", content);
//
// Copies of a `Files` share one admission; reads on them may run
// concurrently, from any thread. Nothing is spawned: each exchange runs in
// its caller's task.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ingress/files/execd_ingress.hpp"
#include "ingress/files/read_error.hpp"

namespace qor::ingress::files {

// Largest answer any exchange reads, and the largest `read_file` limit.
inline constexpr std::size_t kMaxExecdAnswer = 65536;

// The normalised absolute form of an environment file path: it must be
// non-empty, start with "/", hold no 0x00 byte and no ".." segment (else
// InvalidPath); empty and "." segments are dropped. "/a//./b/" gives "/a/b",
// "/" and "//." give "/", "/.../x" stays.
[[nodiscard]] std::expected<std::string, ReadError> absolute_path(std::string_view path);

// A byte range of a file: first and last byte offsets (inclusive) and the
// file's total size. Not checked here: the caller does.
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::uint64_t total = 0;
  bool operator==(const ByteRange&) const = default;
};

struct FileMetadata {
  // A regular file (not a directory or a symbolic link).
  bool regular_file = false;
  std::uint64_t size = 0;
  bool operator==(const FileMetadata&) const = default;
};

class Files {
 public:
  using Clock = std::chrono::steady_clock;

  // Identity when the tenant or environment id is blank. No I/O.
  [[nodiscard]] static std::expected<Files, ReadError> make(
      std::shared_ptr<const ExecdIngress> ingress, Clock::time_point deadline,
      std::string tenant_id, std::string environment_id);

  // The one exchange with the exec daemon: `method` and `target` (path and
  // query) with `body`, and "range: bytes=first-last" when `range` is given.
  // The whole answer body (at most `limit` bytes) of a 200 (unranged) or a
  // 206 whose "content-range" is exactly "bytes first-last/total" (ranged).
  // Errors: Timeout (deadline), Runtime (no exec daemon access), the
  // directory's error, Route, NotFound (another tenant's route, or 404),
  // Revoked, Protocol (any other status, transport or framing failure, an
  // oversize ranged answer), TooLarge (an unranged answer over `limit`).
  boost::asio::awaitable<std::expected<std::string, ReadError>> read(std::string method,
                                                                     std::string target,
                                                                     std::string body,
                                                                     std::optional<ByteRange> range,
                                                                     std::size_t limit) const;

  // The whole file at `path`: InvalidLimit unless 1 <= limit <= 65536,
  // InvalidPath, or read's errors (TooLarge for a larger file).
  boost::asio::awaitable<std::expected<std::string, ReadError>> read_file(std::string path,
                                                                          std::size_t limit) const;

  // Whether `path` is a regular file, and its size. An answer that is not
  // {"error":null,"type":"file"|"symlink"|"dir","size":<unsigned>} is
  // Protocol.
  boost::asio::awaitable<std::expected<FileMetadata, ReadError>> metadata(std::string path) const;

  // Stores `content` whole at `path` with the exec daemon's two-step upload
  // (upload under a fresh id, then commit); the bytes are sent from the
  // caller's buffer, which must stay until this completes. The number of
  // bytes written,
  // always content.size() on success. InvalidPath before any request; an
  // answer that contradicts the request (path, offset, size, committed) is
  // Protocol, and a refused upload is never committed.
  boost::asio::awaitable<std::expected<std::uint64_t, ReadError>> write_file(
      std::string path, std::string_view content) const;

  const std::string& tenant_id() const;
  const std::string& environment_id() const;
  Clock::time_point deadline() const;

  struct State;

 private:
  // `read` with the request marked safe to repeat (or not): only such a
  // request goes over a kept connection and is sent again when that
  // connection turns out to have ended before any answer. `body` must stay
  // until it completes.
  boost::asio::awaitable<std::expected<std::string, ReadError>> read_as(
      std::string method, std::string target, std::string_view body, std::optional<ByteRange> range,
      std::size_t limit, bool repeatable) const;

  explicit Files(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace qor::ingress::files
