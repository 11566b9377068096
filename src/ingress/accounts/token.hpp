#pragma once
// Business-session tokens as the rest of the system sees them: the owner of a
// valid session, the one-way form in which tokens are stored and compared,
// and the token of an agent-session request.

#include <boost/beast/http/fields.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "ingress/accounts/error.hpp"

namespace qor::ingress::accounts {

// The owner of a valid business session. Made only by the account store's
// session lookup; it never holds the token itself.
struct Principal {
  std::string tenant;
  std::string user_id;
  std::string token_digest;     // digest() of the session token
  std::int64_t expires_at = 0;  // Unix seconds, as stored with the session

  bool operator==(const Principal&) const = default;
};

// The lower-case hexadecimal SHA-256 of the text's bytes: always 64
// characters from 0-9a-f. Tokens are only ever stored and compared in this
// form.
[[nodiscard]] std::string digest(std::string_view text);

// The session token of an agent-session request: exactly one Authorization
// header of printable ASCII (tabs allowed), scheme "bearer" in any letter
// case, one space, and 1 to 512 bytes without white space; no x-auth header
// at all. Every failure is Unauthorized. The view points into `headers`.
[[nodiscard]] Result<std::string_view> bearer(const boost::beast::http::fields& headers);

// The longest token bearer() accepts.
inline constexpr std::size_t kMaxBearerToken = 512;

}  // namespace qor::ingress::accounts
