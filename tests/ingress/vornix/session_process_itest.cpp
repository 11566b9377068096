// The agent-session service of the real qor-apiserver process, started as
// scripts/run starts it (embedded ingress, development control plane with its
// node relay, test Redis and PostgreSQL), with the firm's identity provider
// and the model proxy as loopback peers: a user signs in, reads the quota,
// signs out, and the session is gone afterwards. The entry point's own
// answers (admission, missing session) come from the process too.

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/pg/pg_env.hpp"
#include "testing/timeout/factor.hpp"
#include "tests/ingress/vornix/session_process_fixture.hpp"

namespace qor::ingress::assembly::testing {
namespace {

namespace asio = boost::asio;

using namespace std::chrono_literals;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

// A scripted agent server: each connection's handshake request is recorded
// (and may be held by `before_accept`), then the server sends the
// acknowledgement event and records every text frame it receives until the
// stream ends.
class AgentServer {
 public:
  AgentServer() : acceptor_(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] { loop(); });
  }
  ~AgentServer() {
    // A blocking accept does not end when another thread closes the
    // acceptor: one more connection wakes it, and it sees the stop.
    stopping_ = true;
    {
      boost::asio::io_context io;
      tcp::socket wake(io);
      boost::system::error_code ignored;
      wake.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port()), ignored);
      thread_.join();
    }
    {
      // Connections still open end their reads now.
      std::lock_guard lock(mutex_);
      for (const auto& [n, fd] : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : sessions_) t.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  // Runs before the handshake is answered, with the connection's number and
  // its socket.
  std::function<void(int, tcp::socket&)> before_accept;

  struct Seen {
    std::string origin, target;
    std::vector<std::string> frames;
    bool ended = false;
  };
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // Waits until connection `n` has received `frames` frames or ended.
  bool wait(int n, std::size_t frames) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, qor::testing::scaled(60s), [&] {
      return static_cast<int>(seen_.size()) > n &&
             (seen_[n].frames.size() >= frames || seen_[n].ended);
    });
  }

 private:
  void loop() {
    for (int n = 0; !stopping_; ++n) {
      tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec || stopping_) return;
      {
        std::lock_guard lock(mutex_);
        seen_.emplace_back();
        open_[n] = socket.native_handle();
      }
      sessions_.emplace_back(
          [this, n, s = std::move(socket)]() mutable { serve(n, std::move(s)); });
    }
  }
  void serve(int n, tcp::socket socket) {
    websocket::stream<tcp::socket> ws(std::move(socket));
    boost::beast::flat_buffer buffer;
    websocket::request_type request;
    boost::system::error_code ec;
    boost::beast::http::read(ws.next_layer(), buffer, request, ec);
    if (!ec) {
      std::lock_guard lock(mutex_);
      seen_[n].origin = std::string(request[boost::beast::http::field::origin]);
      seen_[n].target = std::string(request.target());
    }
    if (!ec && before_accept) before_accept(n, ws.next_layer());
    if (!ec) ws.accept(request, ec);
    if (!ec) {
      ws.text(true);
      ws.write(boost::asio::buffer(std::string(
                   R"({"type":"event","event":"connection.ack","payload":{"status":"ready"}})")),
               ec);
    }
    while (!ec) {
      boost::beast::flat_buffer frame;
      ws.read(frame, ec);
      if (ec) break;
      std::lock_guard lock(mutex_);
      seen_[n].frames.push_back(boost::beast::buffers_to_string(frame.data()));
      changed_.notify_all();
    }
    std::lock_guard lock(mutex_);
    seen_[n].ended = true;
    open_.erase(n);  // before the socket closes: its descriptor may be reused
    changed_.notify_all();
  }

  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::vector<std::thread> sessions_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Seen> seen_;
  std::map<int, int> open_;  // connection number -> descriptor, while served
};

class VornixProcessTest : public SessionProcessFixture {
 protected:
  void SetUp() override {
    SessionProcessFixture::SetUp();
    // The code "code-N" signs in the user "firm-user-N".
    start_peers(db.dsn(), [](const std::string& request) {
      const auto at = request.find("code=code-");
      if (at == std::string::npos) return std::string("firm-user-1");
      const auto from = at + 10;
      return "firm-user-" + request.substr(from, request.find('&', from) - from);
    });
  }

  Server::Options session_options() const {
    json vornix = json::parse(session_json("tenant-a", {"agent.example"}));
    vornix["allowed_origins"] = {"https://app.example"};
    return SessionProcessFixture::session_options(vornix.dump(), db.dsn());
  }

  qor::testing::ScratchDatabase db;
};

