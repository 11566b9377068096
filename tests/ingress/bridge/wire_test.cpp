// What the bridge puts on the wire of both its WebSockets, byte for byte:
// close codes and reasons toward the browser, its answers to pings, its
// pings, its refusal of frames that break the protocol, and the log events
// of the agent-server side. The browser is a raw socket here, so nothing a
// WebSocket library would answer by itself hides what the bridge sent.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "testing/command/descriptors.hpp"
#include "testing/timeout/factor.hpp"
#include "tests/ingress/bridge/bridge_fixture.hpp"

namespace qor::ingress::bridge::test {
namespace {

using testing::ws_raw::Frame;
using testing::ws_raw::FrameOptions;
using testing::ws_raw::RawClient;

constexpr const char* kErrorReason = "connection closed; in-flight results may be unknown";

std::string wire_request(std::string_view id, std::string_view method,
                         std::string_view params = R"({"session_id":"s-1"})") {
  return std::string(R"({"type":"req","id":")") + std::string(id) + R"(","method":")" +
         std::string(method) + R"(","params":)" + std::string(params) + "}";
}

std::string kind_of(const json& exit) {
  const json* kind = field(exit, "error_kind");
  return kind ? kind->get<std::string>() : std::string();
}

std::string text_field(const json& record, std::string_view name) {
  const json* f = field(record, name);
  return f && f->is_string() ? f->get<std::string>() : std::string();
}

// Acknowledges on the agent side and reads the forwarded acknowledgement.
void acknowledge(World& world, RawClient& client, json payload = json{{"status", "ready"}}) {
  world.agent.ack(std::move(payload));
  auto ack = client.read_data_or_close();
  ASSERT_TRUE(ack);
  ASSERT_EQ(ack->opcode, 0x1);
  EXPECT_EQ(json::parse(ack->payload)["event"], "connection.ack");
}

// The browser's close 1000 is answered once, with 1000 "connection closed",
// and logged as a clean end without a warning; the connection ends right
// after the close frame.
TEST(BridgeWireTest, BrowserCloseIsAnsweredWithNormalClosure) {
  World world;
  auto client = world.connect_raw();
  acknowledge(world, *client);
  ASSERT_TRUE(client->send_close(1000, "bye"));
  auto close = client->read_data_or_close();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->opcode, 0x8);
  EXPECT_EQ(close->close_code(), 1000);
  EXPECT_EQ(close->close_reason(), "connection closed");
  // Nothing follows the close frame, and the bridge ends the stream.
  EXPECT_FALSE(client->read_frame());
  EXPECT_TRUE(client->ended());
  json exit = world.exit_event();
  EXPECT_EQ(exit.value("level", ""), "INFO");
  EXPECT_EQ(*field(exit, "winner"), "frontend");
  json closed = world.close_event();
  EXPECT_EQ(field(closed, "message") ? *field(closed, "message") : json(),
            "Vornix frontend close written");
  EXPECT_EQ(*field(closed, "close_code"), 1000);
  EXPECT_EQ(closed.value("level", ""), "INFO");
  EXPECT_TRUE(world.logs.sink->at_level("WARN").empty()) << world.logs.sink->at_level("WARN")[0];
}

// A browser that reads the bridge's close frame and never answers it: the
// bridge does not wait for the reply, its close is logged as written, and
// the stream ends without the browser doing anything.
TEST(BridgeWireTest, CloseIsNotHeldByABrowserThatNeverReplies) {
  Limits l = short_limits();
  l.write_timeout_seconds = 30;
  l.idle_timeout_seconds = 120;
  l.ping_interval_seconds = 60;
  World world(l);
  auto client = world.connect_raw();
  acknowledge(world, *client);
  // The agent server ends its side: the bridge closes with 1011.
  world.agent.ws().next_layer().close();
  auto close = client->read_data_or_close();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->close_code(), 1011);
  EXPECT_EQ(close->close_reason(), kErrorReason);
  // The browser stops here; the bridge ends the stream by itself.
  EXPECT_TRUE(client->wait_end());
  json closed = world.close_event();
  EXPECT_EQ(text_field(closed, "message"), "Vornix frontend close written");
  EXPECT_TRUE(world.logs.sink->records("Vornix frontend close timed out").empty());
  EXPECT_TRUE(world.logs.sink->records("Vornix frontend close failed").empty());
}

