// Root filesystem, runtime and snapshot selection.

#include "apiserver/contract/rootfs.hpp"

#include <gtest/gtest.h>

#include "tests/apiserver/contract/fixture.hpp"

namespace qor::apiserver::contract::testing {
namespace {

using core::runtime_profile::RuntimeProfile;

// Names the runtime "kata", which differs from the "runsc" used without a profile, so a test can
// tell where the runtime came from.
RuntimeProfile profile(bool readonly = false) {
  RuntimeProfile p;
  p.rootfs = {.runtime_class = "kata", .type = "local", .path = "/r", .readonly = readonly};
  p.bootstrap = {.type = "erofs", .root = "/r", .target = "/opt", .entrypoint = {"/opt/init"}};
  return p;
}

// Reads the body as a create and then selects from it. A body that cannot be read fails the test
// and returns an error, so the selection never sees an empty create.
StatusOr<RootfsSelection> select(const json& body,
                                 const std::optional<RuntimeProfile>& default_profile = {}) {
  auto create = read_create(body);
  EXPECT_TRUE(create) << body.dump();
  if (!create) return std::unexpected(invalid("unreadable"));
  return select_rootfs(*create, default_profile);
}

TEST(RootfsSelection, RefusalsInRuleOrder) {
  const json s3_info = {{"endpoint", "e"}, {"bucket", "b"}, {"object", "o"}};
  // Rows with two faults fix the order: a blank runtime is reported before a bad readonly, and a
  // bad readonly before a path without a type. Presence counts, not value: a null path still
  // breaks an S3 source and a null storageInfo an image source. Words are not trimmed for
  // comparison, so type "image " is unsupported and runtime "runc " conflicts with "runc". The
  // local source with a path passes its own checks and then lacks an image, as no profile is given
  // here.
  const std::pair<json, std::string> cases[] = {
      {json::object(), "image required"},
      {{{"image", "   "}}, "image required"},
      {{{"rootfs", "   "}}, "invalid or conflicting rootfs image"},
      {{{"rootfs", "img:1"}, {"image", "img:2"}}, "invalid or conflicting rootfs image"},
      {{{"rootfs", " {not json"}}, "invalid rootfs"},
      {{{"rootfs", 5}}, "rootfs overlay must be an object"},
      {{{"rootfs", true}}, "rootfs overlay must be an object"},
      {{{"rootfs", json::array({"", "image", "img"})}}, "rootfs overlay must be an object"},
      {{{"rootfs", {{"runtime", nullptr}}}}, "rootfs runtime must be a non-empty string"},
      {{{"rootfs", {{"runtime", "  "}, {"readonly", "true"}}}},
       "rootfs runtime must be a non-empty string"},
      {{{"rootfs", {{"readonly", "true"}, {"path", "/x"}}}}, "rootfs readonly must be a boolean"},
      {{{"rootfs", {{"readonly", nullptr}}}}, "rootfs readonly must be a boolean"},
      {{{"rootfs", {{"path", nullptr}}}}, "rootfs source fields require type"},
      {{{"rootfs", {{"imageurl", "img"}}}}, "rootfs source fields require type"},
      {{{"rootfs", {{"type", " "}}}}, "rootfs type must be a non-empty string"},
      {{{"rootfs", {{"type", 1}}}}, "rootfs type must be a non-empty string"},
      {{{"rootfs", {{"type", "image"}, {"imageurl", "img"}}}, {"image", "other"}},
       "image and rootfs source are mutually exclusive"},
      {{{"rootfs", {{"type", "s3"}, {"path", nullptr}, {"storageInfo", s3_info}}}},
       "S3 rootfs cannot contain path or imageurl"},
      {{{"rootfs", {{"type", "s3"}, {"storageInfo", {"e", "b", "o"}}}}},
       "S3 rootfs requires an object storageInfo"},
      {{{"rootfs", {{"type", "image"}, {"imageurl", "img"}, {"storageInfo", nullptr}}}},
       "image rootfs cannot contain path or storageInfo"},
      {{{"rootfs", {{"type", "image"}, {"imageurl", "  "}}}},
       "image rootfs requires non-empty imageurl"},
      {{{"rootfs", {{"type", "local"}, {"imageurl", "i"}}}},
       "local rootfs cannot contain imageurl or storageInfo"},
      {{{"rootfs", {{"type", "local"}, {"path", 5}}}}, "local rootfs requires non-empty path"},
      {{{"rootfs", {{"type", "Image"}, {"imageurl", "img"}}}}, "unsupported rootfs type"},
      {{{"rootfs", {{"type", "image "}, {"imageurl", "img"}}}}, "unsupported rootfs type"},
      {{{"rootfs", {{"type", "s3"}, {"storageInfo", {{"endpoint", 5}}}}}}, "invalid rootfs"},
      {{{"rootfs", {{"type", "local"}, {"path", "/srv/rootfs"}}}}, "image required"},
      {{{"runtime", "runc"}, {"rootfs", {{"runtime", "runc "}}}, {"image", "img"}},
       "conflicting runtime selections"},
  };
  for (const auto& [body, message] : cases) {
    EXPECT_EQ(refusal(select(body)), message) << body.dump();
  }
}

TEST(RootfsSelection, Selections) {
  // The rootfs keeps the reference exactly as given while the separate image field is trimmed.
  // With no runtime named and no profile, "runsc" is used.
  auto plain = select({{"image", " img:1 "}});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->rootfs.type, "image");
  EXPECT_EQ(plain->rootfs.imageurl, " img:1 ");
  EXPECT_EQ(plain->image, "img:1");
  EXPECT_EQ(plain->runtime, "runsc");
  EXPECT_FALSE(plain->snapshot_id);

