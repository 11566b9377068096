#pragma once
// The account configuration (the JSON file named by QOR_ACCOUNT_CONFIG), read
// once at start-up. Readers are strict: unknown keys (also inside `okw` and
// `litellm`), repeated keys, missing required keys, wrong types, integers
// written with a fraction or out of range, trailing text and a byte-order mark
// all fail. Each section is also accepted as an array of its values in key
// order. Callers never show a reader's detail: they replace it with their own
// fixed text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ingress/accounts/error.hpp"
#include "json/reader.hpp"

namespace qor::ingress::accounts {

// The app-developer platform login; absent, every such login is refused.
struct OkwConfig {
  std::string project_id;
  std::string api_client_id;
  std::string api_client_secret_env;  // name of the variable holding the secret

  bool operator==(const OkwConfig&) const = default;
};

// The model-key provider (a LiteLLM proxy).
struct ModelConfig {
  std::string management_url;
  std::string api_base;
  std::string admin_key_env;  // name of the variable holding the administrator key
  double max_budget = 0;
  std::optional<std::string> budget_duration;  // passed to the proxy unchanged
  std::uint32_t rpm_limit = 0;
  std::uint32_t tpm_limit = 0;
  bool allow_plaintext = false;  // allows http in management_url and api_base

  // Both URLs absolute web URLs with a host, https (or http when plaintext is
  // allowed), no user name, password, query or fragment; a finite positive
  // budget; non-zero limits; a budget duration that is not empty when given.
  // Every failure is Configuration.
  [[nodiscard]] Status validate() const;

  bool operator==(const ModelConfig&) const = default;
};

inline constexpr std::uint64_t kDefaultSessionTtlSeconds = 604800;

struct AccountConfig {
  std::string tenant;
  std::string developer_scope;
  std::string agreement_version;
  std::string database_url_env;  // name of the variable holding the PostgreSQL URL
  std::optional<std::string> database_ca_file;
  bool database_allow_plaintext = false;
  std::uint64_t session_ttl_seconds = kDefaultSessionTtlSeconds;
  std::optional<OkwConfig> okw;
  ModelConfig litellm;

  bool operator==(const AccountConfig&) const = default;
};

// The whole configuration file from its bytes.
[[nodiscard]] json::Result<AccountConfig> read_account_config(std::string_view bytes);

[[nodiscard]] json::Status read_json(json::Reader& r, OkwConfig& out);
[[nodiscard]] json::Status read_json(json::Reader& r, ModelConfig& out);
[[nodiscard]] json::Status read_json(json::Reader& r, AccountConfig& out);

// Any JSON number as a double (integers convert); expectation "f64".
[[nodiscard]] json::Status read_number(json::Reader& r, double& out);

}  // namespace qor::ingress::accounts