// Frames that break the protocol end the link as a transport failure with
// 1011 and the bridge's reason, never the library's 1002 or 1007.
TEST(BridgeWireTest, ProtocolViolationsCloseWith1011) {
  struct Case {
    const char* name;
    std::uint8_t opcode;
    std::string payload;
    FrameOptions options;
    const char* transport_kind;
  };
  const std::uint64_t huge = (std::uint64_t{1} << 63) - 1;
  const Case cases[] = {
      {"invalid UTF-8 text", 0x1, std::string("{\"a\":\"\xC3\x28\"}"), {}, "other_transport"},
      {"UTF-8 surrogate", 0x1, std::string("\xED\xA0\x80"), {}, "other_transport"},
      {"unmasked frame", 0x1, "{}", {.mask = false}, "websocket_protocol"},
      {"reserved bits", 0x1, "{}", {.rsv = 4}, "websocket_protocol"},
      {"unknown opcode", 0x3, "x", {}, "websocket_protocol"},
      {"fragmented ping", 0x9, "x", {.fin = false}, "websocket_protocol"},
      {"continuation first", 0x0, "x", {}, "websocket_protocol"},
      // Judged from the header: nothing follows it.
      {"declared 2^63-1 bytes", 0x1, "", {.declared_length = huge}, "capacity"},
      {"declared 16 MiB", 0x1, "", {.declared_length = 16u << 20}, "capacity"},
      {"declared one byte above 8 MiB", 0x1, "", {.declared_length = (8u << 20) + 1}, "capacity"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    World world;
    auto client = world.connect_raw();
    acknowledge(world, *client);
    ASSERT_TRUE(client->send_frame(test.opcode, test.payload, test.options));
    auto close = client->read_data_or_close();
    ASSERT_TRUE(close);
    EXPECT_EQ(close->opcode, 0x8);
    EXPECT_EQ(close->close_code(), 1011);
    EXPECT_EQ(close->close_reason(), kErrorReason);
    EXPECT_TRUE(client->wait_end());
    json exit = world.exit_event();
    EXPECT_EQ(kind_of(exit), "frontend_transport");
    EXPECT_EQ(text_field(exit, "transport_kind"), test.transport_kind);
    EXPECT_EQ(text_field(world.close_event(), "message"), "Vornix frontend close written");
  }
}

// A fragmented text message whose pieces are each valid is one message; a
// ping between its fragments is answered with its own payload.
TEST(BridgeWireTest, PingsAreAnsweredAndFragmentsJoined) {
  World world;
  auto client = world.connect_raw();
  acknowledge(world, *client);
  const std::string whole = wire_request("f-1", "session.list", "{}");
  ASSERT_TRUE(client->send_frame(0x1, whole.substr(0, 10), {.fin = false}));
  ASSERT_TRUE(client->send_frame(0x9, "are you there"));
  std::optional<Frame> pong;
  for (int i = 0; i < 20 && !pong; ++i) {
    auto f = client->read_frame();
    ASSERT_TRUE(f);
    if (f->opcode == 0xA) pong = f;
  }
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->payload, "are you there");
  ASSERT_TRUE(client->send_frame(0x0, whole.substr(10), {}));
  json e2a = world.agent.read();
  EXPECT_EQ(e2a["method"], "session.list");
  ASSERT_TRUE(client->send_close(1000));
  EXPECT_EQ(client->read_data_or_close()->close_code(), 1000);
}

