// The view, switch and key routes end to end over HTTP, against the scripted
// test control plane.

#include <set>

#include "apiserver/api/envelopes.hpp"
#include "apiserver/api/views.hpp"
#include "control/messages/methods.hpp"
#include "testing/controlplane/control_plane.hpp"
#include "tests/apiserver/api/view_routes_fixture.hpp"
#include "tests/apiserver/records.hpp"

namespace {

using namespace qor;
using namespace qor::apiserver::api;
using namespace qor::apiserver::api::test;
namespace t = qor::apiserver::testing;
namespace clients = qor::apiserver::clients;
using nlohmann::json;
using qor::testing::Reply;

// Full method paths, used both to script the control plane's replies and to look up the calls it
// recorded.
const std::string kList(control::methods::kCredentialListTenantKeys.path);
const std::string kCreate(control::methods::kCredentialCreateTenantKey.path);
const std::string kRevoke(control::methods::kCredentialRevokeTenantKey.path);
const std::string kQueue(control::methods::kCoordinatorGetSchedulingQueue.path);
const std::string kScheduling(control::methods::kCoordinatorSetNodeScheduling.path);

// Connects four parts: the scripted control plane, an IO runner, a client set on that runner, and
// the HTTP server using the client set. Each test scripts replies or loads a directory first, then
// sends requests through api().
class ViewRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = plane_.start();
    ASSERT_TRUE(started) << started.error();
    // The plane has to be running by now, because its address goes into the client settings.
    auto made = clients::Clients::make(io_.executor(), scripted_settings(plane_.address()));
    ASSERT_TRUE(made) << made.error().display();
    clients_ = *made;
    server_ = std::make_unique<RoutesServer>(clients_);
  }
  void TearDown() override {
    // Stops in reverse order of setup: the server goes first, so no request can still be using the
    // clients when they stop.
    server_.reset();
    // TearDown also runs after a failed SetUp, when clients_ may still be null.
    if (clients_) clients_->stop();
    // One test stops the plane itself, so this can be the second call.
    plane_.stop();
  }

  // Sends one reset frame with the complete list, so a second call in the same test replaces the
  // earlier content instead of adding to it.
  void load_environments(std::vector<control::PublishedEnvironment> upserts) {
    control::EnvironmentDirectoryFrame frame;
    frame.epoch = 1;
    frame.reset = true;
    frame.revision = 1;
    frame.upserts = std::move(upserts);
    auto updated =
        io_.run([](std::shared_ptr<clients::Clients> c,
                   control::EnvironmentDirectoryFrame f) -> boost::asio::awaitable<bool> {
          // The directory is reached by awaiting its lock, so the update has to run as a coroutine
          // on the IO runner. The client set and the frame come in as parameters and therefore
          // live in the coroutine's own frame.
          auto directory = co_await c->lock_environment_directory();
          auto done = directory->update(std::move(f));
          co_return done.has_value();
        }(clients_, std::move(frame)));
    ASSERT_TRUE(updated);
  }

  // Fills in the addresses and a session id for each node, so tests set only the fields they care
  // about. Any addresses they did set are overwritten.
  void load_nodes(std::vector<control::NodeEndpoint> nodes) {
    control::NodeDirectory message;
    message.epoch = 1;
    // One minute of validity, given in milliseconds.
    message.valid_for_millis = 60'000;
    for (auto& n : nodes) {
      n.address = "10.0.0.1:7000";
      n.relay_address = "10.0.0.1:7001";
      n.session_id = "s-" + n.node_id;
    }
    message.nodes = std::move(nodes);
    auto updated = io_.run([](std::shared_ptr<clients::Clients> c,
                              control::NodeDirectory m) -> boost::asio::awaitable<bool> {
      auto directory = co_await c->lock_node_directory();
      auto done = directory->update(std::move(m));
      co_return done.has_value();
    }(clients_, std::move(message)));
    ASSERT_TRUE(updated);
  }

  const RoutesServer& api() const { return *server_; }

  // Members are destroyed from the bottom up, so the runner and the plane outlive the clients and
  // the server that use them.
  qor::testing::ControlPlane plane_;
  qor::testing::IoRunner io_{2};
  std::shared_ptr<clients::Clients> clients_;
  std::unique_ptr<RoutesServer> server_;
};

