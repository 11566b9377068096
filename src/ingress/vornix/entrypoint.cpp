/*
 * Answers the requests of the agent-session family: logins, logout, quota, file transfer and the
 * WebSocket. Each request passes the Host and Origin admission first; then the login and logout
 * paths branch off, and the others go on through authentication, the tenant comparison and, except
 * for the quota, the derivation of the agent scope. Calls to the account service run under a time
 * limit, and their failures are mapped to a status and a code in one place. Installing wraps the
 * shared API object and the parts of the ingress it needs in a handler for the family.
 */
#include "ingress/vornix/entrypoint.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <string>
#include <variant>

#include "async/race.hpp"
#include "ingress/pipeline/headers.hpp"
#include "ingress/services/file_ingress.hpp"
#include "ingress/transfer/upload_form.hpp"
#include "ingress/vornix/websocket.hpp"
#include "json/writer.hpp"
#include "net/http1/server.hpp"

namespace qor::ingress::vornix {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using pipeline::Family;
using pipeline::RequestHead;
using ::qor::agent::error::Kind;
using services::RequestCall;

namespace {

constexpr std::string_view kJson = "application/json";

Reply json_answer(unsigned status, std::string body) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("content-type", kJson);
  r.headers.emplace_back("cache-control", "no-store");
  r.body = std::move(body);
  return r;
}

asio::awaitable<std::monostate> sleep_for(std::chrono::milliseconds limit) {
  // Waiting as a tuple turns a cancelled wait into an ordinary error code, so losing the race does
  // not throw. The monostate gives the race a value to carry for this side.
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return std::monostate{};
}

// The operation's result, or nothing when `limit` passed first (the
// operation is then cancelled and waited for).
template <class T>
asio::awaitable<std::optional<T>> within(asio::awaitable<T> op, std::chrono::milliseconds limit) {
  auto raced = co_await async::first_of(std::move(op), sleep_for(limit));
  std::optional<T> out;
  // Index 0 is the operation, 1 the timer. Where T is itself an expected, callers have two levels
  // to test: an empty optional means too late, and an error inside it is the operation's own
  // answer.
  if (raced.index() == 0) out.emplace(std::move(std::get<0>(raced)));
  co_return out;
}

// "application/json", then optionally ";" and parameters; nothing around it.
bool json_content_type(const RequestHead& head) {
  const auto value = pipeline::first_value(head, "content-type");
  if (!value || !pipeline::visible_ascii(*value)) return false;
  // Without a semicolon find returns npos and the whole value is compared.
  // "application/json;charset=utf-8" passes, while "application/json ;charset=utf-8" fails on the
  // space left before the semicolon. The comparison is case-sensitive.
  return value->substr(0, value->find(';')) == kJson;
}

bool has_query(const RequestHead& head) { return pipeline::request_query(head).has_value(); }

// The whole login body, or nothing when it is over the limit, late or broken.
asio::awaitable<std::optional<std::string>> read_login_body(RequestCall& call,
                                                            std::chrono::milliseconds limit) {
  std::optional<std::string> out;
  if (call.exchange == nullptr) co_return out;
  // Size limit and deadline are set on the exchange before the first read. The deadline uses the
  // same duration as the race around the read, counted from this moment.
  call.exchange->set_body_limit(kMaxLoginBody);
  call.exchange->set_body_deadline(std::chrono::steady_clock::now() + limit);
  auto body = co_await within(net::http1::read_body(*call.exchange, kMaxLoginBody), limit);
  // The outer test fails when time ran out, the inner one when the read itself failed. Both leave
  // the result empty, so the caller cannot tell them apart and gives one answer for both.
  if (body && *body) out.emplace(std::move(**body));
  co_return out;
}

}  // namespace

// The same code goes out under both keys: for "FORBIDDEN" the body is
// {"code":"FORBIDDEN","error":"FORBIDDEN"}. Codes pass through the JSON string writer, which adds
// the quotes.
Reply error(unsigned status, std::string_view code) {
  std::string body = "{\"code\":";
  json::append_string(body, code);
  body += ",\"error\":";
  json::append_string(body, code);
  body += '}';
  return json_answer(status, std::move(body));
}

