/*
 * Keeps users, sessions and model credentials in PostgreSQL. connect reads the database URL and
 * from_url builds the connection pool, which is the state the methods share; the store is handed
 * out only after the schema version has been confirmed. The other queries each lease a connection,
 * run one statement and turn its rows into a result, while login runs a transaction of several. A
 * database failure or an answer of unexpected shape becomes Unavailable, whereas a missing row or
 * an inactive account gets an error of its own. Session expiry is set and judged by the database's
 * clock, so the clocks of the service's hosts do not matter.
 */
#include "ingress/accounts/store/store.hpp"

#include <boost/asio/this_coro.hpp>
#include <cstdlib>
#include <limits>

#include "async/on_strand.hpp"
#include "base/detailed_error.hpp"
#include "base/utf8.hpp"
#include "ingress/accounts/messages.hpp"
#include "net/pg/trust.hpp"
#include "transport/request.hpp"

namespace qor::ingress::accounts::store {

namespace asio = boost::asio;
namespace pg = net::pg;

namespace {

constexpr std::string_view kSchemaVersion = "SELECT version FROM qor_accounts.schema_version";
// FOR UPDATE holds the user's row until the transaction ends, so two logins of one user run one
// after the other and the status cannot change between this check and the commit.
constexpr std::string_view kFindUser =
    "SELECT user_id,status FROM qor_accounts.users WHERE tenant=$1 AND provider=$2 AND "
    "developer_scope=$3 AND union_id=$4 FOR UPDATE";
// The update on conflict sets union_id to the value it already has. Its purpose is the RETURNING
// clause, which yields no row under DO NOTHING. If two first logins bring the ids A and B and A is
// inserted first, the second one gets A back and B is dropped.
constexpr std::string_view kInsertUser =
    "INSERT INTO "
    "qor_accounts.users(tenant,user_id,provider,developer_scope,client_id,union_id,agreement_"
    "version) VALUES($1,$2,$3,$4,$5,$6,$7) ON "
    "CONFLICT(tenant,provider,developer_scope,union_id) DO UPDATE SET union_id=EXCLUDED.union_id "
    "RETURNING user_id,status";
// A null display name keeps the stored one, so a login that brings no name does not erase it.
constexpr std::string_view kUpdateDisplayName =
    "UPDATE qor_accounts.users SET display_name=COALESCE($3,display_name) WHERE tenant=$1 AND "
    "user_id=$2";
// The expiry is in whole seconds since the epoch: at 1700000000 with a lifetime of 3600 it becomes
// 1700003600. clock_timestamp() is the actual time, where now() would give the start of the
// transaction.
constexpr std::string_view kInsertSession =
    "INSERT INTO qor_accounts.sessions(token_digest,tenant,user_id,expires_at) "
    "VALUES($1,$2,$3,EXTRACT(EPOCH FROM clock_timestamp())::bigint+$4) RETURNING expires_at";
// Revoked and expired sessions are filtered out, but the user's status is returned and not
// filtered, so that authenticate can tell a disabled account from an unknown token. A session ends
// at the very second of expires_at, as the comparison is strict.
constexpr std::string_view kFindSession =
    "SELECT s.user_id,s.expires_at,u.status FROM qor_accounts.sessions s JOIN qor_accounts.users "
    "u ON u.tenant=s.tenant AND u.user_id=s.user_id WHERE s.tenant=$1 AND s.token_digest=$2 AND "
    "s.revoked_at IS NULL AND s.expires_at>EXTRACT(EPOCH FROM clock_timestamp())";
// COALESCE keeps the time of the first revocation when a session is revoked again.
constexpr std::string_view kRevokeSession =
    "UPDATE qor_accounts.sessions SET revoked_at=COALESCE(revoked_at,now()) WHERE tenant=$1 AND "
    "token_digest=$2";
constexpr std::string_view kFindAlias =
    "SELECT provider,display_name FROM qor_accounts.users WHERE tenant=$1 AND user_id=$2 AND "
    "status='active'";
// The values are selected from the active user's row, so a missing or disabled user inserts
// nothing and returns nothing. When a credential exists already, the update on conflict changes
// nothing and returns the stored key and version, not the ones offered.
constexpr std::string_view kInsertCredential =
    "INSERT INTO qor_accounts.model_credentials(tenant,user_id,credential_version,encrypted_key) "
    "SELECT tenant,user_id,$3,$4 FROM qor_accounts.users WHERE tenant=$1 AND user_id=$2 AND "
    "status='active' ON CONFLICT(tenant,user_id) DO UPDATE SET user_id=EXCLUDED.user_id "
    "RETURNING encrypted_key,credential_version,ready";
// The version in the condition makes sure that the credential marked is the one the caller has
// just dealt with.
constexpr std::string_view kMarkReady =
    "UPDATE qor_accounts.model_credentials SET ready=true WHERE tenant=$1 AND user_id=$2 AND "
    "credential_version=$3";

std::unexpected<Error> fail(Error e) { return std::unexpected(e); }

}  // namespace

asio::awaitable<ConnectResult<std::shared_ptr<AccountStore>>> AccountStore::connect(
    const AccountConfig& config) {
  using Out = ConnectResult<std::shared_ptr<AccountStore>>;
  const std::string variable =
      base::variable_name_shown(config.database_url_env) + " (database_url_env)";
  const char* url = std::getenv(config.database_url_env.c_str());
  // A value that is not valid UTF-8 is reported as not set, like a missing variable.
  if (url == nullptr || !base::utf8::is_valid(url)) {
    Out unset(std::unexpect, Error::Configuration, "variable " + variable + " is not set");
    co_return unset;
  }
  // A copy that lives in this coroutine's frame: from_url takes a view and uses it while this
  // coroutine waits.
  const std::string value(url);
  auto opened = co_await from_url(value, config.database_ca_file, config.database_allow_plaintext);
  if (!opened) {
    // Puts the name of the variable before from_url's detail; the URL itself stays out of the
    // message.
    opened.error().detail = "database of " + variable + ": " + opened.error().detail;
    co_return opened;
  }
  // Past start-up, the pool logs the database's outages while it serves.
  (*opened)->pool_->log_outages(
      "account database", config.database_url_env + " (database_url_env of QOR_ACCOUNT_CONFIG)");
  co_return opened;
}

asio::awaitable<ConnectResult<std::shared_ptr<AccountStore>>> AccountStore::from_url(
    std::string_view url, const std::optional<std::string>& ca_file, bool allow_plaintext,
    pg::PoolOptions options) {
  using Out = ConnectResult<std::shared_ptr<AccountStore>>;
  auto settings = pg::Settings::parse(url);
  if (!settings) {
    // The parser's message is dropped: it quotes the string, password and all.
    Out refused(std::unexpect, Error::Configuration, "not a PostgreSQL connection string");
    co_return refused;
  }
  // The connect timeout is in seconds, the two below in milliseconds: 10 s for a statement and 5 s
  // for waiting on a lock. A login that waits longer than that for another login of the same user
  // fails as Unavailable.
  settings->set("connect_timeout", "10");
  settings->set("options", "-c statement_timeout=10000 -c lock_timeout=5000");
  std::shared_ptr<const pg::TrustFile> trust;
  // `trust` stays null on this path, since a connection without TLS has no certificate to verify.
  if (allow_plaintext) {
    settings->set("sslmode", "disable");
  } else {
    auto built = pg::TrustFile::create(ca_file);
    if (!built) {
      Out untrusted(std::unexpect, Error::Configuration,
                    "database_ca_file " +
                        (ca_file ? base::path_shown(*ca_file) : std::string("(none)")) + ": " +
                        built.error().message());
      co_return untrusted;
    }
    trust = std::move(*built);
    // Encrypted, and the chain and the host name verified; no client
    // certificate (libpq would otherwise present one from the home folder).
    settings->set("sslmode", "verify-full");
    settings->set("sslrootcert", trust->path());
    settings->set("sslcert", trust->absent_path());
    settings->set("sslkey", trust->absent_path());
    settings->set("ssl_min_protocol_version", "TLSv1.2");
  }
  auto executor = co_await asio::this_coro::executor;
  // The settings carry only paths into the trust file, so the pool is given the object behind them
  // as well.
  auto pool = std::make_unique<pg::Pool>(executor, std::move(*settings), options, trust);
  {
    // Connects once at start-up, so an unreachable database is noticed here and not at the first
    // login. The block around it ends the lease before the pool moves into the store.
    auto lease = co_await pool->acquire();
    if (!lease) {
      Out unreachable(std::unexpect, Error::Unavailable, lease.error().message());
      co_return unreachable;
    }
    const pg::Params none;
    auto rows = co_await lease->query(kSchemaVersion, none);
    // The database answered but the schema is not as needed, which is for the operator to put
    // right: Configuration, where the failed connection above was Unavailable.
    if (!rows || rows->size() != 1) {
      std::string why = rows ? std::to_string(rows->size()) + " rows" : rows.error().message();
      Out unready(std::unexpect, Error::Configuration,
                  "qor_accounts.schema_version must hold exactly one row, version 1 (" + why +
                      "); apply src/ingress/accounts/store/schema/qor_accounts_v1.sql");
      co_return unready;
    }
    auto version = rows->int4(0, 0);
    if (!version || *version != 1) {
      Out other(std::unexpect, Error::Configuration,
                "qor_accounts.schema_version holds another version than 1");
      co_return other;
    }
  }
  co_return std::make_shared<AccountStore>(std::move(pool));
}

asio::awaitable<Result<Login>> AccountStore::login(
    const AccountConfig& config, const LoginIdentity& identity,
    const std::optional<std::string>& agreement_version, std::string_view token_digest) {
  auto lease = co_await pool_->acquire();
  if (!lease) co_return fail(Error::Unavailable);
  // The whole transaction runs on its connection's strand: one hand-off for
  // the login rather than one per statement.
  auto body = login_on(*lease, config, identity, agreement_version, token_digest);
  auto result = co_await async::on_strand(lease->strand(), std::move(body));
  co_return result;
}

asio::awaitable<Result<Login>> AccountStore::login_on(
    pg::Lease& lease_ref, const AccountConfig& config, const LoginIdentity& identity,
    const std::optional<std::string>& agreement_version, std::string_view token_digest) {
  pg::Lease* lease = &lease_ref;
  // The statements go out in two round trips (three for a new user), each as
  // soon as what it needs is known: the transaction's start with the locking
  // lookup, then the display name, the session and the commit (they need
  // only the user id). From the start on, every way out that does not commit ends the
  // transaction: the lease rolls it back before its connection serves
  // anyone else.
  pg::Params find;
  find.text(config.tenant)
      .text(identity.provider)
      .text(identity.developer_scope)
      .text(identity.subject);
  // The two statements share a round trip. `find` is passed by address and has to stay in place
  // until the batch has been awaited.
  const pg::Statement opening[] = {{"START TRANSACTION"}, {kFindUser, &find}};
  auto opened = co_await lease->batch(opening);
  // The batch as a whole can fail, and so can a statement within it, so the count and each result
  // are tested separately.
  if (!opened || opened->size() != 2 || !(*opened)[0]) co_return fail(Error::Unavailable);
  auto& found = (*opened)[1];
  if (!found || found->size() > 1) co_return fail(Error::Unavailable);
  std::optional<pg::Rows> account;
  // A known account goes on without a look at the agreement version; the branch below asks for it
  // before an account is created.
  if (found->size() == 1) {
    account = std::move(*found);
  } else {
    // The version must equal the configured one exactly. The refusal comes before anything has
    // been written.
    if (!agreement_version || *agreement_version != config.agreement_version) {
      co_return fail(Error::AgreementRequired);
    }
    const std::string new_user_id = transport::new_uuid_v4();
    pg::Params insert;
    insert.text(config.tenant)
        .text(new_user_id)
        .text(identity.provider)
        .text(identity.developer_scope)
        .text(identity.client_id)
        .text(identity.subject)
        .text(config.agreement_version);
    // A concurrent first login that inserted first makes this one wait for
    // it and then return that account instead.
    auto inserted = co_await lease->query(kInsertUser, insert);
    if (!inserted || inserted->size() != 1) co_return fail(Error::Unavailable);
    account = std::move(*inserted);
  }
  // The lookup and the insert both return user_id and status in this order, so the same reads
  // serve an old and a new account. The status is checked in both cases because the insert may
  // return an account that another login created.
  auto status = account->text(0, 1);
  if (!status) co_return fail(Error::Unavailable);
  if (*status != "active") co_return fail(Error::AccountDisabled);
  auto user_id = account->text(0, 0);
  if (!user_id) co_return fail(Error::Unavailable);

  pg::Params rename;
  std::optional<std::string> display_name;
  if (identity.display_name) display_name.emplace(*identity.display_name);
  // An absent name is sent as NULL, which the statement's COALESCE turns into no change.
  rename.text(config.tenant).text(*user_id).optional_text(display_name);
  // The lifetime is unsigned and the column is signed: without the cap, a value above the largest
  // int64 would turn negative in the cast. The lifetimes new_with_okw admits, up to 604800, pass
  // unchanged.
  const auto ttl = static_cast<std::int64_t>(std::min<std::uint64_t>(
      config.session_ttl_seconds,
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
  pg::Params session;
  session.text(token_digest).text(config.tenant).text(*user_id).int8(ttl);
  // The commit goes with the two writes: the server runs it only when both
  // succeeded (a failed one aborts the rest of the batch, and the lease then
  // rolls the transaction back), and a commit the server refuses is an
  // error answer of its own.
  const pg::Statement writes[] = {
      {kUpdateDisplayName, &rename}, {kInsertSession, &session}, {"COMMIT"}};
  auto written = co_await lease->batch(writes);
  if (!written || written->size() != 3 || !(*written)[0]) co_return fail(Error::Unavailable);
  auto& created = (*written)[1];
  if (!created || created->size() != 1) co_return fail(Error::Unavailable);
  auto& committed = (*written)[2];
  // PostgreSQL answers COMMIT in an aborted transaction with the tag ROLLBACK and no error, so the
  // tag has to be compared before the session counts as saved.
  if (!committed || committed->tag() != "COMMIT") co_return fail(Error::Unavailable);
  auto expires_at = created->int8(0, 0);
  if (!expires_at) co_return fail(Error::Unavailable);
  Login login{std::move(*user_id), *expires_at};
  co_return login;
}

asio::awaitable<Result<Principal>> AccountStore::authenticate(std::string_view tenant,
                                                              std::string_view token_digest) {
  auto lease = co_await pool_->acquire();
  if (!lease) co_return fail(Error::Unavailable);
  pg::Params params;
  params.text(tenant).text(token_digest);
  auto rows = co_await lease->query(kFindSession, params);
  // A digest should lead to one session at most; more rows are treated as a fault of the database
  // and not as a login.
  if (!rows || rows->size() > 1) co_return fail(Error::Unavailable);
  // Unknown, revoked and expired tokens all end here, and the caller is not told which it was.
  if (rows->size() == 0) co_return fail(Error::Unauthorized);
  auto status = rows->text(0, 2);
  if (!status) co_return fail(Error::Unavailable);
  if (*status != "active") co_return fail(Error::AccountDisabled);
  auto user_id = rows->text(0, 0);
  auto expires_at = rows->int8(0, 1);
  if (!user_id || !expires_at) co_return fail(Error::Unavailable);
  // The principal carries the digest so that AccountService::check can repeat this lookup without
  // the token.
  Principal principal{std::string(tenant), std::move(*user_id), std::string(token_digest),
                      *expires_at};
  co_return principal;
}

asio::awaitable<bool> AccountStore::stop_within(std::chrono::milliseconds bound) {
  const std::size_t running = co_await pool_->stop_within(bound);
  // True when no work was left running at the end of the bound, false when the time ran out first.
  co_return running == 0;
}

asio::awaitable<Status> AccountStore::logout(std::string_view tenant,
                                             std::string_view token_digest) {
  auto lease = co_await pool_->acquire();
  if (!lease) co_return fail(Error::Unavailable);
  pg::Params params;
  params.text(tenant).text(token_digest);
  auto revoked = co_await lease->query(kRevokeSession, params);
  // Only a failed query is an error. The number of changed rows is not looked at, so an unknown
  // token is logged out successfully.
  if (!revoked) co_return fail(Error::Unavailable);
  co_return Status();
}

asio::awaitable<Result<std::string>> AccountStore::model_key_alias(const Principal& principal) {
  auto lease = co_await pool_->acquire();
  if (!lease) co_return fail(Error::Unavailable);
  pg::Params params;
  params.text(principal.tenant).text(principal.user_id);
  auto rows = co_await lease->query(kFindAlias, params);
  if (!rows || rows->size() > 1) co_return fail(Error::Unavailable);
  // The query asks for active users only, so no row means that the user is gone or disabled.
  if (rows->size() == 0) co_return fail(Error::Forbidden);
  auto provider = rows->text(0, 0);
  // Two layers: the outer one says whether the column could be read, the inner one whether it
  // holds a name or NULL. A NULL name is fine and leads to an alias made without it.
  auto display_name = rows->optional_text(0, 1);
  if (!provider || !display_name) co_return fail(Error::Unavailable);
  std::optional<std::string_view> name;
  if (*display_name) name = **display_name;
  // Qualified because this method has the same name and would hide the free function.
  co_return accounts::model_key_alias(*provider, principal.user_id, name);
}

asio::awaitable<Result<CredentialRecord>> AccountStore::credential(
    const Principal& principal, std::string_view credential_version,
    std::span<const std::uint8_t> encrypted_key) {
  auto lease = co_await pool_->acquire();
  if (!lease) co_return fail(Error::Unavailable);
  pg::Params params;
  params.text(principal.tenant)
      .text(principal.user_id)
      .text(credential_version)
      .bytea(encrypted_key);
  auto rows = co_await lease->query(kInsertCredential, params);
  if (!rows || rows->size() > 1) co_return fail(Error::Unavailable);
  // No row means that the insert found no active user to select from. An existing credential does
  // return a row, so it does not end here.
  if (rows->size() == 0) co_return fail(Error::Forbidden);
  co_return credential_row(*rows, 0);
}

// The column numbers follow the RETURNING list of kInsertCredential: encrypted_key,
// credential_version, ready. Change the two together.
Result<CredentialRecord> AccountStore::credential_row(const pg::Rows& rows, int row) {
  auto key = rows.bytea(row, 0);
  auto version = rows.text(row, 1);
  auto ready = rows.boolean(row, 2);
  // Columns of other types than the schema's are outside what the store reads.
  if (!key || !version || !ready) return fail(Error::Unavailable);
  return CredentialRecord{std::move(*key), std::move(*version), *ready};
}

asio::awaitable<Status> AccountStore::mark_ready(const Principal& principal,
                                                 std::string_view credential_version) {
  auto lease = co_await pool_->acquire();
  if (!lease) co_return fail(Error::Unavailable);
  pg::Params params;
  params.text(principal.tenant).text(principal.user_id).text(credential_version);
  auto rows = co_await lease->query(kMarkReady, params);
  // One row must match. Marking a credential that is already ready still counts as one, so two
  // calls at once both succeed; zero means that this version is no longer the stored one.
  if (!rows || rows->affected() != 1) co_return fail(Error::Unavailable);
  co_return Status();
}

}  // namespace qor::ingress::accounts::store
