// The account service as the assembly builds it (connect reads its settings
// from the environment), over a scratch PostgreSQL database and against
// loopback stand-ins of the firm's OAuth service, the app-developer platform
// and the LiteLLM proxy.

#include "ingress/accounts/service/service.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/http/fields.hpp>
#include <chrono>
#include <cstdlib>
#include <future>

#include "base/base64.hpp"
#include "ingress/accounts/brixel.hpp"
#include "testing/pg/pg_env.hpp"
#include "testing/timeout/factor.hpp"
#include "tests/ingress/accounts/peers.hpp"

namespace qor::ingress::accounts {
namespace {

using namespace providers::peers;
using nlohmann::json;
namespace asio = boost::asio;

// The fixture signs these two values into its tokens and also configures the service with them, so
// the issuer and audience checks agree.
constexpr const char* kIssuer = "https://accounts.firm.test";
constexpr const char* kClientId = "client-1";
// Names of variables, not values: the account configuration refers to its secrets by variable
// name, and reset_env() fills the variables in.
constexpr const char* kDbVar = "QOR_SERVICE_TEST_DATABASE_URL";
constexpr const char* kOkwSecretVar = "QOR_SERVICE_TEST_OKW_SECRET";
constexpr const char* kAdminVar = "QOR_SERVICE_TEST_LITELLM_ADMIN";
// 64 hex digits, the 32 bytes of a credential key; the key file cases below cut or extend this
// string.
const std::string kKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// The path comes in as a macro from the build, so the tests run on the schema file it names and
// not on a copy kept here.
std::string schema_sql() { return qor::testing::TestPki::read(QOR_ACCOUNTS_SCHEMA); }

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Each test gets its own scratch database, three fresh peers and a valid config_, but no service
// yet. A test calls connect_service(), or connect() with a changed configuration, and then drives
// the service through run(). The certificates and the signing key are shared by the suite.
class AccountServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Made once for the suite, since generating RSA keys is slow. OpenSSL's default trust paths
    // honour SSL_CERT_FILE, which is set here before a client exists, so that the providers accept
    // the peers' certificates.
    pki_ = new qor::testing::TestPki();
    ::setenv("SSL_CERT_FILE", pki_->ca_certificate().c_str(), 1);
    signer_ = new Signer(*pki_, "signing");
  }
  static void TearDownTestSuite() {
    delete signer_;
    delete pki_;
  }

  void SetUp() override {
    // One transaction, so a schema that fails halfway leaves nothing behind and the reported error
    // is the first one.
    ASSERT_EQ(qor::testing::pg_exec(db_.dsn(), "BEGIN;" + schema_sql() + ";COMMIT;"), "");
    // The peers have to exist before reset_env() and config_, which take their URLs.
    firm_ = std::make_unique<FirmPeer>(*pki_);
    platform_ = std::make_unique<PlatformPeer>(*pki_);
    proxy_ = std::make_unique<ProxyPeer>(*pki_);
    // Serves a whole login: token exchange, discovery document and key set. It runs on the peer's
    // thread, which is why the token is read under the fixture's mutex_. Other paths give 404.
    firm_->set_handler([this](const std::string& target, const std::string&) -> Reply {
      if (target == "/oauth2/v3/token") {
        std::lock_guard lock(mutex_);
        return Reply{200, json{{"id_token", id_token_}, {"access_token", "a"}}.dump()};
      }
      if (target == "/.well-known/openid-configuration") {
        // The key set lives on the same host, on the default port 443, so the URL needs no port.
        return Reply{200, json{{"jwks_uri", firm_->base_url() + "/keys"}}.dump()};
      }
      if (target == "/keys")
        return Reply{200, json{{"keys", json::array({signer_->jwk("k1")})}}.dump()};
      return Reply{404, "{}"};
    });
    // Prepares a valid identity before a test begins, so login() works without further setup.
    answer_firm_login("firm-user-1", "Ada Lovelace");

    // Written with a line break, as an editor would leave it; the service trims white space around
    // the digits.
    key_file_ = pki_->write("credential.key", kKeyHex + "\n");
    // Comes after the key file and the peers, whose path and URLs go into the variables.
    reset_env();

    config_.tenant = "t1";
    config_.developer_scope = "scope-1";
    config_.agreement_version = "2024-01";
    config_.database_url_env = kDbVar;
    config_.database_allow_plaintext = true;
    config_.session_ttl_seconds = 3600;
    // "p1" is also the product in the platform peer's default reply; "client-9" shows up again in
    // the stored user row.
    config_.okw = OkwConfig{"p1", "client-9", kOkwSecretVar};
    config_.litellm.management_url = proxy_->url();
    config_.litellm.api_base = "https://models.test/v1";
    config_.litellm.admin_key_env = kAdminVar;
    config_.litellm.max_budget = 25.0;
    config_.litellm.rpm_limit = 60;
    config_.litellm.tpm_limit = 100000;
  }