TEST_F(VornixProcessTest, LoginQuotaLogoutThroughTheProcess) {
  Server server(scratch, session_options());
  ASSERT_TRUE(eventually_ready()) << server.err();
  const std::string host = "Host: agent.example";

  // The entry point's own answers.
  auto answer = http(plain, "GET", "/api/v1/auth/quota", {"Host: other.example"});
  EXPECT_EQ(code_of(answer), "403") << answer;
  EXPECT_EQ(body_of(answer), R"({"code":"ACCESS_DENIED","error":"ACCESS_DENIED"})");
  answer = http(plain, "GET", "/api/v1/auth/quota", {host});
  EXPECT_EQ(body_of(answer), R"({"code":"UNAUTHORIZED","error":"UNAUTHORIZED"})");

  // Sign in with the firm's authorization code.
  answer = http(plain, "POST", "/api/v1/auth/brixel/login",
                {host, "Origin: https://app.example", "Content-Type: application/json"},
                R"({"authorizationCode":"code-1","agreementVersion":"2024-01"})");
  ASSERT_EQ(code_of(answer), "200") << answer << server.err();
  const json login = json::parse(body_of(answer));
  EXPECT_EQ(login.at("tokenType"), "Bearer");
  const std::string token = login.at("token");
  const std::string bearer = "Authorization: Bearer " + token;
  EXPECT_EQ(firm->hits("/oauth2/v3/token"), 1);

  answer = http(plain, "GET", "/api/v1/auth/quota", {host, bearer});
  ASSERT_EQ(code_of(answer), "200") << answer;
  const json quota = json::parse(body_of(answer));
  EXPECT_EQ(quota.at("ok"), true);
  EXPECT_TRUE(quota.contains("quota"));

  answer = http(plain, "POST", "/api/v1/auth/logout", {host, bearer});
  EXPECT_EQ(code_of(answer), "204") << answer;
  EXPECT_EQ(body_of(answer), "");

  // The session is revoked: nothing works with it any more.
  answer = http(plain, "GET", "/api/v1/auth/quota", {host, bearer});
  EXPECT_EQ(code_of(answer), "401") << answer;
  EXPECT_EQ(body_of(answer), R"({"code":"UNAUTHORIZED","error":"UNAUTHORIZED"})");

  // Not the agent-session service's paths: routed as before.
  answer = http(plain, "GET", "/ws/other", {host});
  EXPECT_EQ(body_of(answer).find("UNAUTHORIZED"), std::string::npos);

  server.signal(SIGTERM);
  EXPECT_EQ(server.wait_exit(), 0) << server.err();
}

// A sign-in that fails for the operator's setting answers as before and the
// log says why, once however many sign-ins meet it: an identity provider
// whose certificate the process's trust roots do not sign, a client secret
// the provider refuses, and a management key the model proxy refuses. A code
// the provider refuses is the user's fault: the same answer, and nothing
// logged.
TEST_F(VornixProcessTest, SignInFailuresOfTheSetupAreLoggedOnceWithTheirCause) {
  qor::testing::TestPki other;
  // The firm peer refuses any client secret but the configured one, and the
  // code "bogus", as a provider does.
  firm->set_handler([this](const std::string& target, const std::string& body) -> peers::Reply {
    if (target == "/oauth2/v3/token") {
      if (body.find("client_secret=client-secret&") == std::string::npos) {
        return {401, R"({"error":"invalid_client"})"};
      }
      if (body.find("code=bogus&") != std::string::npos) {
        return {400, R"({"error":"invalid_grant"})"};
      }
    }
    return firm_answers(target, body);
  });
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string code;
    std::string status;
    std::string answer;
    std::string message;  // the warning, empty for none
    std::string cause;
    // The model proxy refuses the management key: the requests are a
    // signed-in user's quota requests.
    bool proxy_refuses = false;
  };
  const std::string unreachable = "Account provider unreachable";
  const std::string refused = "Account provider refused the request";
  const std::vector<Case> cases = {
      {"provider certificate not trusted",
       {{"SSL_CERT_FILE", other.ca_certificate()}},
       "code-1",
       "503",
       R"({"code":"AUTH_UNAVAILABLE","error":"AUTH_UNAVAILABLE"})",
       unreachable,
       "certificate not trusted by the configured CA"},
      {"client secret refused",
       {{"BRIXEL_OAUTH_CLIENT_SECRET", "wrong-client-secret"}},
       "code-1",
       "401",
       R"({"code":"UNAUTHORIZED","error":"UNAUTHORIZED"})",
       refused,
       "client authentication refused (client id or secret)"},
      {"management key refused",
       {},
       "code-1",
       "503",
       R"({"code":"AUTH_UNAVAILABLE","error":"AUTH_UNAVAILABLE"})",
       refused,
       "authentication refused (management key)",
       true},
      {"code refused",
       {},
       "bogus",
       "401",
       R"({"code":"UNAUTHORIZED","error":"UNAUTHORIZED"})",
       "",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = session_options();
    for (const auto& [name, value] : c.env) o.env[name] = value;
    Server server(scratch, o);
    ASSERT_TRUE(eventually_ready()) << server.err();
    const int before = firm->hits("/oauth2/v3/token");
    auto sign_in = [&] {
      return http(plain, "POST", "/api/v1/auth/brixel/login",
                  {"Host: agent.example", "Content-Type: application/json"},
                  R"({"authorizationCode":")" + c.code + R"(","agreementVersion":"2024-01"})");
    };
    constexpr int kRequests = 3;
    if (c.proxy_refuses) {
      // A signed-in user's quota asks the model proxy, which now refuses
      // the management key.
      const auto signed_in = sign_in();
      ASSERT_EQ(code_of(signed_in), "200") << signed_in;
      const std::string bearer =
          "Authorization: Bearer " + json::parse(body_of(signed_in)).at("token").get<std::string>();
      {
        std::lock_guard lock(proxy->mutex);
        for (const std::string path : {"/user/info", "/user/new", "/key/info", "/key/generate"}) {
          proxy->forced[path] = 401;
        }
      }
      for (int i = 0; i < kRequests; ++i) {
        const auto answer =
            http(plain, "GET", "/api/v1/auth/quota", {"Host: agent.example", bearer});
        EXPECT_EQ(code_of(answer), c.status) << answer;
        EXPECT_EQ(body_of(answer), c.answer);
      }
      std::lock_guard lock(proxy->mutex);
      proxy->forced.clear();
    } else {
      for (int i = 0; i < kRequests; ++i) {
        const auto answer = sign_in();
        EXPECT_EQ(code_of(answer), c.status) << answer;
        EXPECT_EQ(body_of(answer), c.answer);
      }
      // An untrusted provider is never reached; the others answered each time.
      EXPECT_EQ(firm->hits("/oauth2/v3/token") - before, c.message == unreachable ? 0 : kRequests);
    }
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(), 0) << server.err();

    std::map<std::string, std::vector<json>> warned;
    std::istringstream lines(server.out());
    for (std::string line; std::getline(lines, line);) {
      const json event = apiserver::testing::process::parse_event(line);
      if (!event.is_object()) continue;
      const std::string message = event.value("message", "");
      if (message == unreachable || message == refused) warned[message].push_back(event);
    }
    if (c.message.empty()) {
      EXPECT_TRUE(warned.empty()) << server.out();
    } else {
      ASSERT_EQ(warned.size(), 1u) << server.out();
      ASSERT_EQ(warned[c.message].size(), 1u) << server.out();
      const json& event = warned[c.message][0];
      EXPECT_EQ(event["level"], "WARN");
      EXPECT_EQ(event["cause"], c.cause);
      if (c.proxy_refuses) {
        EXPECT_EQ(event["service"], "account service");
        EXPECT_EQ(event["address"], proxy->url().substr(std::string("https://").size()));
      } else {
        EXPECT_EQ(event["service"], "identity provider");
        EXPECT_EQ(event["address"], firm->address());
      }
    }
    // No secret (the right one, or the wrong one that holds it) reaches the log.
    EXPECT_EQ(server.out().find("client-secret"), std::string::npos);
    EXPECT_EQ(server.err().find("client-secret"), std::string::npos);
  }
}

