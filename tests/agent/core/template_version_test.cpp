/*
 * Checks the template version document from JSON to use: strict reading, output in two byte-exact
 * forms, validation, equality, mount rendering and the withholding of secret variables. Most tests
 * start from one of two documents, a minimal one with just the required fields and a full one with
 * the optional parts filled in, and then edit a copy or add to the text. Reading comes first and
 * refuses wrong shapes; validate then applies the value rules in a fixed order and reports the
 * first fault. The last group covers the public form, where secret values are replaced by a mark,
 * and the search for that mark in a version.
 */
#include "agent/core/template_version.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qor::agent {
namespace {

constexpr std::string_view kMinimal =
    R"({"name":"n","version":"1","image":"img","isolation_runtime":"rt","resources":{"cpu_millis":500,"memory_mib":256}})";

// Must stay in the text writer's field order without extra spaces, because a test compares the
// writer's output with this string byte for byte. Other tests rely on its contents, such as a
// mount with the workspace parameter, a pause block, three services and an HTTP probe.
constexpr std::string_view kFullText =
    R"({"name":"coder","version":"2.1","image":"registry.local/coder:2.1","isolation_runtime":"gvisor","env":{"A":"1","B":""},"resources":{"cpu_millis":1000,"memory_mib":2048,"cpu_limit_millis":2000,"memory_limit_mib":4096},"lifecycle":{"idle_timeout_seconds":600,"idle_action":"pause","pause":{"retention":{"kind":"ttl","ttl_seconds":3600},"timeout_seconds":120,"storage":"local"}},"mounts":[{"type":"bind","host_path":"/srv/agents/${workspace}","target":"/workspace","options":["rw","nodev"],"create_if_missing":true}],"service":[{"protocol":"http","port":8080},{"protocol":"ws","port":8080},{"protocol":"ssh","port":22}],"init_timeout_seconds":300,"readiness_probe":{"http_get":{"port":8080,"path":"/healthz"},"initial_delay_seconds":1,"period_seconds":5,"timeout_seconds":2}})";

// The same document as kFullText with the keys of each object sorted, as the JSON tree dumps them.
// Arrays keep their order, since the order of mount options and services carries meaning. A change
// to one constant needs the same change in the other.
constexpr std::string_view kFullTree =
    R"({"env":{"A":"1","B":""},"image":"registry.local/coder:2.1","init_timeout_seconds":300,"isolation_runtime":"gvisor","lifecycle":{"idle_action":"pause","idle_timeout_seconds":600,"pause":{"retention":{"kind":"ttl","ttl_seconds":3600},"storage":"local","timeout_seconds":120}},"mounts":[{"create_if_missing":true,"host_path":"/srv/agents/${workspace}","options":["rw","nodev"],"target":"/workspace","type":"bind"}],"name":"coder","readiness_probe":{"http_get":{"path":"/healthz","port":8080},"initial_delay_seconds":1,"period_seconds":5,"timeout_seconds":2},"resources":{"cpu_limit_millis":2000,"cpu_millis":1000,"memory_limit_mib":4096,"memory_mib":2048},"service":[{"port":8080,"protocol":"http"},{"port":8080,"protocol":"ws"},{"port":22,"protocol":"ssh"}],"version":"2.1"})";

// Gives a fresh, valid version on each call, so a test can edit it without affecting others.
TemplateVersion minimal() { return read_template_version(kMinimal).value(); }

TEST(TemplateVersion, MinimalVersionGoldenBytes) {
  const auto tv = minimal();
  EXPECT_TRUE(tv.env.empty());
  EXPECT_TRUE(lifecycle::is_default(tv.lifecycle));
  EXPECT_TRUE(tv.mounts.empty());
  EXPECT_TRUE(tv.service.empty());
  EXPECT_FALSE(tv.init_timeout_seconds);
  EXPECT_FALSE(tv.readiness_probe);
  EXPECT_TRUE(tv.validate());
  // The empty env and service are still written, while default lifecycle, empty mounts and the
  // unset optional fields are left out. Changing which fields are omitted changes the stored
  // bytes.
  EXPECT_EQ(
      to_text(tv),
      R"({"name":"n","version":"1","image":"img","isolation_runtime":"rt","env":{},"resources":{"cpu_millis":500,"memory_mib":256},"service":[]})");
  EXPECT_EQ(
      to_value(tv).dump(),
      R"({"env":{},"image":"img","isolation_runtime":"rt","name":"n","resources":{"cpu_millis":500,"memory_mib":256},"service":[],"version":"1"})");
}

TEST(TemplateVersion, FullVersionGoldenBytesAndRoundTrips) {
  auto tv = read_template_version(kFullText);
  ASSERT_TRUE(tv) << tv.error().display();
  EXPECT_TRUE(tv->validate());
  EXPECT_EQ(to_text(*tv), kFullText);
  EXPECT_EQ(to_value(*tv).dump(), kFullTree);
  // Both ways back are checked: from the tree value directly, and from its sorted text, which also
  // shows that the reader does not depend on key order.
  EXPECT_EQ(template_version_from_value(to_value(*tv)).value(), *tv);
  EXPECT_EQ(read_template_version(kFullTree).value(), *tv);
}

TEST(TemplateVersion, ReaderStrictness) {
  const std::string head = R"("name":"n","version":"1","image":"i","isolation_runtime":"r")";
  const std::string res = R"("resources":{"cpu_millis":1,"memory_mib":1})";
  // Builds a readable document and appends extra fields at the end, adding the comma only when
  // there is something to append. With an extra "name" this yields a repeated key.
  auto doc = [&](std::string_view extra) {
    return "{" + head + "," + res + (extra.empty() ? "" : ",") + std::string(extra) + "}";
  };
  struct Case {
    std::string text;
    bool ok;
  };
  // Null is accepted for optional scalars and the probe, but not for collections or lifecycle.
  // Repeated struct fields are refused, whereas a repeated env name is data and is accepted. A
  // protocol may be a string or an object with a null value. The memory value 18446744073709551616
  // is 2^64, one more than 64 bits can hold. Positional arrays need the first six elements and may
  // have at most eleven; the refused long one has twelve. Trailing space is fine, a second value
  // is not.
  const Case cases[] = {
      {"{" + head + "}", false},
      {doc(R"("init_timeout_seconds":null,"readiness_probe":null)"), true},
      {doc(R"("env":null)"), false},
      {doc(R"("service":null)"), false},
      {doc(R"("mounts":null)"), false},
      {doc(R"("lifecycle":null)"), false},
      {doc(R"("extra":null)"), false},
      {"{" + head + R"(,"resources":{"cpu_millis":1,"memory_mib":1,"gpu":null}})", false},
      {doc(R"("service":[{"protocol":"http","port":1,"tls":true}])"), false},
      {doc(R"("name":"m")"), false},
      {"{" + head + R"(,"resources":{"cpu_millis":1,"cpu_millis":1,"memory_mib":1}})", false},
      {doc(R"("service":[{"protocol":"http","protocol":"http","port":1}])"), false},
      {doc(R"("env":{"A":"1","A":"2"})"), true},
      {doc(R"("env":{"A":1})"), false},
      {doc(R"("service":[{"protocol":"http","port":65536}])"), false},
      {doc(R"("service":[{"protocol":"HTTP","port":1}])"), false},
      {doc(R"("service":[{"protocol":{"ssh":null},"port":22}])"), true},
      {doc(R"("service":[["ws",80]])"), true},
      {doc(R"("service":[["ws"]])"), false},
      {doc(R"("init_timeout_seconds":1.5)"), false},
      {doc(R"("init_timeout_seconds":"5")"), false},
      {doc(R"("init_timeout_seconds":-1)"), false},
      {"{" + head + R"(,"resources":{"cpu_millis":1,"memory_mib":18446744073709551616}})", false},
      {"{" + head + R"(,"resources":[1,1,null,null]})", true},
      {"{" + head + R"(,"resources":[1]})", false},
      {R"(["n","1","i","r",{},{"cpu_millis":1,"memory_mib":1}])", true},
      {R"(["n","1","i","r",{}])", false},
      {R"(["n","1","i","r",{},{"cpu_millis":1,"memory_mib":1},{},[],[],null,null,1])", false},
      {"{\"name\":\"\xff\",\"version\":\"1\",\"image\":\"i\",\"isolation_runtime\":\"r\"," + res +
           "}",
       false},
      {doc("") + " ", true},
      {doc("") + " {}", false},
  };
  for (const auto& c : cases) {
    auto got = read_template_version(c.text);
    EXPECT_EQ(got.has_value(), c.ok) << c.text << (got ? "" : ": " + got.error().display());
  }
  // For a repeated env name the last value wins.
  EXPECT_EQ(read_template_version(doc(R"("env":{"A":"1","A":"2"})"))->env.at("A"), "2");
  auto positional =
      read_template_version(R"(["n","1","i","r",{},{"cpu_millis":1,"memory_mib":1}])");
  EXPECT_EQ(*positional, read_template_version(doc("")).value());

  // Four required strings are missing here, and the error names the first of them.
  auto missing = read_template_version(R"({"resources":{"cpu_millis":1,"memory_mib":1}})");
  EXPECT_NE(missing.error().message().find("`name`"), std::string::npos);
  auto no_resources = read_template_version("{" + head + "}");
  EXPECT_NE(no_resources.error().message().find("`resources`"), std::string::npos);
  auto short_array = read_template_version(R"(["n","1","i","r",{}])");
  // The count in the message is the full number of fields, not the minimum: six elements are
  // enough to read, yet the text says 11.
  EXPECT_NE(short_array.error().message().find("struct TemplateVersion with 11 elements"),
            std::string::npos);
  auto short_service = read_template_version(doc(R"("service":[["ws"]])"));
  EXPECT_NE(short_service.error().message().find("struct Service with 2 elements"),
            std::string::npos);
  auto short_resources = read_template_version("{" + head + R"(,"resources":[1]})");
  EXPECT_NE(short_resources.error().message().find("struct Resources with 4 elements"),
            std::string::npos);

  // The tree reader never sees a repeated key; everything else is refused alike.
  EXPECT_TRUE(template_version_from_value(nlohmann::json::parse(doc(R"("name":"m")"))));
  // Unknown fields and null collections are still refused when the input is a parsed tree.
  EXPECT_FALSE(template_version_from_value(nlohmann::json::parse(doc(R"("extra":1)"))));
  EXPECT_FALSE(template_version_from_value(nlohmann::json::parse(doc(R"("env":null)"))));
}

// Maps a valid version to an empty string, so the table can state success and failure in one
// column.
std::string message(const TemplateVersion& tv) {
  auto c = tv.validate();
  return c ? std::string() : c.error();
}

// Fixes both the messages and the order of the checks. A row that breaks two rules expects the
// message of the one checked first, so reordering the checks in validate fails here even if each
// rule still works.
TEST(TemplateVersion, ValidationOrderTable) {
  using Edit = void (*)(TemplateVersion&);
  struct Case {
    Edit edit;
    std::string_view message;
  };
  // The common ending of the identity messages. Rows for such fields hold only the field name, and
  // the loop below appends this text.
  const std::string_view kIdentity =
      " must be nonempty, at most 512 bytes and contain no control characters";
  const Case cases[] = {
      {[](TemplateVersion& t) {
         // The zero cpu_millis is a second fault that must stay hidden behind the name.
         t.name = "";
         t.resources.cpu_millis = 0;
       },
       "name"},
      {[](TemplateVersion& t) { t.isolation_runtime = "\t"; }, "isolation_runtime"},
      {[](TemplateVersion& t) {
         t.env = {{"A=B", "x"}};
       },
       "invalid environment variable"},
      {[](TemplateVersion& t) {
         t.env = {{"", "x"}};
       },
       "invalid environment variable"},
      {[](TemplateVersion& t) {
         // The explicit length of 3 keeps the NUL and the b; without it the string would end after
         // the a and be valid.
         t.env = {{"A", std::string("a\0b", 3)}};
       },
       "invalid environment variable"},
      {[](TemplateVersion& t) {
         t.env = {{"A", ""}};
       },
       ""},
      {[](TemplateVersion& t) {
         t.env = {{"EXECD_HTTP_PORT", "1"}};
       },
       "EXECD_HTTP_PORT is reserved for the platform"},
      {[](TemplateVersion& t) {
         // The reserved names are matched by exact case, so the lower-case spelling is an ordinary
         // variable.
         t.env = {{"execd_http_port", "1"}};
       },
       ""},
      {[](TemplateVersion& t) {
         // Variables are checked in key order and each one fully before the next. EXECD_HTTP_TOKEN
         // sorts before "Z=", so the reserved name is reported first; in the next row "A=" sorts
         // before it and the invalid name wins.
         t.env = {{"EXECD_HTTP_TOKEN", "1"}, {"Z=", "1"}};
       },
       "EXECD_HTTP_TOKEN is reserved for the platform"},
      {[](TemplateVersion& t) {
         t.env = {{"EXECD_HTTP_TOKEN", "1"}, {"A=", "1"}};
       },
       "invalid environment variable"},
      {[](TemplateVersion& t) {
         // Two protocols may share a port, because uniqueness applies to the pair of protocol and
         // port.
         t.service = {{Protocol::Http, 8080}, {Protocol::Ws, 8080}};
       },
       ""},
      {[](TemplateVersion& t) {
         t.service = {{Protocol::Http, 8080}, {Protocol::Http, 8080}};
       },
       "service ports must be nonzero and protocol/port pairs unique"},
      {[](TemplateVersion& t) {
         t.service = {{Protocol::Ssh, 0}};
       },
       "service ports must be nonzero and protocol/port pairs unique"},
      {[](TemplateVersion& t) {
         // The relative target "t" and a pause without an idle timeout are both faults; mounts are
         // checked before lifecycle.
         t.mounts = {mounts::Mount{mounts::MountType::Bind, "/h", "t", {}, false}};
         t.lifecycle.idle_action = lifecycle::IdleAction::Pause;
       },
       "mount path must be absolute"},
      {[](TemplateVersion& t) {
         // Lifecycle comes before init_timeout_seconds, so the zero timeout is not reported here.
         t.lifecycle.idle_action = lifecycle::IdleAction::Pause;
         t.init_timeout_seconds = 0;
       },
       "idle pause requires a positive idle timeout"},
      {[](TemplateVersion& t) { t.init_timeout_seconds = 0; },
       "init_timeout_seconds must be between 1 and 86400"},
      {[](TemplateVersion& t) { t.init_timeout_seconds = 86401; },
       "init_timeout_seconds must be between 1 and 86400"},
      {[](TemplateVersion& t) { t.init_timeout_seconds = 1; }, ""},
      {[](TemplateVersion& t) { t.init_timeout_seconds = 86400; }, ""},
      {[](TemplateVersion& t) {
         // The probe is checked before resources, and its own message is passed on unchanged.
         t.readiness_probe = probes::ReadinessProbe{};
         t.resources.memory_mib = 0;
       },
       "readiness probe requires exactly one action"},
      {[](TemplateVersion& t) {
         // A positive limit does not make up for a zero request.
         t.resources.cpu_millis = 0;
         t.resources.cpu_limit_millis = 5;
       },
       "cpu_millis and memory_mib must be positive"},
      {[](TemplateVersion& t) { t.resources.cpu_limit_millis = t.resources.cpu_millis; }, ""},
      {[](TemplateVersion& t) { t.resources.cpu_limit_millis = t.resources.cpu_millis - 1; },
       "resource limits must not be below requests"},
      {[](TemplateVersion& t) { t.resources.memory_limit_mib = t.resources.memory_mib - 1; },
       "resource limits must not be below requests"},
      {[](TemplateVersion& t) { t.resources.memory_mib = 17592186044415ULL; }, ""},
      {[](TemplateVersion& t) { t.resources.memory_mib = 17592186044416ULL; },
       "memory limit exceeds representable byte count"},
      {[](TemplateVersion& t) {
         // Memory in MiB must fit 64 bits once turned into bytes: 17592186044416 is 2^44, and
         // times 2^20 gives 2^64, one past the largest value. The number below it fits. Here the
         // request is small, so the limit alone triggers the message.
         t.resources.memory_mib = 1;
         t.resources.memory_limit_mib = 17592186044416ULL;
       },
       "memory limit exceeds representable byte count"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Each row edits its own fresh copy, so faults cannot carry over to the next one.
    auto tv = minimal();
    cases[i].edit(tv);
    std::string expected(cases[i].message);
    if (expected == "name" || expected == "isolation_runtime") expected += kIdentity;
    EXPECT_EQ(message(tv), expected) << "case " << i;
  }
}

TEST(TemplateVersion, EqualityTable) {
  const auto base = read_template_version(kFullText).value();
  using Edit = void (*)(TemplateVersion&);
  // Each edit makes one small change that must break equality. Reordering mount options or
  // services counts as a change, and so does clearing an optional field.
  const Edit edits[] = {
      [](TemplateVersion& t) { t.name += "x"; },
      [](TemplateVersion& t) { t.env["C"] = "3"; },
      [](TemplateVersion& t) { t.resources.cpu_limit_millis.reset(); },
      [](TemplateVersion& t) { t.lifecycle.pause->storage = lifecycle::CheckpointStorage::Shared; },
      [](TemplateVersion& t) {
        t.mounts[0].options = {"nodev", "rw"};
      },
      [](TemplateVersion& t) { std::swap(t.service[0], t.service[1]); },
      [](TemplateVersion& t) { t.service.pop_back(); },
      [](TemplateVersion& t) { t.init_timeout_seconds.reset(); },
      [](TemplateVersion& t) { t.readiness_probe->http_get->path = "/"; },
      [](TemplateVersion& t) { t.readiness_probe.reset(); },
  };
  for (std::size_t i = 0; i < std::size(edits); ++i) {
    auto changed = base;
    edits[i](changed);
    EXPECT_NE(changed, base) << "edit " << i;
  }
  // Also confirms that the edits above worked on copies and left base as it was read.
  EXPECT_EQ(read_template_version(kFullTree).value(), base);

  // A limit now given explicitly as equal to the request is still a change.
  auto stored = minimal();
  // The minimal document requests 500 millis and sets no limit. Setting the limit to 500 passes
  // validation, but an unset limit and an equal one must not compare as the same.
  auto republished = stored;
  republished.resources.cpu_limit_millis = republished.resources.cpu_millis;
  EXPECT_NE(stored, republished);
}

TEST(TemplateVersion, EveryTruncationIsRefusedCleanly) {
  // Runs from the empty string up to one byte short of the full text, so each proper prefix has to
  // be refused.
  for (std::size_t n = 0; n < kFullText.size(); ++n) {
    EXPECT_FALSE(read_template_version(kFullText.substr(0, n))) << n;
  }
}

TEST(TemplateVersion, RenderMounts) {
  auto tv = read_template_version(kFullText).value();
  auto rendered = tv.render_mounts({{"workspace", "alice"}});
  ASSERT_TRUE(rendered);
  ASSERT_EQ(rendered->size(), 1u);
  EXPECT_EQ((*rendered)[0].host_path, "/srv/agents/alice");
  // A placeholder without a matching parameter is an error that names the parameter; it is not
  // rendered as empty text.
  EXPECT_EQ(tv.render_mounts({}).error(), "missing mount parameter: workspace");
  mounts::Parameters many;
  // 65 parameters are one more than allowed. They also lack workspace and the target is made
  // relative, yet the message must be the one about the count.
  for (int i = 0; i < 65; ++i) many["p" + std::to_string(i)] = "v";
  tv.mounts[0].target = "relative";  // a mount fault comes after the parameter check
  EXPECT_EQ(tv.render_mounts(many).error(), "at most 64 binding parameters are allowed");
  EXPECT_EQ(tv.render_mounts({{"workspace", "alice"}}).error(), "mount path must be absolute");
  // Without mounts and parameters, rendering succeeds with an empty list.
  EXPECT_TRUE(minimal().render_mounts({})->empty());
}

}  // namespace
}  // namespace qor::agent

