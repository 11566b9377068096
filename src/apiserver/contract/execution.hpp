#pragma once
// The execution options of a create: root filesystem source, mounts, network
// policy, data-plane security, published ports, limits, extra configuration,
// tunnel port, probes, init timeout and working directory, each checked in a
// fixed order and then validated together against the resource requests.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "apiserver/contract/create.hpp"
#include "apiserver/contract/rootfs.hpp"
#include "apiserver/contract/status.hpp"
#include "core/execution.hpp"
#include "core/resources.hpp"
#include "core/runtime_profile.hpp"

namespace qor::apiserver::contract {

inline constexpr std::uint16_t kDefaultTunnelPort = 8766;

// Ports written as unsigned decimals ("+" allowed, 1 to 65535), returned
// ascending; a repeat is refused.
StatusOr<std::vector<std::uint16_t>> validate_ports(const std::vector<std::string>& ports);

// "" (none), "tls" or "tls-token".
StatusOr<core::execution::DataPlaneSecurityMode> security(std::string_view text);

// `amount` times `factor` as a count of base units; refused ("invalid resource
// amount") below 0, on 64-bit overflow or above 2^53.
StatusOr<std::uint64_t> positive(std::int64_t amount, std::uint64_t factor);

// The compact JSON text of `extra_config`, keys in byte order at every level
// (so equal requests carry equal bytes); empty for no members.
StatusOr<std::string> extra_config_bytes(const std::map<std::string, nlohmann::json>& members);

StatusOr<core::execution::ExecutionOptions> execution_options(
    const Create& create, const RootfsSelection& selection,
    const std::optional<core::runtime_profile::RuntimeProfile>& default_profile,
    const core::Resources& requests);

}  // namespace qor::apiserver::contract
