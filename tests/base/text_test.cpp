// The shared text codecs of base: percent and form encoding, hex digits and
// header-value text.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ascii.hpp"
#include "base/comma_list.hpp"
#include "base/hex.hpp"
#include "base/percent.hpp"

namespace qor::base {
namespace {

// The two decoders agree as long as two hex digits follow each "%". Otherwise the lenient one
// copies the stray "%" and goes on with the very next byte, while the strict one gives up the
// whole text. In "%%41" the first "%" is followed by "%4", so it stays, and the "%41" after it
// still decodes: "%A".
TEST(PercentCodecs, DecodeKeepsOrRefusesMalformedEscapes) {
  struct Case {
    std::string text;
    std::string lenient;                // percent_decode
    std::optional<std::string> strict;  // percent_decode_strict
  };
  // The "%00x" row passes an explicit length of 2, because a plain literal would end at its NUL
  // byte and compare as empty text.
  const Case cases[] = {
      {"", "", ""},
      {"a%20b", "a b", "a b"},
      {"%2f%2F%41", "//A", "//A"},
      {"%00x", std::string("\0x", 2), std::string("\0x", 2)},
      {"+", "+", "+"},
      {"%", "%", std::nullopt},
      {"a%2", "a%2", std::nullopt},
      {"%g0", "%g0", std::nullopt},
      {"%%41", "%A", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(percent_decode(c.text), c.lenient);
    EXPECT_EQ(percent_decode_strict(c.text), c.strict);
  }
}

TEST(PercentCodecs, FormEncodingAndDecoding) {
  // The form set leaves "*-._" alone but escapes "~". A character beyond ASCII is escaped byte by
  // byte, so C3 A9 becomes "%C3%A9".
  EXPECT_EQ(form_urlencode("AZaz09*-._ ~/+%\xC3\xA9"), "AZaz09*-._+%7E%2F%2B%25%C3%A9");
  EXPECT_EQ(form_urlencode("a b", FormSpace::Escaped), "a%20b");
  std::string out = "x=";
  // Appending must leave what the string already holds, here "x=".
  append_form_urlencoded(out, "1 2");
  EXPECT_EQ(out, "x=1+2");
  // Decoding: "+" is a space, "%2B" a plus, ill-formed UTF-8 a replacement.
  EXPECT_EQ(form_decode("a+b%2Bc"), "a b+c");
  // Form decoding is lenient as well: "%zz" stays as written.
  EXPECT_EQ(form_decode("%C3%A9%zz"), "\xC3\xA9%zz");
  // FF can't occur in UTF-8, and C3 opens a two-byte sequence that the text cuts short; both turn
  // into U+FFFD (EF BF BD). The literal is split because a "b" right after "\xBD" would be read as
  // a further hex digit.
  EXPECT_EQ(form_decode("a%FFb%C3"),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
  // The byte decoding is the same but keeps ill-formed UTF-8 as it is.
  EXPECT_EQ(form_decode_bytes("a+b%2Bc%C3%A9%zz"), "a b+c\xC3\xA9%zz");
  EXPECT_EQ(form_decode_bytes("a%FFb%C3"),
            "a\xFF"
            "b\xC3");
  // Every byte survives a round trip.
  std::string all;
  // The counter is an int because an 8-bit one could not reach 256 and the loop would not end.
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  // Spaces must be escaped here because plain percent decoding leaves "+" as it is: "a b" would
  // come back as "a+b".
  EXPECT_EQ(percent_decode_strict(form_urlencode(all, FormSpace::Escaped)), all);
  EXPECT_EQ(percent_decode(form_urlencode(all, FormSpace::Escaped)), all);
  // Only the byte decoder can restore this text, whose upper half is not valid UTF-8.
  EXPECT_EQ(form_decode_bytes(form_urlencode(all)), all);
}

TEST(PercentCodecs, UnreservedEncoding) {
  // Only the unreserved set stays: "*" and the space too are escaped.
  EXPECT_EQ(percent_encode_unreserved("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(percent_encode_unreserved("r\xC3\xA9sum\xC3\xA9 1*+%/.pdf"),
            "r%C3%A9sum%C3%A9%201%2A%2B%25%2F.pdf");
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  const std::string encoded = percent_encode_unreserved(all);
  // 52 letters, 10 digits and "-._~" make 66 bytes that stay single; the other 190 take three
  // characters each, 636 in all.
  EXPECT_EQ(encoded.size(), 66 + 3 * (256 - 66));
  EXPECT_EQ(percent_decode_strict(encoded), all);
}

TEST(HexValue, DigitsOfEitherCase) {
  for (int c = 0; c < 256; ++c) {
    // Where char is signed, values from 128 up turn negative here, so the lookup must cope with
    // negative input and still answer -1.
    const char ch = static_cast<char>(c);
    int want = -1;
    if (c >= '0' && c <= '9') want = c - '0';
    if (c >= 'a' && c <= 'f') want = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') want = c - 'A' + 10;
    EXPECT_EQ(hex_value(ch), want) << c;
  }
}

TEST(VisibleAscii, HeaderValueTextOnly) {
  EXPECT_TRUE(visible_ascii(""));
  EXPECT_TRUE(visible_ascii("Bearer a.b-c_d~ =\t!"));
  for (int c = 0; c < 256; ++c) {
    // Tab is the only control byte allowed; DEL (0x7F) and all bytes from 0x80 up are refused.
    const bool want = c == '\t' || (c >= 0x20 && c <= 0x7E);
    EXPECT_EQ(visible_ascii(std::string("ok") + static_cast<char>(c)), want) << c;
  }
}

TEST(HttpToken, TokenBytesOnly) {
  // An empty token is refused, whereas the other text checks accept empty input.
  EXPECT_FALSE(http_token(""));
  EXPECT_TRUE(http_token("Content-Type"));
  EXPECT_TRUE(http_token("!#$%&'*+-.^_`|~09AZaz"));
  const std::string_view extra = "!#$%&'*+-.^_`|~";
  for (int c = 0; c < 256; ++c) {
    const bool want = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                      (c != 0 && extra.find(static_cast<char>(c)) != std::string_view::npos);
    EXPECT_EQ(http_token_char(static_cast<unsigned char>(c)), want) << c;
    // The leading "x" keeps the text non-empty and valid, so the result depends on the last byte
    // alone.
    EXPECT_EQ(http_token(std::string("x") + static_cast<char>(c)), want) << c;
  }
}

TEST(TrimBlanks, SpacesAndTabsAtEitherEnd) {
  // Only space and tab count as blanks: line breaks, vertical tabs and form feeds stay, even at
  // the ends, and so do blanks between words.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},           {" \t ", ""}, {"a", "a"}, {" \ta b\t ", "a b"}, {"\r\na\n", "\r\na\n"},
      {"\va\f", "\va\f"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(trim_blanks(in), want) << in;
}

TEST(GraphicAscii, VisibleAsciiWithoutBlanks) {
  EXPECT_TRUE(graphic_ascii(""));
  EXPECT_TRUE(graphic_ascii("eyJ.a-b_c~!"));
  for (int c = 0; c < 256; ++c) {
    const bool want = c >= 0x21 && c <= 0x7E;
    EXPECT_EQ(graphic_ascii(std::string("ok") + static_cast<char>(c)), want) << c;
    // Testing the byte in front as well catches a check that looks only at the end.
    EXPECT_EQ(graphic_ascii(static_cast<char>(c) + std::string("ok")), want) << c;
  }
}

TEST(ValidHeaderValue, NoControlByteButTab) {
  EXPECT_TRUE(valid_header_value(""));
  for (int c = 0; c < 256; ++c) {
    // Unlike visible_ascii, this check lets bytes from 0x80 up through, which is why the
    // visible_ascii lines below add the 0x7E bound.
    const bool want = c == '\t' || (c >= 0x20 && c != 0x7F);
    // Before, inside and after a word of eight plain bytes.
    for (const std::string& plain : {std::string(), std::string("01234567"), std::string(9, 'x')}) {
      EXPECT_EQ(valid_header_value(plain + static_cast<char>(c)), want) << c;
      EXPECT_EQ(valid_header_value(static_cast<char>(c) + plain), want) << c;
      EXPECT_EQ(visible_ascii(plain + static_cast<char>(c)), want && c <= 0x7E) << c;
      EXPECT_EQ(visible_ascii(static_cast<char>(c) + plain), want && c <= 0x7E) << c;
    }
  }
}

}  // namespace
}  // namespace qor::base

TEST(CommaList, ElementsAsWrittenEmptyOnesKept) {
  // A text with n commas gives n + 1 elements, so "" yields one empty element and "a,,b," yields
  // four. Blanks beside a comma stay in the element; a caller that wants bare names has to trim
  // them.
  const std::vector<std::pair<std::string_view, std::vector<std::string_view>>> cases = {
      {"", {""}},
      {"gzip", {"gzip"}},
      {"gzip, chunked", {"gzip", " chunked"}},
      {" a ,\tb\t", {" a ", "\tb\t"}},
      {",", {"", ""}},
      {"a,,b,", {"a", "", "b", ""}},
      {",,", {"", "", ""}},
  };
  for (const auto& [text, expected] : cases) {
    std::vector<std::string_view> got;
    for (auto element : qor::base::comma_list(text)) got.push_back(element);
    EXPECT_EQ(got, expected) << "list \"" << text << "\"";
  }
}