  // The settings connect reads, all usable.
  void reset_env() {
    const std::map<std::string, std::string> env = {
        {kBrixelClientIdVar, kClientId},
        {kBrixelClientSecretVar, "s3cret"},
        {"QOR_BRIXEL_OAUTH_BASE_URL", firm_->base_url()},
        {"QOR_BRIXEL_ID_TOKEN_ISSUER", kIssuer},
        {"QOR_CREDENTIAL_KEY_FILE", key_file_},
        {kDbVar, db_.dsn()},
        {kOkwSecretVar, kSecret},
        {"QOR_OKW_CONNECT_BASE_URL", platform_->url()},
        {"QOR_OKW_ISSUER_PREFIX", kPrefix},
        {"QOR_OKW_REJECTION_CODES", "1001,1002,1003,1004,-5"},
        {kAdminVar, "admin-key"},
    };
    // Overwrites what is there, so a variable that an earlier case or test unset or broke is
    // usable again.
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
  }

  void TearDown() override {
    // The service goes first, as it is the client of the three peers. Resetting firm_ here is
    // needed too: its handler uses mutex_ and id_token_, which are declared after it and would
    // otherwise be destroyed while its server still runs.
    service_.reset();
    firm_.reset();
    platform_.reset();
    proxy_.reset();
  }

  // Runs one operation to its end on the fixture's io_context.
  template <class T>
  T run(asio::awaitable<T> op) {
    // Drives io_ in slices of 5 ms until the future is ready. A plain run() returns only when io_
    // has no work left, which other work on the same io_context could delay past the end of this
    // operation. The limit of 120 seconds is scaled for slow builds.
    auto future = asio::co_spawn(io_, std::move(op), asio::use_future);
    const auto until =
        std::chrono::steady_clock::now() + qor::testing::scaled(std::chrono::seconds(120));
    while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < until) {
      // An io_context that ran out of work stays stopped, and run_for would return at once without
      // this.
      io_.restart();
      io_.run_for(std::chrono::milliseconds(5));
    }
    if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      ADD_FAILURE() << "operation did not finish";
      // Nothing runs io_ any more, so get() would block forever. Ending the process is the way
      // out, as a T cannot be made up here.
      std::abort();
    }
    return future.get();
  }

  // Reduces the error to its kind, the part that the tests compare.
  Result<std::shared_ptr<AccountService>> connect(AccountConfig config) {
    auto made = run(AccountService::connect(std::move(config)));
    if (!made) return std::unexpected(made.error().kind);
    return std::move(*made);
  }
  void connect_service() {
    auto made = connect(config_);
    // The message is evaluated only when the assertion fails, so error() is not read on a success.
    // The same holds for the other checks that print name(...).
    ASSERT_TRUE(made) << name(made.error());
    service_ = std::move(*made);
  }

  // Sets who the next logins are. The firm peer ignores the login code, so the subject signed in
  // here decides the user until this is called again.
  void answer_firm_login(const std::string& subject, const std::string& display_name) {
    json claims{{"iss", kIssuer},       {"aud", kClientId},
                {"sub", subject},       {"exp", now_seconds() + 600},
                {"iat", now_seconds()}, {"display_name", display_name}};
    // "k1" is the key id that the handler publishes under /keys. Signing starts a process, so it
    // is done before the lock is taken.
    auto token = signer_->sign(json{{"alg", "RS256"}, {"kid", "k1"}, {"typ", "JWT"}}, claims);
    std::lock_guard lock(mutex_);
    id_token_ = token;
  }

  // The default agreement equals config_.agreement_version, so a new user is accepted unless a
  // test passes something else.
  Result<LoginResponse> login(std::string code = "code-1",
                              std::optional<std::string> agreement = "2024-01") {
    return run(service_->login(LoginRequest{transport::Secret(std::move(code)), agreement}));
  }
  Result<LoginResponse> okw_login(std::string token,
                                  std::optional<std::string> agreement = "2024-01") {
    return run(
        service_->okw_login(OkwLoginRequest{transport::Secret(std::move(token)), agreement}));
  }
  Result<Principal> authenticate(const std::string& token) {
    return run(service_->authenticate(token));
  }
  // Falls back to an empty principal after a failure, so that the test goes on and reports it
  // instead of reading a missing value.
  Principal principal_of(const LoginResponse& login) {
    auto p = authenticate(login.token.expose());
    EXPECT_TRUE(p) << name(p.error());
    return p.value_or(Principal{});
  }

  // Reads the database directly, past the service, to check what is really stored. Values are
  // compared as text.
  std::string sql(const std::string& text) { return qor::testing::pg_value(db_.dsn(), text); }
  void exec(const std::string& text) { ASSERT_EQ(qor::testing::pg_exec(db_.dsn(), text), ""); }

  static qor::testing::TestPki* pki_;
  static Signer* signer_;
  // Declared before service_, so it outlives the service whose operations ran on it.
  asio::io_context io_;
  qor::testing::ScratchDatabase db_;
  std::unique_ptr<FirmPeer> firm_;
  std::unique_ptr<PlatformPeer> platform_;
  std::unique_ptr<ProxyPeer> proxy_;
  // Guards id_token_ between the test's thread and the firm peer's server thread.
  std::mutex mutex_;
  std::string id_token_;
  std::string key_file_;
  AccountConfig config_;
  std::shared_ptr<AccountService> service_;
};

