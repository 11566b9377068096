// The trusted-peer table: what it keeps does not depend on the order of its
// input, and its keys are the standard SHA-256 digests in unsigned byte order.

#include "transport/peers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "tests/transport/peers_peer.hpp"

namespace qor::transport {
namespace {

// Builds peer tables from pairs of identity bytes and principal, then looks at the digest-keyed
// map that identities() returns. Lookups go through Peers::digest, the same function whose output
// is first compared with known hexadecimal text. Each table is made in one call and only read
// afterwards.
std::string hex(const Peers::Digest& d) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : d) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Known answers are needed because the other tests only use digests that Peers::digest made
// itself, and would pass with a different hash.
TEST(PeerTable, DigestsAreStandardSha256) {
  EXPECT_EQ(hex(Peers::digest("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex(Peers::digest("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(PeerTable, KeysFollowUnsignedByteOrderWhateverTheInputOrder) {
  std::vector<std::pair<std::string, Principal>> pairs;
  for (int i = 0; i < 32; ++i)
    pairs.emplace_back("identity-" + std::to_string(i), Principal::node(std::to_string(i)));
  auto reversed = pairs;
  std::reverse(reversed.begin(), reversed.end());
  const auto forward = Peers::make(pairs);
  const auto backward = Peers::make(reversed);
  EXPECT_EQ(forward.identities(), backward.identities());
  // The exact count shows that no identity was lost or merged.
  ASSERT_EQ(forward.identities().size(), 32u);

  std::vector<Peers::Digest> keys;
  for (const auto& [k, v] : forward.identities()) keys.push_back(k);
  // 32 random digests all but surely include first bytes above and below 0x80.
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end(), [](const auto& a, const auto& b) {
    // memcmp compares bytes as unsigned values. With signed bytes, 0x80 would sort before 0x7f and
    // the order would differ.
    return std::memcmp(a.data(), b.data(), a.size()) < 0;
  }));
  for (const auto& [bytes, principal] : pairs)
    EXPECT_EQ(forward.identities().at(Peers::digest(bytes)), principal);
}

// "cert" appears three times, with another identity after the first. It must end up as one entry
// holding node n2, the last one given, which leaves two entries in total.
TEST(PeerTable, ARunOfEqualIdentitiesKeepsItsLastPrincipal) {
  const auto peers = Peers::make({{"cert", Principal::coordinator()},
                                  {"other", Principal::node("n1")},
                                  {"cert", Principal::apiserver()},
                                  {"cert", Principal::node("n2")}});
  ASSERT_EQ(peers.identities().size(), 2u);
  EXPECT_EQ(peers.identities().at(Peers::digest("cert")), Principal::node("n2"));
  EXPECT_FALSE(transport::PeersPeer::is_network(peers));
}

}  // namespace
}  // namespace qor::transport
