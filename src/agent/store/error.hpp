#pragma once
// The failure of a record store operation: one of five kinds, each with a
// fixed, user-facing message.

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include "agent/core/error.hpp"

namespace qor::agent::store {

class Error {
 public:
  // Tag order is part of the contract.
  enum class Kind : std::uint8_t {
    Invalid,         // a key, transaction, value or argument is not acceptable
    Conflict,        // the stored state does not allow the requested change
    Corrupt,         // stored data or a store reply cannot be decoded
    Unavailable,     // the store could not be reached, or a read failed or timed out
    OutcomeUnknown,  // a write may or may not have been applied: read again before retrying
  };

  Error(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  static Error invalid(std::string m) { return {Kind::Invalid, std::move(m)}; }
  static Error conflict(std::string m) { return {Kind::Conflict, std::move(m)}; }
  static Error corrupt(std::string m) { return {Kind::Corrupt, std::move(m)}; }
  static Error unavailable(std::string m) { return {Kind::Unavailable, std::move(m)}; }
  static Error outcome_unknown(std::string m) { return {Kind::OutcomeUnknown, std::move(m)}; }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // "Conflict: binding changed" (for logs and test output).
  std::string display() const;

  bool operator==(const Error&) const = default;

 private:
  Kind kind_;
  std::string message_;
};

// The agent error of a store error: the same kind and message, except that
// Corrupt becomes Unavailable "invalid stored Agent state" (stored details are
// not shown to agent callers).
agent::Error to_agent_error(const Error& error);

template <class T>
using Result = std::expected<T, Error>;

}  // namespace qor::agent::store
