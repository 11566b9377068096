#pragma once
// Error values of the observability module: a set-up error with a display text,
// and the I/O error the log writers and compressors report.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qor::observability {

// An operating-system or library failure of file and thread work. `kind`
// distinguishes the cases callers act on; `display()` is the text people read.
class IoError {
 public:
  enum class Kind { NotFound, TimedOut, BrokenPipe, Other, Os };

  static IoError from_errno(int code);
  static IoError timed_out(std::string text) { return {Kind::TimedOut, 0, std::move(text)}; }
  static IoError broken_pipe(std::string text) { return {Kind::BrokenPipe, 0, std::move(text)}; }
  static IoError other(std::string text) { return {Kind::Other, 0, std::move(text)}; }

  Kind kind() const { return kind_; }
  // errno for Kind::Os and Kind::NotFound from the system, else 0.
  int code() const { return code_; }
  const std::string& display() const { return text_; }

 private:
  IoError(Kind kind, int code, std::string text)
      : kind_(kind), code_(code), text_(std::move(text)) {}
  Kind kind_;
  int code_;
  std::string text_;
};

// "No error" (nullopt) or one I/O error: the result of a flush or a shutdown.
using MaybeIoError = std::optional<IoError>;

// A set-up failure: one of the fixed messages, or a passed-through error text.
// `detail` says what the message may not: the variable or folder concerned,
// with the message; the process shows it when it stops (the message itself
// is dropped there).
class SetupError {
 public:
  explicit SetupError(std::string message) : message_(std::move(message)) {}
  SetupError(const IoError& io) : message_(io.display()) {}  // NOLINT: errors convert
  // A failure of the setting `subject` (a variable's name, a folder): the
  // detail is the message, after the subject unless the message begins with it.
  static SetupError about(std::string_view subject, std::string message) {
    SetupError error(std::move(message));
    error.detail_ = error.message_.starts_with(subject)
                        ? error.message_
                        : std::string(subject) + ": " + error.message_;
    return error;
  }
  const std::string& display() const { return message_; }
  // The message with its subject; the message alone when it has none.
  const std::string& detail() const { return detail_.empty() ? message_ : detail_; }

 private:
  std::string message_;
  std::string detail_;
};

}  // namespace qor::observability
