/*
 * Turns bytes into lowercase hexadecimal text, growing the string once so that write_hex can fill
 * the new tail.
 */
#include "base/hex.hpp"

namespace qor::base {

void append_hex(std::string& out, std::span<const unsigned char> bytes) {
  const std::size_t at = out.size();
  out.resize(at + 2 * bytes.size());
  write_hex(bytes, out.data() + at);
}

std::string hex(std::span<const unsigned char> bytes) {
  std::string out;
  append_hex(out, bytes);
  return out;
}

}  // namespace qor::base
