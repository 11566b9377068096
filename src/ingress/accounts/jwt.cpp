#include "ingress/accounts/jwt.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "core/unicode.hpp"
#include "json/reader.hpp"

namespace qor::ingress::accounts::providers {
namespace {

struct BnFree {
  void operator()(BIGNUM* bn) const { BN_free(bn); }
};
struct BldFree {
  void operator()(OSSL_PARAM_BLD* bld) const { OSSL_PARAM_BLD_free(bld); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* params) const { OSSL_PARAM_free(params); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// A JSON document from outside, bounded in depth before anything walks it.
std::optional<nlohmann::json> parse_json(std::string_view text) {
  auto value = json::parse<nlohmann::json>(text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

std::optional<std::string> string_member(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// An integral NumericDate; fractions and other types do not count.
std::optional<std::int64_t> integer_member(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    return v > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(v);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

bool forbidden_in_name(char32_t c) {
  return core::unicode::is_control(c) || c == 0x061C || c == 0x200E || c == 0x200F ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

void PkeyFree::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

Result<JwtHeader> decode_header(std::string_view token) {
  const auto dot = token.find('.');
  if (dot == std::string_view::npos) return std::unexpected(Error::Unauthorized);
  const auto bytes = base::base64url_decode(token.substr(0, dot));
  if (!bytes) return std::unexpected(Error::Unauthorized);
  const auto header = parse_json(*bytes);
  if (!header || !header->is_object()) return std::unexpected(Error::Unauthorized);
  const auto alg = string_member(*header, "alg");
  JwtHeader out;
  if (alg == "RS256") {
    out.alg = Algorithm::RS256;
  } else if (alg == "PS256") {
    out.alg = Algorithm::PS256;
  } else {
    return std::unexpected(Error::Unauthorized);
  }
  auto kid = string_member(*header, "kid");
  if (!kid) return std::unexpected(Error::Unauthorized);
  out.kid = std::move(*kid);
  return out;
}

std::optional<std::vector<Jwk>> read_jwk_set(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  auto keys = value.find("keys");
  if (keys == value.end() || !keys->is_array()) return std::nullopt;
  std::vector<Jwk> out;
  for (const auto& entry : *keys) {
    if (!entry.is_object()) continue;
    auto kty = string_member(entry, "kty");
    if (!kty) continue;
    Jwk jwk;
    if (auto kid = entry.find("kid"); kid != entry.end()) {
      if (!kid->is_string()) continue;
      jwk.kid = kid->get<std::string>();
    }
    if (*kty == "RSA") {
      auto n = string_member(entry, "n");
      auto e = string_member(entry, "e");
      if (!n || !e) continue;
      auto n_bytes = base::base64url_decode(*n);
      auto e_bytes = base::base64url_decode(*e);
      if (!n_bytes || !e_bytes || n_bytes->empty() || e_bytes->empty()) continue;
      jwk.n = std::move(*n_bytes);
      jwk.e = std::move(*e_bytes);
    } else if (*kty != "EC" && *kty != "oct" && *kty != "OKP") {
      continue;
    }
    jwk.kty = std::move(*kty);
    out.push_back(std::move(jwk));
  }
  return out;
}

const Jwk* find_key(const std::vector<Jwk>& keys, std::string_view kid) {
  for (const auto& key : keys) {
    if (key.kid && *key.kid == kid) return &key;
  }
  return nullptr;
}

Result<PublicKey> verification_key(const Jwk& jwk) {
  if (jwk.kty != "RSA") return std::unexpected(Error::Unauthorized);
  std::unique_ptr<BIGNUM, BnFree> n(BN_bin2bn(reinterpret_cast<const unsigned char*>(jwk.n.data()),
                                              static_cast<int>(jwk.n.size()), nullptr));
  std::unique_ptr<BIGNUM, BnFree> e(BN_bin2bn(reinterpret_cast<const unsigned char*>(jwk.e.data()),
                                              static_cast<int>(jwk.e.size()), nullptr));
  std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
  if (!n || !e || !bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
    return std::unexpected(Error::Unauthorized);
  }
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(
      EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1 ||
      key == nullptr) {
    return std::unexpected(Error::Unauthorized);
  }
  PublicKey out(key);
  // A modulus beyond 16384 bits would make every check slow: no key.
  if (EVP_PKEY_get_bits(key) > 16384) return std::unexpected(Error::Unauthorized);
  return out;
}

Result<VerifiedIdentity> verify_claims(std::string_view token, EVP_PKEY* key, Algorithm alg,
                                       std::string_view client_id, std::string_view issuer,
                                       std::int64_t now) {
  const auto first = token.find('.');
  const auto second =
      first == std::string_view::npos ? std::string_view::npos : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return std::unexpected(Error::Unauthorized);
  }
  const std::string_view signed_part = token.substr(0, second);
  const auto signature = base::base64url_decode(token.substr(second + 1));
  if (!signature || key == nullptr) return std::unexpected(Error::Unauthorized);

  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  if (!md || EVP_DigestVerifyInit(md.get(), &pctx, EVP_sha256(), nullptr, key) != 1) {
    return std::unexpected(Error::Unauthorized);
  }
  if (alg == Algorithm::PS256) {
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, 32) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()) != 1) {
      return std::unexpected(Error::Unauthorized);
    }
  } else if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) {
    return std::unexpected(Error::Unauthorized);
  }
  if (EVP_DigestVerify(
          md.get(), reinterpret_cast<const unsigned char*>(signature->data()), signature->size(),
          reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size()) != 1) {
    return std::unexpected(Error::Unauthorized);
  }

  const auto payload_bytes = base::base64url_decode(token.substr(first + 1, second - first - 1));
  if (!payload_bytes) return std::unexpected(Error::Unauthorized);
  const auto payload = parse_json(*payload_bytes);
  if (!payload || !payload->is_object()) return std::unexpected(Error::Unauthorized);
  const nlohmann::json& claims = *payload;

  for (const char* required : {"exp", "iss", "aud", "sub"}) {
    if (!claims.contains(required)) return std::unexpected(Error::Unauthorized);
  }
  const auto exp = integer_member(claims, "exp");
  if (!exp || *exp < now - kClockLeewaySeconds) return std::unexpected(Error::Unauthorized);
  if (claims.contains("nbf")) {
    const auto nbf = integer_member(claims, "nbf");
    if (!nbf || *nbf > now + kClockLeewaySeconds) return std::unexpected(Error::Unauthorized);
  }
  if (string_member(claims, "iss") != issuer) return std::unexpected(Error::Unauthorized);
  const nlohmann::json& aud = claims.at("aud");
  bool audience = false;
  if (aud.is_string()) {
    audience = aud.get<std::string>() == client_id;
  } else if (aud.is_array()) {
    for (const auto& a : aud) {
      if (!a.is_string()) return std::unexpected(Error::Unauthorized);
      if (a.get<std::string>() == client_id) audience = true;
    }
  }
  if (!audience) return std::unexpected(Error::Unauthorized);

  auto sub = string_member(claims, "sub");
  if (!sub || sub->empty()) return std::unexpected(Error::Unauthorized);
  VerifiedIdentity out{std::move(*sub), std::nullopt};
  if (auto name = claims.find("display_name"); name != claims.end() && !name->is_null()) {
    if (!name->is_string()) return std::unexpected(Error::Unauthorized);
    out.display_name = clean_display_name(name->get<std::string>());
  }
  return out;
}

std::optional<std::string> clean_display_name(std::string_view name) {
  const std::string_view trimmed = core::unicode::trim(name);
  if (trimmed.empty() || trimmed.size() > 512) return std::nullopt;
  const auto decoded = core::unicode::decode(trimmed);
  if (!decoded || decoded->size() > 128) return std::nullopt;
  for (char32_t c : *decoded) {
    if (forbidden_in_name(c)) return std::nullopt;
  }
  return std::string(trimmed);
}

}  // namespace qor::ingress::accounts::providers
