/*
 * Puts HTTP/2 errors into the forms other code needs: a numeric code becomes its name, and a
 * connection or stream error becomes a byte stream's error that carries the original as its cause.
 * Both functions work on their arguments alone and share no state.
 */
#include "net/http2/error.hpp"

#include <fmt/format.h>

namespace qor::net::http2 {

std::string error_code_name(std::uint32_t code) {
  static constexpr const char* kNames[] = {"NO_ERROR",
                                           "PROTOCOL_ERROR",
                                           "INTERNAL_ERROR",
                                           "FLOW_CONTROL_ERROR",
                                           "SETTINGS_TIMEOUT",
                                           "STREAM_CLOSED",
                                           "FRAME_SIZE_ERROR",
                                           "REFUSED_STREAM",
                                           "CANCEL",
                                           "COMPRESSION_ERROR",
                                           "CONNECT_ERROR",
                                           "ENHANCE_YOUR_CALM",
                                           "INADEQUATE_SECURITY",
                                           "HTTP_1_1_REQUIRED"};
  // The code is the index, so the table must stay in numeric order without gaps. Code 13 gives
  // HTTP_1_1_REQUIRED; 14 is past the end and gives UNKNOWN(0xe).
  if (code < std::size(kNames)) return kNames[code];
  return fmt::format("UNKNOWN(0x{:x})", code);
}

stream::StreamError stream_error(Http2Error error) {
  using Kind = stream::StreamError::Kind;
  Kind kind = Kind::Other;
  switch (error.kind) {
    case Http2ErrorKind::Cancelled:
      kind = Kind::ConnectionAborted;
      break;
    case Http2ErrorKind::HandshakeTimeout:
    case Http2ErrorKind::KeepaliveTimeout:
      kind = Kind::TimedOut;
      break;
    case Http2ErrorKind::Closed:
      kind = Kind::UnexpectedEof;
      break;
    case Http2ErrorKind::Protocol:
      kind = Kind::InvalidData;
      break;
    case Http2ErrorKind::InvalidArgument:
      kind = Kind::InvalidInput;
      break;
    // These keep Kind::Other. They are listed instead of covered by a default, so a compiler can
    // warn when a new kind is not handled.
    case Http2ErrorKind::Connect:
    case Http2ErrorKind::Tls:
    case Http2ErrorKind::StreamReset:
    case Http2ErrorKind::GoAway:
      break;
  }
  // Copied, not moved: the error moves into the shared cause afterwards and must still have its
  // text there.
  std::string message = error.message;
  return stream::StreamError{kind, std::move(message),
                             std::make_shared<const Http2Error>(std::move(error))};
}

}  // namespace qor::net::http2
