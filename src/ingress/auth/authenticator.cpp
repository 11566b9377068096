/*
 * Turns a request's headers, or an identity attached to it earlier, into an authenticated identity
 * or an AuthError. Without an attached identity, control runs from request_token, which reads both
 * headers through single_value and settles on at most one token, to the verifier, the only step
 * here that can suspend. An attached identity skips the headers and the verifier and is only
 * checked against the clock and the policy. The functions share no mutable state, and each failure
 * travels back as a value that display and http_status turn into text and a status code.
 */
#include "ingress/auth/authenticator.hpp"

#include <fmt/format.h>

#include <chrono>

#include "base/ascii.hpp"
#include "core/unicode.hpp"

namespace qor::ingress::auth {
namespace {

namespace http = boost::beast::http;

// The single value of a header, or why it is unusable; nullopt when absent.
std::expected<std::optional<std::string_view>, AuthError> single_value(
    const http::fields& headers, std::string_view name, std::string_view display_name) {
  auto range = headers.equal_range(name);
  if (range.first == range.second) return std::nullopt;
  // A repeated header is refused even when its values are equal, since they are not compared. The
  // empty check above must come first: std::next needs an element to step from.
  if (std::next(range.first) != range.second) {
    return std::unexpected(AuthError::ambiguous(fmt::format("multiple {} headers", display_name)));
  }
  const auto v = range.first->value();
  const std::string_view value(v.data(), v.size());
  if (!base::visible_ascii(value)) {
    return std::unexpected(
        AuthError::invalid_token(fmt::format("{} is not valid ASCII", display_name)));
  }
  // The view points into `headers`, so it holds only while the fields stay alive and unchanged.
  return value;
}

}  // namespace

std::string AuthError::display() const {
  switch (kind_) {
    case Kind::MissingToken:
      return "missing bearer token";
    case Kind::AmbiguousCredentials:
      return "ambiguous credentials: " + detail_;
    case Kind::InvalidToken:
      return "invalid bearer token: " + detail_;
    case Kind::ExpiredToken:
      return "bearer token is expired";
    case Kind::IamValidationFailed:
      return "IAM validation failed: " + detail_;
    case Kind::IamUnavailable:
      return "IAM service is unavailable: " + detail_;
  }
  return {};
}

unsigned AuthError::http_status() const {
  switch (kind_) {
    case Kind::AmbiguousCredentials:
      return 400;
    case Kind::IamUnavailable:
      return 503;
    // Missing, invalid and expired tokens and IamValidationFailed all land here; a new Kind would
    // too unless it gets its own case.
    default:
      return 401;
  }
}

std::expected<std::string, AuthError> parse_bearer_token(std::string_view value) {
  const auto space = value.find(' ');
  if (space == std::string_view::npos) {
    return std::unexpected(AuthError::invalid_token("Authorization must use Bearer scheme"));
  }
  const std::string_view scheme = value.substr(0, space);
  // Splitting at the first space and trimming the rest lets "Bearer  abc", with two spaces, still
  // give "abc".
  const std::string_view token = core::unicode::trim(value.substr(space + 1));
  if (!base::ascii_iequals(scheme, "Bearer") || token.empty()) {
    return std::unexpected(
        AuthError::invalid_token("Authorization must contain a non-empty Bearer token"));
  }
  return std::string(token);
}

std::expected<std::optional<std::string>, AuthError> request_token(const http::fields& headers) {
  std::optional<std::string> bearer;
  auto authorization = single_value(headers, "authorization", "Authorization");
  if (!authorization) return std::unexpected(std::move(authorization.error()));
  if (*authorization) {
    // A malformed Authorization ends the request here, even when X-Auth holds a usable token.
    auto token = parse_bearer_token(**authorization);
    if (!token) return std::unexpected(std::move(token.error()));
    bearer = std::move(*token);
  }
  auto x_auth = single_value(headers, "x-auth", "X-Auth");
  if (!x_auth) return std::unexpected(std::move(x_auth.error()));
  if (*x_auth) {
    const std::string_view token = core::unicode::trim(**x_auth);
    if (token.empty()) return std::unexpected(AuthError::invalid_token("X-Auth token is empty"));
    // Compared after both are trimmed, so "Bearer abc" beside an X-Auth of "abc" counts as one
    // credential.
    if (bearer && *bearer != token) {
      return std::unexpected(
          AuthError::ambiguous("Authorization and X-Auth contain different tokens"));
    }
    if (!bearer) bearer = std::string(token);
  }
  return bearer;
}

AuthResult check_attached_identity(const AuthenticatedIdentity& identity, AuthPolicy policy,
                                   std::int64_t now) {
  // The expiry second itself still passes: with expires_at 100, now 100 is accepted and 101
  // refused. Expiry is tested before the tenant, so an expired identity without a tenant reports
  // ExpiredToken.
  if (identity.expires_at && now > *identity.expires_at) {
    return std::unexpected(AuthError::expired_token());
  }
  if (policy == AuthPolicy::Required && identity.tenant_id.empty()) {
    return std::unexpected(AuthError::missing_token());
  }
  return identity;
}

std::int64_t now_unix_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

// `headers` and `attached` are held by reference and pointer, and the coroutine starts only when
// awaited, so the caller must keep both alive until then.
boost::asio::awaitable<AuthResult> IngressAuthenticator::authenticate_request_identity_with_policy(
    const http::fields& headers, const AuthenticatedIdentity* attached, AuthPolicy policy) const {
  if (attached != nullptr) {
    AuthResult checked = check_attached_identity(*attached, policy, now_unix_seconds());
    co_return checked;
  }
  auto token = request_token(headers);
  if (!token) {
    AuthResult refused = std::unexpected(std::move(token.error()));
    co_return refused;
  }
  if (!*token) {
    AuthResult anonymous = AuthenticatedIdentity();
    if (policy == AuthPolicy::Required) anonymous = std::unexpected(AuthError::missing_token());
    co_return anonymous;
  }
  // request_token never yields an empty string, which keeps the verifier's precondition. The
  // policy plays no part from here: a bad token fails under Optional too.
  AuthResult verified = co_await verifier_->verify(std::move(**token));
  co_return verified;
}

boost::asio::awaitable<std::expected<std::string, AuthError>>
IngressAuthenticator::authenticate_request_with_policy(const http::fields& headers,
                                                       const AuthenticatedIdentity* attached,
                                                       AuthPolicy policy) const {
  AuthResult identity =
      co_await authenticate_request_identity_with_policy(headers, attached, policy);
  // Both arms name the full expected type because the conditional operator needs a common one. The
  // expiry is dropped here.
  std::expected<std::string, AuthError> tenant =
      identity ? std::expected<std::string, AuthError>(std::move(identity->tenant_id))
               : std::expected<std::string, AuthError>(std::unexpect, std::move(identity.error()));
  co_return tenant;
}

}  // namespace qor::ingress::auth
