#pragma once
// API-key authentication of the management API. The key is never trusted
// locally: the control plane's key verification names the caller, and the
// answer is remembered under the SHA-256 digest of the key (never the key
// itself) for at most the configured time to live and never past the key's
// own expiry, so repeated requests with one key cost no control-plane call.
// A key revoked in the control plane keeps working here until its cache
// entry ends.
//
// Failures reach the client only as 503 "authentication service
// unavailable" (the verifier could not answer in time or at all) or 401
// "authentication failed": which check refused the key is not shown.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>

#include "apiserver/api/router.hpp"
#include "apiserver/common/status.hpp"
#include "control/messages/caller.hpp"
#include "transport/secret.hpp"

namespace qor::apiserver::clients {
class Clients;
}  // namespace qor::apiserver::clients

namespace qor::apiserver::api {

// Keys shorter or longer than these are refused without a control-plane call.
inline constexpr std::size_t kMinApiKeyBytes = 32;
inline constexpr std::size_t kMaxApiKeyBytes = 512;

// The presented key, trimmed: "authorization" when it begins with "Bearer "
// (the rest, even when empty), else "x-auth-token", else "x-auth", else
// empty. A header value that is not visible ASCII text counts as absent.
transport::Secret presented_key(const net::http1::RequestHead& head);

class ApiKeyAuthenticator final : public Authenticator {
 public:
  // `cache_ttl_seconds` bounds every cache entry's life (greater than 0).
  ApiKeyAuthenticator(std::shared_ptr<clients::Clients> clients, std::uint64_t cache_ttl_seconds);

  // The caller of a key the cache remembers.
  std::optional<Caller> known(const net::http1::RequestHead& head) override;
  boost::asio::awaitable<std::expected<Caller, control::convert::Status>> authenticate(
      const net::http1::RequestHead& head, std::string_view request_id) override;
  boost::asio::awaitable<std::expected<Caller, control::convert::Status>> authenticate(
      const net::http1::RequestHead& head, const CallContext& context) override;

  // The check behind the answer: the verified caller, or the inner failure
  // (Unauthenticated "invalid API key", "invalid identity", "expired API
  // key", or the verification call's own status).
  boost::asio::awaitable<StatusOr<control::CallerContext>> verify(transport::Secret key,
                                                                  CallContext context);

 private:
  std::shared_ptr<clients::Clients> clients_;
  std::uint64_t cache_ttl_seconds_;
};

}  // namespace qor::apiserver::api
