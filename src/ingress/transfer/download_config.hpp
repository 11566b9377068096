#pragma once
// The download configuration of an agent template: the signing secret (the
// template's own text, or a file in the environment's workspace), the
// workspace and the directory of verified-asset registrations. Built per
// request; nothing is cached, so a changed template is seen at once.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "agent/core/error.hpp"
#include "agent/core/template_version.hpp"
#include "ingress/transfer/download_token.hpp"

namespace qor::ingress::transfer {

inline constexpr std::string_view kWorkspaceVariable = "VORNIXBRUME_WORKSPACE";
inline constexpr std::string_view kAssetRootVariable = "VORNIXBRUME_DOWNLOAD_ASSET_ROOT";
inline constexpr std::string_view kSecretVariable = "VORNIXBRUME_FILE_DOWNLOAD_SECRET";
// Relative to the workspace.
inline constexpr std::string_view kSecretFile = "/config/.file_download_secret";

struct DownloadConfig {
  SecretSource secret;
  std::string workspace;   // normalised
  std::string asset_root;  // normalised

  // Validates the template, then reads the workspace, the asset root
  // (trimmed) and the secret: an inline secret of at least 32 characters, or
  // the workspace's secret file when the variable is missing or empty.
  [[nodiscard]] static std::expected<DownloadConfig, agent::Error> from_template(
      const agent::TemplateVersion& version);
};

// The secret file of a normalised workspace ("/home/agent" gives
// "/home/agent/config/.file_download_secret").
[[nodiscard]] std::string secret_file_path(std::string_view workspace);

// The secret file of a template whose download secret is file-based (its
// "VORNIXBRUME_FILE_DOWNLOAD_SECRET" missing or empty), else nothing.
[[nodiscard]] std::optional<std::string> template_secret_file(const agent::TemplateVersion& version,
                                                              std::string_view workspace);

// The workspace directory of a template ("VORNIXBRUME_WORKSPACE", untrimmed,
// through absolute_directory).
[[nodiscard]] std::expected<std::string, agent::Error> template_workspace(
    const agent::TemplateVersion& version);

// The normalised asset root of a template, when it names a usable one.
[[nodiscard]] std::optional<std::string> template_asset_root(const agent::TemplateVersion& version);

}  // namespace qor::ingress::transfer
