// The test control plane driven by protoc-generated gRPC++ stubs: scripted replies,
// statuses with details and trailers, held streams, recorded metadata and deadlines,
// restarts on the same port, and mTLS.

#include "testing/controlplane/control_plane.hpp"

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <future>

#include "qor/control/v1/control.grpc.pb.h"
#include "testing/certs/certs.hpp"
#include "testing/timeout/factor.hpp"

namespace qor::testing {
namespace {

namespace v1 = qor::control::v1;
using namespace std::chrono_literals;

// The full gRPC paths under which replies are scripted and recorded calls are looked up. They must
// match the schema letter for letter, because enqueueing an unknown path aborts the process, as
// the death test below shows.
constexpr std::string_view kVerify = "/qor.control.v1.AuthService/VerifyApiKey";
constexpr std::string_view kGetEnvironment = "/qor.control.v1.CoordinatorService/GetEnvironment";
constexpr std::string_view kWatchRoutes = "/qor.control.v1.RouteService/WatchRoutes";
// An upper bound for events the tests really wait for, which is why it goes through scaled while
// the 90s deadline in RecordsTheDeadlineTheClientSent does not.
const auto kWait = qor::testing::scaled(20s);

// Reply::message carries a message that is already serialized, so the helper returns wire bytes
// and not the message object.
std::string verify_reply(const std::string& tenant, bool admin, std::uint64_t expiry) {
  v1::VerifyApiKeyResponse r;
  r.mutable_caller()->set_tenant_id(tenant);
  r.mutable_caller()->set_administrator(admin);
  r.set_expires_at_unix_seconds(expiry);
  return r.SerializeAsString();
}

// Builds one serialized frame. Only revision 1 has reset set, so route_frame(1) reads as the start
// of a stream and route_frame(2) as a later change; the epoch stays the same throughout.
std::string route_frame(std::uint64_t revision) {
  v1::RouteFrame f;
  f.set_epoch(7);
  f.set_revision(revision);
  f.set_reset(revision == 1);
  return f.SerializeAsString();
}

// A plaintext channel to wherever the plane listens. The callers here start the plane first. The
// last TLS test uses it on purpose against a TLS port.
std::shared_ptr<grpc::Channel> insecure_channel(const ControlPlane& plane) {
  return grpc::CreateChannel(plane.address(), grpc::InsecureChannelCredentials());
}

// gtest builds a new fixture object for each test, so queued replies, handlers and recorded calls
// do not leak from one test into the next. A failed start in SetUp keeps the test body from
// running.
class ControlPlaneTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(plane_.start()); }

  ControlPlane plane_;
};

TEST_F(ControlPlaneTest, ServesEveryMethodOfTheSchema) {
  const auto& all = ControlPlane::methods();
  // These counts pin the schema: adding or removing a method means changing 22 here and at the end
  // of the test, and the 3 below if the method streams its replies.
  ASSERT_EQ(all.size(), 22u);
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [](auto& m) { return m.server_streaming; }), 3);

  // Every path answers from its handler, whatever the service; the generic stub
  // calls each with raw bytes and reads the scripted bytes back.
  grpc::GenericStub stub(insecure_channel(plane_));
  for (const auto& m : all) {
    SCOPED_TRACE(m.path);
    EXPECT_EQ(m.path, "/" + m.service + "/" + m.method);
    // The "echo:" prefix proves that the handler ran and saw the request bytes. For VerifyApiKey
    // the request body is "VerifyApiKey" and the expected answer is "echo:VerifyApiKey".
    plane_.set_handler(
        m.path, [](const RecordedCall& call) { return Reply::message("echo:" + call.request); });
    grpc::ClientContext ctx;
    std::promise<grpc::Status> done;
    grpc::Slice body(m.method);
    grpc::ByteBuffer request(&body, 1);
    grpc::ByteBuffer response;
    // The streaming methods are called as unary ones too. That works because a single message
    // followed by a status looks the same on the wire in both cases.
    stub.UnaryCall(&ctx, m.path, grpc::StubOptions(), &request, &response,
                   [&](grpc::Status s) { done.set_value(std::move(s)); });
    // UnaryCall returns at once and finishes through the callback. Blocking here keeps ctx,
    // request, response and the promise alive until the callback has run, since all of them die at
    // the end of this loop pass.
    auto status = done.get_future().get();
    ASSERT_TRUE(status.ok()) << status.error_message();
    std::vector<grpc::Slice> slices;
    ASSERT_TRUE(response.Dump(&slices).ok());
    // The comparison below reads only the first slice, so the reply has to arrive as exactly one.
    ASSERT_EQ(slices.size(), 1u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(slices[0].begin()), slices[0].size()),
              "echo:" + m.method);
  }
  // Without a path, calls() covers all methods: one call per loop pass gives 22.
  EXPECT_EQ(plane_.calls().size(), 22u);
}

