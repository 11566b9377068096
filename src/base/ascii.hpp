#pragma once
// ASCII-only text rules for protocol tokens (header names and values, schemes,
// hosts): case handling where other bytes compare and copy unchanged, whatever
// the locale, and the one check of header-value text.

#include <string>
#include <string_view>

namespace qor::base {

constexpr char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string ascii_lower(std::string_view text);

bool ascii_iequals(std::string_view a, std::string_view b);

// True when every byte is visible ASCII, a space or a tab (0x20..0x7E, 0x09):
// text a header value may carry, with no control byte, DEL or byte above 0x7F.
constexpr bool visible_ascii(std::string_view text) {
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return false;
  }
  return true;
}

}  // namespace qor::base
