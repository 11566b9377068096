#include "ingress/config/access_kind.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace qor::ingress::config {
namespace {

TEST(AccessKind, ParsingAndTextForm) {
  struct Case {
    const char* text;
    std::optional<AccessKind> kind;
  };
  const std::vector<Case> cases = {
      {"direct", AccessKind::Direct},
      {"Tunnel", AccessKind::Tunnel},
      {" Port_Forwarding ", AccessKind::PortForwarding},
      {"portforwarding", AccessKind::PortForwarding},
      {"PORT-FORWARDING", AccessKind::PortForwarding},
      {"SSH", AccessKind::Ssh},
      {"\xE2\x80\x83ssh\t", AccessKind::Ssh},  // Unicode white space trimmed
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"port forwarding", std::nullopt},
      {"web", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_access_kind(c.text), c.kind) << c.text;
  EXPECT_EQ(label(AccessKind::Direct), "direct");
  EXPECT_EQ(label(AccessKind::Tunnel), "tunnel");
  EXPECT_EQ(label(AccessKind::PortForwarding), "port-forwarding");
  EXPECT_EQ(label(AccessKind::Ssh), "ssh");
}

}  // namespace
}  // namespace qor::ingress::config
