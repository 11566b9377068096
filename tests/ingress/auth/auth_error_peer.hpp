#pragma once
// Builds IamValidationFailed, which the authenticator answers but nothing in
// the server builds.

#include <string>
#include <utility>

#include "ingress/auth/auth_error.hpp"

namespace qor::ingress::auth {

class AuthErrorPeer {
 public:
  static AuthError iam_validation_failed(std::string detail) {
    return AuthError(AuthError::Kind::IamValidationFailed, std::move(detail));
  }
};

}  // namespace qor::ingress::auth
