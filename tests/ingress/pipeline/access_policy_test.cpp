/*
 * Checks who must authenticate for a route and how that decision is enforced. route_access reduces
 * a resolved handle to a RouteAccess, and route_auth_policy turns it into Required or Optional.
 * plaintext_refusal and authorize_route then apply the policy, first to the connection and then to
 * the caller's tenant. The first tests pin the policy table and the field mapping, and the later
 * ones follow a single port through the whole chain.
 */
#include "ingress/pipeline/access_policy.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qor::ingress::pipeline {
namespace {

using auth::AuthPolicy;
using config::AccessKind;

// Passed as the exec daemon's port. A route to it is Required even where its kind and listing
// would otherwise leave it open.
constexpr std::uint16_t kExecd = 49983;

// The owner is the same in every route. The last two parameters have one type, so swapping them
// compiles; auth_mode comes first.
RouteAccess route(AccessKind kind, std::uint16_t port, bool listed, std::uint8_t auth_mode,
                  std::uint8_t security_mode) {
  return RouteAccess{"tenant-a", kind, port, listed, auth_mode, security_mode};
}

// Direct routes are Required even when listed. Tunnels go by the security mode alone: 0 and 1 are
// Optional, 2 is Required. Port forwarding and ssh need a listed port whose auth_mode has its
// lowest bit clear: 1 is Required, while 2 & 1 is 0 and so Optional.
TEST(AccessPolicyTest, WhoMustAuthenticate) {
  struct Case {
    const char* label;
    RouteAccess route;
    AuthPolicy expected;
  };
  const std::vector<Case> cases = {
      {"direct, listed public port", route(AccessKind::Direct, 8080, true, 0, 0),
       AuthPolicy::Required},
      {"tunnel, mode 0", route(AccessKind::Tunnel, 8765, false, 0, 0), AuthPolicy::Optional},
      {"tunnel, mode 1", route(AccessKind::Tunnel, 8765, false, 0, 1), AuthPolicy::Optional},
      {"tunnel, mode 2", route(AccessKind::Tunnel, 8765, false, 0, 2), AuthPolicy::Required},
      {"port forwarding, listed public port", route(AccessKind::PortForwarding, 8080, true, 0, 0),
       AuthPolicy::Optional},
      {"port forwarding, listed protected port",
       route(AccessKind::PortForwarding, 8080, true, 1, 0), AuthPolicy::Required},
      {"port forwarding, auth mode with other bits only",
       route(AccessKind::PortForwarding, 8080, true, 2, 0), AuthPolicy::Optional},
      {"port forwarding, port not listed", route(AccessKind::PortForwarding, 9999, false, 0, 0),
       AuthPolicy::Required},
      {"ssh, port not listed", route(AccessKind::Ssh, 22, false, 0, 0), AuthPolicy::Required},
      {"ssh, listed public port", route(AccessKind::Ssh, 22, true, 0, 0), AuthPolicy::Optional},
      {"exec daemon port, even listed public",
       route(AccessKind::PortForwarding, kExecd, true, 0, 0), AuthPolicy::Required},
      {"exec daemon port through a tunnel", route(AccessKind::Tunnel, kExecd, false, 0, 0),
       AuthPolicy::Required},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(route_auth_policy(c.route, kExecd), c.expected) << c.label;
  }
  // Without environment-file access no port is the exec daemon's.
  EXPECT_EQ(route_auth_policy(route(AccessKind::Tunnel, kExecd, false, 0, 0), std::nullopt),
            AuthPolicy::Optional);
}

// auth_mode and the tunnel mode get different values, so a mix-up between them would show.
TEST(AccessPolicyTest, ReadsTheResolvedHandle) {
  routing::RouteHandle handle;
  handle.tenant_id = "tenant-a";
  handle.access_kind = AccessKind::PortForwarding;
  handle.target.target_port = 8080;
  handle.port_listed = true;
  handle.auth_mode = 1;
  handle.tunnel_security_mode = 2;
  const RouteAccess access = route_access(handle);
  EXPECT_EQ(access.tenant_id, "tenant-a");
  EXPECT_EQ(access.kind, AccessKind::PortForwarding);
  EXPECT_EQ(access.port, 8080);
  EXPECT_TRUE(access.port_listed);
  EXPECT_EQ(access.auth_mode, 1);
  EXPECT_EQ(access.security_mode, 2);
  EXPECT_EQ(route_auth_policy(access, kExecd), AuthPolicy::Required);
  // The same port once the route stops listing it: never anonymous either.
  handle.port_listed = false;
  // Clearing auth_mode as well leaves the missing listing as the only reason for Required.
  handle.auth_mode = 0;
  EXPECT_EQ(route_auth_policy(route_access(handle), kExecd), AuthPolicy::Required);
  handle.port_listed = true;
  // The tunnel mode is still 2 here, which would be Required on a tunnel but has no effect on port
  // forwarding.
  EXPECT_EQ(route_auth_policy(route_access(handle), kExecd), AuthPolicy::Optional);
}

TEST(AccessPolicyTest, AnonymousCallersNeverReachAnUnlistedPort) {
  const auto unlisted = route(AccessKind::PortForwarding, 9999, false, 0, 0);
  const auto policy = route_auth_policy(unlisted, kExecd);
  // Plaintext: refused before any lookup of credentials.
  EXPECT_EQ(plaintext_refusal(policy, false), tls_required());
  // Over TLS the connection itself is no ground for refusal, even under Required; the tenant check
  // decides.
  EXPECT_EQ(plaintext_refusal(policy, true), std::nullopt);
  // TLS without credentials: the authenticator's required policy fails with
  // missing-token; a caller that skipped it is still refused here.
  auto anonymous = authorize_route(unlisted, policy, "");
  // A value returned by authorize_route is the refusal, and an empty result lets the caller
  // through. An empty tenant stands for a caller without credentials.
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(error_response(*anonymous), plain(401, "missing bearer token"));
  // Another tenant's credential.
  auto foreign = authorize_route(unlisted, policy, "tenant-b");
  ASSERT_TRUE(foreign);
  EXPECT_EQ(error_response(*foreign), plain(403, "tenant is not authorized for this workload"));
  // The owner.
  EXPECT_FALSE(authorize_route(unlisted, policy, "tenant-a"));
}

// Optional waives the need for credentials, not the check of those that are sent: an empty tenant
// passes, a foreign one does not.
TEST(AccessPolicyTest, PublicPortsStayOpen) {
  const auto listed = route(AccessKind::PortForwarding, 8080, true, 0, 0);
  const auto policy = route_auth_policy(listed, kExecd);
  EXPECT_EQ(plaintext_refusal(policy, false), std::nullopt);
  EXPECT_FALSE(authorize_route(listed, policy, ""));
  // Credentials sent anyway are checked against the owner.
  EXPECT_TRUE(authorize_route(listed, policy, "tenant-b"));
}

}  // namespace
}  // namespace qor::ingress::pipeline
