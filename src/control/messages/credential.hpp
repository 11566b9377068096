/*
 * Describes tenant keys and the requests that list, create and revoke them. TenantKey holds only
 * the id, tenant and expiry, so a listing returns no secret text; that appears in
 * CreateTenantKeyResponse alone. The list and create requests have a tenant_id beside the tenant
 * inside caller, and these are two separate values that a receiver must not confuse.
 */
#pragma once
// Messages of CredentialService. CreateTenantKeyResponse carries the new
// key's secret: never log it whole.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "control/messages/caller.hpp"
#include "proto/codec.hpp"

namespace qor::control {

struct TenantKey {
  std::string id;
  std::string tenant_id;
  // A plain integer, so 0 and unset cannot be told apart.
  std::uint64_t expires_at_unix_seconds = 0;
  bool operator==(const TenantKey&) const;
};
QOR_PROTO_MESSAGE(TenantKey);

struct ListTenantKeysRequest {
  std::optional<CallerContext> caller;
  std::string tenant_id;
  std::string page_token;
  std::uint32_t page_size = 0;
  bool operator==(const ListTenantKeysRequest&) const;
};
QOR_PROTO_MESSAGE(ListTenantKeysRequest);

struct ListTenantKeysResponse {
  std::vector<TenantKey> keys;
  std::string next_page_token;
  bool operator==(const ListTenantKeysResponse&) const;
};
QOR_PROTO_MESSAGE(ListTenantKeysResponse);

struct CreateTenantKeyRequest {
  std::optional<CallerContext> caller;
  std::string tenant_id;
  std::uint64_t expires_at_unix_seconds = 0;
  bool operator==(const CreateTenantKeyRequest&) const;
};
QOR_PROTO_MESSAGE(CreateTenantKeyRequest);

// api_key is the new key's secret text: never log this message.
struct CreateTenantKeyResponse {
  std::optional<TenantKey> key;
  std::string api_key;
  bool operator==(const CreateTenantKeyResponse&) const;
};
QOR_PROTO_MESSAGE(CreateTenantKeyResponse);

// Names the key by id alone; the only tenant here is the one inside caller.
struct RevokeTenantKeyRequest {
  std::optional<CallerContext> caller;
  std::string key_id;
  bool operator==(const RevokeTenantKeyRequest&) const;
};
QOR_PROTO_MESSAGE(RevokeTenantKeyRequest);

struct RevokeTenantKeyResponse {
  bool operator==(const RevokeTenantKeyResponse&) const;
};
QOR_PROTO_MESSAGE(RevokeTenantKeyResponse);

}  // namespace qor::control
