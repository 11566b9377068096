// Root filesystem sources, object-store locations and mounts.

#include "apiserver/contract/storage.hpp"

#include <gtest/gtest.h>

#include "tests/apiserver/contract/fixture.hpp"

namespace qor::apiserver::contract::testing {
namespace {

namespace ce = core::execution;

// Checks how the storage parts of a create body are accepted, refused and turned into storage
// sources: the root filesystem choice, an S3 location on its own, and mounts. The tests are mainly
// tables pairing an input with the refusal text it must give, where an empty text means accepted.
// The helper here fills in endpoint, bucket and key, so a test varies just the two credentials;
// bind does the same for mounts by starting from a valid one.
S3 location(std::string access = "", std::string secret = "") {
  return S3{"https://s3.example", "bucket", "key", std::move(access), std::move(secret)};
}

// The type is compared exactly, so "Image", "S3" and " image" are unsupported rather than
// normalised. An empty type succeeds without choosing a source, even when an image and a path are
// present.
TEST(StorageSource, ByType) {
  const std::string required = "invalid request: S3 endpoint, bucket and object are required";
  struct Case {
    Rootfs rootfs;
    std::string refusal;
    // Read just for accepted rows; nullopt there demands a success that carries no source. In
    // refused rows the value is ignored.
    std::optional<ce::StorageSource> source;
  };
  const Case cases[] = {
      {Rootfs{.type = "", .imageurl = "img", .path = "/x"}, "", std::nullopt},
      {Rootfs{.type = "image", .imageurl = " img "}, "", ce::StorageSource::image(" img ")},
      {Rootfs{.type = "s3"}, "S3 rootfs storageInfo is required", {}},
      {Rootfs{.type = "s3", .storage_info = S3{"   ", "", "", "", ""}}, required, {}},
      {Rootfs{.type = "s3", .storage_info = location()}, "",
       ce::StorageSource::s3({"https://s3.example", "bucket", "key", "", ""})},
      {Rootfs{.type = "local", .path = "/srv/rootfs"}, "public local rootfs is not allowed", {}},
      {Rootfs{.type = "Image"}, "unsupported rootfs type", {}},
      {Rootfs{.type = "S3"}, "unsupported rootfs type", {}},
      {Rootfs{.type = " image"}, "unsupported rootfs type", {}},
  };
  for (const auto& c : cases) {
    auto result = storage_source(c.rootfs);
    EXPECT_EQ(refusal(result), c.refusal) << c.rootfs.type;
    if (result) {
      EXPECT_EQ(*result, c.source) << c.rootfs.type;
    }
  }
}

// A key counts as supplied as soon as it is not empty: a single space as access key with an empty
// secret already breaks the pairing. Both empty is accepted.
TEST(S3Location, KeyPairingAndRequiredMembers) {
  const std::string pairing = "invalid request: S3 access key and secret must be supplied together";
  EXPECT_EQ(refusal(s3(location())), "");
  EXPECT_EQ(refusal(s3(location("id", "secret"))), "");
  EXPECT_EQ(refusal(s3(location("", "secret"))), pairing);
  EXPECT_EQ(refusal(s3(location(" ", ""))), pairing);
  // Breaks two rules at once, a blank endpoint and a secret without its access key, to pin that
  // the required members are checked before the pairing.
  EXPECT_EQ(refusal(s3(S3{"   ", "b", "o", "", "secret"})),
            "invalid request: S3 endpoint, bucket and object are required");
  auto carried = s3(location("id", "secret"));
  ASSERT_TRUE(carried);
  EXPECT_EQ(carried->access_key_id, "id");
  EXPECT_EQ(carried->access_key_secret, "secret");
}

// Starts from a valid bind mount, then adds or replaces members. A nullptr override leaves the key
// present with a null value; it does not remove it.
json bind(json members = json::object()) {
  json m = {{"type", "bind"}, {"target", "/data"}, {"hostPath", "/srv/data"}};
  for (auto& [key, value] : members.items()) m[key] = value;
  return m;
}

TEST(MountContract, RefusalsInRuleOrder) {
  const std::string invalid_mount = "invalid request: invalid environment mount";
  const std::string concrete =
      "invalid request: Local directory creation requires a concrete absolute source path";
  const std::string local_bind = "invalid request: create_if_missing requires a Local bind mount";
  const std::string traversal = "host_path must be an absolute path without traversal";
  // Shape errors come first, among them two spellings of one key, such as hostPath with host_path.
  // Doubled and trailing slashes pass in a host path, but create_if_missing narrows it: "/srv//x"
  // is accepted without the flag and refused with it. In a target, ".." is refused only as a whole
  // segment, so "/a/..b" passes. An image of three spaces still counts as the one source and fails
  // later, as an empty storage source.
  const std::pair<json, std::string> cases[] = {
      {"bind", "invalid mount"},
      {nullptr, "invalid mount"},
      {bind({{"create_if_missing", nullptr}}), "invalid mount"},
      {bind({{"options", {1}}}), "invalid mount"},
      {bind({{"target", nullptr}}), "invalid mount"},
      {bind({{"host_path", "/srv"}}), "invalid mount"},
      {{{"type", "bind"}, {"imageUrl", "a"}, {"image_url", "b"}}, "invalid mount"},
      {json::array({"bind", "/d", json::array(), "", nullptr, "/srv", false, "eighth"}),
       "invalid mount"},
      {bind({{"imageUrl", "img"}}), "mount requires exactly one source"},
      {{{"type", "tmpfs"}, {"target", "/t"}}, "mount requires exactly one source"},
      {bind({{"s3Config", location().endpoint}}), "invalid mount"},
      {bind({{"hostPath", "/srv/./x"}}), traversal},
      {bind({{"hostPath", "/srv/../x"}}), traversal},
      {bind({{"hostPath", "srv/x"}}), traversal},
      {bind({{"hostPath", "/srv/\x1f"}}), traversal},
      {bind({{"hostPath", "/srv/\u0085"}}), traversal},
      {bind({{"hostPath", "/srv//x"}}), ""},
      {bind({{"hostPath", "/srv/x/"}}), ""},
      {bind({{"hostPath", "/srv/.hidden"}}), ""},
      {bind({{"hostPath", "/"}}), ""},
      {bind({{"hostPath", "/"}, {"create_if_missing", true}}), concrete},
      {bind({{"hostPath", "/srv//x"}, {"create_if_missing", true}}), concrete},
      {bind({{"hostPath", "/srv/x"}, {"create_if_missing", true}}), ""},
      {bind({{"type", "erofs"}, {"create_if_missing", true}}), local_bind},
      {{{"type", "bind"}, {"target", "/d"}, {"imageUrl", "img"}, {"create_if_missing", true}},
       local_bind},
      {bind({{"target", "/a/../b"}}), invalid_mount},
      {bind({{"target", "/a/.."}}), invalid_mount},
      {bind({{"target", "/a/..b"}}), ""},
      {bind({{"target", "/"}}), ""},
      {bind({{"target", "relative"}}), invalid_mount},
      {bind({{"options", {"ro", "  "}}}), invalid_mount},
      {bind({{"options", json::array()}}), ""},
      {bind({{"type", "Bind"}}), invalid_mount},
      {{{"type", "erofs"}, {"target", "/d"}, {"imageUrl", "   "}},
       "invalid request: storage source is required"},
      {{{"type", "erofs"}, {"target", "/d"}, {"s3Config", {{"endpoint", "e"}}}},
       "invalid request: S3 endpoint, bucket and object are required"},
  };
  for (const auto& [value, message] : cases) {
    EXPECT_EQ(refusal(mount(value)), message) << value.dump();
  }
}

TEST(MountContract, SourcesAndAlternativeKeys) {
  // The positional form: six values are enough, and the missing seventh reads as false. The empty
  // string and the null do not count as sources, so "/srv" is the only one.
  auto host = mount(json::array({"bind", "/data", json::array(), "", nullptr, "/srv"}));
  ASSERT_TRUE(host) << refusal(host);
  EXPECT_EQ(*host, (ce::Mount{"bind", "/data", {}, ce::StorageSource::local("/srv"), false}));

  // The snake_case host_path works alone, and a null s3Config counts as absent instead of as a
  // second source.
  auto alternative = mount({{"type", "bind"},
                            {"target", "/data"},
                            {"options", {"ro"}},
                            {"host_path", "/srv"},
                            {"s3Config", nullptr},
                            {"create_if_missing", true}});
  ASSERT_TRUE(alternative) << refusal(alternative);
  EXPECT_EQ(*alternative,
            (ce::Mount{"bind", "/data", {"ro"}, ce::StorageSource::local("/srv"), true}));

  // The S3 location may itself be a positional array: endpoint, bucket, key, access key, secret.
  auto object_store = mount({{"type", "erofs"},
                             {"target", "/models"},
                             {"s3_config", {"https://s3.example", "bucket", "key", "id", "s"}}});
  ASSERT_TRUE(object_store) << refusal(object_store);
  EXPECT_EQ(object_store->source,
            ce::StorageSource::s3({"https://s3.example", "bucket", "key", "id", "s"}));

  // Surrounding spaces in the image reference survive into the source.
  auto image = mount({{"type", "erofs"}, {"target", "/m"}, {"image_url", " img "}});
  ASSERT_TRUE(image) << refusal(image);
  EXPECT_EQ(image->source, ce::StorageSource::image(" img "));
}

}  // namespace
}  // namespace qor::apiserver::contract::testing
