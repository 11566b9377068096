#pragma once
// The page sizes of the query strings: an optional '+' and decimal digits only.

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qor::apiserver::api {

// The number, or nothing for an empty text, a sign alone, any other character
// or a value beyond 32 bits.
inline std::optional<std::uint32_t> parse_page_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace qor::apiserver::api
