#pragma once
// Error values of the observability module: a set-up error with a display text,
// and the I/O error the log writers and compressors report (the process's
// one I/O error type).

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/detailed_error.hpp"
#include "process/io_error.hpp"

namespace qor::observability {

// An operating-system or library failure of file and thread work.
using ::qor::process::IoError;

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