qor::testing::TestPki* AccountServiceTest::pki_ = nullptr;
Signer* AccountServiceTest::signer_ = nullptr;

// The key file must hold exactly 64 hex digits in either case, with white space allowed around
// them but not between them. Each refusal is a Configuration error with the same general text.
TEST_F(AccountServiceTest, CredentialKeyFile) {
  // One byte short: 31 bytes instead of 32.
  const std::string digits62 = kKeyHex.substr(0, 62);
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: the variable is unset
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"64 digits and a line break", kKeyHex + "\n", true},
      {"white space around, upper case",
       " \t" + std::string("000102030405060708090A0B0C0D0E0F") +
           "101112131415161718191a1b1c1d1e1f\r\n ",
       true},
      {"62 digits", digits62, false},
      {"66 digits", kKeyHex + "20", false},
      {"a character that is no digit", "g" + kKeyHex.substr(1), false},
      {"white space inside", kKeyHex.substr(0, 32) + " " + kKeyHex.substr(32), false},
      {"empty file", "", false},
      {"variable unset", std::nullopt, false},
  };
  // Gives each case a file of its own, so no case can read the content of another.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.content) {
      ::setenv("QOR_CREDENTIAL_KEY_FILE",
               pki_->write("key-" + std::to_string(n++), *c.content).c_str(), 1);
    } else {
      ::unsetenv("QOR_CREDENTIAL_KEY_FILE");
    }
    auto made = connect(config_);
    if (c.accepted) {
      EXPECT_TRUE(made) << name(made.error());
    } else {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error(), Error::Configuration);
      // The text shown names neither the setting nor the file, so it tells a caller nothing about
      // the key.
      EXPECT_EQ(display(made.error()), "invalid account service configuration");
    }
  }
  ::setenv("QOR_CREDENTIAL_KEY_FILE", (pki_->dir() + "/no-such-key").c_str(), 1);
  // Unlike the unset variable above, the path is given here but leads to no file; the outcome is
  // the same.
  auto missing = connect(config_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), Error::Configuration);
}

// Tells a wrong setting from a database that is down: only the unreachable database gives
// Unavailable, and the other cases give Configuration.
TEST_F(AccountServiceTest, ConnectSettingsInOrder) {
  // Each case breaks one setting; the database is reached only by cases past
  // the store's own settings.
  struct Case {
    const char* name;
    // Most cases change the environment and ignore the argument; the lifetime case changes the
    // configuration copy.
    std::function<void(AccountConfig&)> change;
    Error error;
  };
  // The byte 0xff occurs in no UTF-8 text, so it breaks the client secret without emptying it. The
  // unreachable database is a well-formed connection string to port 1 on loopback, so it passes as
  // a setting and fails on connecting.
  const std::vector<Case> cases = {
      {"client id unset", [](AccountConfig&) { ::unsetenv(kBrixelClientIdVar); },
       Error::Configuration},
      {"client secret not UTF-8",
       [](AccountConfig&) { ::setenv(kBrixelClientSecretVar, "\xff", 1); }, Error::Configuration},
      {"database URL variable unset", [](AccountConfig&) { ::unsetenv(kDbVar); },
       Error::Configuration},
      {"database unreachable",
       [](AccountConfig&) { ::setenv(kDbVar, "host=127.0.0.1 port=1 dbname=x user=x", 1); },
       Error::Unavailable},
      {"firm endpoint unset", [](AccountConfig&) { ::unsetenv("QOR_BRIXEL_OAUTH_BASE_URL"); },
       Error::Configuration},
      {"okw secret unset", [](AccountConfig&) { ::unsetenv(kOkwSecretVar); }, Error::Configuration},
      {"model administrator key unset", [](AccountConfig&) { ::unsetenv(kAdminVar); },
       Error::Configuration},
      {"session lifetime out of range", [](AccountConfig& c) { c.session_ttl_seconds = 59; },
       Error::Configuration},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the variable that the case before broke; otherwise a later case could fail for the
    // earlier reason and still pass.
    reset_env();
    AccountConfig config = config_;
    c.change(config);
    auto made = connect(config);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), c.error);
  }
  // Without an okw section its secret variable is never read.
  reset_env();
  ::unsetenv(kOkwSecretVar);
  AccountConfig no_okw = config_;
  no_okw.okw.reset();
  auto made = connect(no_okw);
  EXPECT_TRUE(made) << name(made.error());
}

