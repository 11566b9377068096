#pragma once
// The one error of every business-account operation: the account service, its
// store and its outbound providers. It carries no payload on purpose: causes
// (a database error, a provider's answer) are dropped when they are mapped to
// a kind, so nothing a peer said can leak into an answer or a log line.

#include <cstdint>
#include <expected>
#include <ostream>
#include <string_view>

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

}  // namespace qor::ingress::accounts
