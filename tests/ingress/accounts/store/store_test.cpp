// Logins, sessions and credentials against the real PostgreSQL.

#include "ingress/accounts/store/store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <set>

#include "async/race.hpp"
#include "fixture.hpp"
#include "ingress/accounts/messages.hpp"
#include "testing/coroutine/framed.hpp"
#include "tests/ingress/accounts/store/store_peer.hpp"

namespace qor::ingress::accounts::store {
namespace {

namespace asio = boost::asio;
namespace pg = net::pg;
using namespace std::chrono_literals;

// Waits on a timer of the caller's own executor, so other coroutines keep running meanwhile.
// as_tuple hands back the wait's error as a value instead of throwing it. The result is true
// whether the time passed or the wait was aborted.
asio::awaitable<bool> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return true;
}

// Gives every test its own scratch database object, since gtest builds a new fixture per test.
// Tests act through the store and check through sql and exec, which get only the DSN and so stand
// outside the store's pool: they see what was committed, not what a store transaction still holds
// open.
class AccountStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes gtest skip the test body, so no store is opened on a database
    // without its schema.
    ASSERT_EQ(apply_schema(db_.dsn()), "");
    config_.tenant = "t1";
    config_.developer_scope = "scope";
    config_.agreement_version = "2024-01";
    config_.session_ttl_seconds = 3600;
  }

  // Runs `body` with a store open on the scratch database.
  void with_store(std::function<asio::awaitable<void>(AccountStore&)> body,
                  pg::PoolOptions options = {}) {
    // The wrapper returns a bool because run_to_end is asked for one, while bodies return nothing.
    // The body's captures live in the std::function parameter, not in the coroutine frame, so
    // `body` has to outlast the whole run.
    testing::run_to_end<bool>([&](asio::io_context&) -> asio::awaitable<bool> {
      auto store = co_await AccountStore::from_url(db_.dsn(), std::nullopt, true, options);
      // EXPECT followed by co_return, here and in the bodies: gtest's ASSERT macros contain a
      // plain return, which a coroutine may not have.
      EXPECT_TRUE(store.has_value());
      if (!store) co_return false;
      // The store is a local of this coroutine, so it stays alive until the body has finished and
      // is destroyed right after.
      co_await body(**store);
      co_return true;
    });
  }

  std::string sql(const std::string& text) { return testing::pg_value(db_.dsn(), text); }
  // Being an ordinary void function, this may use ASSERT. A failure marks the test as failed but
  // returns only from exec, and the calling coroutine carries on.
  void exec(const std::string& text) { ASSERT_EQ(testing::pg_exec(db_.dsn(), text), ""); }

  // The subject is what the users table holds as union_id, and "brixel" and "client-1" end up as
  // provider and client_id; the first login test reads them back.
  LoginIdentity identity(std::string_view subject,
                         std::optional<std::string_view> display_name = std::nullopt) const {
    return LoginIdentity{"brixel", config_.developer_scope, "client-1", subject, display_name};
  }

  // A login of `subject` with the session token `token`; every argument is
  // named before the await.
  asio::awaitable<Result<Login>> login(AccountStore& store, const char* subject, const char* token,
                                       const std::optional<std::string>& agreement,
                                       const char* display_name = nullptr) {
    // A null pointer becomes an absent name, which differs from an empty one. Building a
    // string_view from a null pointer would be undefined, hence the test before the assignment.
    std::optional<std::string_view> name;
    if (display_name != nullptr) name = display_name;
    const LoginIdentity who = identity(subject, name);
    // The store is handed the digest, not the token itself, so SQL checks on a session must also
    // search by the digest.
    const std::string digest = accounts::digest(token);
    auto result = co_await store.login(config_, who, agreement, digest);
    co_return result;
  }

  // Takes the plain token and digests it, so its argument matches the one given to login. Tests
  // that already hold a digest call the store directly, as digesting twice would name another
  // session.
  asio::awaitable<Result<Principal>> authenticate(AccountStore& store, const char* tenant,
                                                  const char* token) {
    const std::string digest = accounts::digest(token);
    auto result = co_await store.authenticate(tenant, digest);
    co_return result;
  }

  testing::ScratchDatabase db_;
  AccountConfig config_;
};

