// Describe and ensure-running through the coordinator.

#include "control/messages/all.hpp"
#include "coordinator_fixture.hpp"
#include "net/grpc/codec.hpp"

namespace qor::ingress::coordinator::testing {
namespace {

using qor::testing::Reply;
using routing::AccessKind;
using routing::ResolveError;
using routing::RouteHandle;

// A complete answer from which tests remove or change one part. The state is a plain int so that
// loops can pass numbers; in the cases below 3 is running and 8 is paused. The runtime env-1-3
// differs from the env-1-2 that handle() carries, which makes a returned id traceable to this
// reply.
control::GetEnvironmentResponse environment(std::int32_t state, std::string tenant = "owner") {
  control::GetEnvironmentResponse r;
  control::EnvironmentRecord record;
  control::EnvironmentSpec spec;
  spec.tenant_id = std::move(tenant);
  record.spec = std::move(spec);
  record.state = static_cast<control::EnvironmentState>(state);
  record.runtime = control::Runtime{"env-1-3", "10.0.0.9"};
  r.record = std::move(record);
  r.relay_address = "relay.node:7000";
  r.node_address = "node:1";
  return r;
}

Reply answer(const control::GetEnvironmentResponse& r) { return Reply::message(proto::encode(r)); }

class DemandTest : public CoordinatorFixture {
 protected:
  // Builds the connection without publishing or starting it, so there is no channel until a test
  // calls connect().
  void SetUp() override {
    CoordinatorFixture::SetUp();
    build(settings());
  }
  routing::Resolved<RouteHandle> describe(std::uint16_t port = 8080) {
    return await(connection->describe("env-1", port, AccessKind::Tunnel, "req-1"));
  }
  // A handle as the wake path receives it: owned by "owner", asked for by another tenant, and
  // still pointing at the older runtime env-1-2. The caller is optional so that a missing tenant
  // and an empty one can both be tried.
  RouteHandle handle(std::optional<std::string> caller = "caller-t") {
    RouteHandle h;
    h.tenant_id = "owner";
    h.caller_tenant_id = std::move(caller);
    h.target.instance_id = "env-1";
    h.target.workload_id = "env-1-2";
    return h;
  }
  routing::Resolved<std::string> ensure(RouteHandle h) {
    return await(connection->ensure_running(std::move(h)));
  }
};

// Without connect() both operations must answer from local state. The empty call list shows that
// nothing was sent and nothing waited for a channel.
TEST_F(DemandTest, NoChannelYetIsNotReady) {
  EXPECT_EQ(describe().error(), ResolveError::not_ready());
  EXPECT_EQ(ensure(handle()).error(), ResolveError::not_ready());
  EXPECT_TRUE(plane.calls().empty());
}

TEST_F(DemandTest, DescribedHandle) {
  connect();
  // State 8 is what turns needs_wake on. The remaining fields show where a described handle gets
  // its data: addresses and runtime id from the reply, port, request id and access kind from the
  // arguments.
  auto paused = environment(8);
  plane.enqueue(kGetPath, answer(paused));
  auto h = describe();
  ASSERT_TRUE(h) << h.error().display();
  EXPECT_EQ(h->relay_address, "relay.node:7000");
  EXPECT_EQ(h->tenant_id, "owner");
  EXPECT_EQ(h->target.instance_id, "env-1");
  EXPECT_EQ(h->target.workload_id, "env-1-3");
  EXPECT_EQ(h->target.request_id, "req-1");
  EXPECT_EQ(h->target.target_port, 8080);
  EXPECT_EQ(h->target.target_ip, *routing::IpAddress::parse("0.0.0.0"));
  EXPECT_TRUE(h->needs_wake);
  EXPECT_FALSE(h->deadline);
  EXPECT_EQ(h->access_kind, AccessKind::Tunnel);

  // Looks at the request as the plane recorded it, since the handle alone can't show which caller,
  // timeout or headers were sent.
  auto calls = plane.calls(kGetPath);
  ASSERT_EQ(calls.size(), 1u);
  auto sent = proto::decode<control::GetEnvironmentRequest>(calls[0].request);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->environment_id, "env-1");
  EXPECT_FALSE(sent->caller);                    // asked on the ingress's own authority
  EXPECT_FALSE(calls[0].timeout().has_value());  // bounded locally only
  EXPECT_EQ(calls[0].find("qor-component"), "ingress");
  EXPECT_FALSE(calls[0].find("x-request-id"));
  EXPECT_FALSE(calls[0].find("traceparent"));
}

TEST_F(DemandTest, DescribeModes) {
  connect();
  // Separates three levels of absence: no execution options, options without a data-plane policy,
  // and a policy with explicit zeros. They must all read as mode 0 with no token.
  struct Case {
    const char* what;
    bool execution;
    std::optional<std::pair<int, int>> modes;  // tunnel, port_forward
    std::uint16_t port;
    std::uint8_t tunnel, auth;
  };
  // One reading of the modes with the route table: modes as published, a
  // token only for a listed port under mode 2.
  std::vector<Case> cases = {
      {"no execution", false, std::nullopt, 8080, 0, 0},
      {"no data plane, listed port", true, std::nullopt, 8080, 0, 0},
      {"modes 0/0 listed", true, std::pair{0, 0}, 8080, 0, 0},
      {"modes 1/1 listed", true, std::pair{1, 1}, 8080, 1, 0},
      {"modes 2/2 listed", true, std::pair{2, 2}, 8080, 2, 1},
      {"modes 2/2 unlisted", true, std::pair{2, 2}, 9090, 2, 0},
  };
  // The published list is {8080} whenever execution exists. With modes 2/2, port 8080 gives tunnel
  // 2 and auth 1, while port 9090 keeps tunnel 2 but gets auth 0.
  for (const auto& c : cases) {
    auto r = environment(3);
    if (c.execution) {
      control::ExecutionOptions e;
      e.ports = {8080};
      if (c.modes) {
        control::DataPlanePolicy d;
        d.tunnel = static_cast<control::DataPlaneSecurityMode>(c.modes->first);
        d.port_forward = static_cast<control::DataPlaneSecurityMode>(c.modes->second);
        e.data_plane = d;
      }
      r.record->spec->execution = std::move(e);
    }
    plane.enqueue(kGetPath, answer(r));
    auto h = describe(c.port);
    ASSERT_TRUE(h) << c.what;
    EXPECT_EQ(h->tunnel_security_mode, c.tunnel) << c.what;
    EXPECT_EQ(h->auth_mode, c.auth) << c.what;
    // The access rule reads whether the port is published at all.
    EXPECT_EQ(h->port_listed, c.execution && c.port == 8080) << c.what;
  }
  // Values on both sides of the accepted 0 to 2 fail the whole lookup instead of falling back to
  // an open mode. The tunnel mode is left unset, so one bad field is enough.
  for (int bad : {3, -1}) {
    auto r = environment(3);
    control::ExecutionOptions e;
    control::DataPlanePolicy d;
    d.port_forward = static_cast<control::DataPlaneSecurityMode>(bad);
    e.data_plane = d;
    r.record->spec->execution = std::move(e);
    plane.enqueue(kGetPath, answer(r));
    auto h = describe();
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().display(),
              "route point-get is temporarily unavailable: invalid data-plane security mode");
  }
}

