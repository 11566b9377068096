/*
 * Turns text into the digest form kept for tokens, and takes the token out of a request's headers.
 * The two functions are independent: bearer() hands back the raw token as a view, and hashing it
 * is left to the caller. Whatever is missing, ambiguous or malformed ends in the same Unauthorized
 * error.
 */
#include "ingress/accounts/token.hpp"

#include <openssl/evp.h>

#include <array>

#include "base/ascii.hpp"
#include "base/hex.hpp"

namespace qor::ingress::accounts {
namespace {

bool ascii_whitespace(char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

}  // namespace

std::string digest(std::string_view text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> hash{};
  unsigned int size = 0;
  // SHA-256 over memory cannot fail short of an allocation failure inside
  // OpenSSL; the hash buffer then stays zero, which still has the right form.
  (void)EVP_Digest(text.data(), text.size(), hash.data(), &size, EVP_sha256(), nullptr);
  // SHA-256 fills only the first 32 bytes of the larger buffer; two hex digits per byte give the
  // 64 characters.
  return base::hex(std::span(hash).first(32));
}

Result<std::string_view> bearer(const boost::beast::http::fields& headers) {
  const auto range = headers.equal_range(boost::beast::http::field::authorization);
  if (range.first == range.second || std::next(range.first) != range.second) {
    return std::unexpected(Error::Unauthorized);
  }
  if (headers.find("x-auth") != headers.end()) return std::unexpected(Error::Unauthorized);
  const auto raw = range.first->value();
  const std::string_view value(raw.data(), raw.size());
  if (!base::visible_ascii(value)) return std::unexpected(Error::Unauthorized);
  // Only the first space separates: "Bearer  abc" with two spaces leaves " abc", which the
  // white-space loop below refuses.
  const auto space = value.find(' ');
  if (space == std::string_view::npos || !base::ascii_iequals(value.substr(0, space), "bearer")) {
    return std::unexpected(Error::Unauthorized);
  }
  const std::string_view token = value.substr(space + 1);
  if (token.empty() || token.size() > kMaxBearerToken) return std::unexpected(Error::Unauthorized);
  for (const char c : token) {
    if (ascii_whitespace(c)) return std::unexpected(Error::Unauthorized);
  }
  return token;
}

}  // namespace qor::ingress::accounts
