/*
 * Decodes and encodes "%XX" escapes byte by byte; form_decode alone looks at whether the result is
 * UTF-8. The decoders read digits through hex_value and differ on a malformed escape:
 * percent_decode copies it, percent_decode_strict gives up the whole text. Both form decoders go
 * through percent_decode after turning "+" into spaces. The form encoder and
 * percent_encode_unreserved share append_escape and differ in the bytes they keep.
 */
#include "base/percent.hpp"

#include <fmt/format.h>

#include "base/hex.hpp"
#include "base/utf8.hpp"

namespace qor::base {

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text: in "a%2" the "%" is at 1 and 3 < 3 fails, so it is
    // copied.
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        // Decoded bytes are not scanned again: "%2541" gives "%41", not "A".
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string form_decode_bytes(std::string_view text) {
  std::string spaced(text);
  // Must come before the decoding, or the "+" out of "%2B" would become a space too.
  for (char& c : spaced) {
    if (c == '+') c = ' ';
  }
  return percent_decode(spaced);
}

std::string form_decode(std::string_view text) {
  std::string bytes = form_decode_bytes(text);
  if (utf8::is_valid(bytes)) return bytes;
  std::string out;
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const auto d = utf8::decode_first(rest);
    if (d.valid) {
      out.append(rest.substr(0, d.length));
    } else {
      out += "\xEF\xBF\xBD";  // U+FFFD
    }
    // An ill-formed byte advances by one, so each gets its own U+FFFD and the loop always ends.
    rest.remove_prefix(d.length == 0 ? 1 : d.length);
  }
  return out;
}

std::optional<std::string> percent_decode_strict(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hex_value(text[i + 1]);
    const int lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "%2F" gives 2 * 16 + 15 = 47, the "/".
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::string percent_encode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c >= 0x20 && c <= 0x7e && c != '%')
      out.push_back(static_cast<char>(c));
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

namespace {

constexpr bool alphanumeric(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

void append_escape(std::string& out, unsigned char c) {
  // Separate from kHexDigits, whose letters are lowercase.
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kUpperHex[c >> 4]);
  out.push_back(kUpperHex[c & 0xF]);
}

}  // namespace

void append_form_urlencoded(std::string& out, std::string_view text, FormSpace space) {
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (alphanumeric(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out.push_back(ch);
    } else if (c == ' ' && space == FormSpace::Plus) {
      out.push_back('+');
    } else {
      append_escape(out, c);
    }
  }
}

std::string form_urlencode(std::string_view text, FormSpace space) {
  std::string out;
  // A lower bound only: an escaped byte takes three characters.
  out.reserve(text.size());
  append_form_urlencoded(out, text, space);
  return out;
}

std::string percent_encode_unreserved(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (alphanumeric(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(ch);
    } else {
      append_escape(out, c);
    }
  }
  return out;
}

}  // namespace qor::base
