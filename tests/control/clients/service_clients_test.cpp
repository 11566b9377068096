// Every operation of the seven service clients against the test control plane (a
// gRPC++ server built from the schema): paths, request bytes, caller metadata,
// trace context, decoded replies, statuses, reply limits and stream cancels.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <thread>

#include "control/clients/auth_service_client.hpp"
#include "control/clients/coordinator_service_client.hpp"
#include "control/clients/credential_service_client.hpp"
#include "control/clients/environment_directory_service_client.hpp"
#include "control/clients/node_service_client.hpp"
#include "control/clients/route_service_client.hpp"
#include "control/clients/snapshot_service_client.hpp"
#include "control/messages/methods.hpp"
#include "testing/certs/certs.hpp"
#include "testing/controlplane/control_plane.hpp"
#include "testing/timeout/factor.hpp"
#include "tests/net/grpc/metadata_values.hpp"

namespace qor::control::clients {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using qor::testing::ControlPlane;
using qor::testing::ControlStatus;
using qor::testing::RecordedCall;
using qor::testing::Reply;

// The longest that run(), next_stream() and wait_cancelled() may block in these tests. It is a
// limit and not a delay, so a passing test does not spend it.
const auto kWait = qor::testing::scaled(30s);
constexpr std::string_view kTraceparent = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";

// --- sample messages -----------------------------------------------------------------

CallerContext caller() { return CallerContext{"tenant-a", true}; }

// The fields get non-default values on purpose: a field left at its default would still compare
// equal after a codec had dropped it.
Assignment assignment() {
  Assignment a;
  a.environment_id = "env-1";
  a.node_id = "worker-a";
  a.shard_id = 3;
  a.generation = 7;
  return a;
}

EnvironmentResult env_result() {
  EnvironmentResult r;
  r.durability = Durability::Confirmed;
  return r;
}

// The timeouts and the deadline here are plain message fields. They must not turn into a gRPC
// deadline, which the table test checks with its deadline assertion.
CreateEnvironmentRequest create_request() {
  CreateEnvironmentRequest r;
  r.caller = caller();
  r.schedule_timeout_seconds = 30;
  r.create_timeout_seconds = 120;
  r.deadline_unix_millis = 1'800'000'000'000;
  r.assignment = assignment();
  return r;
}

// Two names rather than one, so that the order of a repeated field is covered too.
ReusableSnapshot snapshot() {
  ReusableSnapshot s;
  s.id = "snap-1";
  s.names = {"base", "nightly"};
  s.state = SnapshotState::Ready;
  s.revision = 4;
  return s;
}

// A message of exactly `size` encoded bytes, for any message type: one unknown
// length-delimited field 15, which decoding skips.
std::string padded(std::size_t size) {
  std::string out;
  // Starts at the largest body that one tag byte and one length byte leave room for, then shrinks
  // it until the total fits. For 4,194,304 the length needs four bytes, so the body ends up at
  // 4,194,299. The size must be above 2, since size - 2 is unsigned.
  for (std::size_t len = size - 2; len > 0; --len) {  // 1 tag byte + varint + body
    std::string varint;
    // Writes the length as a base-128 varint, low seven bits first, with the high bit set on all
    // bytes but the last: 300 becomes AC 02.
    for (std::size_t v = len;; v >>= 7) {
      varint.push_back(static_cast<char>((v & 0x7f) | (v >= 0x80 ? 0x80 : 0)));
      if (v < 0x80) break;
    }
    // The tag byte 0x7a is field number 15 with wire type 2: 15 * 8 + 2 = 122.
    if (1 + varint.size() + len == size)
      return std::string("\x7a") + varint + std::string(len, 'x');
  }
  // Reached when no body length gives the exact size. For 130, a body of 128 needs two length
  // bytes and makes 131, while 127 needs one and makes 129. Callers must pick a size that can be
  // met.
  return out;
}

// Runs one unary operation on a fresh client: success, or the call's status.
template <class Client, class Req, class Resp>
asio::awaitable<grpc::Result<bool>> succeeds(grpc::Channel ch,
                                             UnaryResult<Resp> (Client::*op)(Request<Req>),
                                             Request<Req> request) {
  // The client is a local of the coroutine, so it lives in the coroutine frame until the awaited
  // call has finished.
  Client client(std::move(ch));
  auto r = co_await (client.*op)(std::move(request));
  // Only the error is handed on; a decoded reply is dropped, so tests that need its content call
  // the client themselves.
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return true;
}

// --- the method table --------------------------------------------------------------

// One operation: what it must send, what the server answers, and a run that
// calls the operation on a fresh client and compares the decoded reply with
// the scripted one.
using Channel = grpc::Intercepted<grpc::Channel>;

// The expected bytes come from the same proto::encode that builds the scripted reply. The table
// therefore checks that an operation is wired to the right path and message types; it is no
// independent check of the wire format.
struct MethodCase {
  std::string_view path;
  // Decides how script_success answers and whether the call is expected to carry a traceparent.
  bool streaming = false;
  std::string request;  // expected request bytes
  std::string reply;    // reply (or frame) bytes
  // The channel comes paired with the process's caller identity, as
  // transport::RpcClient::wrap pairs them.
  std::function<asio::awaitable<grpc::Result<bool>>(Channel, grpc::Metadata)> run;
};

// The request and reply types are deduced both from the member pointer and from the sample values,
// so a row that pairs an operation with the wrong message does not compile.
template <class Client, class Req, class Resp>
MethodCase unary_case(std::string_view path, UnaryResult<Resp> (Client::*op)(Request<Req>), Req req,
                      Resp reply) {
  // The lambda copies the samples, but a lambda coroutine reaches its captures through the lambda
  // object itself. The MethodCase that holds it must therefore outlive the awaitable that run
  // returns.
  return {path, false, proto::encode(req), proto::encode(reply),
          [=](Channel ch, grpc::Metadata md) -> asio::awaitable<grpc::Result<bool>> {
            Client client(ch);
            // The sample is copied and not moved, because the same case runs once for each caller
            // mode.
            Request<Req> request{req, std::move(md)};  // no temporaries inside co_await (g++ 12)
            auto r = co_await (client.*op)(std::move(request));
            if (!r) co_return std::unexpected(std::move(r.error()));
            // Compares the message alone; reply metadata has its own test.
            co_return r->message == reply;
          }};
}

// Streams answer with two copies of `frame` and end OK.
template <class Client, class Req, class Frame>
MethodCase stream_case(std::string_view path, StreamResult<Frame> (Client::*op)(Req), Req req,
                       Frame frame) {
  // The metadata parameter has no name because watch operations take only the request. The trace
  // context a test passes in ends here, which is why streams are expected to arrive without one.
  return {path, true, proto::encode(req), proto::encode(frame),
          [=](Channel ch, grpc::Metadata) -> asio::awaitable<grpc::Result<bool>> {
            Client client(ch);
            auto opened = co_await (client.*op)(req);
            if (!opened) co_return std::unexpected(std::move(opened.error()));
            int frames = 0;
            // A read has three outcomes: an error, an empty optional at the end of the stream, or
            // a frame. The error has to be tested first, since *next is valid only on success.
            while (true) {
              auto next = co_await opened->stream.next();
              if (!next) co_return std::unexpected(std::move(next.error()));
              if (!*next) break;
              if (!(**next == frame)) co_return false;
              ++frames;
            }
            // Exactly the two frames that script_success queues; a lost or repeated frame makes
            // the result false.
            co_return frames == 2;
          }};
}

// Builds the sample replies first, then one row per operation. A method added to the schema needs
// a row here, or the size checks of the table test fail. The first row must stay a unary call,
// because the mutual TLS test uses it for its refused client.
std::vector<MethodCase> all_cases() {
  using C = CoordinatorServiceClient;
  using N = NodeServiceClient;
  using K = CredentialServiceClient;
  using S = SnapshotServiceClient;
  namespace m = methods;

  GetEnvironmentResponse described;
  described.node_address = "10.0.0.5:7443";
  described.relay_address = "10.0.0.5:7444";
  GetSchedulingQueueResponse queue;
  // The first entry stays at its defaults, so the test also covers a list element that carries no
  // data; the second has a value to compare.
  queue.environments.resize(2);
  queue.environments[1].enqueue_time_millis = 99;
  CreateSnapshotResponse snap_made;
  snap_made.snapshot = snapshot();
  snap_made.environment = env_result();
  ListSnapshotsResponse snap_page;
  snap_page.snapshots = {snapshot(), snapshot()};
  snap_page.next_page_token = "next";
  ListTenantKeysResponse key_page;
  // One key has 0 as its last value and the other a set time, so both forms pass through the same
  // reply.
  key_page.keys = {TenantKey{"key-1", "tenant-a", 0}, TenantKey{"key-2", "tenant-b", 1900000000}};
  key_page.next_page_token = "p2";
  CreateTenantKeyResponse key_made;
  key_made.key = TenantKey{"key-3", "tenant-a", 0};
  key_made.api_key = std::string(40, 'k');
  VerifyApiKeyResponse verified;
  verified.caller = caller();
  verified.expires_at_unix_seconds = 1'900'000'000;
  NodeDirectory nodes;
  nodes.epoch = 5;
  nodes.nodes.resize(1);
  nodes.valid_for_millis = 5000;
  RouteFrame routes;
  routes.epoch = 9;
  routes.revision = 1;
  routes.reset = true;
  routes.deleted = {"env-gone"};
  EnvironmentDirectoryFrame envs;
  envs.epoch = 9;
  envs.revision = 2;
  envs.base_revision = 1;
  envs.deleted = {"env-old"};

  PauseEnvironmentRequest pause{assignment(), caller(), "op-1", 12, 300, std::nullopt};
  // Replaces the nullopt above with a policy that is present but has only default values; the
  // encoding must keep that apart from an absent one.
  pause.retention = RetentionPolicy{};
  UpdateNetworkPolicyRequest network{assignment(), caller(), "op-2", 13, NetworkPolicy{}};
  LocalEnvironmentCreateRequest local{create_request(), "session-9"};

  return {
      unary_case(m::kAuthVerifyApiKey.path, &AuthServiceClient::verify_api_key,
                 VerifyApiKeyRequest{"qk_live_secret"}, verified),
      unary_case(m::kCoordinatorCreateEnvironment.path, &C::create_environment, create_request(),
                 env_result()),
      unary_case(m::kCoordinatorGetEnvironment.path, &C::get_environment,
                 GetEnvironmentRequest{"env-1", caller()}, described),
      unary_case(m::kCoordinatorRetireDormant.path, &C::retire_dormant,
                 GetEnvironmentRequest{"env-1", caller()}, env_result()),
      unary_case(m::kCoordinatorEnsureRunning.path, &C::ensure_running,
                 EnsureRunningRequest{"env-1", caller(), 300, "owner-record"}, described),
      unary_case(m::kCoordinatorGetSchedulingQueue.path, &C::get_scheduling_queue,
                 GetSchedulingQueueRequest{}, queue),
      unary_case(m::kCoordinatorSetNodeScheduling.path, &C::set_node_scheduling,
                 SetNodeSchedulingRequest{"worker-a", true}, NodeSchedulingState{"worker-a", true}),
      stream_case(m::kCoordinatorWatchNodes.path, &C::watch_nodes, WatchNodesRequest{}, nodes),
      unary_case(m::kCredentialCreateTenantKey.path, &K::create_tenant_key,
                 CreateTenantKeyRequest{caller(), "tenant-a", 1'900'000'000}, key_made),
      unary_case(m::kCredentialListTenantKeys.path, &K::list_tenant_keys,
                 ListTenantKeysRequest{caller(), "tenant-a", "p1", 50}, key_page),
      unary_case(m::kCredentialRevokeTenantKey.path, &K::revoke_tenant_key,
                 RevokeTenantKeyRequest{caller(), "key/with/slash"}, RevokeTenantKeyResponse{}),
      stream_case(m::kEnvironmentDirectoryWatchEnvironments.path,
                  &EnvironmentDirectoryServiceClient::watch_environments,
                  WatchEnvironmentsRequest{}, envs),
      unary_case(m::kNodeCreateLocalEnvironment.path, &N::create_local_environment, local,
                 env_result()),
      unary_case(m::kNodeCreateSnapshot.path, &N::create_snapshot,
                 CreateSnapshotRequest{assignment(), caller(), "op-3", 14, {"nightly"}, 600},
                 snap_made),
      unary_case(m::kNodeDeleteEnvironment.path, &N::delete_environment,
                 DeleteEnvironmentRequest{assignment(), caller(), std::nullopt, ""}, env_result()),
      unary_case(m::kNodePauseEnvironment.path, &N::pause_environment, pause, env_result()),
      unary_case(m::kNodeReloadEnvironment.path, &N::reload_environment,
                 ReloadEnvironmentRequest{assignment(), caller(), "op-4", 15}, env_result()),
      unary_case(m::kNodeUpdateNetworkPolicy.path, &N::update_network_policy, network,
                 env_result()),
      stream_case(m::kRouteWatchRoutes.path, &RouteServiceClient::watch_routes,
                  WatchRoutesRequest{}, routes),
      unary_case(m::kSnapshotGetSnapshot.path, &S::get_snapshot,
                 GetSnapshotRequest{"snap-1", caller(), ""}, snapshot()),
      unary_case(m::kSnapshotListSnapshots.path, &S::list_snapshots,
                 ListSnapshotsRequest{caller(), "nightly", "", 1000}, snap_page),
      unary_case(m::kSnapshotDeleteSnapshot.path, &S::delete_snapshot,
                 DeleteSnapshotRequest{"snap-1", caller()}, snapshot()),
  };
}

// --- fixture -------------------------------------------------------------------------

class ServiceClientsTest : public ::testing::Test {
 protected:
  ServiceClientsTest() = default;
  // Lets a derived fixture start the same control plane with certificates.
  explicit ServiceClientsTest(qor::testing::ControlPlaneTls tls) : plane_(std::move(tls)) {}

  void SetUp() override {
    // The server has to be up first, because channel() asks it for its port.
    ASSERT_TRUE(plane_.start());
    // One thread runs all client coroutines. The work guard keeps io_.run() from returning while
    // no call is pending.
    runner_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    // Dropping the guard alone would leave run() waiting for connections that are still open, so
    // stop() follows to abandon them. The join comes last and must happen before the members go
    // away, because the thread uses io_.
    work_.reset();
    io_.stop();
    runner_.join();
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    // The coroutine runs on the runner thread while the test thread blocks on the future. Calling
    // this from a coroutine on io_ would wait for itself. An exception in the coroutine is
    // rethrown by get().
    auto f = asio::co_spawn(io_, std::move(task), asio::use_future);
    if (f.wait_for(kWait) != std::future_status::ready) {
      // Recorded before the abort, which would otherwise leave no reason in the output.
      ADD_FAILURE() << "call did not finish";
      std::abort();  // the coroutine still refers to this test's objects
    }
    return f.get();
  }

  // Returns a new channel to the local server at each call, in plain text unless TLS options are
  // given.
  grpc::Channel channel(std::optional<net::http2::TlsOptions> tls = std::nullopt) {
    grpc::ChannelOptions options;
    options.host = "127.0.0.1";
    options.port = plane_.port();
    if (tls) {
      options.scheme = "https";
      options.http2.tls = std::move(tls);
    }
    return grpc::Channel(io_.get_executor(), options);
  }

  grpc::Metadata traced() {
    grpc::Metadata md;
    md.append("traceparent", std::string(kTraceparent));
    return md;
  }

  // Declared first and so destroyed last, after the io_context that holds the client side of the
  // connections.
  ControlPlane plane_;
  asio::io_context io_;
  // Must follow io_, whose executor it takes while the members are being initialised.
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread runner_;
};

// Queues the answer for one run of the case, so it has to be called before the run. A stream gets
// the frame twice, matching the count that stream_case expects.
void script_success(ControlPlane& plane, const MethodCase& c) {
  if (c.streaming) {
    Reply r;
    r.messages = {c.reply, c.reply};
    plane.enqueue(c.path, r);
  } else {
    plane.enqueue(c.path, Reply::message(c.reply));
  }
}

TEST_F(ServiceClientsTest, EveryOperationSendsItsPathAndBodyAndDecodesTheReply) {
  const auto cases = all_cases();
  // The fixed number catches a row lost from the table; the next check catches a server method
  // that has no row.
  ASSERT_EQ(cases.size(), 22u);
  ASSERT_EQ(cases.size(), ControlPlane::methods().size());

  using transport::Principal;
  // The caller is the input of a mode; the component and node id are the metadata the server
  // should then see, with nullopt for none.
  struct Mode {
    const char* name;
    std::optional<Principal> caller;
    std::optional<std::string> component;
    std::optional<std::string> node_id;
  };
  const std::vector<Mode> modes = {
      {"network mode, apiserver", Principal::apiserver(), "apiserver", std::nullopt},
      {"network mode, node", Principal::node("worker-a"), "node", "worker-a"},
      {"mTLS mode: no caller identity", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& mode : modes) {
    // Calls are recorded across modes, so without this the second mode would find two calls for a
    // path where exactly one is expected.
    plane_.clear_calls();
    const Channel ch = grpc::intercept(transport::RpcClient(std::nullopt, mode.caller), channel());
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(mode.name) + " " + std::string(c.path));
      script_success(plane_, c);
      auto r = run(c.run(ch, traced()));
      // Asserted before *r is read, since a failed result holds no value.
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_TRUE(*r) << "decoded reply differs";

      auto calls = plane_.calls(c.path);
      ASSERT_EQ(calls.size(), 1u);
      const RecordedCall& call = calls[0];
      EXPECT_EQ(call.request, c.request);
      EXPECT_EQ(call.find("qor-component"), mode.component);
      // The count shows an entry sent twice, which a comparison of the found value alone could
      // miss.
      EXPECT_EQ(call.count("qor-component"), mode.component ? 1u : 0u);
      // gRPC sends values of "-bin" keys in base64; the recorded value is the decoded one, so it
      // compares with the plain node id.
      EXPECT_EQ(call.find("qor-node-id-bin"), mode.node_id);
      // Unary calls carry the caller's trace context; watches carry none.
      EXPECT_EQ(call.find("traceparent"),
                c.streaming ? std::nullopt : std::optional<std::string>(kTraceparent));
      // The create request carries timeouts of 30 and 120 seconds in its body, and even so no
      // deadline may appear on the call.
      EXPECT_FALSE(call.deadline) << "the clients add no timeout";
    }
  }
}

TEST_F(ServiceClientsTest, StatusesWithDetailsAndTrailersArriveUnchanged) {
  const std::string details =
      R"({"reason":"RUNTIME_FAILURE","message":"exec failed","code":"E42"})";
  const Channel ch =
      grpc::intercept(transport::RpcClient::network(transport::Principal::apiserver()), channel());
  for (const auto& c : all_cases()) {
    SCOPED_TRACE(std::string(c.path));
    // Code 9 is FAILED_PRECONDITION. The message holds a non-ASCII letter and a percent sign
    // because gRPC percent-encodes status messages on the wire: decoding must happen exactly once
    // to give the text back.
    plane_.enqueue(c.path, Reply::failure(9, "the environment failed: ü 100%", details,
                                          {{"qor-backend-failure", "true"},
                                           {"qor-scheduling-cancelled", "true"},
                                           {"x-trace-bin", std::string("\0\xff", 2)}}));
    // A watch may report the failure on opening or on its first read; stream_case returns either
    // one as the same kind of error, so unary calls and streams share the checks below.
    auto r = run(c.run(ch, traced()));
    ASSERT_FALSE(r);
    const grpc::Status& s = r.error();
    EXPECT_EQ(s.code, grpc::Code::FailedPrecondition);
    EXPECT_EQ(s.message, "the environment failed: ü 100%");
    EXPECT_EQ(s.details, details);
    ASSERT_NE(s.metadata.get("qor-backend-failure"), nullptr);
    EXPECT_EQ(*s.metadata.get("qor-backend-failure"), "true");
    ASSERT_NE(s.metadata.get("qor-scheduling-cancelled"), nullptr);
    EXPECT_EQ(*s.metadata.get("qor-scheduling-cancelled"), "true");
    ASSERT_NE(s.metadata.get("x-trace-bin"), nullptr);
    // The explicit length keeps the NUL byte, so this compares both bytes of the binary trailer.
    EXPECT_EQ(*s.metadata.get("x-trace-bin"), std::string("\0\xff", 2));
  }
}

TEST_F(ServiceClientsTest, UnaryReplyMergesTrailersAndNeedsAMessage) {
  auto ch = channel();
  const auto path = methods::kAuthVerifyApiKey.path;
  Reply with_trailers = Reply::message(proto::encode(VerifyApiKeyResponse{}));
  // "x-where" is sent in the headers and again in the trailers to show which one wins;
  // "x-only-header" shows that merging keeps the rest.
  with_trailers.initial_metadata = {{"x-where", "headers"}, {"x-only-header", "h"}};
  with_trailers.trailing_metadata = {{"x-where", "trailers"}};
  plane_.enqueue(path, with_trailers);
  plane_.enqueue(path, Reply{});  // OK without a message

  // The coroutine uses captures by reference, so the lambda has a name and outlives both runs. The
  // two calls take the queued replies in order.
  auto verify = [&]() -> asio::awaitable<grpc::Result<UnaryReply<VerifyApiKeyResponse>>> {
    AuthServiceClient client(ch);
    Request<VerifyApiKeyRequest> request{VerifyApiKeyRequest{"k"}, {}};
    co_return co_await client.verify_api_key(std::move(request));
  };
  auto first = run(verify());
  ASSERT_TRUE(first) << first.error().display();
  // A single value is expected: the trailer replaces the header of the same name and is not added
  // beside it.
  EXPECT_EQ(get_all(first->metadata, "x-where"), std::vector<std::string_view>{"trailers"});
  ASSERT_NE(first->metadata.get("x-only-header"), nullptr);
  EXPECT_FALSE(first->message.caller.has_value());  // no caller: still a success

  auto second = run(verify());
  ASSERT_FALSE(second);
  // A unary call needs a message, so the client itself turns the server's OK without one into an
  // Internal error.
  EXPECT_EQ(second.error().code, grpc::Code::Internal);
  EXPECT_EQ(second.error().message, "Missing response message.");
}

TEST_F(ServiceClientsTest, UndecodableReplyFailsWithTheCodecsTextOnce) {
  auto ch = channel();
  // A record (field 1) whose nested field 1 claims more bytes than there are.
  const std::string bad("\x0a\x03\x0a\x05x", 5);
  // The outer field claims 3 bytes, which are there; the inner one claims 5 with a single byte
  // left. Decoding directly gives the text that the client's error is later compared with.
  const auto expected = proto::decode<GetEnvironmentResponse>(bad);
  ASSERT_FALSE(expected);
  const std::string text = expected.error().display();
  ASSERT_TRUE(
      text.starts_with("failed to decode Protobuf message: EnvironmentRecord.spec: "
                       "GetEnvironmentResponse.record: "))
      << text;

  plane_.enqueue(methods::kCoordinatorGetEnvironment.path, Reply::message(bad));
  auto r = run(succeeds(ch, &CoordinatorServiceClient::get_environment, {}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, grpc::Code::Internal);
  // Full equality, so a client that put its own prefix in front of the codec's text would fail
  // here.
  EXPECT_EQ(r.error().message, text);
}

TEST_F(ServiceClientsTest, ReplyLimitIsFourMiBExceptOnTheDirectoryStreams) {
  constexpr std::size_t k4MiB = 4'194'304;
  constexpr std::size_t k64MiB = 67'108'864;
  auto ch = channel();

  auto unary = [&] { return succeeds(ch, &CoordinatorServiceClient::get_scheduling_queue, {}); };
  // Opens a stream and reads one frame.
  auto first_frame = [&](auto open) -> asio::awaitable<grpc::Result<bool>> {
    // The opened stream is a local, so it is dropped as soon as the one read is done.
    auto opened = co_await open();
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    auto next = co_await opened->stream.next();
    if (!next) co_return std::unexpected(std::move(next.error()));
    // True when a frame arrived, false when the stream ended without one.
    co_return next->has_value();
  };
  auto nodes = [&] {
    return first_frame([&] { return CoordinatorServiceClient(ch).watch_nodes({}); });
  };
  auto routes = [&] {
    return first_frame([&] { return RouteServiceClient(ch).watch_routes({}); });
  };
  auto envs = [&] {
    return first_frame(
        [&] { return EnvironmentDirectoryServiceClient(ch).watch_environments({}); });
  };

  // Rebuilds the exact error text, so a row checks both the size found and the limit applied.
  auto too_large = [](std::size_t found, std::size_t limit) {
    return "Error, decoded message length too large: found " + std::to_string(found) +
           " bytes, the limit is: " + std::to_string(limit) + " bytes";
  };
  struct Row {
    const char* name;
    std::string_view path;
    std::function<asio::awaitable<grpc::Result<bool>>()> call;
    std::size_t size;
    // Empty when the reply must be accepted.
    std::optional<std::size_t> refused_with_limit;
  };
  // The node directory stream keeps the 4 MiB limit of unary calls. Only the route and environment
  // streams allow 64 MiB, which the 5,000,000-byte frames show: they are above the lower limit of
  // 4,194,304 and well under the higher one.
  const std::vector<Row> rows = {
      {"unary at the limit", methods::kCoordinatorGetSchedulingQueue.path, unary, k4MiB, {}},
      {"unary over it", methods::kCoordinatorGetSchedulingQueue.path, unary, k4MiB + 1, k4MiB},
      {"node directory at the limit", methods::kCoordinatorWatchNodes.path, nodes, k4MiB, {}},
      {"node directory over it", methods::kCoordinatorWatchNodes.path, nodes, k4MiB + 1, k4MiB},
      {"route frame of 5 MB", methods::kRouteWatchRoutes.path, routes, 5'000'000, {}},
      {"environment frame of 5 MB",
       methods::kEnvironmentDirectoryWatchEnvironments.path,
       envs,
       5'000'000,
       {}},
      {"environment frame over 64 MiB", methods::kEnvironmentDirectoryWatchEnvironments.path, envs,
       k64MiB + 1, k64MiB},
      {"route frame over 64 MiB", methods::kRouteWatchRoutes.path, routes, k64MiB + 1, k64MiB},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const bool streaming = row.path != methods::kCoordinatorGetSchedulingQueue.path;
    // The padding is one unknown field, so the same bytes decode as any of the four reply types
    // used in the rows.
    Reply reply = Reply::message(padded(row.size));
    reply.hold = streaming;  // the frame is read before the stream ends
    plane_.enqueue(row.path, reply);
    auto r = run(row.call());
    if (row.refused_with_limit) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, grpc::Code::OutOfRange);
      EXPECT_EQ(r.error().message, too_large(row.size, *row.refused_with_limit));
    } else {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_TRUE(*r);
    }
    // Takes and closes the stream that this row left open at the server, also after a refused
    // frame, before another row on the same path asks for its own.
    if (streaming) {
      auto held = plane_.next_stream(row.path, kWait);
      ASSERT_TRUE(held);
      held->close();
    }
  }
}

TEST_F(ServiceClientsTest, StreamYieldsFramesThenItsStatusOnceThenTheEnd) {
  auto ch = channel();
  const auto path = methods::kRouteWatchRoutes.path;
  RouteFrame frame;
  frame.epoch = 3;
  frame.reset = true;
  // This reply stays open after its first frame, so the test can push more and choose the final
  // status by hand.
  plane_.enqueue(path, Reply::stream({proto::encode(frame)}));

  auto task = [&]() -> asio::awaitable<void> {
    RouteServiceClient client(ch);
    auto opened = co_await client.watch_routes({});
    // EXPECT with a co_return stands in for ASSERT in this coroutine, because ASSERT expands to a
    // plain return, which a coroutine may not contain.
    EXPECT_TRUE(opened);
    if (!opened) co_return;
    auto first = co_await opened->stream.next();
    EXPECT_TRUE(first && *first && **first == frame);

    // This blocks the only thread of io_. It can do so because the first frame has already
    // arrived, so the server has the stream and needs nothing more from the client to hand it
    // over.
    auto held = plane_.next_stream(path, kWait);
    EXPECT_TRUE(held);
    if (!held) co_return;
    // The first frame was encoded earlier, so changing the object does not affect it. The new
    // values make sure the second comparison can't pass on a repeat of the first frame.
    frame.reset = false;
    frame.revision = 2;
    held->push(proto::encode(frame));
    // Code 15 is DATA_LOSS. The frame pushed before it must still be delivered ahead of the
    // status.
    held->close({15, "directory lost", R"({"why":"epoch"})"}, {{"x-epoch", "4"}});

    auto second = co_await opened->stream.next();
    EXPECT_TRUE(second && *second && **second == frame);
    auto failed = co_await opened->stream.next();
    EXPECT_FALSE(failed);
    if (!failed) {
      EXPECT_EQ(failed.error().code, grpc::Code::DataLoss);
      EXPECT_EQ(failed.error().message, "directory lost");
      EXPECT_EQ(failed.error().details, R"({"why":"epoch"})");
    }
    // The status is reported once; a further read gives a plain end and not the same error again.
    auto end = co_await opened->stream.next();
    EXPECT_TRUE(end && !*end);
  };
  run(task());
}

TEST_F(ServiceClientsTest, DroppingAStreamCancelsItAtThePeer) {
  auto ch = channel();
  const auto path = methods::kEnvironmentDirectoryWatchEnvironments.path;
  plane_.enqueue(path, Reply::stream());
  auto open = [&]() -> asio::awaitable<bool> {
    EnvironmentDirectoryServiceClient client(ch);
    // Nobody cancels explicitly: when the coroutine returns, its local stream is destroyed, and
    // that alone must reach the server as a cancel.
    auto opened = co_await client.watch_environments({});
    co_return opened.has_value();
    // the stream is dropped here
  };
  EXPECT_TRUE(run(open()));
  // Asked for only after the client has dropped its end; the handle is still available then, and
  // it reports the cancel.
  auto held = plane_.next_stream(path, kWait);
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->wait_cancelled(kWait));
}

