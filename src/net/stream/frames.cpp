/*
 * Reads and writes WebSocket frames over a byte stream. Incoming bytes collect in one fixed
 * buffer, where the span from begin_ to end_ is unread; read() parses a header there, then moves
 * the payload straight into its message and joins fragments until the final one. Before awaiting
 * read(), a caller can try read_buffered(), which takes a simple frame that has already arrived
 * whole and otherwise leaves the buffer as it was. Writes go through write_frame(), which sends
 * each message as a single final frame, masked when the socket is a client.
 */
#include "net/stream/frames.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <boost/asio/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <cstring>
#include <span>

#include "base/utf8.hpp"
#include "net/stream/websocket.hpp"

namespace qor::net::stream {

namespace asio = boost::asio;
using boost::system::error_code;
using WsError = boost::beast::websocket::error;

namespace {

// Parsing buffer unless the limits name another; a payload beyond what it
// holds is read straight into the message.
constexpr std::size_t kDefaultBufferBytes = 8192;
// Payloads up to this size go out in one write with their header.
constexpr std::size_t kGatherBytes = 16384;
// Largest header: 2 + 8 length bytes + 4 mask bytes.
constexpr std::size_t kMaxHeader = 14;

// Opcodes from 0x8 up are control frames, which is how read() tells them from data.
constexpr std::uint8_t kContinuation = 0x0;
constexpr std::uint8_t kText = 0x1;
constexpr std::uint8_t kBinary = 0x2;
constexpr std::uint8_t kClose = 0x8;
constexpr std::uint8_t kPing = 0x9;
constexpr std::uint8_t kPong = 0xA;

error_code ws_error(WsError e) { return error_code(e); }

// Accepts 1000 to 1014 without 1004, 1005 and 1006, and the range 3000 to 4999; so 2999 is refused
// and 3000 accepted.
bool valid_close_code(std::uint16_t code) {
  if (code >= 3000 && code <= 4999) return true;
  if (code < 1000 || code > 1014) return false;
  return code != 1004 && code != 1005 && code != 1006;
}

// XOR undoes itself, so the same routine masks outgoing and unmasks incoming bytes. `offset` is
// the position of data[0] within the whole payload: a piece starting at 5 begins with key[1].
void unmask(char* data, std::size_t n, const std::array<unsigned char, 4>& key,
            std::size_t offset = 0) {
  for (std::size_t i = 0; i < n; ++i) {
    data[i] = static_cast<char>(static_cast<unsigned char>(data[i]) ^ key[(offset + i) % 4]);
  }
}

}  // namespace

// The buffer holds at least kMaxHeader bytes, however small the limit given, because fill() must
// be able to hold a whole header.
FrameSocket::FrameSocket(std::unique_ptr<ByteStream> stream, Role role, Limits limits)
    : stream_(std::move(stream)),
      role_(role),
      limits_(limits),
      buffer_bytes_(limits.buffer_bytes != 0 ? std::max(limits.buffer_bytes, kMaxHeader)
                                             : kDefaultBufferBytes),
      buffer_(std::make_unique<char[]>(buffer_bytes_)) {}

FrameSocket::~FrameSocket() = default;

// Makes at least `n` unread bytes available at begin_. Unread bytes first move to the front, so
// pointers into the buffer taken before a call may be stale after it. `n` must not exceed
// buffer_bytes_: with no room left, read_some() would get an empty buffer and return 0, which
// counts here as the end of the stream. A read may bring in more than asked, even later frames.
asio::awaitable<error_code> FrameSocket::fill(std::size_t n) {
  if (end_ - begin_ >= n) co_return error_code{};
  if (begin_ != 0) {
    std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  while (end_ < n) {
    auto got =
        co_await stream_->read_some(std::span<char>(buffer_.get() + end_, buffer_bytes_ - end_));
    if (!got) co_return to_error_code(got.error());
    if (*got == 0) co_return error_code(asio::error::eof);
    end_ += *got;
  }
  co_return error_code{};
}

// Takes what the buffer already holds, then reads the rest directly into `out`. Those direct reads
// ask for no more than the payload still lacks, so the next frame's bytes are not swallowed.
asio::awaitable<error_code> FrameSocket::read_payload(char* out, std::size_t n) {
  const std::size_t buffered = std::min(n, end_ - begin_);
  std::memcpy(out, buffer_.get() + begin_, buffered);
  begin_ += buffered;
  std::size_t done = buffered;
  while (done < n) {
    auto got = co_await stream_->read_some(std::span<char>(out + done, n - done));
    if (!got) co_return to_error_code(got.error());
    if (*got == 0) co_return error_code(asio::error::eof);
    done += *got;
  }
  co_return error_code{};
}

asio::awaitable<FrameSocket::Message> FrameSocket::read() {
  using Kind = Message::Kind;
  // Failure is final: failed_ stops later reads, and the partly joined message is released.
  auto fail = [this](error_code ec) {
    failed_ = true;
    Message m;
    // The end of the stream, between frames or inside one, is its end.
    m.kind = ec == asio::error::eof ? Kind::End : Kind::Error;
    if (m.kind == Kind::Error) m.error = ec;
    message_ = std::string();
    in_message_ = false;
    return m;
  };
  // After an error, an end or a received close, read() keeps returning this error without touching
  // the stream.
  if (failed_) co_return fail(ws_error(WsError::closed));
  for (;;) {
    if (auto ec = co_await fill(2); ec) co_return fail(ec);
    const auto b0 = static_cast<unsigned char>(buffer_[begin_]);
    const auto b1 = static_cast<unsigned char>(buffer_[begin_ + 1]);
    const bool fin = (b0 & 0x80) != 0;
    const std::uint8_t opcode = b0 & 0x0F;
    const bool masked = (b1 & 0x80) != 0;
    const std::uint8_t len7 = b1 & 0x7F;
    if ((b0 & 0x70) != 0) co_return fail(ws_error(WsError::bad_reserved_bits));
    const bool control = opcode >= 0x8;
    if (opcode != kContinuation && opcode != kText && opcode != kBinary && opcode != kClose &&
        opcode != kPing && opcode != kPong) {
      co_return fail(ws_error(WsError::bad_opcode));
    }
    if (role_ == Role::Server && !masked) co_return fail(ws_error(WsError::bad_unmasked_frame));
    if (role_ == Role::Client && masked) co_return fail(ws_error(WsError::bad_masked_frame));
    if (control && !fin) co_return fail(ws_error(WsError::bad_control_fragment));
    if (control && len7 > 125) co_return fail(ws_error(WsError::bad_control_size));
    // Lengths 126 and 127 announce 2 or 8 further length bytes. A masked frame of 300 bytes has a
    // header of 2 + 2 + 4 = 8.
    const std::size_t header = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + (masked ? 4 : 0);
    if (auto ec = co_await fill(header); ec) co_return fail(ec);
    // Taken only after fill(), which may have moved the bytes.
    const auto* h = reinterpret_cast<const unsigned char*>(buffer_.get() + begin_);
    std::uint64_t length = len7;
    std::size_t at = 2;
    if (len7 == 126) {
      length = (std::uint64_t{h[2]} << 8) | h[3];
      // A length must use its shortest form: 125 written in the two-byte form is an error, as is
      // 65535 in the eight-byte form below.
      if (length < 126) co_return fail(ws_error(WsError::bad_size));
      at = 4;
    } else if (len7 == 127) {
      length = 0;
      for (std::size_t i = 0; i < 8; ++i) length = (length << 8) | h[2 + i];
      if (length < 65536 || (length >> 63) != 0) co_return fail(ws_error(WsError::bad_size));
      at = 10;
    }
    std::array<unsigned char, 4> key{};
    if (masked) std::memcpy(key.data(), h + at, 4);
    if (!control) {
      if (opcode == kContinuation && !in_message_) {
        co_return fail(ws_error(WsError::bad_continuation));
      }
      // Fragments of two messages cannot mix: until the final fragment arrives, only continuations
      // and control frames may follow.
      if (opcode != kContinuation && in_message_) co_return fail(ws_error(WsError::bad_data_frame));
      // Judged from the header: nothing of an oversized frame is buffered.
      const std::uint64_t so_far = in_message_ ? message_.size() : 0;
      const bool binary =
          opcode == kBinary || (opcode == kContinuation && message_opcode_ == kBinary);
      // A limit of 0 means none. With max_message 100 and 60 bytes already joined, a fragment of
      // 41 is too big and one of 40 fits. The min() keeps the subtraction from wrapping below
      // zero.
      const bool too_big =
          (limits_.max_frame != 0 && length > limits_.max_frame) ||
          (limits_.max_message != 0 &&
           length > limits_.max_message - std::min<std::uint64_t>(so_far, limits_.max_message));
      // Dropped binary data is exempt, because it is never stored and its size costs no memory.
      if (too_big && !(binary && limits_.drop_binary)) {
        co_return fail(ws_error(WsError::message_too_big));
      }
    }
    begin_ += header;
    // A control frame may arrive between the fragments of a message. It is returned at once from
    // its own payload, leaving message_ and in_message_ alone, so the next read() carries on with
    // the message.
    if (control) {
      Message m;
      m.payload.resize(static_cast<std::size_t>(length));
      if (auto ec = co_await read_payload(m.payload.data(), m.payload.size()); ec) {
        co_return fail(ec);
      }
      if (masked) unmask(m.payload.data(), m.payload.size(), key);
      if (opcode == kPing) {
        m.kind = Kind::Ping;
      } else if (opcode == kPong) {
        m.kind = Kind::Pong;
      } else {
        m.kind = Kind::Close;
        // A close payload is either empty or starts with a two-byte code; a single byte is
        // neither.
        if (m.payload.size() == 1) co_return fail(ws_error(WsError::bad_close_size));
        if (m.payload.size() >= 2) {
          const auto code =
              static_cast<std::uint16_t>((static_cast<unsigned char>(m.payload[0]) << 8) |
                                         static_cast<unsigned char>(m.payload[1]));
          if (!valid_close_code(code)) co_return fail(ws_error(WsError::bad_close_code));
          m.close_code = code;
          m.payload.erase(0, 2);
          if (!base::utf8::is_valid(m.payload))
            co_return fail(ws_error(WsError::bad_close_payload));
        }
        failed_ = true;  // nothing is read after a close
      }
      co_return m;
    }
    if (!in_message_) {
      in_message_ = true;
      message_opcode_ = opcode;
      message_.clear();
    }
    // The payload is still read, in pieces of up to 8192 bytes, because the next header starts
    // right after it. Unmasking is skipped as the bytes are discarded. After the final fragment
    // the caller gets a Binary message with an empty payload.
    if (limits_.drop_binary && message_opcode_ == kBinary) {
      std::array<char, 8192> sink;
      for (std::uint64_t left = length; left != 0;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, sink.size()));
        if (auto ec = co_await read_payload(sink.data(), n); ec) co_return fail(ec);
        left -= n;
      }
      if (!fin) continue;
      in_message_ = false;
      Message m;
      m.kind = Kind::Binary;
      co_return m;
    }
    const std::size_t old = message_.size();
    message_.resize(old + static_cast<std::size_t>(length));
    auto ec = co_await read_payload(message_.data() + old, static_cast<std::size_t>(length));
    if (ec) {
      co_return fail(ec);
    }
    if (masked) unmask(message_.data() + old, static_cast<std::size_t>(length), key);
    if (!fin) continue;
    Message m;
    m.kind = message_opcode_ == kText ? Kind::Text : Kind::Binary;
    // Checked on the joined message, not on each fragment, since a character may be split between
    // two fragments.
    if (m.kind == Kind::Text && !base::utf8::is_valid(message_)) {
      co_return fail(ws_error(WsError::bad_frame_payload));
    }
    m.payload = std::move(message_);
    // Nothing of a large message stays with the socket.
    message_ = std::string();
    in_message_ = false;
    co_return m;
  }
}

