/*
 * Checks how RouteConsumer turns full and delta route frames into RouteStore contents, and which
 * frames it refuses. Each frame goes through apply, which yields success or an error text; the
 * tests then look at the store, the consumer's mirror, its cursor (epoch and revision, read
 * through the peer) and the events a subscriber receives. An accepted frame moves the cursor that
 * the next frame is checked against, so the steps inside a test depend on their order. A refused
 * frame leaves the cursor alone, which is why several refusals in a row can use the same base. The
 * last tests cover the mode conversion and compare the resolver's security with port_security.
 */
#include "ingress/routing/route_consumer.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ingress/routing/resolver.hpp"
#include "tests/ingress/routing/route_consumer_peer.hpp"
#include "tests/ingress/routing/routes.hpp"

namespace qor::ingress::routing {
namespace {

using fixtures::delta;
using fixtures::published;
using fixtures::snapshot;

// These texts are compared in full, so rewording an error message in the consumer fails the tests
// that expect it.
constexpr const char* kMismatch = "route cursor mismatch; full synchronization required";
constexpr const char* kInvalidFull = "invalid full route frame";
constexpr const char* kInvalidRoute = "invalid published route";
constexpr const char* kRegressed = "route execution version regressed";
constexpr const char* kBadMode = "invalid data-plane security mode";
constexpr const char* kBadPort = "invalid forwarded port";
constexpr const char* kConflictingDelta = "conflicting route delta";
constexpr const char* kConflictingSnapshot = "conflicting route snapshot at the same cursor";

// Casts without a range check, so tests can put numbers such as 3 or -1 into a frame and see them
// refused.
control::DataPlaneSecurityMode mode(int n) {
  return static_cast<control::DataPlaneSecurityMode>(n);
}

// Members are initialized in declaration order: store must come first because both the consumer
// and the subscription use it. Subscribing here, before a test applies its first frame, means the
// events of that frame are counted too.
class RouteConsumerTest : public ::testing::Test {
 protected:
  std::shared_ptr<RouteStore> store = std::make_shared<RouteStore>();
  RouteConsumer consumer{store};
  RouteChanges changes = store->subscribe();