Reply auth_error(accounts::Error e) {
  // There is no default label, so compilers that check enum switches can report a new enumerator.
  // Until it gets a case of its own, such a value falls through to the 503 at the end.
  switch (e) {
    case accounts::Error::Invalid:
      return error(400, "INVALID_LOGIN_REQUEST");
    case accounts::Error::Unauthorized:
      return error(401, "UNAUTHORIZED");
    case accounts::Error::InvalidOkwAccessToken:
      return error(401, "INVALID_OKW_ACCESS_TOKEN");
    case accounts::Error::Forbidden:
      return error(403, "FORBIDDEN");
    case accounts::Error::AccountDisabled:
      return error(403, "ACCOUNT_DISABLED");
    case accounts::Error::AgreementRequired:
      return error(403, "AGREEMENT_REQUIRED");
    case accounts::Error::Unavailable:
    case accounts::Error::Configuration:
      break;
  }
  return error(503, "AUTH_UNAVAILABLE");
}

// Only the kind decides the answer; the error's own text is not sent to the client. The three
// kinds that leave the switch share the 503, so a client cannot distinguish an unknown outcome
// from an agent that is not ready.
Reply agent_error(const AgentError& e) {
  switch (e.kind()) {
    case Kind::Invalid:
      return error(400, "INVALID_REQUEST");
    case Kind::Unsupported:
      return error(501, "UNSUPPORTED");
    case Kind::NotFound:
      return error(404, "NOT_FOUND");
    case Kind::Conflict:
      return error(409, "CONFLICT");
    case Kind::NotReady:
    case Kind::Unavailable:
    case Kind::OutcomeUnknown:
      break;
  }
  return error(503, "AGENT_UNAVAILABLE");
}

AgentResult<std::shared_ptr<VornixApi>> VornixApi::make(
    VornixConfig config, std::shared_ptr<ManagedService> managed,
    std::shared_ptr<accounts::BusinessAuth> accounts, AccountTimeouts timeouts,
    std::uint64_t upload_memory) {
  // Checked here because the constructor checks nothing. An object built directly would run with
  // whatever configuration it was given.
  if (auto checked = validate(config); !checked) return std::unexpected(std::move(checked.error()));
  return std::make_shared<VornixApi>(std::move(config), std::move(managed), std::move(accounts),
                                     timeouts, upload_memory);
}

VornixApi::VornixApi(VornixConfig config, std::shared_ptr<ManagedService> managed,
                     std::shared_ptr<accounts::BusinessAuth> accounts, AccountTimeouts timeouts,
                     std::uint64_t upload_memory)
    : config_(std::move(config)),
      managed_(std::move(managed)),
      accounts_(std::move(accounts)),
      timeouts_(timeouts),
      upload_memory_(std::make_shared<async::ByteBudget>(upload_memory, transfer::kMaxUploadBytes,
                                                         transfer::kUploadHoldBound)) {}

asio::awaitable<Reply> VornixApi::handle(const EntryIngress& ingress, RequestCall& call) const {
  // Nothing is looked at before the Host and Origin are admitted.
  if (!admitted(config_, call.head)) co_return error(403, "ACCESS_DENIED");
  // An owned copy in this coroutine's frame. The login functions take a view of it and suspend
  // while holding that view, and this frame stays alive until they finish.
  const std::string path(pipeline::request_path(call.head));

  // The logins and the logout need no session.
  if (path == kBrixelLoginPath || path == kOkwLoginPath || path == kLogoutPath) {
    co_return co_await auth_request(call, path);
  }

  // Everything else does.
  auto token = accounts::bearer(call.head);
  if (!token) co_return auth_error(token.error());
  const std::string token_text(*token);
  auto authenticated = co_await within(accounts_->authenticate(token_text), timeouts_.authenticate);
  // An account service that did not answer in time gives 503, so a client does not mistake it for
  // a rejected token. A refusal by the service is handled on the next line.
  if (!authenticated) co_return error(503, "AUTH_UNAVAILABLE");
  if (!*authenticated) co_return auth_error(authenticated->error());
  accounts::Principal principal = std::move(**authenticated);
  // A session of another tenant means the account service and this
  // configuration disagree: the service is unusable, not the caller wrong.
  if (principal.tenant != config_.tenant) co_return error(503, "AUTH_UNAVAILABLE");

  // The quota.
  if (path == kQuotaPath) co_return co_await quota(call, principal);

  // The caller's agent scope.
  auto scope = vornix_scope(config_, principal.user_id);
  // Reached by an authenticated caller too, for example with a user id of more than 256 bytes. The
  // derivation fails with the kind Invalid, so the answer is 400. Quota requests were dispatched
  // earlier and do not depend on this.
  if (!scope) co_return agent_error(scope.error());

  // The file paths.
  if (path == kDownloadPath) co_return co_await download(ingress, call, principal, *scope);
  // The file handlers are given the principal and scope without a move. The WebSocket call below
  // is the last use of both, which is why it may move them out.
  if (path == kUploadPath) co_return co_await upload(ingress, call, principal, *scope);

  // Everything else ("/ws"): the WebSocket into the agent session.
  co_return co_await websocket_path(*this, *ingress.streams, call, std::move(principal),
                                    std::move(*scope));
}

