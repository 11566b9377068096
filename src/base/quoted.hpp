#pragma once
// Appends `text` between double quotes, unchanged, in one growth of `out`
// (one call and one capacity check instead of three), for writers of JSON or
// log text that have already found nothing in it to escape.

#include <cstring>
#include <string>
#include <string_view>

namespace qor::base {

inline void append_quoted(std::string& out, std::string_view text) {
  const std::size_t at = out.size();
  out.resize(at + text.size() + 2);
  char* p = out.data() + at;
  p[0] = '"';
  if (!text.empty()) std::memcpy(p + 1, text.data(), text.size());
  p[text.size() + 1] = '"';
}

}  // namespace qor::base
