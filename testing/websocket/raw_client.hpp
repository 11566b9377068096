#pragma once
// A WebSocket client on a plain blocking socket that writes whatever frame a
// test asks for (invalid UTF-8, unmasked, reserved bits, unknown opcodes, a
// declared length with nothing behind it) and reads the server's frames as
// they are on the wire, close code and reason included. It answers nothing
// by itself: a test that wants a pong or a close reply sends it.
//
//   RawClient c(port, "/ws", {"Authorization: Bearer x"});
//   c.send_frame(0x1, "\xC3\x28");            // text with invalid UTF-8
//   auto f = c.read_frame();                   // f->opcode == 0x8, f->close_code()

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "testing/timeout/factor.hpp"

namespace qor::testing::ws_raw {

struct Frame {
  std::uint8_t opcode = 0;
  bool fin = true;
  std::string payload;
  // A close frame's code and reason (-1 and empty when it has none).
  int close_code() const {
    if (opcode != 0x8 || payload.size() < 2) return -1;
    return (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]);
  }
  std::string close_reason() const { return payload.size() > 2 ? payload.substr(2) : ""; }
};

struct FrameOptions {
  bool fin = true;
  bool mask = true;
  std::uint8_t rsv = 0;  // the three reserved bits, 0..7
  // The length the header declares, when it should differ from the payload's.
  std::optional<std::uint64_t> declared_length;
};

class RawClient {
 public:
  // Connects to 127.0.0.1:port and sends the opening handshake for `path`;
  // `status` is the answer's status line, `open()` whether it was 101.
  RawClient(std::uint16_t port, std::string_view path, const std::vector<std::string>& headers = {},
            std::chrono::seconds receive_timeout = std::chrono::seconds(60)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    set_receive_timeout(receive_timeout);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    std::string request = "GET " + std::string(path) +
                          " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                          "Sec-WebSocket-Version: 13\r\n";
    for (const auto& h : headers) request += h + "\r\n";
    request += "\r\n";
    if (!send_all(request)) return;
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!receive_more()) return;
    }
    head = buffer_.substr(0, end);
    buffer_.erase(0, end + 4);
    status = head.substr(0, head.find("\r\n"));
    open_ = status.find(" 101 ") != std::string::npos;
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool open() const { return open_; }
  int fd() const { return fd_; }

  // A quiet machine's timeout, scaled by the test timeout factor.
  void set_receive_timeout(std::chrono::seconds timeout) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(::qor::testing::scaled(timeout).count());
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  bool send_frame(std::uint8_t opcode, std::string_view payload, FrameOptions options = {}) {
    std::string out;
    out.push_back(
        static_cast<char>((options.fin ? 0x80 : 0) | ((options.rsv & 7) << 4) | (opcode & 0x0F)));
    const std::uint64_t size = options.declared_length.value_or(payload.size());
    const unsigned char mask_bit = options.mask ? 0x80 : 0;
    if (size < 126) {
      out.push_back(static_cast<char>(mask_bit | size));
    } else if (size < 65536) {
      out.push_back(static_cast<char>(mask_bit | 126));
      out.push_back(static_cast<char>(size >> 8));
      out.push_back(static_cast<char>(size & 0xFF));
    } else {
      out.push_back(static_cast<char>(mask_bit | 127));
      for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(size >> shift));
    }
    unsigned char key[4] = {0, 0, 0, 0};
    if (options.mask) {
      for (auto& k : key) k = static_cast<unsigned char>(rng_());
      out.append(reinterpret_cast<const char*>(key), 4);
    }
    const std::size_t at = out.size();
    out.append(payload);
    if (options.mask) {
      for (std::size_t i = 0; i < payload.size(); ++i) {
        out[at + i] = static_cast<char>(static_cast<unsigned char>(out[at + i]) ^ key[i % 4]);
      }
    }
    return send_all(out);
  }
  bool send_text(std::string_view text) { return send_frame(0x1, text); }
  bool send_close(std::uint16_t code, std::string_view reason = {}) {
    std::string payload;
    payload.push_back(static_cast<char>(code >> 8));
    payload.push_back(static_cast<char>(code & 0xFF));
    payload.append(reason);
    return send_frame(0x8, payload);
  }

  // The next frame; nothing at the end of the stream, an error or the
  // receive timeout (`ended` tells the end of stream apart).
  std::optional<Frame> read_frame() {
    if (!need(2)) return std::nullopt;
    Frame f;
    const auto b0 = static_cast<unsigned char>(buffer_[0]);
    const auto b1 = static_cast<unsigned char>(buffer_[1]);
    f.fin = (b0 & 0x80) != 0;
    f.opcode = b0 & 0x0F;
    std::uint64_t size = b1 & 0x7F;
    std::size_t header = 2;
    if (size == 126) {
      if (!need(4)) return std::nullopt;
      size = (static_cast<unsigned char>(buffer_[2]) << 8) | static_cast<unsigned char>(buffer_[3]);
      header = 4;
    } else if (size == 127) {
      if (!need(10)) return std::nullopt;
      size = 0;
      for (int i = 0; i < 8; ++i) size = (size << 8) | static_cast<unsigned char>(buffer_[2 + i]);
      header = 10;
    }
    if ((b1 & 0x80) != 0) header += 4;  // a server never masks; read past it anyway
    if (!need(header + size)) return std::nullopt;
    f.payload = buffer_.substr(header, size);
    buffer_.erase(0, header + size);
    return f;
  }
  // The next frame that is neither a ping nor a pong.
  std::optional<Frame> read_data_or_close() {
    for (int i = 0; i < 100000; ++i) {
      auto f = read_frame();
      if (!f || (f->opcode != 0x9 && f->opcode != 0xA)) return f;
    }
    return std::nullopt;
  }
  // Whether the server ended the stream (a read returned 0) rather than the
  // read timing out or failing.
  bool ended() const { return ended_; }
  // Reads until the server ends the stream; true when it did.
  bool wait_end() {
    while (!ended_) {
      if (!receive_more()) break;
      buffer_.clear();
    }
    return ended_;
  }
  void shutdown_send() { ::shutdown(fd_, SHUT_WR); }

  std::string status;
  std::string head;

 private:
  bool send_all(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  bool receive_more() {
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n == 0) ended_ = true;
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  bool need(std::size_t n) {
    while (buffer_.size() < n) {
      if (!receive_more()) return false;
    }
    return true;
  }

  int fd_ = -1;
  bool open_ = false;
  bool ended_ = false;
  std::string buffer_;
  std::mt19937 rng_{std::random_device{}()};
};

}  // namespace qor::testing::ws_raw
