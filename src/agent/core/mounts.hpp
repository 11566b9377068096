#pragma once
// Bind mounts of a template version, the binding parameters that fill the
// placeholders of their host paths, and the checks and rendering between them.

#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "agent/core/check.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace qor::agent::mounts {

enum class MountType : std::uint8_t { Bind };  // "bind"

// Binding parameters: name to relative path value, in byte order of the name.
using Parameters = std::map<std::string, std::string>;

struct Mount {
  MountType type = MountType::Bind;
  std::string host_path;  // may hold ${name} placeholders in a template
  std::string target;
  std::vector<std::string> options;  // "ro", "rw", "nodev", "nosuid", "noexec"
  bool create_if_missing = false;

  // The target's path rules, then the options (known, unique, not ro with rw).
  [[nodiscard]] Check validate_options() const;
  // Host path length, the options, and the host path's shape with every
  // placeholder read as the word "parameter".
  [[nodiscard]] Check validate_template() const;
  // `host_path` with its placeholders filled from `parameters`; without
  // parameters (nullptr) every placeholder becomes "parameter".
  [[nodiscard]] static std::expected<std::string, std::string> render_path(
      std::string_view host_path, const Parameters* parameters);
  // A concrete mount for one binding, checked again after rendering.
  [[nodiscard]] std::expected<Mount, std::string> render_validated(
      const Parameters& parameters) const;

  bool operator==(const Mount&) const = default;
};

// A relative path of 1 to 4096 bytes: no control characters, no `\` `{` `}`
// `$`, no empty, "." or ".." component.
[[nodiscard]] Check relative_path(std::string_view path);
// "/" followed by a relative path; at most 4096 bytes in all.
[[nodiscard]] Check absolute_path(std::string_view path);
// At most 32 mounts, each a valid template mount, targets unique.
[[nodiscard]] Check validate_mounts(const std::vector<Mount>& mounts);
// At most 64 entries, names of 1 to 64 ASCII letters, digits or `_`, values
// relative paths.
[[nodiscard]] Check validate_parameters(const Parameters& parameters);

json::Status read_json(json::Reader& r, MountType& out);
json::Status read_json(json::Reader& r, Mount& out);
[[nodiscard]] json::Result<Mount> read_mount(std::string_view text);
[[nodiscard]] json::Result<Mount> mount_from_value(const nlohmann::json& value);

// "type", "host_path", "target", "options" always; "create_if_missing" only when true.
void write_json(json::TextWriter& w, const Mount& mount);
std::string to_text(const Mount& mount);
nlohmann::json to_value(const Mount& mount);

}  // namespace qor::agent::mounts
