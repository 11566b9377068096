#pragma once
// The strict reader of an upload's "multipart/form-data" body. It works on
// the whole body in memory (the upload bounds it first) and accepts only what
// the upload needs: file parts named "file" and the text fields "dir",
// "user_id", "agent_type" and "session_id". Everything else is refused with
// one of three codes, each used unchanged as the upload's error code.
//
// Pure and allocation-light: file contents are views into the body, which
// must outlive the form.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qor::ingress::transfer {

inline constexpr std::size_t kMaxParts = 32;
inline constexpr std::size_t kMaxFiles = 20;
inline constexpr std::size_t kMaxPartHeaderBytes = 8192;
inline constexpr std::size_t kMaxFieldBytes = 4096;
inline constexpr std::size_t kMaxBoundaryBytes = 70;

// The failure codes of parse_form.
inline constexpr std::string_view kInvalidMultipart = "INVALID_MULTIPART";
inline constexpr std::string_view kMissingFile = "MISSING_FILE";
inline constexpr std::string_view kTooManyFiles = "TOO_MANY_FILES";

struct UploadedFile {
  // The part's "filename" parameter as sent, or "upload.bin" without one.
  std::string filename;
  // A view into the body.
  std::string_view data;
};

struct UploadForm {
  std::vector<UploadedFile> files;  // body order, 1 to 20 entries
  std::optional<std::string> directory;
  std::optional<std::string> user_id;
  std::optional<std::string> agent_type;
};

// The boundary parameter of a Content-Type value whose media type is
// "multipart/form-data" (any ASCII case). The first parameter named boundary
// decides; its value, unquoted once, must be 1 to 70 bytes of 0x21..0x7E
// without '"' or ';'. Nothing otherwise.
[[nodiscard]] std::optional<std::string> boundary(std::string_view content_type);

// Splits a whole body. No preamble, at most 32 parts, part header blocks of
// at most 8192 bytes of UTF-8, text fields of at most 4096 bytes of UTF-8
// (trimmed of white space), one each of "dir", "user_id", "agent_type", and
// nothing after the closing delimiter but an optional CR LF. The error is one
// of the three codes above.
[[nodiscard]] std::expected<UploadForm, std::string_view> parse_form(std::string_view body,
                                                                     std::string_view boundary);

}  // namespace qor::ingress::transfer
