/*
 * Runs the client side of an HTTP/1.1 exchange as two independent state machines over one borrowed
 * stream. Requests pass through prepare_head into out_ and on to the stream, while remaining_,
 * chunked_ and request_done_ track how much body is still owed and failed_ latches a broken
 * request side. Answers go from next_read through took into buffer_, and head_step and body_step
 * let the reader decode from there, returning nullopt when more bytes are needed. begin must
 * precede each exchange, and read_head must complete before body bytes are read. The coroutines
 * repeat step and read until a step gives an answer.
 */
#include "net/http1/client_connection.hpp"

#include <algorithm>
#include <boost/beast/http/error.hpp>

#include "net/http1/byte_stream.hpp"

namespace qor::net::http1 {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

namespace {

ConnectionFailure stream_failure(stream::StreamError error) {
  ConnectionFailure f;
  f.kind = ConnectionFailure::Kind::Stream;
  f.stream = std::move(error);
  return f;
}

ConnectionFailure coded_failure(ConnectionFailure::Kind kind, boost::system::error_code code) {
  ConnectionFailure f;
  f.kind = kind;
  f.code = code;
  return f;
}

// A body read or written out of turn: before the head, after the end, or on
// a failed connection.
ConnectionFailure body_out_of_turn() {
  return coded_failure(ConnectionFailure::Kind::Framing, bhttp::error::unexpected_body);
}

}  // namespace

stream::StreamError ConnectionFailure::stream_error() const {
  return kind == Kind::Stream ? stream : read_error(code);
}

ClientConnection::ClientConnection(stream::ByteStream& stream, Options options)
    : stream_(&stream), options_(options) {}

// Latches failed_ because a failed write may have sent part of its bytes: the peer's place in the
// framing is then unknown, so later body writes are refused and reusable() turns false.
ClientConnection::Result<void> ClientConnection::written(stream::StreamResult<void> result) {
  if (result) return {};
  failed_ = true;
  return std::unexpected(stream_failure(std::move(result.error())));
}

// Resets per-exchange state only. buffer_, ended_ and pending_ carry over, so a stream already
// seen to end stays unusable and a read handed to inherit_read earlier still serves the next
// answer. Chunked framing wins over a length, and a request with neither gets remaining_ 0.
void ClientConnection::begin(BodyFraming framing, bool head_request) {
  chunked_ = framing.chunked;
  remaining_ = framing.chunked ? 0 : framing.length.value_or(0);
  request_done_ = false;
  failed_ = false;
  reader_.emplace(head_request, options_.header_limit);
  answer_started_ = false;
}

// Appends to out_ without sending, yet already counts the bytes as used. With Content-Length 10
// and a 4-byte body, remaining_ drops to 6 and the request stays open; with no body declared it is
// 0 at once, so request_done_ is set before the head is written.
ClientConnection::Result<void> ClientConnection::prepare_body(std::string_view body) {
  if (chunked_) {
    append_chunk(body, out_);
    return {};
  }
  if (body.size() > remaining_) {
    failed_ = true;
    return std::unexpected(
        coded_failure(ConnectionFailure::Kind::Framing, bhttp::error::body_limit));
  }
  out_.append(body);
  remaining_ -= body.size();
  if (remaining_ == 0) request_done_ = true;
  return {};
}

ClientConnection::Result<void> ClientConnection::prepare_head(std::string_view head,
                                                              std::string_view body) {
  out_.clear();
  out_.reserve(head.size() + body.size() + (chunked_ ? kChunkRoomFront + kChunkRoomBack : 0));
  out_.append(head);
  return prepare_body(body);
}

ClientConnection::Result<void> ClientConnection::prepare_head(
    const boost::beast::http::request_header<>& head, std::string_view body) {
  out_.clear();
  append_request_head(head, out_);
  return prepare_body(body);
}

// The returned operation points into out_, so nothing may change out_ until it completes. Its
// result bypasses written; send_head adds that step itself.
asio::awaitable<stream::StreamResult<void>> ClientConnection::send_prepared() {
  // The stream's own write: no frame of this connection's in between.
  return stream_->write_all(std::span<const char>(out_.data(), out_.size()));
}

asio::awaitable<ClientConnection::Result<void>> ClientConnection::send_head(std::string_view head,
                                                                            std::string_view body) {
  auto prepared = prepare_head(head, body);
  if (!prepared) co_return prepared;
  co_return written(co_await send_prepared());
}

asio::awaitable<ClientConnection::Result<void>> ClientConnection::write_body(
    std::string_view data) {
  if (request_done_ || failed_) {
    // An empty write after the end is harmless, but not after a failure: request_done_ may have
    // been set by prepare_body before the write that failed.
    if (data.empty() && !failed_) co_return Result<void>();
    co_return std::unexpected(body_out_of_turn());
  }
  // A zero-length chunk ends a chunked body, so an empty write must put nothing on the wire.
  if (data.empty()) co_return Result<void>();
  if (chunked_) {
    out_.clear();
    append_chunk(data, out_);
    co_return written(co_await stream_->write_all(std::span<const char>(out_.data(), out_.size())));
  }
  if (data.size() > remaining_) {
    failed_ = true;
    co_return std::unexpected(
        coded_failure(ConnectionFailure::Kind::Framing, bhttp::error::body_limit));
  }
  auto result =
      written(co_await stream_->write_all(std::span<const char>(data.data(), data.size())));
  // Reaching 0 here does not set request_done_; finish_body does that. Content-Length 10 sent as 4
  // bytes with the head and 6 here still needs finish_body before the connection counts as
  // reusable.
  if (result) remaining_ -= data.size();
  co_return result;
}

asio::awaitable<ClientConnection::Result<void>> ClientConnection::write_body_in_place(
    char* data, std::size_t size) {
  // Out-of-turn and empty writes share write_body's answers; none of them reaches the stream.
  if (request_done_ || failed_ || size == 0)
    co_return co_await write_body(std::string_view(data, size));
  if (!chunked_) {
    if (size > remaining_) {
      failed_ = true;
      co_return std::unexpected(
          coded_failure(ConnectionFailure::Kind::Framing, bhttp::error::body_limit));
    }
    auto result = written(co_await stream_->write_all(std::span<const char>(data, size)));
    if (result) remaining_ -= size;
    co_return result;
  }
  co_return written(co_await stream_->write_all(frame_chunk_in_place(data, size)));
}

asio::awaitable<ClientConnection::Result<void>> ClientConnection::finish_body() {
  // Checked before request_done_, since a request can be marked done while its head write failed.
  // Calling again after success sends no second last chunk.
  if (failed_) co_return std::unexpected(body_out_of_turn());
  if (request_done_) co_return Result<void>();
  if (chunked_) {
    auto result = written(
        co_await stream_->write_all(std::span<const char>(kLastChunk.data(), kLastChunk.size())));
    if (!result) co_return result;
  } else if (remaining_ != 0) {
    failed_ = true;
    co_return std::unexpected(
        coded_failure(ConnectionFailure::Kind::Framing, bhttp::error::partial_message));
  }
  request_done_ = true;
  co_return Result<void>();
}

asio::awaitable<stream::StreamResult<std::size_t>> ClientConnection::next_read() {
  // Asks for the free space within the bounds. With the defaults, an empty unallocated buffer asks
  // for 4096 bytes, 1000 free bytes also become 4096 (the buffer grows), and 100000 are capped at
  // 65536.
  const std::size_t free = buffer_.capacity() - buffer_.size();
  auto room = buffer_.prepare(std::clamp(free, options_.min_read, options_.max_read));
  return stream_->read_some(std::span<char>(static_cast<char*>(room.data()), room.size()));
}

// A failed read commits nothing, so earlier bytes stay buffered for a retry. A count of 0 marks
// the end of the stream, which begin does not clear.
ClientConnection::Result<void> ClientConnection::took(stream::StreamResult<std::size_t> read) {
  if (!read) return std::unexpected(stream_failure(std::move(read.error())));
  buffer_.commit(*read);
  if (*read == 0) ended_ = true;
  return {};
}

// Buffered bytes are tried before ended_, so a head that arrived together with the end of the
// stream still counts.
std::optional<ClientConnection::Result<void>> ClientConnection::head_step() {
  if (buffer_.size() > 0) {
    answer_started_ = true;
    const auto data = buffer_.data();
    std::string_view in(static_cast<const char*>(data.data()), data.size());
    auto done = reader_->head(in);
    // The reader shortens `in` past what it took. With 300 bytes buffered and 120 left in `in`,
    // 180 are consumed and the 120 remain for the body.
    buffer_.consume(buffer_.size() - in.size());
    if (!done)
      return std::unexpected(coded_failure(ConnectionFailure::Kind::Framing, done.error()));
    if (*done) return Result<void>();
  } else if (reader_->head_done()) {
    return Result<void>();
  }
  if (ended_) {
    auto last = reader_->end_of_stream();
    // The end of the stream cannot complete a head, so even when the reader accepts the end this
    // is reported as partial_message.
    return std::unexpected(coded_failure(
        ConnectionFailure::Kind::Ended,
        last ? boost::system::error_code(bhttp::error::partial_message) : last.error()));
  }
  return std::nullopt;
}

// Clearing pending_ afterwards makes later rounds read from the stream again. The outcome, failure
// or end included, comes from collect, not from the error code of the wait.
void ClientConnection::took_pending() {
  auto room = buffer_.prepare(pending_.size != 0 ? pending_.size : options_.min_read);
  auto read = pending_.collect(std::span<char>(static_cast<char*>(room.data()), room.size()));
  pending_ = PendingRead{};
  read_failure_ = took(std::move(read));
}

// The frame keeps a slot for every local, and idle connections' long-lived
// frames may reuse its block: what is only looked at between suspensions
// is worked out in head_step and took_pending.
asio::awaitable<ClientConnection::Result<void>> ClientConnection::read_head() {
  for (;;) {
    if (head_ready()) co_return std::exchange(read_failure_, Result<void>());
    // A stream read started now would overlap the pending one. Only read_head looks at pending_,
    // so it has to run before any body read.
    if (pending_.wait) {
      // The pending read brings what it brings; the buffer takes it as read.
      co_await pending_.wait();
      took_pending();
    } else {
      // Read in place (no frame of its own between this and the stream).
      read_failure_ = took(co_await next_read());
    }
    // Swapping a success back in lets a later call start clean and continue from what buffer_
    // holds.
    if (!read_failure_)
      co_return std::unexpected(std::exchange(read_failure_, Result<void>()).error());
  }
}

ClientConnection::Result<std::size_t> ClientConnection::decode(std::span<char> out) {
  const auto data = buffer_.data();
  std::string_view in(static_cast<const char*>(data.data()), data.size());
  auto got = reader_->body(in, out);
  buffer_.consume(buffer_.size() - in.size());
  if (!got) {
    return std::unexpected(coded_failure(ConnectionFailure::Kind::Framing, got.error()));
  }
  return *got;
}

std::optional<ClientConnection::Result<std::size_t>> ClientConnection::body_step(
    std::span<char> out) {
  // Checked first so that bytes past the body's end stay in buffer_, where reusable() sees them.
  if (reader_->done()) return std::size_t{0};
  if (buffer_.size() > 0) {
    auto got = decode(out);
    // A read that only brought framing (a chunk's size line) is followed by
    // another.
    if (!got || *got > 0 || reader_->done()) return got;
  }
  // When the reader accepts the end, the close itself delimits the body and 0 reports it complete;
  // otherwise the body was cut short.
  if (ended_) {
    auto last = reader_->end_of_stream();
    if (!last) return std::unexpected(coded_failure(ConnectionFailure::Kind::Ended, last.error()));
    return std::size_t{0};
  }
  return std::nullopt;
}

bool ClientConnection::body_ready(std::span<char> out) {
  auto answer = body_step(out);
  if (!answer) return false;
  body_answer_ = std::move(*answer);
  return true;
}

bool ClientConnection::head_ready() {
  auto answer = head_step();
  if (!answer) return false;
  read_failure_ = std::move(*answer);
  return true;
}

std::optional<ClientConnection::Result<std::size_t>> ClientConnection::try_read_body(
    std::span<char> out) {
  if (!reader_ || !reader_->head_done()) return std::unexpected(body_out_of_turn());
  // This 0 does not mean the end of the body. With no room to decode into, body_step could not
  // progress and would ask for more reads.
  if (out.empty()) return std::size_t{0};
  return body_step(out);
}

asio::awaitable<ClientConnection::Result<std::size_t>> ClientConnection::read_body(
    std::span<char> out) {
  if (!reader_ || !reader_->head_done()) co_return std::unexpected(body_out_of_turn());
  if (out.empty()) co_return std::size_t{0};
  for (;;) {
    if (body_ready(out)) co_return std::exchange(body_answer_, std::size_t{0});
    // Read in place (no frame of its own between this and the stream).
    read_failure_ = took(co_await next_read());
    if (!read_failure_)
      co_return std::unexpected(std::exchange(read_failure_, Result<void>()).error());
  }
}

asio::awaitable<ClientConnection::Result<std::string>> ClientConnection::read_body_whole(
    std::uint64_t limit) {
  using Out = Result<std::string>;
  if (!reader_ || !reader_->head_done()) co_return Out(std::unexpected(body_out_of_turn()));
  std::string out;
  const auto length = reader_->content_length();
  // Refused before the reserve, so a huge declared length allocates nothing.
  if (length && *length > limit)
    co_return Out(
        std::unexpected(coded_failure(ConnectionFailure::Kind::Framing, bhttp::error::body_limit)));
  if (length) out.reserve(static_cast<std::size_t>(*length));
  // Straight into the string: no buffer of its own in the frame.
  constexpr std::size_t kStep = 4 * 1024;
  for (;;) {
    const std::size_t before = out.size();
    // With a Content-Length the rest is read at once (the string already
    // has room for it); otherwise in steps. One byte past the limit shows a
    // longer body.
    std::uint64_t step = std::max(kStep, buffer_.size());
    // With a length of 100 and 60 bytes read, 40 are asked for; once all 100 are in, a step of 1
    // lets the next round see the 0 that ends the loop.
    if (length) step = std::max<std::uint64_t>(1, *length > before ? *length - before : 1);
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(step, limit - before + 1));
    out.resize(before + want);
    std::optional<Result<std::size_t>> got;
    // Repeats while reads bring only framing. `out` is not resized inside this loop, so the span
    // stays valid across the suspensions.
    while (!(got = body_step(std::span<char>(out.data() + before, want)))) {
      auto more = took(co_await next_read());
      if (!more) co_return Out(std::unexpected(std::move(more.error())));
    }
    if (!*got) co_return Out(std::unexpected(std::move(got->error())));
    out.resize(before + **got);
    if (**got == 0) break;
    // With a limit of 10 and 8 bytes held, at most 3 are requested: reaching 11 fails here, while
    // exactly 10 passes and the next round must return 0.
    if (out.size() > limit)
      co_return Out(std::unexpected(
          coded_failure(ConnectionFailure::Kind::Framing, bhttp::error::body_limit)));
  }
  co_return Out(std::move(out));
}

// Hands over raw, undecoded bytes. They precede whatever the stream delivers next, so the new
// owner must handle them before reading it.
std::string ClientConnection::take_buffered() {
  const auto data = buffer_.data();
  std::string out(static_cast<const char*>(data.data()), data.size());
  buffer_.consume(buffer_.size());
  return out;
}

// An answer can finish before its upload does, hence request_done_ beside the reader's state.
// Leftover bytes would be taken for the start of the next answer, so the buffer must be empty.
bool ClientConnection::reusable() const {
  return !failed_ && request_done_ && reader_ && reader_->done() && reader_->keep_alive() &&
         buffer_.size() == 0 && !ended_;
}

// Ask reusable() before this, since it is false once the reader is gone. begin must run before
// read_head or reader() is used again.
void ClientConnection::shrink() {
  if (buffer_.size() == 0) buffer_.shrink_to_fit();
  // The next exchange makes a reader of its own.
  reader_.reset();
  // Idle connections are many: the next request's head gets a buffer again.
  std::string().swap(out_);
}

}  // namespace qor::net::http1
