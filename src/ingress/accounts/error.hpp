#pragma once
// The one error of every business-account operation: the account service, its
// store and its outbound providers. It carries no payload on purpose: causes
// (a database error, a provider's answer) are dropped when they are mapped to
// a kind, so nothing a peer said can leak into an answer or a log line.

#include <cstdint>
#include <expected>
#include <ostream>
#include <string>
#include <string_view>

#include "base/detailed_error.hpp"

namespace qor::ingress::accounts {

// In this order; the order is part of the interface.
enum class Error : std::uint8_t {
  Invalid,
  Unauthorized,
  InvalidOkwAccessToken,
  Forbidden,
  AccountDisabled,
  AgreementRequired,
  Unavailable,
  Configuration,
};

// The fixed display text, e.g. "business session is invalid or expired".
std::string_view display(Error error);
// The debug form: the kind's name, e.g. "Unauthorized".
std::string_view name(Error error);

inline std::ostream& operator<<(std::ostream& os, Error error) { return os << name(error); }

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// The failure of connecting the account service at start-up: its kind, the
// kind's fixed text, and beside it what an operator needs to mend it (the
// variable or file concerned, the database's own message). Only the start-up
// of the process shows it; no answer to a peer carries it. Compares equal to
// its kind.
struct ConnectError : base::DetailedError {
  ConnectError(Error error, std::string about = {})  // NOLINT: kinds convert
      : DetailedError(std::string(accounts::display(error)), std::move(about)), kind(error) {}
  Error kind;
  friend bool operator==(const ConnectError& e, Error k) { return e.kind == k; }
  friend std::ostream& operator<<(std::ostream& os, const ConnectError& e) { return os << e.kind; }
};

template <class T>
using ConnectResult = std::expected<T, ConnectError>;

}  // namespace qor::ingress::accounts
