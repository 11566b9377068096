#pragma once
// Loopback ports and plain-socket exchanges for tests that start a process
// (or an ingress) and talk to it from outside: no Asio, no ingress headers.

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <system_error>

#include "testing/ports/free_port.hpp"
#include "testing/timeout/factor.hpp"

namespace qor::ingress::assembly::testing {

using namespace std::chrono_literals;
// A quiet machine's bound, scaled by the test timeout factor.
inline const auto kWait = ::qor::testing::scaled(30s);

// A port for a process under test to bind later.
inline std::uint16_t free_port() { return qor::testing::free_loopback_port(); }

// A listening socket on 127.0.0.1:port, or -1 when the port is taken.
inline int listen_on(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const sockaddr_in a = qor::testing::loopback_address(port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool port_free(std::uint16_t port) {
  const int fd = listen_on(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Whether a TCP socket of this process is bound to `port`. Sockets of other
// processes do not count: tests running beside this one pick their ports
// from the same range and may take this one as soon as it is free.
inline bool bound_here(std::uint16_t port) {
  std::set<std::string> inodes;
  std::ifstream table("/proc/self/net/tcp");
  std::string line;
  std::getline(table, line);  // the header
  while (std::getline(table, line)) {
    std::istringstream row(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    row >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
        inode;
    const auto colon = local.find(':');
    if (colon == std::string::npos) continue;
    if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) inodes.insert(inode);
  }
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (!ec && target.starts_with("socket:[") &&
        inodes.contains(target.substr(8, target.size() - 9)))
      return true;
  }
  return false;
}

// Whether something accepts TCP connections on 127.0.0.1:port.
inline bool accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in a = qor::testing::loopback_address(port);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// One raw exchange with 127.0.0.1:port: `bytes` are sent as they are, the
// sending side is closed when `close_sending`, and the whole answer is read
// until the server ends the connection or a read waits longer than
// `read_timeout`. Empty when nothing accepts on the port.
inline std::string raw_exchange(std::uint16_t port, const std::string& bytes,
                                bool close_sending = false,
                                std::chrono::seconds read_timeout = 10s) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{static_cast<time_t>(::qor::testing::scaled(read_timeout).count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const sockaddr_in a = qor::testing::loopback_address(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return {};
  }
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + sent, bytes.size() - sent);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  if (close_sending) ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

// One request with "Connection: close"; the whole answer as text.
inline std::string http_get(std::uint16_t port, const std::string& path) {
  return raw_exchange(
      port, fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", path));
}

}  // namespace qor::ingress::assembly::testing
