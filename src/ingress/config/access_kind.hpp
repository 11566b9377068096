#pragma once
// The kind of a data-plane access. Kept with the configuration, the lowest
// ingress layer, so that route resolution and the request pipeline share it.

#include <cstdint>
#include <optional>
#include <string_view>

namespace qor::ingress::config {

enum class AccessKind : std::uint8_t { Direct, Tunnel, PortForwarding, Ssh };

// "direct", "tunnel", "port-forwarding", "ssh".
std::string_view label(AccessKind kind);

// Trimmed, ASCII case ignored: "direct", "tunnel", "portforwarding",
// "port-forwarding", "port_forwarding", "ssh". Anything else (the empty text
// included) is no access kind.
std::optional<AccessKind> parse_access_kind(std::string_view text);

}  // namespace qor::ingress::config