// The browser's side of "/ws" on the plain listener. Every blocking call is
// bounded: a watchdog shuts the socket down when the limit passes (a receive
// timeout on the socket would not do: Asio waits again after it).
class Browser {
 public:
  Browser(std::uint16_t port, const std::string& token, std::chrono::seconds limit = 90s)
      : ws_(io_) {
    boost::system::error_code ec;
    ws_.next_layer().connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port), ec);
    if (ec) {
      error = "connect: " + ec.message();
      return;
    }
    watchdog_ = std::thread([this, fd = ws_.next_layer().native_handle(), limit] {
      std::unique_lock lock(mutex_);
      if (!done_changed_.wait_for(lock, qor::testing::scaled(limit), [this] { return done_; })) {
        ::shutdown(fd, SHUT_RDWR);
      }
    });
    ws_.set_option(websocket::stream_base::decorator([&](websocket::request_type& request) {
      request.set("authorization", "Bearer " + token);
      request.set("origin", "https://app.example");
    }));
    websocket::response_type response;
    ws_.handshake(response, "agent.example", "/ws", ec);
    status = static_cast<int>(response.result_int());
    body = response.body();
    if (ec) error = "upgrade: " + ec.message();
  }
  ~Browser() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_changed_.notify_all();
    if (watchdog_.joinable()) watchdog_.join();
  }

  bool open() const { return status == 101 && error.empty(); }

  // The next text frame; empty with `error` set when none came.
  std::string read() {
    boost::beast::flat_buffer buffer;
    boost::system::error_code ec;
    ws_.read(buffer, ec);
    if (ec) {
      error = "read: " + ec.message();
      return {};
    }
    return boost::beast::buffers_to_string(buffer.data());
  }
  bool write(const std::string& text) {
    boost::system::error_code ec;
    ws_.text(true);
    ws_.write(boost::asio::buffer(text), ec);
    if (ec) error = "write: " + ec.message();
    return !ec;
  }
  void close() {
    boost::system::error_code ec;
    ws_.close(websocket::close_code::normal, ec);
  }

  int status = 0;
  std::string body;  // of a refused handshake
  std::string error;

 private:
  boost::asio::io_context io_;
  websocket::stream<tcp::socket> ws_;
  std::mutex mutex_;
  std::condition_variable done_changed_;
  bool done_ = false;
  std::thread watchdog_;
};

// One whole browser session: the handshake answer, the first frame (the
// agent server's acknowledgement), then `send` and the frame that answers
// it (a chat request is accepted by the bridge itself), then a normal close.
struct Opened {
  int status = 0;
  std::string body;
  std::string first_frame;
  std::string reply;
  std::string error;
};

Opened open_session(std::uint16_t port, const std::string& token, const std::string& send) {
  Browser browser(port, token);
  Opened out;
  if (browser.open()) out.first_frame = browser.read();
  if (browser.open() && browser.write(send)) out.reply = browser.read();
  if (browser.open()) browser.close();
  out.status = browser.status;
  out.body = browser.body;
  out.error = browser.error;
  return out;
}

// What a browser that leaves at once saw: it sends close 1000 one
// millisecond after the upgrade answer, then shuts its sending side and
// reads to the end (or, with `drop`, closes its socket at once, so that
// what the server sends next meets a reset). The server's frames in order
// (opcode, payload), its close frame, and whether the stream ended.
struct QuickClose {
  std::string head;
  std::vector<std::pair<int, std::string>> frames;
  std::optional<std::pair<int, std::string>> close;
  bool ended = false;
  std::string error;
};

