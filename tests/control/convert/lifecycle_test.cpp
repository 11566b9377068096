// Retention policies from the wire into the domain, and runtime profiles from
// the domain onto the wire.

#include "control/convert/lifecycle.hpp"

#include <gtest/gtest.h>

#include <string>

#include "control/convert/runtime_profile.hpp"
#include "proto/codec.hpp"

namespace qor::control::convert {
namespace {

namespace c = control;
using core::lifecycle::RetentionPolicy;

// Covers two conversions that run in opposite directions. Retention policies are received, so they
// are built or decoded as messages and passed to lifecycle::try_from, which may refuse them.
// Runtime profiles are sent, so domain values go through runtime_profile::to_wire, which returns
// the message directly. The retention helpers choose a member of the policy by index, which keeps
// a member set to 0 or false distinct from no member at all.
c::RetentionPolicy ttl(std::uint64_t s) {
  c::RetentionPolicy p;
  p.policy.emplace<c::RetentionPolicy::kTtlSeconds>(s);
  return p;
}

// Emplacing by index selects this member even for false, which the tests need in order to tell it
// from an empty policy.
c::RetentionPolicy forever(bool value) {
  c::RetentionPolicy p;
  p.policy.emplace<c::RetentionPolicy::kForever>(value);
  return p;
}

TEST(RetentionConversion, Table) {
  struct Case {
    const char* name;
    c::RetentionPolicy in;
    core::Result<RetentionPolicy> out;
  };
  // A TTL has no upper limit short of the 64-bit maximum, but 0 is refused. Forever set to false
  // counts as no choice and gives the same error as a policy without a member.
  const Case cases[] = {
      {"ttl 90000", ttl(90000), RetentionPolicy::ttl(90000)},
      {"ttl 1", ttl(1), RetentionPolicy::ttl(1)},
      {"ttl max", ttl(UINT64_MAX), RetentionPolicy::ttl(UINT64_MAX)},
      {"forever true", forever(true), RetentionPolicy::forever()},
      {"ttl 0", ttl(0), std::unexpected(core::Error::invalid("retention TTL must be positive"))},
      {"forever false", forever(false),
       std::unexpected(core::Error::invalid("explicit retention policy required"))},
      {"no member", c::RetentionPolicy{},
       std::unexpected(core::Error::invalid("explicit retention policy required"))},
  };
  // Comparing whole results covers the value on success and the error on failure in one step.
  for (const auto& tc : cases) EXPECT_EQ(lifecycle::try_from(tc.in), tc.out) << tc.name;
}

TEST(RetentionConversion, FromTheWire) {
  struct Case {
    std::string bytes;
    core::Result<RetentionPolicy> out;
  };
  const Case cases[] = {
      // ttl_seconds 0 is a set member, written and read back as such.
      {std::string("\x08\x00", 2),
       std::unexpected(core::Error::invalid("retention TTL must be positive"))},
      // ttl_seconds then forever true: the last member wins.
      {std::string("\x08\x05\x10\x01", 4), RetentionPolicy::forever()},
      // forever then ttl_seconds 7.
      {std::string("\x10\x01\x08\x07", 4), RetentionPolicy::ttl(7)},
      {std::string("\x10\x00", 2),
       std::unexpected(core::Error::invalid("explicit retention policy required"))},
      {std::string(), std::unexpected(core::Error::invalid("explicit retention policy required"))},
  };
  for (const auto& tc : cases) {
    auto decoded = proto::decode<c::RetentionPolicy>(tc.bytes);
    // Decoding must succeed for every row, even the empty input. Unusable policies are for the
    // conversion to find.
    ASSERT_TRUE(decoded) << decoded.error().display();
    EXPECT_EQ(lifecycle::try_from(*decoded), tc.out);
  }
  // If the zero were dropped when written, the receiver would see no member and report a missing
  // policy instead of a bad TTL.
  EXPECT_EQ(proto::encode(ttl(0)), std::string("\x08\x00", 2));
}

TEST(RuntimeProfileToWire, EveryFieldIsCarried) {
  core::runtime_profile::RuntimeProfile d;
  d.rootfs = {"kata", "image", "", "registry/app@sha256:" + std::string(64, 'b'), true};
  d.bootstrap.type = "image";
  d.bootstrap.image = d.rootfs.image;
  d.bootstrap.target = "/opt/app";
  // The trailing empty argument must survive, because dropping it would change the argument list
  // of the process.
  d.bootstrap.entrypoint = {"/opt/app/run", "--serve", ""};
  d.env = {{"B", "2"}, {"A", "1"}};

  const auto w = runtime_profile::to_wire(d);
  ASSERT_TRUE(w.rootfs && w.bootstrap);
  // The wire form puts the flag before the image, while the domain form has it last.
  EXPECT_EQ(*w.rootfs, (c::RuntimeRootfs{"kata", "image", "", true, d.rootfs.image}));
  // The last text was never assigned above, so it comes from the default of the domain type.
  EXPECT_EQ(*w.bootstrap, (c::RuntimeBootstrap{"image",
                                               "",
                                               "/opt/app",
                                               {"/opt/app/run", "--serve", ""},
                                               d.rootfs.image,
                                               "/etc/qor-image-process.json"}));
  EXPECT_EQ(w.env, (c::StringMap{{"A", "1"}, {"B", "2"}}));
}

TEST(RuntimeProfileToWire, EmptyEnvironmentStillWritesRootfsAndBootstrap) {
  const auto w = runtime_profile::to_wire(core::runtime_profile::RuntimeProfile{});
  EXPECT_TRUE(w.env.empty());
  ASSERT_TRUE(w.rootfs && w.bootstrap);
  // rootfs (field 1) empty; bootstrap (field 2) with only its default
  // image_process_config (field 6).
  const std::string config = "/etc/qor-image-process.json";
  // The path has 27 characters, so its length byte is 27 and the bootstrap length is 29, with one
  // byte added for tag 0x32 and one for the inner length. Both are below 128 and so fit in a
  // single varint byte, which the casts to char depend on.
  EXPECT_EQ(proto::encode(w), std::string("\x0a\x00\x12", 3) + char(config.size() + 2) + "\x32" +
                                  char(config.size()) + config);
}

}  // namespace
}  // namespace qor::control::convert
