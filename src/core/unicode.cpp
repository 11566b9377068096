#include "core/unicode.hpp"

namespace qor::core::unicode {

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
  // An ASCII byte is a character of its own (no sequence holds one): when
  // the last is one that is not white space, nothing is trimmed.
  if (!text.empty()) {
    const auto last = static_cast<unsigned char>(text.back());
    if (last < 0x80 && !is_white_space(last)) return text;
  }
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
