/*
 * Checks the head of an upload or download request against the session's user and either extracts
 * what the transfer needs or returns the finished error reply. An upload yields its full content
 * type, a download its token and display choice from the query. Each check stops at the first
 * failure, so the order of the tests decides which status the client sees.
 */
#include "ingress/transfer/file_entry.hpp"

#include <optional>

#include "base/ascii.hpp"
#include "base/percent.hpp"
#include "core/unicode.hpp"
#include "ingress/transfer/upload_form.hpp"

namespace qor::ingress::transfer {
namespace {

namespace bhttp = boost::beast::http;

// A header's value when it is present and visible ASCII (or tab).
std::optional<std::string_view> usable(const net::http1::RequestHead& head, std::string_view name) {
  // The view points into `head`, which must outlive it. A value with other bytes is treated as if
  // the header were absent.
  const auto it = head.find(name);
  if (it == head.end()) return std::nullopt;
  const std::string_view value(it->value().data(), it->value().size());
  if (!base::visible_ascii(value)) return std::nullopt;
  return value;
}

// A decimal number with at most one leading "+" that fits 64 bits.
std::optional<std::uint64_t> decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t out = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before it can happen. With `out` at 1844674407370955161, a digit 5 still
    // fits and gives UINT64_MAX, while for a digit 6 the bound drops to 1844674407370955160 and
    // the number is refused.
    if (out > (UINT64_MAX - d) / 10) return std::nullopt;
    out = out * 10 + d;
  }
  return out;
}

}  // namespace

std::expected<std::string, pipeline::Reply> check_upload_head(const net::http1::RequestHead& head,
                                                              std::string_view session_user) {
  if (head.method() != bhttp::verb::post) return std::unexpected(error(405, "METHOD_NOT_ALLOWED"));
  const auto type = usable(head, "content-type");
  if (!type) return std::unexpected(error(415, "MULTIPART_REQUIRED"));
  // Parameters such as the boundary are cut off for the comparison only; the caller gets the whole
  // header value back.
  const auto media = type->substr(0, type->find(';'));
  if (!base::ascii_iequals(core::unicode::trim(media), "multipart/form-data")) {
    return std::unexpected(error(415, "MULTIPART_REQUIRED"));
  }
  // An early refusal by the announced size. A missing or unreadable length passes this point, so a
  // pass does not mean that the body is within the limit.
  if (const auto length = usable(head, "content-length")) {
    if (const auto n = decimal(*length); n && *n > kMaxUploadBytes) {
      return std::unexpected(error(413, "PAYLOAD_TOO_LARGE"));
    }
  }
  if (const auto user = usable(head, "x-user-id");
      user && !user->empty() && *user != session_user) {
    return std::unexpected(error(403, "USER_MISMATCH"));
  }
  return std::string(*type);
}

// Nothing means absent, malformed or too large for 64 bits; a declared 0 is returned as a value.
std::optional<std::uint64_t> declared_length(const net::http1::RequestHead& head) {
  const auto length = usable(head, "content-length");
  if (!length) return std::nullopt;
  return decimal(*length);
}

std::expected<DownloadQuery, pipeline::Reply> check_download_head(
    const net::http1::RequestHead& head, std::string_view session_user) {
  if (head.method() != bhttp::verb::get && head.method() != bhttp::verb::head) {
    return std::unexpected(error(405, "METHOD_NOT_ALLOWED"));
  }
  const std::string_view target(head.target().data(), head.target().size());
  const auto mark = target.find('?');
  std::string_view query =
      mark == std::string_view::npos ? std::string_view{} : target.substr(mark + 1);
  // Limits the raw text before the loop splits and decodes it.
  if (query.size() > kMaxDownloadQueryBytes) return std::unexpected(error(400, "INVALID_QUERY"));

  DownloadQuery out;
  bool have_token = false;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    // A pair without "=" has an empty value, so a bare "inline" means false and a bare "token"
    // ends as MISSING_TOKEN.
    const auto eq = pair.find('=');
    // Bytes as sent, no replacement of ill-formed UTF-8: the user id is
    // compared with the session's byte for byte.
    const auto name = base::form_decode_bytes(pair.substr(0, eq));
    const auto value = base::form_decode_bytes(eq == std::string_view::npos ? std::string_view{}
                                                                            : pair.substr(eq + 1));
    if (name == "token") {
      // Marks the name as seen even when its value is empty, so "token=&token=x" is refused as a
      // duplicate. A repeated "inline" is allowed and the last one wins.
      if (std::exchange(have_token, true)) return std::unexpected(error(400, "INVALID_QUERY"));
      out.token = value;
    } else if (name == "inline") {
      out.inline_display = value == "1" || value == "true";
    } else if (name == "user_id") {
      if (value != session_user) return std::unexpected(error(403, "USER_MISMATCH"));
    } else {
      return std::unexpected(error(400, "INVALID_QUERY"));
    }
  }
  if (out.token.empty()) return std::unexpected(error(400, "MISSING_TOKEN"));
  return out;
}

// Keeps repeated Range fields apart and in order, and is empty without one. The views point into
// `head`, so it must outlive the result.
std::vector<std::string_view> range_values(const net::http1::RequestHead& head) {
  std::vector<std::string_view> out;
  const auto [from, to] = head.equal_range(bhttp::field::range);
  for (auto it = from; it != to; ++it) out.emplace_back(it->value().data(), it->value().size());
  return out;
}

}  // namespace qor::ingress::transfer
