// The client set's channels, RPC wrapper and owner lookup against the test
// control plane, and Coordinator discovery against the Redis of the test run.

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <cstdio>
#include <optional>

#include "apiserver/clients/clients.hpp"
#include "apiserver/clients/rpc.hpp"
#include "apiserver/environment/create_dispatch.hpp"
#include "apiserver/process/clients_settings.hpp"
#include "apiserver/process/config.hpp"
#include "clients_fixture.hpp"
#include "control/clients/coordinator_service_client.hpp"
#include "observability/trace.hpp"
#include "testing/redis/redis_env.hpp"
#include "testing/timeout/factor.hpp"
#include "tests/apiserver/clients/clients_peer.hpp"
#include "tests/apiserver/records.hpp"
#include "tests/base/manual_clock.hpp"

namespace qor::apiserver::testing {
namespace {

namespace asio = boost::asio;
namespace grpc = net::grpc;
namespace methods = control::methods;
using clients::Clients;
using clients::ControlChannel;
using qor::testing::Reply;

// The test control plane finds scripted replies and recorded calls by path text, so both paths are
// taken from the method descriptors and cannot drift from them.
const std::string kGetPath(methods::kCoordinatorGetEnvironment.path);
const std::string kCreatePath(methods::kCoordinatorCreateEnvironment.path);

// The second argument marks the caller as an administrator. The owner tests use it to read a
// record whose tenant differs from the caller's id.
control::CallerContext tenant(std::string id, bool admin = false) { return {std::move(id), admin}; }

// The caller is fixed to tenant t1, whichever environment is asked for.
control::GetEnvironmentRequest get_request(std::string id) {
  control::GetEnvironmentRequest r;
  r.environment_id = std::move(id);
  r.caller = tenant("t1");
  return r;
}

// One GetEnvironment through the wrapper with `timeout`.
asio::awaitable<StatusOr<control::GetEnvironmentResponse>> get_through_wrapper(
    std::shared_ptr<Clients> clients, base::Duration timeout, grpc::Metadata metadata = {},
    CallContext context = {}) {
  // The channel is asked for on each call, so with discovery settings this helper goes to whatever
  // Coordinator the client set currently points at. A failure to get one is handed back unchanged,
  // in the same result type as a failed call.
  auto channel = co_await clients->coordinator();
  if (!channel) co_return std::unexpected(channel.error());
  control::clients::CoordinatorServiceClient client(*channel);
  control::clients::Request<control::GetEnvironmentRequest> request{get_request("env-1"),
                                                                    std::move(metadata)};
  // The member pointer selects the RPC. Context, client and request are moved into the call, so
  // none of them may be used here afterwards. The operation name given here is the prefix that the
  // deadline message carries.
  auto call = clients::rpc_with_timeout(
      std::move(context), "apiserver.get_environment", timeout, std::move(client),
      &control::clients::CoordinatorServiceClient::get_environment, std::move(request));
  co_return co_await std::move(call);
}

// ---- wrapper -------------------------------------------------------------------------------

using ClientsRpcTest = ClientsFixture;

// The reply is scripted before the call is made, and the recorded call is read afterwards to see
// what went over the wire.
TEST_F(ClientsRpcTest, ReplyWithinTheDeadlineReturnsOnlyTheMessage) {
  auto clients = make_static();
  auto expected = owner(published("env-1"));
  Reply reply = Reply::message(encoded(expected));
  // The reply carries more than a message. The wrapper's result type has no place for trailing
  // metadata, so the comparison below covers everything the caller gets.
  reply.trailing_metadata = {{"x-extra", "1"}};
  plane_.enqueue(kGetPath, reply);
  auto got = run(get_through_wrapper(clients, base::Duration(10, 0)));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, expected);
  auto calls = plane_.calls(kGetPath);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].find("qor-component"), "apiserver");
  EXPECT_FALSE(calls[0].deadline) << "the wrapper adds no grpc-timeout of its own";
}

// Both timeouts end before the reply, and both must give the same status. A zero duration means a
// deadline that has already been reached, not a call without a limit.
TEST_F(ClientsRpcTest, DelayedReplyGivesTheOperationsDeadlineStatus) {
  auto clients = make_static();
  // The arguments are seconds and nanoseconds, so 200'000'000 is 0.2 s.
  for (auto timeout : {base::Duration(0, 200'000'000), base::Duration(0, 0)}) {
    Reply reply = Reply::message(encoded(owner(published("env-1"))));
    // Fifteen times the longer timeout, so even on a slow machine the reply is unlikely to win the
    // race.
    reply.delay = 3s;
    plane_.enqueue(kGetPath, reply);
    auto got = run(get_through_wrapper(clients, timeout));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, StatusCode::DeadlineExceeded);
    // The operation name in front tells the wrapper's own deadline from one enforced by the
    // channel, whose normalised text has no such prefix.
    EXPECT_EQ(got.error().message,
              "apiserver.get_environment: control RPC response deadline exceeded");
    // This status is made on the client's side, so it carries no details or metadata from a peer.
    EXPECT_TRUE(got.error().details.empty());
    EXPECT_TRUE(got.error().metadata.empty());
  }
}