// The bridge pings the browser at once, then once per interval, and answers
// each ping with a pong carrying its payload.
TEST(BridgeWireTest, BrowserPingCadenceAndPongs) {
  Limits l = short_limits();
  l.ping_interval_seconds = 1;
  l.idle_timeout_seconds = 30;
  World world(l);
  auto client = world.connect_raw();
  // The very first frame, before any acknowledgement: an empty ping.
  auto first = client->read_frame();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->opcode, 0x9);
  EXPECT_EQ(first->payload, "");
  // More follow while the browser answers them.
  int pings = 1;
  bool ponged = false;
  ASSERT_TRUE(client->send_frame(0x9, "p-1"));
  for (int i = 0; i < 50 && (pings < 3 || !ponged); ++i) {
    auto f = client->read_frame();
    ASSERT_TRUE(f);
    if (f->opcode == 0x9) {
      ++pings;
      EXPECT_EQ(f->payload, "");
      ASSERT_TRUE(client->send_frame(0xA, f->payload));
    } else if (f->opcode == 0xA) {
      EXPECT_EQ(f->payload, "p-1");
      ponged = true;
    }
  }
  EXPECT_GE(pings, 3);
  EXPECT_TRUE(ponged);
  ASSERT_TRUE(client->send_close(1000));
  EXPECT_EQ(client->read_data_or_close()->close_code(), 1000);
}

// The driver pings the agent server once per interval and answers its pings
// with their payload; neither side sends the other a close on its own.
TEST(BridgeWireTest, AgentServerPingsAndPongs) {
  Limits l = short_limits();
  l.ping_interval_seconds = 1;
  l.request_timeout_seconds = 30;
  World world(l);
  auto client = world.connect_raw();
  std::atomic<int> pings{0};
  std::atomic<bool> pong_seen{false};
  std::string pong_payload;
  world.agent.ws().control_callback([&](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::ping) ++pings;
    if (kind == websocket::frame_type::pong) {
      pong_payload = std::string(payload);
      pong_seen = true;
    }
  });
  world.agent.ack();
  auto ack = client->read_data_or_close();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->opcode, 0x1);
  boost::system::error_code ec;
  world.agent.ws().ping("agent-ping", ec);
  ASSERT_FALSE(ec);
  // Reads until the bridge goes; pings and pongs arrive through the read.
  std::thread reader([&] { (void)world.agent.read(); });
  for (int i = 0; i < qor::testing::scaled(3000) && (pings < 2 || !pong_seen); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_GE(pings.load(), 2);
  EXPECT_TRUE(pong_seen.load());
  ASSERT_TRUE(client->send_close(1000));
  EXPECT_EQ(client->read_data_or_close()->close_code(), 1000);
  reader.join();
  EXPECT_EQ(pong_payload, "agent-ping");
  // The agent server saw its stream end, not a close frame.
  EXPECT_NE(world.agent.last_error, websocket::error::closed) << world.agent.last_error.message();
}

// The agent-server side of a protocol violation: the driver fails, logs the
// read failure, and the agent server sees its stream end without any close
// frame; the browser gets 1011.
TEST(BridgeWireTest, AgentServerProtocolViolationDropsTheStream) {
  World world;
  auto client = world.connect_raw();
  acknowledge(world, *client);
  ASSERT_TRUE(world.agent.send("{\"x\":\"\xC3\x28\"}"));
  auto close = client->read_data_or_close();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->close_code(), 1011);
  EXPECT_EQ(close->close_reason(), kErrorReason);
  json exit = world.exit_event();
  EXPECT_EQ(kind_of(exit), "backend_transport");
  EXPECT_EQ(text_field(exit, "transport_kind"), "other_transport");
  auto failed = world.logs.wait_for("Vornix backend read failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].value("level", ""), "WARN");
  EXPECT_EQ(world.agent.read(), nullptr);
  EXPECT_NE(world.agent.last_error, websocket::error::closed) << world.agent.last_error.message();
}

