#pragma once
// Environment file access configuration: the JSON file named by
// QOR_ENVIRONMENT_FILES_CONFIG, and the start-up step that turns it into the
// shared exec daemon access.
//
//   {"port": 50090, "token_env": "EXECD_TOKEN",
//    "directory": {"url": "https://env.example:8443", "allow_http": false,
//                  "ca_file": "/etc/qor/env-ca.pem"},
//    "api_key_envs": {"tenant-a": "TENANT_A_KEY"}}
//
// Secrets never sit in the file: it names the process environment variables
// that hold them, read once at start-up.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/detailed_error.hpp"
#include "ingress/files/directory.hpp"
#include "ingress/files/execd_access.hpp"
#include "ingress/files/http_directory.hpp"
#include "ingress/files/read_error.hpp"

namespace qor::ingress::files {

inline constexpr std::string_view kConfigVariable = "QOR_ENVIRONMENT_FILES_CONFIG";

// Reads a process environment variable: its raw bytes, or nothing when unset.
using EnvironmentLookup = std::function<std::optional<std::string>(const std::string& name)>;
// The real process environment.
EnvironmentLookup process_environment();

struct FileAccessConfig {
  // The exec daemon port inside every environment; must equal the ingress
  // direct port; 0 is refused by build.
  std::uint16_t port = 0;
  // Name of the variable holding the exec daemon token.
  std::string token_env;
  // The remote environment API; absent (or null) for none.
  std::optional<DirectoryConfig> directory;
  // Tenant id to the name of the variable holding its remote API key.
  std::map<std::string, std::string> api_key_envs;

  // Strict: an object with no unknown, repeated or missing required key, in
  // the object and in "directory". The message says what was wrong.
  [[nodiscard]] static std::expected<FileAccessConfig, std::string> parse(std::string_view text);

  // The shared access. With `service` (the API server's environment
  // service) that service is the directory, and "directory" and
  // "api_key_envs" must be absent; without it both build an HttpDirectory.
  // Every refusal is Runtime: a directory or key besides the service, no
  // directory without it, a variable unset or not UTF-8, port 0, a refused
  // token, key, URL or CA file.
  [[nodiscard]] std::expected<std::shared_ptr<const ExecdAccess>, ReadError> build(
      std::shared_ptr<const EnvironmentDirectory> service,
      const EnvironmentLookup& env = process_environment()) const;

  // What in the file or the environment `build` refused, for an operator:
  // `file` followed by the key or variable concerned.
  std::string refusal(const std::shared_ptr<const EnvironmentDirectory>& service,
                      const EnvironmentLookup& env, const std::string& file) const;

  bool operator==(const FileAccessConfig&) const = default;
};

// The start-up step of the ingress assembly. Nothing when
// QOR_ENVIRONMENT_FILES_CONFIG is unset or not UTF-8; otherwise reads the
// file it names and builds the access, or stops start-up with one of: the
// file system error, "invalid Environment file configuration",
// "Environment file port must match Ingress direct port", or the display
// text of build's error; beside it, the file and the key or variable that
// breaks the rule.
[[nodiscard]] std::expected<std::optional<std::shared_ptr<const ExecdAccess>>, base::DetailedError>
load_file_access(std::uint16_t direct_port, std::shared_ptr<const EnvironmentDirectory> service,
                 const EnvironmentLookup& env = process_environment());

}  // namespace qor::ingress::files
