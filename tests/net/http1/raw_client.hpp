#pragma once
// Test helper: a blocking loopback TCP client that sends raw bytes and reads
// with a receive timeout, to see exactly what a server writes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>

#include "testing/timeout/factor.hpp"

namespace qor::net::http1::test {

class RawClient {
 public:
  // `receive_buffer`: a fixed receive buffer of about that many bytes (the
  // kernel's autotuning otherwise lets a loopback peer hand over megabytes
  // at once); 0 leaves it to the kernel.
  explicit RawClient(unsigned short port, std::chrono::seconds timeout = std::chrono::seconds(20),
                     int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The timeout is a quiet machine's, scaled by the test timeout factor.
    timeval tv{static_cast<time_t>(qor::testing::scaled(timeout).count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Reads until `needle` occurs after `from` in what was received; false on
  // end of stream, error or timeout.
  bool read_until(std::string_view needle, std::size_t from = 0) {
    while (data_.find(needle, from) == std::string::npos) {
      if (!read_more()) return false;
    }
    return true;
  }
  // Reads until the peer closes; false on timeout or error.
  bool read_until_eof() {
    for (;;) {
      char buf[4096];
      const auto n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
      data_.append(buf, static_cast<std::size_t>(n));
    }
  }
  void shutdown_write() { ::shutdown(fd_, SHUT_WR); }
  // Holds what is sent until the sending side ends, which then goes out on
  // the same segment as the last bytes.
  void cork() {
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
  }
  // Closes with a reset, as a client that goes away mid-answer does: the
  // server's next write to it fails.
  void reset() {
    const linger abort{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(fd_);
    fd_ = -1;
  }
  const std::string& data() const { return data_; }
  void clear() { data_.clear(); }
  // The socket, for a client that speaks over it itself (TLS); still the
  // raw client's to close.
  int native_handle() const { return fd_; }

 private:
  bool read_more() {
    char buf[4096];
    const auto n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    data_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string data_;
};

}  // namespace qor::net::http1::test
