/*
 * Runs the server side of a bridge test and takes it down again. The constructor starts a loopback
 * accept loop on the runner's threads; connect() or connect_raw() arms the agent peer first, then
 * opens a browser connection, which lands in EntryHandler::serve. That coroutine dials the agent
 * peer, starts the bridge in the world's task group and hands it the upgraded stream. Tests then
 * poll the captured log for the exit and close records, from their own thread. The destructor
 * undoes this in order while the runner still runs.
 */
#include "tests/ingress/bridge/bridge_fixture.hpp"

#include <boost/asio/use_awaitable.hpp>

#include "ingress/pipeline/classify.hpp"
#include "net/stream/byte_stream.hpp"
#include "testing/timeout/factor.hpp"

namespace qor::ingress::bridge::test {

namespace http = beast::http;

asio::awaitable<accounts::Result<accounts::LoginResponse>> PassingAuth::login(
    accounts::LoginRequest) {
  co_return std::unexpected(accounts::Error::Unavailable);
}
asio::awaitable<accounts::Result<accounts::LoginResponse>> PassingAuth::okw_login(
    accounts::OkwLoginRequest) {
  co_return std::unexpected(accounts::Error::Unavailable);
}
asio::awaitable<accounts::Result<accounts::Principal>> PassingAuth::authenticate(std::string_view) {
  co_return std::unexpected(accounts::Error::Unavailable);
}
// check and logout return a default Status, while the calls that would have to produce a value
// return Unavailable.
asio::awaitable<accounts::Status> PassingAuth::check(const accounts::Principal&) {
  co_return accounts::Status();
}
asio::awaitable<accounts::Status> PassingAuth::logout(std::string_view) {
  co_return accounts::Status();
}
asio::awaitable<accounts::Result<accounts::QuotaResponse>> PassingAuth::quota(
    const accounts::Principal&) {
  co_return std::unexpected(accounts::Error::Unavailable);
}
asio::awaitable<accounts::Result<::qor::agent::launch::LaunchConfig>> PassingAuth::launch_config(
    const accounts::Principal&) {
  co_return std::unexpected(accounts::Error::Unavailable);
}

namespace {

class EntryHandler final : public net::http1::Handler {
 public:
  explicit EntryHandler(World& world) : world_(world) {}

  asio::awaitable<void> serve(net::http1::Exchange& exchange) override {
    const std::string key(exchange.head()[http::field::sec_websocket_key]);
    // One deadline, taken before dialling, covers both the opening of the agent connection and the
    // bridge task, so time spent connecting is not granted again. The TCP connect has its own 10 s
    // limit as well.
    const auto deadline = std::chrono::steady_clock::now() + ::qor::testing::scaled(30s);
    const std::string port = std::to_string(world_.agent.port());
    auto connecting = net::stream::connect_tcp("127.0.0.1", port, 10s);
    auto stream = co_await std::move(connecting);
    if (!stream) {
      net::http1::Response failed(http::status::bad_gateway, 11);
      co_await exchange.respond(std::move(failed));
      co_return;
    }
    auto opening =
        Connection::connect(std::move(*stream), world_.route, world_.agent.port(), deadline);
    auto connection = co_await std::move(opening);
    if (!connection) {
      net::http1::Response failed(http::status::bad_gateway, 11);
      co_await exchange.respond(std::move(failed));
      co_return;
    }
    // The bridge starts before the browser has its 101 answer, so it gets the pending half now and
    // the stream later, when handoff.complete runs below.
    auto [handoff, pending] = pending_upgrade();
    // The world's limits, principal and auth are read here, per connection, so a test may change
    // them after building the World but must do so before connect().
    BridgeTask task{std::move(pending),
                    deadline,
                    world_.limits,
                    world_.principal,
                    world_.auth,
                    std::move(*connection),
                    "00000000-0000-4000-8000-000000000001"};
    start_bridge(world_.bridges, co_await asio::this_coro::executor, std::move(task));
    world_.bridges_started();
    net::http1::ResponseHead head;
    head.version(11);
    head.result(http::status::switching_protocols);
    head.set(http::field::upgrade, "websocket");
    head.set(http::field::connection, "Upgrade");
    // A WebSocket client checks this value against the key it sent and fails the handshake on a
    // mismatch.
    head.set(http::field::sec_websocket_accept, pipeline::websocket_accept(key));
    auto upgraded = co_await exchange.upgrade(std::move(head));
    if (upgraded) handoff.complete(std::move(*upgraded));
  }

