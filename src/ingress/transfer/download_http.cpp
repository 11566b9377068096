/*
 * Decides how a download request is answered without reading the file itself. token_shape rejects
 * malformed tokens before the costlier authorisation. ResponsePlan::make then takes the checked
 * download, settles the byte range and fixes status, start, length and headers in one value, which
 * the streaming side follows. A failure at either stage becomes an HttpError, and its response()
 * turns it into a complete reply, using status_code for everything except range refusals. Nothing
 * here keeps state between calls, so the order of steps rests with the caller.
 */
#include "ingress/transfer/download_http.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/ascii.hpp"
#include "base/base64.hpp"
#include "base/percent.hpp"
#include "core/unicode.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace qor::ingress::transfer {
namespace {

// Both views point at string literals, so a type returned from the table stays valid for the whole
// run.
struct MediaType {
  std::string_view extension;
  std::string_view type;
};

// A standard table, sorted by extension (the first type registered for each).
constexpr std::array kMediaTypes{
    MediaType{"7z", "application/x-7z-compressed"},
    MediaType{"aac", "audio/aac"},
    MediaType{"avi", "video/x-msvideo"},
    MediaType{"avif", "image/avif"},
    MediaType{"bmp", "image/bmp"},
    MediaType{"bz2", "application/x-bzip2"},
    MediaType{"c", "text/x-c"},
    MediaType{"cpp", "text/x-c"},
    MediaType{"css", "text/css"},
    MediaType{"csv", "text/csv"},
    MediaType{"doc", "application/msword"},
    MediaType{"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    MediaType{"epub", "application/epub+zip"},
    MediaType{"flac", "audio/flac"},
    MediaType{"gif", "image/gif"},
    MediaType{"gz", "application/gzip"},
    MediaType{"h", "text/x-c"},
    MediaType{"htm", "text/html"},
    MediaType{"html", "text/html"},
    MediaType{"ico", "image/x-icon"},
    MediaType{"ics", "text/calendar"},
    MediaType{"ipynb", "application/x-ipynb+json"},
    MediaType{"java", "text/x-java-source"},
    MediaType{"jpeg", "image/jpeg"},
    MediaType{"jpg", "image/jpeg"},
    MediaType{"js", "text/javascript"},
    MediaType{"json", "application/json"},
    MediaType{"log", "text/plain"},
    MediaType{"m4a", "audio/mp4"},
    MediaType{"md", "text/markdown"},
    MediaType{"mjs", "text/javascript"},
    MediaType{"mov", "video/quicktime"},
    MediaType{"mp3", "audio/mpeg"},
    MediaType{"mp4", "video/mp4"},
    MediaType{"mpeg", "video/mpeg"},
    MediaType{"odp", "application/vnd.oasis.opendocument.presentation"},
    MediaType{"ods", "application/vnd.oasis.opendocument.spreadsheet"},
    MediaType{"odt", "application/vnd.oasis.opendocument.text"},
    MediaType{"oga", "audio/ogg"},
    MediaType{"ogg", "audio/ogg"},
    MediaType{"ogv", "video/ogg"},
    MediaType{"otf", "font/otf"},
    MediaType{"pdf", "application/pdf"},
    MediaType{"png", "image/png"},
    MediaType{"ppt", "application/vnd.ms-powerpoint"},
    MediaType{"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    MediaType{"py", "text/x-python"},
    MediaType{"rar", "application/vnd.rar"},
    MediaType{"rs", "text/x-rust"},
    MediaType{"rtf", "application/rtf"},
    MediaType{"sh", "application/x-sh"},
    MediaType{"svg", "image/svg+xml"},
    MediaType{"tar", "application/x-tar"},
    MediaType{"tif", "image/tiff"},
    MediaType{"tiff", "image/tiff"},
    MediaType{"toml", "application/toml"},
    MediaType{"ts", "video/mp2t"},
    MediaType{"tsv", "text/tab-separated-values"},
    MediaType{"ttf", "font/ttf"},
    MediaType{"txt", "text/plain"},
    MediaType{"wasm", "application/wasm"},
    MediaType{"wav", "audio/wav"},
    MediaType{"weba", "audio/webm"},
    MediaType{"webm", "video/webm"},
    MediaType{"webp", "image/webp"},
    MediaType{"woff", "font/woff"},
    MediaType{"woff2", "font/woff2"},
    MediaType{"xhtml", "application/xhtml+xml"},
    MediaType{"xls", "application/vnd.ms-excel"},
    MediaType{"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    MediaType{"xml", "text/xml"},
    MediaType{"yaml", "application/yaml"},
    MediaType{"yml", "application/yaml"},
    MediaType{"zip", "application/zip"},
};

constexpr std::string_view kOctetStream = "application/octet-stream";

// Returns the code text and writes the matching status through the reference. Only an admission
// failure gets past the first switch; its variant holds either a TokenError or a ReadError, so
// once get_if fails the std::get below cannot throw.
std::string_view status_code(const HttpError& e, unsigned& status) {
  using K = HttpError::Kind;
  switch (e.kind) {
    case K::Method:
      status = 405;
      return "METHOD_NOT_ALLOWED";
    case K::Headers:
    case K::Range:  // answered with 416 before this is asked
      status = 502;
      return "INTERNAL_ERROR";
    case K::Admission:
      break;
  }
  if (const auto* token = std::get_if<TokenError>(&e.admission.error)) {
    using T = TokenError::Kind;
    switch (token->kind) {
      case T::Secret:
        status = 502;
        return "INTERNAL_ERROR";
      case T::Invalid:
        status = 400;
        return "BAD_REQUEST";
      case T::TooLarge:
        status = 413;
        return "PAYLOAD_TOO_LARGE";
      // Every other token failure, for example Expired or File, shares one 403 answer.
      default:
        status = 403;
        return "FORBIDDEN";
    }
  }
  switch (std::get<files::ReadError>(e.admission.error)) {
    case files::ReadError::Identity:
      status = 403;
      return "FORBIDDEN";
    case files::ReadError::NotFound:
      status = 404;
      return "NOT_FOUND";
    case files::ReadError::TooLarge:
      status = 413;
      return "PAYLOAD_TOO_LARGE";
    // The remaining read errors, such as Timeout, Clock or Protocol, are reported as a failure
    // behind this server, not as the client's mistake.
    default:
      status = 502;
      return "INTERNAL_ERROR";
  }
}

// Must pass before saturating is called, which subtracts '0' without checking. Empty text fails,
// so "bytes=-" is refused, as are signs and inner spaces.
bool all_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Base 10, saturating at the largest value instead of overflowing.
std::uint64_t saturating(std::string_view digits) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t out = 0;
  for (const char c : digits) {
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the sum never wraps. With 1844674407370955161 read so far, a
    // next digit 5 gives exactly the maximum, while a 6 lowers the limit to 1844674407370955160
    // and returns the maximum early.
    if (out > (kMax - d) / 10) return kMax;
    out = out * 10 + d;
  }
  return out;
}

struct ByteRange {
  std::uint64_t start;
  std::uint64_t end;  // inclusive
};

// Nothing when the request asks for the whole file.
std::expected<std::optional<ByteRange>, HttpError> byte_range(
    std::span<const std::string_view> values, std::uint64_t size) {
  if (values.empty()) return std::nullopt;
  // Carries the file size because the 416 answer reports it in content-range.
  const auto refuse = std::unexpected(HttpError::range(size));
  // Repeated Range headers are refused; none of them is picked.
  if (values.size() > 1) return refuse;
  const auto raw = values.front();
  if (!base::visible_ascii(raw)) return refuse;
  const auto value = core::unicode::trim(raw);
  // A blank header counts as no range, even for an empty file, because this comes before the size
  // test.
  if (value.empty()) return std::nullopt;
  // An empty file has no last byte; without this exit, size - 1 below would wrap to the largest
  // value.
  if (size == 0) return refuse;
  if (!value.starts_with("bytes=")) return refuse;
  const auto spec = value.substr(6);
  // Splits at the first dash only. A list such as "0-1,3-4" leaves "1,3-4" as the second part,
  // which fails the digit test, so just one range is accepted.
  const auto dash = spec.find('-');
  if (dash == std::string_view::npos) return refuse;
  const auto first = spec.substr(0, dash);
  const auto last = spec.substr(dash + 1);
  ByteRange r{};
  if (first.empty()) {
    if (!all_digits(last)) return refuse;
    const auto n = saturating(last);
    if (n == 0) return refuse;
    // Suffix form, the last n bytes: "-200" of 1000 bytes gives 800 to 999. An n above the size
    // takes the whole file, which also keeps the subtraction from wrapping.
    r.start = n > size ? 0 : size - n;
    r.end = size - 1;
  } else if (last.empty()) {
    if (!all_digits(first)) return refuse;
    r.start = saturating(first);
    r.end = size - 1;
  } else {
    if (!all_digits(first) || !all_digits(last)) return refuse;
    r.start = saturating(first);
    // An end past the file is cut to its last byte: "900-5000" of 1000 bytes gives 900 to 999. A
    // saturated end is cut the same way.
    r.end = std::min(saturating(last), size - 1);
  }
  // Catches a start at or past the end of the file, including a saturated one, and reversed ranges
  // such as "5-2". Callers may therefore rely on start <= end < size.
  if (r.start >= size || r.end < r.start) return refuse;
  return r;
}

}  // namespace

std::string_view media_type(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  // A leading dot alone marks no extension, so ".json" is served as an octet stream. Only the last
  // dot counts: "a.tar.gz" is looked up as "gz".
  if (dot == std::string_view::npos || dot == 0) return kOctetStream;
  const auto extension = base::ascii_lower(file_name.substr(dot + 1));
  const auto it =
      std::lower_bound(kMediaTypes.begin(), kMediaTypes.end(), extension,
                       [](const MediaType& m, const std::string& e) { return m.extension < e; });
  // lower_bound stops at the first entry not below the key, so a miss lands on a neighbour: "exe"
  // lands on "flac". Hence the equality test.
  if (it == kMediaTypes.end() || it->extension != extension) return kOctetStream;
  return it->type;
}

std::string AdmissionError::display() const {
  if (const auto* token = std::get_if<TokenError>(&error)) return token->display();
  return std::string(files::display(std::get<files::ReadError>(error)));
}

std::string HttpError::display() const {
  switch (kind) {
    case Kind::Admission:
      return admission.display();
    case Kind::Method:
      return "unsupported download method";
    case Kind::Range:
      return "invalid or unsatisfiable byte range";
    case Kind::Headers:
      return "invalid download response headers";
  }
  return {};
}

Reply HttpError::response() const {
  Reply reply;
  if (kind == Kind::Range) {
    reply.status = 416;
    reply.headers = {{"content-range", "bytes */" + std::to_string(size)},
                     {"content-length", "0"},
                     {"accept-ranges", "bytes"},
                     {"cache-control", "no-store"}};
    return reply;
  }
  // Fills reply.status through the reference as well as returning the code.
  const auto code = status_code(*this, reply.status);
  // Members in this order, "code" first.
  reply.body = R"({"code":)" + qor::json::quote_string(code) + R"(,"error":)" +
               qor::json::quote_string(display()) + "}";
  // Built after the body, whose final size in bytes becomes content-length.
  reply.headers = {{"cache-control", "no-store"},
                   {"content-type", "application/json"},
                   {"content-length", std::to_string(reply.body.size())}};
  if (kind == Kind::Method) reply.headers.emplace_back("allow", "GET, HEAD");
  return reply;
}

std::expected<void, TokenError> token_shape(std::string_view token) {
  if (token.size() > kMaxTokenBytes)
    return std::unexpected(TokenError{TokenError::Kind::TooLarge, {}});
  // Without a dot, find gives npos and the whole token is taken as the payload.
  const auto payload = token.substr(0, token.find('.'));
  std::optional<std::string> decoded;
  // First attempt, for text whose length is a multiple of four, padded or not: the URL-safe
  // letters are mapped to the standard alphabet. A payload already holding '+' or '/' must skip
  // this, since after the mapping it would look the same as a URL-safe one.
  if (payload.size() % 4 == 0 && payload.find_first_of("+/") == std::string_view::npos) {
    std::string standard(payload);
    std::replace(standard.begin(), standard.end(), '-', '+');
    std::replace(standard.begin(), standard.end(), '_', '/');
    decoded = base::base64_decode(standard);
  }
  // Second attempt, for other lengths and for whatever the first could not decode.
  if (!decoded) decoded = base::base64url_decode(payload);
  if (!decoded) return std::unexpected(TokenError::invalid("encoding"));
  const auto value = json::parse_value(*decoded);
  if (!value) return std::unexpected(TokenError::invalid("JSON"));
  if (!value->is_object()) return std::unexpected(TokenError::invalid("object required"));
  const auto sid = value->find("sid");
  if (sid == value->end() || !sid->is_string()) {
    return std::unexpected(TokenError::invalid("session required"));
  }
  const auto kind = value->find("kind");
  // A verified asset passes without a path. A missing, non-string or different kind falls through
  // to the path rule.
  if (kind != value->end() && kind->is_string() && *kind == "verified_asset_v1") return {};
  const auto path = value->find("path");
  // The order matters: the type is tested before get_ref, which throws on a value that is not a
  // string.
  if (path == value->end() || !path->is_string() ||
      core::unicode::is_blank(path->get_ref<const std::string&>())) {
    return std::unexpected(TokenError::invalid("path required"));
  }
  return {};
}

// Checks the method first, then the range, then the finished headers, and returns the first
// failure; no partly built plan gets out.
std::expected<ResponsePlan, HttpError> ResponsePlan::make(
    const CheckedDownload& download, std::string_view method,
    std::span<const std::string_view> range_values, bool inline_display) {
  if (method != "GET" && method != "HEAD") return std::unexpected(HttpError::method());
  std::optional<ByteRange> range;
  if (download.verified) {
    auto parsed = byte_range(range_values, download.size);
    if (!parsed) return std::unexpected(parsed.error());
    range = *parsed;
  }
  ResponsePlan plan;
  plan.start = range ? range->start : 0;
  // Both ends are inclusive, hence the + 1: 0 to 99 is 100 bytes.
  plan.length = range ? range->end - range->start + 1 : download.size;

  std::string type(media_type(download.name));
  if (type.starts_with("text/")) type += "; charset=utf-8";
  const bool show_inline = inline_display && download.verified;
  plan.headers = {
      {"content-length", std::to_string(plan.length)},
      {"cache-control", "no-store"},
      {"content-type", std::move(type)},
      {"content-disposition", std::string(show_inline ? "inline" : "attachment") +
                                  "; filename*=UTF-8''" +
                                  base::percent_encode_unreserved(download.name)},
  };
  if (download.verified) plan.headers.emplace_back("accept-ranges", "bytes");
  if (range) {
    plan.headers.emplace_back("content-range", "bytes " + std::to_string(range->start) + "-" +
                                                   std::to_string(range->end) + "/" +
                                                   std::to_string(download.size));
  }
  // Runs once all headers are in place, so the optional ones are covered too.
  for (const auto& [name, value] : plan.headers) {
    if (!base::valid_header_value(value))
      return std::unexpected(HttpError{HttpError::Kind::Headers, {}, 0});
  }
  // A range covering the whole file still answers 206.
  plan.status = range ? 206 : 200;
  // A HEAD plan keeps the content-length that GET would have. Zero length arises only from an
  // empty file, as an accepted range holds at least one byte.
  plan.no_body = method == "HEAD" || plan.length == 0;
  return plan;
}

// Copies the plan's headers, so the plan stays usable. content-length comes from the plan and is
// not recomputed from the body; Download::respond passes an empty body and streams the bytes
// separately.
Reply ResponsePlan::response(std::string body) const {
  Reply reply;
  reply.status = status;
  reply.headers = headers;
  reply.body = std::move(body);
  return reply;
}

}  // namespace qor::ingress::transfer
