#include <gtest/gtest.h>

#include "apiserver/api/pipeline.hpp"
#include "apiserver/api/router.hpp"
#include "apiserver/operations/handlers.hpp"
#include "base/base64.hpp"
#include "tests/apiserver/operations/answer.hpp"
#include "tests/apiserver/operations/api_server.hpp"
#include "tests/apiserver/operations/operations_fixture.hpp"
#include "tests/net/http1/raw_client.hpp"

namespace qor::apiserver::testing {
namespace {

namespace http1 = net::http1;
using api::Caller;

// Callers by the "authorization" header: "t1", "t2", "admin".
class FixedAuth final : public api::Authenticator {
 public:
  boost::asio::awaitable<std::expected<Caller, Status>> authenticate(const http1::RequestHead& head,
                                                                     std::string_view) override {
    const auto key = std::string(head["authorization"]);
    if (key == "admin" || key == "t1" || key == "t2") {
      Caller caller{key == "admin" ? "ops" : key, key == "admin"};
      co_return caller;
    }
    co_return std::unexpected(make_status(StatusCode::Unauthenticated, "invalid API key"));
  }
};

class EndpointsTest : public OperationsFixture {
 protected:
  void SetUp() override {
    OperationsFixture::SetUp();
    ops_ = executor();
    std::map<api::Route, api::RouteHandler> handlers;
    operations::add_operation_routes(handlers, clients_, ops_);
    server_ = std::make_unique<ApiServerOn>(
        io_.get_executor(), std::make_shared<api::Pipeline>(std::make_shared<api::TableRouter>(
                                std::make_shared<FixedAuth>(), std::move(handlers))));
  }
  void TearDown() override {
    server_.reset();
    OperationsFixture::TearDown();
  }

  Answer send(std::string_view method, std::string_view target, std::string_view key,
              std::string_view body = "", std::string_view headers = "") {
    http1::test::RawClient client(server_->port());
    std::string request = std::string(method) + " " + std::string(target) +
                          " HTTP/1.1\r\nhost: a\r\nauthorization: " + std::string(key) +
                          "\r\nconnection: close\r\nx-request-id: req-1\r\n" +
                          std::string(headers) + "content-length: " + std::to_string(body.size()) +
                          "\r\n\r\n" + std::string(body);
    if (!client.send(request) || !client.read_until("\r\n\r\n")) return {};
    client.read_until_eof();
    const auto& d = client.data();
    Answer a;
    a.status = std::stoi(d.substr(9, 3));
    a.body = json::parse(d.substr(d.find("\r\n\r\n") + 4), nullptr, false);
    return a;
  }

  static std::string op(std::string_view id) {
    return "x-qor-request-id: " + std::string(id) + "\r\n";
  }

