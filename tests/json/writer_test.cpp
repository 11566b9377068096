#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qor::json {
namespace {

std::string written(std::string_view text) {
  std::string out;
  append_string(out, text);
  return out;
}

TEST(AppendString, EscapesOnlyWhatJsonNeeds) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f/", "\"\x7f/\""},
      {"caf\xC3\xA9 \xE2\x82\xAC", "\"caf\xC3\xA9 \xE2\x82\xAC\""},
  };
  for (const auto& c : cases) EXPECT_EQ(written(c.text), c.expected);
  // Whatever is written reads back as the same text.
  for (const auto& c : cases) EXPECT_EQ(nlohmann::json::parse(written(c.text)), c.text);
}

// Every ASCII byte at every place of a text longer than two scanned words,
// beside multi-byte UTF-8: the same bytes as the JSON library's compact dump
// (which the API server's error bodies must match).
TEST(AppendString, SameBytesAsTheLibraryAtEveryPlace) {
  const std::string base = "0123456789abcdef\xC3\xA9xyz";
  for (int byte = 0; byte < 0x80; ++byte) {
    for (std::size_t at = 0; at <= base.size(); ++at) {
      if (at > 16 && at < 18) continue;  // inside the two bytes of U+00E9
      std::string text = base;
      text.insert(at, 1, static_cast<char>(byte));
      ASSERT_EQ(written(text), nlohmann::json(text).dump()) << byte << " at " << at;
    }
  }
}

TEST(QuoteRaw, BytesThatAreNotUtf8AsHex) {
  EXPECT_EQ(quote_raw("20\xFF"
                      "48"),
            R"("20\xFF48")");
  EXPECT_EQ(quote_raw("a\"\n\xC3\xA9\xC3"), "\"a\\\"\\n\xC3\xA9\\xC3\"");
  EXPECT_EQ(quote_raw("\xC2\x85\x01"), R"("\u{85}\u{1}")");
  EXPECT_EQ(quote_raw(""), R"("")");
}

TEST(TextWriter, CompactInCallOrder) {
  TextWriter w;
  w.begin_object()
      .key("z")
      .number(std::uint64_t{18446744073709551615u})
      .key("a")
      .begin_array()
      .number(-1)
      .string("s")
      .null()
      .boolean(true)
      .begin_object()
      .end_object()
      .end_array()
      .key("r")
      .raw(R"({"x":1})")
      .end_object();
  EXPECT_EQ(w.text(), R"({"z":18446744073709551615,"a":[-1,"s",null,true,{}],"r":{"x":1}})");
}

TEST(QuoteDebug, ControlCharactersOnly) {
  EXPECT_EQ(quote_debug("a\"b\nc"), R"("a\"b\nc")");
  EXPECT_EQ(quote_debug(std::string("\0\t\r\\", 4)), R"("\0\t\r\\")");
  EXPECT_EQ(quote_debug("\x01\x1b\x7f"), R"("\u{1}\u{1b}\u{7f}")");
  EXPECT_EQ(quote_debug("\xC2\x85\xC2\xA0"), "\"\\u{85}\xC2\xA0\"");
  EXPECT_EQ(quote_debug("'\xC3\xA9'"), "\"'\xC3\xA9'\"");
}

}  // namespace
}  // namespace qor::json