// Hitting the deadline must also end the call on the server, not just return to the caller. The
// connection has to survive that, which the last call checks.
TEST_F(ClientsRpcTest, CallHeldPastTheDeadlineIsCancelledAndItsStreamReset) {
  auto clients = make_static();
  // One answered call first: with the connection up, the 300 ms below cover
  // only sending the call, not connecting too, which a loaded machine may not
  // do in that time (the call would then never reach the server).
  plane_.enqueue(kGetPath, Reply::message(encoded(owner(published("env-1")))));
  auto warm = run(get_through_wrapper(clients, base::Duration(30, 0)));
  ASSERT_TRUE(warm) << warm.error().message;
  for (auto timeout : {base::Duration(0, 300'000'000), base::Duration(0, 0)}) {
    // Drops the record of the warm-up call and of earlier rounds, so that the count of one below
    // refers to this round's call alone.
    plane_.clear_calls();
    Reply reply = Reply::message(encoded(owner(published("env-1"))));
    reply.delay = 60s;  // far beyond the wrapper's deadline and the test's waits
    plane_.enqueue(kGetPath, reply);
    auto got = run(get_through_wrapper(clients, timeout));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, StatusCode::DeadlineExceeded);
    if (timeout.is_zero()) continue;  // the call may not reach the server at all
    // The wrapper returned only after the call ended: the server sees the
    // stream reset (no grpc-timeout was sent, so nothing else ends the call).
    ASSERT_TRUE(plane_.wait_for_calls(kGetPath, 1, kWait));
    // Polled, because the server notes the reset on its own side, possibly a moment after the
    // wrapper has returned here.
    EXPECT_TRUE(eventually([&] {
      auto calls = plane_.calls(kGetPath);
      return calls.size() == 1 && calls[0].cancelled;
    }));
    EXPECT_FALSE(plane_.calls(kGetPath)[0].deadline);
  }
  // The connection is sound after the resets. A handler rather than a script:
  // the zero-timeout call may still reach the server after this point.
  plane_.clear_scripts();
  const auto answer = Reply::message(encoded(owner(published("env-1"))));
  plane_.set_handler(kGetPath, [answer](const qor::testing::RecordedCall&) { return answer; });
  auto after = run(get_through_wrapper(clients, base::Duration(10, 0)));
  EXPECT_TRUE(after) << static_cast<int>(after.error().code) << " " << after.error().message;
}

// A trace context must reach the server on calls made for a request and stay off the watches. All
// replies are scripted up front, then every call is made, and the recorded headers are compared
// last.
TEST_F(ClientsRpcTest, UnaryCallsCarryAChildOfTheRequestSpanAndWatchesNone) {
  auto clients = make_static();
  auto request_span = observability::trace::Trace::start("POST /v1/environments", {},
                                                         observability::trace::SpanKind::Server);
  const auto context = CallContext::of(request_span, "req-1");
  const std::string parent = *request_span.traceparent();
  // A traceparent is version, trace id, span id and flags joined by dashes: 2 + 1 + 32 + 1 + 16 +
  // 1 + 2 = 55 characters. The trace id therefore starts at offset 3 and the span id at 3 + 32 + 1
  // = 36.
  const std::string trace_id = parent.substr(3, 32);
  const std::string span_id = parent.substr(36, 16);

  const std::string local_path(methods::kNodeCreateLocalEnvironment.path);
  const std::string env_watch(methods::kEnvironmentDirectoryWatchEnvironments.path);
  const std::string node_watch(methods::kCoordinatorWatchNodes.path);
  control::EnvironmentResult result;
  result.durability = control::Durability::Confirmed;
  plane_.enqueue(kGetPath, Reply::message(encoded(owner(published("env-1", "t1")))));
  plane_.enqueue(kCreatePath, Reply::message(encoded(result)));
  plane_.enqueue(local_path, Reply::message(encoded(result)));
  // Status 14 is gRPC's UNAVAILABLE. It ends the stream at once, so that running a watch below
  // returns instead of waiting for further messages.
  plane_.enqueue(env_watch, Reply::failure(14, "gone"));
  plane_.enqueue(node_watch, Reply::failure(14, "gone"));

  // Every unary path of the client set: the owner lookup, and both creates of
  // the create link.
  ASSERT_TRUE(run(clients->owner(context, "env-1", tenant("t1"), true)));
  auto link = environment::clients_create_link(clients);
  // The coroutine reaches its captures through the lambda object, a temporary that lives until the
  // end of this statement. It is sound only because run returns the finished result. The request
  // is a local of the coroutine and so outlives the awaited call.
  ASSERT_TRUE(run([&]() -> asio::awaitable<StatusOr<control::EnvironmentResult>> {
    control::CreateEnvironmentRequest request;
    auto sent = co_await link->coordinator_create(context, request, qor::testing::scaled(5s));
    co_return sent;
  }()));
  ASSERT_TRUE(run([&]() -> asio::awaitable<StatusOr<control::EnvironmentResult>> {
    control::LocalEnvironmentCreateRequest request;
    // The same test plane also plays the node here, so the node's create is recorded next to the
    // Coordinator's calls under its own path.
    const std::string address = plane_.address();
    auto sent = co_await link->node_create(context, address, request, qor::testing::scaled(5s));
    co_return sent;
  }()));
  // Both watches, each ended by the server at once.
  EXPECT_EQ(run(clients->watch_environments()).code, StatusCode::Unavailable);
  // This one opens the node watch, while watch_environments opens the environment watch. The loop
  // at the end expects one recorded call on each of the two paths.
  EXPECT_EQ(run(clients->watch_directory()).code, StatusCode::Unavailable);

  // The same trace id with a different span id is what makes the sent context a child: the call
  // belongs to the request's trace but does not pass the request's own span on as its own.
  for (const auto& path : {kGetPath, kCreatePath, local_path}) {
    auto calls = plane_.calls(path);
    ASSERT_EQ(calls.size(), 1u) << path;
    ASSERT_EQ(calls[0].count("traceparent"), 1u) << path;
    auto traceparent = *calls[0].find("traceparent");
    ASSERT_EQ(traceparent.size(), 55u) << traceparent;
    EXPECT_EQ(traceparent.substr(3, 32), trace_id) << path << " is in the request's trace";
    EXPECT_NE(traceparent.substr(36, 16), span_id) << path << " has a span of its own";
  }
  // The watches are started without a CallContext, so there is no request they could belong to,
  // and neither trace header may appear.
  for (const auto& path : {env_watch, node_watch}) {
    auto calls = plane_.calls(path);
    ASSERT_EQ(calls.size(), 1u) << path;
    EXPECT_FALSE(calls[0].find("traceparent")) << path;
    EXPECT_FALSE(calls[0].find("tracestate")) << path;
  }
}

