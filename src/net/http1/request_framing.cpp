#include "net/http1/request_framing.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <vector>

#include "base/ascii.hpp"
#include "base/comma_list.hpp"
#include "base/hex.hpp"
#include "base/word_scan.hpp"

namespace qor::net::http1 {

namespace bhttp = boost::beast::http;

namespace {

std::unexpected<RequestRefusal> refuse(std::string_view reason, unsigned status = 400) {
  return std::unexpected(RequestRefusal{status, reason});
}

// A field value byte: visible ASCII, blanks and obs-text; no other control.
bool value_char(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }

bool blank(char c) { return c == ' ' || c == '\t'; }

using base::ascii_iequals;
using base::ascii_lower;

bool digit(char c) { return c >= '0' && c <= '9'; }
bool hex_digit(char c) { return base::hex_value(c) >= 0; }

// Byte classes of a request head, one table lookup per byte.
enum : std::uint8_t {
  kToken = 1,      // a token byte (method, field name)
  kTarget = 2,     // visible ASCII: a request target byte
  kValue = 4,      // a field value byte: not a control byte but HTAB, not DEL
  kRegName = 8,    // a registered name's byte other than '%'
  kIpLiteral = 16  // a bracketed IP literal's byte: hex digits, ':' and '.'
};
constexpr std::array<std::uint8_t, 256> kHeadBytes = [] {
  std::array<std::uint8_t, 256> table{};
  for (int c = 0; c < 256; ++c) {
    std::uint8_t bits = 0;
    if (base::kHttpTokenChars[static_cast<std::size_t>(c)]) bits |= kToken;
    if (c > 0x20 && c < 0x7f) bits |= kTarget;
    if (c == '\t' || (c >= 0x20 && c != 0x7f)) bits |= kValue;
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (alnum ||
        std::string_view("-._~!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos)
      bits |= kRegName;
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' ||
        c == '.')
      bits |= kIpLiteral;
    table[static_cast<std::size_t>(c)] = bits;
  }
  return table;
}();

constexpr bool head_byte(char c, std::uint8_t cls) {
  return (kHeadBytes[static_cast<unsigned char>(c)] & cls) != 0;
}

// The first byte from `p` on (before `end`) that is not of `cls`.
const char* skip(const char* p, const char* end, std::uint8_t cls) {
  while (p != end && head_byte(*p, cls)) ++p;
  return p;
}

// As skip, passing eight bytes at a time over the words in which `stops`
// finds nothing: it finds every byte not of `cls` (and may find others,
// which are then looked at one by one).
template <class Stops>
const char* skip_words(const char* p, const char* end, std::uint8_t cls, Stops stops) {
  while (end - p >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    if (stops(word) != 0) break;
    p += 8;
  }
  return skip(p, end, cls);
}

// A byte that is no target byte: a control byte, a blank, DEL or above.
std::uint64_t target_stops(std::uint64_t word) {
  namespace ws = base::word_scan;
  return ws::any_below(word, 0x21) | ws::any_high(word) | ws::any_equal(word, 0x7f);
}

// A byte that may be no value byte: a control byte (HTAB among them) or DEL.
std::uint64_t value_stops(std::uint64_t word) {
  namespace ws = base::word_scan;
  return ws::any_below(word, 0x20) | ws::any_equal(word, 0x7f);
}

// One field line "name: value" (without its CRLF); false when malformed.
bool split_field(std::string_view line, std::string_view& name, std::string_view& value) {
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  name = line.substr(0, colon);
  if (!base::http_token(name))
    return false;  // also refuses blanks before the colon and folded lines
  value = base::trim_blanks(line.substr(colon + 1));
  return base::valid_header_value(value);
}

// uri-host [":" port]: a bracketed IP literal or a registered name (which
// covers IPv4 addresses); no user information, path or blanks.
bool valid_authority(std::string_view a) {
  std::string_view host = a;
  std::string_view port;
  if (!a.empty() && a.front() == '[') {
    const auto close = a.find(']');
    if (close == std::string_view::npos || close < 2) return false;
    host = a.substr(1, close - 1);
    if (skip(host.data(), host.data() + host.size(), kIpLiteral) != host.data() + host.size())
      return false;
    const auto rest = a.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
    }
  } else {
    // The port is the digits after the last colon: walking back over the
    // digits at the end finds that colon when there is a port at all (any
    // other colon is no registered name's byte, refused below).
    std::size_t colon = a.size();
    while (colon > 0 && digit(a[colon - 1])) --colon;
    if (colon > 0 && a[colon - 1] == ':') {
      host = a.substr(0, colon - 1);
      port = a.substr(colon);
    }
    if (host.empty()) return false;
    for (std::size_t i = 0; i < host.size(); ++i) {
      const char c = host[i];
      if (head_byte(c, kRegName)) continue;
      // A percent-encoded byte, or nothing else.
      if (c != '%' || i + 2 >= host.size() || !hex_digit(host[i + 1]) || !hex_digit(host[i + 2]))
        return false;
      i += 2;
    }
  }
  if (port.size() > 5 || !std::all_of(port.begin(), port.end(), digit)) return false;
  return true;
}

// Decimal digits only, at most 18 of them (well inside 64 bits).
bool parse_length(std::string_view s, std::uint64_t& out) {
  if (s.empty() || s.size() > 18 || !std::all_of(s.begin(), s.end(), digit)) return false;
  std::uint64_t v = 0;
  for (char c : s) v = v * 10 + static_cast<std::uint64_t>(c - '0');
  out = v;
  return true;
}

constexpr std::array<std::string_view, 6> kCodings = {"chunked", "gzip",     "x-gzip",
                                                      "deflate", "compress", "x-compress"};

}  // namespace

std::expected<std::size_t, RequestRefusal> HeadScanner::scan(std::string_view data) {
  for (; pos_ < data.size(); ++pos_) {
    const char c = data[pos_];
    if (pos_ > 0 && data[pos_ - 1] == '\r' && c != '\n') return refuse("bare CR in request head");
    if (c == '\n') {
      if (pos_ == 0 || data[pos_ - 1] != '\r') return refuse("bare LF in request head");
      const bool empty = pos_ - 1 == line_start_;
      if (in_start_line_) {
        if (pos_ + 1 > limits_.request_line) return refuse("request line too long", 414);
        if (!empty || started_) {
          // Empty lines before the request line are passed over.
          if (empty) return refuse("empty request line");
          started_ = true;
          in_start_line_ = false;
          fields_start_ = pos_ + 1;
        }
      } else {
        if (pos_ + 1 - fields_start_ > limits_.fields)
          return refuse("request header fields too large", 431);
        if (empty) return ++pos_;
      }
      line_start_ = pos_ + 1;
      continue;
    }
    if (c != '\r') {
      // The ordinary bytes up to the next CR or LF are passed over at once:
      // the last of them is the one the limits below would refuse first.
      const std::string_view rest = data.substr(pos_ + 1);
      std::size_t end = std::min(rest.find('\n'), rest.size());
      end = std::min(rest.substr(0, end).find('\r'), end);
      pos_ += end;
    }
    // The line this byte belongs to needs at least its CRLF more.
    const std::size_t needed = pos_ + (c == '\r' ? 2 : 3);
    if (in_start_line_ && needed > limits_.request_line)
      return refuse("request line too long", 414);
    if (!in_start_line_ && needed - fields_start_ > limits_.fields)
      return refuse("request header fields too large", 431);
  }
  return 0;
}

std::expected<void, RequestRefusal> parse_request_head(std::string_view bytes, RequestHead& head) {
  while (bytes.starts_with("\r\n")) bytes.remove_prefix(2);
  auto next_line = [&](std::string_view& line) {
    const auto end = bytes.find("\r\n");
    if (end == std::string_view::npos) return false;
    line = bytes.substr(0, end);
    bytes.remove_prefix(end + 2);
    return true;
  };
  std::string_view line;
  if (!next_line(line)) return refuse("incomplete request head");
  if (line.find('\r') != std::string_view::npos || line.find('\n') != std::string_view::npos)
    return refuse("bare CR or LF in request line");
  const auto sp1 = line.find(' ');
  const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
    return refuse("malformed request line");
  const auto method = line.substr(0, sp1);
  const auto target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const auto version = line.substr(sp2 + 1);
  if (!base::http_token(method)) return refuse("malformed request method");
  if (target.empty() || !std::all_of(target.begin(), target.end(),
                                     [](unsigned char c) { return c > 0x20 && c < 0x7f; }))
    return refuse("malformed request target");
  unsigned v = 0;
  if (version == "HTTP/1.1") {
    v = 11;
  } else if (version == "HTTP/1.0") {
    v = 10;
  } else {
    return refuse("unsupported HTTP version");
  }
  head.method_string(method);
  head.target(target);
  head.version(v);
  for (;;) {
    if (!next_line(line)) return refuse("incomplete request head");
    if (line.empty()) break;
    if (line.find('\r') != std::string_view::npos || line.find('\n') != std::string_view::npos)
      return refuse("bare CR or LF in header field");
    std::string_view name;
    std::string_view value;
    if (!split_field(line, name, value)) return refuse("malformed header field");
    head.insert(name, value);
  }
  if (!bytes.empty()) return refuse("bytes after the request head");
  return {};
}

std::size_t read_whole_head(std::string_view data, RequestHead& head, HeadLimits limits) {
  const char* const begin = data.data();
  const char* const end = begin + data.size();
  const char* p = begin;
  // The bytes from `p` on start with CRLF.
  auto crlf = [&](const char* at) { return end - at >= 2 && at[0] == '\r' && at[1] == '\n'; };
  while (crlf(p)) p += 2;
  // method SP target SP "HTTP/1." digit CRLF; the method and target bytes
  // include neither a blank nor a CR or LF.
  const char* const method = p;
  p = skip(p, end, kToken);
  if (p == method || p == end || *p != ' ') return 0;
  const char* const target = ++p;
  p = skip_words(p, end, kTarget, target_stops);
  if (p == target || p == end || *p != ' ') return 0;
  const char* const version = ++p;
  constexpr std::string_view kHttp1 = "HTTP/1.";
  if (end - p < 10 || std::memcmp(p, kHttp1.data(), kHttp1.size()) != 0 ||
      (p[7] != '0' && p[7] != '1') || !crlf(p + 8)) {
    return 0;
  }
  p += 10;
  if (static_cast<std::size_t>(p - begin) > limits.request_line) return 0;
  const char* const fields = p;
  const std::string_view method_text(method, static_cast<std::size_t>(target - 1 - method));
  if (method_text == "GET") {
    head.method(bhttp::verb::get);
  } else {
    head.method_string(method_text);
  }
  head.target(std::string_view(target, static_cast<std::size_t>(version - 1 - target)));
  head.version(version[7] == '1' ? 11 : 10);
  // Field lines: a token, a colon, value bytes (no control byte but HTAB, so
  // no CR or LF either), CRLF; the empty line ends the head.
  bool ended = false;
  for (;;) {
    if (crlf(p)) {
      p += 2;
      ended = true;
      break;
    }
    const char* const name = p;
    p = skip(p, end, kToken);
    if (p == name || p == end || *p != ':') break;
    const char* const value = ++p;
    p = skip_words(p, end, kValue, value_stops);
    if (!crlf(p)) break;
    const std::string_view name_text(name, static_cast<std::size_t>(value - 1 - name));
    const auto value_text =
        base::trim_blanks(std::string_view(value, static_cast<std::size_t>(p - value)));
    p += 2;
    if (static_cast<std::size_t>(p - fields) > limits.fields) break;
    // Host, in every request, is known without looking its name up.
    if (name_text.size() == 4 && (name[0] | 0x20) == 'h' && (name[1] | 0x20) == 'o' &&
        (name[2] | 0x20) == 's' && (name[3] | 0x20) == 't') {
      head.insert(bhttp::field::host, name_text, value_text);
    } else {
      head.insert(name_text, value_text);
    }
  }
  if (!ended || static_cast<std::size_t>(p - fields) > limits.fields) {
    head = RequestHead();
    return 0;
  }
  return static_cast<std::size_t>(p - begin);
}

std::expected<RequestFraming, RequestRefusal> frame_request(RequestHead& head) {
  // The fields that frame the request, found in one walk comparing the
  // codes Beast stored: each lookup by name would search its field set,
  // comparing names case-blind at every node. (Beast keeps repeated fields
  // next to each other, in the order they came.)
  const auto none = head.end();
  auto host = none;
  bool two_hosts = false;
  auto first_length = none;
  auto first_coding = none;
  for (auto it = head.begin(); it != none; ++it) {
    switch (it->name()) {
      case bhttp::field::host:
        if (host != none) two_hosts = true;
        host = it;
        break;
      case bhttp::field::content_length:
        if (first_length == none) first_length = it;
        break;
      case bhttp::field::transfer_encoding:
        if (first_coding == none) first_coding = it;
        break;
      default:
        break;
    }
  }
  // Host: at most one, and on HTTP/1.1 exactly one.
  bool has_host = host != none;
  if (two_hosts) return refuse("more than one Host header");
  if (has_host && !host->value().empty() && !valid_authority(host->value()))
    return refuse("invalid Host header");

  const std::string_view target(head.target().data(), head.target().size());
  if (head.method() == bhttp::verb::connect) {
    if (!valid_authority(target) || target.empty()) return refuse("invalid CONNECT target");
  } else if (target == "*") {
    if (head.method() != bhttp::verb::options) return refuse("invalid request target");
  } else if (!target.starts_with('/')) {
    // absolute-form: the target's authority is the request's host.
    const auto colon = target.find(':');
    if (colon == std::string_view::npos) return refuse("invalid request target");
    const auto scheme = target.substr(0, colon);
    if (!ascii_iequals(scheme, "http") && !ascii_iequals(scheme, "https"))
      return refuse("invalid request target");
    auto rest = target.substr(colon + 1);
    if (!rest.starts_with("//")) return refuse("invalid request target");
    rest.remove_prefix(2);
    const auto end = rest.find_first_of("/?#");
    const auto authority = rest.substr(0, end);
    if (authority.empty() || authority.find('@') != std::string_view::npos ||
        !valid_authority(authority))
      return refuse("invalid request target");
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (rest.starts_with('#')) rest = {};
    std::string origin_form = rest.starts_with('/') ? std::string(rest) : "/" + std::string(rest);
    head.set(bhttp::field::host, authority);
    head.target(origin_form);
    has_host = true;
  }
  if (head.version() >= 11 && !has_host) return refuse("missing Host header");

  // Content-Length: every value and every list element the same number.
  std::optional<std::uint64_t> length;
  for (auto it = first_length; it != head.end() && it->name() == bhttp::field::content_length;
       ++it) {
    const std::string_view value(it->value().data(), it->value().size());
    for (const auto listed : base::comma_list(value)) {
      std::uint64_t n = 0;
      if (!parse_length(base::trim_blanks(listed), n)) return refuse("invalid Content-Length");
      if (length && *length != n) return refuse("conflicting Content-Length values");
      length = n;
    }
  }

  // Transfer-Encoding: known codings, chunked once and last.
  std::vector<std::string> codings;
  bool has_te = false;
  for (auto it = first_coding; it != head.end() && it->name() == bhttp::field::transfer_encoding;
       ++it) {
    has_te = true;
    const std::string_view value(it->value().data(), it->value().size());
    for (const auto listed : base::comma_list(value)) {
      const auto element = base::trim_blanks(listed);
      if (!element.empty()) {
        const auto known = std::find_if(kCodings.begin(), kCodings.end(), [&](std::string_view k) {
          return ascii_iequals(k, element);
        });
        if (known == kCodings.end()) return refuse("unsupported transfer coding");
        if (!codings.empty() && codings.back() == "chunked")
          return refuse("chunked is not the last transfer coding");
        codings.emplace_back(*known);
      }
    }
  }
  if (has_te) {
    if (head.version() < 11) return refuse("Transfer-Encoding in an HTTP/1.0 request");
    if (codings.empty() || codings.back() != "chunked")
      return refuse("request body length cannot be determined");
    if (length) return refuse("both Content-Length and Transfer-Encoding");
  }

  // Each field looked at above is set again in its normalised form; a
  // request without either (most of them) has nothing to erase.
  if (length) head.erase(bhttp::field::content_length);
  if (has_te) head.erase(bhttp::field::transfer_encoding);
  RequestFraming framing;
  if (has_te) {
    std::string joined;
    for (const auto& c : codings) {
      if (!joined.empty()) joined.append(", ");
      joined.append(c);
    }
    head.set(bhttp::field::transfer_encoding, joined);
    framing.kind = RequestFraming::Kind::Chunked;
  } else if (length) {
    head.set(bhttp::field::content_length, std::to_string(*length));
    framing.kind = RequestFraming::Kind::Length;
    framing.length = *length;
  }
  return framing;
}

std::expected<void, RequestRefusal> ChunkedDecoder::fail(std::string_view reason) {
  state_ = State::Failed;
  return std::unexpected(RequestRefusal{400, reason});
}

std::expected<void, RequestRefusal> ChunkedDecoder::end_trailer_line() {
  std::string_view name;
  std::string_view value;
  if (!split_field(trailer_line_, name, value)) return fail("malformed chunked trailer field");
  // Fields that frame or route a message are not taken from a trailer.
  for (std::string_view refused : {"content-length", "transfer-encoding", "host", "trailer"}) {
    if (ascii_iequals(name, refused)) return fail("framing field in chunked trailer");
  }
  trailer_line_.clear();
  return {};
}

std::expected<ChunkedDecoder::Step, RequestRefusal> ChunkedDecoder::put(std::string_view in,
                                                                        std::span<char> out) {
  Step step;
  if (state_ == State::Failed) return std::unexpected(fail("malformed chunked body").error());
  while (step.consumed < in.size() && state_ != State::Done) {
    if (state_ == State::Data) {
      if (step.produced == out.size()) break;
      const std::size_t n = static_cast<std::size_t>(
          std::min<std::uint64_t>({size_, in.size() - step.consumed, out.size() - step.produced}));
      std::memcpy(out.data() + step.produced, in.data() + step.consumed, n);
      step.consumed += n;
      step.produced += n;
      size_ -= n;
      if (size_ == 0) state_ = State::DataCr;
      continue;
    }
    const char c = in[step.consumed++];
    auto taken = state_ <= State::SizeLf ? size_line_byte(c) : delimiter_byte(c);
    if (!taken) return std::unexpected(taken.error());
  }
  return step;
}

std::expected<void, RequestRefusal> ChunkedDecoder::size_line_byte(char c) {
  if (++line_bytes_ > kLineLimit) return fail("chunk size line too long");
  switch (state_) {
    case State::Size:
      if (const int value = base::hex_value(c); value >= 0) {
        // Leading zeros are allowed (bounded by the line limit); at most
        // 15 significant digits keep the size well inside 64 bits.
        const auto d = static_cast<std::uint64_t>(value);
        size_seen_ = true;
        if (size_ == 0 && d == 0) break;
        if (++digits_ > 15) return fail("chunk size too large");
        size_ = size_ * 16 + d;
        break;
      }
      if (!size_seen_) return fail("malformed chunk size");
      if (c == '\r') {
        state_ = State::SizeLf;
      } else if (c == ';') {
        state_ = State::ExtBeforeName;
      } else if (blank(c)) {
        state_ = State::SizeBlank;
      } else {
        return fail("malformed chunk size");
      }
      break;
    case State::SizeBlank:
      if (c == ';') {
        state_ = State::ExtBeforeName;
      } else if (!blank(c)) {
        return fail("malformed chunk extension");
      }
      break;
    case State::SizeLf:
      if (c != '\n') return fail("chunk size line without CRLF");
      line_bytes_ = 0;
      digits_ = 0;
      size_seen_ = false;
      state_ = size_ == 0 ? State::TrailerLineStart : State::Data;
      break;
    default:
      return extension_byte(c);
  }
  return {};
}

std::expected<void, RequestRefusal> ChunkedDecoder::extension_byte(char c) {
  const bool token = base::http_token_char(static_cast<unsigned char>(c));
  switch (state_) {
    case State::ExtBeforeName:
      if (blank(c)) break;
      if (!token) return fail("malformed chunk extension");
      state_ = State::ExtName;
      break;
    case State::ExtName:
      if (token) break;
      if (c == '\r') {
        state_ = State::SizeLf;
      } else if (c == ';') {
        state_ = State::ExtBeforeName;
      } else if (c == '=') {
        state_ = State::ExtBeforeValue;
      } else if (blank(c)) {
        state_ = State::ExtAfterName;
      } else {
        return fail("malformed chunk extension");
      }
      break;
    case State::ExtAfterName:
      if (blank(c)) break;
      if (c == '=') {
        state_ = State::ExtBeforeValue;
      } else if (c == ';') {
        state_ = State::ExtBeforeName;
      } else {
        return fail("malformed chunk extension");
      }
      break;
    case State::ExtBeforeValue:
      if (blank(c)) break;
      if (c == '"') {
        state_ = State::ExtQuoted;
      } else if (token) {
        state_ = State::ExtToken;
      } else {
        return fail("malformed chunk extension");
      }
      break;
    case State::ExtToken:
      if (token) break;
      if (c == '\r') {
        state_ = State::SizeLf;
      } else if (c == ';') {
        state_ = State::ExtBeforeName;
      } else if (blank(c)) {
        state_ = State::ExtAfterValue;
      } else {
        return fail("malformed chunk extension");
      }
      break;
    case State::ExtQuoted:
      if (c == '"') {
        state_ = State::ExtAfterValue;
      } else if (c == '\\') {
        state_ = State::ExtQuotedEscape;
      } else if (!value_char(static_cast<unsigned char>(c))) {
        return fail("malformed chunk extension");
      }
      break;
    case State::ExtQuotedEscape:
      if (!value_char(static_cast<unsigned char>(c))) return fail("malformed chunk extension");
      state_ = State::ExtQuoted;
      break;
    case State::ExtAfterValue:
      if (blank(c)) break;
      if (c == ';') {
        state_ = State::ExtBeforeName;
      } else if (c == '\r') {
        state_ = State::SizeLf;
      } else {
        return fail("malformed chunk extension");
      }
      break;
    default:
      break;
  }
  return {};
}

std::expected<void, RequestRefusal> ChunkedDecoder::delimiter_byte(char c) {
  switch (state_) {
    case State::DataCr:
      if (c != '\r') return fail("chunk data without CRLF");
      state_ = State::DataLf;
      break;
    case State::DataLf:
      if (c != '\n') return fail("chunk data without CRLF");
      state_ = State::Size;
      break;
    case State::TrailerLineStart:
      if (++trailer_bytes_ > kTrailerLimit) return fail("chunked trailer too large");
      if (c == '\r') {
        state_ = State::EndLf;
      } else {
        trailer_line_.assign(1, c);
        state_ = State::TrailerLine;
      }
      break;
    case State::TrailerLine:
      if (++trailer_bytes_ > kTrailerLimit) return fail("chunked trailer too large");
      if (c == '\r') {
        state_ = State::TrailerLf;
      } else if (c == '\n') {
        return fail("bare LF in chunked trailer");
      } else {
        trailer_line_.push_back(c);
      }
      break;
    case State::TrailerLf:
      if (c != '\n') return fail("bare CR in chunked trailer");
      if (auto ended = end_trailer_line(); !ended) return ended;
      state_ = State::TrailerLineStart;
      break;
    case State::EndLf:
      if (c != '\n') return fail("bare CR in chunked trailer");
      state_ = State::Done;
      break;
    default:
      break;
  }
  return {};
}

}  // namespace qor::net::http1
