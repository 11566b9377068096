/*
 * Turns bytes into Base64 text and back, in the standard and the URL-safe alphabet. One encoder
 * does the bit work, and the URL form is its unpadded output with two characters swapped. Both
 * decoders end in decode_unpadded, which is handed the alphabet; only the standard one strips
 * padding first.
 */
#include "base/base64.hpp"

#include <array>
#include <cstdint>

namespace qor::base {

namespace {
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

std::string base64_encode(std::string_view bytes, bool pad) {
  std::string out;
  std::size_t i = 0;
  auto u = [&](std::size_t k) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k]));
  };
  // Three bytes form 24 bits, cut into four indexes of six: "Man" is 0x4D616E, giving 19, 22, 5,
  // 46 and so "TWFu".
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (u(i) << 16) | (u(i + 1) << 8) | u(i + 2);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  // The missing bytes count as zero bits, which the decoder insists on: "M" gives 19 and 16, so
  // "TQ==".
  if (rest == 1) {
    std::uint32_t v = u(i) << 16;
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    std::uint32_t v = (u(i) << 16) | (u(i + 1) << 8);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

namespace {
constexpr char kB64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The first `len` characters of `text` in the given alphabet, unpadded.
std::optional<std::string> decode_unpadded(std::string_view text, std::size_t len,
                                           const char* alphabet) {
  std::array<int, 256> table;
  table.fill(-1);
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = i;
  // One character left over carries six bits, too few for a byte.
  if (len % 4 == 1) return std::nullopt;
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < len; ++i) {
    int v = table[static_cast<unsigned char>(text[i])];
    if (v < 0) return std::nullopt;
    // Old bits may shift off the top of `acc`: at most 12 low bits are still pending here.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // Leftover bits of a final partial group must be zero (canonical form).
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}
}  // namespace

std::optional<std::string> base64_decode(std::string_view text) {
  std::size_t len = text.size();
  if (len % 4 == 0 && len >= 4) {
    // At most two "=" go, and only when the length is a multiple of four. Any other "=" stays and
    // fails the alphabet lookup, so "TQ=" is refused.
    if (text[len - 1] == '=') --len;
    if (text[len - 1] == '=') --len;
  }
  return decode_unpadded(text, len, kB64);
}

std::optional<std::string> base64url_decode(std::string_view text) {
  return decode_unpadded(text, text.size(), kB64Url);
}

}  // namespace qor::base

namespace qor::base {

std::string base64url_encode(std::string_view bytes) {
  std::string out = base64_encode(bytes, false);
  // The alphabets differ only at indexes 62 and 63, so the length stays the same.
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

}  // namespace qor::base