namespace qor::agent {
namespace {

// Which variables a read answer withholds: by a word of the name, in any
// case, never by a part of a word.
TEST(TemplateSecrets, SecretVariablesAreKnownByAWordOfTheirName) {
  // Words may be split by underscore, hyphen or dot, and the telling word may stand in the middle,
  // as in SSH_PRIVATE_KEY_PATH. APIKEY written as one word counts too. KEYBOARD, TOKENIZER and
  // MONKEY contain such a word only as part of a longer one and stay readable.
  const std::pair<std::string_view, bool> cases[] = {
      {"VORNIXBRUME_FILE_DOWNLOAD_SECRET", true},
      {"MODEL_API_KEY", true},
      {"api-key", true},
      {"GITHUB_TOKEN", true},
      {"db.password", true},
      {"AWS_CREDENTIALS", true},
      {"SSH_PRIVATE_KEY_PATH", true},
      {"OPENAI_APIKEY", true},
      {"VORNIXBRUME_WORKSPACE", false},
      {"KEYBOARD_LAYOUT", false},
      {"TOKENIZER_PATH", false},
      {"MONKEY", false},
      {"", false},
  };
  for (const auto& [name, secret] : cases) EXPECT_EQ(secret_variable(name), secret) << name;
}

TEST(TemplateSecrets, ThePublicValueWithholdsOnlySecretValues) {
  // Has no image or resources and would not validate; producing the public value does not need a
  // valid version.
  TemplateVersion tv;
  tv.name = "assistant";
  tv.version = "1";
  tv.env = {{"VORNIXBRUME_FILE_DOWNLOAD_SECRET", "s3cr3t"}, {"LANG", "C.UTF-8"}};
  const auto value = to_public_value(tv);
  EXPECT_EQ(value["env"]["VORNIXBRUME_FILE_DOWNLOAD_SECRET"], kWithheldValue);
  EXPECT_EQ(value["env"]["LANG"], "C.UTF-8");
  // Searches the whole output, so the secret may not appear under another field either.
  EXPECT_EQ(value.dump().find("s3cr3t"), std::string::npos);
  // Everything else is the stored form.
  auto stored = to_value(tv);
  // Making the same replacement in the stored form and comparing whole values shows that no other
  // field is altered, dropped or added.
  stored["env"]["VORNIXBRUME_FILE_DOWNLOAD_SECRET"] = kWithheldValue;
  EXPECT_EQ(value, stored);
}

// Only a secret variable's value can have been withheld by a read: the mark
// elsewhere, or a secret that merely contains it, is a value like any other.
TEST(TemplateSecrets, TheWithheldMarkIsFoundOnlyAsTheWholeValueOfASecretVariable) {
  // The mark is spelled out rather than taken from kWithheldValue, which ties the search to that
  // exact text. Case matters, and an empty secret does not count as withheld.
  const struct {
    std::map<std::string, std::string> env;
    std::optional<std::string> found;
  } cases[] = {
      {{{"VORNIXBRUME_FILE_DOWNLOAD_SECRET", "(withheld)"}}, "VORNIXBRUME_FILE_DOWNLOAD_SECRET"},
      {{{"LANG", "C.UTF-8"}, {"MODEL_API_KEY", "(withheld)"}}, "MODEL_API_KEY"},
      {{{"NOTE", "(withheld)"}}, std::nullopt},
      {{{"MODEL_API_KEY", "(withheld)-really"}}, std::nullopt},
      {{{"MODEL_API_KEY", "(Withheld)"}}, std::nullopt},
      {{{"MODEL_API_KEY", ""}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    TemplateVersion tv;
    tv.env = c.env;
    EXPECT_EQ(withheld_variable(tv), c.found) << to_value(tv).dump();
  }
}

}  // namespace
}  // namespace qor::agent
