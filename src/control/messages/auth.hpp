#pragma once
// Messages of AuthService. VerifyApiKeyRequest carries a credential: never
// log it whole.

#include <cstdint>
#include <optional>
#include <string>

#include "control/messages/caller.hpp"
#include "proto/codec.hpp"

namespace qor::control {

// api_key is a credential: never log this message.
struct VerifyApiKeyRequest {
  std::string api_key;
  bool operator==(const VerifyApiKeyRequest&) const;
};
QOR_PROTO_MESSAGE(VerifyApiKeyRequest);

struct VerifyApiKeyResponse {
  std::optional<CallerContext> caller;
  std::uint64_t expires_at_unix_seconds = 0;
  bool operator==(const VerifyApiKeyResponse&) const;
};
QOR_PROTO_MESSAGE(VerifyApiKeyResponse);

}  // namespace qor::control
