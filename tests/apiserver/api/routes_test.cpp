/*
 * Checks the pure functions that turn a request line and its headers into routing decisions,
 * without a server. A raw path goes through normalise_path and then match_route, which yields the
 * route, the name and operation taken from the path, and the flags that order the administrator
 * check and the body step. Query and Accept parsing are tested on their own. The tables record
 * exact edge behaviour, such as case, trailing slashes and escaped slashes, that clients can
 * observe.
 */
#include "apiserver/api/routes.hpp"

#include <gtest/gtest.h>

namespace {

using namespace qor::apiserver::api;

// Runs the two steps in the order they depend on: matching works on the decoded path. If decoding
// fails, the expectation is recorded and matching goes on with an empty path.
Match route(std::string_view method, std::string_view raw_path) {
  auto path = normalise_path(raw_path);
  EXPECT_TRUE(path.has_value()) << raw_path;
  return match_route(method, path.value_or(""));
}

TEST(RouteTable, Rows) {
  // A row that leaves out name or operation still asserts something: both must then be empty.
  struct Case {
    std::string method;
    std::string path;
    Route route;
    std::string name = "";
    std::string operation = "";
  };
  // Escapes are decoded before matching, so %2F acts as a separator: "a%2Fpause" is environment a
  // with operation pause, while "a%2Fb/pause" has one segment too many and is not found. Key and
  // snapshot names, in contrast, may contain slashes. "create" is an ordinary environment id under
  // DELETE, and "keysets" shows that the key routes match by bare prefix.
  const std::vector<Case> cases = {
      {"GET", "/api/instances", Route::Instances},
      {"GET", "/api/instances/", Route::Instances},  // trailing slash
      {"GET", "/api/instances//", Route::Instances},
      {"GET", "/API/instances", Route::NotFound},  // case-sensitive
      {"PUT", "/api/instances", Route::NotFound},  // 404, not 405
      {"get", "/api/instances", Route::NotFound},
      {"GET", "/api/admin/v1/keys", Route::KeyAdministration},
      {"DELETE", "/api/admin/v1/keys/k1", Route::KeyAdministration, "k1"},
      {"DELETE", "/api/admin/v1/keys/a/b/", Route::KeyAdministration, "a/b"},
      {"GET", "/api/admin/v1/keys/", Route::KeyAdministration},  // the collection
      {"GET", "/api/admin/v1/keysets", Route::KeyAdministration},
      {"GET", "/api/agent/a%201/", Route::Agent},
      {"PUT", "/api/agent/a1", Route::NotFound},
      {"GET", "/global-scheduler/resources", Route::LegacyResources},
      {"GET", "/api/environment/v1/resources", Route::Resources},
      {"GET", "/api/environment/v1/capabilities", Route::Capabilities},
      {"GET", "/global-scheduler/scheduling_queue", Route::SchedulingQueue},
      {"POST", "/global-scheduler/node/localschedulingstatus", Route::NodeSchedulingStatus},
      {"DELETE", "/global-scheduler/node/localschedulingstatus", Route::NodeSchedulingStatus},
      {"GET", "/global-scheduler/node/localschedulingstatus", Route::NotFound},
      {"POST", "/api/environment/create", Route::LegacyCreate},
      {"POST", "/api/environment/v1/environments", Route::Create},
      {"GET", "/api/environment/v1/environments/e1", Route::NotFound},
      {"POST", "/api/environment/v1/environments/e1", Route::NotFound},
      {"DELETE", "/api/environment/create", Route::Lifecycle, "create", ""},
      {"DELETE", "/api/environment/v1/environments/e1", Route::Lifecycle, "e1", ""},
      {"POST", "/api/environment/v1/environments/e1/pause", Route::Lifecycle, "e1", "pause"},
      {"POST", "/api/environment/e1/invoke", Route::Lifecycle, "e1", "invoke"},
      {"PUT", "/api/environment/v1/environments/e1/network", Route::Lifecycle, "e1", "network"},
      {"PUT", "/api/environment/v1/environments/e1/pause", Route::NotFound},
      {"POST", "/api/environment/v1/environments/a%2Fb/pause", Route::NotFound},
      {"POST", "/api/environment/v1/environments/a%2Fpause", Route::Lifecycle, "a", "pause"},
      {"GET", "/api/environment/v1/snapshots", Route::Snapshots},
      {"DELETE", "/api/environment/v1/snapshots/a/b", Route::Snapshot, "a/b"},
      {"GET", "/", Route::NotFound},
  };
  // The checks are non-fatal, so one wrong row does not hide the rows after it.
  for (const auto& c : cases) {
    const auto m = route(c.method, c.path);
    EXPECT_EQ(m.route, c.route) << c.method << " " << c.path;
    EXPECT_EQ(m.name, c.name) << c.method << " " << c.path;
    EXPECT_EQ(m.operation, c.operation) << c.method << " " << c.path;
  }
}

TEST(RouteTable, AdministratorGateAndBodyOrder) {
  for (const char* path : {"/api/admin/v1/keys", "/api/admin/v1/keys/k1"}) {
    const auto m = route("GET", path);
    // before_body lets the router refuse a non-administrator without reading the body.
    EXPECT_TRUE(m.admin && m.before_body && !m.admin_refusal_writes) << path;
  }
  EXPECT_TRUE(route("GET", "/global-scheduler/scheduling_queue").admin);
  EXPECT_FALSE(route("GET", "/global-scheduler/scheduling_queue").admin_refusal_writes);
  // Both scheduling routes need an administrator, but admin_refusal_writes is set for the node
  // switch and not for the queue.
  EXPECT_TRUE(route("POST", "/global-scheduler/node/localschedulingstatus").admin_refusal_writes);
  EXPECT_FALSE(route("GET", "/api/instances").admin);
  // The snapshot collection comes after the body step.
  EXPECT_FALSE(route("GET", "/api/environment/v1/snapshots").before_body);
}

TEST(NormalisePath, DecodingAndFailures) {
  // The root and an empty path both become "", because the trailing slash is dropped.
  EXPECT_EQ(normalise_path("/").value(), "");
  EXPECT_EQ(normalise_path("").value(), "");
  EXPECT_EQ(normalise_path("/a%2Fb/").value(), "/a/b");
  // "%zz" is not a valid escape and stays as it is. A plus sign also stays, since it means a space
  // only in a query.
  EXPECT_EQ(normalise_path("/a%zz+b").value(), "/a%zz+b");
  auto bad = normalise_path("/a%FF");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "invalid path encoding");
  EXPECT_EQ(bad.error().code, qor::net::grpc::StatusCode::InvalidArgument);
}

TEST(Query, LastValueWinsAndFormDecoding) {
  // Query decoding follows form rules: "b+c%21" becomes "b c!", and the second pageSize replaces
  // the first.
  auto q = parse_query("pageSize=5&pageSize=7&a=b+c%21&&flag&bad=%FF");
  EXPECT_EQ(q["pageSize"], "7");
  EXPECT_EQ(q["a"], "b c!");
  EXPECT_EQ(q["flag"], "");
  // Bad UTF-8 in a query becomes U+FFFD, whose bytes are EF BF BD. The same %FF in a path is an
  // error.
  EXPECT_EQ(q["bad"], "\xef\xbf\xbd");
  EXPECT_TRUE(parse_query("").empty());
}

TEST(Accept, EventStream) {
  EXPECT_TRUE(stream_wanted("text/event-stream"));
  EXPECT_TRUE(stream_wanted("application/json, text/event-stream;q=0.5"));
  // The media type is compared case-sensitively.
  EXPECT_FALSE(stream_wanted("Text/Event-Stream"));
  EXPECT_FALSE(stream_wanted("application/json"));
  EXPECT_FALSE(stream_wanted(std::nullopt));
}

}  // namespace
