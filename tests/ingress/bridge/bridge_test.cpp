// The bridge end to end on loopback: a real HTTP/1.1 server answers the
// upgrade, a real WebSocket client plays the browser and a scripted
// WebSocket server plays the agent server; limits are short.

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "testing/command/descriptors.hpp"
#include "tests/ingress/bridge/bridge_fixture.hpp"

namespace qor::ingress::bridge::test {
namespace {

std::string request(std::string_view id, std::string_view method,
                    std::string_view params = R"({"session_id":"s-1"})") {
  return std::string(R"({"type":"req","id":")") + std::string(id) + R"(","method":")" +
         std::string(method) + R"(","params":)" + std::string(params) + "}";
}

// An E2A answer to `backend_id`.
std::string answer(const std::string& backend_id, std::string_view kind, std::string_view body) {
  std::string head;
  if (kind == "chunk") {
    head = R"("is_final":false,"status":"in_progress","response_kind":"e2a.chunk")";
  } else {
    head = R"("is_final":true,"status":"succeeded","response_kind":"e2a.complete")";
  }
  return R"({"protocol_version":"1.0","request_id":")" + backend_id + R"(","sequence":0,)" + head +
         R"(,"body":)" + std::string(body) + "}";
}

const json ready_ack{{"status", "ready"}, {"heartbeat_job_owner", "agentserver"}};

std::string error_kind(const json& exit) {
  const json* kind = field(exit, "error_kind");
  return kind ? kind->get<std::string>() : std::string();
}

TEST(BridgeTest, RequestsQueuedBeforeTheAckArriveInOrderAfterIt) {
  World world;
  auto client = world.connect();
  for (const char* id : {"a", "b", "c"}) {
    ASSERT_TRUE(client->send(
        request(id, "session.get_metadata", std::string(R"({"session_id":"s-)") + id + "\"}")));
  }
  // Nothing reaches the agent server before its acknowledgement.
  std::this_thread::sleep_for(300ms);
  world.agent.ack();
  json ack = client->read();
  EXPECT_EQ(ack["event"], "connection.ack");
  EXPECT_EQ(ack["payload"], json({{"status", "ready"}}));
  for (const char* id : {"a", "b", "c"}) {
    json e2a = world.agent.read();
    ASSERT_TRUE(e2a.is_object()) << world.agent.last_error.message();
    EXPECT_EQ(e2a["method"], "session.get_metadata");
    EXPECT_EQ(e2a["session_id"], std::string("s-") + id);
    EXPECT_EQ(e2a["user_id"], "user-1");
  }
}

TEST(BridgeTest, NoAckTimesOutEvenWhilePingsFlow) {
  Limits l = short_limits();
  l.idle_timeout_seconds = 3;
  l.ping_interval_seconds = 1;
  World world(l);
  auto client = world.connect();
  // The agent server pings twice a second and never acknowledges.
  std::atomic<bool> stop{false};
  std::thread pinger([&] {
    for (int i = 0; i < 40 && !stop; ++i) {
      boost::system::error_code ec;
      world.agent.ws().ping({}, ec);
      if (ec) break;
      std::this_thread::sleep_for(500ms);
    }
  });
  EXPECT_EQ(client->read_until_closed(), 1011);
  json exit = world.exit_event();
  EXPECT_EQ(error_kind(exit), "backend_timeout");
  EXPECT_EQ(*field(exit, "winner"), "backend");
  stop = true;
  pinger.join();
}

TEST(BridgeTest, UnansweredSessionListGetsTheTimeoutAnswerAndChatSendNever) {
  Limits l = short_limits();
  l.request_timeout_seconds = 2;
  World world(l);
  auto client = world.connect();
  world.agent.ack();
  EXPECT_EQ(client->read()["event"], "connection.ack");

  ASSERT_TRUE(
      client->send(request("chat-1", "chat.send", R"({"session_id":"s-1","content":"hi"})")));
  json accepted = client->read();
  EXPECT_EQ(accepted["id"], "chat-1");
  EXPECT_EQ(accepted["ok"], true);
  json chat = world.agent.read();
  ASSERT_TRUE(chat.is_object());

  ASSERT_TRUE(client->send(request("list-1", "session.list", "{}")));
  json list = world.agent.read();
  ASSERT_TRUE(list.is_object());
  // The session list is answered by the bridge once its deadline passed.
  json timeout = client->read();
  EXPECT_EQ(timeout["id"], "list-1");
  EXPECT_EQ(timeout["ok"], false);
  EXPECT_EQ(timeout["code"], "AGENT_SERVER_TIMEOUT");

  // The chat, long past the same deadline, still gets its own answer.
  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(world.agent.send(answer(chat["request_id"].get<std::string>(), "complete",
                                      R"({"result":{"content":"done"}})")));
  json final_frame = client->read();
  EXPECT_NE(final_frame.value("code", ""), "AGENT_SERVER_TIMEOUT") << final_frame.dump();
  EXPECT_EQ(final_frame["event"], "chat.final") << final_frame.dump();
}

