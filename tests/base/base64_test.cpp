#include "base/base64.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qor::base {
namespace {

TEST(Base64Url, RoundTripsEveryByteWithoutPadding) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // Every length remainder, and every byte value in every position of a group.
  for (std::size_t n = 0; n <= all.size(); ++n) {
    const std::string bytes = all.substr(n % 3, n);
    const std::string text = base64url_encode(bytes);
    EXPECT_EQ(text.find_first_of("+/="), std::string::npos) << text;
    EXPECT_EQ(base64url_decode(text), bytes);
  }
  // "\xfb\xff" is "+/8" in the standard alphabet.
  EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8");
  EXPECT_EQ(base64url_decode("-_8"), std::string("\xfb\xff"));
}

TEST(Base64Url, RefusesEverythingButTheCanonicalUrlSafeForm) {
  struct Case {
    const char* text;
    const char* why;
  };
  for (const Case& c :
       {Case{"e30=", "padding"}, Case{"+_8", "standard alphabet"}, Case{"-/8", "standard alphabet"},
        Case{"e31", "stray low bits"}, Case{"e", "impossible length"}, Case{"e3 0", "blank"},
        Case{"e3\n0", "line break"}}) {
    EXPECT_FALSE(base64url_decode(c.text).has_value()) << c.why << ": " << c.text;
  }
  EXPECT_EQ(base64url_decode("e30"), std::string("{}"));
  EXPECT_EQ(base64url_decode(""), std::string());
}

}  // namespace
}  // namespace qor::base
