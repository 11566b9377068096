#pragma once
// The agent-session configuration (the file named by QOR_VORNIX_CONFIG): the
// one tenant, agent type, template and version every user of the service
// gets, the host names and browser origins it answers, and the limits of its
// sessions. Besides reading and checking it: the admission of a request by
// its Host and Origin headers, and the two per-user identities derived from
// it (the binding scope and the workspace parameter), which are never stored.
//
//   auto config = read_vornix_config(bytes);        // strict reader
//   if (auto ok = validate(*config); !ok) ...       // Invalid agent error
//   auto scope = vornix_scope(*config, user_id);     // "vornix-" + 64 hex
//   bool in = admitted(*config, head);               // Host / Origin

#include <boost/beast/http/fields.hpp>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/core/error.hpp"
#include "agent/core/identity.hpp"
#include "json/reader.hpp"

namespace qor::ingress::vornix {

using AgentError = ::qor::agent::error::Error;
template <class T>
using AgentResult = std::expected<T, AgentError>;

inline constexpr std::string_view kInvalidConfig = "invalid Vornix configuration";
inline constexpr std::string_view kIdentityLabel = "Vornix identity";
// The longest user id a binding is derived for.
inline constexpr std::size_t kMaxUserId = 256;

// Fourteen keys, read strictly: unknown, repeated or missing required keys
// and wrong types fail (null included, except for service_port). The
// positional array form is accepted, its first six values required.
struct VornixConfig {
  std::string tenant;
  std::string agent_type;
  std::string template_name;  // key "template"
  std::string version;
  std::optional<std::uint16_t> service_port;
  std::vector<std::string> allowed_hosts;
  std::vector<std::string> allowed_origins;
  std::uint64_t queue_capacity = 64;
  std::uint64_t request_timeout_seconds = 60;
  std::uint64_t download_timeout_seconds = 300;
  std::uint64_t write_timeout_seconds = 15;
  std::uint64_t output_queue_timeout_seconds = 5;
  std::uint64_t idle_timeout_seconds = 90;
  std::uint64_t ping_interval_seconds = 20;

  bool operator==(const VornixConfig&) const = default;
};

[[nodiscard]] json::Result<VornixConfig> read_vornix_config(std::string_view bytes);

// The agent error every configuration rule fails with: Invalid
// "invalid Vornix configuration".
AgentError invalid();

// In order: the scope of the user "validation" (and the agent model's scope
// rule on it); hosts present; service_port not 0; queue capacity 1..=1024;
// ping interval below the idle timeout; each timeout 1..=86400; each host a
// bare host (no port, no user-info); each origin a canonical http(s) origin.
// Every failure is Invalid.
[[nodiscard]] AgentResult<void> validate(const VornixConfig& config);

// The user's binding: tenant, template and version of the configuration and
// "vornix-" with the SHA-256 hex of the compact JSON array
// [tenant, user_id, agent_type]. Invalid "Vornix identity must be ..." for
// an unusable tenant, user id, agent type, template or version (in that
// order); Invalid "invalid Vornix configuration" for a user id over 256
// bytes.
[[nodiscard]] AgentResult<::qor::agent::Scope> vornix_scope(const VornixConfig& config,
                                                            std::string_view user_id);

// The user's binding parameters: the single entry "workspace" = "w-" and the
// SHA-256 hex of [tenant, template, user_id]; the checks of vornix_scope.
[[nodiscard]] AgentResult<std::map<std::string, std::string>> vornix_parameters(
    const VornixConfig& config, std::string_view user_id);

// Host and Origin admission: exactly one Host, whose host part (letters
// compared without case, port ignored) is an allowed host; at most one
// Origin, byte-identical to an allowed origin.
[[nodiscard]] bool admitted(const VornixConfig& config, const boost::beast::http::fields& headers);

}  // namespace qor::ingress::vornix