// Zero padding makes text order equal number order up to 999, which the sorting and paging checks
// rely on. "env-249" fits easily in the buffer.
std::string id_of(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "env-%03d", i);
  return buf;
}

// ---- instances -------------------------------------------------------------------

TEST_F(ViewRoutes, InstancesWalkPagesAndDropDeletedEnvironments) {
  // Before the first frame the route answers 503 and not an empty list, which a client could take
  // for "no environments".
  auto before = api().send("GET", "/api/instances", "t1");
  EXPECT_EQ(before.status, 503);
  EXPECT_EQ(before.json()["message"], "environment directory not synchronized");

  // 250 environments of t1, five of them deleted but still listed; another
  // tenant's environments in between.
  std::vector<control::PublishedEnvironment> all;
  std::set<std::string> deleted;
  for (int i = 0; i < 250; ++i) {
    auto entry = t::published(id_of(i), "t1");
    // Numbers 95 to 99 are the last five of the first hundred, so dropping them must shorten the
    // first page and leave the second untouched.
    if (i >= 95 && i < 100) {
      entry.record->state = control::EnvironmentState::Deleted;
      deleted.insert(id_of(i));
    }
    all.push_back(entry);
    // Every tenth number adds one entry for t2, 25 in all, placed between those of t1.
    if (i % 10 == 0) all.push_back(t::published(id_of(i) + "-other", "t2"));
  }
  load_environments(all);

  std::vector<std::string> seen;
  std::vector<std::size_t> page_items;
  std::string token;
  bool first = true;
  // The limit of 10 pages ends the walk if the server never returns an empty token.
  for (int pages = 0; pages < 10 && (first || !token.empty()); ++pages) {
    first = false;
    // The first request leaves pageToken out altogether, since an empty value is refused, and uses
    // the trailing slash form on the way.
    const std::string target =
        token.empty() ? "/api/instances/" : "/api/instances?pageToken=" + token;
    auto reply = api().send("GET", target, "t1");
    ASSERT_EQ(reply.status, 200) << reply.body;
    auto body = reply.json();
    // Checked first because operator[] on a non-const json object would quietly add the missing
    // key as null.
    ASSERT_TRUE(body.contains("nextPageToken"));
    page_items.push_back(body["items"].size());
    for (const auto& item : body["items"]) {
      EXPECT_EQ(item["tenant_id"], "t1");
      seen.push_back(item["id"]);
    }
    token = body["nextPageToken"];
  }
  // The first slice of 100 holds the five deleted ones: counted, then dropped.
  EXPECT_EQ(page_items, (std::vector<std::size_t>{95, 100, 50}));
  // 250 minus the 5 deleted ones. Sorted order and an equal count of distinct ids together show
  // that pages neither overlap nor go backwards.
  ASSERT_EQ(seen.size(), 245u);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 245u);
  for (const auto& id : deleted) EXPECT_EQ(std::count(seen.begin(), seen.end(), id), 0);

  // Exactly a page left after the position: no token on that page.
  auto page = api().send(
      "GET",
      "/api/instances?pageSize=%2B50&pageToken=" + *instance_page_token(id_of(199), {"t1", false}),
      "t1");
  // The token stands after number 199, so 200 to 249 remain. "%2B50" decodes to "+50", which is
  // accepted as 50.
  EXPECT_EQ(page.json()["items"].size(), 50u);
  // A full page alone is not a sign that more follows: the token is left empty because nothing
  // lies beyond it.
  EXPECT_EQ(page.json()["nextPageToken"], "");

  // Tokens of another caller, tampered ones and over-long ones are refused.
  const std::string refused[] = {
      *instance_page_token(id_of(99), {"t2", false}),
      *instance_page_token(id_of(99), {"t1", true}),
      token + "A",
      "",
      std::string(8193, 'A'),
  };
  // The tokens made for t2 and for a t1 administrator show that a token is bound to both the
  // tenant and the administrator flag. An empty pageToken is an error too, unlike a missing one.
  for (const auto& bad : refused) {
    auto reply = api().send("GET", "/api/instances?pageToken=" + bad, "t1");
    EXPECT_EQ(reply.status, 400) << bad.substr(0, 40);
    EXPECT_EQ(reply.json()["message"], "invalid instance page token");
    EXPECT_EQ(reply.json()["error"]["code"], "INVALID_ARGUMENT");
  }
  auto size = api().send("GET", "/api/instances?pageSize=0", "t1");
  EXPECT_EQ(size.status, 400);
  EXPECT_EQ(size.json()["message"], "invalid instance page size");

  // The other tenant and an administrator see their own sets.
  EXPECT_EQ(api().send("GET", "/api/instances?pageSize=1000", "t2").json()["items"].size(), 25u);
  // An administrator sees both tenants, 245 + 25, with the deleted ones dropped here as well.
  EXPECT_EQ(api().send("GET", "/api/instances?pageSize=1000", "admin").json()["items"].size(),
            270u);
}

