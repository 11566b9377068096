#pragma once
// Tenant API-key administration: list, create and revoke keys through the
// control plane's credential service. Every success forbids caching; the
// secret text of a new key appears only in the create answer and is never
// logged or kept.

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "apiserver/common/status.hpp"
#include "control/messages/credential.hpp"

namespace qor::apiserver::api {

// The largest page of keys a caller may ask for.
inline constexpr std::uint32_t kMaxKeyPage = 1000;

// {"expiresAtUnixSeconds","id","tenantId"}
nlohmann::json key_value(const control::TenantKey& key);

// "pageSize": absent 0 (the credential service's default); else an optional
// '+' and digits, 0..1000; InvalidArgument "invalid page size" otherwise.
[[nodiscard]] StatusOr<std::uint32_t> page_size(const std::map<std::string, std::string>& query);

// The create body, read from its text: exactly "tenantId" (string, required)
// and "expiresAtUnixSeconds" (u64, 0 when absent), each at most once, as an
// object or as an array in that order; an empty body is the empty object.
// InvalidArgument "invalid key request" for anything else.
struct KeyInput {
  std::string tenant_id;
  std::uint64_t expires_at_unix_seconds = 0;
};
[[nodiscard]] StatusOr<KeyInput> key_input(std::string_view body_text);

// The checks on the credential service's answers (DataLoss "invalid key page",
// "invalid key response"): what the API hands out must belong to the tenant
// it was asked for.
[[nodiscard]] StatusOr<void> check_key_page(const control::ListTenantKeysResponse& page,
                                            const std::string& tenant_filter);
[[nodiscard]] StatusOr<void> check_created_key(const control::CreateTenantKeyResponse& reply,
                                               const std::string& tenant_id);

}  // namespace qor::apiserver::api
