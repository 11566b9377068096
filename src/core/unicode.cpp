#include "core/unicode.hpp"

namespace qor::core::unicode {

namespace {

constexpr bool is_continuation(unsigned char b) noexcept { return (b & 0xC0) == 0x80; }

}  // namespace

Decoded decode_first(std::string_view text) noexcept {
  if (text.empty()) return {kReplacementCharacter, 0, false};
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 < 0x80) return {b0, 1, true};

  const Decoded invalid{kReplacementCharacter, 1, false};
  std::size_t length = 0;
  char32_t cp = 0;
  // Bounds of the second byte exclude overlong forms, surrogates and values above U+10FFFF.
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return invalid;
  }
  if (text.size() < length) return invalid;
  const auto b1 = static_cast<unsigned char>(text[1]);
  if (b1 < lo || b1 > hi) return invalid;
  cp = (cp << 6) | (b1 & 0x3F);
  for (std::size_t i = 2; i < length; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (!is_continuation(b)) return invalid;
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, length, true};
}

bool is_valid_utf8(std::string_view text) noexcept {
  while (!text.empty()) {
    const auto d = decode_first(text);
    if (!d.valid) return false;
    text.remove_prefix(d.length);
  }
  return true;
}

std::optional<std::u32string> decode(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto d = decode_first(text);
    if (!d.valid) return std::nullopt;
    out.push_back(d.code_point);
    text.remove_prefix(d.length);
  }
  return out;
}

std::size_t count_characters(std::string_view text) noexcept {
  std::size_t n = 0;
  while (!text.empty()) {
    text.remove_prefix(decode_first(text).length);
    ++n;
  }
  return n;
}

bool is_white_space(char32_t c) noexcept {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  if (c < 0x85) return false;
  switch (c) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool is_control(char32_t c) noexcept { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

std::string_view trim_start(std::string_view text) noexcept {
  while (!text.empty()) {
    const auto d = decode_first(text);
    if (!d.valid || !is_white_space(d.code_point)) break;
    text.remove_prefix(d.length);
  }
  return text;
}

std::string_view trim_end(std::string_view text) noexcept {
  // UTF-8 cannot be decoded backwards without re-synchronising, so walk forwards
  // and remember where the last character that is not white space ends.
  std::size_t end = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto d = decode_first(text.substr(pos));
    pos += d.length;
    if (!d.valid || !is_white_space(d.code_point)) end = pos;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) noexcept { return trim_end(trim_start(text)); }

bool is_blank(std::string_view text) noexcept { return trim_start(text).empty(); }

bool has_control(std::string_view text) noexcept {
  while (!text.empty()) {
    const auto d = decode_first(text);
    if (d.valid && is_control(d.code_point)) return true;
    text.remove_prefix(d.length);
  }
  return false;
}

}  // namespace qor::core::unicode
