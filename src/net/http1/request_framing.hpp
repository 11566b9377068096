#pragma once
// Strict reading of an HTTP/1.1 request's framing: the request head (start
// line and header fields), the rules that decide the body's length, and the
// chunked body decoder. Everything here works on bytes already received and
// does no I/O, so the server core, the tests and the fuzzer share it.
//
// A head is accepted only when it can be read one way: CRLF line ends (a
// bare CR or LF is refused), no whitespace before a field's colon, no
// control bytes other than HTAB in a value, no folded lines, HTTP/1.0 or
// HTTP/1.1 only. `frame_request` then settles how long the body is and
// rewrites the head so that it says exactly that: one Content-Length, or
// one Transfer-Encoding whose last coding is chunked, never both; and
// exactly one Host (an absolute-form target's authority replaces it).

#include <boost/beast/http/message.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace qor::net::http1 {

using RequestHead = boost::beast::http::request_header<>;

// Why a request is refused before its handler sees it; the status to answer
// (400, 414 or 431) and a short reason for the answer's body.
struct RequestRefusal {
  unsigned status = 400;
  std::string_view reason;
};

struct HeadLimits {
  std::size_t request_line = 64 * 1024;  // the start line with its CRLF
  std::size_t fields = 16 * 1024;        // every header field line with the final CRLF
};

// Finds where a request head ends in what has arrived so far. `scanned`
// carries the progress between calls with more data (start at 0), so every
// byte is looked at once. Returns the head's length (through the empty line)
// once it is complete, 0 while it is not, or a refusal as soon as the bytes
// can no longer form an acceptable head (too long, a bare LF).
class HeadScanner {
 public:
  explicit HeadScanner(HeadLimits limits = {}) : limits_(limits) {}
  std::expected<std::size_t, RequestRefusal> scan(std::string_view data);

 private:
  HeadLimits limits_;
  std::size_t pos_ = 0;
  std::size_t line_start_ = 0;
  std::size_t fields_start_ = 0;  // 0 while still in the start line
  bool in_start_line_ = true;
  bool started_ = false;  // past the empty lines a request may be preceded by
};

// Parses a complete head (as found by HeadScanner, empty lines before the
// request line allowed) into `head`, which must be empty.
std::expected<void, RequestRefusal> parse_request_head(std::string_view bytes, RequestHead& head);

// The usual request, read in one pass over its bytes: when `data` starts
// with a whole head that HeadScanner (with `limits`) finds and
// parse_request_head accepts, reads it into `head` (which must be empty) as
// parse_request_head would and returns its length. Anything else (a head
// not yet whole, one to refuse) returns 0 and leaves `head` empty: the
// caller then scans and parses as usual, which also says why it refuses.
std::size_t read_whole_head(std::string_view data, RequestHead& head, HeadLimits limits = {});

// How the body of an accepted request is delimited.
struct RequestFraming {
  enum class Kind { None, Length, Chunked };
  Kind kind = Kind::None;
  std::uint64_t length = 0;
};

// Applies the message-length and Host rules to a parsed head and normalises
// it (see the file comment). A refusal is always a 400.
std::expected<RequestFraming, RequestRefusal> frame_request(RequestHead& head);

// Decodes a chunked body. Sizes are hexadecimal without sign or prefix,
// extensions must follow the grammar (`;` name [`=` token / quoted string],
// blanks only around `;` and `=`), every line ends in CRLF, and the
// trailer fields are checked like header fields and dropped; a trailer may
// not carry framing or routing fields. Bounded: a size line with its
// extensions and the trailer section each have a byte limit.
class ChunkedDecoder {
 public:
  static constexpr std::size_t kLineLimit = 4096;
  static constexpr std::size_t kTrailerLimit = 16 * 1024;

  struct Step {
    std::size_t consumed = 0;  // bytes of `in` used
    std::size_t produced = 0;  // body bytes written to `out`
  };
  // Consumes input until `out` is full, `in` is used up or the body ends.
  // After an error the decoder stays failed.
  std::expected<Step, RequestRefusal> put(std::string_view in, std::span<char> out);
  bool done() const { return state_ == State::Done; }

 private:
  enum class State {
    Size,
    SizeBlank,  // blanks after the size: only ";" may follow
    ExtBeforeName,
    ExtName,
    ExtAfterName,
    ExtBeforeValue,
    ExtToken,
    ExtQuoted,
    ExtQuotedEscape,
    ExtAfterValue,
    SizeLf,
    Data,
    DataCr,
    DataLf,
    TrailerLineStart,
    TrailerLine,
    TrailerLf,
    EndLf,
    Done,
    Failed
  };
  std::expected<void, RequestRefusal> fail(std::string_view reason);
  // One byte of a chunk's size line (size, blanks, extensions, its CRLF).
  std::expected<void, RequestRefusal> size_line_byte(char c);
  // One byte of a chunk extension (the states Ext*).
  std::expected<void, RequestRefusal> extension_byte(char c);
  // One byte of the CRLF after a chunk's data, or of the trailer.
  std::expected<void, RequestRefusal> delimiter_byte(char c);
  std::expected<void, RequestRefusal> end_trailer_line();

  State state_ = State::Size;
  std::uint64_t size_ = 0;
  std::size_t digits_ = 0;
  bool size_seen_ = false;
  std::size_t line_bytes_ = 0;
  std::size_t trailer_bytes_ = 0;
  std::string trailer_line_;
};

}  // namespace qor::net::http1
