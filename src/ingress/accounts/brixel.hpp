#pragma once
// The firm account login: exchanges an OAuth 2.0 authorization code at the
// firm's token endpoint for an OpenID Connect ID token and verifies it
// against the firm's published signing keys, which are cached for an hour.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/mutex.hpp"
#include "base/clock.hpp"
#include "ingress/accounts/jwt.hpp"
#include "ingress/accounts/providers.hpp"
#include "transport/secret.hpp"

namespace qor::ingress::accounts::providers {

// Where the firm's identity service is: the https base URL of its OAuth login
// service (the token endpoint and the discovery document lie below it) and
// the one accepted issuer of its ID tokens.
struct BrixelEndpoints {
  std::string oauth_base_url;
  std::string id_token_issuer;
};

// From QOR_BRIXEL_OAUTH_BASE_URL and QOR_BRIXEL_ID_TOKEN_ISSUER; the error
// names the variable that is missing or unusable.
[[nodiscard]] std::expected<BrixelEndpoints, std::string> brixel_endpoints_from_env();

inline constexpr std::size_t kMaxIdTokenBytes = 32768;
inline constexpr std::chrono::seconds kKeySetLifetime{3600};

class Brixel final : public IdentityProvider {
 public:
  // Client id and secret must be non-empty and the base URL an https URL
  // with a host, else Configuration. Makes no network call. `clock` times the
  // age of the cached key set; the claim checks read the system wall clock.
  [[nodiscard]] static Result<std::shared_ptr<Brixel>> create(
      std::string client_id, transport::Secret client_secret, BrixelEndpoints endpoints,
      base::MonotonicClock clock = base::steady_monotonic_clock());

  boost::asio::awaitable<Result<AccountIdentity>> exchange(std::string code) override;

 private:
  struct KeySet {
    base::MonotonicInstant fetched;
    std::vector<Jwk> keys;
  };

  Brixel() = default;
  boost::asio::awaitable<Result<std::vector<Jwk>>> fetch_keys();

  std::string client_id_;
  transport::Secret client_secret_;
  BrixelEndpoints endpoints_;
  std::string base_host_;
  std::string base_path_;  // the base URL's path without a trailing "/"
  net::http1::Origin base_origin_;
  std::shared_ptr<net::http1::Client> http_;
  std::shared_ptr<observability::Outage> outage_ =
      peer_outage("identity provider", "QOR_BRIXEL_OAUTH_BASE_URL");
  base::MonotonicClock clock_;
  base::WallClock wall_;
  async::AsyncMutex signing_keys_lock_;
  std::optional<KeySet> signing_keys_;  // guarded by signing_keys_lock_
};

}  // namespace qor::ingress::accounts::providers
