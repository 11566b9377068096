#pragma once
// The agent-session step of the assembly: the agent-session configuration
// (QOR_VORNIX_CONFIG) read and checked against the ingress configuration and
// the account configuration (QOR_ACCOUNT_CONFIG), and the account service
// connected to its database and providers; the entry point is built from
// them (`vornix::VornixApi::make`).
// Includes Asio: include it only from the assembly and tests.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ingress/accounts/service/service.hpp"
#include "ingress/assembly/error.hpp"
#include "ingress/vornix/config.hpp"

namespace qor::ingress::assembly {

inline constexpr const char* kAccountConfigVar = "QOR_ACCOUNT_CONFIG";

inline constexpr std::string_view kInvalidSessionConfig = "invalid Vornix configuration";
inline constexpr std::string_view kSessionHostsUnderPortDomain =
    "Vornix hosts must not use the direct-port host domain";
inline constexpr std::string_view kSessionNeedsAgentApi = "Vornix requires QOR_AGENT_CONFIG";
inline constexpr std::string_view kSessionNeedsFileAccess =
    "Vornix requires QOR_ENVIRONMENT_FILES_CONFIG";
inline constexpr std::string_view kSessionNeedsAccounts = "Vornix requires QOR_ACCOUNT_CONFIG";
inline constexpr std::string_view kInvalidAccountConfig = "invalid account configuration";
inline constexpr std::string_view kTenantMismatch = "Vornix/account tenant mismatch";

// The agent-session configuration and its reader belong to the entry point.
using vornix::read_vornix_config;
using vornix::VornixConfig;

// No allowed host may lie under the direct-port host domain D: a host that
// ends with "." and D, letters compared without regard to ASCII case, is
// refused (such a host would be served as a direct-port host, whatever its
// case). A host equal to D passes; without D every host passes.
[[nodiscard]] std::expected<void, IngressError> check_session_hosts(
    const std::vector<std::string>& allowed_hosts, const std::optional<std::string>& domain);

// What the agent-session step has built before the entry point.
struct SessionParts {
  VornixConfig config;
  std::shared_ptr<accounts::AccountService> accounts;
};

// The agent-session step, given the path in QOR_VORNIX_CONFIG: reads the
// file (the system's error text when it cannot), parses it, checks its hosts
// against `port_host_domain`, requires the agent API and the file access,
// reads and parses the account configuration named by QOR_ACCOUNT_CONFIG,
// requires the same tenant in both, and connects the account service (its
// error's display text). The first failure ends it with its text.
[[nodiscard]] boost::asio::awaitable<std::expected<SessionParts, IngressError>> build_session_parts(
    std::string path, std::optional<std::string> port_host_domain, bool has_agent_api,
    bool has_file_access);

}  // namespace qor::ingress::assembly