// Sends close 1000 a millisecond after the upgrade, then: half-closes and
// reads to the end; or (`drop`) closes its socket; or (`drop` and `reset`)
// resets it, as the browser's kernel does when its close frame and FIN were
// overtaken by its answer to a frame of ours.
QuickClose close_after_upgrade(std::uint16_t port, const std::string& token, bool drop,
                               bool reset = false) {
  QuickClose out;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval limit{.tv_sec = 60, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  auto send_all = [fd](const std::string& bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
      const auto n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<std::size_t>(n);
    }
    return true;
  };
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      !send_all(fmt::format("GET /ws HTTP/1.1\r\nHost: agent.example\r\n"
                            "Origin: https://app.example\r\nUpgrade: websocket\r\n"
                            "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                            "Sec-WebSocket-Version: 13\r\nAuthorization: Bearer {}\r\n\r\n",
                            token))) {
    out.error = "connect or send failed";
    ::close(fd);
    return out;
  }
  std::string got;
  char buffer[65536];
  while (got.find("\r\n\r\n") == std::string::npos) {
    const auto n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      out.error = "no upgrade answer";
      ::close(fd);
      return out;
    }
    got.append(buffer, static_cast<std::size_t>(n));
  }
  const auto head_end = got.find("\r\n\r\n");
  out.head = got.substr(0, head_end);
  std::string rest = got.substr(head_end + 4);
  if (!out.head.starts_with("HTTP/1.1 101 ")) {
    out.error = rest;  // the refusal's body
    ::close(fd);
    return out;
  }
  std::this_thread::sleep_for(1ms);
  // Close 1000 "bye", masked as a client's frames are.
  const std::string payload = std::string("\x03\xe8", 2) + "bye";
  const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
  std::string frame{static_cast<char>(0x88), static_cast<char>(0x80 | payload.size())};
  frame.append(reinterpret_cast<const char*>(mask), 4);
  for (std::size_t i = 0; i < payload.size(); ++i) {
    frame.push_back(static_cast<char>(payload[i] ^ static_cast<char>(mask[i % 4])));
  }
  if (!send_all(frame)) out.error = "close frame not sent";
  if (drop) {
    if (reset) {
      const linger now{.l_onoff = 1, .l_linger = 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    }
    ::close(fd);
    return out;
  }
  ::shutdown(fd, SHUT_WR);
  for (;;) {
    const auto n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n == 0) {
      out.ended = true;
      break;
    }
    if (n < 0) {
      out.error = std::string("read: ") + std::strerror(errno);
      break;
    }
    rest.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  while (rest.size() >= 2) {
    const int opcode = static_cast<unsigned char>(rest[0]) & 0x0F;
    std::size_t length = static_cast<unsigned char>(rest[1]) & 0x7F;
    std::size_t header = 2;
    if (length == 126 && rest.size() >= 4) {
      length = (static_cast<std::size_t>(static_cast<unsigned char>(rest[2])) << 8) |
               static_cast<unsigned char>(rest[3]);
      header = 4;
    } else if (length == 127) {
      out.error = "frame of 64-bit length";
      break;
    }
    if (rest.size() < header + length) {
      out.error = "truncated frame";
      break;
    }
    std::string body = rest.substr(header, length);
    rest.erase(0, header + length);
    if (opcode == 0x8) {
      const int code = body.size() >= 2 ? (static_cast<unsigned char>(body[0]) << 8) |
                                              static_cast<unsigned char>(body[1])
                                        : -1;
      out.close.emplace(code, body.size() >= 2 ? body.substr(2) : std::string());
    }
    out.frames.emplace_back(opcode, std::move(body));
  }
  if (!rest.empty() && out.error.empty()) out.error = "a partial frame header";
  return out;
}

// The events of the process's log with `message` at `level`.
std::size_t count_at(const Server& server, const std::string& message, const std::string& level) {
  std::istringstream lines(server.out());
  std::size_t n = 0;
  for (std::string line; std::getline(lines, line);) {
    const auto event = apiserver::testing::process::parse_event(line);
    if (!event.is_discarded() && event.value("message", "") == message &&
        event.value("level", "") == level) {
      ++n;
    }
  }
  return n;
}

// The process's WARN and ERROR lines, at most `most` of them, to show why.
std::string warnings(const Server& server, int most = 20) {
  std::istringstream lines(server.out());
  std::string shown;
  for (std::string line; std::getline(lines, line) && most > 0;) {
    const auto event = apiserver::testing::process::parse_event(line);
    if (event.is_discarded()) continue;
    const std::string level = event.value("level", "");
    if (level == "WARN" || level == "ERROR") {
      shown += line + "\n";
      --most;
    }
  }
  return shown;
}

class VornixWebSocketTest : public VornixProcessTest {
 protected:
  // Ready, the template published, signed in, and the binding and its
  // environment made by a first session that closed: the session's token
  // ("" when a step failed, each failure reported).
  std::string signed_in_with_a_binding(Server& server) {
    if (!eventually_ready()) {
      ADD_FAILURE() << server.err();
      return "";
    }
    if (publish_template() != 200) {
      ADD_FAILURE() << "the template was not published";
      return "";
    }
    const std::string token = login();
    if (token.empty()) return token;
    Browser first(plain, token);
    if (!first.open()) {
      ADD_FAILURE() << first.error << first.body << server.err();
      return "";
    }
    EXPECT_NE(first.read().find("connection.ack"), std::string::npos);
    first.close();
    return token;
  }

  void SetUp() override {
    VornixProcessTest::SetUp();
    // The plane again, with the scripted agent server behind every
    // environment port but the exec daemon's.
    plane->stop();
    qor::testing::DevPlaneOptions options;
    options.keys[std::string(kKey)] = qor::testing::ApiKeyIdentity{"tenant-a", true, 0};
    options.start_delay = std::chrono::milliseconds(200);
    options.relay = true;
    options.service_address.emplace("127.0.0.1", agent.port());
    plane = std::make_unique<qor::testing::DevPlane>(std::move(options));
    auto started = plane->start();
    ASSERT_TRUE(started.has_value()) << started.error();
    auto keys = discovery::keys(ns).value();
    redis_cli(fmt::format("SET '{}' '{}'", keys.first,
                          fmt::format(R"({{"schema":1,"epoch":{},"address":"http://{}"}})",
                                      plane->epoch(), plane->address())));
    redis_cli(fmt::format("HSET '{}' header '{}'", keys.second,
                          fmt::format(R"({{"epoch":{}}})", plane->epoch())));
  }

