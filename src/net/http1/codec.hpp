#pragma once
// HTTP/1.1 messages as bytes: request and response heads as they go on the
// wire, chunk framing, and the response parse loop. Nothing here does I/O:
// the pooled client, the ingress's backend pool and its fresh-stream road
// each read from their own kind of stream and hand the bytes to the same
// reader, so all three frame requests and read answers alike.

#include <array>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace qor::net::http1 {

// Appends `head` as it goes on the wire: the request line with the head's
// version (HTTP/1.0 stays 1.0, anything else is sent as 1.1), every field
// as it is, the empty line.
void append_request_head(const boost::beast::http::request_header<>& head, std::string& out);

// Appends a response head as it goes on the wire, through one writer for
// both of the forms below: "HTTP/1.1", the status code and its reason, every
// field as it is (its value trimmed of blanks, as a field set keeps it), the
// empty line. With `close`, "Connection: close" follows the fields, as
// keep_alive(false) would put it on a head with no Connection field; with
// `content_length`, a "Content-Length" field of that value goes last, as if
// set on `head` (which must then have none).
void append_response_head(const boost::beast::http::response_header<>& head, std::string& out,
                          std::optional<std::uint64_t> content_length = std::nullopt,
                          bool close = false);

// The same for a head given as its parts: `status` (below 1000) and its
// reason, each of `fields` (name, value) in order, "Connection: close" when
// `close`, then "Content-Length" of `content_length`: the bytes the head
// above gives for a response made of those fields, closed with
// keep_alive(false).
void append_response_head(unsigned status,
                          std::span<const std::pair<std::string, std::string>> fields, bool close,
                          std::uint64_t content_length, std::string& out);

// The size line in front of a chunk of `size` bytes ("1a\r\n").
inline constexpr std::size_t kChunkLineMax = 2 * sizeof(std::size_t) + 2;
std::string_view chunk_size_line(std::size_t size, std::span<char, kChunkLineMax> out);
// Appends one chunk (size line, data, CRLF); nothing for empty data, which
// would end the body.
void append_chunk(std::string_view data, std::string& out);
// The last chunk with an empty trailer.
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";
// What ends a chunk's data.
inline constexpr std::string_view kChunkEnd = "\r\n";
// Room a chunk needs around its data when it is framed in place.
inline constexpr std::size_t kChunkRoomFront = kChunkLineMax;
inline constexpr std::size_t kChunkRoomBack = kChunkEnd.size();
// Frames `size` data bytes at `data` as one chunk where they lie: the size
// line goes right before them and the CRLF right after, so the caller leaves
// kChunkRoomFront bytes free before `data` and kChunkRoomBack after its end.
// Returns the whole chunk.
std::span<const char> frame_chunk_in_place(char* data, std::size_t size);

// One chunk as the pieces of a gathering write, without copying `data`: its
// size line (written into `line`), the data, the CRLF.
std::array<std::string_view, 3> chunk_pieces(std::string_view data,
                                             std::span<char, kChunkLineMax> line);

// Whether a message's body is framed by its chunks: the last transfer coding
// is "chunked" (any letter case), the codings of every Transfer-Encoding
// field read in order as one list whose empty elements count for nothing
// and whose elements are trimmed of blanks. Every road that reads or relays
// a body decides its framing here, so that a request is never read with one
// framing and forwarded with another.
bool last_coding_chunked(const boost::beast::http::fields& headers);

// How a request's body is framed, as its head announces it.
struct BodyFraming {
  bool chunked = false;
  // The Content-Length of a body that is not chunked; none: no body.
  std::optional<std::uint64_t> length;
  bool has_body() const { return chunked || (length && *length > 0); }
};
// The framing `head` announces: chunked when last_coding_chunked says so (a
// Content-Length beside it does not count), else its Content-Length;
// bad_content_length when that is not a plain number.
std::expected<BodyFraming, boost::system::error_code> body_framing(
    const boost::beast::http::request_header<>& head);

// Reads one response from bytes as they arrive: the head (interim 1xx heads
// other than 101 skipped), then the body on demand. The caller reads from
// its stream and offers what it holds; every call takes what it uses from
// the front of `in`.
class ResponseReader {
 public:
  using Head = boost::beast::http::response_header<>;
  static constexpr std::size_t kDefaultHeaderLimit = 8 * 1024;

  // An answer to HEAD has no body whatever its head says.
  explicit ResponseReader(bool head_request = false,
                          std::size_t header_limit = kDefaultHeaderLimit);

  // Parses toward the final head. True once it is complete; false while more
  // bytes are needed. After it the body's bytes are read with `body`.
  std::expected<bool, boost::system::error_code> head(std::string_view& in);
  // Decodes body bytes from `in` into `out`. Returns how many were written;
  // 0 with `in` empty means more bytes are needed (unless `done()`).
  std::expected<std::size_t, boost::system::error_code> body(std::string_view& in,
                                                             std::span<char> out);
  // The stream ended: completes a body delimited by the end of the stream,
  // fails anything else (end_of_stream before any byte of a response,
  // partial_message after some).
  std::expected<void, boost::system::error_code> end_of_stream();

  // The final head was read.
  bool head_done() const { return head_done_; }
  // The whole response was read.
  bool done() const { return head_done_ && parser_->is_done(); }
  const Head& get() const { return parser_->get().base(); }
  Head& get() { return parser_->get().base(); }
  // Moves the final head out (get() is empty after); the body reads on.
  Head take_head() { return std::move(parser_->get().base()); }
  unsigned status() const { return parser_->get().result_int(); }
  std::optional<std::uint64_t> content_length() const;
  // The answer lets the connection carry another request (HTTP/1.1 without
  // "close", or HTTP/1.0 with keep-alive, and a body not delimited by the
  // end of the stream).
  bool keep_alive() const { return parser_->keep_alive(); }
  bool chunked() const { return parser_->chunked(); }

 private:
  using Parser = boost::beast::http::response_parser<boost::beast::http::buffer_body>;
  void restart();

  std::optional<Parser> parser_;
  bool head_request_;
  std::size_t header_limit_;
  bool head_done_ = false;
  bool started_ = false;
};

}  // namespace qor::net::http1