TEST_F(ControlPlaneTest, UnaryReplyIsScriptedAndTheCallRecorded) {
  // The two replies differ in tenant, so an answer taken out of order would show up below.
  plane_.enqueue(kVerify, Reply::message(verify_reply("tenant-a", true, 1700000000)));
  plane_.enqueue(kVerify, Reply::message(verify_reply("tenant-b", false, 0)));

  auto stub = v1::AuthService::NewStub(insecure_channel(plane_));
  // The explicit length 7 counts the five characters of "node-" and two raw bytes. gRPC allows
  // arbitrary bytes only under metadata keys that end in "-bin".
  const std::string node_id("node-\x01\xff", 7);  // binary bytes survive
  auto call = [&](const std::string& key, v1::VerifyApiKeyResponse& out) {
    // A ClientContext serves one call only, so each call builds its own and adds the metadata
    // again.
    grpc::ClientContext ctx;
    ctx.AddMetadata("qor-component", "node");
    ctx.AddMetadata("qor-node-id-bin", node_id);
    ctx.AddMetadata("traceparent", "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01");
    v1::VerifyApiKeyRequest req;
    req.set_api_key(key);
    return stub->VerifyApiKey(&ctx, req, &out);
  };

  // Queued replies are taken in order.
  v1::VerifyApiKeyResponse first, second;
  ASSERT_TRUE(call("key-1", first).ok());
  ASSERT_TRUE(call("key-2", second).ok());
  EXPECT_EQ(first.caller().tenant_id(), "tenant-a");
  EXPECT_TRUE(first.caller().administrator());
  EXPECT_EQ(first.expires_at_unix_seconds(), 1700000000u);
  EXPECT_EQ(second.caller().tenant_id(), "tenant-b");

  auto calls = plane_.calls(kVerify);
  // Taken before the third call below, so the snapshot holds exactly the two scripted ones.
  ASSERT_EQ(calls.size(), 2u);
  v1::VerifyApiKeyRequest sent;
  ASSERT_TRUE(sent.ParseFromString(calls[0].request));
  EXPECT_EQ(sent.api_key(), "key-1");
  EXPECT_EQ(calls[0].path, kVerify);
  EXPECT_EQ(calls[0].find("qor-component"), "node");
  EXPECT_EQ(calls[0].find("qor-node-id-bin"), node_id);
  EXPECT_EQ(calls[0].count("qor-component"), 1u);
  EXPECT_EQ(calls[0].find("traceparent"),
            "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01");
  EXPECT_FALSE(calls[0].cancelled);
  // The channel is plaintext, so there is no client certificate to take an identity from.
  EXPECT_TRUE(calls[0].peer_identity.empty());

  // The queue is empty now and nothing else is scripted.
  v1::VerifyApiKeyResponse third;
  auto status = call("key-3", third);
  // A call with an empty queue and no handler is answered at once instead of hanging, and the
  // message names the path that lacks a script.
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(status.error_message(),
            "no reply scripted for /qor.control.v1.AuthService/VerifyApiKey");
}

