// The retention of a pause, from the wire into the domain.

#include "protocol/lifecycle_conversion.hpp"

#include <gtest/gtest.h>

#include "protocol/codec.hpp"
#include "tests/protocol/hex.hpp"

namespace qor::protocol::control {
namespace {

using core::lifecycle::RetentionPolicy;

// The wire message can leave the policy out or set it to an empty value; the conversion must
// refuse both and not pick a default.
TEST(RetentionConversion, AcceptsOnlyAnExplicitPositivePolicy) {
  struct Case {
    const char* wire_hex;  // encoded RetentionPolicy
    std::optional<RetentionPolicy> want;
    const char* error;
  };
  // 08 tags field 1 and 10 tags field 2, both varints. 90 BF 05 is 16 + 63 * 128 + 5 * 16384 =
  // 90000.
  const Case cases[] = {
      {"08 90 BF 05", RetentionPolicy::ttl(90000), nullptr},
      {"10 01", RetentionPolicy::forever(), nullptr},
      {"08 00", std::nullopt, "retention TTL must be positive"},
      {"10 00", std::nullopt, "explicit retention policy required"},
      {"", std::nullopt, "explicit retention policy required"},
      {"08 05 10 01", RetentionPolicy::forever(), nullptr},  // the last member wins
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire_hex);
    auto wire = decode<control::RetentionPolicy>(testing::unhex(c.wire_hex));
    // Every row decodes, the refused ones too, so each refusal below comes from to_domain and not
    // from the decoder.
    ASSERT_TRUE(wire.has_value());
    auto got = to_domain(*wire);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().display();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind(), core::Error::Kind::Invalid);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace qor::protocol::control
