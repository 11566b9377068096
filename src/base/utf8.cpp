#include "base/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace qor::base::utf8 {
namespace {

// One step over the sequence at the start of `s` (n >= 1 bytes).
struct Step {
  std::size_t length = 0;  // bytes of a well-formed character; 0 on a fault
  char32_t code_point = 0;
  std::size_t bad = 0;      // invalid sequence of this many bytes
  bool incomplete = false;  // the text ends inside the sequence
};

Step step(const unsigned char* s, std::size_t n) noexcept {
  const unsigned char b0 = s[0];
  if (b0 < 0x80) return {1, b0, 0, false};
  std::size_t width = 0;
  char32_t cp = 0;
  // Bounds of the second byte exclude overlong forms, surrogates and values above U+10FFFF.
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    width = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    width = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    width = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0, 0, 1, false};
  }
  if (n < 2) return {0, 0, 0, true};
  if (s[1] < lo || s[1] > hi) return {0, 0, 1, false};
  cp = (cp << 6) | (s[1] & 0x3F);
  for (std::size_t k = 2; k < width; ++k) {
    if (n <= k) return {0, 0, 0, true};
    if ((s[k] & 0xC0) != 0x80) return {0, 0, k, false};
    cp = (cp << 6) | (s[k] & 0x3F);
  }
  return {width, cp, 0, false};
}

const unsigned char* bytes(std::string_view text) noexcept {
  return reinterpret_cast<const unsigned char*>(text.data());
}

// The end of the ASCII run that starts at `i`, looked at eight bytes at a
// time (it may stop up to seven bytes short of the run's end).
std::size_t utf8_ascii_run_end(const unsigned char* p, std::size_t i, std::size_t n) noexcept {
  while (i + 8 <= n) {
    std::uint64_t chunk;
    std::memcpy(&chunk, p + i, 8);
    if (chunk & 0x8080808080808080ULL) break;
    i += 8;
  }
  return i;
}

}  // namespace

Decoded decode_first(std::string_view text) noexcept {
  if (text.empty()) return {kReplacementCharacter, 0, false};
  const Step s = step(bytes(text), text.size());
  if (s.length == 0) return {kReplacementCharacter, 1, false};
  return {s.code_point, s.length, true};
}

std::optional<Fault> first_fault(std::string_view text) noexcept {
  const unsigned char* p = bytes(text);
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    i = utf8_ascii_run_end(p, i, n);
    if (i >= n) break;
    const Step s = step(p + i, n - i);
    if (s.length == 0) return Fault{i, s.incomplete ? 0 : s.bad};
    i += s.length;
  }
  return std::nullopt;
}

// first_fault's walk without its bookkeeping: only the byte ranges are
// checked, no code point is assembled (the validator of every WebSocket text
// message and every proto3 string).
bool is_valid(std::string_view text) noexcept {
  const unsigned char* p = bytes(text);
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    i = utf8_ascii_run_end(p, i, n);
    if (i >= n) break;
    const unsigned char b0 = p[i];
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    // As in `step`: the second byte's bounds exclude overlong forms,
    // surrogates and values above U+10FFFF.
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    std::size_t width = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      width = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      width = 3;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      width = 4;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (n - i < width || p[i + 1] < lo || p[i + 1] > hi) return false;
    for (std::size_t k = 2; k < width; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
    }
    i += width;
  }
  return true;
}

}  // namespace qor::base::utf8
