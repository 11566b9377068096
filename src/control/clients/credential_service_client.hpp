#pragma once
// Client of qor.control.v1.CredentialService: creates, lists and revokes tenant API keys.

#include "control/clients/client.hpp"
#include "control/messages/credential.hpp"

namespace qor::control::clients {

class CredentialServiceClient : public ServiceClient {
 public:
  using ServiceClient::ServiceClient;

  // The reply carries the new key text: never log it.
  [[nodiscard]] UnaryResult<CreateTenantKeyResponse> create_tenant_key(
      Request<CreateTenantKeyRequest> request);
  [[nodiscard]] UnaryResult<ListTenantKeysResponse> list_tenant_keys(
      Request<ListTenantKeysRequest> request);
  [[nodiscard]] UnaryResult<RevokeTenantKeyResponse> revoke_tenant_key(
      Request<RevokeTenantKeyRequest> request);
};

}  // namespace qor::control::clients