TEST_F(ControlPlaneTest, FailureCarriesDetailsAndTrailingMetadata) {
  const std::string details = R"({"kind":"scheduling","reason":"NoCapacity"})";
  // Codes are given as plain gRPC numbers: 9 is FAILED_PRECONDITION. The "-bin" value needs its
  // explicit length 2, because its first byte is NUL and would otherwise end the string at once.
  plane_.enqueue(kGetEnvironment, Reply::failure(9, "placement failed", details,
                                                 {{"qor-scheduling-cancelled", "true"},
                                                  {"qor-backend-failure", "true"},
                                                  {"x-extra-bin", std::string("\0\1", 2)}}));
  // Also: a reply message followed by a failing status, and an OK reply with trailers.
  Reply late_failure = Reply::message(v1::GetEnvironmentResponse().SerializeAsString());
  // The status is replaced after the message is set, so the server sends a message and then code
  // 5, NOT_FOUND. The client must report the failure even though a reply arrived.
  late_failure.status = ControlStatus{5, "gone"};
  plane_.enqueue(kGetEnvironment, late_failure);

  auto stub = v1::CoordinatorService::NewStub(insecure_channel(plane_));
  {
    grpc::ClientContext ctx;
    v1::GetEnvironmentResponse out;
    auto status = stub->GetEnvironment(&ctx, v1::GetEnvironmentRequest(), &out);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(status.error_message(), "placement failed");
    EXPECT_EQ(status.error_details(), details);
    // Trailing metadata can be read only once the call has finished, which the blocking stub call
    // above guarantees.
    const auto& trailers = ctx.GetServerTrailingMetadata();
    // "<absent>" keeps a missing key apart from a present but empty one. The values are not
    // NUL-terminated, so the copy goes by size; this also preserves the NUL byte in x-extra-bin.
    auto get = [&](const char* key) {
      auto it = trailers.find(key);
      return it == trailers.end() ? std::string("<absent>")
                                  : std::string(it->second.data(), it->second.size());
    };
    EXPECT_EQ(get("qor-scheduling-cancelled"), "true");
    EXPECT_EQ(get("qor-backend-failure"), "true");
    EXPECT_EQ(get("x-extra-bin"), std::string("\0\1", 2));
  }
  {
    grpc::ClientContext ctx;
    v1::GetEnvironmentResponse out;
    auto status = stub->GetEnvironment(&ctx, v1::GetEnvironmentRequest(), &out);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(status.error_message(), "gone");
  }
}

TEST_F(ControlPlaneTest, HeldStreamTakesPushedFramesAndEndsWithTheTestsStatus) {
  // The scripted frame goes out first, then the stream stays open until the test closes it through
  // the handle from next_stream.
  plane_.enqueue(kWatchRoutes, Reply::stream({route_frame(1)}));
  auto stub = v1::RouteService::NewStub(insecure_channel(plane_));
  grpc::ClientContext ctx;
  auto reader = stub->WatchRoutes(&ctx, v1::WatchRoutesRequest());

  auto held = plane_.next_stream(kWatchRoutes, kWait);
  ASSERT_TRUE(held);
  v1::RouteFrame frame;
  ASSERT_TRUE(reader->Read(&frame));
  EXPECT_EQ(frame.revision(), 1u);
  EXPECT_TRUE(frame.reset());

  // Both frames are pushed before either is read, so the reads below also check that pushed frames
  // keep their order.
  ASSERT_TRUE(held->push(route_frame(2)));
  ASSERT_TRUE(held->push(route_frame(3)));
  ASSERT_TRUE(reader->Read(&frame));
  EXPECT_EQ(frame.revision(), 2u);
  ASSERT_TRUE(reader->Read(&frame));
  EXPECT_EQ(frame.revision(), 3u);

  // Code 15 is DATA_LOSS. The three values are code, message and details, followed by the
  // trailers.
  ASSERT_TRUE(held->close({15, "directory lost", "{}"}, {{"x-why", "test"}}));
  // Read returning false marks the end of the stream; only then does Finish yield the final status
  // without frames left unread.
  EXPECT_FALSE(reader->Read(&frame));
  auto status = reader->Finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::DATA_LOSS);
  EXPECT_EQ(status.error_message(), "directory lost");
  EXPECT_EQ(status.error_details(), "{}");
  EXPECT_TRUE(held->wait_ended(kWait));
  EXPECT_FALSE(held->push(route_frame(4)));  // over
  EXPECT_FALSE(held->call().cancelled);
  // A default request serializes to zero bytes, so request.empty() alone could not tell an empty
  // message from none at all; request_received does.
  EXPECT_TRUE(held->call().request_received);
  EXPECT_TRUE(held->call().request.empty());  // the empty request message
}