// Equal to the agreement_version set in SetUp; the three below are the absent, outdated and empty
// forms. They sit at namespace scope because login takes the agreement by reference and its
// coroutine may start after the call expression has ended.
const std::optional<std::string> kAgreed = std::string("2024-01");
const std::optional<std::string> kNoAgreement;
const std::optional<std::string> kOlderAgreement = std::string("2023-12");
const std::optional<std::string> kEmptyAgreement = std::string("");

TEST_F(AccountStoreTest, FirstLoginNeedsTheCurrentAgreementAndLeavesNothingWithout) {
  with_store([&](AccountStore& store) -> asio::awaitable<void> {
    // All three refusals use the subject that logs in afterwards, so the zero counts below also
    // prove that tok-1 is truly its first login.
    for (const auto* agreement : {&kNoAgreement, &kOlderAgreement, &kEmptyAgreement}) {
      auto refused = co_await login(store, "subject-1", "tok-0", *agreement);
      EXPECT_EQ(refused, std::unexpected(Error::AgreementRequired));
    }
    EXPECT_EQ(sql("SELECT count(*) FROM qor_accounts.users"), "0");
    EXPECT_EQ(sql("SELECT count(*) FROM qor_accounts.sessions"), "0");

    auto first = co_await login(store, "subject-1", "tok-1", kAgreed);
    EXPECT_TRUE(first.has_value());
    if (!first) co_return;
    // A UUID in text form has 32 hex digits and 4 hyphens, 36 characters. Groups of 8 and 4 digits
    // with their hyphens fill indexes 0 to 13, so index 14 is the version digit.
    EXPECT_EQ(first->user_id.size(), 36u);
    EXPECT_EQ(first->user_id[14], '4') << "a version 4 UUID";
    // The expected expiry comes from the database clock, read after the login. The tolerance
    // covers the time between the two and the rounding to whole seconds: at 1000, anything from
    // 4595 to 4605 passes.
    const auto now = std::stoll(sql("SELECT EXTRACT(EPOCH FROM now())::bigint"));
    EXPECT_NEAR(static_cast<double>(first->expires_at), static_cast<double>(now + 3600), 5.0);
    // In SQL, joining with a NULL gives NULL, so a single unset column would spoil the whole
    // string. One comparison thus checks that all six are filled and right.
    EXPECT_EQ(sql("SELECT agreement_version||'/'||client_id||'/'||union_id||'/'||status||'/'||"
                  "provider||'/'||developer_scope FROM qor_accounts.users"),
              "2024-01/client-1/subject-1/active/brixel/scope");

    // An existing account needs no agreement.
    auto later = co_await login(store, "subject-1", "tok-2", kNoAgreement);
    EXPECT_TRUE(later.has_value());
    if (later) {
      EXPECT_EQ(later->user_id, first->user_id);
    }
    // The second login adds a session beside the first instead of replacing it.
    EXPECT_EQ(sql("SELECT count(*) FROM qor_accounts.sessions"), "2");
    // The stored form of a token is its digest.
    EXPECT_EQ(sql("SELECT count(*) FROM qor_accounts.sessions WHERE token_digest='" +
                  accounts::digest("tok-2") + "'"),
              "1");
  });
}

// One account logs in three times: with a name, without one, and with another. The middle login
// must leave Alice in place, so an absent name means keep, not clear.
TEST_F(AccountStoreTest, DisplayNameIsRefreshedOnlyWhenGiven) {
  with_store([&](AccountStore& store) -> asio::awaitable<void> {
    auto a = co_await login(store, "s", "1", kAgreed, "Alice");
    EXPECT_TRUE(a.has_value());
    auto b = co_await login(store, "s", "2", kNoAgreement);
    EXPECT_TRUE(b.has_value());
    EXPECT_EQ(sql("SELECT display_name FROM qor_accounts.users"), "Alice");
    auto c = co_await login(store, "s", "3", kNoAgreement, "Bob");
    EXPECT_TRUE(c.has_value());
    EXPECT_EQ(sql("SELECT display_name FROM qor_accounts.users"), "Bob");
  });
}

