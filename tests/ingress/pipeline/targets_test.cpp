/*
 * Pins how a request names the environment, port and path it wants: by a path prefix, by a host
 * label or by a CONNECT authority. The tables feed raw strings to the single parsers, and the
 * RouteSettings tests then show which source wins when a request offers several. Input that does
 * not fit gives an empty optional, or an error text in the case of CONNECT. Identifiers are
 * compared after normalising, whereas paths are expected to pass through undecoded.
 */
#include "ingress/pipeline/targets.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/ingress/pipeline/request.hpp"

namespace qor::ingress::pipeline {
namespace {

using testing::connect;
using testing::get;

// The ports are the defaults for /direct and for /tunnel paths that name none; most cases leave
// them alone, and 0 means there is no default, so such a path gives nothing.
struct DirectCase {
  std::string path;
  std::optional<ParsedDirectPath> expected;
  std::uint16_t direct_port = 50090;
  std::uint16_t tunnel_port = 8765;
};

TEST(DirectPathTest, Table) {
  using K = AccessKind;
  // A segment that is no valid port is handled by prefix. After /tunnel it stays in the path and
  // the default applies, so "/tunnel/e1/0/x" gives "/0/x" on 8765; without a prefix there is no
  // default, so "/e1/0/a" gives nothing. Spaces around the id are trimmed, but "%20" is kept as it
  // is, and a leading plus is accepted in a port.
  const std::vector<DirectCase> cases = {
      {"/direct/e1/a/b", ParsedDirectPath{"e1", "/a/b", 50090, K::Direct}},
      {"/direct/e1", ParsedDirectPath{"e1", "/", 50090, K::Direct}},
      {"/direct/e1/", ParsedDirectPath{"e1", "/", 50090, K::Direct}},
      {"/direct/ e1 /x", ParsedDirectPath{"e1", "/x", 50090, K::Direct}},
      {"/direct/", std::nullopt},
      {"/direct/e1/a", std::nullopt, 0},
      {"/direct/%20/a", ParsedDirectPath{"%20", "/a", 50090, K::Direct}},
      {"/tunnel/e1/9000/x/y", ParsedDirectPath{"e1", "/x/y", 9000, K::Tunnel}},
      {"/tunnel/e1/x/y", ParsedDirectPath{"e1", "/x/y", 8765, K::Tunnel}},
      {"/tunnel/e1/0/x", ParsedDirectPath{"e1", "/0/x", 8765, K::Tunnel}},
      {"/tunnel/e1", ParsedDirectPath{"e1", "/", 8765, K::Tunnel}},
      {"/tunnel/e1/+90", ParsedDirectPath{"e1", "/", 90, K::Tunnel}},
      {"/tunnel/", std::nullopt},
      {"/tunnel/e1/x", std::nullopt, 50090, 0},
      {"/tunnel//9000/x", std::nullopt},
      {"/e1/8080", ParsedDirectPath{"e1", "/", 8080, K::PortForwarding}},
      {"/e1/8080/", ParsedDirectPath{"e1", "/", 8080, K::PortForwarding}},
      {"/e1/+8080/a", ParsedDirectPath{"e1", "/a", 8080, K::PortForwarding}},
      {"/e/80/a/", ParsedDirectPath{"e", "/a/", 80, K::PortForwarding}},
      {"/e/80//a", ParsedDirectPath{"e", "//a", 80, K::PortForwarding}},
      {"/e%201/80/", ParsedDirectPath{"e%201", "/", 80, K::PortForwarding}},
      {"/e1/0/a", std::nullopt},
      {"/e1/65536/a", std::nullopt},
      {"/e1/-1/a", std::nullopt},
      {"/e1/web/a", std::nullopt},
      {"/e1/", std::nullopt},
      {"/e1", std::nullopt},
      {"//8080/a", std::nullopt},
      {"", std::nullopt},
      {"e1/80/a", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_direct_path(c.path, c.direct_port, c.tunnel_port), c.expected) << c.path;
  }
}

TEST(PortHostTest, Table) {
  using K = AccessKind;
  // The label splits at its last hyphen, so "my-env-8080" gives "my-env" and 8080, while "e1--80"
  // would leave an id ending in a hyphen and is refused. A DNS label holds at most 63 bytes: 60
  // letters and "-80" just fit. Letter case, a trailing dot and the listener's port do not matter.
  const std::vector<std::pair<std::string, std::optional<ParsedDirectPath>>> cases = {
      {"E1-8080.apps.", ParsedDirectPath{"e1", "/p?x", 8080, K::PortForwarding}},
      {"e1-8080.apps:443", ParsedDirectPath{"e1", "/p?x", 8080, K::PortForwarding}},
      {"my-env-8080.APPS", ParsedDirectPath{"my-env", "/p?x", 8080, K::PortForwarding}},
      {std::string(60, 'a') + "-80.apps",
       ParsedDirectPath{std::string(60, 'a'), "/p?x", 80, K::PortForwarding}},
      {std::string(61, 'a') + "-80.apps", std::nullopt},  // label of 64 bytes
      {"-8080.apps", std::nullopt},
      {"e1-.apps", std::nullopt},
      {"e1-0.apps", std::nullopt},
      {"e1-70000.apps", std::nullopt},
      {"a.e1-80.apps", std::nullopt},
      {"e_1-80.apps", std::nullopt},
      {"e1--80.apps", std::nullopt},
      {"apps", std::nullopt},
      {"e1-80.other", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [host, expected] : cases) {
    EXPECT_EQ(parse_port_host_route(host, "/p?x", "Apps"), expected) << host;
  }
  // An empty domain, an empty path and the "*" target each rule out a host route, even where the
  // host would match.
  EXPECT_FALSE(parse_port_host_route("e1-80.apps", "/x", ""));
  EXPECT_FALSE(parse_port_host_route("e1-80.apps", "", "apps"));
  EXPECT_FALSE(parse_port_host_route("e1-80.apps", "*", "apps"));
}

TEST(RequestTargetTest, PortHostRouteOfRequests) {
  RouteSettings s;
  s.port_host_domain = "apps";
  EXPECT_TRUE(port_host_route(s, get("/x", {{"host", "e1-80.apps"}})));
  // The URI authority stands in for a missing or unusable Host header.
  EXPECT_TRUE(port_host_route(s, get("http://e1-80.apps/x")));
  EXPECT_TRUE(port_host_route(s, get("http://e1-80.apps/x", {{"host", "bad\x01"}})));
  // A present but empty Host header is not replaced.
  EXPECT_FALSE(port_host_route(s, get("http://e1-80.apps/x", {{"host", ""}})));
  // CONNECT names its target in the authority, so it never takes a host route, although this Host
  // would match.
  EXPECT_FALSE(port_host_route(s, connect("e1-80.apps:443", {{"host", "e1-80.apps"}})));
  EXPECT_FALSE(port_host_route(s, get("*", {{"host", "e1-80.apps"}})));
  // Without a domain the same request that matched at the start no longer does.
  s.port_host_domain.reset();
  EXPECT_FALSE(port_host_route(s, get("/x", {{"host", "e1-80.apps"}})));

  s.port_host_domain = "apps";
  // Both forms would match here. The host wins, and the path stays whole instead of losing
  // "/e2/81".
  auto direct = direct_route(s, get("/e2/81/y", {{"host", "e1-80.apps"}}));
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->environment, "e1");
  EXPECT_EQ(direct->path, "/e2/81/y");
  // A foreign host leaves the path form to decide, which strips the id and port and leaves out the
  // query.
  auto by_path = direct_route(s, get("/e2/81/y?q=1", {{"host", "example"}}));
  ASSERT_TRUE(by_path);
  EXPECT_EQ(by_path->path, "/y");
}

TEST(ConnectTargetTest, Table) {
  struct Case {
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string expected;  // "id:port" or the error text
  };
  // A readable Host must agree with the authority, port included but letter case aside; an
  // unusable one is ignored. With "/" as the target, Host supplies the authority instead.
  const std::vector<Case> cases = {
      {"env-1:22", {}, "env-1:22"},
      {"env-1:22", {{"host", "ENV-1:22"}}, "env-1:22"},
      {"env-1:22", {{"host", "env-1:2222"}}, "CONNECT authority and Host header disagree"},
      {"env-1:22", {{"host", "not valid/"}}, "env-1:22"},
      {"env-1:22", {{"host", "env\x80:1"}}, "env-1:22"},
      {"/", {{"host", "env-2:80"}}, "env-2:80"},
      {"/", {}, "CONNECT target must be <instance-id>:<target-port>"},
      {":22", {}, "CONNECT instance id is required"},
      {"env-1:0", {}, "CONNECT target port must be in 1..65535"},
      {"env-1", {}, "CONNECT target port must be in 1..65535"},
      {"env-1:70000", {}, "CONNECT target port must be in 1..65535"},
      {"env-1:", {}, "CONNECT target port must be in 1..65535"},
  };
  for (const auto& c : cases) {
    auto got = external_connect_target(connect(c.target, c.headers));
    // Folds success and failure into one string, so a single column can hold either.
    const std::string text = got ? got->instance_id + ":" + std::to_string(got->port) : got.error();
    EXPECT_EQ(text, c.expected) << c.target;
  }
}

TEST(ConnectTargetTest, AccessKind) {
  // An absent, empty or non-ASCII value falls back to port-forwarding, while a readable but
  // unknown one is an error. Case, outer spaces and the separator are forgiven.
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, "port-forwarding"},
      {"", "port-forwarding"},
      {" Tunnel ", "tunnel"},
      {"port_forwarding", "port-forwarding"},
      {"PortForwarding", "port-forwarding"},
      {"ssh", "ssh"},
      {"direct", "direct access does not use CONNECT"},
      {"udp", "invalid X-Qor-Access-Kind"},
      {"tunnel\x80", "port-forwarding"},
  };
  for (const auto& [value, expected] : cases) {
    Fields f;
    // Inserted only when there is a value, which keeps an absent header apart from an empty one.
    if (value) f.insert("x-qor-access-kind", *value);
    auto got = external_access_kind(f);
    EXPECT_EQ(got ? std::string(config::label(*got)) : got.error(), expected)
        << value.value_or("(absent)");
  }
}

// An absolute URI without a path counts as "/", but a CONNECT target has no path at all. "/a?" has
// an empty query, whereas "/a" has none.
TEST(RequestTargetTest, PathAndQueryOfTargets) {
  EXPECT_EQ(request_path(get("/a/b?c=d")), "/a/b");
  EXPECT_EQ(request_path(get("http://h:1")), "/");
  EXPECT_EQ(request_path(get("http://h:1/x/y?z")), "/x/y");
  EXPECT_EQ(request_path(connect("e:1")), "");
  EXPECT_EQ(request_query(get("/a?")), "");
  EXPECT_EQ(request_query(get("/a")), std::nullopt);
}

}  // namespace
}  // namespace qor::ingress::pipeline
