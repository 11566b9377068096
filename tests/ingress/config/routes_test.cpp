/*
 * Pins down the parsing and matching of two kinds of ingress route: static routes read from a
 * comma-separated list, and reverse-proxy routes read from JSON. Each parser returns either the
 * routes or an error text, so the cases check success before they look inside, and compare error
 * texts in full. Accepted input is also checked for its normalized form, because matching and
 * uniqueness work on that form. Routes and lists built by hand then exercise matching, the lookup
 * table, upstream paths and the choice between several proxy routes, without going through a
 * parser.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "ingress/config/proxy_route.hpp"
#include "ingress/config/static_route.hpp"

namespace qor::ingress::config {
namespace {

using Kind = StaticRoute::Kind;

TEST(StaticRouteTest, ParsesTheListInOrder) {
  // Blanks around an entry are trimmed, the kind is read without regard to case, and empty entries
  // are skipped, so the two trailing commas add nothing. A prefix also loses its trailing slash:
  // PREFIX:/api/ is stored as /api.
  auto routes = parse_static_routes("  exact:/healthz , PREFIX:/api/ ,,");
  // ASSERT ends the test on failure, which keeps the dereferences below away from a result that
  // holds an error. The streamed error() is evaluated only when the assertion fails, so it is not
  // called on a good result.
  ASSERT_TRUE(routes) << routes.error();
  ASSERT_EQ(routes->size(), 2U);
  EXPECT_EQ((*routes)[0], (StaticRoute{Kind::Exact, "/healthz"}));
  EXPECT_EQ((*routes)[1], (StaticRoute{Kind::Prefix, "/api"}));

  // Repeated entries are kept, not merged or refused, unlike proxy routes, where a repeated key is
  // an error.
  auto dupes = parse_static_routes("exact:/a,exact:/a");
  ASSERT_TRUE(dupes);
  EXPECT_EQ(dupes->size(), 2U);
  // Blanks around the kind are trimmed; the path after the colon is taken as written.
  auto spaced = parse_static_routes("Exact :/x");
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->front(), (StaticRoute{Kind::Exact, "/x"}));
}

TEST(StaticRouteTest, ErrorTexts) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"prefix:/", "prefix:/ would capture the whole ingress; use explicit prefixes instead"},
      {" Prefix:/ ", "prefix:/ would capture the whole ingress; use explicit prefixes instead"},
      {"prefix://", "prefix:/ would capture the whole ingress; use explicit prefixes instead"},
      {"exact:/a?b", "static route 1: its path must be an absolute URI path"},
      {"exact:/a#b", "static route 1: its path must be an absolute URI path"},
      {"exact:", "static route 1: its path must be an absolute URI path"},
      {"exact:a", "static route 1: its path must be an absolute URI path"},
      {"regex:/a", "static route 1 has an unsupported match kind (exact or prefix)"},
      {" Glob :/a", "static route 1 has an unsupported match kind (exact or prefix)"},
      {"/a", "static route 1 must use exact:/path or prefix:/path"},
      {"say \"hi\"", "static route 1 must use exact:/path or prefix:/path"},
      // A value in the wrong variable is not repeated.
      {"redis://:secret-pw@h:6379",
       "static route 1 has an unsupported match kind (exact or prefix)"},
      {"exact:/a, ,prefix:/b,http://u:secret-pw@h",
       "static route 3 has an unsupported match kind (exact or prefix)"},
      {"", "at least one control-plane static route is required"},
      {" , ,\t", "at least one control-plane static route is required"},
      {"exact:/ok,bad", "static route 2 must use exact:/path or prefix:/path"},
  };
  for (const auto& [text, message] : cases) {
    auto got = parse_static_routes(text);
    ASSERT_FALSE(got) << text;
    // The whole text is compared, so a message that carried any part of a rejected value along
    // would fail here.
    EXPECT_EQ(got.error(), message) << text;
  }
}

TEST(StaticRouteTest, Matching) {
  // A prefix matches itself or a path that goes on with a slash. In /apix the byte after /api is
  // x, so it is refused. Case counts in paths, though not in the kind of a list entry.
  const StaticRoute api{Kind::Prefix, "/api"};
  EXPECT_TRUE(api.matches("/api"));
  EXPECT_TRUE(api.matches("/api/x"));
  EXPECT_FALSE(api.matches("/apix"));
  EXPECT_FALSE(api.matches("/API"));
  const StaticRoute jobs{Kind::Prefix, "/api/jobs"};
  EXPECT_TRUE(jobs.matches("/api/jobs/7"));
  EXPECT_FALSE(jobs.matches("/api/jobsx"));
  // An exact route keeps its trailing slash and compares all bytes, so /healthz, one byte shorter,
  // is a different path.
  const StaticRoute health{Kind::Exact, "/healthz/"};
  EXPECT_FALSE(health.matches("/healthz"));
  EXPECT_TRUE(health.matches("/healthz/"));
  auto defaults = parse_static_routes(kDefaultControlPlaneRoutes);
  ASSERT_TRUE(defaults);
  // The root path belongs to the control plane but does not act as a prefix: /direct/e1/ below
  // must stay outside, or proxied paths would be captured.
  EXPECT_TRUE(is_control_plane_path(*defaults, "/"));
  EXPECT_TRUE(is_control_plane_path(*defaults, "/api/environment/v1/environments"));
  EXPECT_FALSE(is_control_plane_path(*defaults, "/direct/e1/"));
  EXPECT_FALSE(is_control_plane_path(*defaults, "/healthz/x"));
}

// The table decides as the walk over the routes does, for every path: the
// routes' own paths and what lies next to them (a byte more or less, a
// trailing or doubled slash, another case, percent forms), under lists with
// prefixes of prefixes, an exact and a prefix route of one path, and routes
// made by hand that no list parses to.
TEST(StaticRouteTest, TableDecidesAsTheWalk) {
  std::vector<std::vector<StaticRoute>> lists;
  for (const std::string_view text :
       {kDefaultControlPlaneRoutes,
        std::string_view("exact:/,exact:/healthz/,prefix:/api,prefix:/api/jobs,prefix:/apix/,"
                         "exact:/api/jobs/x/,prefix:/api/jobs/x/y"),
        std::string_view("prefix://x,exact://,prefix:/a%2Fb,exact:/%41,prefix:/a/b///"),
        std::string_view("exact:/x,prefix:/x,exact:/x/,prefix:/x/y/z")}) {
    auto parsed = parse_static_routes(text);
    ASSERT_TRUE(parsed) << text;
    // The parsed list is not used again, so it can be moved from.
    lists.push_back(std::move(*parsed));
  }
  // The parser refuses a root prefix and an empty exact path, but the table can still be built
  // from them, so it has to give the walk's answer here too.
  lists.push_back({{Kind::Prefix, "/"}, {Kind::Exact, ""}, {Kind::Prefix, "/a"}});
  lists.push_back({{Kind::Prefix, ""}});
  lists.push_back({});

  std::vector<std::string> paths = {
      "",      "/",     "//",     "///",        "x",           "api",      "/api",
      "/api/", "/apix", "/API",   "/api//jobs", "/api%2Fjobs", "/%2F",     "/%2f",
      "/%41",  "/A",    "/a%2Fb", "/a%2Fb/c",   "/a%2fb",      "/a/b",     "//x",
      "//x/",  "//xy",  "/x//",   "/x/y/",      "/x/y/z/../",  "/healthz", "/api/environment%2Fv1"};
  // Paths are gathered from all lists before any table is asked, so each list also meets the
  // neighbours of the other lists' routes.
  for (const auto& list : lists) {
    for (const auto& route : list) {
      // This refers to a string inside lists, not paths, so it stays valid while the push_back
      // calls below make paths grow.
      const std::string& r = route.path;
      // The bound is inclusive: for /x this yields the empty path, / and /x itself.
      for (std::size_t n = 0; n <= r.size(); ++n) paths.push_back(r.substr(0, n));
      // The tails step over the segment boundary in different ways: /api becomes /apix, which a
      // prefix must refuse, but also /api/x, which it must accept.
      for (const std::string_view tail : {"/", "x", "/x", "//", "%2F", "/%2e%2e/x", "?q"}) {
        paths.push_back(r + std::string(tail));
      }
      paths.push_back("/" + r);
      std::string upper = r;
      // toupper is undefined for negative values other than EOF, and plain char may be signed,
      // hence the cast to unsigned char first.
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      paths.push_back(upper);
    }
  }

  // These counts keep the comparison from passing emptily, as it would if table and walk both
  // refused everything. With 1000 questions asked, between 101 and 899 must match.
  std::size_t matched = 0;
  std::size_t asked = 0;
  for (const auto& list : lists) {
    const StaticRouteTable table(list);
    // The table must hand back the list it was built from, unchanged and in the same order.
    EXPECT_EQ(table.routes(), list);
    for (const auto& path : paths) {
      // The plain walk serves as the reference answer for the table.
      const bool walked = is_control_plane_path(list, path);
      EXPECT_EQ(table.matches(path), walked)
          << "path \"" << path << "\" in list of " << list.size();
      matched += walked ? 1 : 0;
      ++asked;
    }
  }
  // Both answers occur often.
  EXPECT_GT(matched, asked / 10);
  EXPECT_LT(matched, asked - asked / 10);
  // A table made by default, as an ingress without routes has it, matches nothing.
  const StaticRouteTable none;
  for (const auto& path : paths) EXPECT_FALSE(none.matches(path)) << path;
}

// ---- reverse-proxy routes ----

std::string route(const std::string& body) { return "[" + body + "]"; }

TEST(ProxyRouteTest, ReadsAndNormalizes) {
  // A route may be an object or an array. The array gives name, path_prefix, upstream,
  // strip_prefix and host by position, and the last two may be left off, as in the route named c.
  auto routes = parse_proxy_routes(R"([
    {"name":"a","path_prefix":"/a/","upstream":"http://a:3000","host":"Alpha"},
    {"name":"b","path_prefix":"/","upstream":"http://b:3000/","strip_prefix":true,"host":null},
    ["c","/c","http://c:1"],
    ["d","/d","http://d:1",true,"D.example"]
  ])");
  ASSERT_TRUE(routes) << routes.error();
  ASSERT_EQ(routes->size(), 4U);
  // The trailing slash of /a/ is dropped, but the root prefix / stays as it is.
  EXPECT_EQ((*routes)[0].path_prefix, "/a");
  EXPECT_EQ((*routes)[0].host, "alpha");
  EXPECT_FALSE((*routes)[0].strip_prefix);
  EXPECT_EQ((*routes)[1].path_prefix, "/");
  // A null host counts as no host at all, not as an empty one.
  EXPECT_FALSE((*routes)[1].host);
  EXPECT_TRUE((*routes)[1].strip_prefix);
  EXPECT_EQ((*routes)[2].name, "c");
  EXPECT_EQ((*routes)[3].host, "d.example");
  EXPECT_TRUE((*routes)[3].strip_prefix);
  // An empty array is valid here, whereas an empty static route list is an error.
  auto empty = parse_proxy_routes("[]");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // A host that starts like an IPv4 address and goes on is a name.
  auto named = parse_proxy_routes(R"([{"name":"n","path_prefix":"/",
    "upstream":"http://10.0.0.1.nip.io:8080","host":"10.0.0.1.NIP.io"}])");
  ASSERT_TRUE(named) << named.error();
  EXPECT_EQ((*named)[0].host, "10.0.0.1.nip.io");
}

TEST(ProxyRouteTest, JsonErrorsAreByteExact) {
  // Columns count from 1 and include the bracket added by route(). In the missing-field case,
  // column 32 is the object's closing brace, the first point where the absence is certain; in the
  // duplicate case, column 19 is the closing quote of the second key. A top-level object is
  // refused at column 0.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"name":"a"})",
       "invalid proxy routes JSON: invalid type: map, expected a sequence at line 1 column 0"},
      {route(R"({"name":"a","path_prefix":"/a"})"),
       "invalid proxy routes JSON: missing field `upstream` at line 1 column 32"},
      {route(R"({"name":"a","path_prefix":"/a","upstream":"http://a:1","port":1})"),
       "invalid proxy routes JSON: unknown field `port`, expected one of `name`, `path_prefix`, "
       "`upstream`, `strip_prefix`, `host` at line 1 column 62"},
      {route(R"({"name":"a","name":"b","path_prefix":"/a","upstream":"http://a:1"})"),
       "invalid proxy routes JSON: duplicate field `name` at line 1 column 19"},
      {route(R"({"name":"a","path_prefix":"/a","upstream":"http://a:1","strip_prefix":"yes"})"),
       "invalid proxy routes JSON: invalid type: string, expected a boolean at line 1 "
       "column 76"},
      {"[", "invalid proxy routes JSON: EOF while parsing a value at line 1 column 1"},
  };
  for (const auto& [text, message] : cases) {
    auto got = parse_proxy_routes(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error(), message) << text;
  }
}

TEST(ProxyRouteTest, ValidationTexts) {
  const auto one = [](const std::string& fields) {
    return parse_proxy_routes(route("{" + fields + "}"));
  };
  // This text answers upstreams that can be read as a URI but are not a plain HTTP origin, for
  // instance because of a path, query, credentials or https. Text that is no URI at all gets the
  // other message, which names the route.
  const std::string origin =
      "proxy upstream must be an HTTP origin such as http://backend.internal:3000";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("name":" ","path_prefix":"/a","upstream":"http://a:1")",
       "proxy route names must be non-empty and unique"},
      {R"("name":"","path_prefix":"/a","upstream":"http://a:1")",
       "proxy route names must be non-empty and unique"},
      {R"("name":"r","path_prefix":"app","upstream":"http://a:1")",
       "invalid path_prefix for proxy route r"},
      {R"("name":"r","path_prefix":"/a//b","upstream":"http://a:1")",
       "invalid path_prefix for proxy route r"},
      {R"("name":"r","path_prefix":"/a/./b","upstream":"http://a:1")",
       "invalid path_prefix for proxy route r"},
      {R"("name":"r","path_prefix":"/a/../b","upstream":"http://a:1")",
       "invalid path_prefix for proxy route r"},
      {R"("name":"r","path_prefix":"/a%20b","upstream":"http://a:1")",
       "invalid path_prefix for proxy route r"},
      {R"("name":"r","path_prefix":"/a?b","upstream":"http://a:1")",
       "invalid path_prefix for proxy route r"},
      {R"("name":"r","path_prefix":"/a#b","upstream":"http://a:1")",
       "invalid path_prefix for proxy route r"},
      {R"("name":"r","path_prefix":"/a b","upstream":"http://a:1")",
       "invalid path_prefix for proxy route r"},
      {R"("name":"r","path_prefix":"","upstream":"http://a:1")",
       "invalid path_prefix for proxy route r"},
      {R"("name":"r","path_prefix":"/a","upstream":"http://a:1","host":"h:8080")",
       "proxy route host must not contain a port or credentials"},
      {R"("name":"r","path_prefix":"/a","upstream":"http://a:1","host":"u@h")",
       "proxy route host must not contain a port or credentials"},
      {R"("name":"r","path_prefix":"/a","upstream":"http://a:1","host":"h/x")",
       "invalid host for proxy route r"},
      {R"("name":"r","path_prefix":"/a","upstream":"https://a:1")", origin},
      {R"("name":"r","path_prefix":"/a","upstream":"HTTP://a:1/x")", origin},
      {R"("name":"r","path_prefix":"/a","upstream":"http://a:1?x=1")", origin},
      {R"("name":"r","path_prefix":"/a","upstream":"http://a:1/?x=1")", origin},
      {R"("name":"r","path_prefix":"/a","upstream":"http://u:p@a:1")", origin},
      {R"("name":"r","path_prefix":"/a","upstream":"http:/a")", origin},
      {R"("name":"r","path_prefix":"/a","upstream":"not a uri")",
       "invalid upstream for proxy route r"},
  };
  for (const auto& [fields, message] : cases) {
    auto got = one(fields);
    ASSERT_FALSE(got) << fields;
    EXPECT_EQ(got.error(), message) << fields;
  }
  EXPECT_TRUE(one(R"("name":"r","path_prefix":"/a","upstream":"HTTP://a:3000")"));
  EXPECT_TRUE(one(R"("name":"r","path_prefix":"/a","upstream":"http://a:3000/")"));
}

TEST(ProxyRouteTest, NamesAndKeysMustBeUnique) {
  const auto two = [](const std::string& a, const std::string& b) {
    return parse_proxy_routes("[{" + a + "},{" + b + "}]");
  };
  // The prefixes differ, so only the repeated name can cause the error.
  auto same_name = two(R"("name":"a","path_prefix":"/a","upstream":"http://a:1")",
                       R"("name":"a","path_prefix":"/b","upstream":"http://a:1")");
  ASSERT_FALSE(same_name);
  EXPECT_EQ(same_name.error(), "proxy route names must be non-empty and unique");
  // Names are compared with case, so a and A may stand side by side.
  EXPECT_TRUE(two(R"("name":"a","path_prefix":"/a","upstream":"http://a:1")",
                  R"("name":"A","path_prefix":"/b","upstream":"http://a:1")"));
  // Uniqueness is judged after normalizing: /a/ becomes /a and collides with the second route.
  // Hosts behave alike below, where H becomes h.
  auto same_prefix = two(R"("name":"a","path_prefix":"/a/","upstream":"http://a:1")",
                         R"("name":"b","path_prefix":"/a","upstream":"http://a:1")");
  ASSERT_FALSE(same_prefix);
  EXPECT_EQ(same_prefix.error(), "duplicate proxy route host/path_prefix");
  auto same_host = two(R"("name":"a","path_prefix":"/a","upstream":"http://a:1","host":"h")",
                       R"("name":"b","path_prefix":"/a","upstream":"http://a:1","host":"H")");
  ASSERT_FALSE(same_host);
  EXPECT_EQ(same_host.error(), "duplicate proxy route host/path_prefix");
  // A route without a host has a different key from one with a host, so both may share a prefix.
  EXPECT_TRUE(two(R"("name":"a","path_prefix":"/a","upstream":"http://a:1","host":"h")",
                  R"("name":"b","path_prefix":"/a","upstream":"http://a:1")"));
}

TEST(ProxyRouteTest, MatchAndUpstreamPath) {
  ProxyRoute app{"app", "/app", "http://a:1", true, std::nullopt};
  EXPECT_TRUE(app.matches("/app", std::nullopt));
  // A route without a host accepts whatever host the request names.
  EXPECT_TRUE(app.matches("/app/x", "anything"));
  EXPECT_FALSE(app.matches("/apple", std::nullopt));
  // Stripping the whole path would leave nothing, so a slash takes its place and the upstream
  // still gets an absolute path.
  EXPECT_EQ(app.path_and_query("/app", std::nullopt), "/");
  EXPECT_EQ(app.path_and_query("/app/", std::nullopt), "/");
  EXPECT_EQ(app.path_and_query("/app/x", "y=1"), "/x?y=1");
  // An empty query is not the same as none: the question mark is kept.
  EXPECT_EQ(app.path_and_query("/app", ""), "/?");
  // A path outside the prefix is passed on whole instead of being cut.
  EXPECT_EQ(app.path_and_query("/other", std::nullopt), "/other");
  app.strip_prefix = false;
  EXPECT_EQ(app.path_and_query("/app/x", std::nullopt), "/app/x");
  // Stripping the root prefix must not eat the leading slash: /x stays /x, and an empty path
  // becomes /.
  ProxyRoute root{"root", "/", "http://a:1", true, std::nullopt};
  EXPECT_EQ(root.path_and_query("", std::nullopt), "/");
  EXPECT_EQ(root.path_and_query("/x", "q"), "/x?q");

  ProxyRoute hosted{"h", "/", "http://a:1", false, "h"};
  EXPECT_TRUE(hosted.matches("/x", "h"));
  EXPECT_TRUE(hosted.matches("/x", "H"));
  // The port is left out of the comparison, and case is ignored.
  EXPECT_TRUE(hosted.matches("/x", "h:443"));
  // A route bound to a host needs a request that names one. Malformed values such as h/x do not
  // match either; they are not cut down to h.
  EXPECT_FALSE(hosted.matches("/x", std::nullopt));
  EXPECT_FALSE(hosted.matches("/x", "hx"));
  EXPECT_FALSE(hosted.matches("/x", "h\x80"));
  EXPECT_FALSE(hosted.matches("/x", "h/x"));
}

TEST(ProxyRouteTest, BestApplicationRoute) {
  const ProxyRoute a{"A", "/", "http://a:1", false, std::nullopt};
  const ProxyRoute b{"B", "/", "http://b:1", false, "h"};
  // Both prefixes are equal and B stands second, so its win for host h comes from naming the host,
  // not from its position. For host g only A matches.
  const std::vector<ProxyRoute> ab = {a, b};
  EXPECT_EQ(best_application_route(ab, "/x", "h")->name, "B");
  EXPECT_EQ(best_application_route(ab, "/x", "g")->name, "A");

  const ProxyRoute a2{"A", "/a", "http://a:1", false, std::nullopt};
  const ProxyRoute c{"C", "/a/b", "http://c:1", false, std::nullopt};
  const std::vector<ProxyRoute> ac = {a2, c};
  // Both routes match and neither names a host, so the longer prefix wins: /a/b over /a. For /a/x
  // only the shorter one is left.
  EXPECT_EQ(best_application_route(ac, "/a/b/c", std::nullopt)->name, "C");
  EXPECT_EQ(best_application_route(ac, "/a/x", std::nullopt)->name, "A");
  EXPECT_EQ(best_application_route(ac, "/b", std::nullopt), nullptr);

  const ProxyRoute d{"D", "/", "http://d:1", false, "h"};
  const std::vector<ProxyRoute> cd = {c, d};
  // The host outranks prefix length: D wins with the prefix / although C matches with the longer
  // /a/b and comes first.
  EXPECT_EQ(best_application_route(cd, "/a/b", "h")->name, "D");
}

}  // namespace
}  // namespace qor::ingress::config