// The driver's own log events, each with its fields.
TEST(BridgeWireTest, DriverLogEvents) {
  Limits l = short_limits();
  l.queue_capacity = 2;
  World world(l);
  auto client = world.connect_raw();
  acknowledge(world, *client);

  ASSERT_TRUE(client->send_text(wire_request("c-1", "session.list", "{}")));
  json e2a = world.agent.read();
  const std::string backend_id = e2a["request_id"].get<std::string>();
  auto mapped = world.logs.wait_for("Vornix request mapped before backend write");
  ASSERT_EQ(mapped.size(), 1u);
  EXPECT_EQ(text_field(mapped[0], "client_request_id"), "c-1");
  EXPECT_EQ(text_field(mapped[0], "backend_request_id"), backend_id);
  EXPECT_EQ(text_field(mapped[0], "method"), "session.list");
  EXPECT_EQ(*field(mapped[0], "timed"), true);
  EXPECT_EQ(field(mapped[0], "session_id"), nullptr);

  ASSERT_TRUE(world.agent.send(
      R"({"protocol_version":"1.0","request_id":")" + backend_id +
      R"(","sequence":3,"is_final":true,"status":"succeeded","response_kind":"e2a.complete","body":{"result":{"sessions":[]}}})"));
  auto answered = client->read_data_or_close();
  ASSERT_TRUE(answered);
  auto handled = world.logs.wait_for("Vornix terminal response handled");
  ASSERT_EQ(handled.size(), 1u);
  EXPECT_NE(text_field(handled[0], "last_response").find(backend_id), std::string::npos);
  EXPECT_EQ(*field(handled[0], "projected"), true);
  EXPECT_EQ(*field(handled[0], "is_push"), false);
  EXPECT_EQ(*field(handled[0], "pending"), 0);
  // A response frame is not a terminal/status frame.
  EXPECT_TRUE(world.logs.sink->records("Vornix terminal/status frame written").empty());

  // A response the parser refuses.
  ASSERT_TRUE(world.agent.send(
      R"({"protocol_version":"1.0","request_id":"r-9","session_id":"s 1","sequence":1,"is_final":"yes","response_kind":"e2a.complete","metadata":{"_vornixbrume_server_push":true},"body":{"result":[]}})"));
  auto rejected = world.logs.wait_for("Vornix response rejected");
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(text_field(rejected[0], "phase"), "response_parse");
  EXPECT_EQ(text_field(rejected[0], "backend_request_id"), "r-9");
  // Not an identifier: left out.
  EXPECT_EQ(field(rejected[0], "session_id"), nullptr);
  EXPECT_EQ(*field(rejected[0], "sequence"), 1);
  EXPECT_EQ(field(rejected[0], "is_final"), nullptr);
  EXPECT_EQ(*field(rejected[0], "is_push"), true);
  EXPECT_EQ(*field(rejected[0], "result_is_object"), false);
  EXPECT_EQ(client->read_data_or_close()->close_code(), 1011);
}

// The agent server's ways of ending, as the driver logs them.
TEST(BridgeWireTest, DriverEndEvents) {
  struct Case {
    const char* name;
    void (*act)(World&);
    const char* message;
    const char* level;
  };
  const Case cases[] = {
      {"close frame",
       [](World& w) {
         // The bridge answers no close: the agent server's wait for one ends
         // with the stream.
         boost::system::error_code ignored;
         w.agent.ws().close(websocket::close_code::going_away, ignored);
       },
       "Vornix backend peer close received", "INFO"},
      {"end of stream",
       [](World& w) { w.agent.ws().next_layer().shutdown(tcp::socket::shutdown_send); },
       "Vornix backend EOF", "WARN"},
      {"not JSON", [](World& w) { w.agent.send("{\"type\":\n  tru"); },
       "Vornix backend JSON decode failed", "WARN"},
      {"frame above the limit", [](World& w) { w.agent.send(std::string(8'388'609, ' ')); },
       "Vornix backend read failed", "WARN"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    World world;
    auto client = world.connect_raw();
    acknowledge(world, *client);
    test.act(world);
    EXPECT_EQ(client->read_data_or_close()->close_code(), 1011);
    auto events = world.logs.wait_for(test.message);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].value("level", ""), test.level);
    if (std::string_view(test.message) != "Vornix backend JSON decode failed") {
      EXPECT_EQ(text_field(events[0], "last_response"), "None") << events[0].dump();
    }
    if (std::string_view(test.message) == "Vornix backend peer close received") {
      EXPECT_EQ(*field(events[0], "close_code"), 1001);
      EXPECT_EQ(*field(events[0], "pending"), 0);
    }
    if (std::string_view(test.message) == "Vornix backend JSON decode failed") {
      EXPECT_EQ(*field(events[0], "line"), 2);
      EXPECT_FALSE(text_field(events[0], "json_category").empty());
    }
  }
}

