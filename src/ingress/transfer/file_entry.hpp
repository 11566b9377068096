#pragma once
// What the two file paths of the agent-session hosts check on the request
// head before anything is looked up: for "/file-api/upload" the method, the
// media type, the declared length and "x-user-id"; for "/file-api/download"
// the method and the query (token, inline, user_id).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "ingress/pipeline/responses.hpp"
#include "net/http1/server.hpp"

namespace qor::ingress::transfer {

inline constexpr std::size_t kMaxDownloadQueryBytes = 49280;

// The Content-Type text (it carries the boundary), or the answer: 405
// "METHOD_NOT_ALLOWED", 415 "MULTIPART_REQUIRED", 413 "PAYLOAD_TOO_LARGE"
// (a declared length above 64 MiB), 403 "USER_MISMATCH".
[[nodiscard]] std::expected<std::string, pipeline::Reply> check_upload_head(
    const net::http1::RequestHead& head, std::string_view session_user);

// The body length the head declares with a usable decimal Content-Length,
// if it does.
[[nodiscard]] std::optional<std::uint64_t> declared_length(const net::http1::RequestHead& head);

struct DownloadQuery {
  std::string token;
  bool inline_display = false;
};

// The query, or the answer: 405 "METHOD_NOT_ALLOWED", 400 "INVALID_QUERY",
// 403 "USER_MISMATCH", 400 "MISSING_TOKEN".
[[nodiscard]] std::expected<DownloadQuery, pipeline::Reply> check_download_head(
    const net::http1::RequestHead& head, std::string_view session_user);

// The values of the request's Range headers, in order.
[[nodiscard]] std::vector<std::string_view> range_values(const net::http1::RequestHead& head);

}  // namespace qor::ingress::transfer