// The status is changed directly in the table, so the store must notice it on its next read. The
// closing lock check sets lock_timeout to 2000 ms: a row lock left behind by the refused login
// would then fail the statement after two seconds instead of hanging the test.
TEST_F(AccountStoreTest, DisabledAccountGetsNoSessionAndLosesItsSessions) {
  with_store([&](AccountStore& store) -> asio::awaitable<void> {
    auto first = co_await login(store, "s", "a", kAgreed);
    EXPECT_TRUE(first.has_value());
    exec("UPDATE qor_accounts.users SET status='disabled'");
    auto refused = co_await login(store, "s", "b", kAgreed);
    EXPECT_EQ(refused, std::unexpected(Error::AccountDisabled));
    // The one row is the session of token "a": the refusal added none for "b" and did not delete
    // the old one. The next call is therefore refused because of the account's status, not for
    // want of a session.
    EXPECT_EQ(sql("SELECT count(*) FROM qor_accounts.sessions"), "1");
    auto session = co_await authenticate(store, "t1", "a");
    EXPECT_EQ(session, std::unexpected(Error::AccountDisabled));
    // The refused login's transaction ended: the account is not locked.
    EXPECT_EQ(testing::pg_exec(db_.dsn(),
                               "SET lock_timeout=2000; BEGIN; SELECT 1 FROM "
                               "qor_accounts.users FOR UPDATE; COMMIT"),
              "");
  });
}

// Twelve coroutines race to create the same account. One users row may result, and each caller
// must get that row's id together with a session of its own.
TEST_F(AccountStoreTest, ConcurrentFirstLoginsOfOneIdentityGetOneUserId) {
  with_store([&](AccountStore& store) -> asio::awaitable<void> {
    constexpr int kCallers = 12;
    // Sized in advance so that each coroutine writes only its own element. The tokens are likewise
    // complete before the first spawn, because growing the vector later could move strings whose
    // c_str() is in use.
    std::vector<std::string> ids(kCallers);
    std::vector<std::string> tokens;
    for (int i = 0; i < kCallers; ++i) tokens.push_back("c" + std::to_string(i));
    std::atomic<int> done{0};
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < kCallers; ++i) {
      // The index is captured by value since the loop variable changes and ends before the
      // coroutines do. The other locals are captured by reference, which the wait loop below makes
      // possible.
      asio::co_spawn(ex, qor::testing::framed([&, i]() -> asio::awaitable<void> {
                       const auto at = static_cast<std::size_t>(i);
                       auto result = co_await login(store, "same", tokens[at].c_str(), kAgreed);
                       if (result) ids[at] = result->user_id;
                       // Counted last, on success and failure alike, after the id is stored. When
                       // the count reaches twelve, every result is in place and no coroutine
                       // touches the locals any more.
                       ++done;
                     }),
                     asio::detached);
    }
    while (done < kCallers) co_await sleep_for(20ms);
    const std::set<std::string> distinct(ids.begin(), ids.end());
    // A failed login leaves an empty id, which would make a second distinct value beside a real
    // one. If all twelve failed the set would still have one element, so the length check rules
    // that out.
    EXPECT_EQ(distinct.size(), 1u);
    EXPECT_EQ(distinct.begin()->size(), 36u);
    EXPECT_EQ(sql("SELECT count(*) FROM qor_accounts.users"), "1");
    EXPECT_EQ(sql("SELECT count(DISTINCT user_id) FROM qor_accounts.sessions"), "1");
    EXPECT_EQ(sql("SELECT count(*) FROM qor_accounts.sessions"), std::to_string(kCallers));
  });
}

