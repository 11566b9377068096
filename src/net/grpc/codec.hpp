#pragma once
// The wire pieces of a gRPC call that do not depend on the transport: message
// framing, the incremental reply-message reader, statuses read from header
// maps, and the grpc-timeout text form.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/base64.hpp"
#include "base/percent.hpp"
#include "net/grpc/status.hpp"

namespace qor::net::grpc {

// The largest reply message a client accepts unless told otherwise, and the
// larger limit of the directory-stream clients.
inline constexpr std::size_t kDefaultReceiveLimit = 4 * 1024 * 1024;
inline constexpr std::size_t kDirectoryReceiveLimit = 64 * 1024 * 1024;

// The 5-byte prefix for a message of `length` bytes (flag 0, big-endian
// length). RESOURCE_EXHAUSTED when the length does not fit 32 bits.
[[nodiscard]] Result<std::string> frame_prefix(std::uint64_t length);
// Prefix plus message.
[[nodiscard]] Result<std::string> frame_message(std::string_view message);

// Splits a response body into messages. Feed the body chunks as they come and
// take messages out with `next`; after the first status the reader is spent.
class MessageReader {
 public:
  // `limit`: largest accepted message length. `http_status`: the response's
  // status line text ("200 OK") quoted in the invalid-flag error.
  MessageReader(std::size_t limit, std::string http_status);

  void feed(std::string_view chunk);
  // A whole message, a status, or nullopt when more bytes are needed.
  std::optional<Result<std::string>> next();
  // At the end of the body: INTERNAL "Unexpected EOF decoding stream." when
  // bytes of an unfinished message remain.
  std::optional<Status> finish() const;
  std::size_t buffered() const { return buf_.size() - off_; }

 private:
  std::size_t limit_;
  std::string http_status_;
  std::string buf_;
  std::size_t off_ = 0;
  std::optional<std::size_t> body_len_;  // set once the prefix was read
};

// grpc-message travels percent-encoded; "-bin" metadata travels in Base64.
using base::base64_decode;
using base::base64_encode;
using base::percent_decode;
using base::percent_encode;

// UTF-8 check; on failure the text that describes the first fault, e.g.
// "invalid utf-8 sequence of 1 bytes from index 3".
std::optional<std::string> utf8_error(std::string_view bytes);

// Reads a status from a header map (trailers, or the headers of a
// trailers-only response). `grpc_status` is the map's "grpc-status" value;
// every entry other than grpc-status, grpc-message and
// grpc-status-details-bin becomes the status's metadata.
[[nodiscard]] Status status_from_map(const Metadata& map);

// The status for a response body that ended without grpc-status: OK for 200,
// else the published HTTP-to-gRPC mapping with
// "grpc-status header missing, mapped from HTTP status code NNN".
[[nodiscard]] Status status_from_http(int http_status);
// "200 OK", "503 Service Unavailable", ...
std::string http_status_line(int http_status);

// The gRPC code for an HTTP/2 error code (RST_STREAM or GOAWAY).
Code code_from_h2_error(std::uint32_t h2_code);

// grpc-timeout text: the most precise of n, u, m, S, M, H whose value fits in
// 8 digits ("100m", "2S"); values beyond 99999999 hours saturate.
std::string format_grpc_timeout(std::chrono::nanoseconds timeout);
// "1S" -> 1 s; nullopt for anything that is not 1-8 digits and a unit.
std::optional<std::chrono::nanoseconds> parse_grpc_timeout(std::string_view text);

// INTERNAL "failed to decode Protobuf message: " + description.
[[nodiscard]] Status decode_failure(std::string_view description);

}  // namespace qor::net::grpc