  // The agent template of the service: one WebSocket service.
  int publish_template() const {
    const std::string body = scratch.write(
        "template.json",
        R"({"name":"tp","version":"1","image":"registry.example/agent:1",)"
        R"("isolation_runtime":"runc","resources":{"cpu_millis":500,"memory_mib":256},)"
        R"("service":[{"protocol":"ws","port":8080}]})");
    const std::string code = shell(fmt::format(
        "curl -sk --max-time {} -o /dev/null -w '%{{http_code}}' -H 'Authorization: Bearer {}' "
        "-H 'content-type: application/json' --data-binary @'{}' "
        "https://127.0.0.1:{}/api/agent/v2/templates",
        qor::testing::scaled(60), kKey, body, tls));
    return std::atoi(code.c_str());
  }

  std::string login(const std::string& code = "code-1") const {
    auto answer = http(plain, "POST", "/api/v1/auth/brixel/login",
                       {"Host: agent.example", "Content-Type: application/json"},
                       R"({"authorizationCode":")" + code + R"(","agreementVersion":"2024-01"})");
    if (code_of(answer) != "200") return {};
    return json::parse(body_of(answer)).at("token");
  }

  AgentServer agent;
};

TEST_F(VornixWebSocketTest, SessionThroughTheBridgeReusesTheBinding) {
  Server server(scratch, session_options());
  ASSERT_TRUE(eventually_ready()) << server.err();
  ASSERT_EQ(publish_template(), 200);
  const std::string token = login();
  ASSERT_FALSE(token.empty());

  // First connection: the binding is prepared, its environment started, and
  // the agent server's acknowledgement reaches the browser through the bridge.
  const std::string chat =
      R"({"type":"req","id":"c1","method":"chat.send","params":{"session_id":"s1","text":"hi"}})";
  Opened first = open_session(plain, token, chat);
  ASSERT_EQ(first.status, 101) << first.error << first.body << server.err();
  EXPECT_EQ(first.error, "");
  EXPECT_EQ(json::parse(first.first_frame).at("event"), "connection.ack") << first.first_frame;
  // The bridge accepts the chat request itself once it has written it on.
  ASSERT_FALSE(first.reply.empty()) << first.error;
  const json accepted = json::parse(first.reply);
  EXPECT_EQ(accepted.at("id"), "c1");
  EXPECT_EQ(accepted.at("ok"), true);
  EXPECT_EQ(accepted.at("payload").at("accepted"), true);
  ASSERT_TRUE(agent.wait(0, 1));
  auto seen = agent.seen();
  ASSERT_GE(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/");
  EXPECT_EQ(seen[0].origin.rfind("http://127.0.0.1:", 0), 0u) << seen[0].origin;
  ASSERT_EQ(seen[0].frames.size(), 1u) << first.reply;
  const json request = json::parse(seen[0].frames[0]);
  EXPECT_EQ(request.at("method"), "chat.send");
  EXPECT_EQ(request.at("params").at("text"), "hi");
  const auto environments = plane->environments().size();
  EXPECT_EQ(environments, 1u);

  // Second connection of the same user: the same binding, no new environment.
  Opened second = open_session(plain, token, chat);
  ASSERT_EQ(second.status, 101) << second.error << second.body;
  EXPECT_EQ(second.error, "");
  ASSERT_TRUE(agent.wait(1, 1));
  EXPECT_EQ(plane->environments().size(), environments);

  // A session still open when the process is asked to stop: the process
  // ends, and the browser's connection with it.
  Browser held(plain, token);
  ASSERT_TRUE(held.open()) << held.error << held.body;
  EXPECT_EQ(json::parse(held.read()).at("event"), "connection.ack");
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait_exit(), 0) << server.err();
  EXPECT_EQ(held.read(), "");
  EXPECT_NE(held.error, "");
  // The drain cancelled the bridge and joined it.
  EXPECT_EQ(server.count_events("Ingress tasks still running after the drain"), 0U) << server.err();
}

// A new user's first connections all at once (tabs opened together, a
// reconnect storm): none of them finds a binding, one preparation and one
// start of the environment serve them all, and every one is bridged. Each
// round is the first use of a user of its own.
TEST_F(VornixWebSocketTest, SimultaneousFirstConnectionsOfANewUserAllOpen) {
  Server server(scratch, session_options());
  ASSERT_TRUE(eventually_ready()) << server.err();
  ASSERT_EQ(publish_template(), 200);
  constexpr int kRounds = 4;
  constexpr int kAtOnce = 50;
  for (int round = 0; round < kRounds; ++round) {
    const std::string token = login("code-" + std::to_string(100 + round));
    ASSERT_FALSE(token.empty()) << "round " << round;
    std::vector<std::unique_ptr<Browser>> browsers(kAtOnce);
    {
      std::mutex mutex;
      std::condition_variable go_changed;
      bool go = false;
      std::vector<std::thread> openers;
      for (int i = 0; i < kAtOnce; ++i) {
        openers.emplace_back([&, i] {
          {
            std::unique_lock lock(mutex);
            go_changed.wait(lock, [&] { return go; });
          }
          browsers[i] = std::make_unique<Browser>(plain, token);
        });
      }
      {
        std::lock_guard lock(mutex);
        go = true;
      }
      go_changed.notify_all();
      for (auto& t : openers) t.join();
    }
    int bridged = 0;
    for (int i = 0; i < kAtOnce; ++i) {
      auto& browser = *browsers[i];
      EXPECT_EQ(browser.status, 101)
          << "round " << round << ", connection " << i << ": " << browser.body << browser.error;
      if (!browser.open()) continue;
      const std::string first = browser.read();
      EXPECT_NE(first.find("\"connection.ack\""), std::string::npos)
          << "round " << round << ", connection " << i << ": " << first << browser.error;
      if (first.find("\"connection.ack\"") != std::string::npos) ++bridged;
    }
    EXPECT_EQ(bridged, kAtOnce) << "round " << round;
    for (auto& browser : browsers) {
      if (browser->open()) browser->close();
    }
    // One environment per user.
    EXPECT_EQ(plane->environments().size(), static_cast<std::size_t>(round + 1))
        << "round " << round;
  }
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait_exit(), 0) << server.err().substr(0, 4000);
}

