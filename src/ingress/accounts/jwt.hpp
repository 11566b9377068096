#pragma once
// ID tokens of the firm account login: JWS compact tokens signed with RS256
// or PS256, checked against RSA keys from a JWK Set, with the standard claim
// checks and a 30-second leeway.

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ingress/accounts/error.hpp"

namespace qor::ingress::accounts::providers {

enum class Algorithm : std::uint8_t { RS256, PS256 };

struct JwtHeader {
  Algorithm alg = Algorithm::RS256;
  std::string kid;
};

// The header of a compact token: base64url JSON with "alg" RS256 or PS256
// and a "kid" string. Anything else is Unauthorized.
[[nodiscard]] Result<JwtHeader> decode_header(std::string_view token);

// An RSA public key usable for verification.
struct PkeyFree {
  void operator()(EVP_PKEY* key) const;
};
using PublicKey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// One usable entry of a JWK Set. Entries that are malformed or of a key type
// this login cannot read are left out of the set when it is read, so one
// foreign key in the provider's set does not make every login fail.
struct Jwk {
  std::optional<std::string> kid;
  std::string kty;  // "RSA", or another known type that gives no key here
  std::string n;    // RSA modulus, big-endian bytes
  std::string e;    // RSA exponent, big-endian bytes
};

// A JWK Set: an object whose "keys" is an array. nullopt when it is not one.
[[nodiscard]] std::optional<std::vector<Jwk>> read_jwk_set(const nlohmann::json& value);

// The first key with this kid; nullptr when there is none.
[[nodiscard]] const Jwk* find_key(const std::vector<Jwk>& keys, std::string_view kid);

// The RSA public key of a JWK; Unauthorized when it gives none.
[[nodiscard]] Result<PublicKey> verification_key(const Jwk& jwk);

// What a verified ID token tells about its user.
struct VerifiedIdentity {
  std::string subject;
  std::optional<std::string> display_name;  // cleaned; absent when unusable
};

inline constexpr std::int64_t kClockLeewaySeconds = 30;

// Verifies the signature with `key` and `alg`, then the claims: exp (with the
// leeway), nbf when present, iss equal to `issuer`, aud (a string or an array
// of strings) containing `client_id`, and a non-empty string sub. `now` is
// the wall clock in Unix seconds. Every failure is Unauthorized.
[[nodiscard]] Result<VerifiedIdentity> verify_claims(std::string_view token, EVP_PKEY* key,
                                                     Algorithm alg, std::string_view client_id,
                                                     std::string_view issuer, std::int64_t now);

// A display name without surrounding White_Space, kept when it is 1 to 512
// bytes and at most 128 characters without control or bidirectional
// formatting characters.
[[nodiscard]] std::optional<std::string> clean_display_name(std::string_view name);

}  // namespace qor::ingress::accounts::providers
