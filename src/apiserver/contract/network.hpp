#pragma once
// The network object of the management API: the `network` member of a create
// request and the whole body of a network-policy update.
//
// Two forms: schema version 2 ({"schemaVersion": 2, "traffic": {...},
// "dns": {...}}) and the legacy shorthands {"blockNetwork": true} (deny all
// traffic both ways) and {"dnsBlacklist": [...]} (deny those DNS patterns,
// allow the rest). JSON null and an object without members mean "no policy";
// every other value is read, translated and validated.

#include <optional>
#include <string_view>

#include "apiserver/contract/status.hpp"
#include "core/execution.hpp"
#include "nlohmann/json_fwd.hpp"

namespace qor::apiserver::contract {

// No policy, a validated policy, or the first refusal.
StatusOr<std::optional<core::execution::NetworkPolicy>> network_policy(const nlohmann::json& value);

// "allow" or "deny", else "invalid network action".
StatusOr<core::execution::NetworkAction> network_action(std::string_view text);
// "ingress", "egress" or "both", else "invalid network direction".
StatusOr<core::execution::NetworkDirection> network_direction(std::string_view text);
// "any", "tcp", "udp" or "icmp", else "invalid network protocol".
StatusOr<core::execution::NetworkProtocol> network_protocol(std::string_view text);

}  // namespace qor::apiserver::contract
