#pragma once
// ASCII-only case handling for protocol tokens (header names, schemes, hosts):
// other bytes compare and copy unchanged, whatever the locale.

#include <string>
#include <string_view>

namespace qor::base {

constexpr char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string ascii_lower(std::string_view text);

bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace qor::base
