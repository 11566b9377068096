#pragma once
// One HTTP/1.1 client connection over a byte stream: it sends a request
// head (with the first body bytes in the same write), streams the body as
// the head frames it, reads the answer's head and then its body on demand,
// and says afterwards whether the connection may carry another request.
// Every client road (the pooled client, the ingress's backend pool, its
// fresh-stream road, the exec-daemon reads) exchanges through it, so they
// frame requests and read answers alike.
//
// The connection does not own its stream. One writer and one reader may run
// at once (an upload beside the wait for the answer): the request side and
// the response side share nothing. A failed or cancelled read leaves what
// was read before it in place, so a read may be tried again (after a race
// the read lost).
//
//   ClientConnection conn(stream);
//   conn.begin(framing, head_request);
//   co_await conn.send_head(head_bytes, first_body_bytes);
//   co_await conn.write_body(more);  co_await conn.finish_body();
//   co_await conn.read_head();  ... conn.read_body(buffer) until 0 ...
//   if (conn.reusable()) { keep the stream for the next request }

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "net/http1/codec.hpp"
#include "net/stream/byte_stream.hpp"

namespace qor::net::http1 {

// Why an exchange failed.
struct ConnectionFailure {
  enum class Kind : std::uint8_t {
    Stream,   // the stream failed (`stream`)
    Framing,  // the answer is malformed or too large, or the request body
              // does not match its framing (`code`)
    Ended,    // the stream ended before the answer was whole (`code`:
              // end_of_stream before any byte of it, partial_message after)
  };
  Kind kind = Kind::Stream;
  stream::StreamError stream;
  boost::system::error_code code;

  std::string message() const { return kind == Kind::Stream ? stream.message : code.message(); }
  // As a byte stream's failure, for a read that hands out body bytes: the
  // stream's own, or the code's (read_error in byte_stream.hpp).
  stream::StreamError stream_error() const;
};

struct ClientConnectionOptions {
  std::size_t header_limit = ResponseReader::kDefaultHeaderLimit;
  // Bytes asked of the stream per read: what the buffer has free, within
  // these bounds.
  std::size_t min_read = 4096;
  std::size_t max_read = 65536;
};

class ClientConnection {
 public:
  template <class T>
  using Result = std::expected<T, ConnectionFailure>;
  using Options = ClientConnectionOptions;
  // A read the stream already has pending (a watch on an idle connection):
  // the answer's first read awaits `wait` (the wait's own operation, no
  // frame in between) instead of reading, then `collect` fills `into` with
  // what it brought and returns the count (0 at the end of the stream).
  // `size` is the most it can bring (0: `min_read`): the room the buffer
  // makes for it, so that a small watch read takes no full-sized read
  // buffer (an allocation per exchange that leaves the heap fragmented
  // under the connections that stay idle).
  struct PendingRead {
    std::function<boost::asio::awaitable<std::tuple<boost::system::error_code>>()> wait;
    std::function<stream::StreamResult<std::size_t>(std::span<char> into)> collect;
    std::size_t size = 0;
  };

  explicit ClientConnection(stream::ByteStream& stream, Options options = {});
  ClientConnection(const ClientConnection&) = delete;
  ClientConnection& operator=(const ClientConnection&) = delete;

  stream::ByteStream& stream() { return *stream_; }

