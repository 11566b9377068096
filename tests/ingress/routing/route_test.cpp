#include "ingress/routing/route.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "testing/timeout/factor.hpp"
#include "tests/ingress/routing/route_peer.hpp"
#include "tests/ingress/routing/routes.hpp"

namespace qor::ingress::routing {
namespace {

using fixtures::running_route;

TEST(SanitizeInstanceId, AliasAndTruncationTable) {
  const std::string three_byte = "\xE2\x82\xAC";  // U+20AC, three bytes
  struct Case {
    std::string id;
    std::string alias;
  };
  const std::vector<Case> cases = {
      {"ci@a/b", "ci-at-a-b"},
      {"a_b/c.d", "a-b-c-d"},
      {"Env-42", "Env-42"},
      {"env.1", "env-1"},
      {"caf\xC3\xA9@x", "caf\xC3\xA9-at-x"},  // characters outside ASCII stay
      {std::string(300, 'x'), std::string(200, 'x')},
      {std::string(200, 'y'), std::string(200, 'y')},  // exactly 200 stays whole
      {std::string(199, 'z') + three_byte + "tail", std::string(199, 'z')},
      {std::string(198, 'z') + three_byte + "tail", std::string(198, 'z')},
      {std::string(197, 'z') + three_byte + "tail", std::string(197, 'z') + three_byte},
      {std::string(150, '@'),
       [] {
         std::string s;
         for (int i = 0; i < 50; ++i) s += "-at-";
         return s;
       }()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize_instance_id(c.id), c.alias) << c.id.substr(0, 40);
  }
}

TEST(RouteCache, FoundByIdAndAliasCountedOnce) {
  RouteCache cache;
  cache.put(running_route("env.1", "10.0.0.7"));
  ASSERT_TRUE(cache.get("env.1"));
  ASSERT_TRUE(cache.get("env-1"));
  EXPECT_EQ(cache.get("env-1")->instance_id, "env.1");
  EXPECT_EQ(cache.len(), 1u);

  // Same id again replaces the route under both texts.
  auto changed = running_route("env.1", "10.0.0.8");
  cache.put(changed);
  EXPECT_EQ(cache.get("env.1"), changed);
  EXPECT_EQ(cache.get("env-1"), changed);
  EXPECT_EQ(cache.len(), 1u);

  // An id without characters to replace registers once.
  cache.put(running_route("plain", "10.0.0.9"));
  EXPECT_EQ(cache.len(), 2u);
  auto entries = cache.entries();
  EXPECT_EQ(entries.size(), 2u);
  EXPECT_TRUE(entries.contains("env.1"));
  EXPECT_TRUE(entries.contains("plain"));
  EXPECT_FALSE(entries.contains("env-1"));  // keyed by id, never by alias

  cache.remove("env.1");
  EXPECT_FALSE(cache.get("env.1"));
  EXPECT_FALSE(cache.get("env-1"));
  EXPECT_EQ(cache.len(), 1u);
  cache.remove("not-stored");
  EXPECT_EQ(cache.len(), 1u);
}

TEST(RouteCache, ExactIdAlwaysWinsOverAnAlias) {
  for (bool alias_owner_first : {true, false}) {
    RouteCache cache;
    auto dotted = running_route("a.b", "10.0.0.1");
    auto dashed = running_route("a-b", "10.0.0.2");
    if (alias_owner_first) {
      cache.put(dotted);
      cache.put(dashed);
    } else {
      cache.put(dashed);
      cache.put(dotted);
    }
    EXPECT_EQ(cache.len(), 2u);
    EXPECT_EQ(cache.get("a-b"), dashed) << alias_owner_first;
    EXPECT_EQ(cache.get("a.b"), dotted);
    // Once the instance "a-b" is gone, its text finds the alias owner.
    cache.remove("a-b");
    EXPECT_EQ(cache.get("a-b"), dotted);
  }
}

TEST(RouteCache, AnAliasTwoInstancesShareFindsNeither) {
  RouteCache cache;
  auto dotted = running_route("a.b", "10.0.0.1");
  auto underscored = running_route("a_b", "10.0.0.2");
  cache.put(dotted);
  EXPECT_EQ(cache.get("a-b"), dotted);
  cache.put(underscored);
  EXPECT_FALSE(cache.get("a-b")) << "an ambiguous alias must not pick the last writer";
  EXPECT_EQ(cache.get("a.b"), dotted);
  EXPECT_EQ(cache.get("a_b"), underscored);
  // Updating one of them keeps the alias ambiguous.
  cache.put(running_route("a_b", "10.0.0.3"));
  EXPECT_FALSE(cache.get("a-b"));
  cache.remove("a.b");
  EXPECT_EQ(cache.get("a-b")->instance_id, "a_b");

  // Long ids that share the first 200 sanitized bytes share an alias too.
  const std::string stem(200, 'q');
  cache.put(running_route(stem + ".one", "10.0.0.4"));
  cache.put(running_route(stem + ".two", "10.0.0.5"));
  EXPECT_FALSE(cache.get(stem));
  EXPECT_EQ(cache.get(stem + ".one")->instance_id, stem + ".one");
}

TEST(RouteCache, OneInstanceNeverRemovesAnother) {
  RouteCache cache;
  auto dotted = running_route("a.b", "10.0.0.1");
  cache.put(dotted);
  // A put whose id is another instance's alias leaves that instance alone.
  cache.put(running_route("a-b", "10.0.0.2"));
  EXPECT_EQ(cache.get("a.b"), dotted);
  EXPECT_EQ(cache.len(), 2u);
  // Removing an id never removes the instance whose alias it is.
  cache.remove("a-b");
  EXPECT_EQ(cache.get("a.b"), dotted);
  EXPECT_EQ(cache.len(), 1u);
  cache.remove("a-b");  // now an alias only: still nothing removed
  EXPECT_EQ(cache.get("a.b"), dotted);
  EXPECT_EQ(cache.len(), 1u);
}

TEST(RouteCache, HandlesShareOneTableAndRoutesHandedOutStayValid) {
  RouteCache cache;
  RouteCache other = cache;
  other.put(running_route("e1", "10.0.0.1"));
  EXPECT_TRUE(cache.get("e1"));
  EXPECT_TRUE(RouteCachePeer::same_table(cache, other));
  EXPECT_FALSE(RouteCachePeer::same_table(cache, RouteCache()));

  auto held = cache.find("e1");
  cache.put(running_route("e1", "10.0.0.2"));
  cache.remove("e1");
  ASSERT_TRUE(held);
  EXPECT_EQ(held->runtime_ip, "10.0.0.1");
}

TEST(RouteCache, ConcurrentReadersNeverSeeAHalfWrittenTable) {
  // A writer flips routes between two complete versions and removes and
  // re-adds them; readers on other threads must only ever see one of the two
  // versions under the id, and the id's own route under the alias.
  RouteCache cache;
  constexpr int kIds = 64;
  auto id_of = [](int i) { return "env." + std::to_string(i); };
  for (int i = 0; i < kIds; ++i) cache.put(running_route(id_of(i), "10.0.0.1"));
  std::atomic<bool> stop{false};
  std::atomic<long> bad{0}, reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&, r] {
      int i = r;
      while (!stop.load(std::memory_order_relaxed)) {
        i = (i + 7) % kIds;
        auto by_alias = cache.find("env-" + std::to_string(i));
        if (by_alias &&
            (by_alias->instance_id != id_of(i) ||
             (by_alias->runtime_ip != "10.0.0.1" && by_alias->runtime_ip != "10.0.0.2"))) {
          ++bad;
        }
        ++reads;
      }
    });
  }
  // At least 2000 rounds, and on until the readers have read under them
  // (bounded, for a loaded machine).
  const auto give_up =
      std::chrono::steady_clock::now() + qor::testing::scaled(std::chrono::seconds(20));
  for (int round = 0;
       round < 2000 || (reads.load() < 5000 && std::chrono::steady_clock::now() < give_up);
       ++round) {
    const int i = round % kIds;
    cache.put(running_route(id_of(i), round % 2 ? "10.0.0.2" : "10.0.0.1"));
    if (round % 5 == 0) {
      cache.remove(id_of(i));
      cache.put(running_route(id_of(i), "10.0.0.1"));
    }
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(cache.len(), static_cast<std::size_t>(kIds));
}