// Browsers that close at once: close 1000 a millisecond after the upgrade,
// racing the bridge's first ping and the agent server's acknowledgement on
// their way out. A peer that has closed is a clean end: every browser that
// still reads gets close 1000 "connection closed" last, and one that
// dropped its socket ends cleanly too; nothing is logged as a failure.
TEST_F(VornixWebSocketTest, BrowserClosingRightAfterTheUpgradeIsACleanEnd) {
  Server server(scratch, session_options());
  const std::string token = signed_in_with_a_binding(server);
  ASSERT_FALSE(token.empty());
  constexpr int kRounds = 300;
  int reading = 0;
  for (int round = 0; round < kRounds; ++round) {
    // Every third browser drops its socket after its close frame.
    const bool drop = round % 3 == 2;
    const QuickClose got = close_after_upgrade(plain, token, drop);
    ASSERT_TRUE(got.head.starts_with("HTTP/1.1 101 "))
        << "round " << round << ": " << got.head << got.error;
    if (drop) continue;
    ++reading;
    EXPECT_EQ(got.error, "") << "round " << round;
    EXPECT_TRUE(got.ended) << "round " << round;
    ASSERT_TRUE(got.close.has_value()) << "round " << round;
    EXPECT_EQ(*got.close, (std::pair<int, std::string>(1000, "connection closed")))
        << "round " << round;
    // The close frame comes last.
    ASSERT_FALSE(got.frames.empty());
    EXPECT_EQ(got.frames.back().first, 0x8) << "round " << round;
  }
  EXPECT_EQ(reading, kRounds - kRounds / 3);
  const std::size_t bridges = kRounds + 1;
  const std::string exited = "Vornix WebSocket exited before cleanup";
  EXPECT_EQ(server.wait_for_events(exited, bridges), bridges);
  EXPECT_EQ(count_at(server, exited, "INFO"), bridges);
  EXPECT_EQ(count_at(server, exited, "WARN"), 0U);
  EXPECT_EQ(server.count_events("Vornix frontend close timed out"), 0U);
  EXPECT_EQ(count_at(server, "Vornix frontend close failed", "WARN"), 0U);
  // Written to every browser that still read.
  EXPECT_GE(count_at(server, "Vornix frontend close written", "INFO"),
            static_cast<std::size_t>(reading + 1));
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait_exit(), 0) << server.err().substr(0, 4000);
}

// The same clean closes, many at once, so that the process's own loops are
// busy when each close frame, FIN and failed reply meet: however they are
// ordered, a browser that closed is a clean end, never a WARN. That includes
// a reset in place of the close frame and FIN: under load the browser's
// kernel can answer a frame of ours that crossed its close with a reset
// that overtakes them, and they are lost. Repeated in rounds, each asserting
// on its own.
TEST_F(VornixWebSocketTest, ManyBrowsersClosingAtOnceAreCleanEndsWhateverTheOrder) {
  Server server(scratch, session_options());
  const std::string token = signed_in_with_a_binding(server);
  ASSERT_FALSE(token.empty());
  constexpr int kRounds = 5;
  constexpr int kAtOnce = 60;
  std::size_t bridges = 1;
  const std::string exited = "Vornix WebSocket exited before cleanup";
  for (int round = 0; round < kRounds; ++round) {
    std::vector<QuickClose> got(kAtOnce);
    std::vector<std::thread> browsers;
    for (int i = 0; i < kAtOnce; ++i) {
      // A third half-close and read to the end, a third drop their socket
      // after the close frame, a third reset it.
      browsers.emplace_back(
          [&, i] { got[i] = close_after_upgrade(plain, token, i % 3 != 0, i % 3 == 2); });
    }
    for (auto& t : browsers) t.join();
    for (int i = 0; i < kAtOnce; ++i) {
      ASSERT_TRUE(got[i].head.starts_with("HTTP/1.1 101 "))
          << "round " << round << ", browser " << i << ": " << got[i].head << "\n\n"
          << got[i].error << "\n"
          << warnings(server);
    }
    bridges += kAtOnce;
    ASSERT_EQ(server.wait_for_events(exited, bridges), bridges) << "round " << round;
    EXPECT_EQ(count_at(server, exited, "WARN"), 0U) << "round " << round;
    EXPECT_EQ(count_at(server, "Vornix frontend close failed", "WARN"), 0U) << "round " << round;
    EXPECT_EQ(server.count_events("Vornix frontend close timed out"), 0U) << "round " << round;
  }
  EXPECT_EQ(count_at(server, exited, "INFO"), bridges);
  if (count_at(server, exited, "WARN") != 0) {
    std::istringstream lines(server.out());
    int shown = 0;
    for (std::string line; std::getline(lines, line) && shown < 10;) {
      if (line.find("WARN") != std::string::npos) {
        ADD_FAILURE() << line;
        ++shown;
      }
    }
  }
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait_exit(), 0) << server.err().substr(0, 4000);
}