TEST_F(ControlPlaneTest, DelayedHeldStreamSendsItsScriptedFramesBeforePushedOnes) {
  Reply delayed = Reply::stream({route_frame(1)});
  delayed.delay = 300ms;
  plane_.enqueue(kWatchRoutes, delayed);
  auto stub = v1::RouteService::NewStub(insecure_channel(plane_));
  grpc::ClientContext ctx;
  auto reader = stub->WatchRoutes(&ctx, v1::WatchRoutesRequest());
  auto held = plane_.next_stream(kWatchRoutes, kWait);  // available once the delay passed
  ASSERT_TRUE(held);
  // Pushed before the client has read anything, yet it must arrive second: revision 1 from the
  // script comes first, then revision 2.
  ASSERT_TRUE(held->push(route_frame(2)));
  v1::RouteFrame frame;
  ASSERT_TRUE(reader->Read(&frame));
  EXPECT_EQ(frame.revision(), 1u);
  ASSERT_TRUE(reader->Read(&frame));
  EXPECT_EQ(frame.revision(), 2u);
  // Closing without arguments ends the stream with OK, as the Finish below confirms.
  ASSERT_TRUE(held->close());
  EXPECT_FALSE(reader->Read(&frame));
  EXPECT_TRUE(reader->Finish().ok());
}

TEST_F(ControlPlaneTest, HeldStreamWithoutFramesSendsHeadersAndSeesTheClientCancel) {
  plane_.enqueue(kWatchRoutes, Reply::stream());
  auto stub = v1::RouteService::NewStub(insecure_channel(plane_));
  grpc::ClientContext ctx;
  auto reader = stub->WatchRoutes(&ctx, v1::WatchRoutesRequest());
  auto held = plane_.next_stream(kWatchRoutes, kWait);
  ASSERT_TRUE(held);
  // This would block if the server held its headers back until the first frame, since no frame is
  // ever sent here.
  reader->WaitForInitialMetadata();  // headers come before any frame

  ctx.TryCancel();
  EXPECT_TRUE(held->wait_cancelled(kWait));
  EXPECT_TRUE(held->wait_ended(kWait));
  EXPECT_TRUE(held->call().cancelled);
  EXPECT_FALSE(held->push(route_frame(1)));
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
  // The cancel must show in the plane's own record as well as on the stream handle.
  EXPECT_TRUE(plane_.calls(kWatchRoutes).at(0).cancelled);
}

TEST_F(ControlPlaneTest, RecordsTheDeadlineTheClientSent) {
  // A handler answers any number of calls, so it covers both calls below; an enqueued reply would
  // serve only one.
  plane_.set_handler(kVerify, [](const RecordedCall&) { return Reply::message(""); });
  auto stub = v1::AuthService::NewStub(insecure_channel(plane_));
  {
    // A value the server records, not a bound the test waits under: the call
    // is answered at once, so it keeps its quiet-machine size on any machine.
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 90s);
    v1::VerifyApiKeyResponse out;
    ASSERT_TRUE(stub->VerifyApiKey(&ctx, v1::VerifyApiKeyRequest(), &out).ok());
  }
  {
    grpc::ClientContext ctx;  // no deadline at all
    v1::VerifyApiKeyResponse out;
    ASSERT_TRUE(stub->VerifyApiKey(&ctx, v1::VerifyApiKeyRequest(), &out).ok());
  }
  auto calls = plane_.calls(kVerify);
  ASSERT_EQ(calls.size(), 2u);
  // timeout() is optional, so it is asserted before being dereferenced.
  ASSERT_TRUE(calls[0].timeout());
  EXPECT_LE(*calls[0].timeout(), 91s);  // gRPC rounds the sent timeout up
  // The wide gap below 90s allows for time that passes between setting the deadline and recording
  // the call.
  EXPECT_GT(*calls[0].timeout(), 60s);
  EXPECT_FALSE(calls[1].deadline);
}

