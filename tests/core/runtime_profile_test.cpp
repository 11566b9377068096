/*
 * Checks the helpers that accept image references and paths, the validation of a whole runtime
 * profile, and its JSON reading from text and from a parsed value. Two valid profiles, one local
 * with EROFS and one from an image, are the starting points: the validation table edits them one
 * row at a time, and the JSON tests expect their texts to parse into the local one. Reading and
 * validation are separate steps, so a text can parse into a profile that validate() would refuse.
 */
#include "core/runtime_profile.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "tests/core/invalid_message.hpp"

namespace qor::core::runtime_profile {
namespace {

using testing_support::invalid_message;

// Must stay above kImage, which is built from it: objects in one source file are initialised in
// order of definition, so swapping them would read a string not yet constructed.
const std::string kDigest(64, 'a');
const std::string kImage = "registry.local:5000/team/app@sha256:" + kDigest;
// One message stands for every broken rule, so a row can't show which rule refused it. Each row
// must therefore break only the rule it is named after.
constexpr std::string_view kInvalid =
    "runtime profile requires one matching local/EROFS or OCI image source, an absolute target "
    "and an entrypoint beneath it";

// Valid as it stands: root repeats rootfs.path exactly and the entrypoint lies beneath the target.
// The empty argument and the empty env value are there to show that both are allowed. The JSON
// tests compare against this profile, so a change here has to be made in their texts too.
RuntimeProfile local_profile() {
  return RuntimeProfile{
      .rootfs = {.runtime_class = "kata", .type = "local", .path = "/var/lib/rootfs"},
      .bootstrap = {.type = "erofs",
                    .root = "/var/lib/rootfs",
                    .target = "/opt/boot",
                    .entrypoint = {"/opt/boot/bin/init", "--flag", ""}},
      .env = {{"PATH", "/usr/bin"}, {"EMPTY", ""}},
  };
}

// Both halves carry the same image reference, while path and root stay empty. The entrypoint
// equals the target, which counts as beneath it.
RuntimeProfile image_profile() {
  RuntimeProfile p;
  p.rootfs = {.runtime_class = "runc", .type = "image", .image = kImage, .readonly = true};
  p.bootstrap = {.type = "image", .image = kImage, .target = "/opt", .entrypoint = {"/opt"}};
  return p;
}

TEST(ValidImage, DigestPinnedReferences) {
  // White space around the reference is ignored, but inside the name it is refused, including the
  // non-ASCII no-break space. The digest must be exactly 64 lower-case hex digits. In the row with
  // two markers, splitting at the first would leave 64 + 8 + 64 = 136 characters as the digest and
  // fail; splitting at the last leaves 64 and passes.
  const std::pair<std::string, bool> cases[] = {
      {"repo@sha256:" + kDigest, true},
      {kImage, true},
      {" \t" + kImage + "\n\xE3\x80\x80", true},                // surrounding Unicode white space
      {"a@b:c@sha256:" + kDigest, true},                        // "@" and ":" allowed in the name
      {"repo@sha256:" + kDigest + "@sha256:" + kDigest, true},  // the last marker counts
      {"repo@sha256:" + std::string(63, 'a'), false},
      {"repo@sha256:" + std::string(65, 'a'), false},
      {"repo@sha256:" + std::string(64, 'A'), false},
      {"repo@sha256:" + std::string(63, 'a') + "g", false},
      {"@sha256:" + kDigest, false},
      {"  @sha256:" + kDigest, false},
      {"re po@sha256:" + kDigest, false},
      {"re\xC2\xA0po@sha256:" + kDigest, false},  // no-break space
      {"repo@sha512:" + kDigest, false},
      {"repo:" + kDigest, false},
      {"", false},
  };
  for (const auto& [reference, valid] : cases)
    EXPECT_EQ(valid_image(reference), valid) << reference;
}

TEST(Absolute, RuntimePaths) {
  // At least one component is needed, so "/" alone fails. A ".." is refused only as a whole
  // component: "/a/..b" passes, "/a/../b" does not, and "." does no harm after the leading slash.
  // The explicit length of 4 keeps the NUL and the byte after it in the last path.
  const std::pair<std::string, bool> cases[] = {
      {"/a", true},
      {"/a/./b", true},
      {"/a/b/", true},
      {"/a/..b", true},
      {"/", false},
      {"", false},
      {"a/b", false},
      {"/a/../b", false},
      {"/..", false},
      {"./a", false},
      {std::string("/a\0b", 4), false},
  };
  for (const auto& [path, valid] : cases) EXPECT_EQ(absolute(path), valid) << path;
}

TEST(RuntimeProfileValidate, EveryRule) {
  using Edit = std::function<void(RuntimeProfile&)>;
  struct Case {
    const char* name;
    // A function rather than a profile, so every row starts from a fresh copy and edits can't add
    // up.
    std::function<RuntimeProfile()> base;
    Edit edit;
    bool valid;
  };
  // The two sources are compared as text: a trailing slash on root or a space before one image is
  // enough to fail, although valid_image ignores that space. The entrypoint is compared by
  // components instead. "/opt/./boot//init" lies beneath "/opt/boot", while "/opt/bootstrap/init"
  // shares its nine characters but not its second component. Where a row sets both sides to the
  // same bad value, as with "repo:latest", it keeps them matching so that the mismatch rule is not
  // the one that fires.
  const Case cases[] = {
      {"local profile", local_profile, [](auto&) {}, true},
      {"image profile", image_profile, [](auto&) {}, true},
      {"local path and root differ by a trailing slash", local_profile,
       [](auto& p) { p.bootstrap.root += "/"; }, false},
      {"image references differ only in surrounding spaces", image_profile,
       [](auto& p) { p.bootstrap.image = " " + kImage; }, false},
      {"rootfs type is matched exactly", local_profile, [](auto& p) { p.rootfs.type = "Local"; },
       false},
      {"local rootfs with an image", local_profile, [](auto& p) { p.rootfs.image = kImage; },
       false},
      {"local rootfs with a relative path", local_profile,
       [](auto& p) { p.rootfs.path = p.bootstrap.root = "var/lib"; }, false},
      {"image rootfs with a path", image_profile, [](auto& p) { p.rootfs.path = "/x"; }, false},
      {"image rootfs with an unpinned image", image_profile,
       [](auto& p) { p.rootfs.image = p.bootstrap.image = "repo:latest"; }, false},
      {"erofs bootstrap with an image", local_profile, [](auto& p) { p.bootstrap.image = kImage; },
       false},
      {"image rootfs with an erofs bootstrap", image_profile,
       [](auto& p) {
         // The image is cleared and a root set so that the bootstrap has the fields of an EROFS
         // source; what is left to refuse is its pairing with an image rootfs.
         p.bootstrap.type = "erofs";
         p.bootstrap.image.clear();
         p.bootstrap.root = "/r";
       },
       false},
      {"blank runtime class", local_profile,
       [](auto& p) { p.rootfs.runtime_class = " \t\xE3\x80\x80"; }, false},
      {"empty runtime class", local_profile, [](auto& p) { p.rootfs.runtime_class.clear(); },
       false},
      {"target of / alone", image_profile, [](auto& p) { p.bootstrap.target = "/"; }, false},
      {"target with a .. component", local_profile,
       [](auto& p) { p.bootstrap.target = "/opt/../boot"; }, false},
      {"relative image process config", local_profile,
       [](auto& p) { p.bootstrap.image_process_config = "etc/x.json"; }, false},
      {"empty entrypoint", local_profile, [](auto& p) { p.bootstrap.entrypoint.clear(); }, false},
      {"entrypoint equal to the target", local_profile,
       [](auto& p) { p.bootstrap.entrypoint = {"/opt/boot"}; }, true},
      {"entrypoint through a . component", local_profile,
       [](auto& p) { p.bootstrap.entrypoint = {"/opt/./boot//init"}; }, true},
      {"entrypoint sharing a textual prefix only", local_profile,
       [](auto& p) { p.bootstrap.entrypoint = {"/opt/bootstrap/init"}; }, false},
      {"entrypoint outside the target", local_profile,
       [](auto& p) { p.bootstrap.entrypoint = {"/usr/bin/init"}; }, false},
      {"relative entrypoint", local_profile, [](auto& p) { p.bootstrap.entrypoint = {"init"}; },
       false},
      {"NUL in a later argument", local_profile,
       [](auto& p) { p.bootstrap.entrypoint.push_back(std::string("a\0b", 3)); }, false},
      {"env key with =", local_profile, [](auto& p) { p.env["A=B"] = "x"; }, false},
      {"empty env key", local_profile, [](auto& p) { p.env[""] = "x"; }, false},
      {"NUL in an env key", local_profile, [](auto& p) { p.env[std::string("A\0", 2)] = "x"; },
       false},
      {"NUL in an env value", local_profile, [](auto& p) { p.env["A"] = std::string("\0", 1); },
       false},
      {"readonly takes no part", local_profile, [](auto& p) { p.rootfs.readonly = true; }, true},
  };
  for (const auto& c : cases) {
    auto profile = c.base();
    c.edit(profile);
    EXPECT_EQ(invalid_message(profile.validate()), c.valid ? "" : kInvalid) << c.name;
  }
}

// Parses without validating, which lets the tests below read profiles with an empty entrypoint or
// image.
json::Result<RuntimeProfile> read(std::string_view text) {
  return json::parse<RuntimeProfile>(text);
}

TEST(RuntimeProfileJson, ObjectFormWithDefaults) {
  auto p = read(R"({
    "rootfs": {"runtime_class": "kata", "type": "local", "path": "/var/lib/rootfs"},
    "bootstrap": {"type": "erofs", "root": "/var/lib/rootfs", "target": "/opt/boot",
                  "entrypoint": ["/opt/boot/bin/init", "--flag", ""]},
    "env": {"PATH": "/usr/bin", "EMPTY": ""}
  })");
  ASSERT_TRUE(p) << p.error().display();
  // The text leaves out image_process_config, so equality also shows that the reader's default
  // agrees with the one the struct gives local_profile().
  EXPECT_EQ(*p, local_profile());
  EXPECT_EQ(p->bootstrap.image_process_config, "/etc/qor-image-process.json");
  EXPECT_TRUE(p->validate());

