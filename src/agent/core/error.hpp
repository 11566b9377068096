#pragma once
// The one error type of the agent side: seven kinds, six of which carry a
// message. Display text, JSON tree form, and the lenient text reader used on
// the error bodies of activator responses.

#include <fmt/core.h>

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "json/reader.hpp"

namespace qor::agent::error {

// Order matters: it is the index order of the kinds.
enum class Kind : std::uint8_t {
  Invalid,         // "invalid": the caller's input breaks a rule
  Unsupported,     // "unsupported": not available in this deployment
  NotFound,        // "not_found": the addressed record does not exist (no message)
  NotReady,        // "not_ready": exists but cannot serve yet
  Conflict,        // "conflict": contradicts the stored state
  Unavailable,     // "unavailable": a dependency failed; nothing was written
  OutcomeUnknown,  // "outcome_unknown": a write may have taken effect
};

class Error {
 public:
  // `NotFound` carries no message; any text passed with it is dropped.
  Error(Kind kind, std::string message);
  static Error not_found() { return Error(Kind::NotFound, {}); }

  Kind kind() const { return kind_; }
  // Empty for `NotFound` (which has no message at all).
  const std::string& message() const { return message_; }
  bool has_message() const { return kind_ != Kind::NotFound; }

  // `Kind("message")` with the message in quoted form; `NotFound` bare.
  std::string display() const;

  // {"kind": name, "message": text}; `NotFound` as {"kind": "not_found"}.
  nlohmann::json to_value() const;

  bool operator==(const Error&) const = default;

 private:
  Kind kind_;
  std::string message_;
};

// The kind's name as displayed ("Invalid", "NotFound", ...).
std::string_view kind_name(Kind kind);
// The kind's JSON name ("invalid", "not_found", ...).
std::string_view kind_json_name(Kind kind);

// Quoted form of a message: double quotes around it; \" \\ \t \r \n \0
// escapes; control, format, private-use, unassigned, line/paragraph/space
// separator characters (but the ordinary space) and grapheme extenders as
// \u{hex}; every other character unchanged.
std::string quote(std::string_view message);

// Reads the JSON form from text. Lenient where the error bodies of peers may
// differ: unknown keys are skipped, `message` may precede `kind`, and a
// two-element array (kind name, message) is accepted too.
[[nodiscard]] json::Result<Error> read_error(std::string_view text);

inline std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.display(); }

}  // namespace qor::agent::error

namespace qor::agent {
using Error = error::Error;
using ErrorKind = error::Kind;
}  // namespace qor::agent

// Formats as the display text, the form log events record.
template <>
struct fmt::formatter<qor::agent::error::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const qor::agent::error::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.display(), ctx);
  }
};
