// The agent-session entry point served by an ingress on loopback and driven
// with raw HTTP/1.1 bytes: admission, the account paths (logins, logout,
// quota), the session check in front of everything else, the first checks of
// the WebSocket path, and the exact bytes of the error answers. The account
// service is a scripted one here (its own behaviour is tested with its real
// store and peers, and through the process); it records what it was asked.

#include "ingress/vornix/entrypoint.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <mutex>
#include <thread>

#include "ingress/server/ingress.hpp"
#include "ingress/server/listeners.hpp"
#include "tests/ingress/common/harness.hpp"
#include "tests/ingress/common/listen.hpp"
#include "tests/ingress/common/no_credentials.hpp"

namespace qor::ingress::vornix {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr std::string_view kToken = "tok-0123456789abcdef0123456789abcdef";

// Answers as scripted; each call can be made to hang past any bound.
class ScriptedAuth final : public accounts::BusinessAuth {
 public:
  accounts::Principal principal{"t1", "user-1", "digest", 4102444800};
  accounts::Result<accounts::LoginResponse> login_answer =
      accounts::LoginResponse{"user-1", transport::Secret(std::string(kToken)), 3600};
  accounts::Status logout_answer{};
  accounts::Result<accounts::QuotaResponse> quota_answer = accounts::QuotaResponse{};
  std::optional<accounts::Error> authenticate_error;
  std::atomic<bool> hang{false};
  std::atomic<int> authenticate_calls{0}, login_calls{0}, logout_calls{0}, quota_calls{0};
  std::mutex mutex;
  std::string last_code, last_token;

  asio::awaitable<accounts::Result<accounts::LoginResponse>> login(
      accounts::LoginRequest request) override {
    ++login_calls;
    {
      std::lock_guard lock(mutex);
      last_code = std::string(request.authorization_code.expose());
    }
    co_await maybe_hang();
    co_return login_answer;
  }
  asio::awaitable<accounts::Result<accounts::LoginResponse>> okw_login(
      accounts::OkwLoginRequest request) override {
    ++login_calls;
    {
      std::lock_guard lock(mutex);
      last_code = "okw:" + std::string(request.okw_access_token.expose());
    }
    co_await maybe_hang();
    co_return login_answer;
  }
  asio::awaitable<accounts::Result<accounts::Principal>> authenticate(
      std::string_view token) override {
    ++authenticate_calls;
    {
      std::lock_guard lock(mutex);
      last_token = std::string(token);
    }
    co_await maybe_hang();
    if (authenticate_error) co_return std::unexpected(*authenticate_error);
    if (token != kToken) co_return std::unexpected(accounts::Error::Unauthorized);
    co_return principal;
  }
  asio::awaitable<accounts::Status> check(const accounts::Principal&) override {
    accounts::Status ok;
    co_return ok;
  }
  asio::awaitable<accounts::Status> logout(std::string_view token) override {
    ++logout_calls;
    {
      std::lock_guard lock(mutex);
      last_token = std::string(token);
    }
    co_await maybe_hang();
    co_return logout_answer;
  }
  asio::awaitable<accounts::Result<accounts::QuotaResponse>> quota(
      const accounts::Principal&) override {
    ++quota_calls;
    co_await maybe_hang();
    co_return quota_answer;
  }
  asio::awaitable<accounts::Result<::qor::agent::launch::LaunchConfig>> launch_config(
      const accounts::Principal&) override {
    co_return std::unexpected(accounts::Error::Unavailable);
  }