// Calls the factory below connect() with ready-made parts, so each case changes one input and no
// environment is involved. Limits are tested on both sides: 59 and 60 seconds, 604800 (seven days)
// and 604801, 512 and 513 bytes.
TEST_F(AccountServiceTest, NewWithOkwChecks) {
  // Store and providers are built once from valid settings and shared by the cases, so a refusal
  // can only come from the changed input.
  auto store = run(store::AccountStore::connect(config_));
  ASSERT_TRUE(store);
  auto brixel = providers::Brixel::create(kClientId, transport::Secret("s"),
                                          providers::BrixelEndpoints{firm_->base_url(), kIssuer});
  auto model = providers::LiteLlm::create(config_.litellm);
  auto okw =
      providers::Okw::create(*config_.okw, transport::Secret("x"),
                             providers::OkwEndpoints{platform_->url(), kPrefix, {1, 2, 3, 4, 5}});
  ASSERT_TRUE(brixel && model && okw);
  // Exactly 32 bytes, the accepted length; the last case uses 31.
  const transport::Secret key(std::string(32, 'k'));
  struct Case {
    const char* name;
    // The arguments are the configuration, the client id, whether an okw provider is passed, and
    // the credential key.
    std::function<void(AccountConfig&, std::string&, bool&, transport::Secret&)> change;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"as configured", [](auto&, auto&, auto&, auto&) {}, true},
      {"lifetime 59", [](AccountConfig& c, auto&, auto&, auto&) { c.session_ttl_seconds = 59; },
       false},
      {"lifetime 60", [](AccountConfig& c, auto&, auto&, auto&) { c.session_ttl_seconds = 60; },
       true},
      {"lifetime 604800",
       [](AccountConfig& c, auto&, auto&, auto&) { c.session_ttl_seconds = 604800; }, true},
      {"lifetime 604801",
       [](AccountConfig& c, auto&, auto&, auto&) { c.session_ttl_seconds = 604801; }, false},
      {"okw section without provider", [](auto&, auto&, bool& with, auto&) { with = false; },
       false},
      {"provider without okw section", [](AccountConfig& c, auto&, auto&, auto&) { c.okw.reset(); },
       false},
      {"neither",
       [](AccountConfig& c, auto&, bool& with, auto&) {
         // The section and the provider belong together: the two cases above drop one of them and
         // are refused, while dropping both is accepted as a service without okw logins.
         c.okw.reset();
         with = false;
       },
       true},
      {"secret variable of spaces",
       [](AccountConfig& c, auto&, auto&, auto&) { c.okw->api_client_secret_env = "   "; }, false},
      {"blank project id", [](AccountConfig& c, auto&, auto&, auto&) { c.okw->project_id = " "; },
       false},
      {"tenant of 513 bytes",
       [](AccountConfig& c, auto&, auto&, auto&) { c.tenant = std::string(513, 't'); }, false},
      {"tenant of 512 bytes",
       [](AccountConfig& c, auto&, auto&, auto&) { c.tenant = std::string(512, 't'); }, true},
      {"blank developer scope",
       [](AccountConfig& c, auto&, auto&, auto&) { c.developer_scope = " \t"; }, false},
      {"agreement version with U+0085",
       [](AccountConfig& c, auto&, auto&, auto&) { c.agreement_version = "v\xc2\x85"; }, false},
      {"client id with a line feed", [](auto&, std::string& id, auto&, auto&) { id = "client\n1"; },
       false},
      {"model section invalid",
       [](AccountConfig& c, auto&, auto&, auto&) { c.litellm.rpm_limit = 0; }, false},
      {"key of 31 bytes",
       [](auto&, auto&, auto&, transport::Secret& k) {
         k = transport::Secret(std::string(31, 'k'));
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccountConfig config = config_;
    std::string client_id = kClientId;
    bool with_okw = true;
    transport::Secret credential_key = key;
    c.change(config, client_id, with_okw, credential_key);
    // Stays null when the case asks for no provider.
    std::shared_ptr<providers::OkwIdentityProvider> okw_provider;
    if (with_okw) okw_provider = *okw;
    auto made = AccountService::new_with_okw(config, client_id, *store, *brixel, okw_provider,
                                             *model, credential_key);
    if (c.accepted) {
      EXPECT_TRUE(made) << name(made.error());
    } else {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error(), Error::Configuration);
    }
  }
}