TEST(BridgeTest, LocalHealthAnswerNeverReachesTheAgentServer) {
  World world;
  auto client = world.connect();
  world.agent.ack(ready_ack);
  EXPECT_EQ(client->read()["event"], "connection.ack");
  ASSERT_TRUE(client->send(request("h1", "health_check.get_conf", "{}")));
  json health = client->read();
  EXPECT_EQ(
      health.dump(),
      R"({"id":"h1","ok":true,"payload":{"agent_ready":true,"capabilities":{"control":true,)"
      R"("execution":true,"transport":true},"control_ready":true,"draining":false,)"
      R"("failed":false,"failed_reason":null,"last_error":null,"ok":true,"retrying":false,)"
      R"("runtime_warming":true,"status":"AGENT_READY","transport_ready":true},"type":"res"})");
  // A readiness key turns the local answer off: the next one is forwarded.
  json with_readiness = ready_ack;
  with_readiness["readiness"] = nullptr;
  world.agent.ack(with_readiness);
  EXPECT_EQ(client->read()["event"], "connection.ack");
  ASSERT_TRUE(client->send(request("h2", "health_check.get_conf", "{}")));
  json forwarded = world.agent.read();
  EXPECT_EQ(forwarded["method"], "health_check.get_conf");
}

// How each way of ending is logged and closed.
struct ExitCase {
  const char* name;
  void (*act)(World&, Client&);
  const char* winner;
  const char* error_kind;  // "" for a clean end
  int close_code;          // what the client reads; -1: none expected
};

