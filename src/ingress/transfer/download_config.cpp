/*
 * Reads a template's environment variables and turns them into the settings for downloads:
 * workspace, asset root and the source of the secret. `from_template` checks everything and
 * reports the first error, while the smaller functions answer one question each for callers that
 * need no complete configuration. Lookups share one helper that tells a missing variable from an
 * empty one.
 */
#include "ingress/transfer/download_config.hpp"

#include "core/unicode.hpp"

namespace qor::ingress::transfer {
namespace {

// The view points into the template's own map, so it must not outlive `version`.
std::optional<std::string_view> variable(const agent::TemplateVersion& version,
                                         std::string_view name) {
  const auto it = version.env.find(std::string(name));
  if (it == version.env.end()) return std::nullopt;
  return std::string_view(it->second);
}

}  // namespace

// Trailing slashes go because `kSecretFile` starts with one. The root "/" becomes empty and gives
// "/config/.file_download_secret".
std::string secret_file_path(std::string_view workspace) {
  while (!workspace.empty() && workspace.back() == '/') workspace.remove_suffix(1);
  return std::string(workspace) + std::string(kSecretFile);
}

std::optional<std::string> template_secret_file(const agent::TemplateVersion& version,
                                                std::string_view workspace) {
  if (const auto secret = variable(version, kSecretVariable); secret && !secret->empty()) {
    return std::nullopt;
  }
  return secret_file_path(workspace);
}

std::expected<std::string, agent::Error> template_workspace(const agent::TemplateVersion& version) {
  return absolute_directory(variable(version, kWorkspaceVariable), kWorkspaceVariable);
}

std::optional<std::string> template_asset_root(const agent::TemplateVersion& version) {
  // A missing root and an unusable one both give nothing here; `from_template` returns the error
  // instead.
  auto value = variable(version, kAssetRootVariable);
  if (!value) return std::nullopt;
  auto root = absolute_directory(core::unicode::trim(*value), kAssetRootVariable);
  if (!root) return std::nullopt;
  return std::move(*root);
}

std::expected<DownloadConfig, agent::Error> DownloadConfig::from_template(
    const agent::TemplateVersion& version) {
  if (auto valid = version.validate(); !valid) {
    return std::unexpected(agent::Error(agent::ErrorKind::Invalid, std::move(valid.error())));
  }
  auto workspace = template_workspace(version);
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  auto root_value = variable(version, kAssetRootVariable);
  if (root_value) root_value = core::unicode::trim(*root_value);
  auto root = absolute_directory(root_value, kAssetRootVariable);
  if (!root) return std::unexpected(std::move(root.error()));

  // Members are initialised in declaration order, so the secret's path is built from `*workspace`
  // before the next line moves it away. Declaring `workspace` ahead of `secret` would break this.
  DownloadConfig config{.secret = SecretFile{secret_file_path(*workspace)},
                        .workspace = std::move(*workspace),
                        .asset_root = std::move(*root)};
  // An inline secret replaces the file source set above; an empty one leaves the file in place,
  // matching `template_secret_file`.
  if (const auto secret = variable(version, kSecretVariable); secret && !secret->empty()) {
    // Counts characters, not bytes, and without trimming: a shorter secret is an error, never a
    // fallback to the file.
    if (core::unicode::count_characters(*secret) < kMinSecretCharacters) {
      return std::unexpected(
          agent::Error(agent::ErrorKind::Invalid,
                       std::string(kSecretVariable) + " requires at least 32 characters"));
    }
    config.secret = transport::Secret(std::string(*secret));
  }
  return config;
}

}  // namespace qor::ingress::transfer
