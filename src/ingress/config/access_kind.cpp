/*
 * Turns access kinds into their labels and back. Each label parses to the kind it came from, and
 * the parser takes two more spellings of port forwarding.
 */
#include "ingress/config/access_kind.hpp"

#include <string>

#include "core/unicode.hpp"

namespace qor::ingress::config {

std::string_view label(AccessKind kind) {
  switch (kind) {
    case AccessKind::Direct:
      return "direct";
    case AccessKind::Tunnel:
      return "tunnel";
    case AccessKind::PortForwarding:
      return "port-forwarding";
    case AccessKind::Ssh:
      return "ssh";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "direct";
}

std::optional<AccessKind> parse_access_kind(std::string_view text) {
  std::string s(core::unicode::trim(text));
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (s == "direct") return AccessKind::Direct;
  if (s == "tunnel") return AccessKind::Tunnel;
  if (s == "portforwarding" || s == "port-forwarding" || s == "port_forwarding") {
    return AccessKind::PortForwarding;
  }
  if (s == "ssh") return AccessKind::Ssh;
  return std::nullopt;
}

}  // namespace qor::ingress::config
