#pragma once
// The HTTP side of a download that does not depend on the transfer: the
// cheap shape check of a token made before any environment is contacted,
// the response plan (status, byte range, headers) of an authorised download,
// and the download's error type with its answers.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ingress/files/read_error.hpp"
#include "ingress/pipeline/responses.hpp"
#include "ingress/transfer/download_token.hpp"

namespace qor::ingress::transfer {

using pipeline::Reply;

// The failure of authorising a download: a token or file check, or a read
// from the environment. Its text is the inner error's.
struct AdmissionError {
  std::variant<TokenError, files::ReadError> error;
  std::string display() const;
  bool operator==(const AdmissionError&) const = default;
};

struct HttpError {
  enum class Kind : std::uint8_t {
    Admission,  // the inner error's text
    Method,     // "unsupported download method"
    Range,      // "invalid or unsatisfiable byte range"
    Headers,    // "invalid download response headers"
  };
  Kind kind = Kind::Admission;
  AdmissionError admission{};  // Admission only
  std::uint64_t size = 0;      // Range only: the file size

  static HttpError of(AdmissionError e) { return {Kind::Admission, std::move(e), 0}; }
  static HttpError of(TokenError e) { return of(AdmissionError{e}); }
  static HttpError of(files::ReadError e) { return of(AdmissionError{e}); }
  static HttpError method() { return {Kind::Method, {}, 0}; }
  static HttpError range(std::uint64_t size) { return {Kind::Range, {}, size}; }

  std::string display() const;
  // 416 with "content-range: bytes */S" for Range; otherwise the JSON
  // answer {"code":C,"error":TEXT} with its status (405 carries "allow").
  Reply response() const;
  bool operator==(const HttpError&) const = default;
};

// A check of form only, before any read: at most 16384 bytes, a payload
// (the text before the first ".") in URL-safe Base64 with or without
// padding, holding a JSON object with a string "sid" and, unless it is a
// verified asset, a non-blank string "path".
[[nodiscard]] std::expected<void, TokenError> token_shape(std::string_view token);

struct ResponsePlan {
  std::vector<std::pair<std::string, std::string>> headers;  // in writing order
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  unsigned status = 200;
  bool no_body = false;

  // `range_values` are the request's Range header values (a verified asset
  // honours one byte range; a plain download ignores them all); `inline`
  // asks for "inline" display, which only a verified asset gets.
  [[nodiscard]] static std::expected<ResponsePlan, HttpError> make(
      const CheckedDownload& download, std::string_view method,
      std::span<const std::string_view> range_values, bool inline_display);

  // The answer with this plan's status and headers and `body`.
  Reply response(std::string body) const;
};

// The media type of a file name by its extension ("application/octet-stream"
// when there is none or it is unknown), without a charset.
[[nodiscard]] std::string_view media_type(std::string_view file_name);

}  // namespace qor::ingress::transfer
