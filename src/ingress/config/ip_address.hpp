#pragma once
// An IP address, version 4 or 6, as the route table and the stream targets
// carry it and the client allow-list checks it. Kept apart from Asio so that
// route headers stay light.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qor::ingress::config {

struct IpAddress {
  enum class Family : std::uint8_t { V4, V6 };

  Family family = Family::V4;
  // V4 uses the first four bytes; the rest stay zero.
  std::array<std::uint8_t, 16> bytes{};

  // An IPv4 dotted quad or an IPv6 address written without brackets, port or
  // zone, in its standard form (dotted quad without leading zeros, RFC 4291);
  // nothing else (no surrounding space).
  static std::optional<IpAddress> parse(std::string_view text);
  // 0.0.0.0
  static IpAddress unspecified_v4() { return IpAddress{}; }

  std::string to_string() const;
  bool operator==(const IpAddress&) const = default;
};

}  // namespace qor::ingress::config