// Here the limit comes from the request's own metadata instead of the wrapper. The three times are
// well apart: 300 ms for the header, 5 s for the reply and 20 s for the wrapper, so the header's
// limit should be the one that ends the call.
TEST_F(ClientsRpcTest, RequestTimeoutEnforcedByTheChannelIsNormalised) {
  auto clients = make_static();
  Reply reply = Reply::message(encoded(owner(published("env-1"))));
  reply.delay = 5s;
  plane_.enqueue(kGetPath, reply);
  grpc::Metadata md;
  // In gRPC's timeout format a lower-case m stands for milliseconds, so this is 0.3 s.
  md.insert("grpc-timeout", "300m");
  auto got = run(get_through_wrapper(clients, base::Duration(20, 0), md));
  ASSERT_FALSE(got);
  // Our channel's expiry is normalised; the peer may also end the call at its
  // deadline first, with its own DEADLINE_EXCEEDED.
  EXPECT_EQ(got.error().code, StatusCode::DeadlineExceeded);
  // Neither text starts with the operation name, which shows that the wrapper's 20 s deadline did
  // not produce the status.
  EXPECT_TRUE(got.error().message == "control RPC response deadline exceeded" ||
              got.error().message == "Deadline Exceeded")
      << got.error().message;
}

// Unlike the plain lookup, a create tells the server how long the caller will wait. The same
// timeout value goes into the metadata and into the wrapper, so both sides work with one limit.
TEST_F(ClientsRpcTest, CreateCarriesTheResponseTimeoutAsItsGrpcTimeout) {
  auto clients = make_static();
  control::EnvironmentResult result;
  result.durability = control::Durability::Confirmed;
  plane_.enqueue(kCreatePath, Reply::message(encoded(result)));

  const auto remaining = base::Duration(2, 0);
  // Adds 3 s to the time remaining: 2 s becomes 5 s, the middle of the range checked below.
  const auto timeout = base::create_response_timeout(remaining);
  auto got = run([&]() -> asio::awaitable<StatusOr<control::EnvironmentResult>> {
    auto channel = co_await clients->coordinator();
    control::clients::CoordinatorServiceClient client(*channel);
    // The empty braces are a default request, since only the metadata matters to this test.
    control::clients::Request<control::CreateEnvironmentRequest> request{
        {}, clients::create_request_metadata(timeout)};
    auto call = clients::rpc_with_timeout(
        CallContext{}, "apiserver.create", timeout, std::move(client),
        &control::clients::CoordinatorServiceClient::create_environment, std::move(request));
    co_return co_await std::move(call);
  }());
  ASSERT_TRUE(got) << got.error().message;
  auto calls = plane_.calls(kCreatePath);
  ASSERT_EQ(calls.size(), 1u);
  // The server may have received no timeout at all, so this must hold before the value is
  // dereferenced.
  ASSERT_TRUE(calls[0].timeout());
  // Remaining 2 s plus 3 s; the server rounds a received timeout up a little.
  EXPECT_GE(*calls[0].timeout(), 4500ms);
  EXPECT_LE(*calls[0].timeout(), 5500ms);
}