// Follows one session from login to logout and checks at each step both what the caller gets and
// what the database holds.
TEST_F(AccountServiceTest, LoginTokenBearerLogout) {
  connect_service();
  auto first = login();
  ASSERT_TRUE(first) << name(first.error());
  const std::string token = first->token.expose();
  // 43 characters of unpadded base64url carry 32 bytes: 256 bits at 6 a character, rounded up.
  EXPECT_EQ(token.size(), 43u);
  EXPECT_TRUE(base::base64url_decode(token).has_value());
  // The lifetime is session_ttl_seconds from the fixture's configuration.
  EXPECT_EQ(first->expires_in, 3600u);
  // Taken from the display_name claim of the signed id token, so the claims reached the user row.
  EXPECT_EQ(sql("SELECT display_name FROM qor_accounts.users"), "Ada Lovelace");
  // The answer's body as the entry point writes it.
  const json body = json::parse(to_json(*first));
  EXPECT_EQ(body["tokenType"], "Bearer");
  EXPECT_EQ(body["userId"], first->user_id);

  // A request carrying it passes bearer() and authenticates.
  boost::beast::http::fields headers;
  headers.set(boost::beast::http::field::authorization, "Bearer " + token);
  auto carried = bearer(headers);
  // bearer() gives back the bare token without its scheme, so the result can go straight to
  // authenticate().
  ASSERT_TRUE(carried);
  EXPECT_EQ(*carried, token);
  auto principal = authenticate(std::string(*carried));
  ASSERT_TRUE(principal) << name(principal.error());
  EXPECT_EQ(principal->user_id, first->user_id);
  EXPECT_EQ(principal->tenant, "t1");
  EXPECT_EQ(principal->token_digest, digest(token));
  // check() takes a principal and not the token, so a caller can confirm later that the session
  // still stands.
  EXPECT_TRUE(run(service_->check(*principal)));
  // Only the digest is stored.
  EXPECT_EQ(
      sql("SELECT count(*) FROM qor_accounts.sessions WHERE token_digest='" + digest(token) + "'"),
      "1");
  // The counterpart of the query above: the raw token must not turn up in the digest column.
  EXPECT_EQ(sql("SELECT count(*) FROM qor_accounts.sessions WHERE token_digest='" + token + "'"),
            "0");

  // A second login of the same user: the same user, another token, both valid.
  auto second = login("code-2", std::nullopt);
  // No agreement was sent this time. The user accepted the configured version at the first login,
  // so a returning user is let in without it.
  ASSERT_TRUE(second) << name(second.error());
  EXPECT_EQ(second->user_id, first->user_id);
  EXPECT_NE(second->token.expose(), token);
  EXPECT_TRUE(authenticate(second->token.expose()));

  ASSERT_TRUE(run(service_->logout(token)));
  auto after = authenticate(token);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), Error::Unauthorized);
  // The principal was issued before the logout and has not expired, so the refusal shows that
  // check() consults the stored session instead of trusting the principal.
  auto rechecked = run(service_->check(*principal));
  ASSERT_FALSE(rechecked);
  EXPECT_EQ(rechecked.error(), Error::Unauthorized);
  EXPECT_TRUE(authenticate(second->token.expose()));  // the other session stands
  // Logging out an unknown or empty token is no error.
  EXPECT_TRUE(run(service_->logout("never-issued")));
  EXPECT_TRUE(run(service_->logout("")));
  // A repeated logout succeeds as well, so a client may retry one whose answer it lost.
  EXPECT_TRUE(run(service_->logout(token)));
}

// Covers the login code's limits, the agreement rule for new users, disabled accounts, and tokens
// or principals that cannot belong to this service.
TEST_F(AccountServiceTest, LoginInputsAndAccountRules) {
  connect_service();
  // The peer counts by exact target, so the difference to this number shows whether a refused code
  // ever left the service.
  const int before = firm_->hits("/oauth2/v3/token");
  // An empty code, one byte over the limit, an ASCII control character, and U+0085, a control
  // character outside ASCII.
  for (const std::string& code :
       {std::string(), std::string(8193, 'c'), std::string("a\tb"), std::string("a\xc2\x85")}) {
    SCOPED_TRACE(code.size());
    auto refused = login(code);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), Error::Invalid);
  }
  EXPECT_EQ(firm_->hits("/oauth2/v3/token"), before);  // no provider call
  // A code of 8192 bytes is passed on.
  EXPECT_TRUE(login(std::string(8192, 'c')));
  // Exactly one exchange for the longest code accepted; the four refused codes added none.
  EXPECT_EQ(firm_->hits("/oauth2/v3/token"), before + 1);

  // A new user must present the configured agreement, and is then not created.
  answer_firm_login("firm-user-2", "Grace");
  // A missing agreement and an outdated one are refused alike.
  for (const std::optional<std::string>& agreement :
       {std::optional<std::string>(), std::optional<std::string>("2023-01")}) {
    auto refused = login("code", agreement);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), Error::AgreementRequired);
  }
  EXPECT_EQ(sql("SELECT count(*) FROM qor_accounts.users WHERE union_id='firm-user-2'"), "0");

  // A disabled account cannot log in, and its sessions stop authenticating.
  answer_firm_login("firm-user-1", "Ada");
  // Opened while the account is still active, to see later what becomes of a session that already
  // exists.
  auto session = login("code");
  ASSERT_TRUE(session);
  exec("UPDATE qor_accounts.users SET status='disabled' WHERE union_id='firm-user-1'");
  auto disabled = login("code");
  ASSERT_FALSE(disabled);
  EXPECT_EQ(disabled.error(), Error::AccountDisabled);
  auto gone = authenticate(session->token.expose());
  ASSERT_FALSE(gone);
  // The token itself is still known, so the error names the account's state and not Unauthorized.
  EXPECT_EQ(gone.error(), Error::AccountDisabled);

  // Tokens outside 32 to 512 bytes are refused without a lookup.
  for (std::size_t size : {std::size_t{0}, std::size_t{31}, std::size_t{513}}) {
    // No agreement on length is near: 0, then 31 and 513, the values just outside the accepted
    // range.
    auto refused = authenticate(std::string(size, 'a'));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), Error::Unauthorized);
  }
  // A principal of another tenant is refused.
  auto other = run(service_->check(Principal{"t2", "u", digest("x"), now_seconds() + 60}));
  // The expiry lies a minute ahead, so age is not the reason. No session has this digest either;
  // the next test repeats the check with a session that exists.
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), Error::Unauthorized);
}

