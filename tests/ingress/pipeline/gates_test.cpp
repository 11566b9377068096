/*
 * Checks the gates that decide whether a request may go on: authentication for command watches and
 * managed calls, and authorization for environment ports. A fake verifier maps fixed tokens to
 * outcomes and counts its calls, so tests can also tell whether a refusal came before or after
 * verification. The gates are coroutines, and the run helper drives each to its end so that a test
 * reads its result like that of a plain call. Authentication and access gates return an identity
 * or tenant, or else the reply to send. authorize_handle instead returns a reply only on refusal
 * and otherwise updates the handle.
 */
#include "ingress/pipeline/gates.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <string>
#include <vector>

#include "tests/ingress/pipeline/request.hpp"

namespace qor::ingress::pipeline {
namespace {

using auth::AuthenticatedIdentity;
using auth::AuthError;
using auth::AuthResult;
using config::AccessKind;
using testing::get;

// Knows two tenants' keys; "down" stands for an unreachable coordinator.
class TwoTenantVerifier : public auth::CredentialVerifier {
 public:
  std::string describe() const override { return "two-tenant verifier"; }
  boost::asio::awaitable<AuthResult> verify(std::string token) override {
    // Counted before the token is looked at, so rejected tokens count as well.
    ++calls;
    // Rejection is the starting point; only the tokens listed below change it.
    AuthResult result = std::unexpected(AuthError::invalid_token("API key rejected"));
    if (token == "key-a") result = AuthenticatedIdentity{"tenant-a", std::nullopt};
    if (token == "key-b") result = AuthenticatedIdentity{"tenant-b", std::nullopt};
    if (token == "key-no-tenant") result = AuthenticatedIdentity{"", std::nullopt};
    if (token == "down")
      result = std::unexpected(AuthError::iam_unavailable("Coordinator deadline"));
    co_return result;
  }
  std::atomic<int> calls{0};
};

// Spawns the coroutine on a context of its own and runs that until no work is left, so the future
// is ready when get() is called; an exception from the coroutine is rethrown there. Callers pass
// temporaries such as get("/w") by nesting the gate call inside run(...): they live until the
// whole expression ends, and by then the coroutine has finished.
template <class T>
T run(boost::asio::awaitable<T> op) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
  io.run();
  return future.get();
}

class GatesTest : public ::testing::Test {
 protected:
  // Must stay declared above the authenticator, which is built from it; members are initialised in
  // the order of declaration.
  std::shared_ptr<TwoTenantVerifier> verifier_ = std::make_shared<TwoTenantVerifier>();
  auth::IngressAuthenticator authenticator_ = auth::IngressAuthenticator::with_verifier(verifier_);
};

TEST_F(GatesTest, CommandWatchCountsAuthFailures) {
  CommandWatchMetrics metrics;
  auto missing = run(authenticate_command_watch(authenticator_, get("/w"), nullptr, metrics));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), plain(401, "missing bearer token"));
  auto down = run(authenticate_command_watch(authenticator_, get("/w", {{"x-auth", "down"}}),
                                             nullptr, metrics));
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error(), plain(503, "IAM service is unavailable: Coordinator deadline"));
  // Slot 4 counts authentication failures. The missing credential and the unreachable coordinator
  // both add one, although the first is answered with 401 and the second with 503.
  EXPECT_EQ(metrics.snapshot()[4], 2U);
  auto ok = run(authenticate_command_watch(
      authenticator_, get("/w", {{"authorization", "Bearer key-a"}}), nullptr, metrics));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->tenant_id, "tenant-a");
  // Still 2: a successful authentication leaves the failure count alone.
  EXPECT_EQ(metrics.snapshot()[4], 2U);
  // An attached anonymous identity is refused like a missing credential.
  const AuthenticatedIdentity anonymous;
  EXPECT_FALSE(run(authenticate_command_watch(authenticator_, get("/w"), &anonymous, metrics)));
}

TEST_F(GatesTest, ManagedGateNeedsATenant) {
  auto missing = run(authenticate_managed(authenticator_, get("/agent/http"), nullptr));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), response_text(401, "missing bearer token"));
  // Two headers with different tokens are refused with 400 rather than one being preferred, even
  // though either key would be valid alone.
  auto ambiguous = run(authenticate_managed(
      authenticator_, get("/agent/http", {{"authorization", "Bearer key-a"}, {"x-auth", "key-b"}}),
      nullptr));
  ASSERT_FALSE(ambiguous);
  EXPECT_EQ(ambiguous.error(),
            response_text(
                400, "ambiguous credentials: Authorization and X-Auth contain different tokens"));
  auto ok =
      run(authenticate_managed(authenticator_, get("/agent/http", {{"x-auth", "key-b"}}), nullptr));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->tenant_id, "tenant-b");
  // A verified identity without a tenant is no tenant's caller.
  for (const auto& header : std::vector<std::pair<std::string, std::string>>{
           {"x-auth", "key-no-tenant"}, {"authorization", "Bearer key-no-tenant"}}) {
    auto tenantless =
        run(authenticate_managed(authenticator_, get("/agent/http", {header}), nullptr));
    ASSERT_FALSE(tenantless) << header.first;
    EXPECT_EQ(tenantless.error(), response_text(401, "tenant authentication required"))
        << header.first;
  }
}

