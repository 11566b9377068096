#pragma once
// Client of qor.control.v1.AuthService: verifies tenant API keys.

#include "control/clients/client.hpp"
#include "control/messages/auth.hpp"

namespace qor::control::clients {

class AuthServiceClient : public ServiceClient {
 public:
  using ServiceClient::ServiceClient;

  // The presented key text; the verified caller and the key's expiry, unjudged.
  [[nodiscard]] UnaryResult<VerifyApiKeyResponse> verify_api_key(
      Request<VerifyApiKeyRequest> request);
};

}  // namespace qor::control::clients