// A projected frame the stalled browser never takes: the driver logs why it
// could not queue it.
TEST(BridgeWireTest, OutputEnqueueFailureIsLogged) {
  Limits l = short_limits();
  l.queue_capacity = 2;
  l.output_queue_timeout_seconds = 1;
  l.write_timeout_seconds = 30;
  World world(l);
  auto client = world.connect_raw();
  acknowledge(world, *client);
  ASSERT_TRUE(client->send_text(
      wire_request("chat-1", "chat.send", R"({"session_id":"s-1","content":"hi"})")));
  json chat = world.agent.read();
  const std::string id = chat["request_id"].get<std::string>();
  const std::string chunk = R"({"protocol_version":"1.0","request_id":")" + id +
                            R"(","sequence":0,"is_final":false,"status":"in_progress",)"
                            R"("response_kind":"e2a.chunk","body":{"event_type":"chat.delta",)"
                            R"("delta":")" +
                            std::string(256 * 1024, 'x') + "\"}}";
  for (int i = 0; i < 400; ++i) {
    if (!world.agent.send(chunk)) break;
    if (!world.logs.sink->records("Vornix output enqueue failed").empty()) break;
  }
  auto failed = world.logs.wait_for("Vornix output enqueue failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(text_field(failed[0], "error"),
            "Vornix frontend output queue remained full until timeout");
  EXPECT_NE(text_field(failed[0], "last_response").find(id), std::string::npos);
  EXPECT_EQ(kind_of(world.exit_event()), "output_queue_timeout");
  // Reading again lets the close frame out.
  EXPECT_TRUE(client->wait_end());
}

// A chat's final frame is logged as written to the browser, with its ids.
TEST(BridgeWireTest, TerminalFrameWrittenEvent) {
  World world;
  auto client = world.connect_raw();
  acknowledge(world, *client);
  ASSERT_TRUE(client->send_text(
      wire_request("chat-1", "chat.send", R"({"session_id":"s-1","content":"hi"})")));
  json chat = world.agent.read();
  const std::string id = chat["request_id"].get<std::string>();
  ASSERT_TRUE(world.agent.send(
      R"({"protocol_version":"1.0","request_id":")" + id +
      R"(","session_id":"s-1","sequence":1,"is_final":true,"status":"succeeded","response_kind":"e2a.complete","body":{"result":{"content":"done"}}})"));
  for (int i = 0; i < 10; ++i) {
    auto f = client->read_data_or_close();
    ASSERT_TRUE(f);
    if (json::parse(f->payload).value("event", "") == "chat.final") break;
  }
  auto written = world.logs.wait_for("Vornix terminal/status frame written");
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(text_field(written[0], "event"), "chat.final");
  EXPECT_EQ(text_field(written[0], "request_id"), "chat-1");
  EXPECT_EQ(text_field(written[0], "session_id"), "s-1");
}

// A second acknowledgement without the heartbeat owner turns the local
// health answer off and is forwarded again.
TEST(BridgeWireTest, SecondAckWithoutHeartbeatOwnerForwardsHealthChecks) {
  World world;
  auto client = world.connect_raw();
  acknowledge(world, *client, json{{"status", "ready"}, {"heartbeat_job_owner", "agentserver"}});
  ASSERT_TRUE(client->send_text(wire_request("h1", "health_check.get_conf", "{}")));
  auto local = client->read_data_or_close();
  ASSERT_TRUE(local);
  EXPECT_EQ(json::parse(local->payload)["payload"]["status"], "AGENT_READY");
  acknowledge(world, *client, json{{"status", "ready"}});
  ASSERT_TRUE(client->send_text(wire_request("h2", "health_check.get_conf", "{}")));
  json forwarded = world.agent.read();
  EXPECT_EQ(forwarded["method"], "health_check.get_conf");
  EXPECT_EQ(world.logs.sink->records("Vornix request mapped before backend write").size(), 1u);
}