TEST_F(VornixWebSocketTest, SessionRevokedBeforeTheRecheckIs401WithoutABridge) {
  Server server(scratch, session_options());
  ASSERT_TRUE(eventually_ready()) << server.err();
  ASSERT_EQ(publish_template(), 200);
  const std::string token = login();
  ASSERT_FALSE(token.empty());
  const std::string chat =
      R"({"type":"req","id":"c1","method":"chat.send","params":{"session_id":"s1","text":"hi"}})";
  ASSERT_EQ(open_session(plain, token, chat).status, 101);
  ASSERT_EQ(open_session(plain, token, chat).status, 101);
  // A session revoked while the agent server's handshake is pending: 401,
  // and the agent server's connection ends without a bridged frame.
  agent.before_accept = [&](int n, tcp::socket&) {
    if (n == 2) {
      (void)http(plain, "POST", "/api/v1/auth/logout",
                 {"Host: agent.example", "Authorization: Bearer " + token});
    }
  };
  Opened revoked = open_session(plain, token, chat);
  EXPECT_EQ(revoked.status, 401) << revoked.error << server.err().substr(0, 3000);
  EXPECT_EQ(revoked.body, R"({"code":"UNAUTHORIZED","error":"UNAUTHORIZED"})");
  ASSERT_TRUE(agent.wait(2, 1));
  auto seen = agent.seen();
  EXPECT_TRUE(seen[2].ended);
  EXPECT_TRUE(seen[2].frames.empty());

  server.signal(SIGTERM);
  EXPECT_EQ(server.wait_exit(), 0) << server.err();
}

TEST_F(VornixWebSocketTest, RouteChangeDuringTheHandshakeIs502) {
  Server server(scratch, session_options());
  ASSERT_TRUE(eventually_ready()) << server.err();
  const int api = server.port();
  ASSERT_EQ(publish_template(), 200);
  const std::string token = login();
  ASSERT_FALSE(token.empty());
  // The agent server holds the handshake while the environment is paused,
  // until the ingress drops the stream to it (the route is gone); the
  // deadline of the handshake is far off.
  std::string paused;
  bool dropped = false;
  agent.before_accept = [&](int, tcp::socket& socket) {
    const auto environments = plane->environments();
    if (environments.empty()) return;
    paused =
        shell(fmt::format("curl -s --max-time {} -o /dev/null -w '%{{http_code}}' -X POST "
                          "-H 'x-qor-request-id: pause-1' -H 'Authorization: Bearer {}' "
                          "http://127.0.0.1:{}/api/environment/v1/environments/{}/pause",
                          qor::testing::scaled(60), kKey, api, environments.front().id));
    // Nothing more comes on the connection but its end.
    pollfd ended{.fd = socket.native_handle(), .events = POLLIN | POLLRDHUP, .revents = 0};
    dropped = ::poll(&ended, 1, 30'000) == 1;
  };
  Opened opened = open_session(plain, token, "{}");
  // The agent server's side is done once its connection has ended.
  ASSERT_TRUE(agent.wait(0, 1));
  EXPECT_EQ(paused, "200");
  EXPECT_TRUE(dropped);
  EXPECT_TRUE(agent.seen()[0].frames.empty());
  EXPECT_EQ(opened.status, 502) << opened.error << server.err();
  EXPECT_EQ(opened.body,
            R"({"code":"AGENT_SERVER_UNAVAILABLE","error":"AGENT_SERVER_UNAVAILABLE"})");
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait_exit(), 0) << server.err();
}

// The app-developer platform's login through the process: the token is
// verified at the platform peer and opens a session whose bearer reads the
// quota; a token the platform rejects is answered 401.
TEST_F(VornixProcessTest, OkwLoginThroughTheProcess) {
  peers::PlatformPeer platform(pki);
  auto o = session_options();
  json account = json::parse(account_json("tenant-a", kDbVar, kAdminVar, proxy->url()));
  account["okw"] = {{"project_id", "p1"},
                    {"api_client_id", "client-9"},
                    {"api_client_secret_env", "QOR_PROCESS_TEST_OKW_SECRET"}};
  o.env["QOR_ACCOUNT_CONFIG"] = scratch.write("okw-accounts.json", account.dump());
  o.env["QOR_PROCESS_TEST_OKW_SECRET"] = peers::kSecret;
  o.env["QOR_OKW_CONNECT_BASE_URL"] = platform.url();
  o.env["QOR_OKW_ISSUER_PREFIX"] = peers::kPrefix;
  o.env["QOR_OKW_REJECTION_CODES"] = "1001,1002,1003,1004,-5";
  Server server(scratch, o);
  ASSERT_TRUE(eventually_ready()) << server.err();
  const std::string host = "Host: agent.example";
  const auto platform_token = [](const std::string& uid) {
    const json claims{{"iss", std::string(peers::kPrefix) + "p1"},
                      {"aud", "p1"},
                      {"sub", uid},
                      {"exp", now_seconds() + 600}};
    return peers::b64url(R"({"alg":"RS256"})") + "." + peers::b64url(claims.dump()) + ".signature";
  };

  auto answer = http(
      plain, "POST", "/api/v1/auth/okw/login", {host, "Content-Type: application/json"},
      json{{"okwAccessToken", platform_token("u-42")}, {"agreementVersion", "2024-01"}}.dump());
  ASSERT_EQ(code_of(answer), "200") << answer << server.err();
  const json login = json::parse(body_of(answer));
  EXPECT_EQ(login.at("tokenType"), "Bearer");
  {
    std::lock_guard lock(platform.mutex);
    EXPECT_EQ(platform.token_calls, 1);
    EXPECT_EQ(platform.verify_calls, 1);
  }
  answer = http(plain, "GET", "/api/v1/auth/quota",
                {host, "Authorization: Bearer " + login.at("token").get<std::string>()});
  EXPECT_EQ(code_of(answer), "200") << answer;

  {
    std::lock_guard lock(platform.mutex);
    platform.verify = peers::Reply{200, R"({"ret":{"code":1002},"productId":"p1","uid":"u-42"})"};
  }
  answer = http(plain, "POST", "/api/v1/auth/okw/login", {host, "Content-Type: application/json"},
                json{{"okwAccessToken", platform_token("u-42")}}.dump());
  EXPECT_EQ(code_of(answer), "401") << answer;
  EXPECT_EQ(body_of(answer),
            R"({"code":"INVALID_OKW_ACCESS_TOKEN","error":"INVALID_OKW_ACCESS_TOKEN"})");

  server.signal(SIGTERM);
  EXPECT_EQ(server.wait_exit(), 0) << server.err();
}