namespace {

// The header of a frame of `size` payload bytes, without its mask key;
// returns its length.
std::size_t put_header(std::array<char, kMaxHeader>& header, std::uint8_t opcode, bool mask,
                       std::uint64_t size) {
  std::size_t n = 0;
  header[n++] = static_cast<char>(0x80 | opcode);
  const unsigned char mask_bit = mask ? 0x80 : 0x00;
  // Picks the shortest length form, most significant byte first. Size 5 takes one byte; 300 gives
  // 126, 0x01, 0x2C; 65536 gives 127 and eight bytes.
  if (size < 126) {
    header[n++] = static_cast<char>(mask_bit | size);
  } else if (size < 65536) {
    header[n++] = static_cast<char>(mask_bit | 126);
    header[n++] = static_cast<char>((size >> 8) & 0xFF);
    header[n++] = static_cast<char>(size & 0xFF);
  } else {
    header[n++] = static_cast<char>(mask_bit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) {
      header[n++] = static_cast<char>((size >> shift) & 0xFF);
    }
  }
  return n;
}

}  // namespace

bool FrameSocket::read_buffered(Message& out) {
  // In the middle of a fragmented message only read() goes on, even if the next frame is a whole
  // ping.
  if (failed_ || in_message_) return false;
  const std::size_t have = end_ - begin_;
  if (have < 2) return false;
  const auto* h = reinterpret_cast<const unsigned char*>(buffer_.get() + begin_);
  const bool fin = (h[0] & 0x80) != 0;
  const std::uint8_t opcode = h[0] & 0x0F;
  const bool masked = (h[1] & 0x80) != 0;
  const std::uint8_t len7 = h[1] & 0x7F;
  // Only a whole text message, a whole binary one that is kept, a ping or a
  // pong, with a valid header: anything else (and every error) is read().
  if (!fin || (h[0] & 0x70) != 0) return false;
  const bool data = opcode == kText || (opcode == kBinary && !limits_.drop_binary);
  if (!data && opcode != kPing && opcode != kPong) return false;
  // Clients must mask and servers must not, so a frame is taken only if its mask bit fits the
  // role.
  if (masked != (role_ == Role::Server)) return false;
  if (!data && len7 > 125) return false;
  const std::size_t header = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + (masked ? 4 : 0);
  if (have < header) return false;
  std::uint64_t length = len7;
  if (len7 == 126) {
    length = (std::uint64_t{h[2]} << 8) | h[3];
    if (length < 126) return false;
  } else if (len7 == 127) {
    return false;  // larger than the buffer
  }
  // `have` is at least `header` here, so the subtraction cannot wrap.
  if (length > have - header) return false;
  if (data && ((limits_.max_frame != 0 && length > limits_.max_frame) ||
               (limits_.max_message != 0 && length > limits_.max_message))) {
    return false;
  }
  const char* payload = buffer_.get() + begin_ + header;
  const auto n = static_cast<std::size_t>(length);
  out.payload.assign(payload, n);
  if (masked) {
    std::array<unsigned char, 4> key{};
    std::memcpy(key.data(), h + header - 4, 4);
    unmask(out.payload.data(), n, key);
  }
  // begin_ has not moved yet, so read() parses the same frame again and reports the bad text.
  // `out.payload` has been overwritten by then, so use `out` only after true.
  if (opcode == kText && !base::utf8::is_valid(out.payload)) return false;
  begin_ += header + n;
  out.kind = opcode == kText     ? Message::Kind::Text
             : opcode == kBinary ? Message::Kind::Binary
             : opcode == kPing   ? Message::Kind::Ping
                                 : Message::Kind::Pong;
  out.close_code.reset();
  out.error = {};
  return true;
}

