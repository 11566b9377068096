#pragma once
// Client of qor.control.v1.AuthService: verifies tenant API keys.

#include "protocol/clients/client.hpp"
#include "protocol/control.hpp"

namespace qor::protocol::control {

class AuthServiceClient : public ServiceClient {
 public:
  using ServiceClient::ServiceClient;

  // The presented key text; the verified caller and the key's expiry, unjudged.
  UnaryResult<VerifyApiKeyResponse> verify_api_key(Request<VerifyApiKeyRequest> request);
};

}  // namespace qor::protocol::control