TEST_F(ServiceClientsTest, CreateSendsTheCallersTimeout) {
  auto ch = channel();
  plane_.enqueue(methods::kCoordinatorCreateEnvironment.path,
                 Reply::message(proto::encode(env_result())));
  Request<CreateEnvironmentRequest> request{create_request(), {}};
  // The timeout travels as ordinary request metadata set by the caller, which the client has to
  // pass on untouched.
  request.metadata.insert("grpc-timeout", grpc::format_grpc_timeout(std::chrono::seconds(33)));
  auto r = run(succeeds(ch, &CoordinatorServiceClient::create_environment, std::move(request)));
  ASSERT_TRUE(r) << r.error().display();
  auto calls = plane_.calls(methods::kCoordinatorCreateEnvironment.path);
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_TRUE(calls[0].timeout());
  EXPECT_LE(*calls[0].timeout(), 34s);  // gRPC rounds a received timeout up
  // The lower bound is loose: of the 33 seconds sent, up to 13 may be missing before the test
  // fails.
  EXPECT_GT(*calls[0].timeout(), 20s);
}

// mTLS mode: the certificate proves the caller; nothing is stamped.
class ServiceClientsMtlsTest : public ServiceClientsTest {
 protected:
  // Runs before the base class exists, which works because server_tls() is static and uses no
  // member of the fixture.
  ServiceClientsMtlsTest() : ServiceClientsTest(server_tls()) {}

