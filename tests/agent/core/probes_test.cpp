/*
 * Checks how a readiness probe is read from JSON, validated, resolved to its action and written
 * back. Reading and validation are separate stages: read_probe judges shape, types and field
 * names, while validate judges ranges, contents and the number of actions, so a document can pass
 * the first and fail the second. Output is compared byte for byte in two forms, direct text and a
 * JSON tree, and the tree form must read back to an equal probe. The tests share no state beyond
 * small builders and the expected messages.
 */
#include "agent/core/probes.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qor::agent::probes {
namespace {

ReadinessProbe http(std::string path, std::uint16_t port = 8080) {
  ReadinessProbe p;
  p.http_get = HttpGetProbe{port, std::move(path)};
  return p;
}

ReadinessProbe exec(std::vector<std::string> argv) {
  ReadinessProbe p;
  p.exec = ExecProbe{std::move(argv)};
  return p;
}

constexpr std::string_view kHttp = "HTTP readiness probe requires a port and an origin-form path";
constexpr std::string_view kExec =
    "exec readiness probe requires a bounded nonempty argv without NUL";
constexpr std::string_view kTiming = "readiness probe timing is out of range";
constexpr std::string_view kOne = "readiness probe requires exactly one action";

// Success becomes an empty string, so a table row can hold "" for a valid probe and the exact
// error text for a refused one.
std::string message(const ReadinessProbe& p) {
  auto c = p.validate();
  return c ? std::string() : c.error();
}

TEST(AgentProbes, EmptyObjectHasDefaultTimingAndNoAction) {
  // An object without an action is still readable and gets the default timing. The missing action
  // shows up only in validate and action, which must give the same message.
  auto p = read_probe("{}");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->initial_delay_seconds, 0u);
  EXPECT_EQ(p->period_seconds, 2u);
  EXPECT_EQ(p->timeout_seconds, 1u);
  EXPECT_EQ(message(*p), kOne);
  EXPECT_EQ(p->action().error(), kOne);
}

TEST(AgentProbes, ValidationTable) {
  ReadinessProbe tcp;
  tcp.tcp_socket = TcpSocketProbe{0};
  // Breaks two rules at once, a zero period and no action. The table expects the timing message,
  // so timing has to be checked before actions are counted.
  ReadinessProbe no_action_bad_timing;
  no_action_bad_timing.period_seconds = 0;
  // Both actions are valid alone, so only the rule of exactly one action can refuse this probe.
  ReadinessProbe two = http("/");
  two.exec = ExecProbe{{"true"}};
  auto timed = [](std::uint64_t d, std::uint64_t p, std::uint64_t t) {
    ReadinessProbe r = http("/");
    r.initial_delay_seconds = d;
    r.period_seconds = p;
    r.timeout_seconds = t;
    return r;
  };
  std::vector<std::string> argv256(256, "a");
  std::vector<std::string> argv257(257, "a");
  struct Case {
    ReadinessProbe probe;
    std::string_view message;
  };
  // Limits are tested in pairs, the last accepted value beside the first refused one. A path of
  // "/" plus 2047 letters is 2048 bytes and passes; one more letter fails. For argv the bytes of
  // all arguments are summed: one argument of 16384 passes, while 16383 + 2 = 16385 fails. Only
  // the first argument must be nonempty.
  const Case cases[] = {
      {no_action_bad_timing, kTiming},
      {two, kOne},
      {timed(86400, 1, 1), ""},
      {timed(86401, 2, 1), kTiming},
      {timed(0, 86400, 3600), ""},
      {timed(0, 86401, 1), kTiming},
      {timed(0, 2, 0), kTiming},
      {timed(0, 2, 3601), kTiming},
      {http("/"), ""},
      {http("//x"), kHttp},
      {http("/a//b"), ""},
      {http("a"), kHttp},
      {http(""), kHttp},
      {http("/" + std::string(2047, 'a')), ""},
      {http("/" + std::string(2048, 'a')), kHttp},
      {http("/a b"), kHttp},
      {http("/a\tb"), kHttp},
      {http("/a\x7f"), kHttp},
      {http("/caf\u00e9?q=1#f%20"), ""},
      {http("/", 0), kHttp},
      {tcp, "readiness probe port must be positive"},
      {exec({}), kExec},
      {exec(argv256), ""},
      {exec(argv257), kExec},
      {exec({"", "x"}), kExec},
      {exec({"x", ""}), ""},
      {exec({"x", std::string("a\0b", 3)}), kExec},
      {exec({std::string(16384, 'a')}), ""},
      {exec({std::string(16383, 'a'), "ab"}), kExec},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(message(cases[i].probe), cases[i].message) << "case " << i;
  }
}

TEST(AgentProbes, NullActionBesideAValidOne) {
  // A null action counts as absent, so exec is the single action here and the probe validates.
  auto p = read_probe(R"({"http_get":null,"exec":{"command":["check"]}})");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->validate());
  auto action = p->action();
  ASSERT_TRUE(action);
  ASSERT_TRUE(std::holds_alternative<ExecAction>(*action));
  EXPECT_EQ(*std::get<ExecAction>(*action).command, std::vector<std::string>{"check"});
}

