#include "ingress/agent/query.hpp"

#include "core/unicode.hpp"

namespace qor::ingress::agent::query {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string form_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < text.size() &&
               hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  if (core::unicode::is_valid_utf8(bytes)) return bytes;
  std::string out;
  for (std::size_t i = 0; i < bytes.size();) {
    const auto d = core::unicode::decode_first(std::string_view(bytes).substr(i));
    if (d.valid) {
      out.append(bytes, i, d.length);
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += d.length == 0 ? 1 : d.length;
  }
  return out;
}

std::vector<Pair> pairs(std::string_view query) {
  std::vector<Pair> out;
  std::string_view rest = query;
  for (;;) {
    const auto amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    if (!piece.empty()) {
      const auto eq = piece.find('=');
      Pair pair;
      pair.raw = piece;
      pair.name = form_decode(piece.substr(0, eq));
      if (eq != std::string_view::npos) pair.value = form_decode(piece.substr(eq + 1));
      out.push_back(std::move(pair));
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return out;
}

}  // namespace qor::ingress::agent::query