// The expected value is either the caller's tenant or the refusal. An empty tenant string means
// that the access was granted anonymously.
struct AccessCase {
  const char* label;
  RouteAccess route;
  std::vector<std::pair<std::string, std::string>> headers;
  bool tls;
  std::expected<std::string, Reply> expected;
  int verifier_calls;
};

TEST_F(GatesTest, AccessToEnvironmentPorts) {
  constexpr std::uint16_t kExecd = 49983;
  // After the port come whether it is listed and its auth mode. An unlisted port is for its owner
  // only, even with mode 0.
  const RouteAccess unlisted{"tenant-a", AccessKind::PortForwarding, 9999, false, 0, 0};
  const RouteAccess public_port{"tenant-a", AccessKind::PortForwarding, 8080, true, 0, 0};
  const RouteAccess protected_port{"tenant-a", AccessKind::PortForwarding, 8080, true, 1, 0};
  // Listed with mode 0 like the public port, yet treated as owner-only, because its number equals
  // the exec daemon port passed to the gate.
  const RouteAccess execd{"tenant-a", AccessKind::PortForwarding, kExecd, true, 0, 0};
  // Not listed either, but for a tunnel mode 0 is enough to admit an anonymous caller.
  const RouteAccess open_tunnel{"tenant-a", AccessKind::Tunnel, 8765, false, 0, 0};
  const auto own = std::vector<std::pair<std::string, std::string>>{{"x-auth", "key-a"}};
  const auto foreign = std::vector<std::pair<std::string, std::string>>{{"x-auth", "key-b"}};
  const Reply tls_426 = tls_required();
  const Reply missing = plain(401, "missing bearer token");
  const Reply not_owner = plain(403, "tenant is not authorized for this workload");
  // Where a credential is required, plaintext is answered with the TLS reply before any
  // verification, hence 0 calls. A public port needs no credential, but one that is sent is still
  // checked: another tenant's key is refused there, while no key at all is let in.
  const std::vector<AccessCase> cases = {
      {"unlisted port, anonymous, TLS", unlisted, {}, true, std::unexpected(missing), 0},
      {"unlisted port, plaintext", unlisted, {}, false, std::unexpected(tls_426), 0},
      {"unlisted port, another tenant", unlisted, foreign, true, std::unexpected(not_owner), 1},
      {"unlisted port, the owner", unlisted, own, true, std::string("tenant-a"), 1},
      {"exec daemon port, anonymous", execd, {}, true, std::unexpected(missing), 0},
      {"exec daemon port, plaintext", execd, {}, false, std::unexpected(tls_426), 0},
      {"exec daemon port, the owner", execd, own, true, std::string("tenant-a"), 1},
      {"public port, anonymous", public_port, {}, true, std::string(""), 0},
      {"public port, plaintext", public_port, {}, false, std::string(""), 0},
      {"public port, another tenant's credential", public_port, foreign, true,
       std::unexpected(not_owner), 1},
      {"protected port, anonymous", protected_port, {}, true, std::unexpected(missing), 0},
      {"protected port, bad key",
       protected_port,
       {{"x-auth", "nope"}},
       true,
       std::unexpected(plain(401, "invalid bearer token: API key rejected")),
       1},
      {"tunnel with mode 0, anonymous", open_tunnel, {}, true, std::string(""), 0},
  };
  for (const auto& c : cases) {
    // The fixture's verifier serves the whole table, so its count has to start again for each
    // case.
    verifier_->calls = 0;
    auto got = run(
        authorize_access(authenticator_, get("/x", c.headers), nullptr, c.route, kExecd, c.tls));
    EXPECT_EQ(got, c.expected) << c.label;
    EXPECT_EQ(verifier_->calls, c.verifier_calls) << c.label;
  }
}

// The wake of a dormant environment is asked for on the caller's behalf: the
// handle leaves the gate with the authenticated tenant, and with none for an
// anonymous access (so the coordinator connection refuses to wake for it).
TEST_F(GatesTest, AuthorizedHandleCarriesTheCallersTenant) {
  routing::RouteHandle handle;
  handle.tenant_id = "tenant-a";
  handle.needs_wake = true;
  handle.access_kind = AccessKind::PortForwarding;
  handle.target.target_port = 8080;
  handle.port_listed = true;
  handle.auth_mode = 0;
  handle.caller_tenant_id = "stale";

  // An empty result means admitted. The "stale" tenant set above must be cleared on this path, or
  // the wake would be asked for in the name of a caller who never authenticated.
  auto anonymous = run(authorize_handle(authenticator_, get("/x"), nullptr, handle, 49983, true));
  EXPECT_FALSE(anonymous.has_value());
  EXPECT_FALSE(handle.caller_tenant_id.has_value());

  auto owner = run(authorize_handle(authenticator_, get("/x", {{"x-auth", "key-a"}}), nullptr,
                                    handle, 49983, true));
  EXPECT_FALSE(owner.has_value());
  EXPECT_EQ(handle.caller_tenant_id, std::optional<std::string>("tenant-a"));

  // A refusal leaves the handle as it was and answers.
  handle.port_listed = false;
  auto refused = run(authorize_handle(authenticator_, get("/x", {{"x-auth", "key-b"}}), nullptr,
                                      handle, 49983, true));
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 403U);
  // Still the tenant from the owner's call before: the refusal neither cleared it nor put tenant-b
  // in its place.
  EXPECT_EQ(handle.caller_tenant_id, std::optional<std::string>("tenant-a"));
}

}  // namespace
}  // namespace qor::ingress::pipeline