 private:
  asio::awaitable<void> maybe_hang() {
    if (!hang) co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
    (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
};

class EntryPointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VornixConfig config;
    config.tenant = "t1";
    config.agent_type = "a";
    config.template_name = "tp";
    config.version = "1";
    config.allowed_hosts = {"agent.example"};
    config.allowed_origins = {"https://app.example"};
    AccountTimeouts short_bounds;
    short_bounds.authenticate = std::chrono::milliseconds(300);
    short_bounds.login = std::chrono::milliseconds(300);
    short_bounds.login_body = std::chrono::milliseconds(1500);
    short_bounds.quota = std::chrono::milliseconds(300);
    auto made = VornixApi::make(config, nullptr, auth, short_bounds);
    ASSERT_TRUE(made) << made.error().display();
    auto store = std::make_shared<routing::RouteStore>();
    ingress = std::make_shared<server::Ingress>(
        routing::IngressRouteResolver(store), store,
        auth::IngressAuthenticator::with_verifier(std::make_shared<test_support::NoCredentials>()),
        50090, 8765, "127.0.0.1:1", std::vector<config::StaticRoute>{});
    ingress->with_client_acl({}, true);
    ingress->with_upload_memory((*made)->upload_memory());
    install(ingress->setup(), *made);
    auto listener = test_support::bind_loopback(ioc);
    port = listener.local_endpoint().port();
    tasks.spawn(strand, test_support::serve_listener(ingress, std::move(listener), nullptr));
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { ioc.run(); });
  }
  void TearDown() override {
    tasks.stop(strand, std::chrono::seconds(20));
    work.reset();
    ioc.stop();
    for (auto& t : threads) t.join();
  }

  // Sends `request` as it is and reads the whole answer (the request should
  // ask for "connection: close").
  std::string exchange(const std::string& request) {
    asio::io_context client;
    tcp::socket socket(client);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    asio::write(socket, asio::buffer(request));
    std::string answer;
    boost::system::error_code ec;
    std::array<char, 4096> buffer{};
    for (;;) {
      const std::size_t n = socket.read_some(asio::buffer(buffer), ec);
      answer.append(buffer.data(), n);
      if (ec) break;
    }
    return answer;
  }

