#pragma once
// Failures of the HTTP/2 client connection and its streams, as plain values.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "net/stream/error.hpp"

namespace qor::net::http2 {

// Why a connection or stream operation failed.
enum class Http2ErrorKind : std::uint8_t {
  Connect,           // TCP connect (or name resolution) failed
  Tls,               // TLS handshake or ALPN negotiation failed
  HandshakeTimeout,  // opening the connection took longer than allowed
  KeepaliveTimeout,  // a PING went unanswered for too long
  StreamReset,       // the peer reset the stream (RST_STREAM); `code` holds the error code
  GoAway,            // the peer closed the connection with GOAWAY; `code` holds the error code
  Protocol,          // an HTTP/2 protocol error detected locally; `code` when one applies
  Closed,            // the connection ended without an HTTP/2 error code (EOF, I/O error)
  Cancelled,         // the local side cancelled the operation or the stream
  InvalidArgument,   // the request could not be built (bad header, no stream id left)
};

// HTTP/2 error codes (RFC 9113 section 7).
namespace h2_code {
inline constexpr std::uint32_t kNoError = 0x0;
inline constexpr std::uint32_t kProtocolError = 0x1;
inline constexpr std::uint32_t kInternalError = 0x2;
inline constexpr std::uint32_t kFlowControlError = 0x3;
inline constexpr std::uint32_t kSettingsTimeout = 0x4;
inline constexpr std::uint32_t kStreamClosed = 0x5;
inline constexpr std::uint32_t kFrameSizeError = 0x6;
inline constexpr std::uint32_t kRefusedStream = 0x7;
inline constexpr std::uint32_t kCancel = 0x8;
inline constexpr std::uint32_t kCompressionError = 0x9;
inline constexpr std::uint32_t kConnectError = 0xa;
inline constexpr std::uint32_t kEnhanceYourCalm = 0xb;
inline constexpr std::uint32_t kInadequateSecurity = 0xc;
inline constexpr std::uint32_t kHttp11Required = 0xd;
}  // namespace h2_code

// The upper-case name of an HTTP/2 error code ("CANCEL"), or "UNKNOWN(0x..)".
std::string error_code_name(std::uint32_t code);

struct Http2Error {
  Http2ErrorKind kind = Http2ErrorKind::Closed;
  // The HTTP/2 error code for StreamReset, GoAway and some Protocol errors.
  std::optional<std::uint32_t> code;
  std::string message;
  // The peer never processed the stream: it was refused (REFUSED_STREAM) or
  // its id is above the last one a GOAWAY named. Repeating its request on
  // another connection is safe.
  bool unprocessed = false;

  // The text shown to people; `message` already is that text.
  const std::string& display() const { return message; }
  bool operator==(const Http2Error&) const = default;
};

template <class T>
using Result = std::expected<T, Http2Error>;

// A failure as a byte stream's, for the reads that hand out body bytes: the
// same text, the error kept whole as the cause (so its RST_STREAM or GOAWAY
// code stays readable), and the kind that says what happened to the stream:
// a local cancel is ConnectionAborted, an unanswered PING TimedOut, a
// connection that ended mid-body UnexpectedEof, a protocol error
// InvalidData; a peer's reset or GOAWAY is Other.
stream::StreamError stream_error(Http2Error error);

}  // namespace qor::net::http2