// A status sent by the peer reaches the caller with code, message, details and metadata intact.
// Codes 2 and 1 matter most: Unknown and Cancelled are the ones that normalisation may rewrite,
// and it must leave them alone when the peer itself sent them.
TEST_F(ClientsRpcTest, PeerStatusesPassWithTheirDetails) {
  auto clients = make_static();
  struct Case {
    int code;
    StatusCode expected;
  };
  for (const Case& c : {Case{2, StatusCode::Unknown}, Case{13, StatusCode::Internal},
                        Case{1, StatusCode::Cancelled}, Case{9, StatusCode::FailedPrecondition}}) {
    plane_.enqueue(kGetPath, Reply::failure(c.code, "peer says no", "{\"typed\":true}",
                                            {{"qor-backend-failure", "true"}}));
    auto got = run(get_through_wrapper(clients, base::Duration(10, 0)));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, c.expected) << c.code;
    EXPECT_EQ(got.error().message, "peer says no");
    EXPECT_EQ(got.error().details, "{\"typed\":true}");
    EXPECT_EQ(got.error().text_value("qor-backend-failure"), "true");
  }
}

// The expected rules: for Cancelled and Unknown, a request timeout in the causes gives
// DeadlineExceeded with a fixed message, and a transport cause gives Unavailable with the message
// kept. Any other code stays as it is, as the Internal row shows, and so does a status without a
// cause of either kind.
TEST(NormalizeRpcError, ReadsTheCauseChainOfCancelledAndUnknownOnly) {
  using Kind = grpc::Cause::Kind;
  struct Case {
    const char* name;
    grpc::Code code;
    // Pushed onto the status in this order. In the second row the timeout comes after a transport
    // cause and still decides the result, so the whole chain has to be searched and a timeout
    // outranks a transport failure.
    std::vector<Kind> causes;
    grpc::Code expected;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"timeout",
       grpc::Code::Cancelled,
       {Kind::RequestTimeout},
       grpc::Code::DeadlineExceeded,
       "control RPC response deadline exceeded"},
      {"timeout below transport",
       grpc::Code::Unknown,
       {Kind::Transport, Kind::RequestTimeout},
       grpc::Code::DeadlineExceeded,
       "control RPC response deadline exceeded"},
      {"transport",
       grpc::Code::Unknown,
       {Kind::Other, Kind::Transport},
       grpc::Code::Unavailable,
       "connection reset"},
      {"internal with transport",
       grpc::Code::Internal,
       {Kind::Transport},
       grpc::Code::Internal,
       "connection reset"},
      {"cancelled without cause",
       grpc::Code::Cancelled,
       {},
       grpc::Code::Cancelled,
       "connection reset"},
      {"other cause", grpc::Code::Unknown, {Kind::Other}, grpc::Code::Unknown, "connection reset"},
  };
  for (const auto& c : cases) {
    grpc::Status in(c.code, "connection reset");
    // Details and metadata are filled in every round, so that a rewrite of the code that loses
    // them is noticed.
    in.details = "typed";
    in.metadata.append("k", "v");
    for (auto kind : c.causes) in.causes.push_back({kind, "below"});
    auto out = clients::normalize_rpc_error(in);
    EXPECT_EQ(out.code, c.expected) << c.name;
    EXPECT_EQ(out.message, c.message) << c.name;
    EXPECT_EQ(out.details, "typed") << c.name;
    EXPECT_EQ(out.metadata, in.metadata) << c.name;
    const bool changed = c.expected != c.code;
    // A rewritten status drops its causes and an unchanged one keeps them. The list is therefore
    // empty after a change, or when there was nothing in it to begin with, as in the row
    // "cancelled without cause".
    EXPECT_EQ(out.causes.empty(), changed || c.causes.empty()) << c.name;
  }
}

// ---- channels ------------------------------------------------------------------------------

std::uint16_t closed_port() {
  asio::io_context io;
  // Port 0 lets the system pick a free port, which avoids a fixed number that something on the
  // machine might be using.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();  // closed when the acceptor goes
}

// A refused connection must show as Unavailable. The wrapper gets 10 s, so that its own
// DeadlineExceeded does not come first and hide that status.
TEST_F(ClientsRpcTest, ClosedPortGivesUnavailable) {
  auto settings = network_settings("127.0.0.1:" + std::to_string(closed_port()));
  settings.rpc_timeout_seconds = 5;
  auto clients = make(settings);
  auto got = run(get_through_wrapper(clients, base::Duration(10, 0)));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, StatusCode::Unavailable) << got.error().message;
}