TEST_F(DemandTest, DescribeOutcomes) {
  connect();
  // Each reply lacks exactly one part, so a failure points at the check for that part.
  auto no_runtime = environment(3);
  no_runtime.record->runtime.reset();
  auto no_spec = environment(3);
  no_spec.record->spec.reset();
  struct Case {
    const char* what;
    Reply reply;
    std::optional<ResolveError> expected;  // nullopt: a handle
  };
  std::vector<Case> cases = {
      {"running", answer(environment(3)), std::nullopt},
      {"paused", answer(environment(8)), std::nullopt},
      {"not found", Reply::failure(5, "gone"), ResolveError::not_found()},
      {"no record", answer(control::GetEnvironmentResponse{}), ResolveError::not_found()},
      {"no spec", answer(no_spec), ResolveError::not_found()},
      {"no runtime", answer(no_runtime), ResolveError::not_found()},
  };
  // Together with 3 and 8 above, this covers states 0 to 9: an environment that is neither running
  // nor paused is reported as not found.
  for (int state : {0, 1, 2, 4, 5, 6, 7, 9}) {
    cases.push_back({"other state", answer(environment(state)), ResolveError::not_found()});
  }
  // These have no expected error listed, yet they don't yield a handle: the loop recognises them
  // by their status code and checks them before it looks at the expected field.
  for (int code : {7, 16, 1, 4, 3, 9, 14, 13}) {
    cases.push_back({"status", Reply::failure(code, "m"), std::nullopt});
  }
  for (auto& c : cases) {
    plane.enqueue(kGetPath, c.reply);
    auto h = describe();
    // Code 5 is left out because it has its own meaning, not found. Other failures, including 7
    // and 16, become Unavailable with the plane's message kept; the wake path maps those two to
    // not found instead.
    if (c.reply.status.code != 0 && c.reply.status.code != 5) {
      ASSERT_FALSE(h) << c.what << " " << c.reply.status.code;
      EXPECT_EQ(h.error().kind, ResolveError::Kind::Unavailable);
      EXPECT_NE(h.error().text.find("m"), std::string::npos);
      continue;
    }
    if (c.expected) {
      ASSERT_FALSE(h) << c.what;
      EXPECT_EQ(h.error(), *c.expected) << c.what;
    } else {
      EXPECT_TRUE(h) << c.what;
    }
  }
}

