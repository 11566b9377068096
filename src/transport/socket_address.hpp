#pragma once
// Socket addresses as configurations write them: numeric IPv4 or IPv6 with a
// port, never a host name.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qor::transport {

// A listen address: an IPv4 or IPv6 literal with a port. Host names are not
// addresses. IPv6 text may carry a numeric scope id ("[fe80::1%2]:80").
struct SocketAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first four
  std::uint32_t scope_id = 0;
  std::uint16_t port = 0;

  // "127.0.0.1:8080", "[::1]:8080"
  static std::optional<SocketAddress> parse(std::string_view text);
  std::string to_string() const;
  // 127.0.0.0/8 with any port, or exactly ::1 (not the IPv4-mapped form).
  bool is_loopback() const;
  bool operator==(const SocketAddress&) const = default;
};

}  // namespace qor::transport