TEST_F(AccountStoreTest, SessionsEndAtExpiryRevocationOrAnotherTenant) {
  with_store([&](AccountStore& store) -> asio::awaitable<void> {
    // This is the digest of the token passed to login on the next line, so it names the same
    // session.
    const std::string token = accounts::digest("session");
    auto first = co_await login(store, "s", "session", kAgreed);
    EXPECT_TRUE(first.has_value());
    if (!first) co_return;

    auto found = co_await store.authenticate("t1", token);
    // Authentication returns the very user id and expiry that login reported, along with the
    // tenant and digest it was asked about.
    EXPECT_EQ(found, (Principal{"t1", first->user_id, token, first->expires_at}));
    auto elsewhere = co_await store.authenticate("t2", token);
    // A live session seen from another tenant gives the same error as a token that does not exist,
    // so the caller can't tell the two apart.
    EXPECT_EQ(elsewhere, std::unexpected(Error::Unauthorized));
    auto unknown = co_await authenticate(store, "t1", "other");
    EXPECT_EQ(unknown, std::unexpected(Error::Unauthorized));

    // An expiry equal to the current whole second has passed already.
    exec(
        "UPDATE qor_accounts.sessions SET expires_at=floor(EXTRACT(EPOCH FROM clock_timestamp()))");
    auto expired = co_await store.authenticate("t1", token);
    EXPECT_EQ(expired, std::unexpected(Error::Unauthorized));
    exec(
        "UPDATE qor_accounts.sessions SET expires_at=floor(EXTRACT(EPOCH FROM "
        "clock_timestamp()))+60");
    // Moving the expiry a minute ahead makes the same session valid again. The refusal after
    // logout must then come from the revocation and not from the time.
    auto valid = co_await store.authenticate("t1", token);
    EXPECT_TRUE(valid.has_value());

    // Logout revokes; a second logout keeps the first time; unknown tokens
    // log out without error.
    auto out = co_await store.logout("t1", token);
    EXPECT_TRUE(out.has_value());
    // Kept as text so that the second logout can be compared with it exactly.
    const std::string revoked_at = sql("SELECT revoked_at::text FROM qor_accounts.sessions");
    EXPECT_NE(revoked_at, "");
    auto revoked = co_await store.authenticate("t1", token);
    EXPECT_EQ(revoked, std::unexpected(Error::Unauthorized));
    // Lets the clock move on, so that a second logout which wrote its own time would leave a
    // different text.
    co_await sleep_for(20ms);
    auto again = co_await store.logout("t1", token);
    EXPECT_TRUE(again.has_value());
    EXPECT_EQ(sql("SELECT revoked_at::text FROM qor_accounts.sessions"), revoked_at);
    const std::string never = accounts::digest("never issued");
    auto nobody = co_await store.logout("t1", never);
    EXPECT_TRUE(nobody.has_value());
  });
}