TEST_F(DemandTest, DescribeTimesOutLocally) {
  auto c = settings();
  c.rpc_timeout_seconds = 1;
  // Replaces the connection from SetUp before connect() starts it. The 1 s limit then expires well
  // before the reply, which is held back for 3 s.
  build(c);
  connect();
  Reply slow = answer(environment(3));
  slow.delay = 3s;
  plane.enqueue(kGetPath, slow);
  auto h = describe();
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error(), ResolveError::unavailable("environment lookup timed out"));
}

TEST_F(DemandTest, EnsureRunningRequestAndBudget) {
  connect();
  // A standing handler instead of a queued reply, since the loop makes one call per case and the
  // answer stays the same.
  plane.set_handler(kEnsurePath,
                    [](const qor::testing::RecordedCall&) { return answer(environment(3)); });
  struct Case {
    std::optional<std::chrono::milliseconds> left;  // nullopt: no deadline
    std::uint64_t budget;
  };
  // The wait budget is the time left, rounded up to whole seconds and capped at 3600, or 300
  // without a deadline. So 400 ms becomes 1 and 5000 s becomes 3600. With 10.5 s the few
  // milliseconds lost before the call don't matter: 10.49 still rounds up to 11.
  std::vector<Case> cases = {{std::nullopt, 300}, {400ms, 1}, {5000s, 3600}, {10'500ms, 11}};
  for (const auto& c : cases) {
    // Drops the previous case's call, so the count of one below refers to this case.
    plane.clear_calls();
    auto h = handle();
    if (c.left) {
      h.deadline = routing::ProcessingDeadline(std::chrono::steady_clock::now() + *c.left);
    }
    auto r = ensure(h);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, "env-1-3");
    auto calls = plane.calls(kEnsurePath);
    ASSERT_EQ(calls.size(), 1u);
    auto sent = proto::decode<control::EnsureRunningRequest>(calls[0].request);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->environment_id, "env-1");
    // The handle's workload id travels as the runtime the caller last saw, while the id returned
    // above is the new one from the reply.
    EXPECT_EQ(sent->observed_runtime_id, "env-1-2");
    ASSERT_TRUE(sent->caller);
    // The authenticated caller, never the environment's owner.
    EXPECT_EQ(sent->caller->tenant_id, "caller-t");
    EXPECT_FALSE(sent->caller->administrator);
    EXPECT_EQ(sent->wait_seconds, c.budget);
    auto timeout = calls[0].timeout();
    ASSERT_TRUE(timeout);
    // The call's own timeout follows the deadline without the rounding or the cap: for 5000 s it
    // must lie above 4995 s and at most at 5000 s, although the budget says 3600. The 5 s of slack
    // allow for time spent before sending.
    const auto expected = c.left ? std::chrono::milliseconds(*c.left)
                                 : std::chrono::milliseconds(std::chrono::seconds(300));
    EXPECT_LE(*timeout, expected);
    EXPECT_GT(*timeout, expected - 5s);
  }
}

