#pragma once
// An operating-system style error: a kind that callers can branch on, and the
// display text people see ("No such file or directory (os error 2)"). The one
// I/O error of the tree: the process's file and limit work, the log writers
// and compressors (observability) report it alike.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace qor::process {

enum class IoErrorKind : std::uint8_t {
  NotFound,
  PermissionDenied,
  InvalidInput,
  InvalidData,
  TimedOut,
  BrokenPipe,
  Other,
};

class IoError {
 public:
  using Kind = IoErrorKind;
  IoError(IoErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  // From an errno value: the system's text followed by " (os error N)".
  static IoError from_errno(int err);
  static IoError invalid_input(std::string message) {
    return IoError(IoErrorKind::InvalidInput, std::move(message));
  }
  static IoError other(std::string message) {
    return IoError(IoErrorKind::Other, std::move(message));
  }
  static IoError timed_out(std::string message) {
    return IoError(IoErrorKind::TimedOut, std::move(message));
  }
  static IoError broken_pipe(std::string message) {
    return IoError(IoErrorKind::BrokenPipe, std::move(message));
  }

  IoErrorKind kind() const { return kind_; }
  const std::string& display() const { return message_; }

  bool operator==(const IoError&) const = default;

 private:
  IoErrorKind kind_;
  std::string message_;
};

// Reads a whole file into memory with blocking reads.
[[nodiscard]] std::expected<std::string, IoError> read_file(const std::string& path);

}  // namespace qor::process