// A live session of tenant t2, on the same store, checked by the service of
// tenant t1: refused, though the store holds the session.
TEST_F(AccountServiceTest, SessionOfAnotherTenantIsRefusedByCheck) {
  connect_service();
  // A copy with only the tenant changed, so both services use the same database and the same
  // peers.
  AccountConfig other_config = config_;
  other_config.tenant = "t2";
  auto other = connect(other_config);
  ASSERT_TRUE(other) << name(other.error());
  // The agreement is sent because this is the first login at t2; a login at t1 would not count
  // there.
  auto session = run((*other)->login(LoginRequest{transport::Secret("code-t2"), "2024-01"}));
  ASSERT_TRUE(session) << name(session.error());
  auto principal = run((*other)->authenticate(session->token.expose()));
  ASSERT_TRUE(principal) << name(principal.error());
  EXPECT_EQ(principal->tenant, "t2");
  // The control: the principal is good at its own tenant, so the refusal that follows can only be
  // about the tenant.
  EXPECT_TRUE(run((*other)->check(*principal)));

  auto refused = run(service_->check(*principal));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Error::Unauthorized);
  // Nor does its token authenticate at t1.
  auto foreign = authenticate(session->token.expose());
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error(), Error::Unauthorized);
  other->reset();
}

// A token's form is judged first, so a malformed one gives Invalid whether or not okw is
// configured. Only a well-formed token gets as far as the missing section or the platform.
TEST_F(AccountServiceTest, OkwFormatChecksComeBeforeTheConfiguration) {
  // Builds a token of the right shape whose signature is a plain word. It still logs in below,
  // because the platform peer's verify reply decides; the claims only have to name the project and
  // the issuer prefix.
  const auto platform_token = [](const std::string& uid) {
    json claims{{"iss", std::string(kPrefix) + "p1"},
                {"aud", "p1"},
                {"sub", uid},
                {"exp", now_seconds() + 600}};
    return b64url(R"({"alg":"RS256"})") + "." + b64url(claims.dump()) + ".signature";
  };
  // Empty, with a space, one byte over 8192, with a control character, and with bytes outside
  // ASCII.
  const std::vector<std::string> malformed = {"", "has space", std::string(8193, 't'), "tab\t",
                                              "\xc3\xa9"};
  // Without the okw section: a malformed token is Invalid, a well-formed one
  // Unavailable.
  AccountConfig no_okw = config_;
  no_okw.okw.reset();
  auto made = connect(no_okw);
  ASSERT_TRUE(made);
  service_ = std::move(*made);
  for (const auto& token : malformed) {
    auto refused = okw_login(token);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), Error::Invalid) << token.size();
  }
  auto unavailable = okw_login(platform_token("u-42"));
  ASSERT_FALSE(unavailable);
  // Not Invalid: the token is fine and the service has no provider to ask.
  EXPECT_EQ(unavailable.error(), Error::Unavailable);

  // With it: logins through the platform open sessions of okw users.
  connect_service();
  for (const auto& token : malformed) {
    auto refused = okw_login(token);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), Error::Invalid);
  }
  // None of the malformed tokens reached the platform, although the provider is configured now.
  EXPECT_EQ(platform_->verify_calls, 0);
  auto session = okw_login(platform_token("u-42"));
  ASSERT_TRUE(session) << name(session.error());
  EXPECT_EQ(session->token.expose().size(), 43u);
  EXPECT_TRUE(authenticate(session->token.expose()));
  // For okw users the project id takes the place of the developer scope, and the client id comes
  // from the okw section; "scope-1" and "client-1" apply to firm logins.
  EXPECT_EQ(sql("SELECT provider||'/'||developer_scope||'/'||client_id||'/'||union_id FROM "
                "qor_accounts.users"),
            "okw/p1/client-9/u-42");
  // User ids the platform returns that cannot be an account's.
  for (const std::string& uid : {std::string(1025, 'u'), std::string("u\xc2\xa0v")}) {
    {
      // The platform's server thread reads this reply under the same lock.
      std::lock_guard lock(platform_->mutex);
      platform_->verify =
          Reply{200, json{{"ret", {{"code", 0}}}, {"productId", "p1"}, {"uid", uid}}.dump()};
    }
    auto refused = okw_login(platform_token(uid));
    ASSERT_FALSE(refused);
    // The token had a valid form, so the error blames the token's content and not the request,
    // unlike Invalid above.
    EXPECT_EQ(refused.error(), Error::InvalidOkwAccessToken);
  }
}

