/*
 * Checks parse_int and parse_bool against tables of accepted and refused text. The integer cases
 * pin the value or the exact failure text, and so also which failure is reported when a text has
 * two problems. The boolean cases require one message for whatever is refused, built from the name
 * passed as first argument.
 */
#include "process/parse.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qor::process {
namespace {

// A set value means the parse must succeed and error is not looked at; nullopt means error holds
// the full text display() must give.
struct IntCase {
  std::string text;
  std::optional<std::uint64_t> value;
  std::string error;
};

TEST(ParseInt, Unsigned64FollowsTheIntegerRule) {
  // The first problem from the left decides: 99999999999999999999x passes the 64-bit maximum
  // before its x is reached, so it must report too large and not an invalid digit.
  const IntCase cases[] = {
      {"0", 0, ""},
      {"+2048", 2048, ""},
      {"0007", 7, ""},
      {"18446744073709551615", UINT64_MAX, ""},
      {"18446744073709551616", std::nullopt, "number too large to fit in target type"},
      {"99999999999999999999x", std::nullopt, "number too large to fit in target type"},
      {"", std::nullopt, "cannot parse integer from empty string"},
      {"+", std::nullopt, "invalid digit found in string"},
      {"-", std::nullopt, "invalid digit found in string"},
      {"-1", std::nullopt, "invalid digit found in string"},
      {"-0", std::nullopt, "invalid digit found in string"},
      {" 2048", std::nullopt, "invalid digit found in string"},
      {"2048 ", std::nullopt, "invalid digit found in string"},
      {"++1", std::nullopt, "invalid digit found in string"},
      {"0x10", std::nullopt, "invalid digit found in string"},
      {"1_000", std::nullopt, "invalid digit found in string"},
  };
  for (const auto& c : cases) {
    auto r = parse_int<std::uint64_t>(c.text);
    if (c.value) {
      // ASSERT, not EXPECT, because the next line dereferences the result.
      ASSERT_TRUE(r.has_value()) << c.text;
      EXPECT_EQ(*r, *c.value) << c.text;
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().display(), c.error) << c.text;
    }
  }
}

TEST(ParseInt, NarrowAndSignedTargets) {
  EXPECT_EQ(parse_int<std::uint16_t>("65535").value(), 65535);
  EXPECT_EQ(parse_int<std::uint16_t>("70000").error().display(),
            "number too large to fit in target type");
  // The magnitude 9223372036854775808 does not fit in int64_t, so reading it as positive and
  // negating afterwards would fail on this valid input.
  EXPECT_EQ(parse_int<std::int64_t>("-9223372036854775808").value(), INT64_MIN);
  EXPECT_EQ(parse_int<std::int64_t>("+9223372036854775807").value(), INT64_MAX);
  EXPECT_EQ(parse_int<std::int64_t>("9223372036854775808").error().display(),
            "number too large to fit in target type");
  EXPECT_EQ(parse_int<std::int64_t>("-9223372036854775809").error().display(),
            "number too small to fit in target type");
  EXPECT_EQ(parse_int<std::int32_t>("-").error().display(), "invalid digit found in string");
  EXPECT_EQ(parse_int<std::int32_t>("+-1").error().display(), "invalid digit found in string");
}

TEST(ParseBool, AcceptedSpellingsAndTheFailureText) {
  // The last spelling has U+00A0 in front and U+3000 behind, so trimming must know multi-byte
  // white space too.
  for (const char* t :
       {"1", "on", "yes", "true", " TRUE ", "\tYes\n", "On", "\xc2\xa0yes\xe3\x80\x80"}) {
    EXPECT_EQ(parse_bool("X", t), true) << t;
  }
  for (const char* t : {"0", "no", "off", "false", " False"}) {
    EXPECT_EQ(parse_bool("X", t), false) << t;
  }
  // Blank text is refused, not read as false, and a space inside a word is not trimmed away.
  for (const char* t : {"", " ", "2", "y", "enabled", "t rue"}) {
    auto r = parse_bool("QOR_TRACE_ENABLED", t);
    ASSERT_FALSE(r.has_value()) << t;
    EXPECT_EQ(r.error(), "QOR_TRACE_ENABLED must be a boolean");
  }
}

}  // namespace
}  // namespace qor::process