TEST_F(ViewRoutes, SingleInstanceLookup) {
  auto deleted = t::published("gone", "t1");
  deleted.record->state = control::EnvironmentState::Deleted;
  auto broken = t::published("broken", "t1");
  control::RuntimeFailure bad_failure;
  // A value that the renderer refuses. It is loaded only at the end of the test, because it would
  // make every listing of t1 fail.
  bad_failure.reason = static_cast<control::RuntimeFailureReason>(99);
  broken.record->failure = bad_failure;
  load_environments({t::published("e1", "t1"), t::published("e2", "t2"), deleted});

  // A lookup by id answers with a bare array of one element, without the items and nextPageToken
  // of a listing.
  auto one = api().send("GET", "/api/instances?instance_id=e1", "t1");
  ASSERT_EQ(one.status, 200);
  EXPECT_EQ(
      one.body,
      R"([{"failure":null,"id":"e1","image":"","required_cpu":0,"required_mem":0,"status":"running","tenant_id":"t1"}])");

  struct Case {
    const char* query;
    int status;
    const char* message;
  };
  // A foreign environment is 403 while a deleted one looks just like an unknown one. The id is
  // compared as sent, so " e1" with its leading space is not e1.
  const Case cases[] = {
      {"instance_id=e2", 403, "environment belongs to another tenant"},
      {"instance_id=gone", 404, "instance not found"},
      {"instance_id=%20e1", 404, "instance not found"},
      {"instance_id=nope", 404, "instance not found"},
  };
  for (const auto& c : cases) {
    auto reply = api().send("GET", std::string("/api/instances?") + c.query, "t1");
    EXPECT_EQ(reply.status, c.status) << c.query;
    EXPECT_EQ(reply.json()["message"], c.message) << c.query;
    EXPECT_TRUE(reply.json()["error"].contains("environmentId")) << c.query;
  }
  // A blank id lists instead.
  auto listed = api().send("GET", "/api/instances?instance_id=+%20", "t1");
  EXPECT_EQ(listed.status, 200);
  // Both "+" and "%20" decode to a space, so the id counts as blank. Of the three loaded
  // environments only e1 remains: e2 belongs to t2 and "gone" is deleted.
  EXPECT_EQ(listed.json()["items"].size(), 1u);
  // An environment that cannot be rendered fails the whole page: no partial page.
  load_environments({t::published("a0", "t1"), broken, t::published("e1", "t1")});
  // Broken sits between two good entries, so a renderer that skipped it or stopped early would
  // have returned some items.
  auto failed = api().send("GET", "/api/instances", "t1");
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(failed.json()["message"], "invalid runtime failure reason");
}