// The first launch makes a model key, stores it sealed and registers it with the proxy. Later
// launches reuse the stored key but still make sure that the proxy has it.
TEST_F(AccountServiceTest, LaunchConfigSealsOnceAndEnsuresEveryTime) {
  connect_service();
  auto session = login();
  ASSERT_TRUE(session);
  const Principal principal = principal_of(*session);

  auto first = run(service_->launch_config(principal));
  ASSERT_TRUE(first) << name(first.error());
  ASSERT_EQ(first->env.size(), 2u);
  EXPECT_EQ(first->env.at("API_BASE"), "https://models.test/v1");
  const std::string key = first->env.at("API_KEY");
  // The prefix "sk-" and 43 base64url characters, 46 in all.
  ASSERT_EQ(key.size(), 3u + 43u);
  EXPECT_TRUE(key.starts_with("sk-"));
  EXPECT_TRUE(base::base64url_decode(key.substr(3)).has_value());
  EXPECT_EQ(first->credential_version.size(), 36u);
  EXPECT_EQ(sql("SELECT ready::text FROM qor_accounts.model_credentials"), "true");
  // The proxy knows the key; the database holds it sealed only.
  {
    std::lock_guard lock(proxy_->mutex);
    // The proxy peer files keys by digest, so the lookup goes by the digest of the key that the
    // caller received.
    EXPECT_EQ(proxy_->keys.count(digest(key)), 1u);
  }
  // The sealed value is 28 bytes longer than the key, here 46 + 28 = 74, so a change in the
  // sealing format shows up at this line.
  EXPECT_EQ(sql("SELECT length(encrypted_key) FROM qor_accounts.model_credentials"),
            std::to_string(key.size() + 28));
  // Searches the raw bytes for the whole key; position() gives 0 when it is not found.
  EXPECT_EQ(sql("SELECT position(convert_to('" + key +
                "','UTF8') in encrypted_key) FROM qor_accounts.model_credentials"),
            "0");
  // Looks for a part of the key too, 20 characters after the prefix. A '_' in them matches any
  // character in LIKE, which only makes the search broader.
  EXPECT_EQ(sql("SELECT count(*) FROM qor_accounts.model_credentials WHERE "
                "encode(encrypted_key,'escape') LIKE '%" +
                key.substr(3, 20) + "%'"),
            "0");

  // Again: the same version and key, and the proxy is asked again.
  const auto calls_before = proxy_->targets().size();
  auto second = run(service_->launch_config(principal));
  ASSERT_TRUE(second) << name(second.error());
  EXPECT_EQ(second->credential_version, first->credential_version);
  EXPECT_EQ(second->env.at("API_KEY"), key);
  // A ready credential does not skip the proxy, so a key that was lost there would be noticed at
  // the next launch.
  EXPECT_GT(proxy_->targets().size(), calls_before);
  // Still one row: the second launch replaced nothing and added nothing.
  EXPECT_EQ(sql("SELECT count(*) FROM qor_accounts.model_credentials"), "1");

  // A revoked session gets nothing and no key is made for it.
  auto other = login("code-3");
  ASSERT_TRUE(other);
  // Fetched before the logout, since the token no longer authenticates afterwards.
  const Principal other_principal = principal_of(*other);
  ASSERT_TRUE(run(service_->logout(other->token.expose())));
  auto revoked = run(service_->launch_config(other_principal));
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error(), Error::Unauthorized);
}