// The settings are for network mode. The addresses fail for different reasons: a TLS scheme, user
// information and a path. All of them give the same status and text.
TEST_F(ClientsRpcTest, AddressThatDoesNotFitTheModeIsRefusedAndNotCached) {
  auto clients = make_static();
  for (const char* address :
       {"https://127.0.0.1:7000", "http://user@127.0.0.1:7000", "http://127.0.0.1:7000/path"}) {
    auto got = run(clients->channel(address));
    ASSERT_FALSE(got) << address;
    EXPECT_EQ(got.error().code, StatusCode::Unavailable);
    EXPECT_EQ(got.error().message, "invalid RPC endpoint or security mode");
  }
  // A refused address must not take up one of the limited cache entries.
  EXPECT_EQ(run(clients::ClientsPeer::cached_channels(*clients)), 0u);
}

TEST_F(ClientsRpcTest, ChannelsAreCachedByExactAddressText) {
  auto clients = make_static();
  auto port = std::to_string(plane_.port());
  for (const std::string& address :
       {"127.0.0.1:" + port, "127.0.0.1:" + port, "http://127.0.0.1:" + port}) {
    ASSERT_TRUE(run(clients->channel(address)));
  }
  EXPECT_EQ(run(clients::ClientsPeer::cached_channels(*clients)), 2u);
}

// Ten addresses go through a cache of three. The test starts no server on these ports, so getting
// a channel must succeed without a connection. Which three entries remain is left open here.
TEST_F(ClientsRpcTest, ChannelCacheStaysWithinItsBound) {
  auto settings = network_settings(plane_.address());
  settings.cache_entries = 3;
  auto clients = make(settings);
  for (int port = 7000; port < 7010; ++port) {
    ASSERT_TRUE(run(clients->channel("127.0.0.1:" + std::to_string(port))));
  }
  EXPECT_EQ(run(clients::ClientsPeer::cached_channels(*clients)), 3u);
}

// Each row breaks one thing in settings that are otherwise valid, so the message can be tied to
// that change.
TEST(ClientsMake, RefusesInvalidSettingsWithTheStepsText) {
  asio::io_context io;
  struct Case {
    const char* name;
    std::function<void(clients::ClientsSettings&)> change;
    std::string text;
  };
  // Several checks share this one message, so for those rows the text alone does not tell which
  // bound was broken.
  const std::string bounds =
      "positive RPC/cache bounds, TLS name and exactly one Coordinator discovery source required";
  const std::vector<Case> cases = {
      {"zero timeout", [](auto& s) { s.rpc_timeout_seconds = 0; }, bounds},
      {"zero cache", [](auto& s) { s.cache_entries = 0; }, bounds},
      {"two sources",
       [](auto& s) {
         // The fixed Coordinator address from network_settings is still set, so adding discovery
         // makes two sources.
         s.discovery = clients::ClientsSettings::Discovery{"redis://127.0.0.1", "ns", 5};
       },
       bounds},
      {"no source", [](auto& s) { s.coordinator_address.reset(); }, bounds},
      {"empty address", [](auto& s) { s.coordinator_address = ""; }, bounds},
      {"blank server name",
       [](auto& s) {
         // A name made only of spaces counts as missing in this mode.
         s.internal_security = transport::SecurityMode::Mtls;
         s.server_name = "   ";
       },
       "TLS server_name required"},
      {"bad namespace",
       [](auto& s) {
         // The fixed address has to go first, or the check for exactly one source would answer
         // before the namespace is looked at. The URL is well formed, which leaves the space in
         // "bad ns" as the reason.
         s.coordinator_address.reset();
         s.discovery = clients::ClientsSettings::Discovery{"redis://127.0.0.1:6379", "bad ns", 5};
       },
       "invalid request: invalid Redis namespace"},
      {"bad redis url",
       [](auto& s) {
         // As in the row above, but now the namespace is good and the URL is not.
         s.coordinator_address.reset();
         s.discovery = clients::ClientsSettings::Discovery{"not a url", "ns", 5};
       },
       "invalid request: invalid discovery Redis endpoint"},
  };
  for (const auto& c : cases) {
    // Built anew for each row, so that one row's change does not carry over into the next.
    auto settings = network_settings("127.0.0.1:7000");
    c.change(settings);
    auto made = Clients::make(io.get_executor(), settings);
    ASSERT_FALSE(made) << c.name;
    EXPECT_EQ(made.error().display(), c.text) << c.name;
  }
  // Network mode never reads the TLS files it may name.
  auto settings = network_settings("127.0.0.1:7000");
  settings.ca = "/nonexistent/ca.pem";
  EXPECT_TRUE(Clients::make(io.get_executor(), settings));
}

