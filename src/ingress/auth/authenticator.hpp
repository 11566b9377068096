#pragma once
// Request authentication of the ingress: the caller's credential is taken
// from the "authorization" (Bearer) or "x-auth" header, verified by a
// pluggable CredentialVerifier (the coordinator connection checks it as a
// tenant API key), and turned into the caller's identity. The authenticator
// keeps no cache, makes no network call of its own and writes no log.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ingress/auth/auth_error.hpp"

namespace qor::ingress::auth {

// The caller of one request. The anonymous identity has an empty tenant and
// no expiry.
struct AuthenticatedIdentity {
  std::string tenant_id;
  std::optional<std::int64_t> expires_at;  // Unix seconds; absent: never expires
  bool operator==(const AuthenticatedIdentity&) const = default;
};

// Whether a request that presents no credential at all passes as anonymous.
// A credential that is present is verified under both.
enum class AuthPolicy : std::uint8_t { Optional, Required };

using AuthResult = std::expected<AuthenticatedIdentity, AuthError>;

// Checks a bearer credential. Called from many request tasks at once.
class CredentialVerifier {
 public:
  virtual ~CredentialVerifier() = default;
  // A short description for diagnostics (never the credential).
  virtual std::string describe() const = 0;
  // `token` is never empty and has no surrounding white space. Produces only
  // InvalidToken, ExpiredToken and IamUnavailable.
  virtual boost::asio::awaitable<AuthResult> verify(std::string token) = 0;
};

class IngressAuthenticator {
 public:
  static IngressAuthenticator with_verifier(std::shared_ptr<CredentialVerifier> verifier) {
    return IngressAuthenticator(std::move(verifier));
  }

  // The caller's identity. `attached` is an identity that an earlier step of
  // the same request established (null when none): it is re-checked for
  // expiry and tenant and the headers are not read. Otherwise the headers'
  // credential is verified; without one, Required fails with MissingToken
  // and Optional gives the anonymous identity. Nothing is changed.
  boost::asio::awaitable<AuthResult> authenticate_request_identity_with_policy(
      const boost::beast::http::fields& headers, const AuthenticatedIdentity* attached,
      AuthPolicy policy) const;

  // The same, giving only the tenant (empty for the anonymous identity).
  boost::asio::awaitable<std::expected<std::string, AuthError>> authenticate_request_with_policy(
      const boost::beast::http::fields& headers, const AuthenticatedIdentity* attached,
      AuthPolicy policy) const;

  const std::shared_ptr<CredentialVerifier>& verifier() const { return verifier_; }

 private:
  explicit IngressAuthenticator(std::shared_ptr<CredentialVerifier> verifier)
      : verifier_(std::move(verifier)) {}
  std::shared_ptr<CredentialVerifier> verifier_;
};

// The credential of a request: none, one token (from "authorization" and/or
// "x-auth", equal when both), or why the headers are unusable.
[[nodiscard]] std::expected<std::optional<std::string>, AuthError> request_token(
    const boost::beast::http::fields& headers);

// The token of an Authorization value: "Bearer" (any case), one space, and
// a non-empty token (trimmed).
[[nodiscard]] std::expected<std::string, AuthError> parse_bearer_token(std::string_view value);

// The re-check of an identity attached to the request, at `now` (Unix seconds).
[[nodiscard]] AuthResult check_attached_identity(const AuthenticatedIdentity& identity,
                                                 AuthPolicy policy, std::int64_t now);

// Wall-clock seconds since the Unix epoch; 0 before it.
std::int64_t now_unix_seconds();

}  // namespace qor::ingress::auth
