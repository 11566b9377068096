#pragma once
// Percent-encoding ("%XX") of text.

#include <string>
#include <string_view>

namespace qor::base {

// "%20" -> " " (either hex case); malformed escapes stay as they are.
std::string percent_decode(std::string_view text);
// Every byte outside printable ASCII, and '%' itself, as "%XX" (upper-case hex).
std::string percent_encode(std::string_view text);

}  // namespace qor::base
