#pragma once
// Any byte stream as Beast's AsyncReadStream and AsyncWriteStream, with the
// teardown a WebSocket ends its session with, so a WebSocket runs over a TCP
// or TLS connection, an upgraded HTTP/1.1 connection or a relay stream
// alike. Includes Asio and Beast: only for the sources that run WebSockets.
//
// The Asio-concept face of a `ByteStream`, not a stream of its own: each
// operation is a coroutine spawned on the executor, fine for the library's
// WebSocket handshakes (whose frames a FrameSocket then reads: see
// HandshakeRecorder), not meant for a hot path (sockets under Beast's HTTP
// use `net::http1::Stream`).
//
//   boost::beast::websocket::stream<AsyncByteStream> ws(strand, std::move(byte_stream));
//   co_await ws.async_handshake("host", "/", use_awaitable);

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "net/stream/byte_stream.hpp"
#include "net/stream/forwarding.hpp"

namespace qor::net::stream {

using IoHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
using DoneHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

// The error code a WebSocket sees for a stream error.
boost::system::error_code to_error_code(const StreamError& error);

class AsyncByteStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  // Largest write gathered from several buffers into one.
  static constexpr std::size_t kMaxGathered = 65536;

  // `executor` should be a strand: the reads and writes run on it.
  AsyncByteStream(executor_type executor, std::unique_ptr<ByteStream> stream)
      : executor_(std::move(executor)), stream_(std::move(stream)) {}

  executor_type get_executor() const { return executor_; }
  ByteStream& stream() { return *stream_; }

  // The first non-empty buffer, at most; the end of stream is `eof`.
  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    boost::asio::mutable_buffer first;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b(*it);
      if (b.size() != 0) {
        first = b;
        break;
      }
    }
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, boost::asio::mutable_buffer b) {
          start_read(b, IoHandler(std::move(handler)));
        },
        token, first);
  }

  // Several buffers go out as one write (a frame's header and payload
  // together), up to kMaxGathered bytes; a single buffer goes out whole.
  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    boost::asio::const_buffer single;
    std::string gathered;
    std::size_t pieces = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && gathered.size() < kMaxGathered; ++it) {
      boost::asio::const_buffer b(*it);
      if (b.size() == 0) continue;
      if (++pieces == 1) {
        single = b;
        continue;
      }
      if (pieces == 2) gathered.append(static_cast<const char*>(single.data()), single.size());
      const std::size_t take =
          std::min(b.size(), kMaxGathered - std::min(kMaxGathered, gathered.size()));
      gathered.append(static_cast<const char*>(b.data()), take);
    }
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, boost::asio::const_buffer one, std::string many) {
          start_write(one, std::move(many), IoHandler(std::move(handler)));
        },
        token, pieces > 1 ? boost::asio::const_buffer() : single, std::move(gathered));
  }

  // Ends the write side, reads what the peer still sends until its end,
  // then closes.
  void end_session(DoneHandler done);
  void close() {
    if (stream_) stream_->close();
  }
  // Takes the byte stream out (a WebSocket whose handshake was done here and
  // whose frames are read elsewhere); the adaptor is unusable after.
  std::shared_ptr<ByteStream> release() { return std::move(stream_); }

 private:
  void start_read(boost::asio::mutable_buffer buffer, IoHandler handler);
  void start_write(boost::asio::const_buffer one, std::string many, IoHandler handler);

  executor_type executor_;
  // Shared with every operation in flight, so a read still pending when the
  // WebSocket goes ends on a live stream.
  std::shared_ptr<ByteStream> stream_;
};

// The byte stream under a WebSocket client's opening handshake whose frames
// are read elsewhere (by a FrameSocket): it keeps what the handshake reads,
// since the server may send its first frame right behind its answer, in the
// same read, and the bytes past the answer's head belong to the frames.
//
//   boost::beast::websocket::stream<AsyncByteStream> ws(
//       strand, std::make_unique<HandshakeRecorder>(std::move(byte_stream)));
//   co_await ws.async_handshake("host", "/", use_awaitable);
//   FrameSocket frames(HandshakeRecorder::frames(ws.next_layer()), FrameSocket::Role::Client, {});
class HandshakeRecorder final : public ForwardingStream {
 public:
  using ForwardingStream::ForwardingStream;
  boost::asio::awaitable<StreamResult<std::size_t>> read_some(std::span<char> buffer) override;

  // The stream under `handshaken`, whose handshake ran over a
  // HandshakeRecorder, with the bytes read past the answer's head in front;
  // the adaptor is unusable after.
  static std::unique_ptr<ByteStream> frames(AsyncByteStream& handshaken);

 private:
  // An answer head is far smaller; the handshake refuses a larger one.
  static constexpr std::size_t kMaxSeen = 1 << 20;
  std::string seen_;
};

// Beast's hooks: the closing handshake's end and a timed-out operation.
void teardown(boost::beast::role_type role, AsyncByteStream& stream, boost::system::error_code& ec);
void beast_close_socket(AsyncByteStream& stream);

template <class TeardownHandler>
void async_teardown(boost::beast::role_type, AsyncByteStream& stream, TeardownHandler&& handler) {
  stream.end_session(DoneHandler(std::forward<TeardownHandler>(handler)));
}

}  // namespace qor::net::stream
