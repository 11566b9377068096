#include "base/base64.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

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

TEST(Base64UrlTest, DecodingTable) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"", std::string()},
      {"YQ", std::string("a")},
      {"YWI", std::string("ab")},
      {"YWJj", std::string("abc")},
      {"-_8", std::string("\xfb\xff")},
      {"AAEC_w", std::string("\0\1\2\xff", 4)},
      // Padding, the standard alphabet, impossible lengths and stray bits fail.
      {"YQ==", std::nullopt},
      {"YWI=", std::nullopt},
      {"+/8", std::nullopt},
      {"YWJjZ", std::nullopt},
      {"YR", std::nullopt},
      {"YW I", std::nullopt},
      {"YW\nI", std::nullopt},
  };
  for (const auto& [text, bytes] : cases) EXPECT_EQ(base64url_decode(text), bytes) << text;
  // The standard decoder keeps accepting its own alphabet with padding.
  EXPECT_EQ(base64_decode("+/8="), std::string("\xfb\xff"));
  EXPECT_EQ(base64_decode("-_8"), std::nullopt);
}

}  // namespace
}  // namespace qor::base
