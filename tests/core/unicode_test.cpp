#include "core/unicode.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/utf8.hpp"

namespace qor::core::unicode {
namespace {

TEST(Utf8Decode, WellFormedAndIllFormedSequences) {
  struct Case {
    std::string bytes;
    char32_t code_point;
    std::size_t length;
    bool valid;
  };
  const Case cases[] = {
      {"A", U'A', 1, true},
      {std::string("\0x", 2), 0, 1, true},
      {"\xC2\x85", 0x85, 2, true},
      {"\xDF\xBF", 0x7FF, 2, true},
      {"\xE0\xA0\x80", 0x800, 3, true},
      {"\xE2\x80\xA8", 0x2028, 3, true},
      {"\xEF\xBB\xBF", 0xFEFF, 3, true},
      {"\xF0\x90\x80\x80", 0x10000, 4, true},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
      // Ill-formed: one replacement character for the first byte.
      {"\x80", kReplacementCharacter, 1, false},              // stray continuation
      {"\xC0\x80", kReplacementCharacter, 1, false},          // overlong NUL
      {"\xC1\xBF", kReplacementCharacter, 1, false},          // overlong
      {"\xE0\x9F\xBF", kReplacementCharacter, 1, false},      // overlong 3-byte
      {"\xED\xA0\x80", kReplacementCharacter, 1, false},      // surrogate U+D800
      {"\xF0\x8F\xBF\xBF", kReplacementCharacter, 1, false},  // overlong 4-byte
      {"\xF4\x90\x80\x80", kReplacementCharacter, 1, false},  // above U+10FFFF
      {"\xF5\x80\x80\x80", kReplacementCharacter, 1, false},
      {"\xFF", kReplacementCharacter, 1, false},
      {"\xE2\x82", kReplacementCharacter, 1, false},      // truncated
      {"\xE2\x28\xA1", kReplacementCharacter, 1, false},  // bad continuation
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    const auto d = decode_first(c.bytes);
    EXPECT_EQ(d.code_point, c.code_point);
    EXPECT_EQ(d.length, c.length);
    EXPECT_EQ(d.valid, c.valid);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
  }
  EXPECT_EQ(decode_first("").length, 0u);
}

TEST(Utf8Decode, WholeTexts) {
  EXPECT_EQ(decode("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"),
            std::u32string(U"a\u00E9\u20AC\U0001F600"));
  EXPECT_EQ(decode(""), std::u32string());
  EXPECT_FALSE(decode("ok\xC3"));
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_FALSE(is_valid_utf8("a\xED\xBF\xBF"));
  EXPECT_EQ(count_characters("a\xC3\xA9\xF0\x9F\x98\x80"), 3u);
  EXPECT_EQ(count_characters("\xFF\xFE"), 2u);
}

// The whole-text validator walks the bytes apart from the decoder: it must
// agree with the fault finder on every byte, every pair, every three-byte
// sequence of a three-byte lead, and the four-byte leads with every second
// byte and the boundary values of the others; alone and behind ASCII that
// reaches into a word.
TEST(Utf8Decode, ValidatorAgreesWithTheFaultFinderOnShortSequences) {
  const unsigned edges[] = {0x00, 0x7F, 0x80, 0xBF, 0xC0, 0xFF};
  std::size_t mismatches = 0;
  std::size_t checked = 0;
  const auto check = [&](const std::string& sample) {
    for (const std::size_t pad : {0U, 7U}) {
      const std::string text = std::string(pad, 'a') + sample;
      if (base::utf8::is_valid(text) != !base::utf8::first_fault(text)) ++mismatches;
      ++checked;
    }
  };
  for (unsigned a = 0; a < 256; ++a) {
    check(std::string(1, static_cast<char>(a)));
    for (unsigned b = 0; b < 256; ++b) {
      const std::string two{static_cast<char>(a), static_cast<char>(b)};
      check(two);
      if (a >= 0xE0 && a <= 0xEF) {
        for (unsigned c = 0; c < 256; ++c) check(two + static_cast<char>(c));
      } else if (a >= 0xC0) {
        for (const unsigned c : edges) {
          check(two + static_cast<char>(c));
          for (const unsigned d : edges) check(two + static_cast<char>(c) + static_cast<char>(d));
        }
      }
    }
  }
  EXPECT_EQ(mismatches, 0U);
  EXPECT_GT(checked, 2'000'000U);
}

TEST(WhiteSpace, ExactlyThePropertySet) {
  const char32_t members[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,
                              0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
                              0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028,
                              0x2029, 0x202F, 0x205F, 0x3000};
  std::size_t count = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (is_white_space(c)) ++count;
  }
  EXPECT_EQ(count, std::size(members));
  for (char32_t c : members)
    EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);
  // Look-alikes that other definitions of "space" include.
  const char32_t others[] = {0x08,   0x0E,   0x1C,   0x1D,   0x1E,   0x1F,   0x84,  0x86,
                             0x180E, 0x200B, 0x200C, 0x2060, 0xFEFF, 0x3001, 0x1FFF};
  for (char32_t c : others)
    EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);
}

TEST(ControlCharacters, GeneralCategoryCc) {
  std::size_t count = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (is_control(c)) ++count;
  }
  EXPECT_EQ(count, 65u);  // 0x00..0x1F and 0x7F..0x9F
  EXPECT_TRUE(is_control(0x00));
  EXPECT_TRUE(is_control(0x1F));
  EXPECT_FALSE(is_control(0x20));
  EXPECT_FALSE(is_control(0x7E));
  EXPECT_TRUE(is_control(0x7F));
  EXPECT_TRUE(is_control(0x9F));
  EXPECT_FALSE(is_control(0xA0));
  EXPECT_FALSE(is_control(0x200B));  // format character, not a control

  struct Case {
    std::string text;
    bool control;
  };
  const Case cases[] = {
      {"/plain/path", false},
      {"tab\there", true},
      {std::string("nul\0", 4), true},
      {"del\x7F", true},
      {"next line \xC2\x85", true},
      {"c1 end \xC2\x9F", true},
      {"no-break \xC2\xA0 space", false},
      {"lone byte \x85", false},  // ill-formed, not U+0085
      {"\xE2\x80\x8B zero width", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(has_control(c.text), c.control) << testing::PrintToString(c.text);
  }
}

TEST(Trim, RemovesWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string text;
    std::string trimmed;
    std::string start;
    std::string end;
  };
  const Case cases[] = {
      {"", "", "", ""},
      {"  ", "", "", ""},
      {"a", "a", "a", "a"},
      {" \t a b \r\n", "a b", "a b \r\n", " \t a b"},
      {"\xE3\x80\x80x\xC2\xA0", "x", "x\xC2\xA0", "\xE3\x80\x80x"},  // U+3000, U+00A0
      {"\xC2\x85x\xE2\x80\xA9", "x", "x\xE2\x80\xA9", "\xC2\x85x"},  // U+0085, U+2029
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B",     // U+200B is not White_Space
       "\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},
      {" \xFF ", "\xFF", "\xFF ", " \xFF"},  // an ill-formed byte stays
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(trim(c.text), c.trimmed);
    EXPECT_EQ(trim_start(c.text), c.start);
    EXPECT_EQ(trim_end(c.text), c.end);
    EXPECT_EQ(is_blank(c.text), c.trimmed.empty());
  }
}

}  // namespace
}  // namespace qor::core::unicode