TEST_F(ControlPlaneTest, DelayedReplyOutlivedByTheClientDeadlineIsCancelled) {
  Reply slow = Reply::message(verify_reply("t", false, 0));
  // The reply is due after 30s but the client gives up after 300ms, so the deadline always decides
  // the outcome.
  slow.delay = 30s;
  plane_.enqueue(kVerify, slow);
  auto stub = v1::AuthService::NewStub(insecure_channel(plane_));
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 300ms);
  v1::VerifyApiKeyResponse out;
  EXPECT_EQ(stub->VerifyApiKey(&ctx, v1::VerifyApiKeyRequest(), &out).error_code(),
            grpc::StatusCode::DEADLINE_EXCEEDED);
  ASSERT_TRUE(plane_.wait_for_calls(kVerify, 1, kWait));
  // The server learns of the cancel shortly after the client gives up.
  bool cancelled = false;
  // Each round fetches a fresh record, because the cancel is noted at some point after the
  // client's call has returned. Before scaling, 200 rounds of 50ms allow about 10s, and the loop
  // ends as soon as the cancel shows.
  for (int i = 0; i < qor::testing::scaled(200) && !cancelled; ++i) {
    cancelled = plane_.calls(kVerify).at(0).cancelled;
    if (!cancelled) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(cancelled);
}

TEST_F(ControlPlaneTest, RestartsOnTheSamePort) {
  // A handler and not a queued reply, because verify() runs once before the stop and once after
  // the restart.
  plane_.set_handler(
      kVerify, [](const RecordedCall&) { return Reply::message(verify_reply("t", false, 0)); });
  plane_.enqueue(kWatchRoutes, Reply::stream());
  auto channel = insecure_channel(plane_);
  auto auth = v1::AuthService::NewStub(channel);
  auto routes = v1::RouteService::NewStub(channel);
  auto verify = [&] {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + kWait);
    // After the restart the channel may still be waiting to reconnect. With wait_for_ready the
    // call waits for the connection instead of failing with UNAVAILABLE, and the deadline bounds
    // that wait.
    ctx.set_wait_for_ready(true);
    v1::VerifyApiKeyResponse out;
    return auth->VerifyApiKey(&ctx, v1::VerifyApiKeyRequest(), &out).error_code();
  };
  ASSERT_EQ(verify(), grpc::StatusCode::OK);

  grpc::ClientContext watch_ctx;
  auto reader = routes->WatchRoutes(&watch_ctx, v1::WatchRoutesRequest());
  auto held = plane_.next_stream(kWatchRoutes, kWait);
  ASSERT_TRUE(held);

  // Saved before the stop so that the port after the restart can be compared with it.
  const auto port = plane_.port();
  plane_.stop();
  EXPECT_FALSE(plane_.running());
  // The held stream was cut by the stop.
  v1::RouteFrame frame;
  EXPECT_FALSE(reader->Read(&frame));
  EXPECT_NE(reader->Finish().error_code(), grpc::StatusCode::OK);
  EXPECT_TRUE(held->wait_ended(kWait));
  {
    grpc::ClientContext ctx;  // fails fast while nobody listens
    v1::VerifyApiKeyResponse out;
    EXPECT_EQ(auth->VerifyApiKey(&ctx, v1::VerifyApiKeyRequest(), &out).error_code(),
              grpc::StatusCode::UNAVAILABLE);
  }

  ASSERT_TRUE(plane_.restart());
  EXPECT_EQ(plane_.port(), port);
  EXPECT_EQ(verify(), grpc::StatusCode::OK);    // the same channel reconnects
  // The two verify() calls count; the one made while the plane was stopped never reached a server.
  EXPECT_EQ(plane_.calls(kVerify).size(), 2u);  // records survive the restart
}