  // Folds both outcomes into one string, so a table can list "accepted" beside the error texts.
  // The frame is really applied: on success the store and cursor have moved.
  std::string refusal(control::RouteFrame frame) {
    auto r = consumer.apply(std::move(frame));
    return r ? std::string("accepted") : r.error();
  }
  // A failed ASSERT returns only from this helper, not from the calling test, which carries on
  // with the state it has.
  void accept(control::RouteFrame frame) {
    auto r = consumer.apply(std::move(frame));
    ASSERT_TRUE(r) << r.error();
  }
  // Drains the subscription, so a call counts just the events since the previous call. Calling it
  // and ignoring the result discards what setup produced.
  std::size_t events() {
    std::size_t n = 0;
    while (changes.try_recv()) ++n;
    return n;
  }
};

TEST_F(RouteConsumerTest, CursorChecks) {
  // Nothing applied yet: a delta cannot continue anything.
  EXPECT_EQ(refusal(delta(1, 0, 1, {})), kMismatch);
  // Epoch 0 is refused even though there is no cursor yet to compare it with.
  EXPECT_EQ(refusal(snapshot(0, 1, {})), kMismatch);  // epoch 0
  accept(snapshot(5, 10, {published("e1")}));
  EXPECT_EQ(RouteConsumerPeer::cursor(consumer), (RouteConsumer::Cursor{5, 10}));

  struct Case {
    const char* what;
    control::RouteFrame frame;
    const char* expected;
  };
  // Revision 11 would advance the cursor {5, 10}, so the base revision, or the deletion in the
  // next frame, is the only reason left to refuse these snapshots.
  auto full_with_base = snapshot(5, 11, {});
  full_with_base.base_revision = 3;
  auto full_with_delete = snapshot(5, 11, {});
  full_with_delete.deleted = {"e1"};
  // The delta arguments are epoch, base revision and new revision. Against cursor {5, 10},
  // delta(5, 9, 11) fails because base 9 is not 10, and delta(5, 10, 10) has the right base but
  // does not get past it.
  std::vector<Case> cases = {
      {"epoch 0 delta", delta(0, 10, 11, {}), kMismatch},
      {"snapshot from an older epoch", snapshot(4, 99, {}), kMismatch},
      {"snapshot below the cursor", snapshot(5, 9, {}), kMismatch},
      {"snapshot with a base revision", full_with_base, kInvalidFull},
      {"snapshot listing a deletion", full_with_delete, kInvalidFull},
      {"delta from another epoch", delta(6, 10, 11, {}), kMismatch},
      {"delta not continuing the cursor", delta(5, 9, 11, {}), kMismatch},
      {"delta that does not advance", delta(5, 10, 10, {}), kMismatch},
  };
  for (auto& c : cases) EXPECT_EQ(refusal(std::move(c.frame)), c.expected) << c.what;
  EXPECT_EQ(RouteConsumerPeer::cursor(consumer), (RouteConsumer::Cursor{5, 10}));

  // A snapshot at exactly the cursor passes; so does a newer epoch with a
  // lower revision.
  accept(snapshot(5, 10, {published("e1")}));
  // Epoch is compared before revision, so {6, 2} follows {5, 10}. The snapshot replaces the whole
  // table, which is why e1 is gone below.
  accept(snapshot(6, 2, {published("e2")}));
  EXPECT_EQ(RouteConsumerPeer::cursor(consumer), (RouteConsumer::Cursor{6, 2}));
  EXPECT_FALSE(store->get("e1"));
  EXPECT_TRUE(store->get("e2"));
  // An empty delta moves only the cursor and the revision.
  accept(delta(6, 2, 3, {}));
  EXPECT_EQ(RouteConsumerPeer::cursor(consumer), (RouteConsumer::Cursor{6, 3}));
  EXPECT_EQ(store->revision(), 3u);
  EXPECT_TRUE(store->get("e2"));
}

// Each row breaks one aspect of an otherwise valid route and sends it alone in a snapshot.
// Accepted rows leave e1 in the table, and later rows reuse its default version, which does not
// count as a regression. The rows with generation 0 or revision 0 expect the route error, so
// validation comes before the version comparison.
TEST_F(RouteConsumerTest, RouteValidationTable) {
  struct Case {
    const char* what;
    std::function<void(control::PublishedRoute&)> edit;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"valid", [](auto&) {}, "accepted"},
      {"empty environment id", [](auto& p) { p.environment_id.clear(); }, kInvalidRoute},
      {"empty tenant", [](auto& p) { p.tenant_id.clear(); }, kInvalidRoute},
      {"generation 0", [](auto& p) { p.generation = 0; }, kInvalidRoute},
      {"environment revision 0", [](auto& p) { p.environment_revision = 0; }, kInvalidRoute},
      {"runtime of another generation", [](auto& p) { p.runtime_id = "e1-2"; }, kInvalidRoute},
      {"runtime with a retry suffix", [](auto& p) { p.runtime_id = "e1-1-r3"; }, "accepted"},
      {"runtime IP not an address", [](auto& p) { p.runtime_ip = "node-7"; }, kInvalidRoute},
      {"runtime IP with a port", [](auto& p) { p.runtime_ip = "10.0.0.1:80"; }, kInvalidRoute},
      {"runtime IPv6", [](auto& p) { p.runtime_ip = "fd00::7"; }, "accepted"},
      {"relay without a port", [](auto& p) { p.relay_address = "relay.local"; }, kInvalidRoute},
      {"relay with an empty port", [](auto& p) { p.relay_address = "relay.local:"; },
       kInvalidRoute},
      {"relay port too large", [](auto& p) { p.relay_address = "relay.local:65536"; },
       kInvalidRoute},
      {"relay with user information", [](auto& p) { p.relay_address = "u@relay.local:7000"; },
       kInvalidRoute},
      {"relay with a path", [](auto& p) { p.relay_address = "relay.local:7000/x"; }, kInvalidRoute},
      {"relay with a query", [](auto& p) { p.relay_address = "relay.local:7000?x"; },
       kInvalidRoute},
      {"relay IPv6 in brackets", [](auto& p) { p.relay_address = "[fd00::1]:7000"; }, "accepted"},
      {"relay IPv6 without brackets", [](auto& p) { p.relay_address = "fd00::1:7000"; },
       kInvalidRoute},
      {"tunnel mode 3", [](auto& p) { p.tunnel_security_mode = mode(3); }, kBadMode},
      {"port-forward mode -1", [](auto& p) { p.port_forward_security_mode = mode(-1); }, kBadMode},
      {"forwarded port 0",
       [](auto& p) {
         // The valid 8080 comes first: one bad entry is enough to refuse the route, wherever it
         // stands in the list.
         p.forwarded_ports = {8080, 0};
       },
       kBadPort},
      {"forwarded port 70000", [](auto& p) { p.forwarded_ports = {70000}; }, kBadPort},
      // First failure wins: a bad route beats a bad mode, a bad mode a bad port.
      {"bad IP and bad mode",
       [](auto& p) {
         p.runtime_ip = "x";
         p.tunnel_security_mode = mode(7);
       },
       kInvalidRoute},
      {"bad mode and bad port",
       [](auto& p) {
         p.port_forward_security_mode = mode(9);
         p.forwarded_ports = {0};
       },
       kBadMode},
  };
  // A fresh epoch per row keeps the snapshot ahead of the cursor whether or not earlier rows were
  // accepted, so the cursor check never hides the result under test.
  std::uint64_t epoch = 1;
  for (const auto& c : cases) {
    auto route = published("e1");
    c.edit(route);
    EXPECT_EQ(refusal(snapshot(epoch++, 1, {route})), c.expected) << c.what;
  }
  // Two upserts of one environment in one frame.
  EXPECT_EQ(refusal(snapshot(epoch++, 1, {published("e1"), published("e1")})), kInvalidRoute);
}

// The version is the pair of generation and environment revision, compared in that order. From (4,
// 5), (3, 9) is older despite its higher revision, (4, 4) is older within the generation, and (5,
// 1) is newer despite its lower revision.
TEST_F(RouteConsumerTest, ExecutionVersionNeverRegresses) {
  accept(snapshot(1, 1, {published("e1", 4, 5)}));
  EXPECT_EQ(refusal(delta(1, 1, 2, {published("e1", 3, 9)})), kRegressed);
  EXPECT_EQ(refusal(delta(1, 1, 2, {published("e1", 4, 4)})), kRegressed);
  EXPECT_EQ(refusal(snapshot(2, 1, {published("e1", 3, 9)})), kRegressed);  // snapshots too
  accept(delta(1, 1, 2, {published("e1", 4, 5)}));                          // same pair again
  accept(delta(1, 2, 3, {published("e1", 5, 1)}));                          // newer generation
  EXPECT_EQ(store->get("e1")->runtime_id, "e1-5");
}

TEST_F(RouteConsumerTest, DeletionChecks) {
  accept(snapshot(1, 1, {published("e1"), published("e2")}));
  // The three refusals are an id both upserted and deleted, an id deleted twice, and an empty id.
  // Deleting an id the table does not hold is no conflict, as the accepted delta after them shows.
  EXPECT_EQ(refusal(delta(1, 1, 2, {published("e1")}, {"e1"})), kConflictingDelta);
  EXPECT_EQ(refusal(delta(1, 1, 2, {}, {"e2", "e2"})), kConflictingDelta);
  EXPECT_EQ(refusal(delta(1, 1, 2, {}, {""})), kConflictingDelta);
  accept(delta(1, 1, 2, {}, {"e2", "never-known"}));
  EXPECT_FALSE(store->get("e2"));
  EXPECT_TRUE(store->get("e1"));
  EXPECT_EQ(consumer.mirror().size(), 1u);
}

TEST_F(RouteConsumerTest, RefusedFrameLeavesStoreMirrorAndCursorUnchanged) {
  auto e1 = published("e1");
  e1.forwarded_ports = {8080};
  accept(snapshot(3, 7, {e1, published("e2")}));
  accept(delta(3, 7, 8, {published("e3")}));
  // Drops the events of the two setup frames, so the zero counts in the loop speak only for the
  // refused frames.
  events();
  const auto entries = store->snapshot().entries();
  const auto mirror = consumer.mirror();
  // Plain auto copies the cursor although the peer returns a reference. Binding a reference here
  // would compare the cursor with itself and the check could not fail.
  const auto cursor = routing::RouteConsumerPeer::cursor(consumer);
  const auto revision = store->revision();
  const auto applied_ms = store->last_applied_ms();
  // Lets the millisecond clock move on, so a refused frame that wrongly updated the applied time
  // would show a different value.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));

  // Each refused frame holds valid changes before its failing part.
  auto bad_port = published("e9");
  bad_port.forwarded_ports = {0};
  auto bad_mode = published("e9");
  bad_mode.tunnel_security_mode = mode(5);
  const std::vector<control::RouteFrame> refused = {
      delta(3, 8, 9, {published("e4"), bad_port}),
      delta(3, 8, 9, {published("e4"), bad_mode}, {"e1"}),
      delta(3, 8, 9, {published("e4")}, {"e2", "e2"}),
      delta(3, 8, 9, {published("e2", 1, 2), published("e1", 0, 1)}),
      snapshot(3, 9, {published("e5"), published("e5")}),
      snapshot(3, 8, {published("e5")}),  // same cursor, other content
      delta(3, 7, 9, {published("e4")}),  // stale base
  };
  // State is compared after each frame, not once at the end, so a failure points at the frame that
  // leaked a change. Only the refusal matters here; the exact texts are checked in other tests.
  for (const auto& frame : refused) {
    EXPECT_NE(refusal(frame), "accepted");
    EXPECT_EQ(store->snapshot().entries(), entries);
    EXPECT_EQ(consumer.mirror(), mirror);
    EXPECT_EQ(routing::RouteConsumerPeer::cursor(consumer), cursor);
    EXPECT_EQ(store->revision(), revision);
    EXPECT_EQ(store->last_applied_ms(), applied_ms);
    EXPECT_EQ(events(), 0u);
  }
  // The stream continues from the same cursor afterwards.
  accept(delta(3, 8, 9, {published("e4")}));
  // Four routes are e1 and e2 from the snapshot, e3 from the setup delta and e4 from the last one.
  EXPECT_EQ(store->route_count(), 4u);
}

TEST_F(RouteConsumerTest, SnapshotsAtTheSameCursor) {
  accept(snapshot(2, 4, {published("e1"), published("e2")}));
  EXPECT_TRUE(store->ready());
  EXPECT_EQ(events(), 2u);
  const auto first_ms = store->last_applied_ms();
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  // Identical content at the same cursor: success, nothing broadcast.
  accept(snapshot(2, 4, {published("e2"), published("e1")}));
  // The routes arrived in the opposite order, so content is compared regardless of order. The
  // applied time still advances, and the sleep above makes that visible.
  EXPECT_EQ(events(), 0u);
  EXPECT_GT(store->last_applied_ms(), first_ms);
  // Different content at the same cursor is a conflict.
  auto moved = published("e1");
  // Only the address changes while the version pair stays the same, so the version check passes
  // and the content comparison has to catch it.
  moved.runtime_ip = "10.0.0.99";
  EXPECT_EQ(refusal(snapshot(2, 4, {moved, published("e2")})), kConflictingSnapshot);
  // An empty snapshot at a newer cursor empties the table: one removal each.
  accept(snapshot(2, 5, {}));
  // The refused snapshot broadcast nothing, so both events are the removals of e1 and e2. The
  // store stays ready with an empty table.
  EXPECT_EQ(events(), 2u);
  EXPECT_EQ(store->route_count(), 0u);
  EXPECT_TRUE(consumer.mirror().empty());
  EXPECT_TRUE(store->ready());
}

TEST_F(RouteConsumerTest, PublishedRouteBecomesARunningRoute) {
  auto p = published("env.a", 3, 8);
  p.runtime_ip = "fd00::9";
  p.relay_address = "[fd00::1]:7443";
  p.tunnel_security_mode = mode(1);
  p.port_forward_security_mode = mode(2);
  p.forwarded_ports = {8080, 9000, 8080};
  accept(snapshot(1, 1, {p}));
  // The lookup key has a hyphen where the environment id has a dot, while instance_id keeps the id
  // as published.
  auto route = store->get("env-a");
  ASSERT_TRUE(route);
  EXPECT_EQ(route->instance_id, "env.a");
  EXPECT_EQ(route->tenant_id, "t1");
  EXPECT_EQ(route->runtime_id, "env.a-3");
  EXPECT_EQ(route->relay_address, "[fd00::1]:7443");
  EXPECT_EQ(route->runtime_ip, "fd00::9");
  EXPECT_EQ(route->code, 3);
  EXPECT_EQ(route->msg, "");
  EXPECT_EQ(route->err_code, 0);
  EXPECT_EQ(route->exit_code, 0);
  EXPECT_EQ(route->kind, 0);
  EXPECT_EQ(route->tunnel_security_mode, 1);
  EXPECT_EQ(route->port_forward_security_mode, 2);
  // Order and the repeated 8080 are kept. The second number is 1 under port-forward mode 2 and 0
  // under modes 0 and 1, as the loop below shows.
  EXPECT_EQ(route->forwarded_ports, (std::vector<ForwardedPort>{{8080, 1}, {9000, 1}, {8080, 1}}));
  for (int pf : {0, 1}) {
    auto q = p;
    q.port_forward_security_mode = mode(pf);
    EXPECT_EQ(route_info(q).forwarded_ports,
              (std::vector<ForwardedPort>{{8080, 0}, {9000, 0}, {8080, 0}}));
  }
}

TEST(SecurityMode, PublishedNumbers) {
  for (int n : {0, 1, 2}) EXPECT_EQ(security_mode(n), static_cast<std::uint8_t>(n));
  // 1 << 20 has a zero low byte, so narrowing to eight bits before the range check would wrongly
  // accept it as mode 0.
  for (int n : {-1, 3, 255, 1 << 20}) {
    ASSERT_FALSE(security_mode(n)) << n;
    EXPECT_EQ(security_mode(n).error(), kBadMode);
  }
}

TEST(SecurityMode, TableAndDescriptionReadModesTheSameWay) {
  // For every pair of published modes, including 0, and for a listed and an
  // unlisted port, the security a handle resolved from the table carries
  // equals what port_security gives for the same numbers (the reading an
  // environment described by the coordinator gets).
  for (int tunnel : {0, 1, 2}) {
    for (int pf : {0, 1, 2}) {
      auto p = published("e1");
      p.tunnel_security_mode = mode(tunnel);
      p.port_forward_security_mode = mode(pf);
      p.forwarded_ports = {8080};
      // A new store and consumer for each mode pair let the same epoch, revision and route version
      // be applied again with different modes.
      auto store = std::make_shared<RouteStore>();
      RouteConsumer consumer(store);
      ASSERT_TRUE(consumer.apply(snapshot(1, 1, {p})));
      IngressRouteResolver resolver(store);
      for (std::uint16_t port : {std::uint16_t{8080}, std::uint16_t{9090}}) {
        std::string request_id = "r";
        auto handle = resolver.resolve_now("e1", port, AccessKind::PortForwarding, request_id);
        // Both levels are tested before the handle is dereferenced: the call must succeed and must
        // also have found a route.
        ASSERT_TRUE(handle && *handle);
        auto described = port_security(tunnel, pf, p.forwarded_ports, port);
        ASSERT_TRUE(described);
        // The extra parentheses keep the comma inside the braces from splitting the macro's
        // arguments.
        EXPECT_EQ((PortSecurity{(*handle)->tunnel_security_mode, (*handle)->auth_mode}), *described)
            << "tunnel " << tunnel << " port-forward " << pf << " port " << port;
      }
    }
  }
  EXPECT_EQ(port_security(0, 0, std::vector<std::uint32_t>{8080}, 8080),
            (PortSecurity{0, 0}));  // mode 0 is "none", not "unspecified"
  EXPECT_EQ(port_security(2, 2, std::vector<std::uint32_t>{8080}, 8080), (PortSecurity{2, 1}));
  // An out-of-range mode is an error in either position, even when no port is listed.
  EXPECT_EQ(port_security(3, 0, {}, 8080).error(), kBadMode);
  EXPECT_EQ(port_security(0, 3, {}, 8080).error(), kBadMode);
}

}  // namespace
}  // namespace qor::ingress::routing
