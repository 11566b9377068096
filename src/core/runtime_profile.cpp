/*
 * Decides whether a runtime profile is consistent and reads profiles from JSON. The readers settle
 * only the shape of the input; the rules on paths, images, entrypoint and environment are applied
 * by RuntimeProfile::validate, which has to be called separately. That method joins small
 * predicates, and the path predicates share one splitter, so they agree on what a path component
 * is.
 */
#include "core/runtime_profile.hpp"

#include "core/unicode.hpp"
#include "json/schema.hpp"

namespace qor::core::runtime_profile {

namespace {

// Shared by all the profile rules, so the message does not tell which one failed.
constexpr std::string_view kInvalidProfile =
    "runtime profile requires one matching local/EROFS or OCI image source, an absolute target "
    "and an entrypoint beneath it";

// The components of a path split at "/", without empty and "." components.
std::vector<std::string_view> components(std::string_view path) {
  // The views point into the caller's path, which must outlive the result. "/opt//app/./bin" gives
  // "opt", "app" and "bin"; ".." is kept for absolute() to find.
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const auto part = path.substr(start, end - start);
    if (!part.empty() && part != ".") out.push_back(part);
    // Steps past the slash. After the last component, end is path.size(), so start becomes size +
    // 1 and the loop ends; an empty path takes one round and yields nothing.
    start = end + 1;
  }
  return out;
}

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

bool has_white_space(std::string_view text) {
  while (!text.empty()) {
    const auto d = unicode::decode_first(text);
    if (d.valid && unicode::is_white_space(d.code_point)) return true;
    // Moves on by whole characters, and past invalid bytes too, which do not count as white space.
    // The loop relies on a length of at least 1 for nonempty text.
    text.remove_prefix(d.length);
  }
  return false;
}

// Exactly one source may be given: the field belonging to the other type must be empty, and an
// unknown type is refused.
bool source_valid(const Rootfs& rootfs) {
  if (rootfs.type == "local") return absolute(rootfs.path) && rootfs.image.empty();
  if (rootfs.type == "image") return rootfs.path.empty() && valid_image(rootfs.image);
  return false;
}

bool bootstrap_valid(const Bootstrap& bootstrap) {
  if (bootstrap.type == "erofs") return absolute(bootstrap.root) && bootstrap.image.empty();
  if (bootstrap.type == "image") return bootstrap.root.empty() && valid_image(bootstrap.image);
  return false;
}

// Rootfs and bootstrap must name the same source. The strings are compared exactly, so "/srv/a"
// and "/srv/a/" do not match although both are absolute paths to the same components.
bool paired(const Rootfs& rootfs, const Bootstrap& bootstrap) {
  if (rootfs.type == "local" && bootstrap.type == "erofs") return rootfs.path == bootstrap.root;
  if (rootfs.type == "image" && bootstrap.type == "image") return rootfs.image == bootstrap.image;
  return false;
}

// The program lies at or beneath the target, component by component.
bool beneath(std::string_view program, std::string_view target) {
  const auto p = components(program);
  const auto t = components(target);
  // Keeps p[i] in range below, as the program must have at least as many components as the target.
  // Comparing whole components refuses "/opt/app2/run" for the target "/opt/app", which a plain
  // prefix test would accept.
  if (p.size() < t.size()) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (p[i] != t[i]) return false;
  }
  return true;
}

bool entrypoint_valid(const Bootstrap& bootstrap) {
  if (bootstrap.entrypoint.empty()) return false;
  const auto& program = bootstrap.entrypoint.front();
  // absolute() has to hold as well, because beneath() compares ".." like an ordinary name:
  // "/opt/app/../sh" would otherwise count as beneath "/opt/app".
  if (!absolute(program) || !beneath(program, bootstrap.target)) return false;
  for (const auto& arg : bootstrap.entrypoint) {
    if (has_nul(arg)) return false;
  }
  return true;
}

