#include "net/grpc/codec.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

namespace qor::net::grpc {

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
  if (off_ > 0 && off_ >= buf_.size() / 2) {
    buf_.erase(0, off_);
    off_ = 0;
  }
  buf_.append(chunk);
}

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
  if (buffered() > 0 || body_len_) return Status(Code::Internal, "Unexpected EOF decoding stream.");
  return std::nullopt;
}

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string percent_encode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c >= 0x20 && c <= 0x7e && c != '%')
      out.push_back(static_cast<char>(c));
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::optional<std::string> utf8_error(std::string_view s) {
  auto bytes = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size(), i = 0;
  auto cont = [&](std::size_t k) { return k < n && (bytes[k] & 0xc0) == 0x80; };
  while (i < n) {
    unsigned char b = bytes[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t width = (b >= 0xc2 && b <= 0xdf)   ? 2
                        : (b >= 0xe0 && b <= 0xef) ? 3
                        : (b >= 0xf0 && b <= 0xf4) ? 4
                                                   : 0;
    auto invalid = [&](std::size_t len) {
      return fmt::format("invalid utf-8 sequence of {} bytes from index {}", len, i);
    };
    auto incomplete = [&] {
      return fmt::format("incomplete utf-8 byte sequence from index {}", i);
    };
    if (width == 0) return invalid(1);
    if (i + 1 >= n) return incomplete();
    unsigned char b1 = bytes[i + 1];
    if (width == 2) {
      if (!cont(i + 1)) return invalid(1);
    } else if (width == 3) {
      bool ok = (b == 0xe0 && b1 >= 0xa0 && b1 <= 0xbf) ||
                (b >= 0xe1 && b <= 0xec && b1 >= 0x80 && b1 <= 0xbf) ||
                (b == 0xed && b1 >= 0x80 && b1 <= 0x9f) || (b >= 0xee && b1 >= 0x80 && b1 <= 0xbf);
      if (!ok) return invalid(1);
      if (i + 2 >= n) return incomplete();
      if (!cont(i + 2)) return invalid(2);
    } else {
      bool ok = (b == 0xf0 && b1 >= 0x90 && b1 <= 0xbf) ||
                (b >= 0xf1 && b <= 0xf3 && b1 >= 0x80 && b1 <= 0xbf) ||
                (b == 0xf4 && b1 >= 0x80 && b1 <= 0x8f);
      if (!ok) return invalid(1);
      if (i + 2 >= n) return incomplete();
      if (!cont(i + 2)) return invalid(2);
      if (i + 3 >= n) return incomplete();
      if (!cont(i + 3)) return invalid(3);
    }
    i += width;
  }
  return std::nullopt;
}

namespace {
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

std::string base64_encode(std::string_view bytes, bool pad) {
  std::string out;
  std::size_t i = 0;
  auto u = [&](std::size_t k) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k]));
  };
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (u(i) << 16) | (u(i + 1) << 8) | u(i + 2);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    std::uint32_t v = u(i) << 16;
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    std::uint32_t v = (u(i) << 16) | (u(i + 1) << 8);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  std::array<int, 256> table;
  table.fill(-1);
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kB64[i])] = i;
  std::size_t len = text.size();
  if (len % 4 == 0 && len >= 4) {
    if (text[len - 1] == '=') --len;
    if (text[len - 1] == '=') --len;
  }
  if (len % 4 == 1) return std::nullopt;
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < len; ++i) {
    int v = table[static_cast<unsigned char>(text[i])];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // Leftover bits of a final partial group must be zero (canonical form).
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

Status status_from_map(const Metadata& map) {
  Status st;
  const std::string* code = map.get("grpc-status");
  st.code = Code::Unknown;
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
  for (const auto& u : kUnits) {
    std::int64_t v = ns / u.ns;
    if (v <= kMax) return fmt::format("{}{}", v, u.suffix);
  }
  return fmt::format("{}H", kMax);
}

std::optional<std::chrono::nanoseconds> parse_grpc_timeout(std::string_view text) {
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

Status decode_failure(std::string_view description) {
  return Status(Code::Internal, fmt::format("failed to decode Protobuf message: {}", description));
}

}  // namespace qor::net::grpc
