/*
 * Checks how a request is sorted into the family that handles it, and the helpers around that
 * step. classify weighs the route settings, the request head and a set of flags, and returns a
 * family, sometimes with a reply that settles the request at once. Rules have an order, so a
 * request that fits several goes to the first. The remaining tests cover the view that keeps a
 * request's texts, the websocket upgrade reply, and the finding and removing of tokens in a query.
 */
#include "ingress/pipeline/classify.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/ingress/pipeline/request.hpp"

namespace qor::ingress::pipeline {
namespace {

namespace http = boost::beast::http;
using testing::connect;
using testing::get;
using testing::head;

// The jobs prefix lies below a path that the control plane would also claim, which lets a row show
// that the proxy route wins. The site prefix serves the plaintext row.
RouteSettings settings() {
  RouteSettings s;
  s.static_routes = *config::parse_static_routes(config::kDefaultControlPlaneRoutes);
  s.proxy_routes = *config::parse_proxy_routes(
      R"([{"name":"jobs","path_prefix":"/api/jobs/ui","upstream":"http://jobs:1"},
          {"name":"site","path_prefix":"/site","upstream":"http://site:1"}])");
  s.port_host_domain = "apps.example";
  return s;
}

// The mixed case of the upgrade value is deliberate input: the token is compared without regard to
// case.
const std::vector<std::pair<std::string, std::string>> kWebSocket = {
    {"upgrade", "WebSocket"}, {"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="}};

// An empty answer means that the family goes on to handle the request; a set one is the reply to
// send instead.
struct Case {
  const char* label;
  RequestHead request;
  DispatchInputs inputs;
  Family family;
  std::optional<Reply> answer;
};

// Each set of inputs is copied from an earlier one and changed in a flag or two, so the difference
// between two rows can be traced to those flags. Left at its default, tls is false.
TEST(ClassifyTest, RuleOrderTable) {
  const auto s = settings();
  DispatchInputs tls;
  tls.tls = true;
  DispatchInputs plaintext;
  DispatchInputs full = tls;
  full.has_agent_api = true;
  full.has_vornix_api = true;
  DispatchInputs managed = full;
  managed.managed = ManagedProbe::Managed;
  DispatchInputs managed_plain = managed;
  managed_plain.tls = false;
  DispatchInputs managed_no_api = managed;
  managed_no_api.has_agent_api = false;
  DispatchInputs malformed = full;
  malformed.managed = ManagedProbe::ParseError;
  // This flag is an input set by hand, so a row that uses it needs a target that agrees with it.
  DispatchInputs agent_path = full;
  agent_path.agent_api_path = true;
  DispatchInputs agent_path_plain = agent_path;
  agent_path_plain.tls = false;
  DispatchInputs agent_path_unconfigured = tls;
  agent_path_unconfigured.agent_api_path = true;
  // Fits the managed and agent API rules together. The row using it also asks for the command
  // watch path, so the port host has to win over three rules at once.
  DispatchInputs port_host_everything = managed;
  port_host_everything.agent_api_path = true;

  // The order of checks inside a family counts too. A managed request on plaintext without the
  // agent API would fail twice, and the TLS answer comes first. For command watch, an absent key
  // is an error and so is one with a byte outside ASCII, while a present but empty key passes.
  // Queries are ignored when paths are matched, but a trailing slash is not: "/ws?x=1" is an
  // agent-session path and "/ws/" is not.
  const std::vector<Case> cases = {
      {"port-host beats every path",
       get(std::string(kCommandWatchPath), {{"host", "e1-80.apps.example"}}), port_host_everything,
       Family::PortHostDirect, std::nullopt},
      {"port-host on plaintext", get("/ws", {{"host", "E1-80.Apps.Example"}}), plaintext,
       Family::PortHostDirect, std::nullopt},
      {"malformed managed request", get("/agent/http"), malformed, Family::ManagedError,
       std::nullopt},
      {"managed on plaintext: 426 before the configuration", get("/agent/http"), managed_plain,
       Family::ManagedGate, tls_required()},
      {"managed without agent API", get("/agent/http"), managed_no_api, Family::ManagedGate,
       response_text(404, "managed access is disabled")},
      {"managed", get("/agent/http"), managed, Family::ManagedGate, std::nullopt},
      {"agent-session path", get("/ws?x=1"), full, Family::AgentSession, std::nullopt},
      {"agent-session path on plaintext", get("/api/v1/auth/quota"),
       DispatchInputs{false, ManagedProbe::NotManaged, false, true, false}, Family::AgentSession,
       std::nullopt},
      {"trailing slash is another path", get("/ws/"), full, Family::Direct, std::nullopt},
      {"agent-session path without the service falls through", get("/api/v1/auth/quota"), tls,
       Family::Direct, std::nullopt},
      {"agent API", get("/api/agent/v2/templates"), agent_path, Family::AgentApi, std::nullopt},
      {"agent API on plaintext", get("/api/agent/v2/templates"), agent_path_plain, Family::AgentApi,
       tls_required()},
      {"agent API path without the API falls through", get("/api/agent/v2/templates"),
       agent_path_unconfigured, Family::Direct, std::nullopt},
      {"command watch", get(std::string(kCommandWatchPath), kWebSocket), tls, Family::CommandWatch,
       std::nullopt},
      {"command watch HEAD", head(http::verb::head, std::string(kCommandWatchPath), kWebSocket),
       tls, Family::CommandWatch, plain(405, "command watch requires GET")},
      {"command watch on plaintext", get(std::string(kCommandWatchPath), kWebSocket), plaintext,
       Family::CommandWatch, tls_required()},
      {"command watch without upgrade",
       get(std::string(kCommandWatchPath), {{"sec-websocket-key", "k"}}), tls, Family::CommandWatch,
       plain(400, "websocket upgrade is required")},
      {"command watch with two protocols",
       get(std::string(kCommandWatchPath),
           {{"upgrade", "websocket, h2c"}, {"sec-websocket-key", "k"}}),
       tls, Family::CommandWatch, plain(400, "websocket upgrade is required")},
      {"command watch without key", get(std::string(kCommandWatchPath), {{"upgrade", "websocket"}}),
       tls, Family::CommandWatch, plain(400, "missing sec-websocket-key")},
      {"command watch with an empty key",
       get(std::string(kCommandWatchPath), {{"upgrade", "websocket"}, {"sec-websocket-key", ""}}),
       tls, Family::CommandWatch, std::nullopt},
      {"command watch with a key that is not ASCII",
       get(std::string(kCommandWatchPath),
           {{"upgrade", "websocket"}, {"sec-websocket-key", "k\xff"}}),
       tls, Family::CommandWatch, plain(400, "missing sec-websocket-key")},
      {"CONNECT", connect("env-1:22"), plaintext, Family::Connect, std::nullopt},
      {"CONNECT to a control-plane looking target", connect("api:443"), tls, Family::Connect,
       std::nullopt},
      {"reverse-proxy route beats a control-plane prefix", get("/api/jobs/ui/x"), tls,
       Family::ReverseProxy, std::nullopt},
      {"reverse-proxy route on plaintext", get("/site"), plaintext, Family::ReverseProxy,
       tls_required()},
      {"control plane", get("/api/environment/v1/environments?x=1"), tls, Family::ControlPlane,
       std::nullopt},
      {"control plane on plaintext", get("/api/instances"), plaintext, Family::ControlPlane,
       tls_required()},
      {"root is a control-plane path", get("/"), tls, Family::ControlPlane, std::nullopt},
      {"direct path", get("/direct/e1/x"), plaintext, Family::Direct, std::nullopt},
      {"nothing matches", get("/unknown"), tls, Family::Direct, std::nullopt},
  };
  for (const auto& c : cases) {
    const Dispatch d = classify(s, c.request, c.inputs);
    // Names are compared instead of enumerators so that a failure prints readable families.
    EXPECT_EQ(family_name(d.family), family_name(c.family)) << c.label;
    EXPECT_EQ(d.answer, c.answer) << c.label;
    // A proxied request that was not answered at once must carry its route. Only the jobs row gets
    // here, since the site row is answered on plaintext, so the name can be fixed.
    if (d.family == Family::ReverseProxy && !d.answer) {
      ASSERT_NE(d.route, nullptr) << c.label;
      EXPECT_EQ(d.route->name, "jobs");
    }
  }
}

// The view's texts are its own: rewriting the head's target and fields,
// moving the head and freeing it (its memory then written over) change
// nothing the view says, and neither does moving the view.
TEST(RequestViewTest, TheViewKeepsItsTextsWhateverBecomesOfTheHead) {
  const auto s = settings();
  // An absolute target, a long origin target and a CONNECT authority take different paths through
  // parsing. Short and long texts are both present because a string may keep short text inside
  // itself and long text on the heap, and the two behave differently when moved.
  const std::vector<RequestHead> heads = {
      get("http://env-1.example:8080/direct/env-1/a/b?x=1#f",
          {{"host", "env-1.example"}, {"traceparent", "00-abc-def-01"}, {"x-request-id", "r1"}}),
      get("/direct/env-2/some/long/path/beyond/the/small/string?query=value",
          {{"host", "web-8080.apps.example"},
           {"upgrade", "websocket"},
           {"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="},
           {"x-qor-access-kind", "direct"},
           {"x-qor-request-id", "qor-id"}}),
      connect("env-3.example:22", {{"host", " \x01 not visible"}}),
  };
  // The texts as copies, to compare with after the head is gone.
  auto texts = [](const RequestView& v) {
    // Brackets keep an empty text apart from an absent one: "[]" against "none".
    auto text = [](std::optional<std::string_view> t) {
      return t ? "[" + std::string(*t) + "]" : std::string("none");
    };
    return std::vector<std::string>{std::string(v.method_text),
                                    std::string(v.target),
                                    std::string(v.path),
                                    text(v.query),
                                    text(v.authority),
                                    text(v.host),
                                    text(v.host_text),
                                    text(v.upgrade),
                                    text(v.sec_websocket_key),
                                    text(v.traceparent),
                                    text(v.tracestate),
                                    text(v.access_kind),
                                    std::string(v.timeout_value),
                                    text(v.qor_request_id),
                                    text(v.request_id)};
  };
  for (const auto& original : heads) {
    SCOPED_TRACE(std::string(original.target()));
    // The test damages this copy; the original stays whole for the comparison and for the loop
    // that erases fields.
    auto head = std::make_unique<RequestHead>(original);
    RequestView view = RequestView::read(s, *head);
    const auto before = texts(view);
    EXPECT_EQ(texts(RequestView::read(s, original)), before);
    head->target("/rewritten/for/another/road/with/a/target/longer/than/before");
    // Walks the original while erasing from the copy, so the iteration is not disturbed by the
    // removals.
    for (const auto& field : original) head->erase(field.name_string());
    head->set(http::field::host, "another.example");
    // The move takes over the head's storage, and assigning an empty head to moved then releases
    // it.
    RequestHead moved = std::move(*head);
    head.reset();
    moved = RequestHead();
    // The freed memory written over.
    std::vector<std::string> filler(64, std::string(200, 'x'));
    // A view that still pointed into the head would now show rewritten or released memory.
    EXPECT_EQ(texts(view), before);
    // Short texts can change address when their string is moved, so the moved view must refer to
    // its own storage and not to that of the old view.
    RequestView kept = std::move(view);
    EXPECT_EQ(texts(kept), before);
  }
}

// The accept value is the Base64 form of a SHA-1 hash over the key followed by a GUID fixed by the
// standard, so it can be compared as a constant.
TEST(CommandWatchTest, UpgradeAnswer) {
  // The sample handshake of RFC 6455.
  EXPECT_EQ(websocket_accept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  const Reply r = command_watch_upgrade("dGhlIHNhbXBsZSBub25jZQ==");
  EXPECT_EQ(r.status, 101U);
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"connection", "Upgrade"},
      {"upgrade", "websocket"},
      {"sec-websocket-accept", "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="}};
  // Compares vectors, so the order of the headers is pinned along with their values.
  EXPECT_EQ(r.headers, headers);
  EXPECT_TRUE(r.body.empty());
  // An empty key still gets an accept value, in line with the dispatch table, where an empty key
  // is let through.
  EXPECT_EQ(websocket_accept(""), "Kfh9QIsMVZcl6xEPYxPHzW8SZ8w=");
}

