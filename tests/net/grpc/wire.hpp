#pragma once
// Hand-made gRPC wire bytes for tests, including malformed ones.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qor::net::grpc::test {

// A length-prefixed message with any flag byte, and optionally a length
// prefix that disagrees with the body.
inline std::string frame(std::string_view body, std::uint8_t flag = 0,
                         std::optional<std::uint32_t> len = {}) {
  std::uint32_t n = len ? *len : static_cast<std::uint32_t>(body.size());
  std::string out{static_cast<char>(flag), static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                  static_cast<char>(n >> 8), static_cast<char>(n)};
  return out + std::string(body);
}

}  // namespace qor::net::grpc::test
