#pragma once
// What the business accounts exchange with browsers: the two login request
// bodies, the login and quota answers, and the two names under which a user
// is known at the model proxy.
//
// Login bodies are read strictly (unknown, repeated or missing keys, wrong
// types and trailing text fail; the positional array form is accepted). The
// answers are written as compact JSON in a fixed key order: doubles in their
// shortest round-trip form with ".0" on integral values, `null` when not
// finite.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/reader.hpp"
#include "transport/secret.hpp"

namespace qor::ingress::accounts {

// Body of the firm account login: {"authorizationCode", "agreementVersion"}.
struct LoginRequest {
  transport::Secret authorization_code;
  std::optional<std::string> agreement_version;  // absent or null: none
};

// Body of the app-developer platform login: {"okwAccessToken", "agreementVersion"}.
struct OkwLoginRequest {
  transport::Secret okw_access_token;
  std::optional<std::string> agreement_version;  // absent or null: none
};

[[nodiscard]] json::Result<LoginRequest> read_login_request(std::string_view body);
[[nodiscard]] json::Result<OkwLoginRequest> read_okw_login_request(std::string_view body);

// The answer to a successful login: {"userId","token","tokenType":"Bearer","expiresIn"}.
// The token is handed out only here; the store keeps its digest.
struct LoginResponse {
  std::string user_id;
  transport::Secret token;
  std::uint64_t expires_in = 0;  // the configured session lifetime in seconds
};

inline constexpr std::string_view kTokenType = "Bearer";

// A user's model budget; -1.0 marks an amount the proxy did not report.
struct ModelQuota {
  double total = -1.0;
  double balance = -1.0;
  double used = -1.0;
  bool low_balance = false;
  bool exhausted = false;
  std::string reset_period;  // empty when absent
  std::string reset_at;      // empty when absent

  bool operator==(const ModelQuota&) const = default;
};

// The answer to a quota request: {"ok":true,"available":true,"quota":{...}}.
struct QuotaResponse {
  bool ok = true;
  bool available = true;
  ModelQuota quota;

  bool operator==(const QuotaResponse&) const = default;
};

// The JSON bytes of the answers (the token is written in the clear here, and
// only here: this is the body that hands it to its owner).
[[nodiscard]] std::string to_json(const LoginResponse& response);
[[nodiscard]] std::string to_json(const QuotaResponse& response);

// A double as the answers write it: "12.5", "-1.0", "1e16"; "null" when not finite.
[[nodiscard]] std::string json_number(double value);

// The model proxy's user id of a user: "qor-" and the digest of the compact
// JSON array [tenant, user_id]; 68 characters.
[[nodiscard]] std::string litellm_user(std::string_view tenant, std::string_view user_id);

// The alias of a user's model key: "okw" for provider "okw" and "brixel" for
// any other provider, then the display name (first 128 characters, trimmed)
// when one remains, then the first 8 characters of the user id, joined by "-".
[[nodiscard]] std::string model_key_alias(std::string_view provider, std::string_view user_id,
                                          std::optional<std::string_view> display_name);

}  // namespace qor::ingress::accounts