  // Leaves out every key that may be missing. The entrypoint may be an empty list, but its key has
  // to be there.
  auto minimal = read(R"({"rootfs":{"runtime_class":"r","type":"image"},)"
                      R"("bootstrap":{"type":"image","target":"/t","entrypoint":[]}})");
  ASSERT_TRUE(minimal);
  EXPECT_TRUE(minimal->env.empty());
  EXPECT_EQ(minimal->rootfs.path, "");
  EXPECT_EQ(minimal->rootfs.image, "");
  EXPECT_FALSE(minimal->rootfs.readonly);

  // Sets the two defaulted fields to other values, to show that a default doesn't overwrite what
  // the text gives.
  auto given = read(R"({"rootfs":{"runtime_class":"r","type":"image","readonly":true},)"
                    R"("bootstrap":{"type":"image","target":"/t","entrypoint":[],)"
                    R"("image_process_config":"/x.json"}})");
  ASSERT_TRUE(given);
  EXPECT_TRUE(given->rootfs.readonly);
  EXPECT_EQ(given->bootstrap.image_process_config, "/x.json");
}

// A struct may also be written as an array of its fields in order: runtime_class, type, path,
// image, readonly for rootfs, and type, root, image, target, entrypoint, image_process_config for
// bootstrap. Only fields at the end can be dropped, so the unused image between root and target is
// written as "". Reordering the fields would change the meaning of such texts.
TEST(RuntimeProfileJson, ArrayFormLeavesOffTrailingDefaults) {
  auto p = read(R"([["kata","local","/var/lib/rootfs"],)"
                R"(["erofs","/var/lib/rootfs","","/opt/boot",["/opt/boot/bin/init","--flag",""]],)"
                R"({"PATH":"/usr/bin","EMPTY":""}])");
  ASSERT_TRUE(p) << p.error().display();
  EXPECT_EQ(*p, local_profile());
  // Here both inner arrays are complete and the outer one stops early, leaving env at its empty
  // default.
  auto no_env = read(R"([["r","image","","x",true],["image","","x","/t",[],"/c.json"]])");
  ASSERT_TRUE(no_env) << no_env.error().display();
  EXPECT_TRUE(no_env->env.empty());
  EXPECT_EQ(no_env->bootstrap.image_process_config, "/c.json");
}

TEST(RuntimeProfileJson, OptionalReadsNullAsNone) {
  auto none = json::parse<std::optional<RuntimeProfile>>(" null ");
  ASSERT_TRUE(none);
  // Two layers are checked: the result says whether the text parsed, the optional inside it
  // whether a profile was given. A null parses successfully and gives an empty optional.
  EXPECT_FALSE(*none);
  // Array and object forms can be mixed, here arrays inside an object.
  auto some = json::parse<std::optional<RuntimeProfile>>(
      R"({"rootfs":["r","image"],"bootstrap":["image","","x","/t",[]]})");
  ASSERT_TRUE(some) << some.error().display();
  // Stops the test before the next line dereferences an empty optional.
  ASSERT_TRUE(*some);
  EXPECT_EQ((*some)->rootfs.runtime_class, "r");
}

TEST(RuntimeProfileJson, Refusals) {
  // A wrong length is reported against the full field count, not the required one: ["r"] gives
  // "length 1 ... with 5 elements" although two would do. Too many elements give "trailing
  // characters" instead. Null does not stand for a missing field, so "env":null is refused where
  // leaving env out is fine. Duplicates are refused even when both values are the same and other
  // keys lie between them. In the row with two "type" keys the empty bootstrap array is faulty
  // too, but the earlier fault is reported.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"bootstrap":["image","","x","/t",[]]})", "missing field `rootfs`"},
      {R"({"rootfs":["r","image"]})", "missing field `bootstrap`"},
      {R"({"rootfs":{"type":"image"},"bootstrap":["image","","x","/t",[]]})",
       "missing field `runtime_class`"},
      {R"({"rootfs":["r","image"],"bootstrap":{"type":"image","target":"/t"}})",
       "missing field `entrypoint`"},
      {R"({"rootfs":["r","image"],"bootstrap":["image","","x","/t",[]],"extra":1})",
       "unknown field `extra`, expected one of `rootfs`, `bootstrap`, `env`"},
      {R"({"rootfs":{"runtime_class":"r","type":"image","size":1},"bootstrap":["image","","x","/t",[]]})",
       "unknown field `size`, expected one of `runtime_class`, `type`, `path`, `image`, "
       "`readonly`"},
      {R"({"rootfs":["r","image"],"bootstrap":{"type":"image","target":"/t","entrypoint":[],"args":[]}})",
       "unknown field `args`, expected one of `type`, `root`, `image`, `target`, `entrypoint`, "
       "`image_process_config`"},
      {R"({"rootfs":{"runtime_class":"r","type":"image","type":"local"},"bootstrap":[]})",
       "duplicate field `type`"},
      {R"({"env":{},"rootfs":["r","image"],"bootstrap":["image","","x","/t",[]],"env":{}})",
       "duplicate field `env`"},
      {R"({"rootfs":["r"],"bootstrap":["image","","x","/t",[]]})",
       "invalid length 1, expected struct Rootfs with 5 elements"},
      {R"({"rootfs":["r","image"],"bootstrap":["image","","x","/t"]})",
       "invalid length 4, expected struct Bootstrap with 6 elements"},
      {R"([["r","image"]])", "invalid length 1, expected struct RuntimeProfile with 3 elements"},
      {R"({"rootfs":["r","image","","",false,1],"bootstrap":["image","","x","/t",[]]})",
       "trailing characters"},
      {R"({"rootfs":["r","image"],"bootstrap":["image","","x","/t",[1]]})",
       "invalid type: integer, expected a string"},
      {R"({"rootfs":["r","image"],"bootstrap":["image","","x","/t","/t/x"]})",
       "invalid type: string, expected a sequence"},
      {R"({"rootfs":["r","image","","",null],"bootstrap":["image","","x","/t",[]]})",
       "invalid type: null, expected a boolean"},
      {R"({"rootfs":["r","image"],"bootstrap":["image","","x","/t",[]],"env":{"A":1}})",
       "invalid type: integer, expected a string"},
      {R"({"rootfs":["r","image"],"bootstrap":["image","","x","/t",[]],"env":null})",
       "invalid type: null, expected a map"},
      {R"(null)", "invalid type: null, expected struct RuntimeProfile"},
  };
  for (const auto& [text, message] : cases) {
    auto p = read(text);
    // Fatal, because the next line needs an error to read; a mere difference in wording lets the
    // remaining rows run.
    ASSERT_FALSE(p) << text;
    EXPECT_EQ(p.error().message(), message) << text;
  }
}

// Runs the reader on an already parsed nlohmann value, which must accept the same mix of forms and
// refuse with the same wording as the text reader. Duplicate keys can't be covered this way, as
// such an object holds each key once.
TEST(RuntimeProfileJson, ValueReaderAgrees) {
  auto v = nlohmann::json::parse(
      R"({"rootfs":{"runtime_class":"r","type":"image"},"bootstrap":["image","","x","/t",[]]})");
  auto p = json::from_value<RuntimeProfile>(v);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->bootstrap.target, "/t");
  // Adds the unknown key to the value that was just accepted, so this key alone accounts for the
  // refusal.
  v["rootfs"]["extra"] = 1;
  auto refused = json::from_value<RuntimeProfile>(v);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "unknown field `extra`, expected one of `runtime_class`, `type`, `path`, `image`, "
            "`readonly`");
}

}  // namespace
}  // namespace qor::core::runtime_profile
