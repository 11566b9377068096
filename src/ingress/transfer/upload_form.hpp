#pragma once
// The checks and answers of a multipart upload that need no environment:
// the safe file name, the client's directory, the per-file result items and
// the JSON answers.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "ingress/pipeline/responses.hpp"

namespace qor::ingress::transfer {

inline constexpr std::uint64_t kMaxUploadBytes = 67108864;  // 64 MiB
inline constexpr std::size_t kMaxFileNameBytes = 180;
inline constexpr std::size_t kMaxDirectoryBytes = 1024;
inline constexpr std::size_t kMaxSegmentBytes = 180;

// The client's file name reduced to its last path component, trimmed, without
// trailing dots and spaces; nothing when that is empty, longer than 180
// bytes, holds a control, bidirectional control or one of "*:<>?| or has a
// blocked (executable) extension.
[[nodiscard]] std::optional<std::string> safe_filename(std::string_view name);

// The client's directory unchanged when it is relative, at most 1024 bytes,
// without "\", control characters, empty, "." or ".." segments, and segments
// of at most 180 bytes; empty means the workspace itself.
[[nodiscard]] std::optional<std::string> relative_directory(std::string_view directory);

// The answer with "content-type: application/json", "cache-control:
// no-store" and the compact JSON text of `value` (keys in bytewise order).
[[nodiscard]] pipeline::Reply json_response(unsigned status, const nlohmann::json& value);
// {"code":CODE,"error":CODE} with `status`.
[[nodiscard]] pipeline::Reply error(unsigned status, std::string_view code);

// The media type of an uploaded file's name ("application/octet-stream" for
// none or an unknown extension).
[[nodiscard]] std::string_view upload_media_type(std::string_view file_name);

}  // namespace qor::ingress::transfer
