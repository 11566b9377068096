#pragma once
// An IP address, version 4 or 6, as the route table and the stream targets
// carry it. Kept apart from Asio so that route headers stay light.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qor::ingress::routing {

struct IpAddress {
  enum class Family : std::uint8_t { V4, V6 };

  Family family = Family::V4;
  // V4 uses the first four bytes; the rest stay zero.
  std::array<std::uint8_t, 16> bytes{};

  // An IPv4 dotted quad or an IPv6 address written without brackets, port or
  // zone; nothing else (no surrounding space, no leading zeros in a quad).
  static std::optional<IpAddress> parse(std::string_view text);
  // 0.0.0.0
  static IpAddress unspecified_v4() { return IpAddress{}; }

  std::string to_string() const;
  bool operator==(const IpAddress&) const = default;
};

}  // namespace qor::ingress::routing