  // A request with Host agent.example and connection: close.
  std::string request(std::string_view method, std::string_view target,
                      std::vector<std::string> headers = {}, std::string body = {}) {
    std::string text = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
    bool has_host = false;
    for (const auto& h : headers) has_host = has_host || h.rfind("Host:", 0) == 0;
    if (!has_host) text += "Host: agent.example\r\n";
    for (const auto& h : headers) text += h + "\r\n";
    if (!body.empty() || method == "POST") {
      text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    text += "Connection: close\r\n\r\n" + body;
    return exchange(text);
  }

  static int status_of(const std::string& answer) {
    return answer.size() > 12 ? std::atoi(answer.substr(9, 3).c_str()) : 0;
  }
  static std::string body_of(const std::string& answer) {
    const auto end = answer.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : answer.substr(end + 4);
  }
  static std::string head_of(const std::string& answer) {
    return answer.substr(0, answer.find("\r\n\r\n") + 2);
  }

  std::string bearer() const { return "Authorization: Bearer " + std::string(kToken); }

  asio::io_context ioc{2};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{
      asio::make_work_guard(ioc)};
  asio::strand<asio::any_io_executor> strand{asio::make_strand(ioc.get_executor())};
  std::shared_ptr<ScriptedAuth> auth = std::make_shared<ScriptedAuth>();
  std::shared_ptr<server::Ingress> ingress;
  std::uint16_t port = 0;
  test_support::ListenerTasks tasks;
  std::vector<std::thread> threads;
};

// {"code":C,"error":C}
std::string error_body(std::string_view code) {
  return "{\"code\":\"" + std::string(code) + "\",\"error\":\"" + std::string(code) + "\"}";
}

TEST_F(EntryPointTest, ErrorAnswerBytes) {
  const std::string answer = request("GET", "/api/v1/auth/quota", {"Host: evil.example"});
  // Status line, the two fixed headers, the length and the exact body.
  EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 403 Forbidden");
  const auto fields = test_support::parse_head(head_of(answer));
  EXPECT_EQ(fields.at("content-type"), "application/json");
  EXPECT_EQ(fields.at("cache-control"), "no-store");
  EXPECT_EQ(fields.at("content-length"), "48");
  EXPECT_EQ(body_of(answer), R"({"code":"ACCESS_DENIED","error":"ACCESS_DENIED"})");
  EXPECT_EQ(body_of(answer).size(), 48u);
  // Nothing else but the request id the ingress adds to every answer.
  for (const auto& [name, value] : fields) {
    EXPECT_TRUE(name == "content-type" || name == "cache-control" || name == "content-length" ||
                name == "x-request-id" || name == "connection")
        << name;
  }
}

TEST_F(EntryPointTest, ErrorAnswersByStep) {
  struct Case {
    const char* name;
    std::string method, target;
    std::vector<std::string> headers;
    std::string body;
    int status;
    std::string code;
  };
  const std::string json = "Content-Type: application/json";
  const std::string login = R"({"authorizationCode":"code-1","agreementVersion":"v1"})";
  const std::vector<Case> cases = {
      {"host refused on a login path without credentials",
       "POST",
       "/api/v1/auth/brixel/login",
       {"Host: other.example"},
       "",
       403,
       "ACCESS_DENIED"},
      {"origin not configured",
       "GET",
       "/api/v1/auth/quota",
       {"Origin: https://x.example"},
       "",
       403,
       "ACCESS_DENIED"},
      {"two Host headers",
       "GET",
       "/ws",
       {"Host: agent.example", "Host: agent.example"},
       "",
       0,
       ""},  // refused by the HTTP layer itself (400)
      {"GET on a login", "GET", "/api/v1/auth/brixel/login", {}, "", 405, "METHOD_NOT_ALLOWED"},
      {"query on a login",
       "POST",
       "/api/v1/auth/okw/login?x=1",
       {json},
       login,
       400,
       "INVALID_QUERY"},
      {"bare ? on a login",
       "POST",
       "/api/v1/auth/brixel/login?",
       {json},
       login,
       400,
       "INVALID_QUERY"},
      {"query on logout", "POST", "/api/v1/auth/logout?", {bearer()}, "", 400, "INVALID_QUERY"},
      {"no content type", "POST", "/api/v1/auth/brixel/login", {}, login, 415, "JSON_REQUIRED"},
      {"content type in upper case",
       "POST",
       "/api/v1/auth/brixel/login",
       {"Content-Type: Application/JSON"},
       login,
       415,
       "JSON_REQUIRED"},
      {"content type after a blank",
       "POST",
       "/api/v1/auth/brixel/login",
       {"Content-Type: text/plain, application/json"},
       login,
       415,
       "JSON_REQUIRED"},
      {"not the login body",
       "POST",
       "/api/v1/auth/brixel/login",
       {json},
       R"({"authorizationCode":"c","extra":1})",
       400,
       "INVALID_LOGIN_REQUEST"},
      {"okw body on the firm login",
       "POST",
       "/api/v1/auth/brixel/login",
       {json},
       R"({"okwAccessToken":"t"})",
       400,
       "INVALID_LOGIN_REQUEST"},
      {"nested body",
       "POST",
       "/api/v1/auth/brixel/login",
       {json},
       std::string(10000, '[') + std::string(10000, ']'),
       400,
       "INVALID_LOGIN_REQUEST"},
      {"truncated body",
       "POST",
       "/api/v1/auth/brixel/login",
       {json},
       R"({"authorizationCode":"c","agreem)",
       400,
       "INVALID_LOGIN_REQUEST"},
      {"body over 16384 bytes",
       "POST",
       "/api/v1/auth/brixel/login",
       {json},
       R"({"authorizationCode":")" + std::string(16400, 'c') + R"("})",
       400,
       "INVALID_LOGIN_REQUEST"},
      {"logout without Authorization", "POST", "/api/v1/auth/logout", {}, "", 401, "UNAUTHORIZED"},
      {"logout with x-auth as well",
       "POST",
       "/api/v1/auth/logout",
       {bearer(), "x-auth: k"},
       "",
       401,
       "UNAUTHORIZED"},
      {"quota without a session, POST", "POST", "/api/v1/auth/quota", {}, "", 401, "UNAUTHORIZED"},
      {"quota with a session, POST",
       "POST",
       "/api/v1/auth/quota",
       {bearer()},
       "",
       405,
       "METHOD_NOT_ALLOWED"},
      {"quota with a query", "GET", "/api/v1/auth/quota?x", {bearer()}, "", 400, "INVALID_QUERY"},
      {"unknown token",
       "GET",
       "/api/v1/auth/quota",
       {"Authorization: Bearer tok-unknown-0123456789abcdef0123456789"},
       "",
       401,
       "UNAUTHORIZED"},
      {"ws query naming token", "GET", "/ws?token=x", {bearer()}, "", 400, "INVALID_QUERY"},
      {"ws query too long",
       "GET",
       "/ws?user_id=" + std::string(1017, 'u'),
       {bearer()},
       "",
       400,
       "INVALID_QUERY"},
      {"POST /ws with another query first",
       "POST",
       "/ws?a=1",
       {bearer()},
       "",
       400,
       "INVALID_QUERY"},
      {"POST /ws", "POST", "/ws?user_id=1&user_id=2", {bearer()}, "", 405, "METHOD_NOT_ALLOWED"},
      {"GET /ws without an upgrade",
       "GET",
       "/ws?",
       {bearer()},
       "",
       400,
       "INVALID_WEBSOCKET_HANDSHAKE"},
      {"GET /ws with version 12",
       "GET",
       "/ws",
       {bearer(), "Connection: Upgrade", "Upgrade: websocket", "Sec-WebSocket-Version: 12",
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="},
       "",
       400,
       "INVALID_WEBSOCKET_HANDSHAKE"},
      {"GET /ws without a key",
       "GET",
       "/ws",
       {bearer(), "Connection: keep-alive, Upgrade", "Upgrade: websocket",
        "Sec-WebSocket-Version: 13"},
       "",
       400,
       "INVALID_WEBSOCKET_HANDSHAKE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = request(c.method, c.target, c.headers, c.body);
    if (c.status == 0) {
      EXPECT_EQ(status_of(answer), 400) << answer;
      EXPECT_EQ(body_of(answer).find("ACCESS_DENIED"), std::string::npos);
      continue;
    }
    EXPECT_EQ(status_of(answer), c.status) << answer;
    EXPECT_EQ(body_of(answer), error_body(c.code));
    const auto fields = test_support::parse_head(head_of(answer));
    EXPECT_EQ(fields.count("content-type") ? fields.at("content-type") : "", "application/json");
    EXPECT_EQ(fields.count("cache-control") ? fields.at("cache-control") : "", "no-store");
  }
  // Nothing refused before the account call reached the account service.
  EXPECT_EQ(auth->login_calls.load(), 0);
  EXPECT_EQ(auth->logout_calls.load(), 0);
  EXPECT_EQ(auth->quota_calls.load(), 0);
}

TEST_F(EntryPointTest, LoginsLogoutAndQuota) {
  const std::string json = "Content-Type: application/json; charset=utf-8";
  // A body of exactly 16384 bytes is read whole.
  std::string body = R"({"authorizationCode":"code-1","agreementVersion":"v1")";
  body += std::string(16384 - body.size() - 1, ' ') + "}";
  ASSERT_EQ(body.size(), 16384u);
  std::string answer =
      request("POST", "/api/v1/auth/brixel/login", {json, "Origin: https://app.example"}, body);
  ASSERT_EQ(status_of(answer), 200) << answer;
  EXPECT_EQ(body_of(answer), "{\"userId\":\"user-1\",\"token\":\"" + std::string(kToken) +
                                 "\",\"tokenType\":\"Bearer\",\"expiresIn\":3600}");
  auto fields = test_support::parse_head(head_of(answer));
  EXPECT_EQ(fields.at("content-type"), "application/json");
  EXPECT_EQ(fields.at("cache-control"), "no-store");
  EXPECT_EQ(auth->last_code, "code-1");

  answer = request("POST", "/api/v1/auth/okw/login", {"Content-Type: application/json"},
                   R"({"okwAccessToken":"okw-1","agreementVersion":null})");
  ASSERT_EQ(status_of(answer), 200) << answer;
  EXPECT_EQ(auth->last_code, "okw:okw-1");

  answer = request("GET", "/api/v1/auth/quota", {bearer()});
  ASSERT_EQ(status_of(answer), 200) << answer;
  EXPECT_EQ(body_of(answer), accounts::to_json(accounts::QuotaResponse{}));
  fields = test_support::parse_head(head_of(answer));
  EXPECT_EQ(fields.at("content-type"), "application/json");
  EXPECT_EQ(fields.at("cache-control"), "no-store");

  answer = request("POST", "/api/v1/auth/logout", {"authorization: bearer " + std::string(kToken)});
  EXPECT_EQ(status_of(answer), 204) << answer;
  EXPECT_EQ(body_of(answer), "");
  fields = test_support::parse_head(head_of(answer));
  EXPECT_EQ(fields.count("content-type"), 0u);
  EXPECT_EQ(fields.at("cache-control"), "no-store");
  EXPECT_EQ(auth->last_token, kToken);
}

TEST_F(EntryPointTest, AccountErrorsAndTimeouts) {
  struct Case {
    accounts::Error error;
    int status;
    std::string code;
  };
  const std::vector<Case> cases = {
      {accounts::Error::Invalid, 400, "INVALID_LOGIN_REQUEST"},
      {accounts::Error::Unauthorized, 401, "UNAUTHORIZED"},
      {accounts::Error::InvalidOkwAccessToken, 401, "INVALID_OKW_ACCESS_TOKEN"},
      {accounts::Error::Forbidden, 403, "FORBIDDEN"},
      {accounts::Error::AccountDisabled, 403, "ACCOUNT_DISABLED"},
      {accounts::Error::AgreementRequired, 403, "AGREEMENT_REQUIRED"},
      {accounts::Error::Unavailable, 503, "AUTH_UNAVAILABLE"},
      {accounts::Error::Configuration, 503, "AUTH_UNAVAILABLE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    auth->login_answer = std::unexpected(c.error);
    auth->quota_answer = std::unexpected(c.error);
    auth->logout_answer = std::unexpected(c.error);
    for (const auto& answer :
         {request("POST", "/api/v1/auth/brixel/login", {"Content-Type: application/json"},
                  R"({"authorizationCode":"c"})"),
          request("GET", "/api/v1/auth/quota", {bearer()}),
          request("POST", "/api/v1/auth/logout", {bearer()})}) {
      EXPECT_EQ(status_of(answer), c.status) << answer;
      EXPECT_EQ(body_of(answer), error_body(c.code));
    }
  }
  // A session of another tenant: the service is unusable, not the caller wrong.
  auth->principal.tenant = "t2";
  EXPECT_EQ(status_of(request("GET", "/api/v1/auth/quota", {bearer()})), 503);
  EXPECT_EQ(status_of(request("GET", "/ws", {bearer()})), 503);
  auth->principal.tenant = "t1";
  auth->authenticate_error = accounts::Error::AccountDisabled;
  EXPECT_EQ(body_of(request("GET", "/ws", {bearer()})), error_body("ACCOUNT_DISABLED"));
  auth->authenticate_error.reset();
  // Every account call past its bound is answered like an unavailable service.
  auth->hang = true;
  for (const auto& answer :
       {request("POST", "/api/v1/auth/brixel/login", {"Content-Type: application/json"},
                R"({"authorizationCode":"c"})"),
        request("GET", "/api/v1/auth/quota", {bearer()}),
        request("POST", "/api/v1/auth/logout", {bearer()})}) {
    EXPECT_EQ(status_of(answer), 503) << answer;
    EXPECT_EQ(body_of(answer), error_body("AUTH_UNAVAILABLE"));
  }
}

TEST_F(EntryPointTest, LoginBodyThatNeverEnds) {
  // The head announces more than is sent: the body read gives up at its bound.
  const std::string answer = exchange(
      "POST /api/v1/auth/brixel/login HTTP/1.1\r\nHost: agent.example\r\n"
      "Content-Type: application/json\r\nContent-Length: 100\r\nConnection: close\r\n\r\n{\"a");
  EXPECT_EQ(status_of(answer), 400) << answer;
  EXPECT_EQ(body_of(answer), error_body("INVALID_LOGIN_REQUEST"));
  EXPECT_EQ(auth->login_calls.load(), 0);
}

}  // namespace
}  // namespace qor::ingress::vornix