// ---- nodes, capabilities, scheduling ------------------------------------------------

TEST_F(ViewRoutes, ResourceViewsAndCapabilities) {
  // Both views depend on the node directory and must report its absence in the same way.
  for (const char* path : {"/api/environment/v1/resources", "/global-scheduler/resources"}) {
    auto reply = api().send("GET", path, "t1");
    EXPECT_EQ(reply.status, 503) << path;
    EXPECT_EQ(reply.json()["message"], "node directory unavailable");
  }
  control::NodeEndpoint n1;
  n1.node_id = "n1";
  n1.accepting_allocations = true;
  // CPU is passed through, while memory and disk go in as bytes and come out in MiB: 4 << 30
  // becomes 4096 and 8 << 30 becomes 8192.
  n1.capacity = control::Resources{2000, 4ULL << 30, 8ULL << 30};
  n1.labels["zone"] = "a";
  // Same capacity and labels as n1, so differences in the output come from the id and the
  // allocation flag alone.
  control::NodeEndpoint n2 = n1;
  n2.node_id = "n2";
  n2.accepting_allocations = false;
  load_nodes({n1, n2});

  // Node n2 keeps its labels but reports zero capacity and status 1, because it does not accept
  // allocations.
  auto current = api().send("GET", "/api/environment/v1/resources", "t1");
  ASSERT_EQ(current.status, 200);
  EXPECT_EQ(
      current.body,
      R"({"items":[{"allocatable":{"CPU":0,"Disk":0,"Memory":0},"capacity":{"CPU":2000,"Disk":8192,"Memory":4096},"id":"n1","labels":{"zone":"a"},"status":0},)"
      R"({"allocatable":{"CPU":0,"Disk":0,"Memory":0},"capacity":{"CPU":0,"Disk":0,"Memory":0},"id":"n2","labels":{"zone":"a"},"status":1}]})");

  // The request id is sent by the client so that the requestID field in the body has a known
  // value.
  auto legacy =
      api().send("GET", "/global-scheduler/resources", "t1", "", "x-request-id: req-42\r\n");
  ASSERT_EQ(legacy.status, 200);
  auto body = legacy.json();
  EXPECT_EQ(body["requestID"], "req-42");
  // The total counts n1 alone; including n2 would give 4000.
  EXPECT_EQ(body["resource"]["capacity"]["resources"]["CPU"]["scalar"]["value"], 2000);
  EXPECT_EQ(body["resource"]["fragment"]["n2"]["status"], 1);
  // Comparing with a direct call to the view function shows that the route adds nothing of its
  // own. Compacting both sides turns it into a text comparison.
  EXPECT_EQ(compact_json(body), compact_json(legacy_resource_view({n1, n2}, "req-42")));

  // Capabilities need no control plane at all.
  plane_.stop();
  // Asked as a plain tenant, so no administrator right is needed either.
  auto caps = api().send("GET", "/api/environment/v1/capabilities", "t2");
  EXPECT_EQ(caps.status, 200);
  EXPECT_EQ(caps.body, R"({"capabilities":["workload-probes-v1"]})");
}