// One config object goes through three states: discovery only, fixed address only, and neither. In
// each, the converted settings must show the same source, or none, and validation must agree.
TEST(ClientsSettingsFromConfig, TakesExactlyOneCoordinatorSource) {
  process::Config config;
  config.internal_security = transport::SecurityMode::Network;
  config.rpc_timeout_seconds = 5;
  config.cache_entries = 8;
  config.discovery = process::Discovery{"redis://127.0.0.1:6379", "prod", 7};
  auto discovered = process::clients_settings(config);
  EXPECT_TRUE(clients::validate(discovered));
  EXPECT_FALSE(discovered.coordinator_address);
  ASSERT_TRUE(discovered.discovery);
  EXPECT_EQ(discovered.discovery->name_space, "prod");
  EXPECT_EQ(discovered.discovery->poll_seconds, 7u);

  // Discovery is removed before the fixed address is set, because both together would be refused.
  config.discovery.reset();
  config.coordinator_address = "127.0.0.1:7000";
  auto fixed = process::clients_settings(config);
  EXPECT_TRUE(clients::validate(fixed));
  EXPECT_EQ(fixed.coordinator_address, "127.0.0.1:7000");
  EXPECT_EQ(fixed.rpc_timeout_seconds, 5u);
  EXPECT_EQ(fixed.cache_entries, 8u);

  // An empty address is no source at all.
  config.coordinator_address.clear();
  auto none = process::clients_settings(config);
  // The config holds a plain string and the settings an optional. Empty text has to become an
  // absent value, so that validation counts no source.
  EXPECT_FALSE(none.coordinator_address);
  EXPECT_FALSE(clients::validate(none));
}

// Building the client set from a configuration runs the configuration's own
// checks, whose messages reach the caller unchanged.
TEST(ClientsSettingsFromConfig, MakeClientsRunsTheConfigurationsValidation) {
  // Nothing runs this io_context, so the test sees only what make_clients returns directly.
  asio::io_context io;
  process::Config config;
  config.internal_security = transport::SecurityMode::Network;
  config.rpc_timeout_seconds = 5;
  config.cache_entries = 8;
  config.auth_cache_ttl_seconds = 30;
  config.coordinator_address = "127.0.0.1:7000";
  config.ingress_mode = process::IngressMode::Standalone;
  struct Case {
    const char* name;
    std::function<void(process::Config&)> change;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"embedded without ingress_control",
       [](auto& c) { c.ingress_mode = process::IngressMode::Embedded; },
       "embedded Ingress requires ingress_control"},
      {"agent endpoint", [](auto& c) { c.agent_address = "ftp://127.0.0.1/"; },
       "invalid Agent endpoint"},
      {"zero auth ttl", [](auto& c) { c.auth_cache_ttl_seconds = 0; },
       "positive RPC/cache bounds, TLS name and exactly one Coordinator discovery source "
       "required"},
  };
  for (const auto& c : cases) {
    // Each row changes its own copy, so the base configuration is still intact for the successful
    // build after the loop.
    auto changed = config;
    c.change(changed);
    auto made = process::make_clients(io.get_executor(), changed);
    ASSERT_FALSE(made) << c.name;
    EXPECT_EQ(made.error().display(), c.text) << c.name;
  }
  // The unchanged base must be accepted. This shows that the failures above came from the rows'
  // changes and not from the base itself.
  auto made = process::make_clients(io.get_executor(), config);
  ASSERT_TRUE(made) << made.error().display();
  (*made)->stop();
}

// Having no directory and having an empty one are different answers: an error before the first
// message, and a successful empty list after it.
TEST_F(ClientsRpcTest, NodesAreUnavailableUntilAMessageArrives) {
  auto clients = make_static();
  auto none = run(clients->nodes());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "node directory unavailable");
  run([&]() -> asio::awaitable<void> {
    // The handle lives in this coroutine and is gone when the coroutine ends, before nodes() is
    // asked again below.
    auto directory = co_await clients->lock_node_directory();
    control::NodeDirectory empty;
    empty.epoch = 1;
    // Five seconds of validity, which the lookup just after this block should fall well inside.
    empty.valid_for_millis = 5000;
    EXPECT_TRUE(directory->update(empty));
  }());
  auto listed = run(clients->nodes());
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
}

// ---- owner lookup --------------------------------------------------------------------------

TEST_F(ClientsRpcTest, RefreshedOwnerIsAuthorizedCheckedAndStored) {
  // The last argument of owner chooses the source. With false only the stored directory is
  // consulted, and with true the Coordinator is asked and its reply is checked and stored. The
  // test goes through a local miss, a refresh and then local hits.
  auto clients = make_static();
  auto entry = owner(published("env-1", "t1"));

  // Not in the directory yet: its own status, so the caller can refresh.
  auto missing = run(clients->owner(CallContext{}, "env-1", tenant("t1"), false));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, StatusCode::Unavailable);

  plane_.enqueue(kGetPath, Reply::message(encoded(entry)));
  auto fetched = run(clients->owner(CallContext{}, "env-1", tenant("t1"), true));
  ASSERT_TRUE(fetched) << fetched.error().message;
  EXPECT_EQ(*fetched, entry);
  auto calls = plane_.calls(kGetPath);
  ASSERT_EQ(calls.size(), 1u);
  // The recorded request is decoded to show that the caller's identity was sent along with the
  // environment id.
  auto sent = proto::decode<control::GetEnvironmentRequest>(calls[0].request);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->environment_id, "env-1");
  EXPECT_EQ(sent->caller, tenant("t1"));

  // Stored: answered locally now, for the owner and for an administrator.
  EXPECT_TRUE(run(clients->owner(CallContext{}, "env-1", tenant("t1"), false)));
  EXPECT_TRUE(run(clients->owner(CallContext{}, "env-1", tenant("other", true), false)));
  // The same tenant id as in the line above but without the administrator flag, so the flag alone
  // makes the difference.
  auto denied = run(clients->owner(CallContext{}, "env-1", tenant("other"), false));
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().code, StatusCode::PermissionDenied);
  EXPECT_EQ(denied.error().message, "environment belongs to another tenant");
}

