#include "base/hex.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace qor::base {
namespace {

// Every byte value, in order: each digit pair must be the byte's own, high
// nibble first, lowercase.
TEST(Hex, EveryByteIsTwoLowercaseDigitsHighNibbleFirst) {
  std::array<unsigned char, 256> all{};
  for (int i = 0; i < 256; ++i) all[static_cast<std::size_t>(i)] = static_cast<unsigned char>(i);
  const std::string text = hex(all);
  ASSERT_EQ(text.size(), 512u);
  for (int i = 0; i < 256; ++i) {
    char expected[3];
    std::snprintf(expected, sizeof expected, "%02x", i);
    EXPECT_EQ(text.substr(static_cast<std::size_t>(2 * i), 2), expected) << i;
  }
}

TEST(Hex, AppendsAfterWhatIsThereAndWritesInPlace) {
  const std::array<unsigned char, 3> bytes{0x0f, 0xa0, 0x00};
  std::string out = "id=";
  append_hex(out, bytes);
  EXPECT_EQ(out, "id=0fa000");
  append_hex(out, {});
  EXPECT_EQ(out, "id=0fa000");

  char buffer[8] = {'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x'};
  char* end = write_hex(std::span(bytes).first(2), buffer + 1);
  EXPECT_EQ(end, buffer + 5);
  EXPECT_EQ(std::string(buffer, 8), "x0fa0xxx");
}

}  // namespace
}  // namespace qor::base
