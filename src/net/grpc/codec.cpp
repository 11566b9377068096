/*
 * Converts between gRPC wire forms and the client's own values: length-prefixed message frames,
 * statuses built from trailers or HTTP and HTTP/2 codes, and grpc-timeout text. Incoming chunks go
 * into MessageReader::feed(), next() hands out whole messages until it yields nullopt, and
 * finish() tells a complete body from one cut off inside a message. Only MessageReader keeps state
 * between calls; the other functions work from their arguments alone.
 */
#include "net/grpc/codec.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "base/utf8.hpp"

namespace qor::net::grpc {

// Byte 0 stays zero, the flag for an uncompressed message, and the length follows in big-endian
// order: 300 (0x12C) gives 00 00 00 01 2C. The length field has 32 bits, so a larger value is
// refused rather than truncated.
Result<std::string> frame_prefix(std::uint64_t length) {
  if (length > 0xffffffffull)
    return std::unexpected(Status(
        Code::ResourceExhausted,
        fmt::format("Cannot return body with more than 4GB of data but got {} bytes", length)));
  std::string p(5, '\0');
  p[1] = static_cast<char>((length >> 24) & 0xff);
  p[2] = static_cast<char>((length >> 16) & 0xff);
  p[3] = static_cast<char>((length >> 8) & 0xff);
  p[4] = static_cast<char>(length & 0xff);
  return p;
}

Result<std::string> frame_message(std::string_view message) {
  auto prefix = frame_prefix(message.size());
  if (!prefix) return prefix;
  std::string out;
  out.reserve(5 + message.size());
  out += *prefix;
  out += message;
  return out;
}

MessageReader::MessageReader(std::size_t limit, std::string http_status)
    : limit_(limit), http_status_(std::move(http_status)) {}

void MessageReader::feed(std::string_view chunk) {
  // Consumed bytes are dropped only once they make up about half the buffer, which keeps the cost
  // of moving the rest in proportion to what was read. With 100 bytes held, off_ at 40 leaves them
  // in place and off_ at 50 erases them.
  if (off_ > 0 && off_ >= buf_.size() / 2) {
    buf_.erase(0, off_);
    off_ = 0;
  }
  buf_.append(chunk);
}

// Returns nullopt when more bytes are needed. A parsed header is remembered in body_len_, so the
// next call resumes at the body instead of reading the prefix again. Errors are returned before
// off_ moves, so a repeated call reports the same one.
std::optional<Result<std::string>> MessageReader::next() {
  if (!body_len_) {
    if (buffered() < 5) return std::nullopt;
    auto flag = static_cast<std::uint8_t>(buf_[off_]);
    if (flag == 1)
      return std::unexpected(Status(Code::Internal,
                                    "protocol error: received message with compressed-flag but no "
                                    "grpc-encoding was specified"));
    if (flag != 0)
      return std::unexpected(Status(
          Code::Internal,
          fmt::format("protocol error: received message with invalid compression flag: {} (valid "
                      "flags are 0 and 1) while receiving response with status: {}",
                      flag, http_status_)));
    std::size_t len = 0;
    for (int i = 1; i <= 4; ++i) len = (len << 8) | static_cast<std::uint8_t>(buf_[off_ + i]);
    // Tested on the prefix alone, before the body is waited for, so an oversized message is
    // refused without being collected. A length equal to limit_ is accepted.
    if (len > limit_)
      return std::unexpected(Status(
          Code::OutOfRange,
          fmt::format(
              "Error, decoded message length too large: found {} bytes, the limit is: {} bytes",
              len, limit_)));
    off_ += 5;
    body_len_ = len;
  }
  if (buffered() < *body_len_) return std::nullopt;
  std::string msg = buf_.substr(off_, *body_len_);
  off_ += *body_len_;
  body_len_.reset();
  if (off_ == buf_.size()) {
    buf_.clear();
    off_ = 0;
  }
  return Result<std::string>(std::move(msg));
}

std::optional<Status> MessageReader::finish() const {
  // body_len_ covers a prefix that was consumed while no body byte has arrived, when buffered() is
  // already 0.
  if (buffered() > 0 || body_len_) return Status(Code::Internal, "Unexpected EOF decoding stream.");
  return std::nullopt;
}

std::optional<std::string> utf8_error(std::string_view s) {
  const auto fault = base::utf8::first_fault(s);
  if (!fault) return std::nullopt;
  if (fault->length == 0) {
    return fmt::format("incomplete utf-8 byte sequence from index {}", fault->index);
  }
  return fmt::format("invalid utf-8 sequence of {} bytes from index {}", fault->length,
                     fault->index);
}

Status status_from_map(const Metadata& map) {
  Status st;
  const std::string* code = map.get("grpc-status");
  st.code = Code::Unknown;
  // Takes one or two characters without a leading zero; together with the range check below, "5"
  // and "16" count, while "05", "17" and a missing header leave the code at Unknown.
  if (code && !code->empty() && code->size() <= 2 && !(code->size() == 2 && (*code)[0] == '0')) {
    int v = 0;
    bool digits = true;
    for (char c : *code) {
      if (c < '0' || c > '9') digits = false;
      v = v * 10 + (c - '0');
    }
    if (digits && v <= 16) st.code = static_cast<Code>(v);
  }
  if (const std::string* m = map.get("grpc-message")) {
    std::string decoded = percent_decode(*m);
    // A message that is not valid UTF-8 replaces the whole result: the parsed code is dropped, and
    // neither the details nor the remaining metadata are copied.
    if (auto err = utf8_error(decoded)) {
      Status bad(Code::Unknown, "Error deserializing status message header: " + *err);
      return bad;
    }
    st.message = std::move(decoded);
  }
  if (const std::string* d = map.get("grpc-status-details-bin")) {
    // Binary metadata arrives already Base64-decoded when it was valid.
    st.details = *d;
  }
  for (const auto& [k, v] : map.entries())
    if (k != "grpc-status" && k != "grpc-message" && k != "grpc-status-details-bin")
      st.metadata.append(k, v);
  return st;
}

// Fallback for a reply without grpc-status. HTTP codes not listed, 500 among them, become Unknown.
Status status_from_http(int http_status) {
  if (http_status == 200) return Status(Code::Ok, "");
  Code code;
  switch (http_status) {
    case 400:
      code = Code::Internal;
      break;
    case 401:
      code = Code::Unauthenticated;
      break;
    case 403:
      code = Code::PermissionDenied;
      break;
    case 404:
      code = Code::Unimplemented;
      break;
    case 429:
    case 502:
    case 503:
    case 504:
      code = Code::Unavailable;
      break;
    default:
      code = Code::Unknown;
      break;
  }
  return Status(code, fmt::format("grpc-status header missing, mapped from HTTP status code {:03}",
                                  http_status));
}

std::string http_status_line(int s) {
  // Standard reason phrases (RFC 9110 and the IANA registry).
  static constexpr std::pair<int, const char*> kReasons[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  const char* reason = "<unknown status code>";
  for (const auto& [code, text] : kReasons)
    if (code == s) reason = text;
  return fmt::format("{:03} {}", s, reason);
}

// The cases are the error codes HTTP/2 carries in RST_STREAM and GOAWAY frames. 0x5, 0x6 and 0xd
// fall to the default and become Unknown, as do unassigned values.
Code code_from_h2_error(std::uint32_t c) {
  switch (c) {
    case 0x0:
    case 0x1:
    case 0x2:
    case 0x3:
    case 0x4:
    case 0x9:
    case 0xa:
      return Code::Internal;
    case 0x7:
      return Code::Unavailable;
    case 0x8:
      return Code::Cancelled;
    case 0xb:
      return Code::ResourceExhausted;
    case 0xc:
      return Code::PermissionDenied;
    default:
      return Code::Unknown;
  }
}

std::string format_grpc_timeout(std::chrono::nanoseconds timeout) {
  constexpr std::int64_t kMax = 99'999'999;
  // A negative timeout is sent as zero, "0n".
  std::int64_t ns = std::max<std::int64_t>(timeout.count(), 0);
  struct Unit {
    std::int64_t ns;
    char suffix;
  };
  static constexpr Unit kUnits[] = {{1, 'n'},
                                    {1'000, 'u'},
                                    {1'000'000, 'm'},
                                    {1'000'000'000, 'S'},
                                    {60'000'000'000, 'M'},
                                    {3'600'000'000'000, 'H'}};
  // Picks the finest unit whose count fits in eight digits. 150 ms is 150,000,000 ns, one digit
  // too many, so it becomes "150000u". The division rounds down, so a coarser unit can shorten the
  // timeout but not lengthen it.
  for (const auto& u : kUnits) {
    std::int64_t v = ns / u.ns;
    if (v <= kMax) return fmt::format("{}{}", v, u.suffix);
  }
  return fmt::format("{}H", kMax);
}

std::optional<std::chrono::nanoseconds> parse_grpc_timeout(std::string_view text) {
  // One to eight digits plus a unit letter; the bound keeps v at or below 99,999,999, so the loop
  // cannot overflow.
  if (text.size() < 2 || text.size() > 9) return std::nullopt;
  std::int64_t v = 0;
  for (char c : text.substr(0, text.size() - 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  using namespace std::chrono;
  switch (text.back()) {
    case 'n':
      return nanoseconds(v);
    case 'u':
      return duration_cast<nanoseconds>(microseconds(v));
    case 'm':
      return duration_cast<nanoseconds>(milliseconds(v));
    case 'S':
      return duration_cast<nanoseconds>(seconds(v));
    // Even 99,999,999 minutes is about 6.0e18 ns, below the 64-bit maximum of about 9.2e18, so
    // hours are the only unit that needs a cap.
    case 'M':
      return duration_cast<nanoseconds>(minutes(v));
    case 'H':
      // 99999999 hours does not fit in nanoseconds: saturate.
      if (v > 2'000'000) return nanoseconds::max();
      return duration_cast<nanoseconds>(hours(v));
    default:
      return std::nullopt;
  }
}

// TypedReplyStream::next() ends its stream with this status, keeping the codec's description in
// the message.
Status decode_failure(std::string_view description) {
  return Status(Code::Internal, fmt::format("failed to decode Protobuf message: {}", description));
}

}  // namespace qor::net::grpc
