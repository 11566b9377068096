// Which grant map a user name consults, and the session target a granted
// login fixes.

#include "ingress/ssh/auth.hpp"

#include <regex>

#include "tests/ingress/ssh/ssh_fixture.hpp"

namespace qor::ingress::ssh::testing {
namespace {

// Checks the path from a login's user name to its session target in two halves. The first test
// passes a user name and a public key to `credential`, which looks the key up in one of two grant
// maps and yields a tenant or a refusal. The second passes parsed routes to `SessionTarget::make`
// and reads back the instance or binding form it fixes. `SetUp` builds fresh keys and both maps
// for each test, and only the first test reads them.
class SshAuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    inline_key = make_key(scratch, "inline");
    agent_key = make_key(scratch, "agent");
    both_key = make_key(scratch, "both");
    // `both_key` is granted in both maps under different tenants, so the tenant that comes back
    // shows which map was consulted: tenant-x for this one, tenant-y for the agent one.
    settings.inline_grants =
        *Grants::load({{inline_key.public_line, "tenant-i"}, {both_key.public_line, "tenant-x"}});
    settings.agent_grants =
        *Grants::load({{agent_key.public_line, "tenant-g"}, {both_key.public_line, "tenant-y"}});
  }
  static Key key_of(const KeyPair& pair) { return *Key::parse_public_line(pair.public_line); }

  // Declared first, so it is constructed before the key pairs and destroyed after them; `make_key`
  // needs it for each pair.
  Scratch scratch;
  KeyPair inline_key, agent_key, both_key;
  Settings settings;
};

TEST_F(SshAuthTest, TheUserNameFormChoosesTheGrantMap) {
  const std::string instance = "vq:instance:env-1";
  const std::string target = "qor:target:urn%3Aqor%3Atemplate%3Atpl%3Av1";
  struct Case {
    const char* name;
    std::string user;
    const KeyPair* key;
    std::optional<std::string> tenant;  // nothing: refused
  };
  // The crossed rows pair a granted key with the other form's name, so a fallback from one map to
  // the other would show up as a tenant. The unknown-option row differs from the first row only by
  // its suffix.
  const std::vector<Case> cases = {
      {"inline key, instance form", instance, &inline_key, "tenant-i"},
      {"inline key, target form", target, &inline_key, std::nullopt},
      {"agent key, target form", target, &agent_key, "tenant-g"},
      {"agent key, instance form", instance, &agent_key, std::nullopt},
      {"key in both lists, instance form", instance, &both_key, "tenant-x"},
      {"key in both lists, target form", target, &both_key, "tenant-y"},
      {"one part only", "env-1", &inline_key, std::nullopt},
      {"unknown option", instance + ":colour=red", &inline_key, std::nullopt},
      {"overlong user name", "qor:target:" + std::string(5000, 'a'), &agent_key, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto granted = credential(settings, c.user, key_of(*c.key));
    // Must stay an assertion: once both sides agree, a grant implies an expected tenant, which
    // makes the dereference of `c.tenant` below valid.
    ASSERT_EQ(granted.has_value(), c.tenant.has_value());
    if (granted) {
      EXPECT_EQ(granted->second, *c.tenant);
    }
  }
}

TEST_F(SshAuthTest, SessionTargetsCarryPortTraceAndScope) {
  // Version 4 form: the third group starts with 4 and the fourth with 8, 9, a or b.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  {
    auto route = parse_route("vq:instance:env-1");
    ASSERT_TRUE(route.has_value());
    auto made = SessionTarget::make(*route, "tenant-a");
    ASSERT_TRUE(made.has_value());
    const auto& t = std::get<InstanceTarget>(made->form);
    EXPECT_EQ(t.instance_id, "env-1");
    EXPECT_EQ(t.tenant, "tenant-a");
    EXPECT_EQ(t.port, 22);
    EXPECT_TRUE(std::regex_match(t.session_id, uuid)) << t.session_id;
  }
  {
    auto made = SessionTarget::make(*parse_route("vq:instance:env-1:port=2222:trace=abc"), "t");
    ASSERT_TRUE(made.has_value());
    const auto& t = std::get<InstanceTarget>(made->form);
    EXPECT_EQ(t.port, 2222);
    // The trace option takes the place of the generated id.
    EXPECT_EQ(made->session_id(), "abc");
  }
  {
    auto made = SessionTarget::make(
        *parse_route("qor:target:urn%3Aqor%3Abinding%3Atpl%3Av1%3Ab-7:port=8022"), "tenant-a");
    ASSERT_TRUE(made.has_value());
    const auto& t = std::get<BindingSessionTarget>(made->form);
    EXPECT_EQ(t.scope.tenant, "tenant-a");
    EXPECT_EQ(t.scope.template_name, "tpl");
    EXPECT_EQ(t.scope.version, "v1");
    EXPECT_EQ(t.scope.binding_id, "b-7");
    EXPECT_EQ(t.port, std::optional<std::uint16_t>(8022));
  }
  {
    auto made =
        SessionTarget::make(*parse_route("qor:target:urn%3Aqor%3Atemplate%3Atpl%3Av1"), "t");
    ASSERT_TRUE(made.has_value());
    const auto& t = std::get<BindingSessionTarget>(made->form);
    // A template route names no binding, so an id is generated, unlike b-7 above.
    EXPECT_TRUE(std::regex_match(t.scope.binding_id, uuid));
    // Without a port option a binding target leaves the port empty, where an instance target falls
    // back to 22.
    EXPECT_FALSE(t.port.has_value());
  }
  {
    // An instance named through the target form is not a managed target.
    auto route = parse_route("qor:target:urn%3Aqor%3Ainstance%3Aenv-1");
    ASSERT_TRUE(route.has_value());
    // The route itself parses as a target, so the refusal below comes from `make`.
    EXPECT_EQ(route->kind, Route::Kind::Target);
    auto made = SessionTarget::make(*route, "t");
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().display(),
              "invalid SSH configuration or target: Invalid(\"managed access requires a template "
              "or binding target\")");
  }
}

}  // namespace
}  // namespace qor::ingress::ssh::testing
