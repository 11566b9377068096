/*
 * Turns HTTP/1.1 heads and chunks into bytes, decides how a message body is framed, and parses
 * responses out of bytes the caller supplies. The writing half works in strings or buffers the
 * caller owns, and its chunk helpers share one size-line formatter. The reading half wraps a Beast
 * parser: `head` runs until a final head is complete, then `body` decodes into the caller's
 * buffer, and `end_of_stream` settles what a closed connection means. Calls must come in that
 * order, and input bytes left unused must be offered again ahead of newer ones.
 */
#include "net/http1/codec.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <charconv>
#include <cstring>

#include "base/ascii.hpp"
#include "base/comma_list.hpp"

namespace qor::net::http1 {

namespace bhttp = boost::beast::http;

void append_request_head(const boost::beast::http::request_header<>& head, std::string& out) {
  // The 16 covers the two spaces, the version, its CRLF and the closing empty line, 14 bytes in
  // all; the 4 per field is ": " plus CRLF. One reservation therefore holds the whole head.
  std::size_t size = head.method_string().size() + head.target().size() + 16;
  for (const auto& field : head) size += field.name_string().size() + field.value().size() + 4;
  out.reserve(out.size() + size);
  out.append(head.method_string());
  out.push_back(' ');
  out.append(head.target());
  out.append(head.version() == 10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n");
  for (const auto& field : head) {
    out.append(field.name_string());
    out.append(": ");
    out.append(field.value());
    out.append("\r\n");
  }
  out.append("\r\n");
}

namespace {

// A field as the head writer reads it, from either form an answer's fields
// come in.
std::pair<std::string_view, std::string_view> field_text(const bhttp::fields::value_type& field) {
  const auto name = field.name_string();
  const auto value = field.value();
  return {std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size())};
}
std::pair<std::string_view, std::string_view> field_text(
    const std::pair<std::string, std::string>& field) {
  return {field.first, field.second};
}

// The one writer of a response head, whichever form its fields come in:
// "HTTP/1.1", the status (below 1000) and `reason`, each field (its value
// trimmed of blanks, as a field set keeps it), "Connection: close" when
// `close`, "Content-Length" when given, and the empty line. Sized once, then
// filled in place: no append checks its room per piece, and nothing is
// written twice (the room is not cleared first).
template <class Fields>
void write_response_head(unsigned status, std::string_view reason, const Fields& fields, bool close,
                         std::optional<std::uint64_t> content_length, std::string& out) {
  constexpr std::string_view kClose = "Connection: close\r\n";
  constexpr std::string_view kLengthName = "Content-Length: ";
  // This sum is the sole bound on the unchecked copies below, so any new piece of output must be
  // added to it. The 40 covers 15 bytes of status line around the reason, 20 digits and CRLF for
  // the length, and the final CRLF: 39 at most.
  std::size_t size = reason.size() + kClose.size() + kLengthName.size() + 40;
  for (const auto& field : fields) {
    const auto [name, value] = field_text(field);
    // Counts the value before trimming, which can only shorten it, so the bound still holds.
    size += name.size() + value.size() + 4;
  }
  // Keeps the hundreds digit a single character: 404 gives '4', '0', '4', while 1204 would go out
  // as 204.
  status %= 1000;
  const std::size_t start = out.size();
  // Growing may move the string, so the write position is taken from `data` inside the callback.
  // Bytes before `start` are kept, and the returned count becomes the string's length, cutting off
  // the unused part of the estimate.
  out.resize_and_overwrite(start + size, [&](char* data, std::size_t) {
    char* p = data + start;
    auto put = [&p](std::string_view text) {
      std::memcpy(p, text.data(), text.size());
      p += text.size();
    };
    put("HTTP/1.1 ");
    *p++ = static_cast<char>('0' + status / 100);
    *p++ = static_cast<char>('0' + status / 10 % 10);
    *p++ = static_cast<char>('0' + status % 10);
    *p++ = ' ';
    put(reason);
    put("\r\n");
    for (const auto& field : fields) {
      const auto [name, value] = field_text(field);
      put(name);
      put(": ");
      put(base::trim_blanks(value));
      put("\r\n");
    }
    if (close) put(kClose);
    if (content_length) {
      put(kLengthName);
      p = std::to_chars(p, p + 24, *content_length).ptr;  // twenty digits at most
      put("\r\n");
    }
    put("\r\n");
    return static_cast<std::size_t>(p - data);
  });
}

}  // namespace

void append_response_head(const boost::beast::http::response_header<>& head, std::string& out,
                          std::optional<std::uint64_t> content_length, bool close) {
  const auto reason = head.reason();
  write_response_head(head.result_int(), std::string_view(reason.data(), reason.size()), head,
                      close, content_length, out);
}

void append_response_head(unsigned status,
                          std::span<const std::pair<std::string, std::string>> fields, bool close,
                          std::uint64_t content_length, std::string& out) {
  // The length is always present in this form, so a zero is written out as "Content-Length: 0".
  write_response_head(status, bhttp::obsolete_reason(static_cast<bhttp::status>(status)), fields,
                      close, content_length, out);
}

std::string_view chunk_size_line(std::size_t size, std::span<char, kChunkLineMax> out) {
  // Two bytes are held back for the CRLF. With a 64-bit size_t the buffer is 18 bytes: 16 hex
  // digits and those two. The returned view points into `out` and lives no longer than it.
  auto [end, ec] = std::to_chars(out.data(), out.data() + out.size() - 2, size, 16);
  (void)ec;  // the span has room for every size_t
  *end++ = '\r';
  *end++ = '\n';
  return std::string_view(out.data(), static_cast<std::size_t>(end - out.data()));
}

void append_chunk(std::string_view data, std::string& out) {
  if (data.empty()) return;
  char line[kChunkLineMax];
  out.append(chunk_size_line(data.size(), line));
  out.append(data);
  out.append(kChunkEnd);
}

std::array<std::string_view, 3> chunk_pieces(std::string_view data,
                                             std::span<char, kChunkLineMax> line) {
  // The pieces refer to `line` and `data`, so both must stay in place until the write finishes.
  // Empty data yields "0\r\n" and "\r\n", which together are the last chunk and end the body.
  return {chunk_size_line(data.size(), line), data, kChunkEnd};
}

std::span<const char> frame_chunk_in_place(char* data, std::size_t size) {
  // The size line's length is known only once it is formatted, so it is built aside and then
  // copied to end exactly at `data`. For 26 bytes, "1a\r\n" starts at data - 4 and the whole chunk
  // is 32 bytes.
  char line[kChunkLineMax];
  const auto framed = chunk_size_line(size, line);
  char* start = data - framed.size();
  std::memcpy(start, framed.data(), framed.size());
  std::memcpy(data + size, kChunkEnd.data(), kChunkEnd.size());
  return {start, framed.size() + size + kChunkEnd.size()};
}

bool last_coding_chunked(const boost::beast::http::fields& headers) {
  std::string_view last;
  // Fields of one name are kept next to each other, in the order they came.
  const auto [begin, end] = headers.equal_range(bhttp::field::transfer_encoding);
  // Each non-empty element replaces the one before, across fields too: "gzip, chunked" and
  // "chunked, ," give true, "chunked, gzip" gives false. Without such a field `last` stays empty
  // and the answer is false.
  for (auto it = begin; it != end; ++it) {
    const std::string_view value(it->value().data(), it->value().size());
    for (const auto listed : base::comma_list(value)) {
      const auto element = base::trim_blanks(listed);
      if (!element.empty()) last = element;
    }
  }
  return base::ascii_iequals(last, "chunked");
}

std::expected<BodyFraming, boost::system::error_code> body_framing(
    const boost::beast::http::request_header<>& head) {
  BodyFraming framing;
  framing.chunked = last_coding_chunked(head);
  if (framing.chunked) return framing;
  auto cl = head.find(bhttp::field::content_length);
  if (cl == head.end()) return framing;
  const auto text = cl->value();
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // from_chars stops at the first character that is no digit, so the end must be checked as well:
  // "12a" parses as 12 but is refused. Signs, blanks and values over 64 bits fail too.
  if (ec != std::errc() || p != text.data() + text.size() || text.empty())
    return std::unexpected(bhttp::error::bad_content_length);
  framing.length = n;
  return framing;
}

ResponseReader::ResponseReader(bool head_request, std::size_t header_limit)
    : head_request_(head_request), header_limit_(header_limit) {
  restart();
}

// A Beast parser reads one message, so each head needs a new one, and its settings must be applied
// again before it sees any bytes. `started_` is left alone, as bytes have arrived by then.
void ResponseReader::restart() {
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(header_limit_));
  // The caller bounds what it reads of the body.
  parser_->body_limit(boost::none);
  if (head_request_) parser_->skip(true);
}

