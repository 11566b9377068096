#pragma once
// The SSH listener's side configuration (the JSON file named by
// QOR_SSH_CONFIG), the key-grant maps built from it, and the immutable runtime
// settings that every connection shares.

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "ingress/ssh/error.hpp"
#include "ingress/ssh/keys.hpp"

namespace qor::ingress::ssh {

inline constexpr const char* kConfigVar = "QOR_SSH_CONFIG";
// Any failure to read the file as an SshConfig; the reader's detail is
// dropped.
inline constexpr const char* kInvalidConfig = "invalid SSH configuration";

// One authorized client key and the tenant its holder acts for.
struct KeyGrant {
  std::string public_key;  // an OpenSSH public key line
  std::string tenant_id;
  bool operator==(const KeyGrant&) const = default;
};

struct SshConfig {
  std::string bind;  // "IPv4:port" or "[IPv6]:port", checked by the parser
  std::string host_key;
  std::string backend_key;
  std::string backend_user;
  std::vector<std::string> backend_host_keys;
  std::vector<KeyGrant> inline_authorized_keys;
  std::vector<KeyGrant> agent_authorized_keys;
  std::uint64_t connect_timeout_seconds = 60;
  std::uint64_t auth_timeout_seconds = 15;
  std::uint64_t max_connections = 256;
  bool operator==(const SshConfig&) const = default;
};

// The JSON text as an SshConfig: an object with the keys above (no others,
// none twice) or an array of at most ten values in that order, the first
// five required. Every failure is kInvalidConfig. Nesting is bounded before
// anything is built.
[[nodiscard]] std::expected<SshConfig, std::string> parse_config(std::string_view text);

// Authorized client keys of one list: fingerprint text -> tenant id.
class Grants {
 public:
  // In list order: the tenant passes the identifier rule ("SSH tenant"), the
  // key line parses, and no fingerprint repeats ("duplicate authorized public
  // key"). The first failure ends the load; there is no partial result.
  [[nodiscard]] static std::expected<Grants, Error> load(const std::vector<KeyGrant>& grants);

  // The tenant granted the key with this fingerprint, or null.
  const std::string* find(const std::string& fingerprint) const;
  bool empty() const { return map_.empty(); }
  std::size_t size() const { return map_.size(); }
  const std::map<std::string, std::string>& entries() const { return map_; }

 private:
  std::map<std::string, std::string> map_;
};

// The immutable runtime settings of the SSH ingress, shared by every
// connection and session.
struct Settings {
  std::string backend_user;
  std::vector<Key> backend_host_keys;  // file order
  std::chrono::seconds connect_timeout{60};
  std::chrono::seconds auth_timeout{15};
  Key backend_key;  // private
  Grants inline_grants;
  Grants agent_grants;
  std::uint64_t max_connections = 256;
};

// Attempt limit and refusal delays of authentication, and the inactivity
// bound of a connection.
inline constexpr int kMaxAuthAttempts = 10;
inline constexpr std::chrono::seconds kRejectionDelay{1};
inline constexpr std::chrono::seconds kInactivityTimeout{600};
// The largest max_connections accepted (2^61 - 1).
inline constexpr std::uint64_t kMaxConnectionsLimit = (std::uint64_t{1} << 61) - 1;

}  // namespace qor::ingress::ssh