// Looks for the presence of credentials, not their validity: any authorization value counts, and
// so does an empty x-auth. In the query the name token is matched in any case but needs an "=", so
// "token=" counts and "token" does not. The name is not percent-decoded here, so "%74oken=x" does
// not count.
TEST(CredentialsTest, RequestHasCredentials) {
  const std::vector<std::pair<RequestHead, bool>> cases = {
      {get("/x", {{"authorization", "anything"}}), true},
      {get("/x", {{"x-auth", ""}}), true},
      {get("/x?a=1&ToKeN=x"), true},
      {get("/x?token="), true},
      {get("/x?token"), false},
      {get("/x?tokens=x"), false},
      {get("/x?%74oken=x"), false},
      {get("/x"), false},
      {connect("e:1", {{"authorization", "Bearer t"}}), true},
  };
  for (const auto& [request, expected] : cases) {
    EXPECT_EQ(request_has_credentials(request), expected) << request.target();
  }
}

// Escapes work with either case of hex digit, and broken ones such as "%zz" or "%4" stay as
// written. In "%2b+%20" the result is a plus and two blanks: the decoded plus is not turned into a
// blank again. The byte FF is not valid UTF-8 and becomes the replacement character U+FFFD.
TEST(FormDecode, PlusSpacesPercentBytesAndInvalidUtf8) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a+b", "a b"},     {"%2B", "+"},           {"%2b+%20", "+  "},
      {"%zz%4", "%zz%4"}, {"%C3%A9", "\xC3\xA9"}, {"x%FFy", "x\xEF\xBF\xBDy"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(form_decode(in), want) << in;
}

// Names are decoded only to compare them with token, in any case. In "%74oken=x&a" the first name
// decodes to token and its pair goes, leaving "a". Unlike request_has_credentials, this catches
// encoded names. Empty pairs disappear, so "&&a=%C3%A9&" becomes "a=%C3%A9", and a query that held
// only a token becomes empty.
TEST(CredentialsTest, StripTokenQuery) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a=1&token=x&b=2", "a=1&b=2"},
      {"token=x", ""},
      {"%74oken=x&a", "a"},
      // Kept pairs are never decoded and re-encoded.
      {"q=a~b", "q=a~b"},
      {"TOKEN=1&Token=2&x=a+b", "x=a+b"},
      {"x=%2", "x=%2"},
      {"&&a=%C3%A9&", "a=%C3%A9"},
      {"a=%FF", "a=%FF"},
      {"q=%2f+x&token=t&r=a%26b", "q=%2f+x&r=a%26b"},
      {"a=1&to%6Ben=x&b==2", "a=1&b==2"},
      {"", ""},
  };
  for (const auto& [query, expected] : cases) {
    EXPECT_EQ(strip_token_query(query), expected) << query;
  }
}

}  // namespace
}  // namespace qor::ingress::pipeline
