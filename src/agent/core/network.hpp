#pragma once
// The sandbox network policy of the embedded activator, as operators write
// it in the "sandbox_network" object of the agent configuration. Only read:
// every semantic check belongs to its conversion into a create request.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.hpp"

namespace qor::agent::network {

enum class EgressProtocol : std::uint8_t { Tcp, Udp, Icmp };  // "tcp", "udp", "icmp"

struct PortRange {
  std::uint16_t first = 0;
  std::uint16_t last = 0;
  bool operator==(const PortRange&) const = default;
};

struct EgressAllow {
  std::string cidr;
  EgressProtocol protocol = EgressProtocol::Tcp;
  std::optional<PortRange> ports;  // absent: no port restriction
  bool operator==(const EgressAllow&) const = default;
};

struct SandboxNetworkPolicy {
  std::vector<std::string> sandbox_cidrs;
  std::vector<std::string> internal_cidrs;
  bool public_egress = false;
  std::vector<EgressAllow> egress_allow;
  bool operator==(const SandboxNetworkPolicy&) const = default;
};

std::string_view to_string(EgressProtocol protocol);

// Readers: every listed key required (only "ports" may be missing or null),
// unknown and repeated keys refused, array forms accepted.
json::Status read_json(json::Reader& r, EgressProtocol& out);
json::Status read_json(json::Reader& r, PortRange& out);
json::Status read_json(json::Reader& r, EgressAllow& out);
json::Status read_json(json::Reader& r, SandboxNetworkPolicy& out);
[[nodiscard]] json::Result<SandboxNetworkPolicy> read_sandbox_network(std::string_view text);

}  // namespace qor::agent::network