// A missing and an empty tenant are refused alike, and before any request is made, as the empty
// call list shows.
TEST_F(DemandTest, EnsureRunningWithoutAuthenticatedTenantIsRefused) {
  connect();
  EXPECT_EQ(ensure(handle(std::nullopt)).error(), ResolveError::not_found());
  EXPECT_EQ(ensure(handle("")).error(), ResolveError::not_found());
  EXPECT_TRUE(plane.calls(kEnsurePath).empty());
}

TEST_F(DemandTest, EnsureRunningOutcomes) {
  connect();
  auto no_runtime = environment(3);
  no_runtime.record->runtime.reset();
  auto no_spec = environment(3);
  no_spec.record->spec.reset();
  // Used when the call succeeds but the reply doesn't show a running environment, either because
  // the record is absent or because it is still paused.
  const auto unpublished = ResolveError::unavailable("resume not published");
  struct Case {
    const char* what;
    Reply reply;
    ResolveError expected;
  };
  // The status decides first: 5, 7 and 16 look like an absent environment, 1 and 4 mean the resume
  // may still be under way, 3 and 9 pass the plane's text on unchanged. A successful reply is then
  // checked for record, state, spec, tenant and runtime. The tenant compared is the handle's
  // "owner", so a record of "someone-else" is not found.
  std::vector<Case> cases = {
      {"not found", Reply::failure(5, "m"), ResolveError::not_found()},
      {"permission denied", Reply::failure(7, "m"), ResolveError::not_found()},
      {"unauthenticated", Reply::failure(16, "m"), ResolveError::not_found()},
      {"cancelled", Reply::failure(1, "m"), ResolveError::resuming()},
      {"deadline exceeded", Reply::failure(4, "m"), ResolveError::resuming()},
      {"invalid argument", Reply::failure(3, "bad Thing \"x\""),
       ResolveError::resume_rejected("bad Thing \"x\"")},
      {"failed precondition", Reply::failure(9, "deleting"),
       ResolveError::resume_rejected("deleting")},
      {"no record", answer(control::GetEnvironmentResponse{}), unpublished},
      {"still paused", answer(environment(8)), unpublished},
      {"no spec", answer(no_spec), ResolveError::not_found()},
      {"another tenant", answer(environment(3, "someone-else")), ResolveError::not_found()},
      {"no runtime", answer(no_runtime), ResolveError::missing_endpoint()},
  };
  for (auto& c : cases) {
    plane.enqueue(kEnsurePath, c.reply);
    auto r = ensure(handle());
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.expected) << c.what;
  }
  EXPECT_EQ(ResolveError::resume_rejected("deleting").display(),
            "environment cannot resume: deleting");
  // Failures that say nothing about the environment itself stay Unavailable. Kind and message are
  // checked separately because the text may carry more than the plane's message.
  for (int code : {14, 13, 2}) {
    plane.enqueue(kEnsurePath, Reply::failure(code, "boom"));
    auto r = ensure(handle());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ResolveError::Kind::Unavailable) << code;
    EXPECT_NE(r.error().text.find("boom"), std::string::npos);
  }
}

TEST_F(DemandTest, EnsureRunningPastDeadlineGivesUpAtOnce) {
  connect();
  Reply slow = answer(environment(3));
  // Far longer than the answer should take: the deadline has already passed, so the result must
  // not depend on this reply.
  slow.delay = 5s;
  plane.enqueue(kEnsurePath, slow);
  auto h = handle();
  h.deadline = routing::ProcessingDeadline(std::chrono::steady_clock::now() - 1s);
  EXPECT_EQ(ensure(h).error(), ResolveError::resuming());
  // The call may be abandoned before its request is sent; when it got
  // through, the budget told the coordinator one second.
  for (const auto& call : plane.calls(kEnsurePath)) {
    // A recorded call without a complete request has nothing to decode. The loop may also run zero
    // times, so it checks the budget's lower bound of 1 only when a request arrived; a deadline 1
    // s in the past must not yield 0 or a wrapped number.
    if (!call.request_received) continue;
    auto sent = proto::decode<control::EnsureRunningRequest>(call.request);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->wait_seconds, 1u);
  }
}

}  // namespace
}  // namespace qor::ingress::coordinator::testing
