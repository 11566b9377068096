#pragma once
// Bytes as lowercase hexadecimal, two digits a byte, high nibble first
// (digests, trace and span ids, identifiers).

#include <cstddef>
#include <span>
#include <string>

namespace qor::base {

inline constexpr char kHexDigits[] = "0123456789abcdef";

// Writes the 2 * bytes.size() digits of `bytes` at `out`; returns the end.
inline char* write_hex(std::span<const unsigned char> bytes, char* out) {
  for (const unsigned char b : bytes) {
    *out++ = kHexDigits[b >> 4];
    *out++ = kHexDigits[b & 15];
  }
  return out;
}

// Appends the digits of `bytes` to `out`.
void append_hex(std::string& out, std::span<const unsigned char> bytes);

// The digits of `bytes`.
std::string hex(std::span<const unsigned char> bytes);

}  // namespace qor::base
