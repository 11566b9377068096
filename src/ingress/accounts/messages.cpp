/*
 * Parses the two login bodies, writes the login and quota answers, and derives a user's id and key
 * alias at the model proxy. Both parses go through a static reader table that puts the one-time
 * credential straight into a Secret. The writers append keys in a fixed sequence, with amounts
 * passing through json_number. Nothing here keeps state between calls apart from the reader
 * tables.
 */
#include "ingress/accounts/messages.hpp"

#include <cmath>

#include "base/utf8.hpp"
#include "core/unicode.hpp"
#include "ingress/accounts/token.hpp"
#include "json/schema.hpp"
#include "json/writer.hpp"

namespace qor::ingress::accounts {
namespace {

json::Status read_secret(json::Reader& r, transport::Secret& out) {
  std::string text;
  if (auto s = json::read_json(r, text); !s) return s;
  out = transport::Secret(std::move(text));
  return {};
}

// Built on the first call and shared afterwards; initialization of a function-local static is
// thread-safe.
const json::Struct<LoginRequest>& login_reader() {
  static const json::Struct<LoginRequest> reader{
      "LoginRequest",
      json::UnknownKeys::Refuse,
      {json::required("authorizationCode", &LoginRequest::authorization_code, read_secret),
       json::optional("agreementVersion", &LoginRequest::agreement_version)}};
  return reader;
}

const json::Struct<OkwLoginRequest>& okw_login_reader() {
  static const json::Struct<OkwLoginRequest> reader{
      "OkwLoginRequest",
      json::UnknownKeys::Refuse,
      {json::required("okwAccessToken", &OkwLoginRequest::okw_access_token, read_secret),
       json::optional("agreementVersion", &OkwLoginRequest::agreement_version)}};
  return reader;
}

// The first `count` characters of a text (all of it when shorter).
std::string_view first_characters(std::string_view text, std::size_t count) {
  // Counts characters but cuts at a byte offset, so a multi-byte character is not split: two
  // characters of "añb" are 1 + 2 = 3 bytes.
  std::size_t bytes = 0;
  for (std::size_t n = 0; n < count && bytes < text.size(); ++n) {
    bytes += base::utf8::decode_first(text.substr(bytes)).length;
  }
  return text.substr(0, bytes);
}

}  // namespace

json::Result<LoginRequest> read_login_request(std::string_view body) {
  return json::parse<LoginRequest>(body, login_reader());
}

json::Result<OkwLoginRequest> read_okw_login_request(std::string_view body) {
  return json::parse<OkwLoginRequest>(body, okw_login_reader());
}

std::string json_number(double value) {
  // JSON has no notation for NaN or infinity, and to_json inserts this text raw, so it must be
  // valid JSON by itself.
  if (!std::isfinite(value)) return "null";
  return json::format_float(value);
}

std::string to_json(const LoginResponse& response) {
  json::TextWriter w;
  w.begin_object()
      .key("userId")
      .string(response.user_id)
      .key("token")
      .string(response.token.expose())
      .key("tokenType")
      .string(kTokenType)
      .key("expiresIn")
      .number(response.expires_in)
      .end_object();
  return std::move(w).take();
}

// The reset fields are written even when empty, as "", so the set of keys is the same in each
// answer.
std::string to_json(const QuotaResponse& response) {
  const ModelQuota& q = response.quota;
  json::TextWriter w;
  w.begin_object()
      .key("ok")
      .boolean(response.ok)
      .key("available")
      .boolean(response.available)
      .key("quota")
      .begin_object()
      .key("total")
      .raw(json_number(q.total))
      .key("balance")
      .raw(json_number(q.balance))
      .key("used")
      .raw(json_number(q.used))
      .key("low_balance")
      .boolean(q.low_balance)
      .key("exhausted")
      .boolean(q.exhausted)
      .key("reset_period")
      .string(q.reset_period)
      .key("reset_at")
      .string(q.reset_at)
      .end_object()
      .end_object();
  return std::move(w).take();
}

std::string litellm_user(std::string_view tenant, std::string_view user_id) {
  // Quoting keeps different pairs apart: "a,b" with "c" gives ["a,b","c"], while "a" with "b,c"
  // gives ["a","b,c"]. Changing this text changes the id of existing users.
  std::string pair = "[";
  json::append_string(pair, tenant);
  pair += ',';
  json::append_string(pair, user_id);
  pair += ']';
  return "qor-" + digest(pair);
}

std::string model_key_alias(std::string_view provider, std::string_view user_id,
                            std::optional<std::string_view> display_name) {
  std::string alias = provider == "okw" ? "okw" : "brixel";
  // Cutting comes before trimming, so a cut that ends in spaces leaves none behind. Provider
  // "okw", name " Ann " and id "1234567890" give "okw-Ann-12345678"; a blank name gives
  // "okw-12345678".
  const std::string_view display =
      core::unicode::trim(first_characters(display_name.value_or(std::string_view()), 128));
  if (!display.empty()) {
    alias += '-';
    alias += display;
  }
  alias += '-';
  alias += first_characters(user_id, 8);
  return alias;
}

}  // namespace qor::ingress::accounts
