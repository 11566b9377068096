#pragma once
// The business accounts in PostgreSQL: users who logged in through an
// identity provider, their sessions (only each token's digest is stored), one
// sealed model credential per user, all scoped by tenant, in the schema
// qor_accounts (schema/qor_accounts_v1.sql).
//
// Rules kept here and no others: only users whose status is "active" may log
// in or receive a credential; a new user must present the current
// registration agreement; a session counts only while it is neither revoked
// nor expired by the database clock; a user has at most one credential.
//
// One store is opened at start-up and shared by every task of the account
// service; every operation takes its own connection from the store's pool
// (at most 16; callers beyond wait in arrival order for up to 10 seconds).
// Every failure is a plain accounts::Error; the store logs nothing. It never
// creates or changes tables and never deletes rows.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ingress/accounts/config.hpp"
#include "ingress/accounts/error.hpp"
#include "ingress/accounts/token.hpp"
#include "net/pg/pool.hpp"

namespace qor::ingress::accounts::store {

struct CredentialRecord {
  std::vector<std::uint8_t> encrypted_key;
  std::string credential_version;
  bool ready = false;
  bool operator==(const CredentialRecord&) const = default;
};

// A successful login: the account's user id and the new session's expiry
// (Unix seconds).
struct Login {
  std::string user_id;
  std::int64_t expires_at = 0;
  bool operator==(const Login&) const = default;
};

// Who logs in, as the account service verified it.
struct LoginIdentity {
  std::string_view provider;         // label of the identity provider
  std::string_view developer_scope;  // scope of the external identity
  std::string_view client_id;        // client through which the user registers
  std::string_view subject;          // the provider's stable account identifier
  std::optional<std::string_view> display_name;
};

class AccountStore {
 public:
  // Opens the store with the URL held by the variable that `database_url_env`
  // names (unset or not UTF-8: Configuration), the CA file and the plaintext
  // choice of the configuration. See from_url.
  [[nodiscard]] static boost::asio::awaitable<ConnectResult<std::shared_ptr<AccountStore>>> connect(
      const AccountConfig& config);

  // Opens the store on the caller's executor. The connection string is read
  // by libpq's parser (keyword/value or URI form; rejected: Configuration);
  // each connection then has a 10-second connect timeout and exactly the
  // server options "-c statement_timeout=10000 -c lock_timeout=5000". With
  // plaintext allowed no TLS is used and the CA file is not read; otherwise
  // every connection uses TLS, verifies the server's chain against the public
  // roots plus the CA file's certificates and checks the host name (a CA file
  // that cannot be read or holds a damaged certificate: Configuration), and
  // presents no client certificate. One connection is opened at once
  // (failure: Unavailable) and the schema must carry version 1 (otherwise
  // Configuration). Each failure carries the cause for the operator: the
  // parser's, the CA file's or the database's own message.
  [[nodiscard]] static boost::asio::awaitable<ConnectResult<std::shared_ptr<AccountStore>>>
  from_url(std::string_view url, const std::optional<std::string>& ca_file, bool allow_plaintext,
           net::pg::PoolOptions options = {});

  // One transaction: finds the account of `identity` and locks it, or
  // registers it (only with `agreement_version` equal to the configured one:
  // else AgreementRequired), requires it active (else AccountDisabled),
  // refreshes its display name (an absent one keeps the stored name) and
  // creates a session for `token_digest` that ends `session_ttl_seconds`
  // after the database clock's current second. Concurrent first logins of
  // one identity end with the same user id. A failure leaves nothing behind.
  [[nodiscard]] boost::asio::awaitable<Result<Login>> login(
      const AccountConfig& config, const LoginIdentity& identity,
      const std::optional<std::string>& agreement_version, std::string_view token_digest);

  // The owner of a valid session (Unauthorized: unknown, revoked or expired;
  // AccountDisabled: its account is no longer active).
  [[nodiscard]] boost::asio::awaitable<Result<Principal>> authenticate(
      std::string_view tenant, std::string_view token_digest);

  // Revokes the session; an unknown or already revoked one is no error and a
  // revoked one keeps its first revocation time.
  [[nodiscard]] boost::asio::awaitable<Status> logout(std::string_view tenant,
                                                      std::string_view token_digest);

  // The alias of the user's model key (Forbidden: no active account).
  [[nodiscard]] boost::asio::awaitable<Result<std::string>> model_key_alias(
      const Principal& principal);

  // The user's credential: the proposed one when the user has none yet (it
  // is stored, not ready), else the stored one unchanged (Forbidden: no
  // active account).
  [[nodiscard]] boost::asio::awaitable<Result<CredentialRecord>> credential(
      const Principal& principal, std::string_view credential_version,
      std::span<const std::uint8_t> encrypted_key);

  // One result row of the credential insert: encrypted_key (bytea),
  // credential_version (text), ready (boolean).
  [[nodiscard]] static Result<CredentialRecord> credential_row(const net::pg::Rows& rows, int row);

  // Marks the credential of that version ready; Unavailable unless exactly
  // one row changed (the credential was replaced or is gone).
  [[nodiscard]] boost::asio::awaitable<Status> mark_ready(const Principal& principal,
                                                          std::string_view credential_version);

  // Closes the pool once no operation is left (net::pg::Pool::stop_within):
  // false when a connection is still being brought back at the bound.
  [[nodiscard]] boost::asio::awaitable<bool> stop_within(std::chrono::milliseconds bound);

  explicit AccountStore(std::unique_ptr<net::pg::Pool> pool) : pool_(std::move(pool)) {}

 private:
  // The login transaction on a leased connection.
  static boost::asio::awaitable<Result<Login>> login_on(
      net::pg::Lease& lease, const AccountConfig& config, const LoginIdentity& identity,
      const std::optional<std::string>& agreement_version, std::string_view token_digest);

  std::unique_ptr<net::pg::Pool> pool_;

  friend class AccountStorePeer;  // tests/ingress/accounts/store/store_peer.hpp
};

}  // namespace qor::ingress::accounts::store