// Follows one credential from its first insert to ready, then lets eight callers race for a second
// user's, then withdraws that user. The row counts show at each stage that losing or refused calls
// add nothing.
TEST_F(AccountStoreTest, CredentialIsInsertedOnceAndMarkedReadyByVersion) {
  with_store([&](AccountStore& store) -> asio::awaitable<void> {
    auto first_login = co_await login(store, "s", "cred", kAgreed, "  Alice Example  ");
    EXPECT_TRUE(first_login.has_value());
    if (!first_login) co_return;
    // Built by hand with the fields a successful authenticate would return, since the credential
    // calls take a Principal and not a token.
    const Principal who{"t1", first_login->user_id, accounts::digest("cred"),
                        first_login->expires_at};

    auto alias = co_await store.model_key_alias(who);
    // The expected alias is computed from the name exactly as given to login, outer spaces
    // included.
    EXPECT_EQ(alias, accounts::model_key_alias("brixel", first_login->user_id,
                                               std::string_view("  Alice Example  ")));

    // The bytes 0 and 255 check that the key is stored as binary: a zero would cut a C string
    // short, and 255 can't occur in UTF-8 text.
    const std::vector<std::uint8_t> key1{1, 2, 3, 0, 255};
    const std::vector<std::uint8_t> key2{9, 9};
    auto first = co_await store.credential(who, "v1", key1);
    EXPECT_EQ(first, (CredentialRecord{key1, "v1", false}));
    // A later proposal gets back the stored key and version, not its own. A caller therefore has
    // to go on with the returned record, whatever it proposed.
    auto second = co_await store.credential(who, "v2", key2);
    EXPECT_EQ(second, (CredentialRecord{key1, "v1", false})) << "the stored one wins";
    EXPECT_EQ(sql("SELECT count(*) FROM qor_accounts.model_credentials"), "1");

    // v2 was proposed but never stored, so marking it ready fails. Only the version that won the
    // insert can be marked.
    auto wrong = co_await store.mark_ready(who, "v2");
    EXPECT_EQ(wrong, std::unexpected(Error::Unavailable));
    auto right = co_await store.mark_ready(who, "v1");
    EXPECT_TRUE(right.has_value());
    // The flag has turned true while key and version are still those of the first insert.
    auto third = co_await store.credential(who, "v3", key2);
    EXPECT_EQ(third, (CredentialRecord{key1, "v1", true}));

    // Concurrent first credentials of another user: one row, one winner.
    auto second_login = co_await login(store, "s2", "cred2", kAgreed);
    EXPECT_TRUE(second_login.has_value());
    if (!second_login) co_return;
    const Principal who2{"t1", second_login->user_id, accounts::digest("cred2"),
                         second_login->expires_at};
    // Elements start empty and stay so if a call fails. All eight propose the same key, so the
    // version alone tells whose proposal was stored.
    std::vector<std::string> versions(8);
    std::vector<std::string> proposed;
    for (int i = 0; i < 8; ++i) proposed.push_back("w" + std::to_string(i));
    std::atomic<int> done{0};
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 8; ++i) {
      asio::co_spawn(ex, qor::testing::framed([&, i]() -> asio::awaitable<void> {
                       const auto at = static_cast<std::size_t>(i);
                       auto record = co_await store.credential(who2, proposed[at], key2);
                       if (record) versions[at] = record->credential_version;
                       ++done;
                     }),
                     asio::detached);
    }
    while (done < 8) co_await sleep_for(20ms);
    // One distinct value means that all callers saw the same winner. The next check excludes the
    // case where all failed and left eight empty strings.
    EXPECT_EQ(std::set<std::string>(versions.begin(), versions.end()).size(), 1u);
    EXPECT_NE(versions[0], "");
    // One row for each of the two users.
    EXPECT_EQ(sql("SELECT count(*) FROM qor_accounts.model_credentials"), "2");

    // An account that is no longer active gets neither.
    exec("UPDATE qor_accounts.users SET status='deleted' WHERE user_id='" + second_login->user_id +
         "'");
    auto no_alias = co_await store.model_key_alias(who2);
    EXPECT_EQ(no_alias, std::unexpected(Error::Forbidden));
    // This user already has a stored credential, yet a deleted account is refused it instead of
    // being given the record.
    auto no_credential = co_await store.credential(who2, "x", key1);
    EXPECT_EQ(no_credential, std::unexpected(Error::Forbidden));
    // A user id without a row is answered just like a deleted account.
    const Principal ghost{"t1", "no-such-user", who2.token_digest, 0};
    auto ghost_credential = co_await store.credential(ghost, "x", key1);
    EXPECT_EQ(ghost_credential, std::unexpected(Error::Forbidden));
    EXPECT_EQ(sql("SELECT count(*) FROM qor_accounts.model_credentials"), "2");
  });
}

