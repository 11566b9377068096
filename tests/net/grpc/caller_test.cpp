// The caller identity stamped on internal requests.

#include "net/grpc/caller.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/net/grpc/metadata_values.hpp"

namespace qor::net::grpc {
namespace {

using transport::Principal;

// Copies the value out so it compares directly with the optional strings of a case; nullopt keeps
// an absent key apart from an empty value.
std::optional<std::string> value(const Metadata& md, std::string_view key) {
  const auto* found = md.get(key);
  if (found == nullptr) return std::nullopt;
  return *found;
}

TEST(Caller, StampsByPrincipal) {
  struct Case {
    std::optional<Principal> principal;
    std::optional<std::string> component;
    std::optional<std::string> node_id;
  };
  const Case cases[] = {
      {Principal::node("worker-a"), "node", "worker-a"},
      {Principal::apiserver(), "apiserver", std::nullopt},
      {Principal::coordinator(), "coordinator", std::nullopt},
      {Principal::ingress(), "ingress", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // An int serves as the channel, so the wrapper is shown to hand it through unchanged without
    // any connection.
    const auto wrapped = intercept(transport::RpcClient(std::nullopt, c.principal), 42);
    EXPECT_EQ(wrapped.channel, 42);
    Metadata md;
    md.append("x-other", "kept");
    ASSERT_TRUE(wrapped.caller.call(md).has_value());
    EXPECT_EQ(value(md, kComponentKey), c.component);
    EXPECT_EQ(value(md, kNodeIdKey), c.node_id);
    EXPECT_EQ(value(md, "x-other"), "kept");
    // The count catches stray entries that the lookups above would miss: 3 for a node, 2 for the
    // coordinator, and just x-other when there is no principal.
    EXPECT_EQ(md.size(), 1u + (c.component ? 1 : 0) + (c.node_id ? 1 : 0));
  }
}

TEST(Caller, ReplacesEarlierValues) {
  Metadata md;
  md.append("qor-component", "ingress");
  md.append("x-a", "1");
  md.append("qor-component", "node");
  md.append("qor-node-id-bin", "old");
  ASSERT_TRUE(Caller(Principal::coordinator()).call(md).has_value());
  // Both earlier component values must go, or a peer could read the caller's own "ingress" or
  // "node" beside the stamped one.
  EXPECT_EQ(get_all(md, kComponentKey), std::vector<std::string_view>{"coordinator"});
  EXPECT_EQ(value(md, kNodeIdKey), "old");  // only nodes write the id

  // A second stamp on the same metadata replaces the values of the first; the id's two-byte UTF-8
  // character passes through as raw bytes.
  ASSERT_TRUE(Caller(Principal::node("n\xc3\xa9")).call(md).has_value());
  EXPECT_EQ(get_all(md, kNodeIdKey), std::vector<std::string_view>{"n\xc3\xa9"});
  EXPECT_EQ(get_all(md, kComponentKey), std::vector<std::string_view>{"node"});
  EXPECT_EQ(md.entries().front().first, "qor-component");  // replaced in place
}

}  // namespace
}  // namespace qor::net::grpc