TEST(BridgeTest, ExitTable) {
  const ExitCase cases[] = {
      {"frontend closes", [](World&, Client& c) { c.ws().close(websocket::close_code::normal); },
       "frontend", "", -1},
      // The end of the stream without a close frame. Not close(): with a ping
      // of the bridge still unread, the kernel answers close() with a reset,
      // which is a read error, not an end.
      {"frontend drops its connection",
       [](World&, Client& c) { c.ws().next_layer().shutdown(tcp::socket::shutdown_send); },
       "frontend", "", -1},
      // A reset is the browser leaving too: on a loaded machine it can
      // overtake the browser's own close frame and FIN, which then never
      // arrive.
      {"frontend resets its connection",
       [](World&, Client& c) {
         c.ws().next_layer().set_option(asio::socket_base::linger(true, 0));
         c.ws().next_layer().close();
       },
       "frontend", "", -1},
      {"agent server closes",
       [](World& w, Client&) {
         boost::system::error_code ignored;  // the bridge sends no close reply
         w.agent.ws().close(websocket::close_code::going_away, ignored);
       },
       "backend", "backend_disconnected", 1011},
      {"agent server stream ends", [](World& w, Client&) { w.agent.ws().next_layer().close(); },
       "backend", "backend_disconnected", 1011},
      {"binary from the frontend", [](World&, Client& c) { c.send_binary("x"); }, "frontend",
       "frontend_protocol", 1011},
      {"binary from the agent server", [](World& w, Client&) { w.agent.send_binary("x"); },
       "backend", "backend_protocol", 1011},
      {"agent server JSON truncated", [](World& w, Client&) { w.agent.send(R"({"type":"ev)"); },
       "backend", "backend_protocol", 1011},
      {"agent server JSON nested too deep",
       [](World& w, Client&) { w.agent.send(std::string(100000, '[')); }, "backend",
       "backend_protocol", 1011},
      {"agent server message above the limit",
       [](World& w, Client&) { w.agent.send(std::string(8'388'609, ' ')); }, "backend",
       "backend_transport", 1011},
      {"route revoked", [](World& w, Client&) { w.route->set(); }, "backend", "route_revoked",
       1011},
      {"request queue full",
       [](World&, Client& c) {
         for (int i = 0; i < 40; ++i)
           c.send(request("q" + std::to_string(i), "session.list", "{}"));
       },
       "frontend", "request_queue_full", 1011},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    Limits l = short_limits();
    l.queue_capacity = 4;
    World world(l);
    auto client = world.connect();
    if (std::string_view(test.name) != "request queue full") {
      world.agent.ack();
      EXPECT_EQ(client->read()["event"], "connection.ack");
    }
    test.act(world, *client);
    if (test.close_code != -1) {
      EXPECT_EQ(client->read_until_closed(), test.close_code);
    }
    json exit = world.exit_event();
    EXPECT_EQ(*field(exit, "winner"), test.winner);
    EXPECT_EQ(error_kind(exit), test.error_kind) << exit.dump();
    EXPECT_EQ(exit.value("level", ""), *test.error_kind ? "WARN" : "INFO");
    if (std::string_view(test.name) == "frontend resets its connection") {
      // Nobody is left to take the close frame: its failed write is no
      // failure of the bridge, and nothing above DEBUG says so.
      json close = world.close_event();
      EXPECT_EQ(close.value("level", ""), "DEBUG") << close.dump();
      EXPECT_TRUE(world.logs.sink->at_level("WARN").empty());
      continue;
    }
    json close = world.close_event();
    EXPECT_EQ(*field(close, "close_code"), *test.error_kind ? 1011 : 1000);
    if (std::string_view(test.name) == "binary from the frontend") {
      EXPECT_EQ(*field(exit, "protocol_error"), "Vornix frontend requires text frames");
    }
    if (std::string_view(test.name) == "agent server message above the limit") {
      EXPECT_EQ(*field(exit, "transport_kind"), "capacity");
    }
    if (std::string_view(test.name) == "agent server JSON truncated") {
      EXPECT_EQ(*field(exit, "protocol_error"), "invalid AgentServer JSON");
    }
  }
}

TEST(BridgeTest, RequestsBeyondThePendingCapacityAreRefusedAndTheLinkGoesOn) {
  Limits l = short_limits();
  l.queue_capacity = 2;
  World world(l);
  auto client = world.connect();
  world.agent.ack();
  EXPECT_EQ(client->read()["event"], "connection.ack");
  for (const char* id : {"l1", "l2"}) {
    ASSERT_TRUE(client->send(request(id, "session.list", "{}")));
    EXPECT_EQ(world.agent.read()["method"], "session.list");
  }
  ASSERT_TRUE(client->send(request("l3", "session.list", "{}")));
  json refused = client->read();
  EXPECT_EQ(refused.dump(),
            R"({"code":"TOO_MANY_REQUESTS","error":"too many pending Vornix requests","id":"l3",)"
            R"("ok":false,"type":"res"})");
  // A duplicate id is refused as a bad request.
  ASSERT_TRUE(client->send(request("l1", "session.list", "{}")));
  EXPECT_EQ(client->read()["code"], "BAD_REQUEST");
}

TEST(BridgeTest, SessionExpiryEndsTheBridgeAsAuthRevoked) {
  World world;
  world.auth = std::make_shared<PassingAuth>();
  world.principal.expires_at = std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count() +
                               2;
  auto client = world.connect();
  world.agent.ack();
  EXPECT_EQ(client->read_until_closed(), 1011);
  json exit = world.exit_event();
  EXPECT_EQ(*field(exit, "winner"), "auth_watch");
  EXPECT_EQ(error_kind(exit), "auth_revoked");
}

TEST(BridgeTest, SilentFrontendTimesOut) {
  Limits l = short_limits();
  l.idle_timeout_seconds = 2;
  l.ping_interval_seconds = 1;
  World world(l);
  auto client = world.connect();
  // The agent server stays lively; the client reads nothing, so it answers
  // no ping either.
  world.agent.ack();
  std::atomic<bool> stop{false};
  std::thread pinger([&] {
    for (int i = 0; i < 40 && !stop; ++i) {
      boost::system::error_code ec;
      world.agent.ws().ping({}, ec);
      if (ec) break;
      std::this_thread::sleep_for(250ms);
    }
  });
  json exit = world.exit_event();
  EXPECT_EQ(error_kind(exit), "frontend_timeout");
  EXPECT_EQ(*field(exit, "winner"), "frontend");
  stop = true;
  pinger.join();
}

TEST(BridgeTest, StalledFrontendEndsWithOutputQueueTimeout) {
  Limits l = short_limits();
  l.queue_capacity = 2;
  l.output_queue_timeout_seconds = 1;
  // Far longer than the output-queue timeout: the stuck frontend write is not
  // what ends the bridge. Once the frontend write stalls, the driver must
  // still read and queue three of the agent's 256 KiB frames before this
  // runs out; with 5 s that failed 2 runs in 3 in a sanitizer build at load.
  // The exit is logged before the frontend's close, so a passing run does
  // not wait for it.
  l.write_timeout_seconds = 30;
  World world(l);
  auto client = world.connect();
  world.agent.ack();
  ASSERT_TRUE(
      client->send(request("chat-1", "chat.send", R"({"session_id":"s-1","content":"hi"})")));
  json chat = world.agent.read();
  ASSERT_TRUE(chat.is_object());
  const std::string id = chat["request_id"].get<std::string>();
  // The client stops reading; the agent server streams large deltas.
  const std::string delta(256 * 1024, 'x');
  const std::string chunk =
      answer(id, "chunk", R"({"event_type":"chat.delta","delta":")" + delta + "\"}");
  for (int i = 0; i < 400; ++i) {
    if (!world.agent.send(chunk)) break;
    if (!world.logs.sink->records("Vornix WebSocket exited before cleanup").empty()) break;
  }
  json exit = world.exit_event();
  EXPECT_EQ(error_kind(exit), "output_queue_timeout");
  EXPECT_EQ(*field(exit, "winner"), "backend");
}

