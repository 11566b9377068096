/*
 * Turns key requests into typed values and checks the credential service's answers before they
 * reach a caller. Bad caller input ends as InvalidArgument and a bad service answer as DataLoss,
 * so the status tells which side was wrong. The functions share only constants, so each can be
 * called on its own.
 */
#include "apiserver/api/keys.hpp"

#include <nlohmann/json.hpp>

#include "apiserver/api/page_number.hpp"
#include "json/reader.hpp"
#include "json/schema.hpp"

namespace qor::apiserver::api {

namespace {
namespace qj = ::qor::json;

const qj::Struct<KeyInput> kKeyInput{
    "Input",
    qj::UnknownKeys::Refuse,
    {qj::required("tenantId", &KeyInput::tenant_id),
     qj::defaulted("expiresAtUnixSeconds", &KeyInput::expires_at_unix_seconds)}};

// The shortest secret a credential service may hand out.
constexpr std::size_t kMinIssuedKeyBytes = 32;
}  // namespace

nlohmann::json key_value(const control::TenantKey& key) {
  nlohmann::json out = nlohmann::json::object();
  out["expiresAtUnixSeconds"] = key.expires_at_unix_seconds;
  out["id"] = key.id;
  out["tenantId"] = key.tenant_id;
  return out;
}

StatusOr<std::uint32_t> page_size(const std::map<std::string, std::string>& query) {
  auto it = query.find("pageSize");
  if (it == query.end()) return 0u;
  auto n = parse_page_number(it->second);
  // An explicit "0" gives the same result as an absent pageSize; 1000 passes and 1001 is refused.
  if (!n || *n > kMaxKeyPage) {
    return std::unexpected(make_status(StatusCode::InvalidArgument, "invalid page size"));
  }
  return *n;
}

StatusOr<KeyInput> key_input(std::string_view body_text) {
  auto input =
      qj::parse<KeyInput>(body_text.empty() ? std::string_view("{}") : body_text, kKeyInput);
  if (!input)
    return std::unexpected(make_status(StatusCode::InvalidArgument, "invalid key request"));
  return std::move(*input);
}

StatusOr<void> check_key_page(const control::ListTenantKeysResponse& page,
                              const std::string& tenant_filter) {
  // One unsound key refuses the whole page, while an empty page passes. With no tenant filter a
  // key may belong to any tenant but must name one.
  for (const auto& key : page.keys) {
    const bool sound = !key.id.empty() && (tenant_filter.empty() ? !key.tenant_id.empty()
                                                                 : key.tenant_id == tenant_filter);
    if (!sound) return std::unexpected(make_status(StatusCode::DataLoss, "invalid key page"));
  }
  return {};
}

StatusOr<void> check_created_key(const control::CreateTenantKeyResponse& reply,
                                 const std::string& tenant_id) {
  // The test for a present key comes first because the next operands dereference it. A secret of
  // 31 bytes is refused, one of 32 passes.
  if (!reply.key || reply.key->id.empty() || reply.key->tenant_id != tenant_id ||
      reply.api_key.size() < kMinIssuedKeyBytes) {
    return std::unexpected(make_status(StatusCode::DataLoss, "invalid key response"));
  }
  return {};
}

}  // namespace qor::apiserver::api