// The service exists but the method does not, so the server must refuse the single name and not
// just unknown services.
TEST(ControlPlaneScript, PathOutsideTheSchemaIsUnimplemented) {
  ControlPlane plane;
  ASSERT_TRUE(plane.start());
  grpc::GenericStub stub(insecure_channel(plane));
  grpc::ClientContext ctx;
  std::promise<grpc::Status> done;
  grpc::Slice empty("");
  grpc::ByteBuffer request(&empty, 1), response;
  stub.UnaryCall(&ctx, "/qor.control.v1.AuthService/Nope", grpc::StubOptions(), &request, &response,
                 [&](grpc::Status s) { done.set_value(std::move(s)); });
  EXPECT_EQ(done.get_future().get().error_code(), grpc::StatusCode::UNIMPLEMENTED);
}

TEST(ControlPlaneScriptDeathTest, ScriptingAPathOutsideTheSchemaAborts) {
  // The threadsafe style starts the test binary afresh for the child process. A plain fork would
  // copy only one thread of a process in which gRPC may already have started others.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        ControlPlane plane;
        plane.enqueue("/qor.control.v1.AuthService/VerifyApiKeys", Reply{});
      },
      "is not a method of qor.control.v1");
}

// --- mTLS ----------------------------------------------------------------------------

class ControlPlaneTlsTest : public ::testing::Test {
 protected:
  // PEM texts of a certificate and its key.
  struct Pem {
    // Both are empty in a default Pem, which verify_with then presents as no client certificate.
    std::string certificate, key;
  };
  static Pem pem(const IssuedCert& c) {
    return {TestPki::read(c.certificate), TestPki::read(c.private_key)};
  }

  // Makes one VerifyApiKey call over a new TLS channel and returns its code. The roots let the
  // client check the server, while the chain and key are what the server checks the client by. The
  // call does not wait for ready, so a failed handshake comes back as UNAVAILABLE.
  static grpc::StatusCode verify_with(const ControlPlane& plane, const TestPki& pki,
                                      const Pem& client) {
    grpc::SslCredentialsOptions options;
    options.pem_root_certs = TestPki::read(pki.ca_certificate());
    options.pem_cert_chain = client.certificate;
    options.pem_private_key = client.key;
    auto channel = grpc::CreateChannel(plane.address(), grpc::SslCredentials(options));
    auto stub = v1::AuthService::NewStub(channel);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + kWait);
    v1::VerifyApiKeyResponse out;
    return stub->VerifyApiKey(&ctx, v1::VerifyApiKeyRequest(), &out).error_code();
  }
};

TEST_F(ControlPlaneTlsTest, AcceptsAVerifiedClientAndRefusesOthers) {
  TestPki pki;
  const Pem server = pem(pki.issue("control-plane"));
  ControlPlane plane(
      ControlPlaneTls{server.certificate, server.key, TestPki::read(pki.ca_certificate())});
  ASSERT_TRUE(plane.start());
  plane.set_handler(
      kVerify, [](const RecordedCall&) { return Reply::message(verify_reply("t", false, 0)); });

  EXPECT_EQ(verify_with(plane, pki, pem(pki.issue("apiserver"))), grpc::StatusCode::OK);
  auto calls = plane.calls(kVerify);
  ASSERT_EQ(calls.size(), 1u);
  // The recorded identity is the name the client certificate was issued for.
  EXPECT_EQ(calls[0].peer_identity, "apiserver");

  // No client certificate, or one from an unknown authority: the handshake fails.
  EXPECT_EQ(verify_with(plane, pki, Pem{}), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(verify_with(plane, pki, pem(pki.self_signed("stranger"))),
            grpc::StatusCode::UNAVAILABLE);
  // Plaintext against the TLS port does not get through either.
  auto stub = v1::AuthService::NewStub(insecure_channel(plane));
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + kWait);
  v1::VerifyApiKeyResponse out;
  // Only the failure matters here; the exact code for plaintext sent to a TLS port is left open.
  EXPECT_NE(stub->VerifyApiKey(&ctx, v1::VerifyApiKeyRequest(), &out).error_code(),
            grpc::StatusCode::OK);
  // Still the one call from the accepted client: none of the three refused attempts reached the
  // point where calls are recorded.
  EXPECT_EQ(plane.calls(kVerify).size(), 1u);
}

}  // namespace
}  // namespace qor::testing