  std::shared_ptr<operations::Operations> ops_;
  std::unique_ptr<ApiServerOn> server_;
};

control::ReusableSnapshot snapshot(const std::string& id, const std::string& tenant,
                                   control::SnapshotState state = control::SnapshotState::Ready) {
  control::ReusableSnapshot s;
  s.id = id;
  s.names = {"base"};
  s.template_.emplace();
  s.template_->id = "e1";
  s.template_->tenant_id = tenant;
  s.state = state;
  return s;
}

TEST_F(EndpointsTest, OperationsAnswerWithTheOperationEnvelope) {
  const auto rec = record("e1");
  seed({rec});
  plane_.enqueue(kPause,
                 Reply::message(encoded(committed(rec, OperationKind::Pause, "pause-a1", 1))));
  auto paused = send("POST", "/api/environment/v1/environments/e1/pause", "t1", "", op("pause-a1"));
  ASSERT_EQ(paused.status, 200) << paused.body;
  EXPECT_EQ(paused.body["code"], 200);
  EXPECT_EQ(paused.data()["snapshotId"], "pause-a1");
  EXPECT_EQ(paused.data()["state"], "paused");

  // The legacy prefix reaches the same operation; the body is the policy.
  seed({rec});
  plane_.enqueue(
      kNetwork,
      Reply::message(encoded(committed(rec, OperationKind::UpdateNetworkPolicy, "network-1", 1))));
  auto network =
      send("PUT", "/api/environment/e1/network", "t1", R"({"blockNetwork":true})", op("network-1"));
  ASSERT_EQ(network.status, 200) << network.body;
  EXPECT_EQ(network.data(), json::parse(R"({"success":true})"));
  auto sent = decoded<control::UpdateNetworkPolicyRequest>(plane_.calls(kNetwork)[0].request);
  ASSERT_TRUE(sent.network_policy);
  EXPECT_EQ(sent.operation_id, "network-1");

  // A delete is keyed by the request id and answers null data.
  seed({rec});
  plane_.enqueue(kDelete, Reply::message(encoded(committed(rec, OperationKind::Delete, "", 1))));
  auto deleted = send("DELETE", "/api/environment/v1/environments/e1", "t1");
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_TRUE(deleted.body["data"].is_null());
}

TEST_F(EndpointsTest, OperationRequestIdIsCheckedBeforeAnythingRuns) {
  seed({record("e1")});
  const std::string long_id = "pause-" + std::string(129, 'a');
  const std::pair<std::string, std::string> cases[] = {
      {"pause", ""},      {"pause", "pause-"},           {"pause", "pause-_a"},
      {"pause", long_id}, {"snapshots", "snapshots-a1"}, {"resume", "pause-a"},
  };
  for (const auto& [operation, id] : cases) {
    auto a = send("POST", "/api/environment/v1/environments/e1/" + operation, "t1", "",
                  id.empty() ? "" : op(id));
    EXPECT_EQ(a.status, 400) << id;
    EXPECT_EQ(a.message(), "invalid operation request ID") << id;
    EXPECT_EQ(a.error()["operationId"], id);
    EXPECT_EQ(a.error()["environmentId"], "e1");
    EXPECT_EQ(a.error()["outcome"], "not_started");
  }
  EXPECT_TRUE(plane_.calls().empty());
}

TEST_F(EndpointsTest, UnconfirmedResultIsAnOutcomeUnknown) {
  const auto rec = record("e1");
  seed({rec});
  auto reply = committed(rec, OperationKind::Pause, "pause-a1", 1);
  reply.durability = control::Durability::Unspecified;
  plane_.enqueue(kPause, Reply::message(encoded(reply)));
  auto a = send("POST", "/api/environment/v1/environments/e1/pause", "t1", "", op("pause-a1"));
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.message(), "operation is not durably confirmed");
  EXPECT_EQ(a.error()["code"], "OUTCOME_UNKNOWN");
  EXPECT_EQ(a.error()["outcome"], "unknown");
  EXPECT_EQ(a.error()["retry"], "same_operation");
  EXPECT_EQ(a.error()["operationId"], "pause-a1");
  EXPECT_EQ(a.error()["environmentId"], "e1");
}

TEST_F(EndpointsTest, InvokeLooksTheEnvironmentUpThenRefuses) {
  seed({record("e1")});
  auto own = send("POST", "/api/environment/v1/environments/e1/invoke", "t1");
  EXPECT_EQ(own.status, 501);
  EXPECT_EQ(own.message(), "operation is not supported by this API");
  auto foreign = send("POST", "/api/environment/v1/environments/e1/invoke", "t2");
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(foreign.message(), "environment belongs to another tenant");
  auto missing = send("POST", "/api/environment/v1/environments/e9/invoke", "t1");
  EXPECT_EQ(missing.status, 404);
  EXPECT_TRUE(plane_.calls().empty());
}

TEST_F(EndpointsTest, SnapshotReadsAndLists) {
  control::ListSnapshotsResponse empty;
  plane_.enqueue(kListSnapshots, Reply::message(encoded(empty)));
  auto listed = send("GET", "/api/environment/v1/snapshots/?name=base&pageSize=%2B5", "t1");
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(listed.data(), json::parse(R"({"items":[],"nextPageToken":""})"));
  auto sent = decoded<control::ListSnapshotsRequest>(plane_.calls(kListSnapshots)[0].request);
  EXPECT_EQ(sent.name, "base");
  EXPECT_EQ(sent.page_size, 5u);
  EXPECT_EQ(sent.caller, (control::CallerContext{"t1", false}));

  control::ListSnapshotsResponse mixed;
  mixed.snapshots = {snapshot("s1", "t1"), snapshot("s2", "t2")};
  mixed.next_page_token = "s2";
  plane_.enqueue(kListSnapshots, Reply::message(encoded(mixed)));
  auto refused = send("GET", "/api/environment/v1/snapshots", "t1");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.message(), "snapshot belongs to another tenant");
  plane_.enqueue(kListSnapshots, Reply::message(encoded(mixed)));
  auto all = send("GET", "/api/environment/v1/snapshots", "admin");
  ASSERT_EQ(all.status, 200);
  EXPECT_EQ(all.data()["items"].size(), 2u);
  EXPECT_EQ(all.data()["nextPageToken"], "s2");

