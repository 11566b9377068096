#pragma once
// The account service: the one BusinessAuth. It keeps no state that changes
// (users, sessions and model credentials live in the account store), checks
// inputs, composes the store and the three outbound providers in a fixed
// order, makes session tokens and model keys, and maps every failure to a
// payload-free accounts::Error. It logs nothing and takes no lock of its own;
// one service is built at start-up and shared by every agent-session request
// and session guard.
//
//   auto service = co_await AccountService::connect(std::move(config));
//   if (!service) return display(service.error());

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/core/launch.hpp"
#include "ingress/accounts/business_auth.hpp"
#include "ingress/accounts/config.hpp"
#include "ingress/accounts/litellm.hpp"
#include "ingress/accounts/okw.hpp"
#include "ingress/accounts/providers.hpp"
#include "ingress/accounts/store/store.hpp"
#include "transport/secret.hpp"

namespace qor::ingress::accounts {

// The OAuth client of the firm account login.
inline constexpr const char* kBrixelClientIdVar = "BRIXEL_OAUTH_CLIENT_ID";
inline constexpr const char* kBrixelClientSecretVar = "BRIXEL_OAUTH_CLIENT_SECRET";

// The provider labels recorded with a user.
inline constexpr std::string_view kBrixelProvider = "brixel";
inline constexpr std::string_view kOkwProvider = "okw";

// Generated model keys: this prefix (the one the model proxy's keys carry)
// and 43 URL-safe Base64 characters of 32 random bytes.
inline constexpr std::string_view kModelKeyPrefix = "sk-";

// Bounds of the configured session lifetime, in seconds.
inline constexpr std::uint64_t kMinSessionTtlSeconds = 60;
inline constexpr std::uint64_t kMaxSessionTtlSeconds = 604800;

// Bounds of the login inputs, in bytes.
inline constexpr std::size_t kMaxAuthorizationCode = 8192;
inline constexpr std::size_t kMaxOkwAccessToken = 8192;
inline constexpr std::size_t kMaxSubject = 2048;
inline constexpr std::size_t kMaxOkwUserId = 1024;
// Tokens authenticate() looks up; others are refused without a query.
inline constexpr std::size_t kMinSessionToken = 32;

class AccountService final : public BusinessAuth {
 public:
  // Gathers the service's parts and builds it, in this order: the OAuth
  // client id and secret (BRIXEL_OAUTH_CLIENT_ID, BRIXEL_OAUTH_CLIENT_SECRET),
  // the credential key (QOR_CREDENTIAL_KEY_FILE: 64 hexadecimal digits,
  // white space around them allowed), the account store (which reaches the
  // database), the firm account provider, the app-developer platform provider
  // (only with an `okw` section; its secret from the variable the section
  // names), the model-key provider, then new_with_okw. A missing or unusable
  // setting is Configuration; the store's and the providers' errors pass on.
  [[nodiscard]] static boost::asio::awaitable<ConnectResult<std::shared_ptr<AccountService>>>
  connect(AccountConfig config);

  // Checks the configuration (identifiers, session lifetime 60 to 604800
  // seconds, the okw section and provider present together, the model
  // section) and the 32-byte credential key; any failure is Configuration.
  [[nodiscard]] static Result<std::shared_ptr<AccountService>> new_with_okw(
      AccountConfig config, std::string client_id, std::shared_ptr<store::AccountStore> store,
      std::shared_ptr<providers::IdentityProvider> identity_provider,
      std::shared_ptr<providers::OkwIdentityProvider> okw_provider,
      std::shared_ptr<providers::ModelProvider> model_provider,
      const transport::Secret& credential_key);

  boost::asio::awaitable<Result<LoginResponse>> login(LoginRequest request) override;
  boost::asio::awaitable<Result<LoginResponse>> okw_login(OkwLoginRequest request) override;
  boost::asio::awaitable<Result<Principal>> authenticate(std::string_view token) override;
  boost::asio::awaitable<Status> check(const Principal& principal) override;
  boost::asio::awaitable<Status> logout(std::string_view token) override;
  boost::asio::awaitable<Result<QuotaResponse>> quota(const Principal& principal) override;
  boost::asio::awaitable<Result<::qor::agent::launch::LaunchConfig>> launch_config(
      const Principal& principal) override;
  // Stops the store (AccountStore::stop_within).
  boost::asio::awaitable<bool> stop_within(std::chrono::milliseconds bound) override;

  const AccountConfig& config() const { return config_; }

  // Public for new_with_okw's std::make_shared only.
  struct Parts;
  explicit AccountService(Parts parts);

 private:
  // A new session for a verified identity (both logins).
  boost::asio::awaitable<Result<LoginResponse>> create_session(
      std::string_view provider, std::string_view developer_scope, std::string_view client_id,
      const providers::AccountIdentity& identity,
      const std::optional<std::string>& agreement_version);

  std::shared_ptr<store::AccountStore> store_;
  std::shared_ptr<providers::IdentityProvider> identity_provider_;
  std::shared_ptr<providers::OkwIdentityProvider> okw_provider_;
  std::shared_ptr<providers::ModelProvider> model_provider_;
  AccountConfig config_;
  std::string client_id_;
  ::qor::agent::launch::CredentialCipher cipher_;
};

struct AccountService::Parts {
  std::shared_ptr<store::AccountStore> store;
  std::shared_ptr<providers::IdentityProvider> identity_provider;
  std::shared_ptr<providers::OkwIdentityProvider> okw_provider;
  std::shared_ptr<providers::ModelProvider> model_provider;
  AccountConfig config;
  std::string client_id;
  ::qor::agent::launch::CredentialCipher cipher;
};

// The associated data of a user's sealed model key: ["litellm",tenant,user_id]
// as compact JSON.
[[nodiscard]] std::string model_key_associated_data(std::string_view tenant,
                                                    std::string_view user_id);

}  // namespace qor::ingress::accounts
