// The route subscription: discovery, the route stream and the route store.

#include "../routing/routes.hpp"
#include "control/messages/all.hpp"
#include "coordinator_fixture.hpp"
#include "tests/ingress/coordinator/connection_peer.hpp"

namespace qor::ingress::coordinator::testing {
namespace {

using qor::testing::RecordedCall;
using qor::testing::Reply;
using routing::fixtures::delta;
using routing::fixtures::published;
using routing::fixtures::snapshot;

// Packs each frame into one message of a scripted stream, in list order. An empty list gives a
// stream that opens but carries nothing. The stream stays open after its last message unless the
// caller clears hold, as StreamBreakKeepsTheRoutes does.
Reply frames(std::vector<control::RouteFrame> list) {
  std::vector<std::string> bytes;
  for (const auto& f : list) bytes.push_back(proto::encode(f));
  return Reply::stream(std::move(bytes));
}

class SubscriptionTest : public CoordinatorFixture {
 protected:
  void SetUp() override {
    CoordinatorFixture::SetUp();
    build(settings());
  }
  // Counts each recorded attempt to open the stream, including those that were refused or broke
  // later.
  std::size_t streams() const { return plane.calls(kWatchPath).size(); }
};

// With nothing published, discovery has no address to use. Waiting for two interruptions rather
// than one shows that the loop goes on after a failure.
TEST_F(SubscriptionTest, NoRecordKeepsRetrying) {
  start_run();
  ASSERT_TRUE(
      eventually([&] { return CoordinatorConnectionPeer::interruptions(*connection) >= 2; }));
  EXPECT_FALSE(store->ready());
  EXPECT_FALSE(CoordinatorConnectionPeer::connected(*connection));
}

TEST_F(SubscriptionTest, FirstSnapshotMakesTheStoreReady) {
  plane.enqueue(kWatchPath, frames({}));  // a stream without frames: not ready, no timeout
  publish(7, plane.port());
  start_run();
  ASSERT_TRUE(eventually(
      [&] { return streams() >= 1 && CoordinatorConnectionPeer::connected(*connection); }));
  std::this_thread::sleep_for(1500ms);  // more than one re-discovery period
  // Connected and ready are separate states: the channel is up, but the store waits for a
  // snapshot. One stream and no interruption after the wait show that silence alone neither ends
  // nor reopens the subscription.
  EXPECT_FALSE(store->ready());
  EXPECT_EQ(streams(), 1u);
  EXPECT_EQ(CoordinatorConnectionPeer::interruptions(*connection), 0u);
  // Takes hold of the stream that is still open, so the test can push frames into it by hand.
  auto held = plane.next_stream(kWatchPath, kWait);
  ASSERT_TRUE(held);
  ASSERT_TRUE(held->push(proto::encode(snapshot(7, 1, {published("e1")}))));
  ASSERT_TRUE(eventually([&] { return store->ready(); }));
  EXPECT_TRUE(store->get("e1"));
  // The delta goes from 1 to 2 in epoch 7, so it follows on from the snapshot's 1.
  ASSERT_TRUE(held->push(proto::encode(delta(7, 1, 2, {published("e2")}))));
  ASSERT_TRUE(eventually([&] { return store->get("e2").has_value(); }));
  EXPECT_EQ(CoordinatorConnectionPeer::interruptions(*connection), 0u);
  EXPECT_EQ(plane.calls(kWatchPath)[0].find("qor-component"), "ingress");
  // A deadline would cut off a stream that is meant to stay open without limit.
  EXPECT_FALSE(plane.calls(kWatchPath)[0].timeout().has_value());
}

TEST_F(SubscriptionTest, AnAbortedRunIsNoInterruption) {
  serve_idle_stream();
  publish(7, plane.port());
  start_run();
  // The stop must meet a run that is already subscribed, not one still in discovery.
  ASSERT_TRUE(eventually(
      [&] { return streams() >= 1 && CoordinatorConnectionPeer::connected(*connection); }));
  // The drain aborts the run while it waits for the next frame.
  stop_run();
  EXPECT_EQ(CoordinatorConnectionPeer::interruptions(*connection), 0u);
}

TEST_F(SubscriptionTest, RefusedOpeningFramesAreRetried) {
  // An opening delta, then a frame of another epoch: each ends its attempt
  // before the consumer sees it; the third stream's snapshot is applied.
  plane.enqueue(kWatchPath, frames({delta(7, 0, 1, {published("e0")})}));
  plane.enqueue(kWatchPath, frames({snapshot(6, 1, {published("e0")})}));
  plane.enqueue(kWatchPath, frames({snapshot(7, 1, {published("e1")})}));
  // Published only after the three replies are queued, so the first attempt already meets the
  // script.
  publish(7, plane.port());
  start_run();
  ASSERT_TRUE(
      eventually([&] { return CoordinatorConnectionPeer::interruptions(*connection) >= 1; }));
  EXPECT_FALSE(store->ready());
  ASSERT_TRUE(eventually([&] { return store->ready(); }));
  // The first two attempts count one interruption each; the third succeeds and stays open.
  EXPECT_EQ(streams(), 3u);
  EXPECT_EQ(CoordinatorConnectionPeer::interruptions(*connection), 2u);
  EXPECT_TRUE(store->get("e1"));
  // Both refused frames carried e0, so its absence shows that neither reached the store.
  EXPECT_FALSE(store->get("e0"));
}

TEST_F(SubscriptionTest, StreamBreakKeepsTheRoutes) {
  Reply broken = frames({snapshot(7, 1, {published("e1")})});
  // Ends the stream with a failing status right after its snapshot.
  broken.hold = false;
  broken.status = qor::testing::ControlStatus{14, "going away", {}};
  plane.enqueue(kWatchPath, broken);
  // Serves the attempts after the queued reply. These streams bring no frames, so the routes
  // checked below can only come from the broken one.
  plane.set_handler(kWatchPath, [](const RecordedCall&) { return Reply::stream(); });
  publish(7, plane.port());
  start_run();
  ASSERT_TRUE(eventually([&] { return streams() >= 2; }));
  EXPECT_GE(CoordinatorConnectionPeer::interruptions(*connection), 1u);
  EXPECT_TRUE(store->ready());
  EXPECT_TRUE(store->get("e1"));
  EXPECT_TRUE(CoordinatorConnectionPeer::connected(*connection));
}

TEST_F(SubscriptionTest, EpochChangeResubscribesWithoutWarning) {
  plane.enqueue(kWatchPath, frames({snapshot(7, 1, {published("e1")})}));
  plane.set_handler(
      kWatchPath, [](const RecordedCall&) { return frames({snapshot(8, 1, {published("e2")})}); });
  publish(7, plane.port());
  start_run();
  ASSERT_TRUE(eventually([&] { return store->get("e1").has_value(); }));
  // The new record alone moves the subscription to epoch 8, whose snapshot replaces e1 with e2.
  publish(8, plane.port());
  ASSERT_TRUE(eventually([&] { return store->get("e2").has_value(); }));
  EXPECT_FALSE(store->get("e1"));
  EXPECT_EQ(streams(), 2u);
  EXPECT_EQ(CoordinatorConnectionPeer::interruptions(*connection),
            0u);  // a moved coordinator is no interruption
}

TEST_F(SubscriptionTest, ChannelKeptWhenTheStreamDoesNotOpen) {
  auto c = settings();
  c.rpc_timeout_seconds = 1;
  build(c);
  Reply slow = Reply::stream();
  // The opening takes 5 s against a limit of 1 s, so each attempt runs out of time.
  slow.delay = 5s;
  plane.set_handler(kWatchPath, [slow](const RecordedCall&) { return slow; });
  publish(7, plane.port());
  start_run();
  ASSERT_TRUE(
      eventually([&] { return CoordinatorConnectionPeer::interruptions(*connection) >= 1; }));
  EXPECT_TRUE(CoordinatorConnectionPeer::connected(*connection));
  plane.enqueue(kVerifyPath, Reply::failure(16, "no"));
  auto r = await(connection->verify(std::string(40, 'k')));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail(), "API key rejected");  // the call reached the coordinator
}

}  // namespace
}  // namespace qor::ingress::coordinator::testing
