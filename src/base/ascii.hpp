#pragma once
// ASCII-only text rules for protocol tokens (header names and values, schemes,
// hosts): case handling where other bytes compare and copy unchanged, whatever
// the locale, and the checks of header-value text.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/word_scan.hpp"

namespace qor::base {

constexpr char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string ascii_lower(std::string_view text);

bool ascii_iequals(std::string_view a, std::string_view b);

// The token bytes of HTTP (field names, methods, Connection options): digits,
// letters and "!#$%&'*+-.^_`|~", by byte value, looked up once per byte of
// every field name a parser reads.
inline constexpr std::array<bool, 256> kHttpTokenChars = [] {
  std::array<bool, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = table[c - 'a' + 'A'] = true;
  for (const unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) table[c] = true;
  return table;
}();

constexpr bool http_token_char(unsigned char c) { return kHttpTokenChars[c]; }

// True for one or more token bytes: a well-formed field name or method.
inline bool http_token(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (!http_token_char(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// `text` without the spaces and tabs at either end: the optional whitespace
// around a header value or a list element.
constexpr std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// True when every byte is visible ASCII, a space or a tab (0x20..0x7E, 0x09):
// text a header value may carry, with no control byte, DEL or byte above 0x7F.
// Eight bytes at a time while all are plain: every request checks a few
// header values and ids.
inline bool visible_ascii(std::string_view text) {
  namespace ws = word_scan;
  std::size_t i = ws::plain_words(text, [](std::uint64_t x) {
    return ws::any_below(x, 0x20) | ws::any_high(x) | ws::any_equal(x, 0x7F);
  });
  for (; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return false;
  }
  return true;
}

// True when every byte is visible ASCII other than the space (0x21..0x7E):
// text such as a token that travels inside a header value as it is, and can
// neither end the header nor be split at a blank.
inline bool graphic_ascii(std::string_view text) {
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x21 || b > 0x7E) return false;
  }
  return true;
}

// True when `text` may be written as a header value: no control byte but
// tab, no DEL; bytes above 0x7F pass.
inline bool valid_header_value(std::string_view text) {
  namespace ws = word_scan;
  std::size_t i = ws::plain_words(
      text, [](std::uint64_t x) { return ws::any_below(x, 0x20) | ws::any_equal(x, 0x7F); });
  for (; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if ((b < 0x20 && b != '\t') || b == 0x7F) return false;
  }
  return true;
}

}  // namespace qor::base