// Frontend frames the parser refuses get an error frame; the link goes on.
TEST(BridgeTest, MalformedFrontendFramesAreAnsweredAndTheLinkGoesOn) {
  World world;
  auto client = world.connect();
  world.agent.ack();
  EXPECT_EQ(client->read()["event"], "connection.ack");
  const std::string nested = R"({"type":"req","id":"n","method":"m","params":)" +
                             std::string(5000, '[') + std::string(5000, ']') + "}";
  for (const std::string& bad : {std::string(R"({"type":"req","id":"t","meth)"), nested,
                                 std::string(R"({"type":"req","method":"x","params":{}})")}) {
    ASSERT_TRUE(client->send(bad));
    json answer = client->read();
    EXPECT_EQ(answer["type"], "res") << answer.dump();
    EXPECT_EQ(answer["ok"], false);
  }
  // Still bridged.
  ASSERT_TRUE(client->send(request("ok-1", "session.list", "{}")));
  EXPECT_EQ(world.agent.read()["method"], "session.list");
  // A message above the limit ends the link.
  client->send(std::string(8'388'609, ' '));
  json exit = world.exit_event();
  EXPECT_EQ(error_kind(exit), "frontend_transport");
  EXPECT_EQ(*field(exit, "transport_kind"), "capacity");
}

// Once the bridge's owner has joined it, nothing of the bridge is left: the
// agent-server connection is closed too, although the agent server keeps its
// side open and the release of that connection runs to its bound. Repeated:
// an owner's join that returns early shows only now and then.
TEST(BridgeTest, TheOwnersJoinLeavesNoConnectionOpen) {
  struct Case {
    const char* name;
    bool abort;  // the owner cancels the bridge; else the browser leaves
  };
  for (const Case& test : {Case{"the browser leaves", false}, Case{"the owner aborts", true}}) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(std::string(test.name) + ", round " + std::to_string(round));
      World world;
      const std::size_t before = ::qor::testing::open_descriptors();
      auto client = world.connect();
      world.agent.ack();
      EXPECT_EQ(client->read()["event"], "connection.ack");
      if (test.abort) {
        world.bridges.cancel();
      } else {
        client.reset();
      }
      const auto bound =
          std::chrono::duration_cast<std::chrono::milliseconds>(::qor::testing::scaled(30s));
      auto joined = asio::co_spawn(asio::make_strand(world.runner.executor()),
                                   world.bridges.join_within(bound), asio::use_future);
      ASSERT_EQ(joined.wait_for(::qor::testing::scaled(60s)), std::future_status::ready);
      EXPECT_TRUE(joined.get());
      // Besides what the world held before, only the agent server's own end
      // of the connection is open, which the test holds (and the browser's,
      // until it goes).
      client.reset();
      EXPECT_EQ(::qor::testing::open_descriptors(), before + 1);
    }
  }
}

}  // namespace
}  // namespace qor::ingress::bridge::test
