#pragma once
// Bytes as lowercase hexadecimal, two digits a byte, high nibble first
// (digests, trace and span ids, identifiers), and the value of one digit of
// either case when reading hexadecimal back.

#include <array>
#include <cstddef>
#include <cstring>
#include <span>
#include <string>

namespace qor::base {

inline constexpr char kHexDigits[] = "0123456789abcdef";

// The value of a hexadecimal digit of either case (0..15); -1 for any other
// character.
constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The two digits of every byte value, side by side: a byte costs one
// two-byte copy instead of two lookups and two stores (every request writes
// a few dozen digits for its ids).
inline constexpr std::array<char, 512> kHexPairs = [] {
  std::array<char, 512> pairs{};
  for (std::size_t b = 0; b < 256; ++b) {
    pairs[2 * b] = kHexDigits[b >> 4];
    pairs[2 * b + 1] = kHexDigits[b & 15];
  }
  return pairs;
}();

// Writes the 2 * bytes.size() digits of `bytes` at `out`; returns the end.
inline char* write_hex(std::span<const unsigned char> bytes, char* out) {
  for (const unsigned char b : bytes) {
    std::memcpy(out, &kHexPairs[2 * std::size_t{b}], 2);
    out += 2;
  }
  return out;
}

// Appends the digits of `bytes` to `out`.
void append_hex(std::string& out, std::span<const unsigned char> bytes);

// The digits of `bytes`.
std::string hex(std::span<const unsigned char> bytes);

}  // namespace qor::base
