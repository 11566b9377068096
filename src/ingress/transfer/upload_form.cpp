/*
 * Turns the names, directories and answers of a multipart upload into values that can be used
 * without a session or a file system. The two path checks return the accepted text, or nothing on
 * the first broken rule, so a caller tests one optional. A file name is cut and trimmed before it
 * is checked, whereas a directory is accepted unchanged or not at all. Both JSON builders go
 * through the same response function, which fixes the headers.
 */
#include "ingress/transfer/upload_form.hpp"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "base/ascii.hpp"
#include "core/unicode.hpp"
#include "ingress/transfer/download_http.hpp"

namespace qor::ingress::transfer {
namespace {

// Entries are lower case and have no dot, because they are compared with the lowered text after
// the name's last dot.
constexpr std::array<std::string_view, 29> kBlockedExtensions{
    "so",      "exe",      "dll",      "msi",       "scr",      "bat",   "cmd",   "ps1",
    "vbs",     "wsf",      "hta",      "jar",       "lnk",      "bin",   "app",   "dmg",
    "pkg",     "xpc",      "scpt",     "kext",      "dylib",    "scptd", "saver", "bundle",
    "command", "workflow", "prefpane", "framework", "component"};

// The two ranges are the Unicode bidirectional embeddings, overrides and isolates, which can make
// a name display in another order than its bytes. Separators are missing here because the caller
// has already cut them off.
bool refused_character(char32_t c) {
  if (core::unicode::is_control(c)) return true;
  if (c >= 0x202A && c <= 0x202E) return true;
  if (c >= 0x2066 && c <= 0x2069) return true;
  return c == U'"' || c == U'*' || c == U':' || c == U'<' || c == U'>' || c == U'?' || c == U'|';
}

}  // namespace

std::optional<std::string> safe_filename(std::string_view name) {
  const auto slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  name = core::unicode::trim(name);
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
  // Must follow the trimming: "a.exe. ." has become "a.exe" by now, so the extension lookup below
  // sees "exe" and not an empty text.
  if (name.empty() || name.size() > kMaxFileNameBytes) return std::nullopt;
  for (std::string_view rest = name; !rest.empty();) {
    const auto decoded = core::unicode::decode_first(rest);
    if (!decoded.valid || refused_character(decoded.code_point)) return std::nullopt;
    rest.remove_prefix(decoded.length);
  }
  if (const auto dot = name.rfind('.'); dot != std::string_view::npos) {
    const auto extension = base::ascii_lower(name.substr(dot + 1));
    if (std::find(kBlockedExtensions.begin(), kBlockedExtensions.end(), extension) !=
        kBlockedExtensions.end()) {
      return std::nullopt;
    }
  }
  return std::string(name);
}

std::optional<std::string> relative_directory(std::string_view directory) {
  if (directory.size() > kMaxDirectoryBytes) return std::nullopt;
  if (directory.empty()) return std::string();
  if (directory.front() == '/' || directory.find('\\') != std::string_view::npos) {
    return std::nullopt;
  }
  for (std::string_view rest = directory; !rest.empty();) {
    const auto decoded = core::unicode::decode_first(rest);
    if (core::unicode::is_control(decoded.code_point)) return std::nullopt;
    rest.remove_prefix(decoded.length);
  }
  std::string_view rest = directory;
  for (;;) {
    const auto slash = rest.find('/');
    const auto segment = rest.substr(0, slash);
    // "a//b" and "a/b/" both fail here, since each yields an empty segment.
    if (segment.empty() || segment.size() > kMaxSegmentBytes || segment == "." || segment == "..") {
      return std::nullopt;
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return std::string(directory);
}

pipeline::Reply json_response(unsigned status, const nlohmann::json& value) {
  pipeline::Reply reply;
  reply.status = status;
  reply.headers = {{"content-type", "application/json"}, {"cache-control", "no-store"}};
  // The replace handler substitutes U+FFFD for invalid UTF-8, where the default handler would
  // throw.
  reply.body = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return reply;
}

pipeline::Reply error(unsigned status, std::string_view code) {
  return json_response(status, nlohmann::json{{"code", code}, {"error", code}});
}

std::string_view upload_media_type(std::string_view file_name) { return media_type(file_name); }

}  // namespace qor::ingress::transfer