// A login is abandoned while it waits on a row lock. With a pool of one connection, a transaction
// left open or a connection not given back would show at the very next login.
TEST_F(AccountStoreTest, LoginCancelledMidTransactionLeavesAOneConnectionPoolUsable) {
  pg::PoolOptions one;
  one.max_connections = 1;
  with_store(
      [&](AccountStore& store) -> asio::awaitable<void> {
        auto first = co_await login(store, "s", "1", kAgreed);
        EXPECT_TRUE(first.has_value());
        // Another client holds the account's row, so the next login waits
        // inside its transaction on the row lock.
        auto settings = pg::Settings::parse(db_.dsn());
        // The lock holder needs a pool of its own, because the store's single connection must stay
        // free for the login that is to block.
        pg::Pool other(co_await asio::this_coro::executor, *settings);
        auto holder = co_await other.acquire();
        EXPECT_TRUE(holder.has_value());
        if (!holder) co_return;
        // A row lock lasts until its transaction ends. Without an explicit begin, the lock would
        // be gone as soon as the SELECT finished.
        auto begun = co_await holder->begin();
        EXPECT_TRUE(begun.has_value());
        const pg::Params none;
        auto locked = co_await holder->query("SELECT 1 FROM qor_accounts.users FOR UPDATE", none);
        EXPECT_TRUE(locked.has_value());

        // This only creates the coroutine; an awaitable does not run until it is awaited, here
        // inside first_of. Its arguments are literals and a namespace constant, so they are still
        // alive by then.
        auto blocked = login(store, "s", "2", kAgreed);
        auto give_up = sleep_for(300ms);
        auto outcome = co_await async::first_of(std::move(blocked), std::move(give_up));
        // Index 1 is the second contender, the 300 ms timer.
        EXPECT_EQ(outcome.index(), 1u) << "the login gave up while it waited on the lock";

        // The lock is released only after the race is decided. Done earlier, the blocked login
        // could have completed and nothing would have been abandoned.
        auto committed = co_await holder->commit();
        EXPECT_TRUE(committed.has_value());
        // The one connection serves the next login once the abandoned
        // transaction is rolled back.
        auto next = co_await login(store, "s", "3", kAgreed);
        EXPECT_TRUE(next.has_value());
        if (next && first) {
          EXPECT_EQ(next->user_id, first->user_id);
        }
        EXPECT_EQ(AccountStorePeer::store_pool(store).size(), 1u);
        // Once the lock was free, the abandoned login could have gone through late. No session for
        // token "2" proves that it did not commit.
        EXPECT_EQ(sql("SELECT count(*) FROM qor_accounts.sessions WHERE token_digest='" +
                      accounts::digest("2") + "'"),
                  "0");
        auto found = co_await authenticate(store, "t1", "3");
        EXPECT_TRUE(found.has_value());
      },
      one);
}