TEST(RouteInfo, ConnectTargetTable) {
  struct Case {
    std::string runtime_id;
    std::string runtime_ip;
    std::string relay;
    std::uint16_t port;
    std::optional<std::string> ip;  // nullopt: no target
  };
  const std::vector<Case> cases = {
      {"e1-1", "10.0.0.7", "relay:7000", 8080, "10.0.0.7"},
      {"e1-1", "10.0.0.7", "relay:7000", 0, std::nullopt},
      {"e1-1", "::1", "relay:7000", 8080, "::1"},
      {"e1-1", "[::1]", "relay:7000", 8080, std::nullopt},
      {"e1-1", "10.0.0.7:80", "relay:7000", 8080, std::nullopt},
      {"e1-1", "", "relay:7000", 8080, std::nullopt},
      {"", "10.0.0.7", "relay:7000", 8080, std::nullopt},
      {"e1-1", "10.0.0.7", "", 8080, "10.0.0.7"},  // the relay is the resolver's concern
  };
  for (const auto& c : cases) {
    auto route = running_route("e1", c.runtime_ip);
    route.runtime_id = c.runtime_id;
    route.relay_address = c.relay;
    auto target = route.connect_target(c.port, "req-1");
    ASSERT_EQ(target.has_value(), c.ip.has_value()) << c.runtime_ip << " port " << c.port;
    if (!target) continue;
    EXPECT_EQ(target->instance_id, "e1");
    EXPECT_EQ(target->workload_id, c.runtime_id);
    EXPECT_EQ(target->request_id, "req-1");
    EXPECT_EQ(target->target_port, c.port);
    EXPECT_EQ(target->target_ip.to_string(), *c.ip);
    EXPECT_EQ(target->target_ip.family,
              c.ip->find(':') == std::string::npos ? IpAddress::Family::V4 : IpAddress::Family::V6);
  }
}

TEST(RouteInfo, PortForwardAuthModeAndOrderSensitiveEquality) {
  auto route = running_route("e1", "10.0.0.1");
  route.tunnel_security_mode = 2;
  route.port_forward_security_mode = 2;
  route.forwarded_ports = {{8080, 1}, {8080, 0}, {9090, 0}};
  EXPECT_EQ(route.port_forward_auth_mode(8080), 1);  // the first entry wins
  EXPECT_EQ(route.port_forward_auth_mode(9090), 0);
  EXPECT_EQ(route.port_forward_auth_mode(7000), 0);  // unlisted, whatever the modes

  auto reordered = route;
  reordered.forwarded_ports = {{8080, 0}, {8080, 1}, {9090, 0}};
  EXPECT_NE(route, reordered);
  auto copy = route;
  EXPECT_EQ(route, copy);
}

}  // namespace
}  // namespace qor::ingress::routing
