/*
 * Gives each account error two fixed texts: a sentence describing the failure and the bare
 * enumerator name. Both functions are plain switches without state, and the views they return
 * refer to string literals, so they stay valid for the whole run.
 */
#include "ingress/accounts/error.hpp"

namespace qor::ingress::accounts {

// The switch has no default label, which lets a compiler warn when a new enumerator is not
// handled.
std::string_view display(Error error) {
  switch (error) {
    case Error::Invalid:
      return "invalid login request";
    case Error::Unauthorized:
      return "business session is invalid or expired";
    case Error::InvalidOkwAccessToken:
      return "OKW access token is invalid, expired, or revoked";
    case Error::Forbidden:
      return "account is disabled or access is forbidden";
    case Error::AccountDisabled:
      return "account is disabled or deleted";
    case Error::AgreementRequired:
      return "registration agreement is required";
    case Error::Unavailable:
      return "identity provider or account service unavailable";
    case Error::Configuration:
      return "invalid account service configuration";
  }
  // Reached only by a value that matches no case, which is then described as a configuration
  // error.
  return "invalid account service configuration";
}

std::string_view name(Error error) {
  switch (error) {
    case Error::Invalid:
      return "Invalid";
    case Error::Unauthorized:
      return "Unauthorized";
    case Error::InvalidOkwAccessToken:
      return "InvalidOkwAccessToken";
    case Error::Forbidden:
      return "Forbidden";
    case Error::AccountDisabled:
      return "AccountDisabled";
    case Error::AgreementRequired:
      return "AgreementRequired";
    case Error::Unavailable:
      return "Unavailable";
    case Error::Configuration:
      return "Configuration";
  }
  // The same fallback as in display, so both texts agree for an unmatched value.
  return "Configuration";
}

}  // namespace qor::ingress::accounts
