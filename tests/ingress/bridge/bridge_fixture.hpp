#pragma once
// The loopback world of a bridge test: a scripted agent server (a blocking
// WebSocket server driven from the test thread), the entry point's part
// played by a real HTTP/1.1 server whose handler opens the agent-server
// connection, starts the bridge and answers the upgrade, and a browser
// stand-in (a blocking WebSocket client). Log records are captured. The
// blocking reads have no time limit of their own: ctest's bounds the test.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ingress/bridge/bridge.hpp"
#include "net/http1/server.hpp"
#include "observability/logging.hpp"
#include "testing/h2server/io_runner.hpp"
#include "testing/timeout/factor.hpp"
#include "testing/websocket/raw_client.hpp"
#include "tests/observability/subscriber_peer.hpp"

namespace qor::ingress::bridge::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using nlohmann::json;
using namespace std::chrono_literals;

// Every log record written while it lives.
class LogSink final : public observability::logging::Sink {
 public:
  void write(std::string_view record) override {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(record);
  }
  std::vector<json> records(std::string_view message) const {
    std::lock_guard lock(mutex_);
    std::vector<json> out;
    for (const auto& line : lines_) {
      auto value = json::parse(line, nullptr, false);
      if (value.is_discarded()) continue;
      const json& fields = value.contains("fields") ? value["fields"] : value;
      if (fields.value("message", std::string()) == message) out.push_back(value);
    }
    return out;
  }
  // Every record at `level` ("WARN", "ERROR", ...).
  std::vector<json> at_level(std::string_view level) const {
    std::lock_guard lock(mutex_);
    std::vector<json> out;
    for (const auto& line : lines_) {
      auto value = json::parse(line, nullptr, false);
      if (!value.is_discarded() && value.value("level", "") == level) out.push_back(value);
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

class LogCapture {
 public:
  LogCapture() {
    ::setenv("QOR_LOG_FORMAT", "json", 1);
    // The frontend's close is logged at DEBUG when the browser had already
    // left; the tests see when it was written either way.
    ::setenv("QOR_LOG", "info,data_plane_gateway::ingress::vornix::frontend=debug", 1);
    auto built = observability::logging::build("qor-test", true, sink);
    EXPECT_TRUE(built);
    if (!built) return;
    guard_ = std::move(built->guard);
    previous_ = observability::logging::SubscriberPeer::replace_global(built->subscriber);
  }
  ~LogCapture() {
    observability::logging::SubscriberPeer::replace_global(previous_);
    ::unsetenv("QOR_LOG_FORMAT");
    ::unsetenv("QOR_LOG");
  }
  // The records with `message`, once there are at least `count` (or after
  // the limit).
  std::vector<json> wait_for(std::string_view message, std::size_t count = 1,
                             std::chrono::seconds limit = 60s) const {
    const auto until = std::chrono::steady_clock::now() + ::qor::testing::scaled(limit);
    for (;;) {
      auto found = sink->records(message);
      if (found.size() >= count || std::chrono::steady_clock::now() >= until) return found;
      std::this_thread::sleep_for(20ms);
    }
  }
  std::shared_ptr<LogSink> sink = std::make_shared<LogSink>();

 private:
  observability::logging::LoggingGuard guard_;
  std::shared_ptr<observability::logging::Subscriber> previous_;
};

// A record's field (records keep their fields under "fields").
inline const json* field(const json& record, std::string_view name) {
  const json& fields = record.contains("fields") ? record["fields"] : record;
  auto it = fields.find(name);
  return it == fields.end() ? nullptr : &*it;
}

// The scripted agent server: accepts one WebSocket and is driven by the test.
class AgentPeer {
 public:
  AgentPeer() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  ~AgentPeer() {
    if (thread_.joinable()) thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  // Accepts the next connection on a thread of its own.
  void expect_connection() {
    thread_ = std::thread([this] {
      tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec) return;
      ws_.emplace(std::move(socket));
      ws_->read_message_max(0);
      ws_->accept(ec);
      accepted_ = !ec;
    });
  }
  bool wait_accepted() {
    if (thread_.joinable()) thread_.join();
    return accepted_;
  }

  websocket::stream<tcp::socket>& ws() { return *ws_; }
  bool send(std::string_view text) {
    boost::system::error_code ec;
    ws_->text(true);
    ws_->write(asio::buffer(text.data(), text.size()), ec);
    return !ec;
  }
  bool send_binary(std::string_view data) {
    boost::system::error_code ec;
    ws_->binary(true);
    ws_->write(asio::buffer(data.data(), data.size()), ec);
    return !ec;
  }
  void ack(json payload = json{{"status", "ready"}}) {
    send(json{{"type", "event"}, {"event", "connection.ack"}, {"payload", payload}}.dump());
  }
  // The next text message as JSON; null on an error or a non-JSON text.
  json read() {
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    ws_->read(buffer, ec);
    if (ec) {
      last_error = ec;
      return nullptr;
    }
    return json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
  }
  boost::system::error_code last_error;

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::optional<websocket::stream<tcp::socket>> ws_;
  bool accepted_ = false;
};

// The browser stand-in.
class Client {
 public:
  explicit Client(std::uint16_t port) : ws_(io_) {
    boost::system::error_code ec;
    ws_.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (ec) return;
    ws_.read_message_max(0);
    ws_.handshake("127.0.0.1", "/ws", ec);
    open_ = !ec;
  }
  bool open() const { return open_; }
  websocket::stream<tcp::socket>& ws() { return ws_; }

  bool send(std::string_view text) {
    boost::system::error_code ec;
    ws_.text(true);
    ws_.write(asio::buffer(text.data(), text.size()), ec);
    return !ec;
  }
  bool send_binary(std::string_view data) {
    boost::system::error_code ec;
    ws_.binary(true);
    ws_.write(asio::buffer(data.data(), data.size()), ec);
    return !ec;
  }
  // The next text message as JSON; null at the end (see close_code).
  json read() {
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    ws_.read(buffer, ec);
    if (ec) {
      last_error = ec;
      // The bridge's close frame, once read. The bridge does not wait for
      // the reply, so the library's attempt to send one may fail after it.
      if (ws_.reason().code != websocket::close_code::none) {
        close_code = static_cast<int>(ws_.reason().code);
        close_reason = std::string(ws_.reason().reason.c_str());
      }
      return nullptr;
    }
    return json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
  }
  // Reads until the bridge closes; the close code, or -1.
  int read_until_closed() {
    for (int i = 0; i < 100000; ++i) {
      if (read().is_null() && last_error) break;
    }
    return close_code;
  }
  boost::system::error_code last_error;
  int close_code = -1;
  std::string close_reason;

 private:
  asio::io_context io_;
  websocket::stream<tcp::socket> ws_;
  bool open_ = false;
};

// Short limits for tests; each case changes what it needs.
inline Limits short_limits() {
  Limits l;
  l.queue_capacity = 8;
  l.request_timeout_seconds = 30;
  l.write_timeout_seconds = 10;
  l.output_queue_timeout_seconds = 10;
  l.idle_timeout_seconds = 30;
  l.ping_interval_seconds = 10;
  return l;
}

// The account service as the session guard sees it: every check passes.
class PassingAuth final : public accounts::BusinessAuth {
 public:
  asio::awaitable<accounts::Result<accounts::LoginResponse>> login(accounts::LoginRequest) override;
  asio::awaitable<accounts::Result<accounts::LoginResponse>> okw_login(
      accounts::OkwLoginRequest) override;
  asio::awaitable<accounts::Result<accounts::Principal>> authenticate(std::string_view) override;
  asio::awaitable<accounts::Status> check(const accounts::Principal&) override;
  asio::awaitable<accounts::Status> logout(std::string_view) override;
  asio::awaitable<accounts::Result<accounts::QuotaResponse>> quota(
      const accounts::Principal&) override;
  asio::awaitable<accounts::Result<::qor::agent::launch::LaunchConfig>> launch_config(
      const accounts::Principal&) override;
};

// The entry point's part: an HTTP/1.1 server whose handler connects to the
// agent peer, starts the bridge and answers the upgrade.
class World {
 public:
  explicit World(Limits limits = short_limits());
  ~World();

  // A browser connection bridged to the agent peer (which has accepted).
  std::unique_ptr<Client> connect();
  // The same on a raw socket: the test sees and writes every byte.
  std::unique_ptr<testing::ws_raw::RawClient> connect_raw();
  std::uint16_t port() const { return port_; }

  LogCapture logs;
  AgentPeer agent;
  // Stopped (its threads joined) before the peers and the log capture go.
  testing::IoRunner runner{2};
  Limits limits;
  // The route-cancellation flag of the agent-server stream.
  std::shared_ptr<async::Event> route = std::make_shared<async::Event>();
  accounts::Principal principal{"tenant-1", "user-1", "digest", 0};
  // The bridges started; aborted and joined when the world ends.
  async::TaskGroup bridges;
  std::shared_ptr<accounts::BusinessAuth> auth;

  // The exit event of the one bridge, once written, and the close outcome.
  json exit_event();
  json close_event();
  void bridges_started() { ++bridges_; }

 private:
  std::shared_ptr<net::http1::Server> server_;
  // The server's strand, where its accept loop runs and is stopped.
  std::optional<net::http1::ServerStrand> strand_;
  std::atomic<int> bridges_{0};
  std::uint16_t port_ = 0;
  asio::cancellation_signal stop_;
  std::future<void> loop_;
};

}  // namespace qor::ingress::bridge::test
