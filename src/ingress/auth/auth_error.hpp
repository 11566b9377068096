#pragma once
// Why a request's credential was refused. Apart from the authenticator, so
// that code which only passes the error on or answers it needs neither
// coroutines nor HTTP headers.

#include <cstdint>
#include <string>
#include <utility>

namespace qor::ingress::auth {

class AuthError {
 public:
  // In declaration order; callers answer 401, 400, 401, 401, 401, 503.
  enum class Kind : std::uint8_t {
    MissingToken,
    AmbiguousCredentials,
    InvalidToken,
    ExpiredToken,
    IamValidationFailed,
    IamUnavailable,
  };

  static AuthError missing_token() { return AuthError(Kind::MissingToken, {}); }
  static AuthError ambiguous(std::string detail) {
    return AuthError(Kind::AmbiguousCredentials, std::move(detail));
  }
  static AuthError invalid_token(std::string detail) {
    return AuthError(Kind::InvalidToken, std::move(detail));
  }
  static AuthError expired_token() { return AuthError(Kind::ExpiredToken, {}); }
  static AuthError iam_unavailable(std::string detail) {
    return AuthError(Kind::IamUnavailable, std::move(detail));
  }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  // "missing bearer token", "invalid bearer token: {detail}", ...
  std::string display() const;
  // The HTTP status callers answer this error with.
  unsigned http_status() const;

  bool operator==(const AuthError&) const = default;

 private:
  AuthError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;

  // The authenticator answers IamValidationFailed but nothing here builds it;
  // tests build it through tests/ingress/auth/auth_error_peer.hpp.
  friend class AuthErrorPeer;
};

}  // namespace qor::ingress::auth