 private:
  World& world_;
};

// Holding the shared_ptr by value in the coroutine frame keeps the server alive for as long as the
// loop runs.
asio::awaitable<void> accept_loop(std::shared_ptr<net::http1::Server> server) {
  auto done = co_await server->accept_loop();
  (void)done;
}

}  // namespace

World::World(Limits l) : limits(l) {
  principal.expires_at = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count() +
                         3600;
  auto strand = net::http1::make_server_strand(runner.executor());
  // Port 0 lets the system pick a free port; it has to be read back before the acceptor is moved
  // into the server.
  tcp::acceptor acceptor(strand, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  port_ = acceptor.local_endpoint().port();
  server_ = std::make_shared<net::http1::Server>(strand, std::move(acceptor),
                                                 std::make_shared<EntryHandler>(*this), nullptr);
  strand_ = strand;
  loop_ = asio::co_spawn(strand, accept_loop(server_),
                         asio::bind_cancellation_slot(stop_.slot(), asio::use_future));
}

// Accepting is stopped first, then the bridges are cancelled and joined, and the server goes last.
// The waits on the loop and the join are bounded, so a stuck coroutine cannot hang them.
World::~World() {
  // A bridge still running ends once its frontend connection is gone (the
  // test's client is dropped first); its close is the last thing it logs.
  if (bridges_ > 0 && bridges.size() != 0) {
    boost::system::error_code ignored;
    agent.ws().next_layer().close(ignored);
    close_event();
  }
  // The stop is emitted on the strand the accept loop was spawned on.
  auto stopped = asio::post(
      *strand_, asio::use_future([this] { stop_.emit(asio::cancellation_type::terminal); }));
  stopped.wait();
  loop_.wait_for(::qor::testing::scaled(10s));
  bridges.cancel();
  auto joined =
      asio::co_spawn(asio::make_strand(runner.executor()), bridges.join(), asio::use_future);
  joined.wait_for(::qor::testing::scaled(30s));
  server_->abort_all();
  server_.reset();
}

std::unique_ptr<Client> World::connect() {
  // The agent must be listening for its handshake before the client connects, because the client's
  // constructor blocks until the upgrade is answered, and the handler answers only after reaching
  // the agent.
  agent.expect_connection();
  auto client = std::make_unique<Client>(port_);
  // Joins the accepting thread, after which the test thread alone uses the agent's WebSocket.
  EXPECT_TRUE(agent.wait_accepted());
  EXPECT_TRUE(client->open());
  return client;
}

std::unique_ptr<testing::ws_raw::RawClient> World::connect_raw() {
  agent.expect_connection();
  auto client = std::make_unique<testing::ws_raw::RawClient>(port_, "/ws");
  EXPECT_TRUE(agent.wait_accepted());
  EXPECT_TRUE(client->open()) << client->status;
  return client;
}

json World::exit_event() {
  auto found = logs.wait_for("Vornix WebSocket exited before cleanup");
  // A second exit record fails the test too; with none in time the result is a null JSON, in which
  // field() finds nothing.
  EXPECT_EQ(found.size(), 1u);
  return found.empty() ? json() : found.front();
}

json World::close_event() {
  // 3000 rounds of 20 ms give about 60 s, and whichever of the three outcomes is logged ends the
  // wait.
  for (int i = 0; i < 3000; ++i) {
    for (const char* m : {"Vornix frontend close written", "Vornix frontend close failed",
                          "Vornix frontend close timed out"}) {
      auto found = logs.sink->records(m);
      if (!found.empty()) return found.front();
    }
    std::this_thread::sleep_for(20ms);
  }
  ADD_FAILURE() << "no close event";
  return json();
}

}  // namespace qor::ingress::bridge::test
