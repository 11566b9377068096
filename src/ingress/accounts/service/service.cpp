/*
 * Turns a login at the firm or at the app-developer platform into a session, and a session into a
 * model key. Both logins let a provider confirm the user and then meet in create_session, which
 * gives the store the digest of a fresh random token and the caller the token itself. A later
 * request turns its token into a Principal through authenticate; launch_config and quota check
 * that Principal again after their outbound calls, so a session that ended meanwhile gets no
 * result. Model keys are sealed before they reach the store and opened on the way back. Start-up
 * runs through connect, which gathers the parts, and new_with_okw, which validates them.
 */
#include "ingress/accounts/service/service.hpp"

#include <openssl/rand.h>

#include <cstdlib>
#include <span>
#include <utility>

#include "agent/core/identity.hpp"
#include "agent/store/credential_key.hpp"
#include "base/ascii.hpp"
#include "base/base64.hpp"
#include "base/detailed_error.hpp"
#include "base/utf8.hpp"
#include "core/unicode.hpp"
#include "ingress/accounts/brixel.hpp"
#include "ingress/accounts/messages.hpp"
#include "json/writer.hpp"
#include "transport/request.hpp"

namespace qor::ingress::accounts {

namespace asio = boost::asio;

namespace {

std::unexpected<Error> fail(Error e) { return std::unexpected(e); }

// The detail of a variable that must be set and is not.
std::string unset(std::string_view variable) {
  return "variable " + std::string(variable) + " is not set";
}

// A variable's value when it is set and valid UTF-8.
std::optional<std::string> env_text(const char* name) {
  // The value is copied out because a later change of the environment may invalidate the pointer
  // getenv returns. A value that is not valid UTF-8 is treated like a missing one, so callers
  // report it as not set.
  const char* value = std::getenv(name);
  if (value == nullptr || !base::utf8::is_valid(value)) return std::nullopt;
  return std::string(value);
}

// Borrows the rule from agent::identifier and keeps only whether it passed; the callers answer
// with one Configuration error for all of their identifiers.
bool is_identifier(std::string_view value) { return agent::identifier(value, "").has_value(); }

// `count` bytes from the operating system's secure random source.
std::optional<transport::Secret> random_bytes(std::size_t count) {
  std::string bytes(count, '\0');
  // RAND_bytes reports success with 1 and nothing else. It takes an int, so `count` has to fit in
  // one; the callers here ask for 32.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1) {
    // A failed call may have filled part of the buffer, so the bytes go into a Secret instead of
    // staying in a plain string.
    transport::Secret wipe{std::move(bytes)};
    return std::nullopt;
  }
  return transport::Secret(std::move(bytes));
}

// True when no character of `text` is a control character (Cc); with
// `no_white_space` also none with the White_Space property.
bool clean_text(std::string_view text, bool no_white_space) {
  // Goes by code point, not by byte: "a\nb" passes 'a', drops its one byte, then meets U+000A and
  // returns false. Empty text passes, so callers that need a value test for that themselves.
  while (!text.empty()) {
    const auto decoded = core::unicode::decode_first(text);
    if (core::unicode::is_control(decoded.code_point)) return false;
    if (no_white_space && core::unicode::is_white_space(decoded.code_point)) return false;
    text.remove_prefix(decoded.length);
  }
  return true;
}

// A view without a copy: the text has to outlive the span, also across a co_await that uses it.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string_view text_of(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

std::string model_key_associated_data(std::string_view tenant, std::string_view user_id) {
  // The parts are written as JSON strings, so a quote or comma inside a tenant cannot shift the
  // border between the fields. Tenant acme and user u1 give ["litellm","acme","u1"]. Stored keys
  // were sealed with exactly this text, so changing its form would keep them from being opened.
  std::string out = "[";
  json::append_string(out, "litellm");
  out += ',';
  json::append_string(out, tenant);
  out += ',';
  json::append_string(out, user_id);
  out += ']';
  return out;
}

// Takes the parts as they come; the checks on them are made in new_with_okw, before the object
// exists.
AccountService::AccountService(Parts parts)
    : store_(std::move(parts.store)),
      identity_provider_(std::move(parts.identity_provider)),
      okw_provider_(std::move(parts.okw_provider)),
      model_provider_(std::move(parts.model_provider)),
      config_(std::move(parts.config)),
      client_id_(std::move(parts.client_id)),
      cipher_(std::move(parts.cipher)) {}

asio::awaitable<ConnectResult<std::shared_ptr<AccountService>>> AccountService::connect(
    AccountConfig config) {
  using Out = ConnectResult<std::shared_ptr<AccountService>>;
  auto failed = [](Error kind, std::string detail) {
    return Out(std::unexpect, kind, std::move(detail));
  };
  // The client id, the client secret and the credential key are read before the store is opened,
  // so a mistake in them is reported without waiting for the database.
  auto client_id = env_text(kBrixelClientIdVar);
  if (!client_id) {
    Out out = failed(Error::Configuration, unset(kBrixelClientIdVar));
    co_return out;
  }
  auto client_secret_text = env_text(kBrixelClientSecretVar);
  if (!client_secret_text) {
    Out out = failed(Error::Configuration, unset(kBrixelClientSecretVar));
    co_return out;
  }
  transport::Secret client_secret(std::move(*client_secret_text));

  const auto key_file = agent::store::credential_key_file_from_env();
  if (!key_file) {
    Out out = failed(Error::Configuration, unset("QOR_CREDENTIAL_KEY_FILE"));
    co_return out;
  }
  std::string unreadable;
  auto credential_key = agent::store::read_credential_key_file(*key_file, &unreadable);
  if (!credential_key) {
    // `read` is true when the file could be read but holds no usable key; the detail then names
    // the expected form. Otherwise the detail is the reason the reader left in `unreadable`.
    const bool read = credential_key.error() != agent::store::CredentialKeyError::Unreadable;
    Out out = failed(Error::Configuration,
                     "QOR_CREDENTIAL_KEY_FILE, file " + base::path_shown(*key_file) + ": " +
                         (read ? std::string("64 hexadecimal digits required") : unreadable));
    co_return out;
  }

  // The store's error already carries its own detail, so it passes on whole, while the provider
  // errors further down keep their kind and get a detail here.
  auto store = co_await store::AccountStore::connect(config);
  if (!store) {
    Out out(std::unexpect, std::move(store.error()));
    co_return out;
  }

  // The firm's endpoints are deployment settings of their own.
  auto endpoints = providers::brixel_endpoints_from_env();
  if (!endpoints) {
    Out out = failed(Error::Configuration,
                     "QOR_BRIXEL_OAUTH_BASE_URL (an https:// URL) and QOR_BRIXEL_ID_TOKEN_ISSUER");
    co_return out;
  }
  auto brixel = providers::Brixel::create(*client_id, client_secret, std::move(*endpoints));
  if (!brixel) {
    Out out = failed(brixel.error(), "the firm's login (BRIXEL_OAUTH_*, QOR_BRIXEL_*)");
    co_return out;
  }

  // Stays null without an okw section. new_with_okw insists that section and provider come
  // together, and okw_login answers Unavailable when they are absent.
  std::shared_ptr<providers::OkwIdentityProvider> okw;
  if (config.okw) {
    auto secret = env_text(config.okw->api_client_secret_env.c_str());
    if (!secret) {
      Out out = failed(Error::Configuration,
                       unset(base::variable_name_shown(config.okw->api_client_secret_env) +
                             " (okw.api_client_secret_env)"));
      co_return out;
    }
    auto okw_endpoints = providers::okw_endpoints_from_env();
    if (!okw_endpoints) {
      Out out = failed(Error::Configuration,
                       "QOR_OKW_CONNECT_BASE_URL (an https:// URL), QOR_OKW_ISSUER_PREFIX and "
                       "QOR_OKW_REJECTION_CODES (five codes)");
      co_return out;
    }
    auto made = providers::Okw::create(*config.okw, transport::Secret(std::move(*secret)),
                                       std::move(*okw_endpoints));
    if (!made) {
      Out out = failed(made.error(), "key okw of QOR_ACCOUNT_CONFIG");
      co_return out;
    }
    okw = std::move(*made);
  }

  // Has to come before the call to new_with_okw, which moves `config` away.
  auto model = providers::LiteLlm::create(config.litellm);
  if (!model) {
    Out out = failed(model.error(),
                     "key litellm of QOR_ACCOUNT_CONFIG (and the variable its "
                     "admin_key_env names)");
    co_return out;
  }

  auto made = new_with_okw(std::move(config), std::move(*client_id), std::move(*store),
                           std::move(*brixel), std::move(okw), std::move(*model), *credential_key);
  if (!made) {
    Out out = failed(made.error(),
                     "the values of QOR_ACCOUNT_CONFIG (identifiers, session_ttl_seconds 60 to "
                     "604800, okw) or the credential key");
    co_return out;
  }
  Out out(std::move(*made));
  co_return out;
}

Result<std::shared_ptr<AccountService>> AccountService::new_with_okw(
    AccountConfig config, std::string client_id, std::shared_ptr<store::AccountStore> store,
    std::shared_ptr<providers::IdentityProvider> identity_provider,
    std::shared_ptr<providers::OkwIdentityProvider> okw_provider,
    std::shared_ptr<providers::ModelProvider> model_provider,
    const transport::Secret& credential_key) {
  if (!is_identifier(config.tenant) || !is_identifier(config.developer_scope) ||
      !is_identifier(config.agreement_version) || !is_identifier(client_id)) {
    return fail(Error::Configuration);
  }
  // Both bounds are allowed: 60 and 604800 (seven days) pass, 59 and 604801 are refused.
  if (config.session_ttl_seconds < kMinSessionTtlSeconds ||
      config.session_ttl_seconds > kMaxSessionTtlSeconds) {
    return fail(Error::Configuration);
  }
  // A section without a provider is refused, and so is a provider without a section; okw_login
  // reads the project and client id from the section after asking the provider.
  if (config.okw) {
    if (!is_identifier(config.okw->project_id) || !is_identifier(config.okw->api_client_id) ||
        core::unicode::is_blank(config.okw->api_client_secret_env) || !okw_provider) {
      return fail(Error::Configuration);
    }
  } else if (okw_provider) {
    return fail(Error::Configuration);
  }
  if (!config.litellm.validate()) return fail(Error::Configuration);
  // Missing parts are a wiring fault, not a configuration the operator wrote,
  // but nothing better than refusing to start describes them.
  if (!store || !identity_provider || !model_provider) return fail(Error::Configuration);
  // The credential key is used for this one step; the service keeps the cipher made from it.
  auto cipher = agent::launch::CredentialCipher::create(credential_key);
  if (!cipher) return fail(Error::Configuration);
  return std::make_shared<AccountService>(Parts{
      .store = std::move(store),
      .identity_provider = std::move(identity_provider),
      .okw_provider = std::move(okw_provider),
      .model_provider = std::move(model_provider),
      .config = std::move(config),
      .client_id = std::move(client_id),
      .cipher = std::move(*cipher),
  });
}

asio::awaitable<Result<LoginResponse>> AccountService::login(LoginRequest request) {
  // A reference into `request`, which is taken by value and so lives in the coroutine's frame
  // across the awaits below.
  const std::string& code = request.authorization_code.expose();
  // The length counts bytes. Spaces are accepted, control characters are not, and a code that
  // fails is refused before any request goes to the provider.
  if (code.empty() || code.size() > kMaxAuthorizationCode || !clean_text(code, false)) {
    co_return fail(Error::Invalid);
  }
  std::string exchanged_code = code;
  auto identity = co_await identity_provider_->exchange(std::move(exchanged_code));
  if (!identity) co_return fail(identity.error());
  const std::string& subject = identity->subject;
  // The subject is the provider's answer and not the caller's input, so an unusable one ends as
  // Unauthorized and not as Invalid. It is checked before it becomes part of the account's lookup
  // key.
  if (subject.empty() || subject.size() > kMaxSubject || !clean_text(subject, false)) {
    co_return fail(Error::Unauthorized);
  }
  auto session = co_await create_session(kBrixelProvider, config_.developer_scope, client_id_,
                                         *identity, request.agreement_version);
  co_return session;
}

asio::awaitable<Result<LoginResponse>> AccountService::okw_login(OkwLoginRequest request) {
  // The token's form is judged before whether the platform is configured at
  // all, so a malformed request is always told so.
  const std::string& token = request.okw_access_token.expose();
  if (token.empty() || token.size() > kMaxOkwAccessToken || !base::graphic_ascii(token)) {
    co_return fail(Error::Invalid);
  }
  if (!okw_provider_ || !config_.okw) co_return fail(Error::Unavailable);
  std::string verified_token = token;
  auto user_id = co_await okw_provider_->verify(std::move(verified_token));
  if (!user_id) co_return fail(user_id.error());
  // Stricter than the subject in login: white space is refused too, and the error names the token
  // the id came from.
  if (user_id->empty() || user_id->size() > kMaxOkwUserId || !clean_text(*user_id, true)) {
    co_return fail(Error::InvalidOkwAccessToken);
  }
  // This login brings no display name. The store then leaves a name it already holds as it is.
  const providers::AccountIdentity identity{std::move(*user_id), std::nullopt};
  // The project id takes the place of the developer scope. Accounts are looked up by scope as well
  // as subject, so the same platform user under two projects is two accounts.
  auto session =
      co_await create_session(kOkwProvider, config_.okw->project_id, config_.okw->api_client_id,
                              identity, request.agreement_version);
  co_return session;
}

asio::awaitable<Result<LoginResponse>> AccountService::create_session(
    std::string_view provider, std::string_view developer_scope, std::string_view client_id,
    const providers::AccountIdentity& identity,
    const std::optional<std::string>& agreement_version) {
  // 32 bytes are 256 bits; at 6 bits a character that makes 43 characters, which clears the
  // minimum of 32 that authenticate demands.
  auto bytes = random_bytes(32);
  if (!bytes) co_return fail(Error::Unavailable);
  transport::Secret token(base::base64url_encode(bytes->expose()));
  // The store is given this digest; the token itself leaves in the response. authenticate and
  // logout must compute the digest the same way to find the session.
  const std::string token_digest = digest(token.expose());
  std::optional<std::string_view> display_name;
  if (identity.display_name) display_name = *identity.display_name;
  // Holds views into the arguments, so these must stay alive until the store has answered; both
  // logins keep them in their own frames or in the service.
  const store::LoginIdentity who{provider, developer_scope, client_id, identity.subject,
                                 display_name};
  // Returns after the store has committed, so a token is handed out only for a session that has
  // been saved.
  auto login = co_await store_->login(config_, who, agreement_version, token_digest);
  if (!login) co_return fail(login.error());
  LoginResponse response{std::move(login->user_id), std::move(token), config_.session_ttl_seconds};
  co_return response;
}

asio::awaitable<Result<Principal>> AccountService::authenticate(std::string_view token) {
  if (token.size() < kMinSessionToken || token.size() > kMaxBearerToken) {
    co_return fail(Error::Unauthorized);
  }
  const std::string token_digest = digest(token);
  auto principal = co_await store_->authenticate(config_.tenant, token_digest);
  co_return principal;
}

asio::awaitable<Status> AccountService::check(const Principal& principal) {
  // A principal of another tenant is refused before any query.
  if (principal.tenant != config_.tenant) co_return fail(Error::Unauthorized);
  // Repeats the lookup with the digest kept in the principal, so the token is not needed again. A
  // session revoked or expired since then, or a disabled account, fails here.
  auto current = co_await store_->authenticate(principal.tenant, principal.token_digest);
  if (!current) co_return fail(current.error());
  // The digest must still lead to the same user and expiry; a principal that differs from its
  // stored session is refused.
  if (current->user_id != principal.user_id || current->expires_at != principal.expires_at) {
    co_return fail(Error::Unauthorized);
  }
  co_return Status();
}

asio::awaitable<Status> AccountService::logout(std::string_view token) {
  // No length check here: a token that matches no session changes no row, and the store reports
  // that as success, so logging out twice is harmless.
  const std::string token_digest = digest(token);
  auto revoked = co_await store_->logout(config_.tenant, token_digest);
  co_return revoked;
}

asio::awaitable<bool> AccountService::stop_within(std::chrono::milliseconds bound) {
  const bool ended = co_await store_->stop_within(bound);
  co_return ended;
}

asio::awaitable<Result<::qor::agent::launch::LaunchConfig>> AccountService::launch_config(
    const Principal& principal) {
  auto checked = co_await check(principal);
  if (!checked) co_return fail(checked.error());

  const std::string associated = model_key_associated_data(principal.tenant, principal.user_id);
  // A candidate is made on every call, before it is known whether the user already has a key. That
  // lets the store insert or fetch in a single statement instead of looking first and racing with
  // another call.
  auto bytes = random_bytes(32);
  if (!bytes) co_return fail(Error::Unavailable);
  const transport::Secret candidate(std::string(kModelKeyPrefix) +
                                    base::base64url_encode(bytes->expose()));
  auto sealed = cipher_.seal(associated, candidate.expose());
  if (!sealed) co_return fail(Error::Unavailable);

  // The first call of a user stores its candidate; every later one gets the
  // stored credential back and its candidate is dropped.
  const std::string version = transport::new_uuid_v4();
  auto record = co_await store_->credential(principal, version, bytes_of(*sealed));
  if (!record) co_return fail(record.error());

  // Opens what the store returned, which may be the candidate of an earlier call, with the same
  // associated data it was sealed with. From here on `candidate` plays no part.
  auto opened = cipher_.open(associated, text_of(record->encrypted_key));
  if (!opened) co_return fail(Error::Unavailable);
  transport::Secret key(std::move(*opened));
  if (!base::utf8::is_valid(key.expose())) co_return fail(Error::Unavailable);

  std::string user = litellm_user(principal.tenant, principal.user_id);
  auto alias = co_await store_->model_key_alias(principal);
  if (!alias) co_return fail(alias.error());
  // The proxy is told on every call, also when the credential is ready: it
  // may have lost the key since.
  transport::Secret ensured_key = key;
  auto ensured =
      co_await model_provider_->ensure(std::move(user), std::move(ensured_key), std::move(*alias));
  if (!ensured) co_return fail(ensured.error());
  // Marked after the proxy has accepted the key. If a step before this fails, the record stays
  // unready and the next call goes through the same steps with the same stored key.
  if (!record->ready) {
    auto marked = co_await store_->mark_ready(principal, record->credential_version);
    if (!marked) co_return fail(marked.error());
  }

  // The session may have ended while the store and the proxy were being asked, so it is checked
  // once more before the key is handed out.
  auto rechecked = co_await check(principal);
  if (!rechecked) co_return fail(rechecked.error());
  agent::launch::LaunchConfig config;
  config.credential_version = std::move(record->credential_version);
  config.env.emplace("API_BASE", config_.litellm.api_base);
  // quota looks the key up under this same name.
  config.env.emplace("API_KEY", key.expose());
  co_return config;
}

asio::awaitable<Result<QuotaResponse>> AccountService::quota(const Principal& principal) {
  // Going through launch_config makes sure the proxy knows the key before it is asked about its
  // quota, and brings the session checks along.
  auto launch = co_await launch_config(principal);
  if (!launch) co_return fail(launch.error());
  const auto key = launch->env.find("API_KEY");
  if (key == launch->env.end()) co_return fail(Error::Unavailable);
  transport::Secret model_key(key->second);
  // The launch configuration holds the key in the clear: drop it at once.
  launch->env.clear();
  std::string user = litellm_user(principal.tenant, principal.user_id);
  auto answer = co_await model_provider_->quota(std::move(user), std::move(model_key));
  if (!answer) co_return fail(answer.error());
  // launch_config's last check came before the quota request, so the session is checked again
  // before the answer is released.
  auto checked = co_await check(principal);
  if (!checked) co_return fail(checked.error());
  co_return std::move(*answer);
}

}  // namespace qor::ingress::accounts