std::expected<bool, boost::system::error_code> ResponseReader::head(std::string_view& in) {
  if (head_done_) return true;
  for (;;) {
    if (in.empty()) return false;
    started_ = true;
    boost::system::error_code ec;
    // Until eager is set, put stops at the end of the head, leaving the body's first bytes in
    // `in`.
    const std::size_t used = parser_->put(boost::asio::buffer(in.data(), in.size()), ec);
    in.remove_prefix(used);
    if (parser_->is_header_done()) {
      const unsigned code = parser_->get().result_int();
      // Interim heads (100 Continue, 103 Early Hints) precede the answer.
      if (code >= 100 && code < 200 && code != 101) {
        // `in` already starts after the interim head, so a 100 and a 200 held in one buffer are
        // both handled in this call.
        restart();
        continue;
      }
      head_done_ = true;
      // From here on one offer decodes as much body as fits.
      parser_->eager(true);
      return true;
    }
    if (ec == bhttp::error::need_more) return false;
    if (ec) return std::unexpected(ec);
    // No progress and no error: leaving here keeps the loop from spinning.
    if (used == 0) return false;
  }
}

std::expected<std::size_t, boost::system::error_code> ResponseReader::body(std::string_view& in,
                                                                           std::span<char> out) {
  if (!head_done_ || parser_->is_done() || out.empty()) return 0;
  auto& sink = parser_->get().body();
  // The parser advances this pointer and lowers the size as it writes, so it is set anew for each
  // call's buffer. With 4096 bytes offered and 1096 left, 3000 were written.
  sink.data = out.data();
  sink.size = out.size();
  while (!in.empty() && !parser_->is_done()) {
    boost::system::error_code ec;
    const std::size_t used = parser_->put(boost::asio::buffer(in.data(), in.size()), ec);
    in.remove_prefix(used);
    if (ec == bhttp::error::need_buffer) break;  // `out` is full
    if (ec == bhttp::error::need_more) break;    // a chunk line is incomplete
    if (ec) return std::unexpected(ec);
    if (used == 0) break;
  }
  return out.size() - sink.size;
}

std::expected<void, boost::system::error_code> ResponseReader::end_of_stream() {
  if (!head_done_ && !started_)
    return std::unexpected(boost::system::error_code(bhttp::error::end_of_stream));
  // A close after a complete response is no error; otherwise the parser judges whether the body
  // could end here.
  if (parser_->is_done()) return {};
  boost::system::error_code ec;
  parser_->put_eof(ec);
  if (ec) return std::unexpected(ec);
  return {};
}

std::optional<std::uint64_t> ResponseReader::content_length() const {
  // Read from the parser's own state rather than the fields, so it still answers after take_head.
  // It is the announced length, not what remains to be read.
  auto length = parser_->content_length();
  if (!length) return std::nullopt;
  return *length;
}

}  // namespace qor::net::http1
