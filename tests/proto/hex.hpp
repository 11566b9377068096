/*
 * Turns hex text into bytes and back so that expected encodings stay readable. Passing text
 * through unhex and then hex gives one spacing and letter case to compare.
 */
#pragma once
// Hex text <-> bytes for golden-byte tests ("0A 02 65 31").

#include <cctype>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qor::proto::testing {

inline std::string unhex(std::string_view text) {
  std::string out;
  // -1 means no digit is waiting; otherwise this is the upper half of the next byte.
  int high = -1;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    int v = std::isdigit(static_cast<unsigned char>(c))
                ? c - '0'
                : std::toupper(static_cast<unsigned char>(c)) - 'A' + 10;
    if (v < 0 || v > 15) throw std::invalid_argument("bad hex");
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<char>(high * 16 + v));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd hex");
  return out;
}

inline std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that bytes from 0x80 up give an index of 0 to 15.
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

}  // namespace qor::proto::testing