// Tells whether the next frame has arrived in full, whatever its kind. It does not check the
// header, so read_buffered() may still decline a frame for which this is true, such as a fragment.
bool FrameSocket::frame_buffered() const {
  const std::size_t have = end_ - begin_;
  if (have < 2) return false;
  const auto* h = reinterpret_cast<const unsigned char*>(buffer_.get() + begin_);
  const std::uint8_t len7 = h[1] & 0x7F;
  const std::size_t header = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((h[1] & 0x80) ? 4 : 0);
  if (have < header) return false;
  std::uint64_t length = len7;
  if (len7 == 126) {
    length = (std::uint64_t{h[2]} << 8) | h[3];
  } else if (len7 == 127) {
    length = 0;
    for (std::size_t i = 2; i < 10; ++i) length = (length << 8) | h[i];
  }
  return length <= have - header;
}

// `out` needs room for up to 10 bytes: 2 plus 8 of length. The header carries no mask, so the
// frame suits only the server side.
std::size_t text_frame_header(char* out, std::uint64_t size) {
  std::array<char, kMaxHeader> header{};
  const std::size_t n = put_header(header, kText, false, size);
  std::memcpy(out, header.data(), n);
  return n;
}

std::string text_frame(std::string_view text) {
  std::array<char, kMaxHeader> header{};
  const std::size_t n = put_header(header, kText, false, text.size());
  std::string out;
  out.reserve(n + text.size());
  out.append(header.data(), n);
  out.append(text);
  return out;
}