TEST(AgentProbes, WritersTextAndTree) {
  auto p = read_probe(R"({"http_get":{"port":8080}})");
  ASSERT_TRUE(p);
  // The text writer keeps a fixed field order with port before path, while the tree sorts its
  // keys, so the two expected strings differ only in order. Actions that are not set are left out
  // of both.
  EXPECT_EQ(
      to_text(*p),
      R"({"http_get":{"port":8080,"path":"/"},"initial_delay_seconds":0,"period_seconds":2,"timeout_seconds":1})");
  EXPECT_EQ(
      to_value(*p).dump(),
      R"({"http_get":{"path":"/","port":8080},"initial_delay_seconds":0,"period_seconds":2,"timeout_seconds":1})");
  ReadinessProbe tcp;
  tcp.tcp_socket = TcpSocketProbe{22};
  const auto text = to_value(tcp).dump();
  EXPECT_EQ(
      text,
      R"({"initial_delay_seconds":0,"period_seconds":2,"tcp_socket":{"port":22},"timeout_seconds":1})");
  EXPECT_EQ(read_probe(text).value(), tcp);
  EXPECT_EQ(probe_from_value(to_value(tcp)).value(), tcp);
  auto e = exec({"a", "b"});
  EXPECT_EQ(
      to_text(e),
      R"({"exec":{"command":["a","b"]},"initial_delay_seconds":0,"period_seconds":2,"timeout_seconds":1})");
  // Defaults filled in by the reader compare like given values.
  EXPECT_EQ(
      read_probe(R"({"http_get":{"port":1}})").value(),
      read_probe(
          R"({"http_get":{"port":1,"path":"/"},"initial_delay_seconds":0,"period_seconds":2,"timeout_seconds":1})")
          .value());
}

TEST(AgentProbes, ReaderStrictness) {
  struct Case {
    std::string_view text;
    bool ok;
  };
  // An empty command is accepted here because its length is a matter for validate. A JSON array
  // fills the fields by position and may stop early if the rest have defaults: [80] leaves the
  // path to its default, but [] lacks the port. The seven-element array has one more value than
  // the probe has fields.
  const Case cases[] = {
      {R"({"http_get":{"port":65536}})", false},
      {R"({"http_get":{"port":65535}})", true},
      {R"({"http_get":{"path":"/"}})", false},
      {R"({"http_get":{"port":1,"host":"x"}})", false},
      {R"({"http_get":{"port":1,"path":null}})", false},
      {R"({"tcp_socket":{}})", false},
      {R"({"exec":{}})", false},
      {R"({"exec":{"command":[]}})", true},
      {R"({"exec":{"command":[1]}})", false},
      {R"({"period_seconds":null})", false},
      {R"({"period_seconds":-1})", false},
      {R"({"period_seconds":1.5})", false},
      {R"({"grpc":{}})", false},
      {R"({"http_get":null,"http_get":{"port":1}})", false},
      {R"([null,{"port":22}])", true},
      {R"({"http_get":[]})", false},
      {R"({"http_get":[80]})", true},
      {R"({"http_get":[80,"/x","extra"]})", false},
      {R"({"tcp_socket":[]})", false},
      {R"([null,null,null,0,2,1,7])", false},
      {R"("probe")", false},
  };
  for (const auto& c : cases) {
    auto got = read_probe(c.text);
    EXPECT_EQ(got.has_value(), c.ok) << c.text << (got ? "" : ": " + got.error().display());
  }
  auto tcp = read_probe(R"([null,{"port":22}])").value();
  ASSERT_TRUE(tcp.tcp_socket);
  EXPECT_EQ(tcp.tcp_socket->port, 22);
  EXPECT_EQ(tcp.period_seconds, 2u);
  auto empty_http = read_probe(R"({"http_get":[]})");
  EXPECT_NE(empty_http.error().message().find("struct HttpGetProbe with 2 elements"),
            std::string::npos);
  auto empty_tcp = read_probe(R"({"tcp_socket":[]})");
  EXPECT_NE(empty_tcp.error().message().find("struct TcpSocketProbe with 1 element"),
            std::string::npos);
  // The text reader points at the fault; the tree reader counts the array instead.
  auto text_extra = read_probe(R"({"http_get":[80,"/x","extra"]})");
  EXPECT_GT(text_extra.error().line(), 0u);
  auto tree_extra = probe_from_value(nlohmann::json::parse(R"({"http_get":[80,"/x","extra"]})"));
  ASSERT_FALSE(tree_extra);
  EXPECT_EQ(tree_extra.error().line(), 0u);
  EXPECT_NE(tree_extra.error().message().find("invalid length"), std::string::npos);
}

}  // namespace
}  // namespace qor::agent::probes