// Each reply decodes correctly but must not be accepted as the owner of env-1 for tenant t1. After
// each refusal a local lookup makes sure that nothing was kept.
TEST_F(ClientsRpcTest, IncompleteOrForeignOwnerRepliesAreRefusedAndNotStored) {
  auto clients = make_static();
  auto no_address = owner(published("env-1"));
  no_address.node_address.clear();
  // Complete in itself, but it answers for env-2 while env-1 is asked for.
  auto other_id = owner(published("env-2"));
  auto other_tenant = owner(published("env-1", "t2"));
  struct Case {
    const char* name;
    control::GetEnvironmentResponse reply;
    StatusCode code;
    std::string message;
  };
  for (const auto& c :
       {Case{"empty node address", no_address, StatusCode::DataLoss, "incomplete owner response"},
        Case{"other environment", other_id, StatusCode::DataLoss, "incomplete owner response"},
        Case{"other tenant", other_tenant, StatusCode::PermissionDenied,
             "environment belongs to another tenant"}}) {
    plane_.enqueue(kGetPath, Reply::message(encoded(c.reply)));
    auto got = run(clients->owner(CallContext{}, "env-1", tenant("t1"), true));
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().code, c.code) << c.name;
    EXPECT_EQ(got.error().message, c.message) << c.name;
    // Asked as an administrator on purpose. A plain t1 caller would be denied the t2 record even
    // if it had been stored, and the last row would then pass for the wrong reason.
    auto local = run(clients->owner(CallContext{}, "env-1", tenant("t1", true), false));
    EXPECT_FALSE(local) << c.name << ": the refused reply was stored";
  }
}

// There are three outcomes: an owner, a success without an owner, and a DataLoss error. A result
// that is not durable or sits on another node gives no owner. A missing record, a missing
// assignment or an incomplete endpoint is an error.
TEST(LocalOwner, BuildsTheOwnerOnlyForADurableRecordOnTheChosenNode) {
  control::NodeEndpoint node;
  node.node_id = "node-1";
  node.address = "10.0.0.1:7000";
  node.relay_address = "10.0.0.1:7001";
  control::EnvironmentResult durable;
  durable.durability = control::Durability::Confirmed;
  durable.record = record("env-1");

  auto built = clients::local_owner(node, durable);
  // The outer test is for the status and the inner one for the optional inside it. Both must hold
  // before the owner is read.
  ASSERT_TRUE(built && *built);
  EXPECT_EQ((*built)->record, durable.record);
  EXPECT_EQ((*built)->node_address, node.address);
  EXPECT_EQ((*built)->relay_address, node.relay_address);

  struct Case {
    const char* name;
    std::function<void(control::NodeEndpoint&, control::EnvironmentResult&)> change;
    std::optional<std::string> failure;  // nullopt: no owner and no failure
  };
  const std::vector<Case> cases = {
      {"not durable", [](auto&, auto& r) { r.durability = control::Durability::Unspecified; },
       std::nullopt},
      {"no record", [](auto&, auto& r) { r.record.reset(); },
       "local create returned no environment record"},
      {"no assignment", [](auto&, auto& r) { r.record->assignment.reset(); },
       "local create returned no assignment"},
      {"other node", [](auto&, auto& r) { r.record->assignment->node_id = "node-2"; },
       std::nullopt},
      {"no relay", [](auto& n, auto&) { n.relay_address.clear(); },
       "selected node endpoint is incomplete"},
      {"no address", [](auto& n, auto&) { n.address.clear(); },
       "selected node endpoint is incomplete"},
  };
  for (const auto& c : cases) {
    // Node and result are copied for each row, because the change may clear fields in either of
    // them.
    auto n = node;
    auto r = durable;
    c.change(n, r);
    auto got = clients::local_owner(n, r);
    if (c.failure) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().code, StatusCode::DataLoss) << c.name;
      EXPECT_EQ(got.error().message, *c.failure) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name;
      // The call succeeded but the optional is empty, meaning that there is simply no owner to
      // use.
      EXPECT_FALSE(*got) << c.name;
    }
  }
}