  // Created on first use and then shared, so that the server's and the client's certificates come
  // from the same authority and each side accepts the other.
  static qor::testing::TestPki& pki() {
    static qor::testing::TestPki instance;
    return instance;
  }
  static qor::testing::ControlPlaneTls server_tls() {
    auto cert = pki().issue("coordinator");
    return {qor::testing::TestPki::read(cert.certificate),
            qor::testing::TestPki::read(cert.private_key),
            qor::testing::TestPki::read(pki().ca_certificate())};
  }
};

TEST_F(ServiceClientsMtlsTest, CallsOverMutualTlsCarryNoCallerMetadata) {
  // The name issued here is the one the server must report as peer_identity.
  auto client_cert = pki().issue("apiserver");
  const Channel ch{
      channel(net::http2::TlsOptions{pki().ca_certificate(), "localhost", client_cert.certificate,
                                     client_cert.private_key}),
      grpc::Caller()};
  for (const auto& c : all_cases()) {
    // One unary call and one watch are enough here, as the table test already covers the other
    // operations.
    if (c.path != methods::kAuthVerifyApiKey.path && c.path != methods::kRouteWatchRoutes.path)
      continue;
    SCOPED_TRACE(std::string(c.path));
    script_success(plane_, c);
    auto r = run(c.run(ch, traced()));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_TRUE(*r);
    auto calls = plane_.calls(c.path);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].peer_identity, "apiserver");
    EXPECT_FALSE(calls[0].find("qor-component"));
    EXPECT_FALSE(calls[0].find("qor-node-id-bin"));
  }

  // A client without a certificate does not get through.
  const Channel anonymous{channel(net::http2::TlsOptions{pki().ca_certificate(), "localhost"}),
                          grpc::Caller()};
  // The calls made above were recorded too; they have to go, or the final check for no calls would
  // fail.
  plane_.clear_calls();
  // The temporary table lives until the end of this full expression, and run() blocks until the
  // coroutine is done, so the case outlives its own call.
  auto refused = run(all_cases()[0].run(anonymous, {}));
  EXPECT_FALSE(refused);  // which transport status depends on when the TLS alert arrives
  // Shows that the request never reached a handler, which the failed result alone would not prove.
  EXPECT_TRUE(plane_.calls().empty());
}

}  // namespace
}  // namespace qor::control::clients