  // Readies both sides for an exchange: the request body framed as
  // `framing`, the answer read as one to HEAD (no body) or not. Call it
  // before the request side and the response side start.
  void begin(BodyFraming framing, bool head_request);
  // Puts the request head (as it goes on the wire, or a head to write so)
  // with the first `body` bytes into the request buffer, for send_prepared.
  // `body` must fit the framing: at most the Content-Length (body_limit
  // otherwise), or one chunk of a chunked body.
  Result<void> prepare_head(std::string_view head, std::string_view body = {});
  Result<void> prepare_head(const boost::beast::http::request_header<>& head,
                            std::string_view body = {});
  // Writes what prepare_head put together, in one write: the stream's own
  // operation, so that no frame of the connection's sits between the caller
  // and the stream. A failure leaves the connection unusable: its owner
  // drops it (reusable() cannot see it).
  boost::asio::awaitable<stream::StreamResult<void>> send_prepared();
  // prepare_head and send_prepared.
  boost::asio::awaitable<Result<void>> send_head(std::string_view head, std::string_view body = {});
  // More of the body: exactly up to the Content-Length, or one chunk.
  boost::asio::awaitable<Result<void>> write_body(std::string_view data);
  // One chunk framed where it lies: `data` has kChunkRoomFront free bytes
  // before it and kChunkRoomBack after its `size` bytes (no copy). Without
  // chunked framing it is written as it is.
  boost::asio::awaitable<Result<void>> write_body_in_place(char* data, std::size_t size);
  // Ends the body: the last chunk, or a check that the whole Content-Length
  // went out (partial_message otherwise).
  boost::asio::awaitable<Result<void>> finish_body();
  // The whole request went out.
  bool request_done() const { return request_done_; }

  // Reads up to the final answer head (interim 1xx other than 101 skipped).
  // Calling it again after it returned continues or returns at once.
  boost::asio::awaitable<Result<void>> read_head();
  const ResponseReader& reader() const { return *reader_; }
  ResponseReader& reader() { return *reader_; }
  // Up to `out.size()` body bytes; 0 at the end of the body.
  boost::asio::awaitable<Result<std::size_t>> read_body(std::span<char> out);
  // read_body when it can answer from what was read already (nullopt when
  // it cannot): a caller that tries it first makes no frame for bytes at
  // hand.
  std::optional<Result<std::size_t>> try_read_body(std::span<char> out);
  // The whole body, failing with body_limit past `limit` bytes.
  boost::asio::awaitable<Result<std::string>> read_body_whole(std::uint64_t limit);

  // Any byte of an answer arrived.
  bool answer_started() const { return answer_started_; }
  // Bytes read past what the reader took (the body's start with its
  // framing, or after a 101 whatever the peer sent next).
  std::size_t buffered_bytes() const { return buffer_.size(); }
  // The stream ended (its end was read).
  bool ended() const { return ended_; }
  // Takes the bytes read past the head, for whoever takes the stream over
  // after a 101.
  std::string take_buffered();
  // The exchange ended cleanly on both sides and the answer's framing lets
  // the connection carry another request (nothing was read past it).
  bool reusable() const;
  // Lets go of the read buffer's memory (when nothing is buffered), the
  // request buffer's and the last answer's reader while the connection
  // waits idle.
  void shrink();
  void inherit_read(PendingRead pending) { pending_ = std::move(pending); }

 private:
  Result<void> written(stream::StreamResult<void> result);
  Result<void> prepare_body(std::string_view body);
  // The next read into the buffer: the stream's own operation. `took`
  // commits what it brought.
  boost::asio::awaitable<stream::StreamResult<std::size_t>> next_read();
  Result<void> took(stream::StreamResult<std::size_t> read);
  // What reading the head answers without reading more; nullopt: read more.
  std::optional<Result<void>> head_step();
  // head_step and body_step with their answers kept in members (in
  // read_failure_ and body_answer_), out of the reading frames.
  bool head_ready();
  bool body_ready(std::span<char> out);
  // Takes what the pending read brought (into read_failure_).
  void took_pending();
  // What a body read answers without reading more; nullopt: read more.
  std::optional<Result<std::size_t>> body_step(std::span<char> out);
  Result<std::size_t> decode(std::span<char> out);

  stream::ByteStream* stream_;
  Options options_;
  // The request side.
  std::string out_;
  bool chunked_ = false;
  std::uint64_t remaining_ = 0;
  bool request_done_ = false;
  bool failed_ = false;
  // The response side.
  boost::beast::flat_buffer buffer_;
  std::optional<ResponseReader> reader_;
  PendingRead pending_;
  // The last read's failure, kept here rather than in a reading frame.
  Result<void> read_failure_;
  Result<std::size_t> body_answer_;
  bool answer_started_ = false;
  bool ended_ = false;
};

}  // namespace qor::net::http1