// The key is stored before the proxy is asked, so a failure there leaves a row that is not ready,
// and the retry finishes with that same key.
TEST_F(AccountServiceTest, FailedEnsureIsRetriedWithTheSameKey) {
  connect_service();
  auto session = login();
  ASSERT_TRUE(session);
  const Principal principal = principal_of(*session);
  // The proxy's URL has no path of its own, so this is both the full path for forced and the
  // target recorded in seen.
  const std::string prefix = "/key/generate";
  {
    std::lock_guard lock(proxy_->mutex);
    proxy_->forced[prefix] = 503;
  }
  auto failed = run(service_->launch_config(principal));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), Error::Unavailable);
  // The row exists although the launch failed, and it is marked as unfinished.
  EXPECT_EQ(sql("SELECT ready::text FROM qor_accounts.model_credentials"), "false");
  const std::string sealed =
      sql("SELECT encode(encrypted_key,'hex') FROM qor_accounts.model_credentials");
  std::string tried;
  {
    std::lock_guard lock(proxy_->mutex);
    for (const auto& seen : proxy_->seen) {
      // The refused request was still recorded, and its body is the only place where the
      // unregistered key can be read in the clear.
      if (seen.target == prefix) tried = seen.body.value("key", "");
    }
    // From here on the proxy answers normally, so the retry can succeed.
    proxy_->forced.clear();
  }
  ASSERT_TRUE(tried.starts_with("sk-"));
  auto retried = run(service_->launch_config(principal));
  ASSERT_TRUE(retried) << name(retried.error());
  EXPECT_EQ(retried->env.at("API_KEY"), tried);
  EXPECT_EQ(sql("SELECT ready::text FROM qor_accounts.model_credentials"), "true");
  // The sealed bytes are the same as before, so the retry opened the stored key instead of sealing
  // a new one.
  EXPECT_EQ(sql("SELECT encode(encrypted_key,'hex') FROM qor_accounts.model_credentials"), sealed);

  // A sealed key moved to another user does not open for that user.
  auto other = [&] {
    answer_firm_login("firm-user-9", "Other");
    return login("code-9");
  }();
  ASSERT_TRUE(other);
  const Principal other_principal = principal_of(*other);
  // Copies the first user's sealed key into a row of the second user and changes nothing in the
  // sealed bytes, so only the owner differs.
  exec(
      "INSERT INTO qor_accounts.model_credentials(tenant,user_id,credential_version,encrypted_key) "
      "SELECT tenant,'" +
      other_principal.user_id +
      "','moved',encrypted_key FROM qor_accounts.model_credentials WHERE user_id='" +
      principal.user_id + "'");
  auto moved = run(service_->launch_config(other_principal));
  ASSERT_FALSE(moved);
  // The stored key cannot be used, which is reported as Unavailable; the caller's session itself
  // is fine.
  EXPECT_EQ(moved.error(), Error::Unavailable);
}

// A quota answer is released only if the session still stands at the end. The test revokes the
// session from inside the proxy's callback, at the one lookup that belongs to the quota.
TEST_F(AccountServiceTest, QuotaWithASessionRevokedMidway) {
  connect_service();
  auto session = login();
  ASSERT_TRUE(session);
  const Principal principal = principal_of(*session);
  EXPECT_EQ(sql("SELECT count(*) FROM qor_accounts.model_credentials"), "0");
  // A user without a credential gets one first, then the proxy's answer.
  auto quota = run(service_->quota(principal));
  ASSERT_TRUE(quota) << name(quota.error());
  EXPECT_TRUE(quota->ok);
  // The total is config_.litellm.max_budget, sent along when the key was made; the use is the 0.0
  // that the proxy peer gives a new key.
  EXPECT_DOUBLE_EQ(quota->quota.total, 25.0);
  EXPECT_DOUBLE_EQ(quota->quota.used, 0.0);
  EXPECT_EQ(sql("SELECT ready::text FROM qor_accounts.model_credentials"), "true");

  // How often the proxy's key lookup serves a launch configuration of a
  // user whose credential is ready; the next lookup after those is the
  // quota's own.
  const auto key_lookups = [this] {
    std::lock_guard lock(proxy_->mutex);
    int n = 0;
    // Adds the comparison's result, 1 or 0, for each recorded request.
    for (const auto& seen : proxy_->seen) n += seen.target.find("/key/info") != std::string::npos;
    return n;
  };
  // Measured rather than assumed, so the test still finds the right lookup if a launch comes to
  // need more or fewer of them.
  const int before = key_lookups();
  ASSERT_TRUE(run(service_->launch_config(principal)));
  const int per_launch = key_lookups() - before;

  // The session is revoked while the proxy answers the quota: the answer is
  // dropped and the final check's error returned.
  const std::string dsn = db_.dsn();
  // Copied into locals, so that the callback captures plain values; it runs on the proxy's thread.
  const std::string token_digest = principal.token_digest;
  // Shared, so the callback's copy and this test count in the same place.
  auto lookups = std::make_shared<int>(0);
  proxy_->on_request = [=](const std::string& target) {
    // Other paths return before the increment, so only key lookups count. If a launch takes one
    // lookup, the second one triggers the update.
    if (target.find("/key/info") == std::string::npos || ++*lookups != per_launch + 1) return;
    // The callback runs before the proxy answers, so the session is already revoked when the quota
    // arrives. It holds the proxy's lock and therefore touches the database only.
    EXPECT_EQ(qor::testing::pg_exec(dsn,
                                    "UPDATE qor_accounts.sessions SET revoked_at=now() "
                                    "WHERE token_digest='" +
                                        token_digest + "'"),
              "");
  };
  auto revoked = run(service_->quota(principal));
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error(), Error::Unauthorized);
  // The lookup was reached and none came after it, so the error stems from the check behind the
  // proxy's answer and not from an early refusal.
  EXPECT_EQ(*lookups, per_launch + 1);
  // Revoked before: nothing is asked of the proxy at all.
  const auto asked = proxy_->targets().size();
  auto refused = run(service_->quota(principal));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Error::Unauthorized);
  // The session check comes before the first request, so a revoked session causes no traffic at
  // all.
  EXPECT_EQ(proxy_->targets().size(), asked);
}

}  // namespace
}  // namespace qor::ingress::accounts
