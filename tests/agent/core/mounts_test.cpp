/*
 * Tests the path from a mount template with ${name} placeholders to a concrete mount, along with
 * the limits on lists, parameters and JSON. Templates and parameters are each validated on their
 * own, and rendering then checks the substituted path again, because two valid parts can make an
 * invalid whole. The tables compare exact messages, and rows with two mistakes show which check
 * runs first.
 */
#include "agent/core/mounts.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qor::agent::mounts {
namespace {

// Several path rules share this sentence: empty components, . and .., backslashes, control
// characters, and the characters $ and { that could start an expansion.
constexpr std::string_view kTraversal =
    "mount paths require nonempty components without traversal or expansion";

// Turns success into an empty string, so a table can list valid rows with "" beside the error
// texts.
std::string check(const Check& c) { return c ? std::string() : c.error(); }

// Sets create_if_missing to false. Tests that need true build the Mount themselves or set it
// afterwards.
Mount make_bind(std::string host, std::string target, std::vector<std::string> options = {}) {
  return Mount{MountType::Bind, std::move(host), std::move(target), std::move(options), false};
}

TEST(AgentMounts, AbsolutePathTable) {
  struct Case {
    std::string path;
    std::string_view message;
  };
  // The length limit is 4096 bytes with the leading slash: 1 + 4095 passes and 1 + 4096 fails.
  // Doubled and trailing slashes fail because they make an empty component, as does / alone. Only
  // a whole component equal to . or .. is refused, so ..d is an ordinary name.
  const Case cases[] = {
      {"/a", ""},
      {"/" + std::string(4095, 'a'), ""},
      {"/" + std::string(4096, 'a'), "mount path too long"},
      {"/", kTraversal},
      {"", "mount path must be absolute"},
      {"a/b", "mount path must be absolute"},
      {"//a", kTraversal},
      {"/a/", kTraversal},
      {"/a/../b", kTraversal},
      {"/a/./b", kTraversal},
      {"/a\\b", kTraversal},
      {"/a/b.c/..d", ""},
      {"/caf\u00e9", ""},
      {"/a\u0085", kTraversal},
      {"/a$b", kTraversal},
      {"/a{b", kTraversal},
  };
  for (const auto& c : cases) EXPECT_EQ(check(absolute_path(c.path)), c.message) << c.path;
}

TEST(AgentMounts, OptionsTable) {
  struct Case {
    Mount mount;
    std::string_view message;
  };
  // The target path is checked before the options: the row with target t and option bogus reports
  // the path. Option names are case-sensitive, and their order does not matter.
  const Case cases[] = {
      {make_bind("/h", "/t", {"ro", "nodev"}), ""},
      {make_bind("/h", "/t", {}), ""},
      {make_bind("/h", "/t", {"RO"}), "unsupported or duplicate Agent mount option"},
      {make_bind("/h", "/t", {"ro", "ro"}), "unsupported or duplicate Agent mount option"},
      {make_bind("/h", "/t", {"ro", "rw"}), "mount cannot be both read-only and read-write"},
      {make_bind("/h", "t", {"bogus"}), "mount path must be absolute"},
      {make_bind("/h", "/t", {"nosuid", "noexec", "rw", "nodev"}), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.mount.validate_options()), c.message);
}

TEST(AgentMounts, TemplateHostPathTable) {
  struct Case {
    std::string_view host;
    std::string_view message;
  };
  // At least one fixed component has to come before the first placeholder, so parameters cannot
  // choose the root: /srv/${a} passes and /${a} fails. A placeholder may be part of a component,
  // as in x${a}y. Names cannot contain dots or another placeholder, and a $ or brace outside a
  // placeholder is refused.
  const Case cases[] = {
      {"/srv/${a}", ""},
      {"/srv/x${a}y/${b}", ""},
      {"/${a}", "mount path must be absolute"},
      {"${a}", "mount requires a fixed absolute root"},
      {"srv${a}", "mount requires a fixed absolute root"},
      {"/srv/../x/${a}", kTraversal},
      {"/srv/${a", "unterminated mount placeholder"},
      {"/srv/${}", "invalid mount parameter name"},
      {"/srv/${a.b}", "invalid mount parameter name"},
      {"/srv/${a${b}}", "invalid mount parameter name"},
      {"/srv/$a", "invalid mount placeholder"},
      {"/srv/{a}", "invalid mount placeholder"},
      {"/srv/${a}}", "invalid mount placeholder"},
      {"/srv/plain", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check(make_bind(std::string(c.host), "/t").validate_template()), c.message) << c.host;
  }
  // The limit also holds for a template without placeholders, here at 4097 bytes.
  EXPECT_EQ(check(make_bind("/" + std::string(4096, 'a'), "/t").validate_template()),
            "mount path too long");
}

TEST(AgentMounts, ListAndParameterLimits) {
  std::vector<Mount> mounts;
  // The targets have to differ, or the duplicate rule would fail before the count is tested. The
  // shared host path is allowed.
  for (int i = 0; i < 32; ++i) mounts.push_back(make_bind("/h", "/t" + std::to_string(i)));
  EXPECT_TRUE(validate_mounts(mounts));
  mounts.push_back(make_bind("/h", "/t32"));
  EXPECT_EQ(check(validate_mounts(mounts)), "at most 32 Agent mounts are allowed");
  EXPECT_TRUE(validate_mounts({}));
  EXPECT_EQ(check(validate_mounts({make_bind("/h", "/data"), make_bind("/h", "/data")})),
            "duplicate mount target");
  // Targets are compared whole, so a common prefix such as /data does not count as a duplicate.
  EXPECT_TRUE(validate_mounts({make_bind("/h", "/data"), make_bind("/h", "/data2")}));
  // An invalid mount reports its own error, also when it duplicates a target.
  EXPECT_EQ(check(validate_mounts({make_bind("/h", "/data"), make_bind("/h", "/data", {"x"})})),
            "unsupported or duplicate Agent mount option");

  Parameters params;
  // Names p0 to p63 fill the limit of 64, and p64 below is the 65th.
  for (int i = 0; i < 64; ++i) params["p" + std::to_string(i)] = "v";
  EXPECT_TRUE(validate_parameters(params));
  params["p64"] = "v";
  EXPECT_EQ(check(validate_parameters(params)), "at most 64 binding parameters are allowed");
  EXPECT_TRUE(validate_parameters({}));
  EXPECT_TRUE(validate_parameters({{std::string(64, 'a'), "v"}}));
  EXPECT_EQ(check(validate_parameters({{std::string(65, 'a'), "v"}})),
            "invalid binding parameter name");
  EXPECT_EQ(check(validate_parameters({{"", "v"}})), "invalid binding parameter name");
  EXPECT_EQ(check(validate_parameters({{"a-b", "v"}})), "invalid binding parameter name");
  // Values are relative paths under the component rules: no .., and no slash at either end, since
  // that would leave an empty component. Inner slashes, spaces and non-ASCII letters are allowed.
  EXPECT_EQ(check(validate_parameters({{"a", ".."}})), kTraversal);
  EXPECT_EQ(check(validate_parameters({{"a", "/x"}})), kTraversal);
  EXPECT_EQ(check(validate_parameters({{"a", "x/"}})), kTraversal);
  EXPECT_TRUE(validate_parameters({{"a", "my dir/caf\u00e9"}}));
}

TEST(AgentMounts, RenderingFromBindingParameters) {
  const Mount m{
      MountType::Bind, "/srv/agents/${workspace}/data", "/workspace", {"rw", "nodev"}, true};
  EXPECT_TRUE(m.validate_template());
  // One parameter may bring in several components: ws1/cache turns the template into
  // /srv/agents/ws1/cache/data. The target, the options and the create flag are carried over
  // unchanged.
  auto rendered = m.render_validated({{"workspace", "ws1/cache"}});
  ASSERT_TRUE(rendered);
  EXPECT_EQ(rendered->host_path, "/srv/agents/ws1/cache/data");
  EXPECT_EQ(rendered->target, "/workspace");
  EXPECT_EQ(rendered->options, (std::vector<std::string>{"rw", "nodev"}));
  EXPECT_TRUE(rendered->create_if_missing);
  EXPECT_EQ(m.render_validated({}).error(), "missing mount parameter: workspace");
  // Parameter names are case-sensitive, so Workspace does not satisfy workspace.
  EXPECT_EQ(m.render_validated({{"Workspace", "x"}}).error(), "missing mount parameter: workspace");

  const Mount simple = make_bind("/srv/${a}", "/t");
  EXPECT_EQ(simple.render_validated({{"a", "x/y"}})->host_path, "/srv/x/y");
  // Parameters that the template does not use are ignored, so one set can serve several mounts.
  EXPECT_EQ(simple.render_validated({{"a", "x"}, {"unused", "y"}})->host_path, "/srv/x");
  // Substitution is checked again: a value pushing past 4096 bytes.
  EXPECT_EQ(simple.render_validated({{"a", std::string(4092, 'v')}}).error(),
            "mount path too long");
  // With a null map the placeholder becomes the word parameter, which gives a path of the right
  // shape without real values.
  EXPECT_EQ(Mount::render_path("/srv/${a}", nullptr).value(), "/srv/parameter");
}

TEST(AgentMounts, JsonForm) {
  auto m = read_mount(R"({"type":"bind","host_path":"/h","target":"/t"})");
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->options.empty());
  EXPECT_FALSE(m->create_if_missing);
  // The two optional members are written differently: empty options still appear as [], while a
  // false create_if_missing is left out.
  EXPECT_EQ(to_text(*m), R"({"type":"bind","host_path":"/h","target":"/t","options":[]})");
  m->create_if_missing = true;
  m->options = {"ro"};
  EXPECT_EQ(
      to_text(*m),
      R"({"type":"bind","host_path":"/h","target":"/t","options":["ro"],"create_if_missing":true})");
  EXPECT_EQ(
      to_value(*m).dump(),
      R"({"create_if_missing":true,"host_path":"/h","options":["ro"],"target":"/t","type":"bind"})");
  EXPECT_EQ(mount_from_value(to_value(*m)).value(), *m);