  EXPECT_EQ(send("GET", "/api/environment/v1/snapshots?pageSize=1001", "t1").message(),
            "invalid page size");
  EXPECT_EQ(send("POST", "/api/environment/v1/snapshots", "t1").status, 501);

  plane_.enqueue(kGetSnapshot, Reply::message(encoded(snapshot("S1", "t1"))));
  auto mismatch = send("GET", "/api/environment/v1/snapshots/s1", "t1");
  EXPECT_EQ(mismatch.status, 500);
  EXPECT_EQ(mismatch.message(), "snapshot identity mismatch");
  plane_.enqueue(kGetSnapshot, Reply::message(encoded(snapshot("a/b", "t1"))));
  auto slashed = send("GET", "/api/environment/v1/snapshots/a%2Fb", "t1");
  ASSERT_EQ(slashed.status, 200);
  EXPECT_EQ(slashed.data(), json::parse(R"({"names":["base"],"snapshotId":"a/b"})"));
}

TEST_F(EndpointsTest, SnapshotDeleteChecksTheOwnerBeforeDeleting) {
  // Another tenant's snapshot: read, refused, never deleted.
  plane_.enqueue(kGetSnapshot, Reply::message(encoded(snapshot("s2", "t2"))));
  auto foreign = send("DELETE", "/api/environment/v1/snapshots/s2", "t1", "", op("del-1"));
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(foreign.message(), "snapshot belongs to another tenant");
  EXPECT_EQ(plane_.calls(kGetSnapshot).size(), 1u);
  EXPECT_TRUE(plane_.calls(kDeleteSnapshot).empty());

  // The caller's own: read, then deleted.
  plane_.enqueue(kGetSnapshot, Reply::message(encoded(snapshot("s1", "t1"))));
  plane_.enqueue(kDeleteSnapshot,
                 Reply::message(encoded(snapshot("s1", "t1", control::SnapshotState::Deleted))));
  auto own = send("DELETE", "/api/environment/v1/snapshots/s1", "t1", "", op("del-2"));
  ASSERT_EQ(own.status, 200) << own.body;
  EXPECT_EQ(own.data(), json::object());
  EXPECT_EQ(plane_.calls(kDeleteSnapshot).size(), 1u);

  // An administrator deletes without the read; an unconfirmed state fails.
  plane_.clear_calls();
  plane_.enqueue(kDeleteSnapshot, Reply::message(encoded(snapshot("s2", "t2"))));
  auto unconfirmed = send("DELETE", "/api/environment/v1/snapshots/s2", "admin", "", op("del-3"));
  EXPECT_EQ(unconfirmed.status, 500);
  EXPECT_EQ(unconfirmed.message(), "snapshot deletion not confirmed");
  EXPECT_EQ(unconfirmed.error()["operationId"], "del-3");
  EXPECT_TRUE(plane_.calls(kGetSnapshot).empty());

  // A missing snapshot is the service's NotFound, with nothing deleted.
  plane_.clear_calls();
  plane_.enqueue(kGetSnapshot, Reply::failure(5, "snapshot not found"));
  EXPECT_EQ(send("DELETE", "/api/environment/v1/snapshots/s9", "t1", "", op("del-4")).status, 404);
  EXPECT_TRUE(plane_.calls(kDeleteSnapshot).empty());
}

}  // namespace
}  // namespace qor::apiserver::testing