asio::awaitable<Reply> VornixApi::auth_request(RequestCall& call, std::string_view path) const {
  // Method and query are refused before a token or a body is looked at, so a GET with a query gets
  // 405 and not 400.
  if (call.head.method() != http::verb::post) co_return error(405, "METHOD_NOT_ALLOWED");
  if (has_query(call.head)) co_return error(400, "INVALID_QUERY");
  if (path == kLogoutPath) co_return co_await logout(call);
  co_return co_await login(call, path);
}

asio::awaitable<Reply> VornixApi::login(RequestCall& call, std::string_view path) const {
  // Checked before the body is read, so a wrong content type is answered without waiting for the
  // upload of the body.
  if (!json_content_type(call.head)) co_return error(415, "JSON_REQUIRED");
  auto body = co_await read_login_body(call, timeouts_.login_body);
  if (!body) co_return error(400, "INVALID_LOGIN_REQUEST");
  std::optional<accounts::Result<accounts::LoginResponse>> answer;
  // The branches differ in how the body is parsed and which login is called. Both store the same
  // result type, which lets the tests after them serve either. Any path other than this one is
  // treated as the first kind of login; the dispatch in handle admits just these two and the
  // logout.
  if (path == kOkwLoginPath) {
    auto request = accounts::read_okw_login_request(*body);
    if (!request) co_return error(400, "INVALID_LOGIN_REQUEST");
    answer = co_await within(accounts_->okw_login(std::move(*request)), timeouts_.login);
  } else {
    auto request = accounts::read_login_request(*body);
    if (!request) co_return error(400, "INVALID_LOGIN_REQUEST");
    answer = co_await within(accounts_->login(std::move(*request)), timeouts_.login);
  }
  if (!answer) co_return error(503, "AUTH_UNAVAILABLE");
  if (!*answer) co_return auth_error(answer->error());
  co_return json_answer(200, accounts::to_json(**answer));
}

asio::awaitable<Reply> VornixApi::logout(RequestCall& call) const {
  auto token = accounts::bearer(call.head);
  if (!token) co_return auth_error(token.error());
  const std::string token_text(*token);
  // The token goes to the account service without a separate authentication step before it. The
  // wait is bounded by the authentication timeout.
  auto done = co_await within(accounts_->logout(token_text), timeouts_.authenticate);
  if (!done) co_return error(503, "AUTH_UNAVAILABLE");
  if (!*done) co_return auth_error(done->error());
  Reply r;
  // A 204 has no body, so this reply is built by hand: json_answer would add a JSON content type.
  r.status = 204;
  r.headers.emplace_back("cache-control", "no-store");
  co_return r;
}

asio::awaitable<Reply> VornixApi::quota(RequestCall& call,
                                        const accounts::Principal& principal) const {
  if (call.head.method() != http::verb::get) co_return error(405, "METHOD_NOT_ALLOWED");
  if (has_query(call.head)) co_return error(400, "INVALID_QUERY");
  // The principal is borrowed from the frame of handle, which is suspended until this finishes.
  auto answer = co_await within(accounts_->quota(principal), timeouts_.quota);
  if (!answer) co_return error(503, "AUTH_UNAVAILABLE");
  if (!*answer) co_return auth_error(answer->error());
  co_return json_answer(200, accounts::to_json(**answer));
}

namespace {

// The entry point as the agent-session family's handler, with the parts of
// the ingress it uses.
class EntryPointHandler final : public services::FamilyHandler {
 public:
  EntryPointHandler(std::shared_ptr<const VornixApi> api, EntryIngress ingress)
      : api_(std::move(api)), ingress_(std::move(ingress)) {}
  asio::awaitable<Reply> handle(RequestCall& call) const override {
    // Returns the awaitable without being a coroutine itself, so nothing of the request runs until
    // the caller awaits it.
    return api_->handle(ingress_, call);
  }

 private:
  std::shared_ptr<const VornixApi> api_;
  // Passed to the API by reference, so the handler must stay alive until the requests it started
  // have finished.
  EntryIngress ingress_;
};

}  // namespace

void install(const services::Setup& setup, std::shared_ptr<const VornixApi> api) {
  // The file view is made once, at installation, and then moved into the handler, so the requests
  // of the family share it.
  EntryIngress ingress{setup.streams, services::file_ingress(setup.streams, setup.settings)};
  setup.families.with_handler(Family::AgentSession, std::make_shared<const EntryPointHandler>(
                                                        std::move(api), std::move(ingress)));
}

}  // namespace qor::ingress::vornix
