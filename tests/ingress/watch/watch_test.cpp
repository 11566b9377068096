// Command watches through a test-built ingress: real WebSocket clients, the
// real node relay and the exec daemon fake of each environment.

#include <algorithm>
#include <array>
#include <atomic>
#include <optional>
#include <thread>
#include <tuple>

#include "testing/timeout/factor.hpp"
#include "tests/ingress/watch/hub_peer.hpp"
#include "tests/ingress/watch/watch_client.hpp"

namespace qor::ingress::watch::testing {
namespace {

using Kind = Received::Kind;

constexpr const char* kReady =
    R"({"capabilities":["multiplexed-command-watch","environment-downstream-aggregation"],"op":"ready","protocolVersion":1})";

class WatchTest : public WatchFixture {};

TEST_F(WatchTest, OneClientWatchesTwoEnvironmentsOverOneWebSocket) {
  create("env-a");
  create("env-b");
  serve({});
  auto c = client();
  // A Ping before the first frame is answered with the same payload.
  c->ping("abc");
  c->send(subscribe_frame({{"env-a", "c1"}, {"env-b", "c2"}}, true));
  EXPECT_EQ(c->read_text(), kReady);
  ASSERT_EQ(c->pongs, (std::vector<std::string>{"abc"}));
  ASSERT_TRUE(requests_are("env-a", {"subscribe c1"}));
  ASSERT_TRUE(requests_are("env-b", {"subscribe c2"}));
  EXPECT_EQ(metric(kConnections), 1U);
  EXPECT_EQ(metric(kSubscriptions), 2U);
  EXPECT_EQ(metric(kEnvironments), 2U);
  EXPECT_EQ(metric(kDownstream), 2U);

  execd("env-a").send_state("c1", "RUNNING", 3);
  EXPECT_EQ(c->read_text(), state_json("env-a", "c1", "RUNNING", 3));
  // Another command's states and frames that are not JSON reach nobody.
  execd("env-b").send_state("c9", "RUNNING", 1);
  execd("env-b").send("not json");
  execd("env-b").send(R"({"commandId":"c2"})");
  EXPECT_EQ(c->read_text(), state_json("env-b", "c2", "NOT_FOUND", 0));
  // The first ping goes out as the upstream watch starts.
  EXPECT_TRUE(eventually([&] { return execd("env-a").pings() >= 1; }));

  // Unsubscribing the last command of an environment ends its upstream watch.
  c->send(subscribe_frame({{"env-a", "c1"}}, false, "unsubscribe"));
  ASSERT_TRUE(requests_are("env-a", {"subscribe c1", "unsubscribe c1"}));
  EXPECT_TRUE(eventually([&] { return metric(kEnvironments) == 1 && metric(kReconnects) == 1; }));
  EXPECT_EQ(metric(kSubscriptions), 1U);
  EXPECT_TRUE(eventually([&] { return execd("env-a").watches_open() == 0; }));
  execd("env-b").send_state("c2", "EXITED", 4);
  EXPECT_EQ(c->read_text(), state_json("env-b", "c2", "EXITED", 4));
  c.reset();
  EXPECT_TRUE(eventually([&] {
    return metric(kConnections) == 0 && metric(kSubscriptions) == 0 && metric(kEnvironments) == 0;
  }));
  EXPECT_TRUE(requests_are("env-b", {"subscribe c2", "unsubscribe c2"}));
}

TEST_F(WatchTest, SubscribersShareOneUpstreamAndOnlyTheLastOneUnsubscribes) {
  create("env-a");
  serve({});
  auto first = client();
  auto second = client();
  first->send(subscribe_frame({{"env-a", "c1"}}, true));
  EXPECT_EQ(first->read_text(), kReady);
  ASSERT_TRUE(requests_are("env-a", {"subscribe c1"}));
  second->send(subscribe_frame({{"env-a", "c1"}, {"env-a", "c2"}}, true));
  EXPECT_EQ(second->read_text(), kReady);
  // One WebSocket to the daemon, one "subscribe" per subscriber.
  ASSERT_TRUE(requests_are("env-a", {"subscribe c1", "subscribe c1", "subscribe c2"}));
  EXPECT_EQ(execd("env-a").watches_accepted(), 1U);
  EXPECT_EQ(metric(kEnvironments), 1U);
  EXPECT_EQ(metric(kDownstream), 1U);
  // Counted once the daemon's subscribe went out, which may be after the
  // daemon read it.
  EXPECT_TRUE(eventually([&] { return metric(kSubscriptions) == 3; }));

  // Each daemon state reaches every subscriber of its command.
  execd("env-a").send_state("c1", "RUNNING", 1);
  EXPECT_EQ(first->read_text(), state_json("env-a", "c1", "RUNNING", 1));
  EXPECT_EQ(second->read_text(), state_json("env-a", "c1", "RUNNING", 1));

  // Subscribing twice holds one subscription and sends nothing.
  first->send(subscribe_frame({{"env-a", "c1"}}));
  // The first subscriber leaves: nothing goes upstream. Unsubscribing what
  // the connection does not hold does nothing either.
  first->send(subscribe_frame({{"env-a", "c1"}, {"env-a", "c7"}}, false, "unsubscribe"));
  EXPECT_TRUE(eventually([&] { return metric(kSubscriptions) == 2; }));
  // Requests are handled in order: the next one shows nothing came before it.
  second->send(subscribe_frame({{"env-a", "c2"}}, false, "unsubscribe"));
  ASSERT_TRUE(
      requests_are("env-a", {"subscribe c1", "subscribe c1", "subscribe c2", "unsubscribe c2"}));
  EXPECT_EQ(metric(kEnvironments), 1U);
  second->send(subscribe_frame({{"env-a", "c1"}}, false, "unsubscribe"));
  ASSERT_TRUE(requests_are("env-a", {"subscribe c1", "subscribe c1", "subscribe c2",
                                     "unsubscribe c2", "unsubscribe c1"}));
  EXPECT_TRUE(eventually([&] { return metric(kEnvironments) == 0; }));
  EXPECT_EQ(metric(kDownstream), 0U);
  EXPECT_EQ(metric(kReconnects), 1U);
  EXPECT_EQ(metric(kSubscriptions), 0U);

  // The next subscription opens a new upstream watch.
  first->send(subscribe_frame({{"env-a", "c3"}}));
  EXPECT_TRUE(eventually([&] { return execd("env-a").watches_accepted() == 2; }));
  EXPECT_TRUE(eventually([&] { return metric(kEnvironments) == 1; }));
}

TEST_F(WatchTest, ADaemonCloseClosesEverySubscriberWithoutACode) {
  create("env-a");
  create("env-b");
  serve({});
  auto first = client();
  auto second = client();
  first->send(subscribe_frame({{"env-a", "c1"}, {"env-b", "c3"}}, true));
  EXPECT_EQ(first->read_text(), kReady);
  second->send(subscribe_frame({{"env-a", "c2"}}, true));
  EXPECT_EQ(second->read_text(), kReady);
  ASSERT_TRUE(requests_in_any_order("env-a", {"subscribe c1", "subscribe c2"}));
  ASSERT_TRUE(requests_are("env-b", {"subscribe c3"}));

  execd("env-a").close_watches();
  for (auto* c : {first.get(), second.get()}) {
    Received r = c->read();
    ASSERT_EQ(r.kind, Kind::Close) << r.text << r.error;
    EXPECT_EQ(r.reason.code, websocket::close_code::none);
    EXPECT_TRUE(r.reason.reason.empty());
  }
  // The closed session stopped its other subscription: the last subscriber
  // of env-b left, so env-b's watch ends too.
  EXPECT_TRUE(requests_are("env-b", {"subscribe c3", "unsubscribe c3"}));
  EXPECT_TRUE(eventually([&] {
    return metric(kConnections) == 0 && metric(kSubscriptions) == 0 && metric(kEnvironments) == 0 &&
           metric(kDownstream) == 0 && metric(kReconnects) == 2;
  }));
  // A client that reconnects opens a new upstream watch.
  auto again = client();
  again->send(subscribe_frame({{"env-a", "c1"}}, true));
  EXPECT_EQ(again->read_text(), kReady);
  EXPECT_TRUE(eventually([&] { return execd("env-a").watches_accepted() == 2; }));
  // Its subscription is on the routes once its request reached the daemon.
  ASSERT_TRUE(requests_in_any_order("env-a", {"subscribe c1", "subscribe c2", "subscribe c1"}));
  execd("env-a").send_state("c1", "RUNNING", 9);
  EXPECT_EQ(again->read_text(), state_json("env-a", "c1", "RUNNING", 9));
}

TEST_F(WatchTest, RefusedSubscriptionsAreStatesAndTheConnectionStays) {
  create("env-a");
  create("env-b", "tenant-b");
  CommandWatchOptions options;
  options.config.max_subscriptions_per_connection = 2;
  serve(options);
  auto c = client();
  c->send(subscribe_frame(
      {{"env-a", "c1"}, {"env-b", "c2"}, {"env-none", "c3"}, {"env-a", "c4"}, {"env-a", "c5"}},
      true));
  EXPECT_EQ(c->read_text(), kReady);
  const std::vector<std::string> refused = {
      R"({"op":"state","environmentId":"env-b","commandId":"c2","status":"REJECTED","stateVersion":0,"error":"tenant is not authorized for this workload"})",
      R"({"op":"state","environmentId":"env-none","commandId":"c3","status":"REJECTED","stateVersion":0,"error":"environment route not found"})",
      R"({"op":"state","environmentId":"env-a","commandId":"c5","status":"REJECTED","stateVersion":0,"error":"command watch subscription limit reached"})",
  };
  for (const auto& expected : refused) EXPECT_EQ(c->read_text(), expected);
  EXPECT_EQ(metric(kAuthFailures), 1U);
  EXPECT_EQ(metric(kSubscriptions), 2U);
  ASSERT_TRUE(requests_are("env-a", {"subscribe c1", "subscribe c4"}));
  EXPECT_EQ(execd("env-b").watches_accepted(), 0U);

  // After one unsubscribe the next subscribe is taken.
  c->send(subscribe_frame({{"env-a", "c4"}}, false, "unsubscribe"));
  c->send(
      R"({"protocolVersion":7,"op":"subscribe","commands":[{"environmentId":"env-a","commandId":"c5"}]})");
  ASSERT_TRUE(
      requests_are("env-a", {"subscribe c1", "subscribe c4", "unsubscribe c4", "subscribe c5"}));
  execd("env-a").send_state("c5", "RUNNING", 2);
  EXPECT_EQ(c->read_text(), state_json("env-a", "c5", "RUNNING", 2));
}

TEST_F(WatchTest, FirstFramesAndLimitsEndTheSessionAsTheyShould) {
  create("env-a");
  CommandWatchOptions options;
  options.config.max_frame_bytes = 64;
  serve(options);
  auto pad = [](std::string text, std::size_t size) {
    text.insert(text.size() - 1, size - text.size(), ' ');
    return text;
  };
  struct Case {
    const char* label;
    std::vector<std::string> frames;
    std::size_t texts;  // text messages before the end
    Kind end;           // how the connection ends
    websocket::close_code code = websocket::close_code::none;
    std::string reason;
  };
  const std::string ready_only = R"({"protocolVersion":1,"op":"subscribe"})";
  const std::vector<Case> cases = {
      {"no version",
       {R"({"op":"subscribe"})"},
       0,
       Kind::Close,
       websocket::close_code::protocol_error,
       "command watch version 1 is required"},
      {"version 2",
       {R"({"protocolVersion":2,"op":"subscribe"})"},
       0,
       Kind::Close,
       websocket::close_code::protocol_error,
       "command watch version 1 is required"},
      {"not JSON", {"{nope"}, 0, Kind::Ended},
      {"frame one byte too long", {pad(ready_only, 65)}, 0, Kind::Ended},
      {"frame of exactly the limit, then one byte more",
       {pad(ready_only, 64), pad(R"({"op":"subscribe"})", 65)},
       1,
       Kind::Ended},
      {"unknown op without references does nothing",
       {R"({"protocolVersion":1,"op":"other"})",
        subscribe_frame({{"env-a", "c1"}}, false, "other")},
       1,
       Kind::Ended},
  };
  for (const auto& c : cases) {
    auto ws = client();
    for (const auto& f : c.frames) ws->send(f);
    for (std::size_t i = 0; i < c.texts; ++i) EXPECT_EQ(ws->read_text(), kReady) << c.label;
    Received r = ws->read();
    EXPECT_EQ(r.kind, c.end) << c.label << ": " << r.text << r.error;
    if (c.end == Kind::Close) {
      EXPECT_EQ(r.reason.code, c.code) << c.label;
      EXPECT_EQ(std::string(r.reason.reason.data(), r.reason.reason.size()), c.reason) << c.label;
    }
  }
  {
    // Binary messages are ignored whatever their size: the limit is the
    // text frames'. Each is read past; the session goes on.
    auto ws = client();
    ws->send_binary(std::string(200'000, 'b'));
    ws->send(ready_only);
    EXPECT_EQ(ws->read_text(), kReady);
  }
  EXPECT_TRUE(eventually([&] { return metric(kConnections) == 0; }));
  EXPECT_EQ(metric(kSubscriptions), 0U);
  EXPECT_EQ(execd("env-a").watches_accepted(), 0U);
}

TEST_F(WatchTest, AFullQueueNeverBlocksTheSessionOnItself) {
  create("env-a");
  CommandWatchOptions options;
  options.config.queue_capacity = 1;
  options.config.max_subscriptions_per_connection = 1;
  serve(options);
  execd("env-a").answer_subscribe("RUNNING");
  auto c = client();
  // One subscription whose state fills the queue at once, then refusals the
  // session itself has to report while it is not draining its queue.
  std::vector<std::pair<std::string, std::string>> refs = {{"env-a", "c0"}};
  for (int i = 1; i <= 6; ++i) refs.emplace_back("env-a", "c" + std::to_string(i));
  c->send(subscribe_frame(refs, true));
  EXPECT_EQ(c->read_text(), kReady);
  std::vector<std::string> got;
  for (int i = 0; i < 7; ++i) got.push_back(c->read_text());
  std::size_t rejected = 0, running = 0;
  for (const auto& t : got) {
    rejected += t.find("command watch subscription limit reached") != std::string::npos;
    running += t == state_json("env-a", "c0", "RUNNING", 1);
  }
  EXPECT_EQ(rejected, 6U);
  EXPECT_EQ(running, 1U);
  // Still serving.
  execd("env-a").send_state("c0", "EXITED", 2);
  EXPECT_EQ(c->read_text(), state_json("env-a", "c0", "EXITED", 2));
}

TEST_F(WatchTest, AnExpiringCredentialClosesTheConnectionWithPolicyViolation) {
  create("env-a");
  serve({});
  auto c = client(kKeyExpiring);
  c->send(subscribe_frame({{"env-a", "c1"}}, true));
  EXPECT_EQ(c->read_text(), kReady);
  ASSERT_TRUE(requests_are("env-a", {"subscribe c1"}));
  Received r = c->read();  // nothing else arrives before the expiry
  ASSERT_EQ(r.kind, Kind::Close) << r.text << r.error;
  EXPECT_EQ(r.reason.code, websocket::close_code::policy_error);
  EXPECT_EQ(std::string(r.reason.reason.data(), r.reason.reason.size()), "JWT expired");
  // Its subscription was stopped with it.
  EXPECT_TRUE(requests_are("env-a", {"subscribe c1", "unsubscribe c1"}));
  EXPECT_TRUE(eventually([&] { return metric(kConnections) == 0 && metric(kSubscriptions) == 0; }));
}

TEST_F(WatchTest, APausedEnvironmentIsNeverWokenByAWatch) {
  create("env-a");
  pause("env-a");
  serve({});
  auto c = client();
  c->send(subscribe_frame({{"env-a", "c1"}}, true));
  EXPECT_EQ(c->read_text(), kReady);
  // The passive upstream cannot open: the client is asked to reconnect.
  Received r = c->read();
  ASSERT_EQ(r.kind, Kind::Close) << r.text << r.error;
  EXPECT_EQ(r.reason.code, websocket::close_code::none);
  EXPECT_EQ(state_of("env-a"), test_support::kEnvironmentPaused);
  EXPECT_EQ(execd("env-a").watches_accepted(), 0U);
  EXPECT_EQ(metric(kEnvironments), 0U);
  EXPECT_EQ(metric(kReconnects), 0U);  // nothing was opened, so nothing ended
  EXPECT_EQ(CommandWatchHubPeer::upstream_watches(handler->hub()), 0U);
}

TEST_F(WatchTest, AStuckDaemonDoesNotHoldUpOtherEnvironments) {
  create("env-a");
  create("env-b");
  CommandWatchOptions options;
  options.open_timeout = qor::testing::scaled(std::chrono::seconds(5));
  serve(options);
  execd("env-a").set_stuck(true);
  execd("env-b").answer_subscribe("RUNNING");

  auto stuck = client();
  stuck->send(subscribe_frame({{"env-a", "c1"}}, true));
  EXPECT_EQ(stuck->read_text(), kReady);
  std::atomic<bool> stuck_ended{false};
  Received stuck_end;
  std::thread waiter([&] {
    stuck_end = stuck->read();
    stuck_ended = true;
  });

  auto other = client();
  other->send(subscribe_frame({{"env-b", "c2"}}, true));
  EXPECT_EQ(other->read_text(), kReady);
  EXPECT_EQ(other->read_text(), state_json("env-b", "c2", "RUNNING", 1));
  // Served while the other environment's daemon still has not answered.
  EXPECT_FALSE(stuck_ended.load());
  EXPECT_EQ(execd("env-a").watches_accepted(), 0U);

  // The bounded open fails, which asks the client to reconnect.
  waiter.join();
  EXPECT_EQ(stuck_end.kind, Kind::Close) << stuck_end.error;
  EXPECT_EQ(stuck_end.reason.code, websocket::close_code::none);
  EXPECT_EQ(CommandWatchHubPeer::upstream_watches(handler->hub()), 1U);  // env-b's only
  EXPECT_EQ(metric(kEnvironments), 1U);
}

TEST_F(WatchTest, ARelayThatNeverAnswersTheConnectIsBoundedByTheOpenTimeout) {
  create("env-a");
  CommandWatchOptions options;
  options.open_timeout = std::chrono::seconds(2);
  serve(options);
  // The relay takes the CONNECT for env-a's daemon and never answers it.
  dev->hang_relay_connects("env-a", true);

  auto stuck = client();
  stuck->send(subscribe_frame({{"env-a", "c1"}}, true));
  EXPECT_EQ(stuck->read_text(), kReady);
  // The open fails at its bound (the client's read gives up long after it),
  // which asks the client to reconnect.
  Received ended = stuck->read();
  EXPECT_EQ(ended.kind, Kind::Close) << ended.error;
  EXPECT_EQ(ended.reason.code, websocket::close_code::none);
  EXPECT_EQ(execd("env-a").watches_accepted(), 0U);
  EXPECT_EQ(CommandWatchHubPeer::upstream_watches(handler->hub()), 0U);

  // The environment's gate is free again: once the relay answers, a new
  // subscription opens the watch.
  dev->hang_relay_connects("env-a", false);
  execd("env-a").answer_subscribe("RUNNING");
  auto again = client();
  again->send(subscribe_frame({{"env-a", "c2"}}, true));
  EXPECT_EQ(again->read_text(), kReady);
  EXPECT_EQ(again->read_text(), state_json("env-a", "c2", "RUNNING", 1));
}

// What the client sees on the wire: exactly one 101 answer with the
// handshake's fields, a Pong with the Ping's payload, the ready frame, and a
// Close answered with a normal Close (1000, no reason) before the connection
// ends, whether or not it had a code; a refused first frame gets Close 1002
// with its reason.
TEST_F(WatchTest, TheUpgradeAnswerAndTheControlFramesAreExactOnTheWire) {
  create("env-a");
  serve({});
  auto frame = [](std::uint8_t first, std::string_view payload) {
    std::string out(1, static_cast<char>(first));
    if (payload.size() < 126) {
      out.push_back(static_cast<char>(payload.size()));
    } else {
      out.push_back(static_cast<char>(126));
      out.push_back(static_cast<char>(payload.size() >> 8));
      out.push_back(static_cast<char>(payload.size() & 0xFF));
    }
    return out.append(payload);
  };
  {
    RawWatch raw(port, pki.ca_certificate());
    EXPECT_EQ(raw.upgrade(kKeyA),
              "HTTP/1.1 101 Switching Protocols\r\n"
              "connection: Upgrade\r\n"
              "upgrade: websocket\r\n"
              "sec-websocket-accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
              "\r\n");
    raw.send_frame(0x9, "abc");
    EXPECT_EQ(raw.read_frame(), frame(0x8A, "abc"));
    raw.send_frame(0x1, R"({"protocolVersion":1,"op":"subscribe"})");
    EXPECT_EQ(raw.read_frame(), frame(0x81, kReady));
    raw.send_frame(0x8, std::string("\x03\xE8", 2) + "bye");
    EXPECT_EQ(raw.read_frame(), frame(0x88, std::string("\x03\xE8", 2)));
    EXPECT_TRUE(raw.ended());
  }
  {
    RawWatch raw(port, pki.ca_certificate());
    ASSERT_EQ(raw.upgrade(kKeyA).rfind("HTTP/1.1 101 ", 0), 0U);
    raw.send_frame(0x8, "");
    EXPECT_EQ(raw.read_frame(), frame(0x88, std::string("\x03\xE8", 2)));
    EXPECT_TRUE(raw.ended());
  }
  {
    RawWatch raw(port, pki.ca_certificate());
    ASSERT_EQ(raw.upgrade(kKeyA).rfind("HTTP/1.1 101 ", 0), 0U);
    raw.send_frame(0x1, R"({"protocolVersion":2,"op":"subscribe"})");
    EXPECT_EQ(raw.read_frame(),
              frame(0x88, std::string("\x03\xEA", 2) + "command watch version 1 is required"));
    raw.send_frame(0x8, std::string("\x03\xEA", 2));
    EXPECT_TRUE(raw.ended());
  }
  EXPECT_TRUE(eventually([&] { return metric(kConnections) == 0; }));
}

// A client that stops reading while its command's states keep coming is let
// go once its session's outbox (at queue capacity 4: 256 frames, 32 KiB)
// would overflow, without holding anyone up: the reading subscriber of the
// same command, given the states in rounds its outbox holds, gets every
// one. Once the let-go client reads again (within the stall bound, here
// long) it finds an in-order run of its states and then exactly the Close
// without a code, and its connection ends when it answers.
TEST_F(WatchTest, ALaggingClientIsLetGoWithTheCloseWithoutACodeWhileTheOthersGetEverything) {
  create("env-a");
  CommandWatchOptions options;
  options.config.queue_capacity = 4;
  options.stalled_client = qor::testing::scaled(std::chrono::seconds(60));
  serve(options);
  auto reader = client();
  reader->send(subscribe_frame({{"env-a", "c1"}}, true));
  EXPECT_EQ(reader->read_text(), kReady);
  RawWatch lagging(port, pki.ca_certificate());
  ASSERT_EQ(lagging.upgrade(kKeyA).rfind("HTTP/1.1 101 ", 0), 0U);
  lagging.send_frame(0x1, subscribe_frame({{"env-a", "c1"}}, true));
  ASSERT_EQ(lagging.read_frame().substr(2), kReady);
  ASSERT_TRUE(requests_are("env-a", {"subscribe c1", "subscribe c1"}));

  // Far more than the lagging connection's buffers hold: 1,000 rounds of
  // 100 states, some 10 MB.
  constexpr std::uint64_t kRounds = 1000, kPerRound = 100, kStates = kRounds * kPerRound;
  for (std::uint64_t v = 0; v < kStates;) {
    std::vector<std::string> burst;
    for (std::uint64_t i = 0; i < kPerRound; ++i) {
      burst.push_back(
          fmt::format(R"({{"commandId":"c1","status":"RUNNING","stateVersion":{}}})", v + 1 + i));
    }
    execd("env-a").send_at_once(burst);
    for (std::uint64_t i = 0; i < kPerRound; ++i) {
      ++v;
      const std::string got = reader->read_text();
      ASSERT_EQ(got, state_json("env-a", "c1", "RUNNING", v));
    }
  }

  std::uint64_t last = 0;
  std::string frame;
  for (;;) {
    frame = lagging.read_frame();
    if (frame.empty() || static_cast<unsigned char>(frame[0]) != 0x81) break;
    std::size_t header = (static_cast<unsigned char>(frame[1]) & 0x7F) == 126 ? 4 : 2;
    ASSERT_EQ(frame.substr(header), state_json("env-a", "c1", "RUNNING", last + 1));
    ++last;
  }
  EXPECT_LT(last, kStates);
  EXPECT_EQ(frame, std::string("\x88\x00", 2));
  lagging.send_frame(0x8, "");
  EXPECT_TRUE(lagging.ended());
  // The reader is still served.
  execd("env-a").send_state("c1", "EXITED", kStates + 1);
  EXPECT_EQ(reader->read_text(), state_json("env-a", "c1", "EXITED", kStates + 1));
  EXPECT_TRUE(eventually([&] { return metric(kConnections) == 1; }));
  EXPECT_EQ(metric(kReconnects), 0U);
}

// A client that reads nothing (a small receive buffer, never read) is reset
// within the stall bound wherever what it was sent stays: in the kernel's
// buffers with no write of its session waiting, behind a write that waits,
// or past its outbox, which lets it go. A reader of the same commands is
// served throughout and stays connected.
TEST_F(WatchTest, AClientThatReadsNothingIsResetWithinTheStallBound) {
  // `states` go in bursts of at most `burst`, each read whole by the reader
  // before the next goes: the reader's own outbox never holds more than a
  // burst, however slowly the machine lets it read, while the client that
  // reads nothing gets them all. The last burst is the one that lets it go.
  struct Case {
    const char* where;
    const char* environment;
    std::uint64_t states;
    std::uint64_t burst;
  };
  const Case cases[] = {
      {"in the kernel's buffers", "env-fit", 150, 150},
      {"behind a waiting write", "env-write", 4000, 4000},
      {"past the outbox (let go)", "env-over", 20000, 10000},
  };
  for (const auto& c : cases) create(c.environment);
  CommandWatchOptions options;
  options.config.queue_capacity = 256;  // outboxes of 16,384 frames
  const auto bound = std::chrono::milliseconds(1500);
  options.stalled_client = bound;
  serve(options);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    auto reader = client();
    reader->send(subscribe_frame({{c.environment, "c1"}}, true));
    ASSERT_EQ(reader->read_text(), kReady);
    RawWatch idle(port, pki.ca_certificate(), 4096);
    ASSERT_EQ(idle.upgrade(kKeyA).rfind("HTTP/1.1 101 ", 0), 0U);
    idle.send_frame(0x1, subscribe_frame({{c.environment, "c1"}}, true));
    ASSERT_EQ(idle.read_frame().substr(2), kReady);
    ASSERT_TRUE(requests_are(c.environment, {"subscribe c1", "subscribe c1"}));

    auto sent = std::chrono::steady_clock::now();
    for (std::uint64_t from = 1; from <= c.states; from += c.burst) {
      const std::uint64_t to = std::min(c.states, from + c.burst - 1);
      std::vector<std::string> burst;
      for (std::uint64_t v = from; v <= to; ++v) {
        burst.push_back(
            fmt::format(R"({{"commandId":"c1","status":"RUNNING","stateVersion":{}}})", v));
      }
      sent = std::chrono::steady_clock::now();
      execd(c.environment).send_at_once(burst);
      for (std::uint64_t v = from; v <= to; ++v) {
        ASSERT_EQ(reader->read_text(), state_json(c.environment, "c1", "RUNNING", v));
      }
    }
    // From the last burst: the bound, a fifth of it for the session's look,
    // and the time the burst takes to come in.
    const auto limit = qor::testing::scaled(bound + bound / 5 + std::chrono::seconds(2));
    while (!idle.reset() && std::chrono::steady_clock::now() - sent < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(idle.reset()) << "not reset "
                              << std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - sent)
                                     .count()
                              << " ms after the states were sent";
    EXPECT_TRUE(eventually([&] { return metric(kConnections) == 1; }));
    execd(c.environment).send_state("c1", "EXITED", c.states + 1);
    EXPECT_EQ(reader->read_text(), state_json(c.environment, "c1", "EXITED", c.states + 1));
  }
}

// A state frame's JSON as a RawWatch read it (header cut off); empty for
// any other frame.
std::string frame_text(const std::string& frame) {
  if (frame.size() < 2 || static_cast<unsigned char>(frame[0]) != 0x81) return {};
  const std::size_t header = (static_cast<unsigned char>(frame[1]) & 0x7F) == 126 ? 4 : 2;
  return frame.substr(header);
}

// A client that reads slowly but steadily is not stalled, however far
// below the rate of one whole write per stall bound it reads: here about
// 4 KB a second (a TLS record of the server's, at most 4 KiB, every
// second) against writes of 60 KB and a bound of 3 s, for four
// bounds, behind more states than the kernel's buffers and its
// connection hold (so that a write of its session waits all along). It is
// neither reset nor let go, and then gets every state in order; a client
// that reads nothing beside it is reset as stalled.
TEST_F(WatchTest, AClientThatReadsSlowlyButSteadilyIsNotStalled) {
  create("env-a");
  CommandWatchOptions options;
  const auto bound = qor::testing::scaled(std::chrono::milliseconds(3000));
  options.stalled_client = bound;
  options.config.queue_capacity = 1024;  // an outbox of 8 MiB
  serve(options);
  RawWatch slow(port, pki.ca_certificate(), 4096);
  ASSERT_EQ(slow.upgrade(kKeyA).rfind("HTTP/1.1 101 ", 0), 0U);
  slow.send_frame(0x1, subscribe_frame({{"env-a", "c1"}}, true));
  ASSERT_EQ(frame_text(slow.read_frame()), kReady);
  RawWatch idle(port, pki.ca_certificate(), 4096);
  ASSERT_EQ(idle.upgrade(kKeyA).rfind("HTTP/1.1 101 ", 0), 0U);
  idle.send_frame(0x1, subscribe_frame({{"env-a", "c1"}}, true));
  ASSERT_EQ(frame_text(idle.read_frame()), kReady);
  ASSERT_TRUE(requests_are("env-a", {"subscribe c1", "subscribe c1"}));

  // Some 6 MB of states.
  constexpr std::uint64_t kStates = 100;
  const std::string large(60000, 'x');
  std::vector<std::string> burst;
  for (std::uint64_t v = 1; v <= kStates; ++v) {
    burst.push_back(
        fmt::format(R"({{"commandId":"c1","status":"{}","stateVersion":{}}})", large, v));
  }
  execd("env-a").send_at_once(burst);
  const auto& queues = *ingress->command_watch_queues();
  const auto until = std::chrono::steady_clock::now() + 4 * bound;
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_TRUE(slow.take_some(800))
        << "the slow client's connection ended; let go for its queue " << queues.let_go_queue.load()
        << ", for memory " << queues.let_go_memory.load() << ", as stalled "
        << queues.let_go_stalled.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_GT(queues.held.load(), 0U);  // its session still waits to write
  EXPECT_FALSE(slow.reset());
  EXPECT_TRUE(idle.reset());
  EXPECT_EQ(queues.let_go_queue.load(), 0U);
  EXPECT_EQ(queues.let_go_memory.load(), 0U);
  EXPECT_EQ(queues.let_go_stalled.load(), 1U);  // the idle one
  for (std::uint64_t v = 1; v <= kStates; ++v) {
    ASSERT_EQ(frame_text(slow.read_frame()), state_json("env-a", "c1", large, v));
  }
  execd("env-a").send_state("c1", "EXITED", kStates + 1);
  EXPECT_EQ(frame_text(slow.read_frame()), state_json("env-a", "c1", "EXITED", kStates + 1));
}

// A command's states that were queued before its unsubscribe are not
// written once the session has handled it, though they were in its queue
// first: here they wait behind a write to a client that reads nothing yet
// (the states of another command, more than the kernel's buffers hold),
// and the client's "unsubscribe" comes in meanwhile. It then reads every
// state of the other command and none of the one it left.
TEST_F(WatchTest, AnUnsubscribedCommandsQueuedStatesAreNotWritten) {
  create("env-a");
  CommandWatchOptions options;
  options.config.queue_capacity = 1024;  // an outbox of 8 MiB
  serve(options);
  RawWatch c(port, pki.ca_certificate(), 4096);
  ASSERT_EQ(c.upgrade(kKeyA).rfind("HTTP/1.1 101 ", 0), 0U);
  c.send_frame(0x1, subscribe_frame({{"env-a", "c1"}, {"env-a", "c2"}}, true));
  ASSERT_EQ(frame_text(c.read_frame()), kReady);
  ASSERT_TRUE(requests_are("env-a", {"subscribe c1", "subscribe c2"}));
  const auto& queues = *ingress->command_watch_queues();
  auto held = [&] { return queues.held.load(); };
  auto state = [](const char* command, const std::string& status, std::uint64_t version) {
    return fmt::format(R"({{"commandId":"{}","status":"{}","stateVersion":{}}})", command, status,
                       version);
  };
  // Some 6 MB of c2's states: the session's write waits with them in hand.
  constexpr std::uint64_t kFill = 100;
  const std::string large(60000, 'x');
  std::vector<std::string> fill;
  for (std::uint64_t v = 1; v <= kFill; ++v) fill.push_back(state("c2", large, v));
  execd("env-a").send_at_once(fill);
  ASSERT_TRUE(eventually([&] { return held() > 0; }));
  std::this_thread::sleep_for(qor::testing::scaled(std::chrono::milliseconds(300)));
  const std::uint64_t waiting = held();
  ASSERT_GT(waiting, 0U) << "the kernel took every state: the session never waited";
  // c1's states queue up behind them; then the client leaves c1.
  std::vector<std::string> left;
  for (std::uint64_t v = 1; v <= 100; ++v) left.push_back(state("c1", "RUNNING", v));
  execd("env-a").send_at_once(left);
  ASSERT_TRUE(eventually([&] { return held() >= waiting + 100 * sizeof(OutboxItem); }));
  c.send_frame(0x1, subscribe_frame({{"env-a", "c1"}}, false, "unsubscribe"));
  std::this_thread::sleep_for(qor::testing::scaled(std::chrono::milliseconds(300)));
  execd("env-a").send_state("c2", "EXITED", kFill + 1);
  std::uint64_t c2 = 0, c1 = 0;
  for (;;) {
    const std::string got = frame_text(c.read_frame());
    ASSERT_FALSE(got.empty()) << "after " << c2 << " states of c2";
    if (got.find(R"("commandId":"c1")") != std::string::npos) {
      ++c1;
      continue;
    }
    ++c2;
    if (c2 == kFill + 1) {
      EXPECT_EQ(got, state_json("env-a", "c2", "EXITED", kFill + 1));
      break;
    }
    ASSERT_EQ(got, state_json("env-a", "c2", large, c2));
  }
  EXPECT_EQ(c1, 0U);
  EXPECT_TRUE(requests_are("env-a", {"subscribe c1", "subscribe c2", "unsubscribe c1"}));
  EXPECT_TRUE(eventually([&] { return held() == 0; }));
}

// One frame as the daemon received it: its first byte (final bit and
// opcode), whether it was masked, and its payload unmasked.
struct DaemonFrame {
  std::uint8_t first = 0;
  bool masked = false;
  std::string payload;
  bool operator==(const DaemonFrame&) const = default;
  bool operator<(const DaemonFrame& o) const {
    return std::tie(first, masked, payload) < std::tie(o.first, o.masked, o.payload);
  }
};

// The frames in `bytes`, which hold whole frames only (else nullopt).
std::optional<std::vector<DaemonFrame>> daemon_frames(std::string_view bytes) {
  std::vector<DaemonFrame> out;
  std::size_t at = 0;
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  while (at < bytes.size()) {
    if (bytes.size() - at < 2) return std::nullopt;
    DaemonFrame f;
    f.first = byte(at);
    f.masked = (byte(at + 1) & 0x80) != 0;
    std::uint64_t length = byte(at + 1) & 0x7F;
    at += 2;
    const std::size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
    if (bytes.size() - at < extra) return std::nullopt;
    if (extra > 0) length = 0;
    for (std::size_t i = 0; i < extra; ++i) length = (length << 8) | byte(at++);
    std::array<std::uint8_t, 4> key{};
    if (f.masked) {
      if (bytes.size() - at < 4) return std::nullopt;
      for (auto& k : key) k = byte(at++);
    }
    if (bytes.size() - at < length) return std::nullopt;
    for (std::size_t i = 0; i < length; ++i) {
      f.payload.push_back(static_cast<char>(byte(at + i) ^ (f.masked ? key[i % 4] : 0)));
    }
    at += length;
    out.push_back(std::move(f));
  }
  return out;
}

// An unmasked frame, as the daemon sends it.
std::string daemon_frame(std::uint8_t first, std::string_view payload) {
  std::string out(1, static_cast<char>(first));
  out.push_back(static_cast<char>(payload.size()));
  return out.append(payload);
}

// The upstream link as the daemon sees it: every frame final and masked, the
// first ping empty, one subscribe request in one text frame, a Ping of the
// daemon answered with a Pong of its payload, Pongs and Binary frames of the
// daemon ignored. A Close frame of the daemon, or a frame no server may send
// (a masked one), ends the link with no Close frame in return: the daemon
// sees the stream end, and the client is closed without a code.
TEST_F(WatchTest, TheUpstreamFramesAreExactOnTheWire) {
  create("env-a");
  // One ping per link: the one at its start.
  CommandWatchOptions options;
  options.config.ping_interval = std::chrono::hours(1);
  serve(options);
  execd("env-a").set_raw_watches(true);
  const std::string kSubscribe = R"({"commandIds":["c1"],"op":"subscribe"})";
  const std::string masked_text = std::string("\x81\x82\x01\x02\x03\x04", 6) + "zz";
  const std::vector<std::pair<const char*, std::string>> ends = {
      {"close", daemon_frame(0x88, std::string("\x03\xE8", 2))},
      {"masked frame", masked_text},
  };
  for (std::size_t round = 0; round < ends.size(); ++round) {
    SCOPED_TRACE(ends[round].first);
    const std::size_t from = execd("env-a").raw_watch_bytes().size();
    auto received = [&] { return daemon_frames(execd("env-a").raw_watch_bytes().substr(from)); };
    auto c = client();
    c->send(subscribe_frame({{"env-a", "c1"}}, true));
    EXPECT_EQ(c->read_text(), kReady);
    // The request and the first ping, in either order.
    const std::vector<DaemonFrame> opening = {{0x81, true, kSubscribe}, {0x89, true, ""}};
    ASSERT_TRUE(eventually([&] {
      auto got = received();
      if (!got) return false;
      std::sort(got->begin(), got->end());
      return *got == opening;
    })) << ::testing::PrintToString(execd("env-a").raw_watch_bytes().substr(from));

    execd("env-a").send_raw(daemon_frame(0x82, "bin") + daemon_frame(0x8A, "pong") +
                            daemon_frame(0x81, R"({"commandId":"c1","status":"RUNNING"})") +
                            daemon_frame(0x89, "xyz"));
    EXPECT_EQ(c->read_text(), state_json("env-a", "c1", "RUNNING", 0));
    ASSERT_TRUE(eventually([&] {
      auto got = received();
      return got && got->size() == 3 && got->back() == DaemonFrame{0x8A, true, "xyz"};
    }));

    execd("env-a").send_raw(ends[round].second);
    Received r = c->read();
    ASSERT_EQ(r.kind, Kind::Close) << r.text << r.error;
    EXPECT_EQ(r.reason.code, websocket::close_code::none);
    EXPECT_TRUE(eventually([&] { return execd("env-a").raw_watches_ended() == round + 1; }));
    auto all = received();
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 3U);
    EXPECT_TRUE(eventually([&] { return metric(kEnvironments) == 0; }));
  }
}

// The daemon's link is read on, and its Ping answered, while no subscriber
// reads: two clients of the same command take nothing while the daemon
// sends 12,000 states with a Ping among them (far more than a client's
// queue of events, well within its outbox). The Pong goes out before
// either client reads, and then each gets every state in order: nobody is
// let go for reading late.
TEST_F(WatchTest, TheDaemonsPingIsAnsweredWhileNoSubscriberReadsAndNobodyIsLetGo) {
  create("env-a");
  CommandWatchOptions options;
  options.config.ping_interval = std::chrono::hours(1);
  serve(options);
  execd("env-a").set_raw_watches(true);
  auto a = client();
  auto b = client();
  for (auto* c : {a.get(), b.get()}) {
    c->send(subscribe_frame({{"env-a", "c1"}}, true));
    EXPECT_EQ(c->read_text(), kReady);
  }
  auto received = [&] { return daemon_frames(execd("env-a").raw_watch_bytes()); };
  auto count = [&](std::uint8_t first, std::string_view payload) {
    auto got = received();
    if (!got) return std::size_t{0};
    return static_cast<std::size_t>(std::count_if(got->begin(), got->end(), [&](const auto& f) {
      return f.first == first && (payload.empty() || f.payload == payload);
    }));
  };
  ASSERT_TRUE(eventually([&] { return count(0x81, "") == 2; }));

  constexpr std::uint64_t kHalf = 6000;
  auto states = [&](std::uint64_t from) {
    std::string out;
    for (std::uint64_t v = from; v < from + kHalf; ++v) {
      out += daemon_frame(
          0x81, fmt::format(R"({{"commandId":"c1","status":"RUNNING","stateVersion":{}}})", v));
    }
    return out;
  };
  execd("env-a").send_raw(states(1) + daemon_frame(0x89, "mid") + states(1 + kHalf));
  EXPECT_TRUE(eventually([&] { return count(0x8A, "mid") == 1; }));
  for (auto* c : {a.get(), b.get()}) {
    for (std::uint64_t v = 1; v <= 2 * kHalf; ++v) {
      ASSERT_EQ(c->read_text(), state_json("env-a", "c1", "RUNNING", v));
    }
  }
  EXPECT_EQ(metric(kReconnects), 0U);
}

}  // namespace
}  // namespace qor::ingress::watch::testing
