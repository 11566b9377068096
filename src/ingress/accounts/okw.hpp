#pragma once
// Verification of the app-developer platform's user access tokens: a service
// token of the configured API client (client-credentials grant, cached), the
// platform's verify-token service, and the token's own claims tied to the
// project and to the user id the platform returned. Every failure is logged
// once as a warning with its stage and reason; callers see only Unavailable
// or InvalidOkwAccessToken.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "async/mutex.hpp"
#include "base/clock.hpp"
#include "ingress/accounts/config.hpp"
#include "ingress/accounts/providers.hpp"
#include "transport/secret.hpp"

namespace qor::ingress::accounts::providers {

// Shared; callable from any thread.
class OkwIdentityProvider {
 public:
  virtual ~OkwIdentityProvider() = default;
  // The platform user id of a valid user access token.
  virtual boost::asio::awaitable<Result<std::string>> verify(std::string token) = 0;
};

// Where the platform is: the https base URL of its connect API, the prefix
// of its user tokens' issuer (the project id follows it), and the five
// result codes of the verify-token service that reject a user token.
struct OkwEndpoints {
  std::string connect_base_url;
  std::string issuer_prefix;
  std::vector<std::int64_t> rejection_codes;
};

// From QOR_OKW_CONNECT_BASE_URL, QOR_OKW_ISSUER_PREFIX and
// QOR_OKW_REJECTION_CODES (five comma-separated non-zero integers); the error
// names the variable that is missing or unusable.
[[nodiscard]] std::expected<OkwEndpoints, std::string> okw_endpoints_from_env();

inline constexpr std::size_t kMaxServiceTokenBytes = 8192;
inline constexpr std::uint64_t kShortestTokenLifetime = 31;
inline constexpr std::chrono::seconds kRefreshMargin{30};

// One failed verification.
struct OkwVerifyFailure {
  std::string_view stage;
  std::string_view reason;
  std::optional<std::uint16_t> http_status;
  std::optional<std::int64_t> upstream_code;
  Error public_error = Error::Unavailable;

  // Logs the warning "OKW user access token verification failed" and gives
  // the public error.
  Error into_public() const;
};

// The code the agent-session entry point shows for an error ("UNAUTHORIZED",
// "AUTH_UNAVAILABLE", ...).
[[nodiscard]] std::string_view public_code(Error error);

// A JSON number as its text, or a non-empty string as it is; else nothing.
[[nodiscard]] std::optional<std::string> identity_value(const nlohmann::json& value);

class Okw final : public OkwIdentityProvider {
 public:
  // Project id, API client id and secret must be non-empty, the base URL an
  // https URL: else Configuration. Makes no network call. `clock` times the
  // service token; the expiry check reads the system wall clock.
  [[nodiscard]] static Result<std::shared_ptr<Okw>> create(
      OkwConfig config, transport::Secret api_client_secret, OkwEndpoints endpoints,
      base::MonotonicClock clock = base::steady_monotonic_clock());

  boost::asio::awaitable<Result<std::string>> verify(std::string token) override;

 private:
  struct CachedToken {
    transport::Secret token;
    base::MonotonicInstant expires;
  };
  using Step = std::expected<std::string, OkwVerifyFailure>;

  Okw() = default;
  boost::asio::awaitable<std::expected<transport::Secret, OkwVerifyFailure>> service_token();
  boost::asio::awaitable<Step> verify_remote(const std::string& token,
                                             const transport::Secret& service);
  std::expected<void, OkwVerifyFailure> local_claims(const std::string& token,
                                                     const std::string& user_id) const;

  OkwConfig config_;
  transport::Secret api_client_secret_;
  OkwEndpoints endpoints_;
  net::http1::Origin origin_;
  std::string base_path_;
  std::shared_ptr<net::http1::Client> http_;
  std::shared_ptr<observability::Outage> outage_ = peer_outage("OKW", "QOR_OKW_CONNECT_BASE_URL");
  base::MonotonicClock clock_;
  base::WallClock wall_;
  async::AsyncMutex token_cache_lock_;
  std::optional<CachedToken> token_cache_;  // guarded by token_cache_lock_
};

}  // namespace qor::ingress::accounts::providers