// The ingress's TLS listener: only AEAD suites with forward secrecy, chosen
// in the server's order; and the answers of its request authentication
// (the agent API asks for a credential), each with its status and text.
TEST_F(VornixProcessTest, TlsListenerSuitesAndAuthenticationAnswers) {
  Server server(scratch, session_options());
  ASSERT_TRUE(eventually_ready()) << server.err();

  // The suite a handshake settles on, or "" when there is none.
  const auto handshake = [&](const std::string& args) {
    const auto ran = qor::testing::run_command(fmt::format(
        "openssl s_client -connect 127.0.0.1:{} -servername localhost {} </dev/null 2>&1", tls,
        args));
    const std::regex suite("Cipher is ([A-Z0-9_-]+)");
    std::smatch m;
    if (ran.exit_code != 0 || !std::regex_search(ran.output, m, suite) || m[1] == "(NONE)") {
      return std::string();
    }
    return m[1].str();
  };
  const struct {
    const char* args;
    const char* suite;  // "" when refused
  } suites[] = {
      {"-tls1_2 -cipher ECDHE-ECDSA-AES128-SHA256:ECDHE-RSA-AES128-SHA256", ""},
      {"-tls1_2 -cipher ECDHE-ECDSA-AES256-SHA384:ECDHE-RSA-AES256-SHA384", ""},
      {"-tls1_2 -cipher ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA:AES128-SHA", ""},
      {"-tls1_2 -cipher AES128-GCM-SHA256:AES256-GCM-SHA384", ""},
      // The client prefers ChaCha20; the server's order wins.
      {"-tls1_2 -cipher ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
       "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
       "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256",
       "AES128-GCM-SHA256"},
      {"-tls1_2 -cipher ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305",
       "CHACHA20-POLY1305"},
      {"-tls1_3 -ciphersuites TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256",
       "TLS_AES_128_GCM_SHA256"},
  };
  for (const auto& c : suites) {
    const auto got = handshake(c.args);
    if (*c.suite == '\0') {
      EXPECT_EQ(got, "") << c.args;
    } else {
      EXPECT_TRUE(got.ends_with(c.suite)) << c.args << ": " << got;
    }
  }

  // curl against the agent API with these extra arguments: status and body.
  const auto agent_api = [&](const std::string& args) {
    const auto out = scratch.write("auth-answer", "");
    const std::string code =
        shell(fmt::format("curl -sk --max-time {} -o '{}' -w '%{{http_code}}' {} "
                          "https://127.0.0.1:{}/api/agent/v2/templates",
                          qor::testing::scaled(60), out, args, tls));
    return std::pair{code, qor::testing::TestPki::read(out)};
  };
  const std::string unknown(std::string(kKey).size(), 'u');
  const struct {
    std::string args;
    std::string status;
    std::string text;  // the whole body, or its beginning when it ends in ": "
  } answers[] = {
      {"", "401", "missing bearer token"},
      {"-H 'Authorization: Basic abc'", "401",
       "invalid bearer token: Authorization must contain a non-empty Bearer token"},
      {"-H 'Authorization: Bearer'", "401",
       "invalid bearer token: Authorization must use Bearer scheme"},
      {"-H 'X-Auth: a' -H 'X-Auth: a'", "400", "ambiguous credentials: multiple X-Auth headers"},
      {"-H 'Authorization: Bearer a' -H 'X-Auth: b'", "400",
       "ambiguous credentials: Authorization and X-Auth contain different tokens"},
      {"-H 'X-Auth;'", "401", "invalid bearer token: X-Auth token is empty"},
      {"-H 'X-Auth: " + unknown + "'", "401", "invalid bearer token: "},
  };
  for (const auto& a : answers) {
    const auto [status, body] = agent_api(a.args);
    EXPECT_EQ(status, a.status) << a.args << ": " << body;
    if (a.text.ends_with(": ")) {
      EXPECT_TRUE(body.starts_with(a.text)) << a.args << ": " << body;
    } else {
      EXPECT_EQ(body, a.text) << a.args;
    }
  }

  // Without the control plane a key nobody has verified yet cannot be.
  plane->stop();
  plane.reset();
  const auto [status, body] =
      agent_api("-H 'Authorization: Bearer " + std::string(kKey.size(), 'v') + "'");
  EXPECT_EQ(status, "503") << body;
  EXPECT_TRUE(body.starts_with("IAM service is unavailable: ")) << body;
  server.signal(SIGTERM);
  server.wait_exit();
}

TEST_F(VornixProcessTest, InvalidConfigurationStopsWithTheAgentErrorText) {
  auto o = session_options();
  json vornix = json::parse(session_json("tenant-a", {"agent.example"}));
  vornix["queue_capacity"] = 0;
  const std::string file = scratch.write("bad-vornix.json", vornix.dump());
  o.env["QOR_VORNIX_CONFIG"] = file;
  Server server(scratch, o);
  EXPECT_EQ(server.wait_exit(), 1) << server.err();
  EXPECT_EQ(server.err(),
            "Error: Invalid(\"invalid Vornix configuration\")\nDetail: "
            "QOR_VORNIX_CONFIG, file " +
                file + "\n");
}

}  // namespace
}  // namespace qor::ingress::assembly::testing
