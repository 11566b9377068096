#pragma once
// WebSocket framing over a byte stream whose opening handshake is done: one
// whole data message or one control frame per read, and writes of text,
// ping, pong and close frames. Nothing here answers a ping or a close, and
// nothing goes on the wire when the peer breaks the protocol: the owner
// decides every byte it sends. Sizes are judged from the frame header, so a
// frame that declares more than the limit is refused before its payload.
//
//   FrameSocket ws(std::move(stream), FrameSocket::Role::Server, {8 << 20, 8 << 20});
//   auto m = co_await ws.read();
//   if (m.kind == FrameSocket::Message::Kind::Ping) co_await ws.write_pong(m.payload);
//
// One reader and one writer may run at once; `close` from anywhere.

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/stream/byte_stream.hpp"

namespace qor::net::stream {

class FrameSocket {
 public:
  enum class Role : unsigned char { Server, Client };
  struct Limits {
    std::size_t max_message = 0;  // 0: none
    std::size_t max_frame = 0;    // 0: none
    // Binary messages are read past and dropped, whatever their size: the
    // read returns an empty `Binary` message and nothing of it is held.
    bool drop_binary = false;
    // The parsing buffer, what one read of the stream takes at most
    // (0: 8 KiB). A reader of many small messages that arrive in bursts
    // takes more of a burst per read with a larger one.
    std::size_t buffer_bytes = 0;
  };

  struct Message {
    enum class Kind : unsigned char { Text, Binary, Ping, Pong, Close, End, Error };
    Kind kind = Kind::End;
    // The message, the ping's or pong's payload, or the close reason.
    std::string payload;
    // A close frame's code, when it has one.
    std::optional<std::uint16_t> close_code;
    // Why reading failed (`Error`): the stream's error or a protocol
    // violation in the WebSocket library's terms (`message_too_big`,
    // `bad_frame_payload` for invalid UTF-8, `bad_unmasked_frame`, ...).
    boost::system::error_code error;
  };

  FrameSocket(std::unique_ptr<ByteStream> stream, Role role, Limits limits);
  ~FrameSocket();
  FrameSocket(const FrameSocket&) = delete;
  FrameSocket& operator=(const FrameSocket&) = delete;

  // The next whole data message or control frame; `End` at the peer's end of
  // stream; `Error` after which nothing more is read.
  boost::asio::awaitable<Message> read();

  boost::asio::awaitable<boost::system::error_code> write_text(std::string_view text);
  boost::asio::awaitable<boost::system::error_code> write_ping(std::string_view payload = {});
  boost::asio::awaitable<boost::system::error_code> write_pong(std::string_view payload);
  // `reason` is cut to the 123 bytes a close frame holds.
  boost::asio::awaitable<boost::system::error_code> write_close(std::uint16_t code,
                                                                std::string_view reason);
  // A close frame without a code (and so without a reason).
  boost::asio::awaitable<boost::system::error_code> write_close();

  // Whether a whole frame is buffered: the next `read` returns it (or its
  // error) without waiting for the stream.
  bool frame_buffered() const;
  // The next message without waiting, when it is a whole text or binary
  // message, a ping or a pong already buffered and valid: it is put in
  // `out` (whose storage is reused) and true is returned. Otherwise nothing
  // is consumed and false is returned; `read` then gives that frame, or its
  // error. For a reader of many small messages that come in bursts.
  bool read_buffered(Message& out);

  ByteStream& stream() { return *stream_; }
  void close() { stream_->close(); }
  const Limits& limits() const { return limits_; }

 private:
  boost::asio::awaitable<boost::system::error_code> fill(std::size_t n);
  boost::asio::awaitable<boost::system::error_code> read_payload(char* out, std::size_t n);
  boost::asio::awaitable<boost::system::error_code> write_frame(std::uint8_t opcode,
                                                                std::string_view payload);

  std::unique_ptr<ByteStream> stream_;
  Role role_;
  Limits limits_;
  std::size_t buffer_bytes_;
  // Bytes read but not yet parsed: [begin_, end_) of buffer_.
  std::unique_ptr<char[]> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  // The data message being put together from its fragments.
  std::string message_;
  std::uint8_t message_opcode_ = 0;
  bool in_message_ = false;
  bool failed_ = false;
};

// The bytes of one unmasked text frame holding `text`, as a server sends it:
// for an owner that writes many frames in one write of the stream.
std::string text_frame(std::string_view text);
// The header of such a frame for a payload of `size` bytes, written to
// `out` (room for kTextHeaderRoom bytes); its length.
inline constexpr std::size_t kTextHeaderRoom = 10;
std::size_t text_frame_header(char* out, std::uint64_t size);

}  // namespace qor::net::stream
