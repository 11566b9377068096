// The pure parts of the agent side of the ingress: which configuration
// error wins, which paths belong to the agent API, how a managed request is
// parsed, the binding headers, the forwarding URI, path segments and trace
// ids.

#include "ingress/agent/access.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/http/message.hpp>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>

#include "ingress/agent/agent_api.hpp"
#include "ingress/agent/agent_response.hpp"
#include "ingress/agent/management.hpp"

namespace qor::ingress::agent {
namespace {

namespace http = boost::beast::http;
namespace target = agent_api::target;
using pipeline::RequestHead;

// Builds expected texts with AgentError's own display, so the tables compare the exact rendering
// while only the message is written out here. The configuration test also relies on that rendering
// beginning with `Invalid("` to choose its exact comparison.
std::string invalid_text(std::string message) {
  return AgentError(AgentErrorKind::Invalid, std::move(message)).display();
}

// ---- Configuration ----

constexpr const char* kTokenVar = "QOR_TEST_INGRESS_AGENT_TOKEN";
// The test unsets this variable itself, so a value inherited from the shell cannot turn the
// missing-token row into a success.
constexpr const char* kUnsetVar = "QOR_TEST_INGRESS_AGENT_TOKEN_UNSET";
// Forty bytes pass the client's 32-byte minimum, so rows using this token fail for the rule they
// name and not for its length.
const std::string kToken(40, 't');
// A key with its object but without outer braces, so that it can be spliced next to other keys.
// Formatting it with `{{{}}}` gives a whole document, since doubled braces print as one.
constexpr const char* kEmbedded =
    R"("embedded":{"redis_url":"redis://127.0.0.1:1","namespace":"n",)"
    R"("sandbox_network":{"sandbox_cidrs":["10.88.0.0/16"],"internal_cidrs":[],)"
    R"("public_egress":true,"egress_allow":[]}})";

// The text start-up would stop with, or "" when the API was built. The mode
// is chosen as the assembly chooses it: `embedded` present selects it (only
// its checks run here; connecting is the integration test's business).
std::string outcome(const std::string& text) {
  // A parse failure gets its own prefix, so its text never starts like an Invalid error and the
  // table checks it by substring.
  auto config = qor::agent::config::parse(text);
  if (!config) return "parse: " + config.error().display();
  if (config->embedded) {
    auto checked = AgentApi::check_embedded(*config);
    return checked ? "" : checked.error().display();
  }
  // The context is never run, so what make reports has to be settled before it returns. It is
  // declared before the built API and therefore outlives it.
  boost::asio::io_context io;
  auto built = AgentApi::make(io.get_executor(), std::move(*config));
  return built ? "" : built.error().display();
}

TEST(AgentApiConfigTest, TheFirstFailingRuleIsReported) {
  ::setenv(kTokenVar, kToken.c_str(), 1);
  ::unsetenv(kUnsetVar);
  // No file of this name is created, so opening it fails with errno 2, the "os error 2" the CA row
  // looks for.
  const std::string missing_ca = ::testing::TempDir() + "/no-such-ca.pem";
  const std::string token = fmt::format(R"("token_env":"{}")", kTokenVar);
  const std::string no_token = fmt::format(R"("token_env":"{}")", kUnsetVar);
  const std::string discovery =
      R"("discovery":{"redis_url":"redis://127.0.0.1:1","namespace":"n"})";
  struct Case {
    const char* label;
    std::string text;
    std::string expected;  // "" = built; a prefix for parse errors
  };
  // Many rows break two rules at once, and the expected text shows which check runs first.
  // `{"timeout_seconds":0}` also lacks an activator, yet the timeout is reported. The large
  // timeout, 18446744073709551615, is the greatest unsigned 64-bit value: it parses as a number
  // and is then refused by the range check.
  const std::vector<Case> cases = {
      {"empty object selects remote", "{}",
       invalid_text("independent Activator configuration required")},
      {"activator null is absent", R"({"activator":null})",
       invalid_text("independent Activator configuration required")},
      {"both modes select embedded", fmt::format(R"({{"activator":{{{}}},{}}})", token, kEmbedded),
       invalid_text("configure exactly one Activator mode")},
      {"timeout zero, remote", fmt::format(R"({{"timeout_seconds":0,"activator":{{{}}}}})", token),
       invalid_text("Agent timeout must be positive and representable")},
      {"timeout too large, remote",
       fmt::format(R"({{"timeout_seconds":18446744073709551615,"activator":{{{}}}}})", token),
       invalid_text("Agent timeout must be positive and representable")},
      {"timeout checked before the mode", R"({"timeout_seconds":0})",
       invalid_text("Agent timeout must be positive and representable")},
      {"timeout zero, embedded", fmt::format(R"({{"timeout_seconds":0,{}}})", kEmbedded),
       invalid_text("Agent timeout must be positive and representable")},
      {"embedded passes its checks", fmt::format("{{{}}}", kEmbedded), ""},
      {"unknown key inside activator", fmt::format(R"({{"activator":{{{},"url":"x"}}}})", token),
       "unknown field `url`"},
      {"unknown key before the timeout",
       fmt::format(R"({{"timeout_seconds":0,"activator":{{{},"url":"x"}},{}}})", token, kEmbedded),
       "unknown field `url`"},
      {"token_env missing", R"({"activator":{"urls":["http://127.0.0.1:9"]}})",
       "missing field `token_env`"},
      {"no addresses reach the client", fmt::format(R"({{"activator":{{{}}}}})", token),
       invalid_text("Activator addresses and positive timeout required")},
      {"token variable unset before the conflict",
       fmt::format(R"({{"activator":{{{},"urls":["http://127.0.0.1:9"],{}}}}})", no_token,
                   discovery),
       invalid_text("Activator token environment variable missing")},
      {"unreadable CA before the conflict",
       fmt::format(R"({{"activator":{{{},"urls":["http://127.0.0.1:9"],{},"ca_path":"{}"}}}})",
                   token, discovery, missing_ca),
       "os error 2"},
      {"urls and discovery conflict",
       fmt::format(R"({{"activator":{{{},"urls":["http://127.0.0.1:9"],{}}}}})", token, discovery),
       invalid_text("configure either activator.urls or discovery")},
      {"plain HTTP needs the permission",
       fmt::format(R"({{"activator":{{{},"urls":["http://127.0.0.1:9"]}}}})", token), "Invalid("},
      {"a plain-HTTP activator with the permission",
       fmt::format(R"({{"activator":{{{},"urls":["http://127.0.0.1:9"],"allow_plaintext":true}}}})",
                   token),
       ""},
  };
  for (const auto& c : cases) {
    const std::string got = outcome(c.text);
    // Three comparisons follow from the expected text: empty means built, a full Invalid display
    // must match exactly, and anything else has to occur somewhere in the result. The plain-HTTP
    // row expects `Invalid(` without the quote, so it takes the substring path and leaves the
    // wording open.
    if (c.expected.empty()) {
      EXPECT_EQ(got, "") << c.label;
    } else if (!c.expected.starts_with("Invalid(\"")) {
      EXPECT_NE(got.find(c.expected), std::string::npos) << c.label << ": " << got;
      // The CA row configures both urls and discovery as well. Finding no conflict message proves
      // that the unreadable file was reported ahead of it.
      EXPECT_EQ(got.find("configure either"), std::string::npos) << c.label << ": " << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.label;
    }
  }
  // A short token is the client's refusal.
  ::setenv(kTokenVar, "short", 1);
  // This is the configuration of the last table row, which was built with the 40-byte token. With
  // the variable now holding five bytes, the token length is the one difference that can cause the
  // refusal.
  EXPECT_EQ(
      outcome(fmt::format(
          R"({{"activator":{{{},"urls":["http://127.0.0.1:9"],"allow_plaintext":true}}}})", token)),
      invalid_text("service token must contain at least 32 bytes and no newlines"));
  ::unsetenv(kTokenVar);
}

// The start-up step from the file: reading, parsing, then the mode.
TEST(AgentApiConfigTest, LoadingReadsParsesAndChoosesTheMode) {
  ::setenv(kTokenVar, kToken.c_str(), 1);
  // Runs the loading coroutine to its end on a private context and returns the error text, or an
  // empty string on success. The null last argument means that no environment is supplied for the
  // embedded mode.
  auto load = [](const std::string& path) {
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, AgentApi::load(io.get_executor(), path, nullptr),
                                      boost::asio::use_future);
    // The context must run before the future is read. This thread is the one driving the
    // coroutine, so calling get first would block forever.
    io.run();
    auto built = done.get();
    return built ? std::string() : built.error().display();
  };
  // The temporary stream is destroyed at the end of its statement, which flushes and closes the
  // file before the path is handed to the loader.
  auto file = [](const std::string& name, const std::string& text) {
    const std::string path = ::testing::TempDir() + "/" + name;
    std::ofstream(path) << text;
    return path;
  };
  EXPECT_NE(load(::testing::TempDir() + "/no-such-agent.json").find("os error 2"),
            std::string::npos);
  // A repeated key is an error that names the key; neither of the two values silently wins.
  EXPECT_NE(load(file("agent-dup.json", R"({"timeout_seconds":1,"timeout_seconds":2})"))
                .find("timeout_seconds"),
            std::string::npos);
  // This configuration passes the embedded checks, so loading gets as far as needing the
  // environment and stops on the null one.
  EXPECT_EQ(load(file("agent-embedded.json", fmt::format("{{{}}}", kEmbedded))),
            std::string(kEmbeddedNeedsEnvironment));
  // The environment is null here too, but the mode conflict is what comes back, so the
  // configuration checks run before the environment is looked at.
  EXPECT_EQ(load(file("agent-both.json", fmt::format(R"({{"activator":{{"token_env":"{}"}},{}}})",
                                                     kTokenVar, kEmbedded))),
            invalid_text("configure exactly one Activator mode"));
  // The remote mode loads with the same null environment, which shows that the requirement belongs
  // to the embedded mode alone.
  EXPECT_EQ(
      load(file("agent-remote.json",
                fmt::format(R"({{"activator":{{"token_env":"{}","urls":["http://127.0.0.1:9"],)"
                            R"("allow_plaintext":true}}}})",
                            kTokenVar))),
      "");
  ::unsetenv(kTokenVar);
}

// The prefix must be followed by the end of the path or by a slash. "/api/agent/v2x" and
// "/api/agent/v20/x" share its bytes but continue the segment, so they do not match, and upper
// case does not match either.
TEST(AgentApiConfigTest, OnlyThePrefixAndPathsBelowItMatch) {
  const std::vector<std::pair<std::string_view, bool>> cases = {
      {"/api/agent/v2", true},           {"/api/agent/v2/", true},
      {"/api/agent/v2/templates", true}, {"/api/agent/v2x", false},
      {"/API/AGENT/V2", false},          {"/api/agent/v", false},
      {"/api/agent/v20/x", false},       {"", false},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(AgentApi::matches(path), expected) << path;
}

// ---- Managed request parsing ----

RequestHead head(http::verb method, std::string target_text,
                 std::vector<std::pair<std::string, std::string>> fields = {}) {
  RequestHead h;
  h.method(method);
  h.target(target_text);
  h.version(11);
  // insert appends, so a field listed twice stays in the head twice; set would replace the earlier
  // one.
  for (auto& [name, value] : fields) h.insert(name, value);
  return h;
}

// The expected text encodes three outcomes: "-" for a request that is not managed at all, "error:
// " for a managed request that is malformed, and otherwise the path and query to forward.
struct ParseCase {
  const char* label;
  RequestHead request;
  std::string expected;  // the forwarded path and query, or "error: " + message, or "-"
  // Left unset, this demands that the parsed request carries no port. Error and "-" rows never
  // reach that comparison.
  std::optional<std::uint16_t> port = std::nullopt;
};

TEST(AccessRequestTest, ParsesTheFormTargetPortAndForwardedQuery) {
  const auto get = http::verb::get;
  const std::pair<std::string, std::string> ws{"upgrade", "websocket"};
  const std::string t = "target=urn:qor:template:coder:1";
  const std::string b = "target=urn:qor:binding:coder:1:b1";
  // Parsing strips the "/agent/http" or "/agent/ws" prefix and drops target and port from the
  // query. "/agent/http/a/b?x=1&target=..." becomes "/a/b?x=1", and a query left empty loses its
  // question mark. Port values are decoded before they are read: "%20%20" is blank and counts as
  // absent, "%2B80" is "+80" and gives 80, while 0 and 65536 fall outside 1 to 65535.
  const std::vector<ParseCase> cases = {
      {"bare HTTP form", head(get, "/agent/http?" + t), "/"},
      {"path and other parameter kept", head(get, "/agent/http/a/b?x=1&" + t), "/a/b?x=1"},
      {"only target and port", head(get, "/agent/http/p?" + t + "&port=8080"), "/p", 8080},
      {"other bytes exactly as written", head(get, "/agent/http/p?q=a~b%2f+c&" + b + "&z"),
       "/p?q=a~b%2f+c&z"},
      {"empty port counts as absent", head(get, "/agent/http?" + t + "&port=%20%20"), "/"},
      {"plus sign accepted", head(get, "/agent/http?" + t + "&port=%2B80"), "/", 80},
      {"escaped name counts", head(get, "/agent/http?tar%67et=urn:qor:template:coder:1"), "/"},
      {"prefix continued is not managed", head(get, "/agent/httpx?" + t), "-"},
      {"other path is not managed", head(get, "/agents/http?" + t), "-"},
      {"WebSocket form", head(get, "/agent/ws/chat?" + b, {ws}), "/chat"},
      {"other upgrade token on the HTTP form", head(get, "/agent/http?" + t, {{"upgrade", "h2c"}}),
       "/"},
      {"port 0", head(get, "/agent/http?" + t + "&port=0"), "error: invalid port"},
      {"port -1", head(get, "/agent/http?" + t + "&port=-1"), "error: invalid port"},
      {"port 65536", head(get, "/agent/http?" + t + "&port=65536"), "error: invalid port"},
      {"port 8a", head(get, "/agent/http?" + t + "&port=8a"), "error: invalid port"},
      {"target twice, equal", head(get, "/agent/http?" + t + "&" + t),
       "error: duplicate target or port parameter"},
      {"port twice", head(get, "/agent/http?" + t + "&port=1&port=1"),
       "error: duplicate target or port parameter"},
      {"instance parameter", head(get, "/agent/http?instance=e1&" + t),
       "error: managed access requires a template or binding target"},
      {"instance target", head(get, "/agent/http?target=urn:qor:instance:e1"),
       "error: managed access requires a template or binding target"},
      {"no target", head(get, "/agent/http?x=1"), "error: managed target required"},
      {"WebSocket upgrade on the HTTP form", head(get, "/agent/http?" + t, {ws}),
       "error: HTTP/WS route does not match the request"},
      {"WebSocket form without upgrade", head(get, "/agent/ws?" + t),
       "error: HTTP/WS route does not match the request"},
      {"WebSocket form with POST", head(http::verb::post, "/agent/ws?" + t, {ws}),
       "error: HTTP/WS route does not match the request"},
  };
  for (const auto& c : cases) {
    auto parsed = AccessRequest::parse(c.request);
    // The outer optional answers whether the path is a managed one, the inner result whether the
    // request is well formed. They are checked in that order because the inner one does not exist
    // for an unmanaged path.
    if (c.expected == "-") {
      EXPECT_FALSE(parsed.has_value()) << c.label;
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << c.label;
    if (c.expected.starts_with("error: ")) {
      ASSERT_FALSE(parsed->has_value()) << c.label;
      // The first seven characters are the "error: " marker; the rest is the bare message,
      // compared together with the Invalid kind.
      EXPECT_EQ(parsed->error(), AgentError(AgentErrorKind::Invalid, c.expected.substr(7)))
          << c.label;
      continue;
    }
    ASSERT_TRUE(parsed->has_value()) << c.label << ": " << parsed->error();
    EXPECT_EQ((*parsed)->path_and_query, c.expected) << c.label;
    EXPECT_EQ((*parsed)->port, c.port) << c.label;
  }
  // A bad URN is refused with the URN parser's own message.
  auto bad = AccessRequest::parse(head(get, "/agent/http?target=urn:qor:nothing"));
  ASSERT_TRUE(bad && !*bad);
  EXPECT_EQ(bad->error().kind(), AgentErrorKind::Invalid);
  // The expected message comes from the URN parser itself, so this checks that it is passed on
  // unchanged without repeating its wording here.
  EXPECT_EQ(bad->error().message(), target::parse_target("urn:qor:nothing").error());
  // The target itself is decoded.
  auto binding = AccessRequest::parse(
      head(get, "/agent/ws?target=urn%3Aqor%3Abinding%3Ac%3A1%3Ab9", {{"Upgrade", "WebSocket"}}));
  ASSERT_TRUE(binding && *binding);
  // The header was sent as "Upgrade: WebSocket", so neither the field name nor the token is
  // matched by case.
  EXPECT_TRUE((*binding)->websocket);
  EXPECT_EQ((*binding)->target, target::Target(target::BindingTarget{"c", "1", "b9"}));
}

TEST(BindingNoticeTest, CarriesTheBindingAndReplacesEarlierHeaders) {
  auto notice = BindingNotice::make(qor::agent::Scope{"tenant-a", "co der", "1", "b-1"});
  ASSERT_TRUE(notice) << notice.error();
  EXPECT_EQ(notice->binding_id(), "b-1");
  pipeline::Reply reply = pipeline::plain(502, "x");
  // The forged header differs in case from the real one, so an exact comparison of names would
  // leave it in place.
  reply.headers.emplace_back("X-Qor-Binding-Id", "forged");
  notice->apply(reply);
  // A second application must change nothing. The count below ignores case, so a surviving forged
  // header or a doubled one would make it exceed one.
  notice->apply(reply);
  std::size_t ids = 0;
  for (const auto& [name, value] : reply.headers) {
    if (pipeline::ascii_iequals(name, kBindingIdHeader)) ++ids;
  }
  EXPECT_EQ(ids, 1U);
  EXPECT_EQ(reply.header("x-qor-binding-id"), "b-1");
  // The space in "co der" is escaped as %20 inside the URN, and the tenant of the scope does not
  // appear in it.
  EXPECT_EQ(reply.header("x-qor-binding-urn"), "urn:qor:binding:co%20der:1:b-1");
  auto control = BindingNotice::make(qor::agent::Scope{"t", "c", "1", "b\x01"});
  ASSERT_FALSE(control);
  EXPECT_EQ(control.error(),
            AgentError(AgentErrorKind::Invalid, "AgentBinding ID is not a valid response header"));
}

TEST(ServiceSelectionTest, ForwardingUriAndWebSocketPort) {
  ServiceSelection s;
  s.environment_id = "qor-abc";
  s.port = 8080;
  // The URI is the environment id, the port and the client's path and query joined in that order;
  // the query passes through untouched.
  EXPECT_EQ(s.forwarding_uri("/a/b?x=1").value(), "/qor-abc/8080/a/b?x=1");
  EXPECT_EQ(s.forwarding_uri("/").value(), "/qor-abc/8080/");
  s.environment_id = "bad id";
  // An id with a space cannot form a valid path. The error is Unavailable and not Invalid,
  // although the path given is the same "/" that worked above.
  EXPECT_EQ(s.forwarding_uri("/").error(),
            AgentError(AgentErrorKind::Unavailable, "invalid resolved forwarding path"));
  // The websocket flag is still at its default here, so the port is refused although one is set;
  // turning the flag on is enough to get 8080.
  EXPECT_EQ(s.websocket_port().error(),
            AgentError(AgentErrorKind::Invalid, "selected service is not WebSocket"));
  s.websocket = true;
  EXPECT_EQ(s.websocket_port().value(), 8080);
}

// ---- Management helpers ----

TEST(ManagementTest, PathSegmentsAreDecodedAndChecked) {
  // The checks apply to the decoded bytes. "%2F" yields a slash inside one segment and a trailing
  // space is kept, while "%C2%85" is valid UTF-8 but decodes to the control character U+0085 and
  // is refused, as is "%7F".
  const std::vector<std::pair<std::string_view, std::string>> cases = {
      {"coder", "coder"},
      {"a%2Fb", "a/b"},
      {"with%20space%20", "with space "},
      {"caf%C3%A9", "café"},
      {"%FF", "error: invalid UTF-8 path identifier"},
      {"", "error: invalid path identifier"},
      {"b%01", "error: invalid path identifier"},
      {"b%C2%85", "error: invalid path identifier"},
      {"%7F", "error: invalid path identifier"},
  };
  for (const auto& [raw, expected] : cases) {
    auto got = segment(raw);
    if (expected.starts_with("error: ")) {
      EXPECT_EQ(got.error(), AgentError(AgentErrorKind::Invalid, expected.substr(7))) << raw;
    } else {
      EXPECT_EQ(got.value(), expected) << raw;
    }
  }
  // The limit is inclusive: 512 bytes pass and 513 do not.
  EXPECT_TRUE(segment(std::string(512, 'a')));
  EXPECT_FALSE(segment(std::string(513, 'a')));
}

TEST(ManagementTest, TraceIdsAreKeptOrMadeOrRefused) {
  // A header that is present but unusable is an error and is never replaced by a fresh id; blank
  // and empty values count as present. Inner spaces are allowed, but tabs and bytes outside ASCII
  // are not.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"trace-1", true},
      {"inner space", true},
      {std::string(512, 'x'), true},
      {std::string(513, 'x'), false},
      {"   ", false},
      {"", false},
      {"a\tb", false},
      {"caf\xC3\xA9", false},
  };
  for (const auto& [value, ok] : cases) {
    auto got = trace_id(head(http::verb::get, "/", {{"x-trace-id", value}}));
    EXPECT_EQ(got.has_value(), ok) << value;
    if (ok) {
      EXPECT_EQ(*got, value);
    } else {
      EXPECT_EQ(got.error(), AgentError(AgentErrorKind::Invalid, "invalid X-Trace-Id"));
    }
  }
  auto fresh = trace_id(head(http::verb::get, "/"));
  ASSERT_TRUE(fresh);
  // Without the header an id is made, 36 characters long like a UUID in text form, and a second
  // call gives a different one.
  EXPECT_EQ(fresh->size(), 36U);
  EXPECT_NE(*fresh, trace_id(head(http::verb::get, "/")).value());
}

TEST(ManagementTest, ErrorAnswersCarryCodeKindAndDisplay) {
  auto answer = agent_response::error_response(AgentError::not_found(), std::string("t-1"));
  EXPECT_EQ(answer.status, 404U);
  EXPECT_EQ(answer.header("content-type"), "application/json");
  EXPECT_EQ(answer.header("x-trace-id"), "t-1");
  // A not-found error has no message inside its error object, unlike the kinds tested below.
  EXPECT_EQ(answer.body, R"({"code":404,"error":{"kind":"not_found"},"message":"NotFound"})");
  // Three kinds share status 503, so the status alone does not tell them apart.
  const std::vector<std::pair<AgentErrorKind, unsigned>> statuses = {
      {AgentErrorKind::Invalid, 400},     {AgentErrorKind::Unsupported, 501},
      {AgentErrorKind::NotReady, 503},    {AgentErrorKind::Conflict, 409},
      {AgentErrorKind::Unavailable, 503}, {AgentErrorKind::OutcomeUnknown, 503},
  };
  for (const auto& [kind, status] : statuses) {
    // The quotes in the message would break the body if it were not escaped as JSON. The missing
    // trace id has to leave the header out altogether.
    auto reply = agent_response::error_response(AgentError(kind, "m \"q\""), std::nullopt);
    EXPECT_EQ(reply.status, status);
    EXPECT_FALSE(reply.header("x-trace-id"));
    auto body = nlohmann::json::parse(reply.body);
    EXPECT_EQ(body["code"], status);
    EXPECT_EQ(body["error"]["message"], "m \"q\"");
    // The top-level message is the display text, while error.message above holds the raw one.
    EXPECT_EQ(body["message"], AgentError(kind, "m \"q\"").display());
  }
}

}  // namespace
}  // namespace qor::ingress::agent
