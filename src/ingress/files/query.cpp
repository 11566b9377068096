#include "ingress/files/query.hpp"

namespace qor::ingress::files {

std::string form_urlencode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '*' ||
        b == '-' || b == '.' || b == '_') {
      out.push_back(c);
    } else if (b == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0x0F]);
    }
  }
  return out;
}

void append_query_pair(std::string& out, std::string_view name, std::string_view value) {
  if (!out.empty() && out.back() != '?') out.push_back('&');
  out += form_urlencode(name);
  out.push_back('=');
  out += form_urlencode(value);
}

}  // namespace qor::ingress::files