TEST_F(ViewRoutes, SchedulingQueue) {
  control::GetSchedulingQueueResponse queue;
  control::PendingEnvironment p;
  // The spec is optional in the message and has to be created before its id can be set.
  p.spec.emplace();
  p.spec->id = "q1";
  p.enqueue_time_millis = 1;
  queue.environments.push_back(p);
  // The reply must be queued before the request, since the route makes its call while the client
  // waits.
  plane_.enqueue(kQueue, Reply::message(proto::encode(queue)));
  auto reply = api().send("GET", "/global-scheduler/scheduling_queue", "admin");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json()["count"], 1);
  EXPECT_EQ(reply.json()["instanceInfos"][0]["instanceID"], "q1");

  auto refused = api().send("GET", "/global-scheduler/scheduling_queue", "t1");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.json()["message"], "administrator required");

  // Code 14 is UNAVAILABLE in gRPC and maps to HTTP 503.
  plane_.enqueue(kQueue, Reply::failure(14, "coordinator down"));
  auto failed = api().send("GET", "/global-scheduler/scheduling_queue", "admin");
  EXPECT_EQ(failed.status, 503);
  EXPECT_EQ(failed.json()["error"]["outcome"], "not_started");
  // Two calls for three requests: the tenant's request was refused before it reached the control
  // plane.
  EXPECT_EQ(plane_.calls(kQueue).size(), 2u);
}

TEST_F(ViewRoutes, DrainSwitch) {
  // The handler refers to this variable, so it has to live as long as the handler can be called.
  // The same default state answers both switches.
  control::NodeSchedulingState state;
  plane_.set_handler(kScheduling,
                     [&](const auto&) { return Reply::message(proto::encode(state)); });

  auto drain =
      api().send("POST", "/global-scheduler/node/localschedulingstatus?node_id=n1", "admin");
  EXPECT_EQ(drain.status, 200);
  // The plane's reply is identical for both methods, so "evicting" and "normal" follow from the
  // HTTP method and not from the returned state.
  EXPECT_EQ(drain.body, R"({"message":"success","status":"evicting"})");
  auto normal = api().send(
      "DELETE", "/global-scheduler/node/localschedulingstatus?node_id=%20n1%20", "admin");
  EXPECT_EQ(normal.body, R"({"message":"success","status":"normal"})");
  // POST must arrive as accepting_allocations false and DELETE as true; the recorded requests
  // prove it.
  auto calls = plane_.calls(kScheduling);
  ASSERT_EQ(calls.size(), 2u);
  auto first = decoded<control::SetNodeSchedulingRequest>(calls[0].request);
  auto second = decoded<control::SetNodeSchedulingRequest>(calls[1].request);
  EXPECT_EQ(first.node_id, "n1");
  EXPECT_FALSE(first.accepting_allocations);
  EXPECT_EQ(second.node_id, " n1 ");  // passed on untrimmed
  EXPECT_TRUE(second.accepting_allocations);

  // Two plus signs decode to two spaces. The name is tested for being blank, although a name with
  // other characters is forwarded with its spaces.
  auto blank =
      api().send("POST", "/global-scheduler/node/localschedulingstatus?node_id=++", "admin");
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.json()["message"], "node_id required");
  EXPECT_EQ(api().send("POST", "/global-scheduler/node/localschedulingstatus", "admin").status,
            400);
  // GET has no row in the route table for this path, so even an administrator gets the general
  // 404.
  EXPECT_EQ(api()
                .send("GET", "/global-scheduler/node/localschedulingstatus?node_id=n1", "admin")
                .json()["message"],
            "route not found");
  auto tenant = api().send("POST", "/global-scheduler/node/localschedulingstatus?node_id=n1", "t1");
  EXPECT_EQ(tenant.status, 403);

  // Replaces the earlier handler. Code 5 is NOT_FOUND in gRPC; it becomes 404 and its message is
  // passed on.
  plane_.set_handler(kScheduling, [](const auto&) { return Reply::failure(5, "node not found"); });
  auto missing =
      api().send("DELETE", "/global-scheduler/node/localschedulingstatus?node_id=n9", "admin");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json()["message"], "node not found");
  // Drain, normal and the unknown node make three. The blank, missing, wrong-method and tenant
  // requests made no call.
  EXPECT_EQ(plane_.calls(kScheduling).size(), 3u);
}

// ---- key administration ----------------------------------------------------------------