  // Text opening with a bracket is taken as an image reference. Text whose first character after
  // spaces is a brace is parsed as an object, as below.
  auto reference = select({{"rootfs", "[registry]/img"}, {"runtime", "runc"}});
  ASSERT_TRUE(reference);
  EXPECT_EQ(reference->rootfs.type, "image");
  EXPECT_EQ(reference->rootfs.imageurl, "[registry]/img");
  EXPECT_EQ(reference->runtime, "runc");

  const json object = {
      {"type", "image"}, {"imageurl", "img"}, {"runtime", "gvisor"}, {"readonly", true}};
  auto direct = select({{"rootfs", object}});
  // The same source as text must select the same things as the object, even with leading spaces
  // before the brace.
  auto text = select({{"rootfs", "  " + object.dump()}});
  ASSERT_TRUE(direct && text);
  EXPECT_EQ(direct->runtime, "gvisor");
  EXPECT_EQ(text->runtime, "gvisor");
  EXPECT_EQ(text->image, "img");
  EXPECT_EQ(text->rootfs.readonly, true);

  // An object that gives only a runtime needs no type. The source then comes from the image
  // member, which does not count as a conflict.
  auto runtime_only = select({{"rootfs", {{"runtime", "gvisor"}}}, {"image", "img"}});
  ASSERT_TRUE(runtime_only);
  EXPECT_EQ(runtime_only->rootfs.type, "image");
  EXPECT_EQ(runtime_only->rootfs.imageurl, "img");
  EXPECT_EQ(runtime_only->runtime, "gvisor");

  // Naming the runtime twice is accepted when both words are identical.
  auto same = select({{"runtime", "gvisor"}, {"rootfs", {{"runtime", "gvisor"}}}, {"image", "i"}});
  EXPECT_TRUE(same);

  // An S3 source needs no image: the image field stays empty and the default runtime still
  // applies.
  auto s3 = select(
      {{"rootfs",
        {{"type", "s3"}, {"storageInfo", {{"endpoint", "e"}, {"bucket", "b"}, {"object", "o"}}}}}});
  ASSERT_TRUE(s3) << refusal(s3);
  EXPECT_EQ(s3->runtime, "runsc");
  EXPECT_EQ(s3->image, "");

  // A snapshot id is trimmed and replaces the image requirement. The runtime stays empty here
  // instead of falling back to "runsc".
  auto snapshot = select({{"snapshotId", " snap "}});
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->snapshot_id, "snap");
  EXPECT_EQ(snapshot->runtime, "");
  EXPECT_EQ(snapshot->image, "");
}

TEST(RootfsSelection, DefaultProfileSuppliesRuntimeAndReadOnlyFlag) {
  // With a profile an empty body is enough: it is no longer refused for a missing image, and the
  // runtime comes from the profile.
  auto none = select(json::object(), profile(true));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->runtime, "kata");
  EXPECT_TRUE(read_only(*none, profile(true)));
  // The selection does not carry the profile's flag. The same selection is read-only with the
  // profile and writable without it, so a caller must pass the profile again.
  EXPECT_FALSE(read_only(*none, std::nullopt));

  // The kind of body refused with "image required" in the table above passes once a profile is
  // present.
  auto local = select({{"rootfs", {{"type", "local"}, {"path", "/srv/rootfs"}}}}, profile());
  ASSERT_TRUE(local) << refusal(local);
  // Passes selection, refused when the source is built.
  EXPECT_EQ(create_spec_with_environment({{"rootfs", {{"type", "local"}, {"path", "/srv/r"}}}},
                                         tenant(), profile())
                .error()
                .message,
            "public local rootfs is not allowed");

  // A given false must stay distinct from no value at all; otherwise the profile's true would
  // override it.
  auto explicit_flag = select({{"rootfs", {{"readonly", false}}}}, profile(true));
  ASSERT_TRUE(explicit_flag);
  EXPECT_FALSE(read_only(*explicit_flag, profile(true)));
}

}  // namespace
}  // namespace qor::apiserver::contract::testing
