/*
 * Checks the table from peer identities to principals, the parsing of role names and the JSON
 * forms of SecurityMode. The table is keyed by the SHA-256 digest of the identity's bytes, so the
 * tests look entries up through Peers::digest. Peers::network() has an empty table as well; only a
 * flag, read through PeersPeer, tells it from an empty list.
 */
#include "transport/peers.hpp"

#include <gtest/gtest.h>

#include "tests/transport/peers_peer.hpp"

namespace qor::transport {
namespace {

TEST(Peers, EmptyListIsNotNetworkTrust) {
  const auto empty = Peers::make({});
  EXPECT_TRUE(empty.identities().empty());
  EXPECT_FALSE(transport::PeersPeer::is_network(empty));
  const auto net = Peers::network();
  EXPECT_TRUE(net.identities().empty());
  EXPECT_TRUE(transport::PeersPeer::is_network(net));
}

TEST(Peers, EqualIdentitiesKeepTheLastPrincipal) {
  // Three entries go in and two remain: the later "same" replaces the earlier one, so node n1 is
  // found and not the apiserver.
  const auto peers = Peers::make({{"same", Principal::apiserver()},
                                  {"other", Principal::apiserver()},
                                  {"same", Principal::node("n1")}});
  ASSERT_EQ(peers.identities().size(), 2u);
  EXPECT_EQ(peers.identities().at(Peers::digest("same")), Principal::node("n1"));
  EXPECT_EQ(peers.identities().at(Peers::digest("other")), Principal::apiserver());
}

TEST(Peers, OneByteOfDifferenceIsAnotherIdentity) {
  // The newline is hashed with the rest; identities are not trimmed.
  const auto peers =
      Peers::make({{"cert", Principal::ingress()}, {"cert\n", Principal::ingress()}});
  EXPECT_EQ(peers.identities().size(), 2u);
}

TEST(Peers, KeysAreSha256DigestsInByteOrder) {
  const auto peers = Peers::make({{"c", Principal::coordinator()},
                                  {"a", Principal::apiserver()},
                                  {"b", Principal::ingress()}});
  // SHA-256("") is well known; "abc" too.
  const auto abc = Peers::digest("abc");
  // Looking at the first and the last byte also catches a reversed or shortened digest.
  EXPECT_EQ(abc[0], 0xba);
  EXPECT_EQ(abc[31], 0xad);
  std::vector<Peers::Digest> keys;
  for (const auto& [k, v] : peers.identities()) keys.push_back(k);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  // Copies share the one table.
  const Peers copy = peers;
  // Addresses are compared, since a deep copy would have equal content too.
  EXPECT_EQ(&copy.identities(), &peers.identities());
}

TEST(Principal, RoleTable) {
  struct Case {
    std::string role;
    std::optional<Principal> expected;
  };
  // Only the first colon separates, so node:a:b names the node a:b. A node needs a name, and
  // letter case and trailing spaces count.
  const Case cases[] = {
      {"coordinator", Principal::coordinator()},
      {"apiserver", Principal::apiserver()},
      {"ingress", Principal::ingress()},
      {"node:worker-a", Principal::node("worker-a")},
      {"node:a:b", Principal::node("a:b")},
      {"node:", std::nullopt},
      {"Node:worker-a", std::nullopt},
      {"ingress ", std::nullopt},
      {"Coordinator", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Principal::from_role(c.role), c.expected) << c.role;
}

TEST(SecurityModeJson, AcceptedAndRejectedForms) {
  const auto parse = [](std::string_view text) { return json::parse<SecurityMode>(text); };
  EXPECT_EQ(parse(R"("mtls")"), SecurityMode::Mtls);
  EXPECT_EQ(parse(R"("network")"), SecurityMode::Network);
  EXPECT_EQ(parse(R"({"network": null})"), SecurityMode::Network);
  EXPECT_EQ(parse(R"({"mtls": null})"), SecurityMode::Mtls);
  // The object form takes exactly one key with null as its value; two modes at once are refused.
  for (const char* bad : {R"("MTLS")", R"("Network")", R"("tls")", "5", "null", R"({"network": 1})",
                          R"({"mtls": null, "network": null})", "[]"}) {
    EXPECT_FALSE(parse(bad).has_value()) << bad;
  }
  EXPECT_EQ(parse(R"("MTLS")").error().message(), "unknown variant, expected `mtls` or `network`");
}

}  // namespace
}  // namespace qor::transport
