#pragma once
// Error values of the observability module: a set-up error with a display text,
// and the I/O error the log writers and compressors report.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/detailed_error.hpp"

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

// A set-up failure: one of the fixed messages, or a passed-through error
// text. Its detail says what the message may not: the variable or folder
// concerned, with the message; the process shows it when it stops (the
// message alone when there is no detail; the message itself is dropped
// there).
using SetupError = base::DetailedError;

// A failure of the setting `subject` (a variable's name, a folder): the
// detail is the message, after the subject unless the message begins with it.
inline SetupError setting_error(std::string_view subject, std::string message) {
  std::string detail =
      message.starts_with(subject) ? message : std::string(subject) + ": " + message;
  return SetupError(std::move(message), std::move(detail));
}

}  // namespace qor::observability
