/*
 * Reads the account configuration from JSON and checks the model section's values. Each section
 * has a table that binds keys to members, and the account table calls the other two for its nested
 * sections. Reading settles only structure and types. Ranges and URLs are checked by
 * ModelConfig::validate, a separate call that has to follow a successful read.
 */
#include "ingress/accounts/config.hpp"

#include <cmath>

#include "base/web_url.hpp"
#include "json/schema.hpp"

namespace qor::ingress::accounts {
namespace {

// A key with a default given as null: the default stands, as when the key
// is left out. Any other value is read as the member's type.
struct NullKeepsDefault {
  // Peeking leaves the token in the reader, so a value other than null is still whole when
  // read_json takes it. A null has to be consumed by hand, or the reader would stand on it at the
  // next key. The member is not written: "session_ttl_seconds": null leaves 604800.
  template <class M>
  [[nodiscard]] json::Status operator()(json::Reader& r, M& out) const {
    auto t = r.peek();
    if (!t) return std::unexpected(std::move(t.error()));
    if ((*t)->kind == json::TokenKind::Null) {
      (void)r.next();
      return {};
    }
    return read_json(r, out);
  }
};

// The table is built on the first call and shared afterwards; initialization of a local static is
// thread-safe. The order of the entries matters, since a section may also be given as an array of
// values in that order.
const json::Struct<OkwConfig>& okw_reader() {
  static const json::Struct<OkwConfig> reader{
      "OkwConfig",
      json::UnknownKeys::Refuse,
      {json::required("project_id", &OkwConfig::project_id),
       json::required("api_client_id", &OkwConfig::api_client_id),
       json::required("api_client_secret_env", &OkwConfig::api_client_secret_env)}};
  return reader;
}

// The budget goes through read_number so that an integer such as 100 is accepted for the double.
// The limits keep the strict integer reading.
const json::Struct<ModelConfig>& model_reader() {
  static const json::Struct<ModelConfig> reader{
      "ModelConfig",
      json::UnknownKeys::Refuse,
      {json::required("management_url", &ModelConfig::management_url),
       json::required("api_base", &ModelConfig::api_base),
       json::required("admin_key_env", &ModelConfig::admin_key_env),
       json::required("max_budget", &ModelConfig::max_budget,
                      [](json::Reader& r, double& out) { return read_number(r, out); }),
       json::optional("budget_duration", &ModelConfig::budget_duration),
       json::required("rpm_limit", &ModelConfig::rpm_limit),
       json::required("tpm_limit", &ModelConfig::tpm_limit),
       json::defaulted("allow_plaintext", &ModelConfig::allow_plaintext, NullKeepsDefault{})}};
  return reader;
}

// Nested sections are read by their own tables, so unknown keys are refused inside them too. A
// missing "okw" leaves the optional empty, while a missing "litellm" fails the read.
const json::Struct<AccountConfig>& account_reader() {
  static const json::Struct<AccountConfig> reader{
      "AccountConfig",
      json::UnknownKeys::Refuse,
      {json::required("tenant", &AccountConfig::tenant),
       json::required("developer_scope", &AccountConfig::developer_scope),
       json::required("agreement_version", &AccountConfig::agreement_version),
       json::required("database_url_env", &AccountConfig::database_url_env),
       json::optional("database_ca_file", &AccountConfig::database_ca_file),
       json::defaulted("database_allow_plaintext", &AccountConfig::database_allow_plaintext,
                       NullKeepsDefault{}),
       json::defaulted("session_ttl_seconds", &AccountConfig::session_ttl_seconds,
                       NullKeepsDefault{}),
       json::optional("okw", &AccountConfig::okw,
                      [](json::Reader& r, OkwConfig& out) { return okw_reader().read(r, out); }),
       json::required("litellm", &AccountConfig::litellm, [](json::Reader& r, ModelConfig& out) {
         return model_reader().read(r, out);
       })}};
  return reader;
}

// An absolute web URL that may serve as a base of the model proxy's APIs.
bool usable_base_url(std::string_view text, bool allow_plaintext) {
  auto url = base::parse_web_url(text);
  if (!url) return false;
  // Credentials, a query or a fragment would get in the way of a base to which API paths are
  // added, so each of them rules the URL out.
  if (!url->host || url->host->empty() || !url->username.empty() || url->password || url->query ||
      url->fragment) {
    return false;
  }
  // Plain http passes only with the flag set; no other scheme passes either way.
  return url->scheme == "https" || (allow_plaintext && url->scheme == "http");
}

}  // namespace

// Consumes one token and writes the output only if it is a number. Integers beyond 2^53 may be
// rounded: 9007199254740993 becomes 9007199254740992.
json::Status read_number(json::Reader& r, double& out) {
  auto t = r.next();
  if (!t) return std::unexpected(std::move(t.error()));
  const json::Token& token = **t;
  switch (token.kind) {
    case json::TokenKind::Unsigned:
      out = static_cast<double>(token.u);
      return {};
    case json::TokenKind::Signed:
      out = static_cast<double>(token.i);
      return {};
    case json::TokenKind::Float:
      out = token.f;
      return {};
    default:
      return std::unexpected(r.invalid_type(token, "f64"));
  }
}

json::Status read_json(json::Reader& r, OkwConfig& out) { return okw_reader().read(r, out); }
json::Status read_json(json::Reader& r, ModelConfig& out) { return model_reader().read(r, out); }
json::Status read_json(json::Reader& r, AccountConfig& out) {
  return account_reader().read(r, out);
}

// Success does not mean the values are usable: an rpm_limit of 0 is read without error and is
// refused only by validate.
json::Result<AccountConfig> read_account_config(std::string_view bytes) {
  return json::parse<AccountConfig>(
      bytes, [](json::Reader& r, AccountConfig& out) { return account_reader().read(r, out); });
}

// Stops at the first failing rule, but since each gives the same error, the order does not show to
// the caller.
Status ModelConfig::validate() const {
  if (!usable_base_url(management_url, allow_plaintext) ||
      !usable_base_url(api_base, allow_plaintext)) {
    return std::unexpected(Error::Configuration);
  }
  // The finite test is needed besides the sign test because positive infinity is greater than
  // zero. NaN fails both.
  if (!std::isfinite(max_budget) || !(max_budget > 0)) return std::unexpected(Error::Configuration);
  if (rpm_limit == 0 || tpm_limit == 0) return std::unexpected(Error::Configuration);
  // An absent duration is accepted; only one that is given but empty is refused.
  if (budget_duration && budget_duration->empty()) return std::unexpected(Error::Configuration);
  return {};
}

}  // namespace qor::ingress::accounts