// The bytes behind `payload` must stay alive until the awaitable finishes. Larger payloads take
// several writes, so no other frame may be written meanwhile, or it would land inside this one.
asio::awaitable<error_code> FrameSocket::write_frame(std::uint8_t opcode,
                                                     std::string_view payload) {
  std::array<char, kMaxHeader> header{};
  const bool mask = role_ == Role::Client;
  std::size_t n = put_header(header, opcode, mask, payload.size());
  std::array<unsigned char, 4> key{};
  if (mask) {
    // Each frame gets a fresh random key. If none can be had, the call fails before any byte is
    // sent.
    if (RAND_bytes(key.data(), 4) != 1) co_return error_code(asio::error::no_memory);
    std::memcpy(header.data() + n, key.data(), 4);
    n += 4;
  }
  auto put = [this](std::span<const char> data) { return stream_->write_all(data); };
  if (payload.size() <= kGatherBytes) {
    std::string one;
    one.reserve(n + payload.size());
    one.append(header.data(), n);
    one.append(payload.data(), payload.size());
    // Masking starts after the header and is done on the copy, so the caller's bytes stay
    // unchanged.
    if (mask) unmask(one.data() + n, payload.size(), key);
    auto written = co_await put(std::span<const char>(one.data(), n + payload.size()));
    if (!written) co_return to_error_code(written.error());
    co_return error_code{};
  }
  auto head = co_await put(std::span<const char>(header.data(), n));
  if (!head) co_return to_error_code(head.error());
  if (!mask) {
    auto body = co_await put(std::span<const char>(payload.data(), payload.size()));
    if (!body) co_return to_error_code(body.error());
    co_return error_code{};
  }
  // Masked in pieces, so a large message is not copied whole.
  std::string piece;
  for (std::size_t at = 0; at < payload.size(); at += 65536) {
    const std::size_t len = std::min<std::size_t>(65536, payload.size() - at);
    piece.assign(payload.data() + at, len);
    // Passing `at` keeps the key in step across pieces, as if the payload were masked in one go.
    unmask(piece.data(), len, key, at);
    auto body = co_await put(std::span<const char>(piece.data(), len));
    if (!body) co_return to_error_code(body.error());
  }
  co_return error_code{};
}

asio::awaitable<error_code> FrameSocket::write_text(std::string_view text) {
  return write_frame(kText, text);
}

asio::awaitable<error_code> FrameSocket::write_ping(std::string_view payload) {
  // A control payload may hold at most 125 bytes; a longer one is cut rather than refused.
  return write_frame(kPing, payload.substr(0, 125));
}

asio::awaitable<error_code> FrameSocket::write_pong(std::string_view payload) {
  return write_frame(kPong, payload.substr(0, 125));
}

// The code goes first, high byte before low: 1000 becomes 0x03 0xE8. These two bytes leave 123 of
// the 125 for the reason.
asio::awaitable<error_code> FrameSocket::write_close(std::uint16_t code, std::string_view reason) {
  std::string payload;
  payload.push_back(static_cast<char>(code >> 8));
  payload.push_back(static_cast<char>(code & 0xFF));
  payload.append(reason.substr(0, 123));
  // Awaited here instead of returning the inner awaitable, because `payload` is local and must
  // live until the write ends.
  co_return co_await write_frame(kClose, payload);
}

asio::awaitable<error_code> FrameSocket::write_close() { return write_frame(kClose, {}); }

}  // namespace qor::net::stream