// A final push with a pending request's id leaves that request's deadline:
// the request still times out.
TEST(BridgeWireTest, FinalPushKeepsTheDeadline) {
  Limits l = short_limits();
  l.request_timeout_seconds = 2;
  World world(l);
  auto client = world.connect_raw();
  acknowledge(world, *client);
  ASSERT_TRUE(client->send_text(wire_request("list-1", "session.list", "{}")));
  json e2a = world.agent.read();
  const std::string id = e2a["request_id"].get<std::string>();
  ASSERT_TRUE(world.agent.send(
      R"({"protocol_version":"1.0","request_id":")" + id +
      R"(","session_id":"s-1","sequence":0,"is_final":true,"status":"succeeded","response_kind":"e2a.complete","metadata":{"_vornixbrume_server_push":true},"body":{"result":{"content":"pushed"}}})"));
  json timeout;
  for (int i = 0; i < 20 && timeout.is_null(); ++i) {
    auto f = client->read_data_or_close();
    ASSERT_TRUE(f);
    ASSERT_EQ(f->opcode, 0x1);
    json frame = json::parse(f->payload);
    if (frame.value("id", "") == "list-1") timeout = frame;
  }
  EXPECT_EQ(timeout["ok"], false);
  EXPECT_EQ(timeout["code"], "AGENT_SERVER_TIMEOUT");
  auto handled = world.logs.wait_for("Vornix terminal response handled");
  ASSERT_FALSE(handled.empty());
  EXPECT_EQ(*field(handled[0], "is_push"), true);
}

}  // namespace
}  // namespace qor::ingress::bridge::test

namespace qor::ingress::bridge::test {
namespace {

using qor::testing::open_descriptors;

// Many sessions one after the other, each closed by the browser: every
// descriptor of every bridge comes back.
TEST(BridgeWireTest, ClosedSessionsGiveBackTheirDescriptors) {
  World world;
  {
    // The first session opens what stays open for all (the agent peer's
    // acceptor is already there; the server's loops settle).
    auto client = world.connect_raw();
    ASSERT_TRUE(client->send_close(1000));
    ASSERT_TRUE(client->wait_end());
  }
  constexpr int kSessions = 60;
  std::size_t before = 0;
  for (int i = 0; i < kSessions; ++i) {
    auto client = world.connect_raw();
    world.agent.ack();
    auto ack = client->read_data_or_close();
    ASSERT_TRUE(ack);
    ASSERT_TRUE(client->send_close(1000));
    auto close = client->read_data_or_close();
    ASSERT_TRUE(close);
    EXPECT_EQ(close->close_code(), 1000);
    ASSERT_TRUE(client->wait_end());
    if (i == 0) before = open_descriptors();
  }
  // The last agent-server connection goes once the bridge has let it go.
  std::size_t after = open_descriptors();
  for (int i = 0; i < qor::testing::scaled(500) && after > before; ++i) {
    std::this_thread::sleep_for(20ms);
    after = open_descriptors();
  }
  EXPECT_LE(after, before);
  EXPECT_EQ(world.logs.sink->records("Vornix frontend close written").size(),
            static_cast<std::size_t>(kSessions + 1));
  EXPECT_TRUE(world.logs.sink->at_level("WARN").empty());
}

}  // namespace
}  // namespace qor::ingress::bridge::test

namespace qor::ingress::bridge::test {
namespace {

// A frame cut short by the end of the stream (inside its header, or inside
// its payload) is the stream's end: a clean end, closed with 1000.
TEST(BridgeWireTest, TruncatedFramesEndTheStreamCleanly) {
  const std::string cuts[] = {std::string("\x81", 1), std::string("\x81\xFE\x01", 3),
                              std::string("\x81\x85\x01\x02\x03\x04\x41\x42", 8)};
  for (const auto& cut : cuts) {
    SCOPED_TRACE(cut.size());
    World world;
    auto client = world.connect_raw();
    acknowledge(world, *client);
    ASSERT_EQ(::send(client->fd(), cut.data(), cut.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(cut.size()));
    client->shutdown_send();
    auto close = client->read_data_or_close();
    ASSERT_TRUE(close);
    EXPECT_EQ(close->close_code(), 1000);
    EXPECT_EQ(close->close_reason(), "connection closed");
    json exit = world.exit_event();
    EXPECT_EQ(exit.value("level", ""), "INFO");
    EXPECT_EQ(*field(exit, "winner"), "frontend");
  }
}

}  // namespace
}  // namespace qor::ingress::bridge::test