TEST(UnixSeconds, DropsFractionsAndFloorsAtTheEpoch) {
  using std::chrono::system_clock;
  // 1.5 s after the epoch gives 1. For 1.5 s before it, dropping the fraction alone would leave
  // -1, so the result is held at 0.
  EXPECT_EQ(clients::unix_seconds(system_clock::time_point(1500ms)), 1u);
  EXPECT_EQ(clients::unix_seconds(system_clock::time_point(-1500ms)), 0u);
  // Without an argument the current time is used. The bound is a moment already past, so a machine
  // with a correct clock passes.
  EXPECT_GT(clients::unix_seconds(), 1'700'000'000u);
}

// ---- discovery -----------------------------------------------------------------------------

// Runs redis-cli against the test run's Redis.
bool redis(const std::string& url, const std::string& args) {
  // The text is run by a shell, so arguments with braces, spaces or double quotes must bring their
  // own single quotes, as publish does.
  const std::string command = "redis-cli -u '" + url + "' " + args + " >/dev/null";
  return std::system(command.c_str()) == 0;
}

// Writes the Coordinator's record and the control header that has to confirm it. The two epochs
// are separate parameters, so a test can make them disagree. A failed ASSERT leaves only this
// helper, and the calling test carries on.
void publish(const std::string& url, const std::string& ns, std::uint64_t record_epoch,
             std::uint64_t header_epoch, std::uint16_t port) {
  const std::string record = "{\"schema\":1,\"epoch\":" + std::to_string(record_epoch) +
                             ",\"address\":\"http://127.0.0.1:" + std::to_string(port) + "\"}";
  // The braces are part of the key. In Redis Cluster they mark the hash tag, so both keys of one
  // namespace fall into the same slot.
  ASSERT_TRUE(redis(url, "SET 'qor:{" + ns + "}:coordinator:v1' '" + record + "'"));
  ASSERT_TRUE(redis(url, "HSET 'qor:{" + ns + "}:control:v1' header '{\"epoch\":" +
                             std::to_string(header_epoch) + "}'"));
}

// Reads the target from the channel's options, so a test can see where a channel points without
// making a call.
std::uint16_t port_of(const ControlChannel& channel) { return channel.channel.options().port; }

// Goes through the life of a discovered address: nothing usable, a confirmed record, a move hidden
// by the cache, and the new address once the poll period is over. Time comes from the manual
// clock, so the 30 s period costs no waiting.
TEST_F(ClientsRpcTest, DiscoveredCoordinatorIsCachedForItsPollPeriodAndFollowsEpochs) {
  const auto url = qor::testing::redis_url();
  ASSERT_FALSE(url.empty());
  // The process id keeps test runs that share one Redis from reading each other's keys.
  const std::string ns = "clients_" + std::to_string(::getpid());
  base::testing::ManualClock clock;
  auto settings = network_settings("");
  // Even an empty fixed address is a value, so it is removed to leave discovery as the only
  // source.
  settings.coordinator_address.reset();
  settings.discovery = clients::ClientsSettings::Discovery{url, ns, 30};
  settings.clock = clock.clock();
  auto clients = make(settings);

  // No record yet, then a record whose epoch the header does not confirm.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // The record claims epoch 2 while the header says 1, so it must be refused with the same
    // message as a missing record.
    if (attempt == 1) publish(url, ns, 2, 1, plane_.port());
    auto got = run(clients->coordinator());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, StatusCode::Unavailable);
    EXPECT_EQ(got.error().message, "Coordinator discovery unavailable");
  }

  // The clock has not moved since the failures, so a failed lookup is not held for the poll
  // period. Epoch 1 is accepted after the refused 2, so an unconfirmed record does not raise the
  // epoch that later ones must reach.
  publish(url, ns, 1, 1, plane_.port());
  auto first = run(clients->coordinator());
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(port_of(*first), plane_.port());
  plane_.enqueue(kGetPath, Reply::message(encoded(owner(published("env-1")))));
  EXPECT_TRUE(run(get_through_wrapper(clients, base::Duration(10, 0))));

  // The Coordinator moves: the cached address holds until poll_seconds passed.
  qor::testing::ControlPlane moved;
  ASSERT_TRUE(moved.start());
  publish(url, ns, 2, 2, moved.port());
  // 29 s of the 30 s period have passed since the lookup that found the address, so the old port
  // is still expected although Redis already names the new one.
  clock.advance(29s);
  auto cached = run(clients->coordinator());
  ASSERT_TRUE(cached);
  EXPECT_EQ(port_of(*cached), plane_.port());
  // This makes exactly 30 s, and the address already counts as expired at that point. The next
  // lookup reads Redis again and finds epoch 2 confirmed.
  clock.advance(1s);
  auto followed = run(clients->coordinator());
  ASSERT_TRUE(followed) << followed.error().message;
  EXPECT_EQ(port_of(*followed), moved.port());
  moved.enqueue(kGetPath, Reply::message(encoded(owner(published("env-1")))));
  EXPECT_TRUE(run(get_through_wrapper(clients, base::Duration(10, 0))));
  // The call itself arrived at the new plane, so the wrapper follows the move and not just the
  // channel lookup.
  EXPECT_EQ(moved.calls(kGetPath).size(), 1u);
  redis(url, "DEL 'qor:{" + ns + "}:coordinator:v1' 'qor:{" + ns + "}:control:v1'");
}

}  // namespace
}  // namespace qor::apiserver::testing