// A login's statements go out in batches; whichever of them the server
// refuses (the lookup, the display name, the session or the commit), the
// login is Unavailable, nothing of it stays, and the one connection serves
// the next login.
TEST_F(AccountStoreTest, LoginRefusedAtAnyStatementLeavesNothingAndItsConnectionServes) {
  // Each case makes one step of the login fail. Renaming a column breaks the lookup, and a CHECK
  // refuses the name "after"; NOT VALID skips the rows already there but still checks new writes.
  // The session case reuses a stored token, and the deferred trigger raises only at commit.
  const struct {
    const char* name;
    const char* token;  // "before" repeats the first login's token
    // SQL run before the login that must fail; `allow` undoes it. Both are empty in the session
    // case, where the repeated token is the cause.
    std::string refuse;
    std::string allow;
  } cases[] = {
      {"lookup", "t1", "ALTER TABLE qor_accounts.users RENAME COLUMN status TO state",
       "ALTER TABLE qor_accounts.users RENAME COLUMN state TO status"},
      {"display name", "t2",
       "ALTER TABLE qor_accounts.users ADD CONSTRAINT no_bad CHECK (display_name IS DISTINCT "
       "FROM 'after') NOT VALID",
       "ALTER TABLE qor_accounts.users DROP CONSTRAINT no_bad"},
      {"session", "before", "", ""},
      {"commit", "t3",
       "CREATE FUNCTION qor_accounts.refuse() RETURNS trigger LANGUAGE plpgsql AS "
       "$$BEGIN RAISE EXCEPTION 'refused'; END$$;"
       "CREATE CONSTRAINT TRIGGER refuse_at_commit AFTER INSERT ON qor_accounts.sessions "
       "DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION qor_accounts.refuse()",
       "DROP TRIGGER refuse_at_commit ON qor_accounts.sessions;"
       "DROP FUNCTION qor_accounts.refuse()"},
  };
  pg::PoolOptions one;
  one.max_connections = 1;
  with_store(
      [&](AccountStore& store) -> asio::awaitable<void> {
        auto first = co_await login(store, "s", "before", kAgreed, "before");
        EXPECT_TRUE(first.has_value());
        for (const auto& c : cases) {
          // No SCOPED_TRACE: its record is per thread, and the coroutine
          // resumes on another.
          if (!c.refuse.empty()) exec(c.refuse);
          // The name "after" marks this attempt: if any part of it stayed, the display name below
          // would no longer read "before".
          auto refused = co_await login(store, "s", c.token, kAgreed, "after");
          EXPECT_EQ(refused, std::unexpected(Error::Unavailable)) << c.name;
          // Undone before the next login, which would otherwise fail for the same reason.
          if (!c.allow.empty()) exec(c.allow);
          EXPECT_EQ(sql("SELECT display_name FROM qor_accounts.users"), "before") << c.name;
          EXPECT_EQ(sql("SELECT count(*) FROM qor_accounts.sessions"), "1") << c.name;
          // Reusing the refused token shows that no session was kept for it. The session case
          // needs a fresh one, as "before" is still taken. Passing the name "before" leaves the
          // account as the next case expects it.
          auto next = co_await login(
              store, "s", (std::string(c.name) == "session" ? "t4" : c.token), kAgreed, "before");
          EXPECT_TRUE(next.has_value()) << c.name;
          EXPECT_EQ(AccountStorePeer::store_pool(store).size(), 1u) << c.name;
          // Removes the session just made, so that the count of one holds again in the next case.
          exec("DELETE FROM qor_accounts.sessions WHERE token_digest<>'" +
               accounts::digest("before") + "'");
        }
      },
      one);
}

TEST_F(AccountStoreTest, DatabaseFailuresAreUnavailable) {
  with_store([&](AccountStore& store) -> asio::awaitable<void> {
    // With the table renamed, every statement on sessions fails, while those on users still work.
    // The login can thus get as far as a new user before it fails, and that user must be rolled
    // back.
    exec("ALTER TABLE qor_accounts.sessions RENAME TO sessions_gone");
    auto failed = co_await login(store, "s", "1", kAgreed);
    EXPECT_EQ(failed, std::unexpected(Error::Unavailable));
    EXPECT_EQ(sql("SELECT count(*) FROM qor_accounts.users"), "0") << "rolled back";
    auto session = co_await authenticate(store, "t1", "1");
    // A failed query is not reported as Unauthorized, so a database outage does not look like an
    // invalid session.
    EXPECT_EQ(session, std::unexpected(Error::Unavailable));
    const std::string digest = accounts::digest("1");
    auto out = co_await store.logout("t1", digest);
    EXPECT_EQ(out, std::unexpected(Error::Unavailable));
    // Two sessions under one digest: the lookup expects at most one.
    exec("ALTER TABLE qor_accounts.sessions_gone RENAME TO sessions");
    auto ok = co_await login(store, "s", "1", kAgreed);
    EXPECT_TRUE(ok.has_value());
    // Without the primary key the table can be inserted into itself, which turns the one session
    // into two identical rows.
    exec(
        "ALTER TABLE qor_accounts.sessions DROP CONSTRAINT sessions_pkey;"
        "INSERT INTO qor_accounts.sessions SELECT * FROM qor_accounts.sessions");
    auto twice = co_await authenticate(store, "t1", "1");
    EXPECT_EQ(twice, std::unexpected(Error::Unavailable));
  });
}

}  // namespace
}  // namespace qor::ingress::accounts::store