TEST_F(ViewRoutes, KeyCreateListRevoke) {
  const std::string secret = "qk_" + std::string(40, 'x');
  control::CreateTenantKeyResponse created;
  // Fields in order are id, tenant and expiry; the checks below read an expiry of 0 back as
  // expiresAtUnixSeconds.
  created.key = control::TenantKey{"k1", "t9", 0};
  created.api_key = secret;
  plane_.enqueue(kCreate, Reply::message(proto::encode(created)));
  auto create = api().send("POST", "/api/admin/v1/keys", "admin", R"({"tenantId":"t9"})");
  ASSERT_EQ(create.status, 201) << create.body;
  EXPECT_TRUE(create.has_header("cache-control: no-store"));
  // The full body is compared because this answer carries the secret: it must appear once, in
  // apiKey, and nowhere inside key.
  EXPECT_EQ(create.body, R"({"apiKey":")" + secret +
                             R"(","key":{"expiresAtUnixSeconds":0,"id":"k1","tenantId":"t9"}})");
  auto sent = decoded<control::CreateTenantKeyRequest>(plane_.calls(kCreate).at(0).request);
  EXPECT_EQ(sent.tenant_id, "t9");
  // An expiry left out of the request is sent as 0.
  EXPECT_EQ(sent.expires_at_unix_seconds, 0u);
  ASSERT_TRUE(sent.caller);
  // The caller comes from the authenticated key, here "admin" in tenant "ops", and not from the
  // tenant named in the body.
  EXPECT_EQ(sent.caller->tenant_id, "ops");
  EXPECT_TRUE(sent.caller->administrator);

  // An answer naming another tenant is refused, and the secret is not shown.
  created.key->tenant_id = "t8";
  // The scripted answer now names t8 although t9 was asked for.
  plane_.enqueue(kCreate, Reply::message(proto::encode(created)));
  auto wrong = api().send("POST", "/api/admin/v1/keys", "admin",
                          R"({"tenantId":"t9","expiresAtUnixSeconds":99})");
  EXPECT_EQ(wrong.status, 500);
  EXPECT_EQ(wrong.json()["message"], "invalid key response");
  EXPECT_EQ(wrong.body.find(secret), std::string::npos);
  EXPECT_EQ(wrong.head.find(secret), std::string::npos);
  // cache-control is set on successful answers only, as the later failures confirm too.
  EXPECT_FALSE(wrong.has_header("cache-control"));
  EXPECT_EQ(decoded<control::CreateTenantKeyRequest>(plane_.calls(kCreate).at(1).request)
                .expires_at_unix_seconds,
            99u);

  // Three bodies that are refused as key requests: an unknown field, the same field twice, and no
  // body. Taking the last tenantId silently would have made the second one look valid.
  for (const char* bad :
       {R"({"tenantId":"t9","note":"x"})", R"({"tenantId":"t8","tenantId":"t9"})", ""}) {
    auto refused = api().send("POST", "/api/admin/v1/keys", "admin", bad);
    EXPECT_EQ(refused.status, 400) << bad;
    EXPECT_EQ(refused.json()["message"], "invalid key request") << bad;
  }
  // Broken JSON fails earlier, in the body step, and so has a different message.
  EXPECT_EQ(api().send("POST", "/api/admin/v1/keys", "admin", "{x").json()["message"],
            "invalid JSON request");
  // Still the two calls from above: none of the refused bodies reached the control plane.
  EXPECT_EQ(plane_.calls(kCreate).size(), 2u);

  control::ListTenantKeysResponse page;
  page.keys = {{"k1", "t9", 0}, {"k2", "t9", 123}};
  page.next_page_token = "next";
  plane_.enqueue(kList, Reply::message(proto::encode(page)));
  // 1000 is accepted as a page size here, and 1001 is refused further down.
  auto list =
      api().send("GET", "/api/admin/v1/keys?tenantId=t9&pageSize=1000&pageToken=p1", "admin", "",
                 "traceparent: 00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01\r\n");
  ASSERT_EQ(list.status, 200);
  EXPECT_TRUE(list.has_header("cache-control: no-store"));
  EXPECT_EQ(
      list.body,
      R"({"items":[{"expiresAtUnixSeconds":0,"id":"k1","tenantId":"t9"},{"expiresAtUnixSeconds":123,"id":"k2","tenantId":"t9"}],"nextPageToken":"next"})");
  // The filter, token and size must arrive unchanged in the call to the control plane.
  auto asked = decoded<control::ListTenantKeysRequest>(plane_.calls(kList).at(0).request);
  EXPECT_EQ(asked.tenant_id, "t9");
  EXPECT_EQ(asked.page_token, "p1");
  EXPECT_EQ(asked.page_size, 1000u);
  // The call's span is a child of the request's, in the caller's trace.
  auto carried = plane_.calls(kList).at(0).find("traceparent");
  ASSERT_TRUE(carried);
  // 36 characters cover "00-", the 32-digit trace id and the next dash. The span id after them is
  // new for each call, so it is not compared.
  EXPECT_EQ(carried->substr(0, 36), "00-0af7651916cd43dd8448eb211c80319c-");

  // A page that does not fit the filter is not passed on.
  plane_.enqueue(kList, Reply::message(proto::encode(page)));
  // The scripted page holds keys of t9 while the filter asks for t1, so passing it on would show
  // another tenant's keys.
  auto foreign = api().send("GET", "/api/admin/v1/keys?tenantId=t1", "admin");
  EXPECT_EQ(foreign.status, 500);
  EXPECT_EQ(foreign.json()["message"], "invalid key page");

  auto bad_size = api().send("GET", "/api/admin/v1/keys?pageSize=1001", "admin");
  EXPECT_EQ(bad_size.status, 400);
  EXPECT_EQ(bad_size.json()["message"], "invalid page size");
  EXPECT_FALSE(bad_size.has_header("cache-control"));

  // Code 4 is DEADLINE_EXCEEDED in gRPC and maps to HTTP 504.
  plane_.enqueue(kList, Reply::failure(4, "slow"));
  auto failed = api().send("GET", "/api/admin/v1/keys", "admin");
  EXPECT_EQ(failed.status, 504);
  EXPECT_FALSE(failed.has_header("cache-control"));
  EXPECT_EQ(failed.json()["error"]["outcome"], "not_started");

  plane_.set_handler(kRevoke, [](const auto&) {
    return Reply::message(proto::encode(control::RevokeTenantKeyResponse{}));
  });
  // A key id may contain a slash: everything after "keys/" is one id, and it reaches the control
  // plane as "a/b".
  auto revoke = api().send("DELETE", "/api/admin/v1/keys/a/b", "admin");
  EXPECT_EQ(revoke.status, 204);
  EXPECT_TRUE(revoke.has_header("cache-control: no-store"));
  // 204 means there is no content, so the body has to be empty.
  EXPECT_EQ(revoke.body, "");
  EXPECT_EQ(decoded<control::RevokeTenantKeyRequest>(plane_.calls(kRevoke).at(0).request).key_id,
            "a/b");

  // The route table sends these to key administration, and the refusal comes from its handler.
  // That is why the message differs from the general "route not found".
  for (auto [method, path] :
       {std::pair{"DELETE", "/api/admin/v1/keys"}, std::pair{"GET", "/api/admin/v1/keys/k1"},
        std::pair{"PUT", "/api/admin/v1/keys"}}) {
    auto reply = api().send(method, path, "admin");
    EXPECT_EQ(reply.status, 404) << method << path;
    EXPECT_EQ(reply.json()["message"], "unknown key endpoint");
  }
  // A tenant is refused even for listing.
  EXPECT_EQ(api().send("GET", "/api/admin/v1/keys", "t1").status, 403);
}

}  // namespace
