#pragma once
// A TCP port on 127.0.0.1 that nothing is bound to right now, for a server
// that a test starts and that binds the port only later.
//
// The port is taken below the kernel's ephemeral range when there is room:
// between the choice and the server's bind, an outgoing connection or a bind
// to port 0 of a test running beside this one is given a port of that range,
// never one below it. A pick is random and claimed with a marker file that
// every picker of this project honours (scripts/lib/common.sh's
// qor_free_port too), so two tests running side by side never hold the same
// port between their choice and their bind; a marker older than ten minutes
// is stale. A server may still lose a race to something that binds without
// picking, and should be started again on another port when its bind fails.

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <random>
#include <string>

namespace qor::testing {

// 127.0.0.1:port as a socket address.
inline sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

namespace detail {
// Binds `port` (0: any) on 127.0.0.1 and returns the port bound, 0 on failure.
inline std::uint16_t bind_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr = loopback_address(port);
  socklen_t len = sizeof addr;
  std::uint16_t bound = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    bound = ntohs(addr.sin_port);
  }
  ::close(fd);
  return bound;
}

// Claims `port` for this caller among the project's pickers: true when the
// marker was made here (or none can be made: the probe alone decides then).
inline bool claim_port(std::uint16_t port) {
  const std::string dir = "/tmp/qor-ports";
  const std::string path = dir + "/" + std::to_string(port);
  (void)::mkdir(dir.c_str(), 0777);
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    if (errno != EEXIST) return true;
    struct stat marker {};
    constexpr std::time_t kStaleSeconds = 600;
    if (::stat(path.c_str(), &marker) != 0 || std::time(nullptr) - marker.st_mtime <= kStaleSeconds)
      return false;
    (void)::unlink(path.c_str());
  }
  return false;
}
}  // namespace detail

inline std::uint16_t free_loopback_port() {
  unsigned low = 0;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
  if (low > 11000 && low <= 65535) {
    std::random_device seed;
    std::mt19937 random(seed());
    std::uniform_int_distribution<unsigned> pick(10000, low - 1);
    for (int attempt = 0; attempt < 200; ++attempt) {
      const auto port = detail::bind_loopback(static_cast<std::uint16_t>(pick(random)));
      if (port != 0 && detail::claim_port(port)) return port;
    }
  }
  const auto port = detail::bind_loopback(0);
  if (port == 0) std::abort();  // no socket at all: nothing a test could do
  return port;
}

}  // namespace qor::testing
