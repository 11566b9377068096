#include "agent/core/mounts.hpp"

#include <nlohmann/json.hpp>
#include <set>

#include "core/unicode.hpp"
#include "json/schema.hpp"

namespace qor::agent::mounts {
namespace {

constexpr std::size_t kMaxPath = 4096;
constexpr std::string_view kTraversal =
    "mount paths require nonempty components without traversal or expansion";

bool is_name_byte(char c) {
  // Plain ASCII ranges keep the answer independent of the locale.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    if (!is_name_byte(c)) return false;
  }
  return true;
}

bool has_placeholder_char(std::string_view text) {
  // find_first_of matches any one of the three characters, not the sequence, so a lone `$` or `}`
  // counts.
  return text.find_first_of("${}") != std::string_view::npos;
}

}  // namespace

Check relative_path(std::string_view path) {
  if (path.empty() || path.size() > kMaxPath) return fail(std::string(kTraversal));
  std::string_view rest = path;
  while (!rest.empty()) {
    // Decodes whole code points, so is_control sees characters and not single bytes of a longer
    // sequence.
    const auto d = core::unicode::decode_first(rest);
    rest.remove_prefix(d.length);
    const char32_t c = d.code_point;
    if (d.valid &&
        (core::unicode::is_control(c) || c == U'\\' || c == U'{' || c == U'}' || c == U'$')) {
      return fail(std::string(kTraversal));
    }
  }
  // Splits at each slash and checks the last piece before leaving the loop. "a//b", "/a" and "a/"
  // each yield an empty component and fail.
  std::size_t start = 0;
  for (;;) {
    const auto slash = path.find('/', start);
    const auto component =
        path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    if (component.empty() || component == "." || component == "..")
      return fail(std::string(kTraversal));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return {};
}

Check absolute_path(std::string_view path) {
  if (path.size() > kMaxPath) return fail("mount path too long");
  if (path.empty() || path.front() != '/') return fail("mount path must be absolute");
  // The leading slash is dropped, so "/" alone leaves an empty path and is refused.
  return relative_path(path.substr(1));
}

Check Mount::validate_options() const {
  if (auto c = absolute_path(target); !c) return c;
  static const std::set<std::string_view> kKnown = {"ro", "rw", "nodev", "nosuid", "noexec"};
  std::set<std::string_view> seen;
  for (const auto& option : options) {
    // The insert both records the option and detects a repeat, so "ro" given twice fails here.
    if (!kKnown.contains(option) || !seen.insert(option).second) {
      return fail("unsupported or duplicate Agent mount option");
    }
  }
  if (seen.contains("ro") && seen.contains("rw")) {
    return fail("mount cannot be both read-only and read-write");
  }
  return {};
}

Check Mount::validate_template() const {
  // Limits the raw text; render_path limits the rendered one as well, and the two lengths differ.
  // A 4096-byte path holding one "${a}" grows by 5 bytes to 4101 with "parameter" in its place and
  // is refused.
  if (host_path.size() > kMaxPath) return fail("mount path too long");
  if (auto c = validate_options(); !c) return c;
  auto rendered = render_path(host_path, nullptr);
  if (!rendered) return fail(std::move(rendered.error()));
  return {};
}

std::expected<std::string, std::string> Mount::render_path(std::string_view host_path,
                                                           const Parameters* parameters) {
  using Out = std::expected<std::string, std::string>;
  const auto first = host_path.find("${");
  if (first != std::string_view::npos) {
    // The directories before the first placeholder have to form a valid absolute path by
    // themselves, so no parameter can choose the root. In "/data/${user}/x" the last slash before
    // the placeholder is at 5 and "/data" is checked; "/${user}" leaves an empty root and fails.
    const auto root_end = host_path.substr(0, first).rfind('/');
    if (root_end == std::string_view::npos) {
      return Out(std::unexpect, "mount requires a fixed absolute root");
    }
    if (auto c = absolute_path(host_path.substr(0, root_end)); !c) {
      return Out(std::unexpect, std::move(c.error()));
    }
  }
  std::string out;
  out.reserve(host_path.size());
  std::string_view rest = host_path;
  // Each round copies the literal text up to the next "${" and then one value. With user = "ann",
  // "/data/${user}/x" becomes "/data/", then "/data/ann", then "/data/ann/x". Inserted values are
  // not scanned for placeholders.
  for (;;) {
    const auto open = rest.find("${");
    const auto literal = rest.substr(0, open);
    if (has_placeholder_char(literal)) return Out(std::unexpect, "invalid mount placeholder");
    out += literal;
    if (open == std::string_view::npos) break;
    rest.remove_prefix(open + 2);
    // Takes the first closing brace, so placeholders cannot nest: "${a${b}}" gives the name
    // "a${b", which valid_name refuses.
    const auto close = rest.find('}');
    if (close == std::string_view::npos) {
      return Out(std::unexpect, "unterminated mount placeholder");
    }
    const auto name = rest.substr(0, close);
    if (!valid_name(name)) return Out(std::unexpect, "invalid mount parameter name");
    if (parameters == nullptr) {
      out += "parameter";
    } else {
      auto it = parameters->find(std::string(name));
      if (it == parameters->end()) {
        return Out(std::unexpect, "missing mount parameter: " + std::string(name));
      }
      out += it->second;
    }
    rest.remove_prefix(close + 1);
  }
  // Judges the joined result, so a value that brings in "..", an empty component or a `$` is
  // caught here.
  if (auto c = absolute_path(out); !c) return Out(std::unexpect, std::move(c.error()));
  return out;
}

std::expected<Mount, std::string> Mount::render_validated(const Parameters& parameters) const {
  auto path = render_path(host_path, &parameters);
  if (!path) return std::unexpected(std::move(path.error()));
  // Filled by position: the order has to match the field order of Mount.
  Mount out{type, std::move(*path), target, options, create_if_missing};
  if (auto c = out.validate_options(); !c) return std::unexpected(std::move(c.error()));
  if (auto c = absolute_path(out.host_path); !c) return std::unexpected(std::move(c.error()));
  return out;
}

Check validate_mounts(const std::vector<Mount>& mounts) {
  if (mounts.size() > 32) return fail("at most 32 Agent mounts are allowed");
  std::set<std::string_view> targets;
  for (const auto& mount : mounts) {
    if (auto c = mount.validate_template(); !c) return c;
    // Comparing the exact text is enough, because validate_template has already refused other
    // spellings such as "/a/" or "/a/./b". The views point into `mounts`, which outlives the set.
    if (!targets.insert(mount.target).second) return fail("duplicate mount target");
  }
  return {};
}

Check validate_parameters(const Parameters& parameters) {
  if (parameters.size() > 64) return fail("at most 64 binding parameters are allowed");
  for (const auto& [name, value] : parameters) {
    if (!valid_name(name)) return fail("invalid binding parameter name");
    // A value may contain slashes and so span several directories.
    if (auto c = relative_path(value); !c) return c;
  }
  return {};
}

json::Status read_json(json::Reader& r, MountType& out) {
  static const json::Enum<MountType> reader{
      "MountType", {{"bind", MountType::Bind}}, "variant identifier"};
  return reader.read(r, out);
}

json::Status read_json(json::Reader& r, Mount& out) {
  static const json::Struct<Mount> reader{
      "Mount",
      json::UnknownKeys::Refuse,
      {json::required("type", &Mount::type), json::required("host_path", &Mount::host_path),
       json::required("target", &Mount::target), json::defaulted("options", &Mount::options),
       json::defaulted("create_if_missing", &Mount::create_if_missing)}};
  return reader.read(r, out);
}

json::Result<Mount> read_mount(std::string_view text) { return json::parse<Mount>(text); }
json::Result<Mount> mount_from_value(const nlohmann::json& value) {
  return json::from_value<Mount>(value);
}

void write_json(json::TextWriter& w, const Mount& mount) {
  // The type is written as a fixed word, here and in to_value, not taken from mount.type. A second
  // MountType would need both changed.
  w.begin_object().key("type").string("bind");
  w.key("host_path").string(mount.host_path).key("target").string(mount.target);
  w.key("options").begin_array();
  for (const auto& option : mount.options) w.string(option);
  w.end_array();
  if (mount.create_if_missing) w.key("create_if_missing").boolean(true);
  w.end_object();
}

std::string to_text(const Mount& mount) {
  json::TextWriter w;
  write_json(w, mount);
  return std::move(w).take();
}

nlohmann::json to_value(const Mount& mount) {
  nlohmann::json out = nlohmann::json::object();
  out["type"] = "bind";
  out["host_path"] = mount.host_path;
  out["target"] = mount.target;
  // Set before the loop so that a mount without options gives [] and not a missing key.
  out["options"] = nlohmann::json::array();
  for (const auto& option : mount.options) out["options"].push_back(option);
  if (mount.create_if_missing) out["create_if_missing"] = true;
  return out;
}

}  // namespace qor::agent::mounts