bool env_valid(const std::map<std::string, std::string>& env) {
  for (const auto& [key, value] : env) {
    // In the usual KEY=value form the first "=" ends the key, so key "A=B" with value "C" would
    // read back as A with value "B=C". Values may contain "=" and may be empty.
    if (key.empty() || has_nul(key) || key.find('=') != std::string::npos) return false;
    if (has_nul(value)) return false;
  }
  return true;
}

const json::Struct<Rootfs>& rootfs_reader() {
  static const json::Struct<Rootfs> reader{
      "Rootfs",
      json::UnknownKeys::Refuse,
      {json::required("runtime_class", &Rootfs::runtime_class),
       json::required("type", &Rootfs::type), json::defaulted("path", &Rootfs::path),
       json::defaulted("image", &Rootfs::image), json::defaulted("readonly", &Rootfs::readonly)}};
  return reader;
}

const json::Struct<Bootstrap>& bootstrap_reader() {
  static const json::Struct<Bootstrap> reader{
      "Bootstrap",
      json::UnknownKeys::Refuse,
      {json::required("type", &Bootstrap::type), json::defaulted("root", &Bootstrap::root),
       json::defaulted("image", &Bootstrap::image), json::required("target", &Bootstrap::target),
       json::required("entrypoint", &Bootstrap::entrypoint),
       json::defaulted("image_process_config", &Bootstrap::image_process_config)}};
  return reader;
}

const json::Struct<RuntimeProfile>& profile_reader() {
  static const json::Struct<RuntimeProfile> reader{
      "RuntimeProfile",
      json::UnknownKeys::Refuse,
      {json::required("rootfs", &RuntimeProfile::rootfs),
       json::required("bootstrap", &RuntimeProfile::bootstrap),
       json::defaulted("env", &RuntimeProfile::env)}};
  return reader;
}

}  // namespace

std::string_view default_image_process_config() { return "/etc/qor-image-process.json"; }

bool valid_image(std::string_view reference) {
  static constexpr std::string_view kMarker = "@sha256:";
  const auto trimmed = unicode::trim(reference);
  // Splits at the last marker, so whatever precedes it belongs to the name. A reference starting
  // with its only marker has an empty name and is refused below.
  const auto at = trimmed.rfind(kMarker);
  if (at == std::string_view::npos) return false;
  const auto name = trimmed.substr(0, at);
  const auto digest = trimmed.substr(at + kMarker.size());
  if (name.empty() || has_white_space(name)) return false;
  // A SHA-256 digest is 32 bytes, hence 64 hex digits. Upper-case digits are refused, so a digest
  // has a single spelling.
  if (digest.size() != 64) return false;
  for (char c : digest) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool absolute(std::string_view path) {
  // The NUL test covers the whole path, before it is split. "/" alone is refused, while ".." is
  // refused only as a full component: "/a/..b" passes and "/a/../b" does not.
  if (!path.starts_with('/') || path == "/" || has_nul(path)) return false;
  for (auto part : components(path)) {
    if (part == "..") return false;
  }
  return true;
}

Result<void> RuntimeProfile::validate() const {
  const bool valid = source_valid(rootfs) && bootstrap_valid(bootstrap) &&
                     paired(rootfs, bootstrap) && !unicode::is_blank(rootfs.runtime_class) &&
                     absolute(bootstrap.target) && absolute(bootstrap.image_process_config) &&
                     entrypoint_valid(bootstrap) && env_valid(env);
  if (!valid) return std::unexpected(Error::invalid(std::string(kInvalidProfile)));
  return {};
}

json::Status read_json(json::Reader& r, Rootfs& out) { return rootfs_reader().read(r, out); }
json::Status read_json(json::Reader& r, Bootstrap& out) { return bootstrap_reader().read(r, out); }
json::Status read_json(json::Reader& r, RuntimeProfile& out) {
  return profile_reader().read(r, out);
}

}  // namespace qor::core::runtime_profile