  struct Case {
    std::string_view text;
    bool ok;
  };
  // The type, host path and target are required, in the object and in the array form. The last two
  // members may be missing, but null does not count as missing.
  const Case cases[] = {
      {R"({"type":{"bind":null},"host_path":"/h","target":"/t"})", true},
      {R"({"type":"volume","host_path":"/h","target":"/t"})", false},
      {R"({"type":1,"host_path":"/h","target":"/t"})", false},
      {R"({"type":"bind","host_path":"/h"})", false},
      {R"({"type":"bind","host_path":"/h","target":"/t","options":null})", false},
      {R"({"type":"bind","host_path":"/h","target":"/t","create_if_missing":null})", false},
      {R"({"type":"bind","host_path":"/h","target":"/t","mode":"x"})", false},
      {R"({"type":"bind","type":"bind","host_path":"/h","target":"/t"})", false},
      {R"(["bind","/h","/t"])", true},
      {R"(["bind","/h","/t",["ro"],true])", true},
      {R"(["bind","/h"])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(read_mount(c.text).has_value(), c.ok) << c.text;
  auto unknown = read_mount(R"({"type":"bind","host_path":"/h","target":"/t","mode":"x"})");
  // The message lists the accepted members in declared order, so adding or renaming one changes
  // this text.
  EXPECT_NE(unknown.error().message().find(
                "`type`, `host_path`, `target`, `options`, `create_if_missing`"),
            std::string::npos);
  auto variant = read_mount(R"({"type":"volume","host_path":"/h","target":"/t"})");
  EXPECT_NE(variant.error().message().find("`bind`"), std::string::npos);
  auto non_text = read_mount(R"({"type":1,"host_path":"/h","target":"/t"})");
  EXPECT_NE(non_text.error().message().find("variant identifier"), std::string::npos);
}

}  // namespace
}  // namespace qor::agent::mounts
